/*
 * Provides the dial entry: a text field, a call button with a menu, shortcuts and a keypad that
 * either edits the field or sends tones to a call. Typed text passes through textChanged, a short
 * timer and commitDialInput into the shared dialString, while outside changes to dialString come
 * back through a subscription unless the field has focus. Text set by code goes through
 * setFieldText, which keeps it from counting as typing. A call always commits the field first,
 * then asks the window actions to place it. Keypad mode follows the calls and the field's focus,
 * and refreshMode applies it.
 */
#include <rovuzo/ui/main/dialer_section.h>

#include <rovuzo/app/calls/dial_target.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/main/dtmf_pad.h>
#include <rovuzo/ui/shell/window_actions.h>
#include <rovuzo/ui/shell/windows.h>

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace rovuzo::ui {

namespace {

// Each edit restarts the delay, so keys typed at 0, 100 and 200 ms are published once, at about
// 450 ms.
constexpr int kCommitDelayMs = 250;

QPushButton *borderless(const QString &title, const QString &name, const QString &accessible)
{
	auto *b = new QPushButton(title);
	b->setObjectName(name);
	b->setFlat(true);
	b->setAccessibleName(accessible);
	return b;
}

} // namespace

DialerSection::DialerSection(
	std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions, WindowRegistry &windows, QWidget *parent)
    : QWidget(parent), app_(std::move(app)), actions_(std::move(actions)), windows_(windows), commit_(new QTimer(this))
{
	setObjectName(QStringLiteral("dialer"));
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	auto *surface = new Surface(Tone::accent, true, 18);
	surface->setObjectName(QStringLiteral("dialerSurface"));
	outer->addWidget(surface);
	auto *col = surface->contentLayout();
	col->setSpacing(16);

	auto *header = new QHBoxLayout;
	header->setSpacing(10);
	header->addWidget(new SectionTitle(std::nullopt, "Call", std::nullopt, HeadingLevel::section));
	header->addStretch();
	col->addLayout(header);

	auto *entry = new QHBoxLayout;
	entry->setSpacing(10);
	field_ = new QLineEdit;
	field_->setObjectName(QStringLiteral("dialField"));
	field_->setPlaceholderText(QStringLiteral("Number or URI"));
	field_->setAccessibleName(QStringLiteral("Number or URI"));
	// Lets eventFilter see the field lose focus, which is when its text is cleaned up and
	// published.
	field_->installEventFilter(this);
	entry->addWidget(field_, 1);
	call_ = new QPushButton(QStringLiteral("Call"));
	call_->setObjectName(QStringLiteral("callButton"));
	call_->setAccessibleName(QStringLiteral("Call"));
	call_->setDefault(true);
	call_->setMinimumHeight(34);
	call_->setContextMenuPolicy(Qt::CustomContextMenu);
	entry->addWidget(call_);
	col->addLayout(entry);

	auto *shortcuts = new QBoxLayout(QBoxLayout::LeftToRight);
	shortcuts->setObjectName(QStringLiteral("dialerShortcuts"));
	shortcuts->setSpacing(10);
	auto *contacts =
		borderless(QStringLiteral("Contacts"), QStringLiteral("contactsButton"), QStringLiteral("Contacts"));
	auto *journal = borderless(
		QStringLiteral("Journal"), QStringLiteral("dialerJournalButton"), QStringLiteral("Call Journal"));
	// Created without text; refreshPadPanel sets the title and accessible name from the setting.
	padToggle_ = borderless(QString(), QStringLiteral("dialPadToggle"), QString());
	shortcuts->addWidget(contacts);
	shortcuts->addWidget(journal);
	shortcuts->addWidget(padToggle_);
	shortcuts->addStretch();
	col->addLayout(shortcuts);

	padPanel_ = new Surface(Tone::neutral, false, 14);
	padPanel_->setObjectName(QStringLiteral("padPanel"));
	padPanel_->contentLayout()->setSpacing(12);
	auto *padHeader = new QHBoxLayout;
	padHeading_ = new HeadingLabel(QString(), HeadingLevel::group);
	padHeading_->setObjectName(QStringLiteral("padHeading"));
	QFont f = padHeading_->font();
	f.setBold(true);
	padHeading_->setFont(f);
	padHeader->addWidget(padHeading_);
	padHeader->addStretch();
	padChip_ = new StatusChip({"", Tone::neutral, std::nullopt});
	padChip_->setObjectName(QStringLiteral("padChip"));
	padHeader->addWidget(padChip_);
	padPanel_->contentLayout()->addLayout(padHeader);
	pad_ = new DTMFPad({{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}, {"*", "0", "#"}});
	padPanel_->contentLayout()->addWidget(pad_);
	col->addWidget(padPanel_);

	commit_->setSingleShot(true);
	commit_->setInterval(kCommitDelayMs);
	// Passes false so that a pause in typing publishes the number without rewriting the text under
	// the cursor.
	connect(commit_, &QTimer::timeout, this, [this] { commitDialInput(false); });
	connect(field_, &QLineEdit::textChanged, this, &DialerSection::textChanged);
	connect(field_, &QLineEdit::returnPressed, this, [this] { submitCall(std::nullopt, std::nullopt); });
	connect(call_, &QPushButton::clicked, this, [this] { submitCall(std::nullopt, std::nullopt); });
	connect(call_, &QWidget::customContextMenuRequested, this, &DialerSection::showCallMenu);
	connect(contacts, &QPushButton::clicked, this, [this] { windows_.open("contacts"); });
	connect(journal, &QPushButton::clicked, this, [this] { windows_.open("journal"); });
	// Only flips the setting. The settings subscription below then updates the button and the
	// panel, so a change made elsewhere has the same effect.
	connect(padToggle_, &QPushButton::clicked, this,
		[this] { app_->updateSettings([](AppSettings &s) { s.showDialPad = !s.showDialPad; }); });
	connect(pad_, &DTMFPad::tapped, this, [this](const QString &key) { padTapped(key, pad_->mode()); });
	// Focus is one of the inputs to the keypad mode, so moves into or out of the field recompute
	// it; other focus changes are ignored.
	connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
		if (old == field_ || now == field_)
			refreshMode();
	});

	QPointer<DialerSection> guard(this);
	// A focused field belongs to the user, so outside changes do not replace its text; submitCall,
	// the focus-out commit and showEvent bring the two together later.
	subscriptions_.push_back(app_->dialString.subscribe([guard](const std::string &value) {
		if (!guard || guard->field_->hasFocus())
			return;
		const QString text = QString::fromStdString(value);
		if (text != guard->field_->text())
			guard->setFieldText(text);
	}));
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refreshPadPanel();
	}));
	// The cast serves only to subscribe; nothing here sets the list through it.
	auto &calls = const_cast<Published<std::vector<ActiveCall>> &>(app_->calls());
	subscriptions_.push_back(calls.subscribe([guard](const auto &) {
		if (guard)
			guard->refreshMode();
	}));
	auto &focused = const_cast<Published<std::optional<int>> &>(app_->focusedCall());
	subscriptions_.push_back(focused.subscribe([guard](const auto &) {
		if (guard)
			guard->refreshMode();
	}));
	// The toggle, heading and chip were created empty, so both calls are needed before the first
	// show.
	refreshPadPanel();
	refreshMode();
}

DialerSection::~DialerSection()
{
	// The guards turn null only when the base classes are destroyed, after this class's own
	// members are gone, so the subscriptions must end here.
	subscriptions_.clear();
}

KeypadMode DialerSection::keypadMode() const
{
	return rovuzo::keypadMode(app_->dtmfTargetCall().has_value(), field_->hasFocus());
}

// The pad, heading and chip all take their look from one computed mode, so they cannot disagree.
void DialerSection::refreshMode()
{
	const auto mode = keypadMode();
	pad_->setMode(mode);
	const auto look = padPanelLook(mode);
	padHeading_->setText(qstr(look.heading));
	padHeading_->setAccessibleName(qstr(look.heading));
	padChip_->setLook(look.chip);
}

void DialerSection::refreshPadPanel()
{
	const bool shown = app_->settings.get().showDialPad;
	const auto look = dialPadToggleLook(shown);
	padToggle_->setText(qstr(look.title));
	padToggle_->setAccessibleName(qstr(look.accessibilityLabel));
	padPanel_->setVisible(shown);
}

void DialerSection::setFieldText(const QString &text)
{
	// This check is needed for the flag below, not just for speed. Setting equal text emits no
	// textChanged, so the flag would stay set and swallow the user's next key, with neither
	// feedback nor a commit.
	if (text == field_->text())
		return;
	suppressFeedback_ = true;
	field_->setText(text);
}

// Puts the text in the field without publishing it: the suppressed change starts no timer, so
// dialString follows on focus loss, on a call or after a further edit.
void DialerSection::showTarget(const QString &text)
{
	setFieldText(text);
	field_->setFocus();
}

void DialerSection::textChanged(const QString &text)
{
	// Updated before the suppression check so that the next comparison starts from the right text.
	// After code sets "100", typing "1" compares "100" with "1001" and finds one new key, not
	// four.
	const QString before = std::exchange(lastText_, text);
	if (suppressFeedback_) {
		suppressFeedback_ = false;
		return;
	}
	const auto &settings = app_->settings.get();
	for (char key : keypadFeedbackKeys(
		     before.toStdString(), text.toStdString(), settings.soundsEnabled, settings.dtmfFeedbackMode))
		actions_->playKeypadFeedback(std::string(1, key));
	commit_->start();
}

// Publishes the cleaned field text to dialString and returns what is published afterwards. With
// updatingField the field is rewritten to the cleaned form as well. It also cancels the pending
// timer, as its work is done here.
std::string DialerSection::commitDialInput(bool updatingField)
{
	commit_->stop();
	const std::string text = field_->text().toStdString();
	// A text that cannot be called stays as typed and is not published; the
	// call request says why.
	if (dialFieldRefusal(text))
		return app_->dialString.get();
	const std::string target = sanitizeDialTarget(text);
	if (updatingField)
		setFieldText(QString::fromStdString(target));
	if (app_->dialString.get() != target)
		app_->dialString.set(target);
	return target;
}

void DialerSection::submitCall(
	std::optional<NewOutgoingCallPolicy> policy, std::optional<SipCaptureContentMode> capture)
{
	if (auto refusal = dialFieldRefusal(field_->text().toStdString())) {
		// Stops the timer too, so a refused text has no commit left pending behind the error.
		commit_->stop();
		app_->profileError.set(*refusal);
		return;
	}
	// requestCall is given no target, so dialString must hold the field's number before it runs.
	commitDialInput(true);
	actions_->requestCall(policy, capture);
	// The request may change dialString, and the subscription passes over a focused field, so the
	// field is brought in line here.
	const QString now = QString::fromStdString(app_->dialString.get());
	if (now != field_->text())
		setFieldText(now);
}

void DialerSection::padTapped(const QString &key, KeypadMode mode)
{
	// During a call that takes tones, the key goes there and the field stays as it is.
	if (mode == KeypadMode::dtmf) {
		actions_->sendDTMF(key.toStdString());
		return;
	}
	// Uses setText directly and not setFieldText, so a pad key counts as typing: it gives feedback
	// and starts the commit timer. An empty result leaves the field alone.
	if (auto text = dialFieldAfterPadKey(field_->text().toStdString(), key.toStdString()))
		field_->setText(QString::fromStdString(*text));
}

// Built anew for each opening, because the entries depend on the current calls and the capture
// setting. An entry without a title stands for a separator.
QMenu *DialerSection::makeCallMenu(QWidget *parent)
{
	auto *menu = new QMenu(parent);
	menu->setObjectName(QStringLiteral("callMenu"));
	for (const auto &e : callButtonMenu(app_->callList(), app_->settings.get().sipCaptureDefaultContentMode)) {
		if (e.title.empty()) {
			menu->addSeparator();
			continue;
		}
		QAction *a = menu->addAction(qstr(e.title));
		a->setObjectName(QStringLiteral("callMenu:") + qstr(e.title));
		// Copied because the entry is gone by the time the action is triggered.
		const auto policy = e.policy;
		const auto capture = e.capture;
		connect(a, &QAction::triggered, this, [this, policy, capture] { submitCall(policy, capture); });
	}
	return menu;
}

void DialerSection::showCallMenu(const QPoint &at)
{
	QMenu *menu = makeCallMenu(this);
	// popup returns at once, so the menu has to delete itself when it closes.
	menu->setAttribute(Qt::WA_DeleteOnClose);
	menu->popup(call_->mapToGlobal(at));
}

bool DialerSection::eventFilter(QObject *watched, QEvent *event)
{
	// Commits without waiting for the timer and rewrites the field to the cleaned number. The
	// event still goes on to the field.
	if (watched == field_ && event->type() == QEvent::FocusOut)
		commitDialInput(true);
	return QWidget::eventFilter(watched, event);
}

void DialerSection::showEvent(QShowEvent *e)
{
	QWidget::showEvent(e);
	// Catches up with the published number, replacing text in the field that was not published.
	const QString text = QString::fromStdString(app_->dialString.get());
	if (text != field_->text())
		setFieldText(text);
}

void DialerSection::hideEvent(QHideEvent *e)
{
	QWidget::hideEvent(e);
	// A hidden section does not publish on a late timer.
	commit_->stop();
}

} // namespace rovuzo::ui
