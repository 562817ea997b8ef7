/*
 * Builds the account settings pane: a list of the configured accounts beside an editor for the
 * selected one, both kept in step with the published application state. The controls write their
 * changes into that state, mostly through edit(); the subscriptions notice this and ask for one
 * deferred run that brings the widgets up to date. The run fills the list anew, but replaces the
 * editor only when another account is selected or the account appears or disappears. Otherwise
 * refreshEditor() updates the existing widgets, which it finds by object name.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/settings/config_keys.h>
#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/ui/design/icons.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace rovuzo::ui {

namespace {

// Gives the local time of day in the user's short format, with seconds put in when the format has
// none: "HH:mm" becomes "HH:mm:ss".
QString timeLabel(WallTime t)
{
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
	const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
	QString format = QLocale().timeFormat(QLocale::ShortFormat);
	if (!format.contains(QLatin1Char('s'))) {
		// The seconds go right after the minutes and not at the end, so an AM/PM mark stays last:
		// in "h:mm AP" the match is at 2 and the insertion at 4. A format without a two-digit
		// minute field gives -1 and is used as it stands.
		const int m = format.lastIndexOf(QStringLiteral("mm"));
		if (m >= 0)
			format.insert(m + 2, QStringLiteral(":ss"));
	}
	return QLocale().toString(time, format);
}

// Runs `fn` on a later turn of the event loop, once however often asked.
class Coalesced {
public:
	// The owner is the timer's context object. Qt drops a queued run when that object is destroyed
	// first, so `fn` is not called for a pane that is gone.
	Coalesced(QObject *owner, std::function<void()> fn) : owner_(owner), fn_(std::move(fn)) {}
	void operator()()
	{
		// Requests made while a run is queued are absorbed by it. Nothing is passed along, so `fn`
		// has to read the state itself and then sees the latest values.
		if (*pending_)
			return;
		*pending_ = true;
		// The closure has its own share of the flag and its own copy of the function, so a queued
		// run does not need this object any more. The flag is cleared before the call; a change
		// made by `fn` itself can then queue another run instead of being lost.
		QTimer::singleShot(0, owner_, [pending = pending_, fn = fn_] {
			*pending = false;
			fn();
		});
	}

private:
	QPointer<QObject> owner_;
	std::function<void()> fn_;
	// Shared between copies of this object too, which therefore count as one requester.
	std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

} // namespace

namespace {

// Gathers what the presentation rules need to describe the registration of one account. The list
// row and the editor's status card both get their text from here, so they agree.
AccountRegistrationPresentation presentationFor(const AppState &app, const SipAccount &a)
{
	// These copies must stay in scope until the return statement, because `in` receives plain
	// pointers into them.
	const auto regs = app.registrationByAccountId.get();
	const auto routes = app.registrationRouteByAccountId.get();
	RegistrationPresentationInputs in;
	auto r = regs.find(a.id);
	auto rt = routes.find(a.id);
	// A null pointer stands for an account that has no registration, or no route, on record.
	in.registration = r == regs.end() ? nullptr : &r->second;
	in.route = rt == routes.end() ? nullptr : &rt->second;
	in.online = app.networkIsOnline.get();
	in.registrationRefreshSeconds = app.settings.get().sipSettings.registrationRefreshSeconds;
	in.now = std::chrono::system_clock::now();
	in.timeLabel = [](WallTime t) { return timeLabel(t).toStdString(); };
	return accountRegistrationPresentation(a, in);
}

// One row of the line list: the name (secondary when disabled), the caption
// and the chip.
QWidget *accountRow(const SipAccount &a, const AccountRegistrationPresentation &p)
{
	// The row is made without a parent; refreshList() hands it to the list with setItemWidget(),
	// which takes ownership.
	auto *row = new QWidget;
	row->setObjectName(QStringLiteral("accountRow-") + qstr(a.id));
	auto *h = new QHBoxLayout(row);
	h->setContentsMargins(6, 4, 6, 4);
	h->setSpacing(8);
	auto *texts = new QVBoxLayout;
	texts->setSpacing(3);
	auto *name = new QLabel(qstr(a.name));
	name->setObjectName(QStringLiteral("accountName"));
	if (!a.enabled)
		name->setForegroundRole(QPalette::PlaceholderText);
	texts->addWidget(name);
	if (p.listCaption) {
		auto *c = caption(qstr(*p.listCaption));
		// The height of the row is taken from its size hint once. A wrapping caption would need a
		// height that depends on the width of the list.
		c->setWordWrap(false);
		c->setObjectName(QStringLiteral("accountCaption"));
		texts->addWidget(c);
	}
	h->addLayout(texts, 1);
	auto *chip = new StatusChip(ChipLook{p.chipText, p.tone, std::nullopt});
	chip->setObjectName(QStringLiteral("accountChip"));
	h->addWidget(chip, 0, Qt::AlignVCenter);
	row->setAccessibleName(qstr(a.name));
	row->setAccessibleDescription(qstr(p.accessibilityValue));
	return row;
}

} // namespace

// Builds the fixed frame first, then connects the controls, subscribes to the state and fills the
// frame last.
AccountSettingsPane::AccountSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto *split = new QHBoxLayout(this);
	split->setContentsMargins(0, 0, 0, 0);
	split->setSpacing(16);

	auto *left = new QWidget;
	left->setMinimumWidth(220);
	left->setMaximumWidth(360);
	auto *leftCol = new QVBoxLayout(left);
	leftCol->setContentsMargins(0, 0, 0, 0);
	leftCol->setSpacing(12);
	auto *card = new SettingsCard(std::nullopt, "Configured accounts", std::nullopt);
	list_ = new QListWidget;
	list_->setObjectName(QStringLiteral("accountList"));
	list_->setAccessibleName(QStringLiteral("Configured accounts"));
	list_->setMinimumHeight(220);
	list_->setFrameShape(QFrame::NoFrame);
	// Each row's chip is drawn in its tone over the selection.
	useTintedSelection(list_);
	card->body()->addWidget(list_, 1);
	auto *buttons = new QHBoxLayout;
	auto *add = new QPushButton(symbolIcon("plus"), QStringLiteral("Add"));
	add->setObjectName(QStringLiteral("addAccount"));
	add->setAccessibleName(QStringLiteral("Add account"));
	add->setAutoDefault(false);
	remove_ = new QPushButton(symbolIcon("minus"), QStringLiteral("Remove"));
	remove_->setObjectName(QStringLiteral("removeAccount"));
	remove_->setAccessibleName(QStringLiteral("Remove selected account"));
	remove_->setAutoDefault(false);
	buttons->addWidget(add);
	buttons->addWidget(remove_);
	buttons->addStretch(1);
	card->body()->addLayout(buttons);
	leftCol->addWidget(card, 1);
	split->addWidget(left, 0);

	auto *right = new QWidget;
	auto *rightCol = new QVBoxLayout(right);
	rightCol->setContentsMargins(0, 0, 0, 0);
	auto *scroll = new QScrollArea;
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *editorHost = new QWidget;
	// Only the content inside this layout is replaced when another account is selected. The scroll
	// area and the save button beneath it stay for the life of the pane.
	editor_ = new QVBoxLayout(editorHost);
	editor_->setContentsMargins(0, 0, 8, 0);
	editor_->setSpacing(16);
	scroll->setWidget(editorHost);
	rightCol->addWidget(scroll, 1);
	auto *save = new QPushButton(QStringLiteral("Save && Register"));
	save->setObjectName(QStringLiteral("saveAndRegister"));
	rightCol->addLayout(footerWithButton(save));
	split->addWidget(right, 1);
	makeDefaultAction(this, save);

	connect(add, &QPushButton::clicked, this, [this] { app_->addAccount(); });
	connect(remove_, &QPushButton::clicked, this, [this] { app_->removeAccount(); });
	connect(save, &QPushButton::clicked, this, [this] {
		app_->saveAndRegisterAccounts();
		// The save trims the address fields; show what was stored.
		const auto account = editedAccount();
		if (!account || !editorContent_)
			return;
		// setText() does not emit textEdited, so putting the stored value back does not start
		// another edit. Fields that already agree are left alone, which keeps their cursor where
		// it was.
		const std::pair<const char *, const std::string *> fields[] = {{"accountDomain", &account->domain},
			{"accountUsername", &account->username}, {"accountProxyHost", &account->proxyHost}};
		for (const auto &[name, stored] : fields)
			if (auto *f = editorContent_->findChild<QLineEdit *>(QString::fromLatin1(name)))
				if (f->text() != qstr(*stored))
					f->setText(qstr(*stored));
	});
	connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
		// clear() and setCurrentRow() in refreshList() can emit this signal as well; without the
		// flag, filling the list could overwrite the published selection. A row of -1 means that
		// no item is current, and item() would then return null.
		if (refreshing_ || row < 0)
			return;
		const std::string id = list_->item(row)->data(Qt::UserRole).toString().toStdString();
		// Only the id is published here. The editor follows in the deferred run below, after this
		// handler has returned.
		if (app_->selectedAccountEditorId.get() != id)
			app_->selectedAccountEditorId.set(id);
	});

	QPointer<AccountSettingsPane> guard(this);
	// All the subscriptions below end in this one run on a later turn. It may delete the editor,
	// which must not happen while a control inside that editor is still handling its own signal.
	auto later = std::make_shared<Coalesced>(this, [guard] {
		if (!guard)
			return;
		guard->refreshList();
		// The id alone does not tell whether the editor fits. If the selected account is missing,
		// the empty state is shown and the property is false; once an account with that id is
		// added, editedAccount() has a value and the mismatch forces a rebuild.
		const bool shownHasAccount =
			guard->editorContent_ && guard->editorContent_->property("hasAccount").toBool();
		// As long as id and presence stay the same, the widgets are kept. Typing publishes the
		// accounts at each keystroke, and a rebuild every time would take the focus out of the
		// field.
		if (guard->editorAccountId_ != guard->app_->selectedAccountEditorId.get() ||
			guard->editedAccount().has_value() != shownHasAccount)
			guard->rebuildEditor();
		else
			guard->refreshEditor();
	});
	// The published value is ignored, since the run reads the state itself. Each subscription
	// shares the same Coalesced object, so changes of several values in one turn lead to a single
	// run.
	auto again = [later](const auto &) { (*later)(); };
	subscriptions_.push_back(app_->accounts.subscribe(again));
	subscriptions_.push_back(app_->selectedAccountEditorId.subscribe(again));
	subscriptions_.push_back(app_->registrationByAccountId.subscribe(again));
	subscriptions_.push_back(app_->registrationRouteByAccountId.subscribe(again));
	subscriptions_.push_back(app_->networkIsOnline.subscribe(again));
	subscriptions_.push_back(app_->unsavedPasswordLineIds.subscribe(again));
	subscriptions_.push_back(app_->settings.subscribe(again));

	app_->refreshDevicesSync("settings-accounts");
	// The first fill is done directly, as no control is in the middle of a handler here.
	// rebuildEditor() also records the id and the property that the deferred run compares later.
	refreshList();
	rebuildEditor();
}

AccountSettingsPane::~AccountSettingsPane()
{
	// Done in the body, thus before the members and the child widgets are destroyed, because the
	// callbacks work on them.
	subscriptions_.clear();
}

// Returns a copy, so the result stays valid when the list is published anew. An id that matches no
// account gives an empty result, which callers have to expect.
std::optional<SipAccount> AccountSettingsPane::editedAccount() const
{
	for (const auto &a : app_->accounts.get())
		if (a.id == app_->selectedAccountEditorId.get())
			return a;
	return std::nullopt;
}

// Changes one account in a copy of the list and publishes the whole list, which is what wakes the
// subscriptions. If the account is no longer there, nothing is published and the change is
// dropped.
void AccountSettingsPane::edit(const std::function<void(SipAccount &)> &change)
{
	auto lines = app_->accounts.get();
	// Matched by the account the widgets were built for, not by the current selection. After a
	// selection change the old editor stays until the deferred run, and its input still belongs to
	// its own account.
	for (auto &a : lines)
		if (a.id == editorAccountId_) {
			change(a);
			app_->accounts.set(lines);
			return;
		}
}

// Makes all the rows anew and restores the current row from the published id, not from the old row
// number, which may belong to another account after an insertion or removal.
void AccountSettingsPane::refreshList()
{
	// Keeps the row handler quiet until the new rows and the current row are in place.
	refreshing_ = true;
	const auto lines = app_->accounts.get();
	const std::string selected = app_->selectedAccountEditorId.get();
	list_->clear();
	// Stays -1 when the selected account is not in the list, which leaves no row current.
	// Otherwise it is the count after adding, less one: the second account gives 2 - 1 = 1.
	int current = -1;
	for (const auto &a : lines) {
		auto *item = new QListWidgetItem;
		item->setData(Qt::UserRole, qstr(a.id));
		const auto presentation = presentationFor(*app_, a);
		// What a screen reader reads of the row: the widget on it is not
		// part of the list's accessible tree.
		item->setData(Qt::AccessibleTextRole, qstr(a.name));
		item->setData(Qt::AccessibleDescriptionRole, qstr(presentation.accessibilityValue));
		auto *row = accountRow(a, presentation);
		// The list sizes a row by its item and does not ask the widget placed on it. Without the
		// hint the row would only be as high as an item without text.
		item->setSizeHint(row->sizeHint());
		// The item has to be in the list before a widget can be placed on it.
		list_->addItem(item);
		list_->setItemWidget(item, row);
		if (a.id == selected)
			current = list_->count() - 1;
	}
	list_->setCurrentRow(current);
	remove_->setEnabled(canRemoveAccount(lines.size()));
	refreshing_ = false;
}

// Replaces the editor with controls for the selected account, or with an empty state when there is
// none. Initial values and connections are made here; the parts that depend on the registration
// are left to refreshEditor().
void AccountSettingsPane::rebuildEditor()
{
	// Deleted at once, which also takes the old content out of the layout, so two sets of widgets
	// with the same object names never exist side by side. A caller must therefore not be inside a
	// handler of one of these widgets.
	if (editorContent_)
		delete editorContent_;
	editorContent_ = new QWidget;
	editorContent_->setObjectName(QStringLiteral("accountEditor"));
	auto *col = new QVBoxLayout(editorContent_);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(16);
	editor_->addWidget(editorContent_);
	const auto account = editedAccount();
	// The id and the property below describe what this editor was built for. They are set before
	// the early return, so the empty state is recorded as well.
	editorAccountId_ = app_->selectedAccountEditorId.get();
	editorContent_->setProperty("hasAccount", account.has_value());
	if (!account) {
		col->addWidget(makeEmptyState(QStringLiteral("Select an account"),
			"Choose an account in the sidebar to edit its routing, credentials, and inbound behavior.",
			"person.crop.circle.badge.questionmark"));
		col->addStretch(1);
		return;
	}
	const SipAccount &a = *account;

	auto *status = new SettingsCard(std::string("Registration"), "Account status", std::nullopt);
	status->setObjectName(QStringLiteral("statusCard"));
	auto *chipRow = new QHBoxLayout;
	// Left blank, like the detail text and the metrics. The object names are the only link to
	// refreshEditor(): a name changed here must be changed there too, as a failed lookup just
	// skips the update.
	auto *chip = new StatusChip(ChipLook{});
	chip->setObjectName(QStringLiteral("accountStatusChip"));
	chipRow->addWidget(chip);
	chipRow->addStretch(1);
	status->body()->addLayout(chipRow);
	auto *detail = new QLabel;
	detail->setObjectName(QStringLiteral("accountStatusDetail"));
	detail->setWordWrap(true);
	detail->setForegroundRole(QPalette::PlaceholderText);
	status->body()->addWidget(detail);
	auto *metrics = new QWidget;
	metrics->setObjectName(QStringLiteral("accountMetrics"));
	auto *metricsCol = new QVBoxLayout(metrics);
	metricsCol->setContentsMargins(0, 0, 0, 0);
	status->body()->addWidget(metrics);
	col->addWidget(status);

	auto form = [](SettingsCard *card) {
		auto *f = new QFormLayout;
		f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
		f->setLabelAlignment(Qt::AlignRight);
		card->body()->addLayout(f);
		return f;
	};
	// Makes a field whose typed text goes through `write` into the account. textEdited is emitted
	// for typing but not for setText(), so filling the field from code does not write back.
	auto textField = [this](const QString &name, const std::string &value, const QString &help,
				 std::function<void(SipAccount &, const QString &)> write) {
		auto *field = new QLineEdit(qstr(value));
		field->setMaxLength(static_cast<int>(maxLineTextCharacters));
		field->setObjectName(name);
		keepOnOneLine(field);
		field->setToolTip(help);
		connect(field, &QLineEdit::textEdited, this, [this, write = std::move(write)](const QString &t) {
			edit([&](SipAccount &a) { write(a, t); });
		});
		return field;
	};

	auto *identity = new SettingsCard(std::string("Identity"), a.name, std::nullopt);
	identity->setObjectName(QStringLiteral("identityCard"));
	auto *enabled = new QCheckBox(QStringLiteral("Enabled"));
	enabled->setObjectName(QStringLiteral("accountEnabled"));
	// Set before the signal is connected, so that building the editor is not reported as a toggle.
	enabled->setChecked(a.enabled);
	enabled->setToolTip(QStringLiteral("When disabled, Rovuzo will not register this account and it won’t appear "
					   "in the outgoing account picker."));
	// Unlike the other controls this one does not use edit(). The id is read at the time of the
	// toggle and names the account the editor was built for.
	connect(enabled, &QCheckBox::toggled, this,
		[this](bool on) { app_->setAccountEnabled(on, editorAccountId_, "settings"); });
	identity->body()->addWidget(enabled);
	auto *identityForm = form(identity);
	identityForm->addRow(
		QStringLiteral("Label"), textField(QStringLiteral("accountLabel"), a.name,
						 QStringLiteral("Local label shown in Rovuzo (not sent on the wire)."),
						 [](SipAccount &x, const QString &t) { x.name = t.toStdString(); }));
	// A missing display name is shown as an empty field. What is typed passes through
	// outgoingDisplayNameFromField(), so the stored value need not be the literal text.
	identityForm->addRow(QStringLiteral("Display Name (outgoing)"),
		textField(QStringLiteral("accountDisplayName"), a.outgoingDisplayName.value_or(""),
			QStringLiteral("Optional caller name sent in the SIP From header (e.g. \"Alice\")."),
			[](SipAccount &x, const QString &t) {
				x.outgoingDisplayName = outgoingDisplayNameFromField(t.toStdString());
			}));
	col->addWidget(identity);

	auto *routing = new SettingsCard(std::string("Routing"), "Endpoint & transport", std::nullopt);
	auto *routingForm = form(routing);
	routingForm->addRow(
		QStringLiteral("Domain"), textField(QStringLiteral("accountDomain"), a.domain, {},
						  [](SipAccount &x, const QString &t) { x.domain = t.toStdString(); }));
	auto *proxyMode = enumPicker<SipProxyMode>(QStringLiteral("accountProxyMode"),
		{{SipProxyMode::off, QStringLiteral("Off")}, {SipProxyMode::auto_, QStringLiteral("Auto (SRV)")},
			{SipProxyMode::custom, QStringLiteral("Custom")}});
	proxyMode->setToolTip(QStringLiteral("Off: no outbound proxy. Auto: use the account domain (keeps SRV "
					     "priority/weight). Custom: use the proxy field."));
	selectEntry(proxyMode, a.proxyMode);
	// activated is emitted for a choice by the user only, so the later selectEntry() calls in
	// refreshEditor() do not write back. The changed mode also comes round to refreshEditor(),
	// which then enables or disables the proxy field.
	connect(proxyMode, &QComboBox::activated, this, [this, proxyMode](int i) {
		edit([&](SipAccount &x) { x.proxyMode = entryAt<SipProxyMode>(proxyMode, i); });
	});
	routingForm->addRow(QStringLiteral("Proxy mode"), proxyMode);
	routingForm->addRow(QStringLiteral("Proxy (custom)"),
		textField(QStringLiteral("accountProxyHost"), a.proxyHost,
			QStringLiteral("Custom outbound proxy host or full SIP URI (e.g. "
				       "sip:proxy.example.com;transport=tcp)."),
			[](SipAccount &x, const QString &t) { x.proxyHost = t.toStdString(); }));
	auto *transport = enumPicker<SipTransport>(QStringLiteral("accountTransport"),
		{{SipTransport::udp, QStringLiteral("UDP")}, {SipTransport::tcp, QStringLiteral("TCP")},
			{SipTransport::tls, QStringLiteral("TLS")}});
	selectEntry(transport, a.transport);
	connect(transport, &QComboBox::activated, this, [this, transport](int i) {
		edit([&](SipAccount &x) { x.transport = entryAt<SipTransport>(transport, i); });
	});
	routingForm->addRow(QStringLiteral("Transport"), transport);
	routingForm->addRow(QStringLiteral("Server certificate (SHA-256)"),
		textField(QStringLiteral("accountTlsFingerprint"), a.tlsCertificateFingerprint,
			QStringLiteral("For a TLS server with a self-signed certificate: the SHA-256 fingerprint of "
				       "its certificate (64 hexadecimal digits, pairs may be separated by colons). "
				       "Rovuzo then accepts that certificate, and only that one, from this line's "
				       "servers. Leave empty to check certificates as usual."),
			[](SipAccount &x, const QString &t) {
				x.tlsCertificateFingerprint = pinnedFingerprintFromField(t.toStdString());
			}));
	auto *pinWarning = caption(QStringLiteral("This is not a SHA-256 fingerprint; the line will not register."));
	pinWarning->setObjectName(QStringLiteral("accountTlsFingerprintWarning"));
	routing->body()->addWidget(pinWarning);
	// The certificate the server presented on the last failed attempt, to
	// compare and pin; shown only, never trusted until the user pins it.
	auto *presented = new QWidget;
	presented->setObjectName(QStringLiteral("accountPresentedCertificate"));
	auto *presentedCol = new QVBoxLayout(presented);
	presentedCol->setContentsMargins(0, 0, 0, 0);
	auto *presentedNote = caption();
	presentedNote->setObjectName(QStringLiteral("accountPresentedCertificateNote"));
	presentedCol->addWidget(presentedNote);
	auto *presentedValue = new QLabel;
	presentedValue->setObjectName(QStringLiteral("accountPresentedFingerprint"));
	presentedValue->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	presentedValue->setTextInteractionFlags(Qt::TextSelectableByMouse);
	presentedCol->addWidget(presentedValue);
	auto *usePresented = new QPushButton(QStringLiteral("Use this fingerprint"));
	usePresented->setObjectName(QStringLiteral("accountUsePresentedFingerprint"));
	usePresented->setToolTip(QStringLiteral("Puts this fingerprint in Server certificate. Save & Register to use "
						"it."));
	// The label's text is broken over several lines, so the plain fingerprint is read from a
	// property. Since setText() emits no textEdited, the account must be changed by the edit()
	// call; without it the field would show a value that is not stored. The captured label belongs
	// to the same editor as the button and lives as long.
	connect(usePresented, &QPushButton::clicked, this, [this, presentedValue] {
		const QString fingerprint = presentedValue->property("fingerprint").toString();
		if (auto *field = editorContent_->findChild<QLineEdit *>(QStringLiteral("accountTlsFingerprint")))
			field->setText(fingerprint);
		edit([&](SipAccount &x) { x.tlsCertificateFingerprint = fingerprint.toStdString(); });
	});
	presentedCol->addWidget(usePresented, 0, Qt::AlignLeft);
	routing->body()->addWidget(presented);
	col->addWidget(routing);

	auto *credentials = new SettingsCard(std::string("Credentials"), "Authentication", std::nullopt);
	auto *credentialsForm = form(credentials);
	credentialsForm->addRow(QStringLiteral("Username"),
		textField(QStringLiteral("accountUsername"), a.username, {},
			[](SipAccount &x, const QString &t) { x.username = t.toStdString(); }));
	auto *password = textField(QStringLiteral("accountPassword"), a.password, {},
		[](SipAccount &x, const QString &t) { x.password = t.toStdString(); });
	// Only the display is masked. textEdited still delivers the real text, so the writer above
	// needs no special case.
	password->setEchoMode(QLineEdit::Password);
	password->setMaxLength(32767); // Qt's own limit: a stored password is never cut
	credentialsForm->addRow(QStringLiteral("Password"), password);
	auto *passwordNote = caption({});
	passwordNote->setObjectName(QStringLiteral("accountPasswordNote"));
	credentials->body()->addWidget(passwordNote);
	col->addWidget(credentials);

	auto *security = new SettingsCard(std::string("Security"), "Media security", std::nullopt);
	auto *srtp = new QCheckBox(QStringLiteral("Require SRTP"));
	srtp->setObjectName(QStringLiteral("accountRequireSRTP"));
	srtp->setChecked(a.requireSRTP);
	connect(srtp, &QCheckBox::toggled, this, [this](bool on) { edit([&](SipAccount &x) { x.requireSRTP = on; }); });
	security->body()->addWidget(srtp);
	col->addWidget(security);

	auto *incoming = new SettingsCard(std::string("Incoming"), "Inbound behavior", std::nullopt);
	auto *reject = new QCheckBox(QStringLiteral("Auto-reject incoming calls"));
	reject->setObjectName(QStringLiteral("accountAutoReject"));
	reject->setChecked(a.autoRejectIncoming);
	reject->setToolTip(
		QStringLiteral("Keeps the account registered but declines all inbound calls on this account."));
	connect(reject, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](SipAccount &x) { x.autoRejectIncoming = on; }); });
	incoming->body()->addWidget(reject);
	col->addWidget(incoming);
	col->addStretch(1);
	// Fills what was left blank and sets the visibility of the notes. Without this call the
	// fingerprint warning and the presented certificate would show for each account, as new
	// widgets are visible along with their parent.
	refreshEditor();
}

// Updates the editor in place. The contents of the text fields are not touched, so the cursor and
// a half-typed value survive a change of the registration state.
void AccountSettingsPane::refreshEditor()
{
	const auto account = editedAccount();
	if (!account || !editorContent_)
		return;
	const SipAccount &a = *account;
	const auto p = presentationFor(*app_, a);
	auto *w = editorContent_;
	if (auto *chip = w->findChild<StatusChip *>(QStringLiteral("accountStatusChip")))
		chip->setLook(ChipLook{p.chipText, p.tone, std::nullopt});
	if (auto *detail = w->findChild<QLabel *>(QStringLiteral("accountStatusDetail")))
		detail->setText(qstr(p.detail));
	if (auto *metrics = w->findChild<QWidget *>(QStringLiteral("accountMetrics"))) {
		// rebuildEditor() made this a QVBoxLayout, so the cast holds. Deleting a layout item does
		// not delete its widget, which would stay visible as a child of `metrics`, so both are
		// deleted. takeAt() returns null once the layout is empty.
		auto *col = static_cast<QVBoxLayout *>(metrics->layout());
		while (auto *item = col->takeAt(0)) {
			delete item->widget();
			delete item;
		}
		auto metric = [&](const char *name, const QString &label, const std::string &value, bool mono) {
			auto *row = new MetricRow(label, qstr(value), Tone::neutral, mono);
			row->setObjectName(QString::fromLatin1(name));
			col->addWidget(row);
		};
		// Each row is made only when it has a value: with an address and a last update but no last
		// OK, two rows appear.
		if (auto address = identityPreview(a))
			metric("metricAddress", QStringLiteral("Address"), *address, true);
		if (p.lastOKLabel)
			metric("metricLastOK", QStringLiteral("Last OK"), *p.lastOKLabel, false);
		if (p.lastUpdateLabel)
			metric("metricLastUpdate", QStringLiteral("Last update"), *p.lastUpdateLabel, false);
	}
	// The title repeats the label, so it follows while the label is being typed.
	if (auto *identity = w->findChild<SettingsCard *>(QStringLiteral("identityCard")))
		identity->setTitle(a.name);
	if (auto *enabled = w->findChild<QCheckBox *>(QStringLiteral("accountEnabled"))) {
		// setChecked() emits toggled, which leads to setAccountEnabled(). The blocker keeps this
		// update from being taken for a decision of the user.
		const QSignalBlocker block(enabled);
		enabled->setChecked(a.enabled);
	}
	if (auto *host = w->findChild<QLineEdit *>(QStringLiteral("accountProxyHost")))
		host->setEnabled(proxyHostFieldEnabled(a.proxyMode));
	if (auto *warning = w->findChild<QLabel *>(QStringLiteral("accountTlsFingerprintWarning")))
		warning->setVisible(!isCertificateFingerprintAcceptable(a.tlsCertificateFingerprint));
	if (auto *presented = w->findChild<QWidget *>(QStringLiteral("accountPresentedCertificate"))) {
		// The copy has to live until the note is made, as presentedCertificateNote() receives a
		// pointer into it, or null when the account has no registration.
		const auto regs = app_->registrationByAccountId.get();
		const auto r = regs.find(a.id);
		const auto note = presentedCertificateNote(a, r == regs.end() ? nullptr : &r->second);
		presented->setVisible(note.has_value());
		if (auto *l = w->findChild<QLabel *>(QStringLiteral("accountPresentedCertificateNote")))
			l->setText(qstr(note ? note->text : std::string()));
		// The 32 pairs of a SHA-256 fingerprint make four lines. The unbroken form goes into the
		// property, where the handler of the button looks for it; without a note both are emptied.
		if (auto *l = w->findChild<QLabel *>(QStringLiteral("accountPresentedFingerprint"))) {
			// Lines of 8 pairs: the one-line form is wider than the editor.
			l->setText(qstr(note ? fingerprintOnLines(note->fingerprint, 8) : std::string()));
			l->setProperty("fingerprint", qstr(note ? note->fingerprint : std::string()));
		}
		// The button has a condition of its own: a note may show the certificate without offering
		// to pin it.
		if (auto *b = w->findChild<QPushButton *>(QStringLiteral("accountUsePresentedFingerprint")))
			b->setVisible(note && note->offerToPin);
	}
	if (auto *note = w->findChild<QLabel *>(QStringLiteral("accountPasswordNote"))) {
		const auto text = passwordStorageNote(app_->unsavedPasswordLineIds.get().contains(a.id));
		note->setText(qstr(text.value_or("")));
		note->setVisible(text.has_value());
	}
	if (auto *f = w->findChild<QComboBox *>(QStringLiteral("accountProxyMode")))
		selectEntry(f, a.proxyMode);
	if (auto *f = w->findChild<QComboBox *>(QStringLiteral("accountTransport")))
		selectEntry(f, a.transport);
}

} // namespace rovuzo::ui
