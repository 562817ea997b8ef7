/*
 * Shows network, SIP transport, account, headset and TLS event details as a scrolling column of
 * cards. The constructor makes the fixed frame and subscribes to the state; a change queues a
 * rebuild, which throws the column's content away and makes it again from the current values.
 * Local addresses are the exception: they are kept in the window and read again when it is shown,
 * or when the network path summary changes while it is visible. The helper functions return
 * widgets without a parent, which the layouts they are added to take over.
 */
#include <rovuzo/ui/status/status_window.h>

#include <rovuzo/app/headset/remote_pane_rules.h>
#include <rovuzo/app/network/stun_warning.h>
#include <rovuzo/app/windows/status_window_rules.h>
#include <rovuzo/ui/design/design_kit.h>

#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace rovuzo::ui {

namespace {

QString timeOfDay(WallTime t)
{
	const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
	// The locale's time with seconds, without the zone.
	QString format = QLocale().timeFormat(QLocale::LongFormat);
	// The time is formatted from a QTime, which knows no zone. "HH:mm:ss t" loses its "t" here,
	// and the trim below takes the space left at the end.
	format.remove(QLatin1Char('t'));
	return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), format.trimmed());
}

QLabel *mono(const QString &text)
{
	auto *l = new QLabel(text);
	l->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	l->setTextInteractionFlags(Qt::TextSelectableByMouse);
	return l;
}

// Small, dimmed text at 85% of the normal size, so 10 points become 8.5. The colour is a palette
// role and so follows the theme.
QLabel *caption(const QString &text)
{
	auto *l = new QLabel(text);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	l->setFont(f);
	l->setForegroundRole(QPalette::PlaceholderText);
	return l;
}

// Builds the card for one account. Registration and route are separate and either may be missing:
// without the first a caption takes the place of the time rows, without the second the route rows
// are left out.
QWidget *accountCard(const SipAccount &account, const std::optional<RegistrationState> &registration,
	const std::optional<SipRegistrationRouteState> &route)
{
	// A chip from accountPortChip() wins over the registration status. The one look then colours
	// both the card and its chip, so the two can't disagree.
	const ChipLook look = accountPortChip(account).value_or(
		ChipLook{accountStatusText(registration, route), accountTone(registration, route), std::nullopt});
	const Tone tone = look.tone;
	auto *card = new Surface(tone, false, 14);
	card->setObjectName(QStringLiteral("statusAccount_") + QString::fromStdString(account.id));
	auto *v = card->contentLayout();
	v->setSpacing(8);
	auto *row = new QHBoxLayout;
	auto *name = new HeadingLabel(qstr(account.name), HeadingLevel::group);
	QFont f = name->font();
	f.setBold(true);
	name->setFont(f);
	row->addWidget(name);
	row->addStretch(1);
	auto *chip = new StatusChip(look);
	chip->setObjectName(QStringLiteral("statusAccountChip"));
	row->addWidget(chip);
	v->addLayout(row);
	auto *uri = mono(qstr(account.idURI()));
	uri->setForegroundRole(QPalette::PlaceholderText);
	v->addWidget(uri);
	if (registration) {
		// A registration can exist without ever having succeeded, hence the "(none)".
		v->addWidget(new MetricRow(QStringLiteral("Last OK"),
			registration->lastOKAt ? timeOfDay(*registration->lastOKAt) : QStringLiteral("(none)"),
			Tone::neutral, false));
		v->addWidget(new MetricRow(
			QStringLiteral("Last update"), timeOfDay(registration->updatedAt), Tone::neutral, false));
	} else {
		v->addWidget(caption(QStringLiteral("No registration state yet.")));
	}
	if (route)
		for (const auto &line : routeLines(*route))
			v->addWidget(new MetricRow(qstr(line.label), qstr(line.value), Tone::neutral, line.monospaced));
	return card;
}

} // namespace

// The services must hold a state object, as it is used here at once.
StatusWindow::StatusWindow(Services services, QWidget *parent) : QWidget(parent), s_(std::move(services))
{
	setWindowTitle(QStringLiteral("Status"));
	setMinimumSize(760, 720);
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	auto *scroll = new QScrollArea;
	scroll->setObjectName(QStringLiteral("statusScroll"));
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	// With the bar always there, the content keeps its width when a rebuild makes it longer or
	// shorter than the view.
	scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
	auto *content = new QWidget;
	column_ = new QVBoxLayout(content);
	column_->setContentsMargins(20, 20, 20, 20);
	column_->setSpacing(18);
	scroll->setWidget(content);
	outer->addWidget(scroll);

	// Set before subscribing, so a callback that brings the same summary doesn't count as a
	// change.
	summary_ = s_.app->networkPathSummary.get();
	// Queued, so the rebuild runs after the state's own callback has returned and not in the
	// middle of it. With the window as context, a rebuild still waiting is dropped when the window
	// is destroyed.
	const auto later = [this] {
		QMetaObject::invokeMethod(
			this, [this] { rebuild(); }, Qt::QueuedConnection);
	};
	// The subscriptions cover every state value that rebuild() reads. A new value shown there
	// needs one here too, or the window keeps showing the old one until something else changes.
	watches_.push_back(s_.app->networkIsOnline.subscribe([later](const bool &) { later(); }));
	watches_.push_back(s_.app->networkPathSummary.subscribe([this, later](const std::string &summary) {
		// A new path summary reloads the addresses; the same one does not.
		if (summary != summary_) {
			// Remembered even while the window is hidden. The addresses can wait then, because
			// showEvent() reads them again anyway.
			summary_ = summary;
			if (isVisible())
				reloadAddresses();
		}
		later();
	}));
	watches_.push_back(s_.app->settings.subscribe([later](const AppSettings &) { later(); }));
	watches_.push_back(s_.app->recentTransportEvents.subscribe([later](const auto &) { later(); }));
	watches_.push_back(s_.app->accounts.subscribe([later](const auto &) { later(); }));
	watches_.push_back(s_.app->registrationByAccountId.subscribe([later](const auto &) { later(); }));
	watches_.push_back(s_.app->registrationRouteByAccountId.subscribe([later](const auto &) { later(); }));
	watches_.push_back(s_.app->remoteUnopenedHeadsets.subscribe([later](const auto &) { later(); }));
	// No addresses have been read yet at this point; showEvent() does that before the window is
	// seen.
	rebuild();
}

StatusWindow::~StatusWindow() = default;

// The addresses come first because rebuild() only draws the stored list. It is called directly,
// not queued, so the window opens with current values.
void StatusWindow::showEvent(QShowEvent *event)
{
	QWidget::showEvent(event);
	reloadAddresses();
	rebuild();
}

// Only stores the list; the caller has to see to a rebuild. Without an address source the list is
// empty, which shows as no interfaces found.
void StatusWindow::reloadAddresses()
{
	ipv4Addrs_ = s_.localAddresses ? s_.localAddresses() : std::vector<std::string>{};
}

void StatusWindow::rebuild()
{
	// takeAt() hands the item over, so it is deleted here. That doesn't delete its widget, which
	// is dealt with separately; the stretch at the end has none.
	while (QLayoutItem *item = column_->takeAt(0)) {
		if (QWidget *w = item->widget()) {
			// Out of the tree now, deleted once the event that got us here is done.
			w->hide();
			// Detached at once, so that a search by object name finds the new blocks and not the
			// old ones waiting for deletion.
			w->setParent(nullptr);
			w->deleteLater();
		}
		delete item;
	}
	AppState &app = *s_.app;

	auto *header = new QWidget;
	auto *h = new QHBoxLayout(header);
	h->setContentsMargins(0, 0, 0, 0);
	h->setSpacing(16);
	h->addWidget(new SectionTitle(std::nullopt, "Status", std::nullopt, HeadingLevel::window), 0, Qt::AlignTop);
	h->addStretch(1);
	// Starts as a child of the window, but the header's layout reparents it, so the next rebuild
	// removes it along with the header.
	auto *brand = makeBrandLockup(this);
	brand->setFixedWidth(120);
	brand->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
	h->addWidget(brand, 0, Qt::AlignTop | Qt::AlignRight);
	column_->addWidget(header);

	// Network.
	auto *network = new Surface(Tone::neutral, false, 16);
	network->setObjectName(QStringLiteral("statusNetwork"));
	auto *nv = network->contentLayout();
	nv->setSpacing(10);
	auto *nrow = new QHBoxLayout;
	nrow->addWidget(new SectionTitle(std::nullopt, "Network", app.networkPathSummary.get(), HeadingLevel::section));
	nrow->addStretch(1);
	auto *online = new StatusChip(networkChip(app.networkIsOnline.get()));
	online->setObjectName(QStringLiteral("statusNetworkChip"));
	nrow->addWidget(online);
	nv->addLayout(nrow);
	if (ipv4Addrs_.empty()) {
		auto *none = caption(QStringLiteral("No local IPv4 interfaces detected."));
		none->setObjectName(QStringLiteral("statusNoAddresses"));
		nv->addWidget(none);
	} else {
		for (const auto &a : ipv4Addrs_)
			nv->addWidget(mono(qstr(a)));
	}
	if (const auto warning = stunWarning(app.recentTransportEvents.get())) {
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("statusStunWarning"));
		auto *h = new QHBoxLayout(row);
		h->setContentsMargins(0, 0, 0, 0);
		h->setSpacing(8);
		// The result is used untested, so the warning tone must have a text colour. The symbol is
		// drawn in that colour and the label gets it through its palette, to make the two match.
		const QColor color = toQColor(*toneTextColor(Tone::warning));
		auto *symbol = new QLabel;
		symbol->setPixmap(symbolPixmap("exclamationmark.triangle.fill", 16, color));
		h->addWidget(symbol, 0, Qt::AlignTop);
		auto *text = new QLabel(qstr(*warning));
		text->setObjectName(QStringLiteral("statusStunWarningText"));
		text->setWordWrap(true);
		text->setTextInteractionFlags(Qt::TextSelectableByMouse);
		QPalette pal = text->palette();
		pal.setColor(QPalette::WindowText, color);
		text->setPalette(pal);
		h->addWidget(text, 1);
		nv->addWidget(row);
	}
	column_->addWidget(network);

	// SIP transport.
	auto *transport = new Surface(Tone::accent, true, 16);
	transport->setObjectName(QStringLiteral("statusTransport"));
	auto *tv = transport->contentLayout();
	tv->setSpacing(12);
	tv->addWidget(new SectionTitle(std::nullopt, "SIP transport", std::nullopt, HeadingLevel::section));
	// Taken once and used again for the TLS list below, so the last remote and the events shown
	// come from the same moment.
	const auto events = app.recentTransportEvents.get();
	tv->addWidget(new MetricRow(QStringLiteral("Transport ports"),
		qstr(transportPortsText(app.settings.get().sipSettings.useStandardSipPorts)), Tone::neutral, false));
	auto *remote =
		new MetricRow(QStringLiteral("Last TLS remote"), qstr(lastTLSRemote(events)), Tone::neutral, true);
	remote->setObjectName(QStringLiteral("statusLastTlsRemote"));
	tv->addWidget(remote);
	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(10);
	auto *reconnect = new QPushButton(QStringLiteral("Reconnect"));
	reconnect->setObjectName(QStringLiteral("statusReconnect"));
	connect(reconnect, &QPushButton::clicked, this, [this] { s_.app->reconnect("status-window", false); });
	auto *refresh = new QPushButton(QStringLiteral("Refresh registration routes"));
	refresh->setObjectName(QStringLiteral("statusRefreshRoutes"));
	refresh->setToolTip(QStringLiteral("Safely check for a higher-priority SIP route while keeping the current "
					   "registered route available."));
	// Needs no handler of its own to stay right: a change of the online state rebuilds the window
	// and with it this button. Reconnect stays enabled offline.
	refresh->setEnabled(app.networkIsOnline.get());
	connect(refresh, &QPushButton::clicked, this,
		[this] { s_.app->refreshRegistrationRoutesSafely("status-window"); });
	buttons->addWidget(reconnect);
	buttons->addWidget(refresh);
	buttons->addStretch(1);
	tv->addLayout(buttons);
	column_->addWidget(transport);

	// Accounts.
	auto *accounts = new Surface(Tone::neutral, false, 16);
	accounts->setObjectName(QStringLiteral("statusAccounts"));
	auto *av = accounts->contentLayout();
	av->setSpacing(12);
	av->addWidget(new SectionTitle(std::nullopt, "Accounts", std::nullopt, HeadingLevel::section));
	// Local copies, so that the find() results below are compared with the end of the same map.
	const auto registrations = app.registrationByAccountId.get();
	const auto routes = app.registrationRouteByAccountId.get();
	// The account list decides what is shown and in which order. An account missing from both maps
	// still gets its card, with the caption in place of the times.
	for (const SipAccount &a : app.accounts.get()) {
		const auto reg = registrations.find(a.id);
		const auto route = routes.find(a.id);
		av->addWidget(accountCard(a, reg == registrations.end() ? std::nullopt : std::optional(reg->second),
			route == routes.end() ? std::nullopt : std::optional(route->second)));
	}
	column_->addWidget(accounts);

	// Headsets the remote could not open, while it runs.
	const auto unopened = app.remoteUnopenedHeadsets.get();
	// Both conditions count: with the remote switched off, entries still in the list are not
	// shown.
	if (app.settings.get().remoteUSBHIDEnabled && !unopened.empty()) {
		auto *headsets = new Surface(Tone::warning, false, 16);
		headsets->setObjectName(QStringLiteral("statusHeadsets"));
		auto *hv = headsets->contentLayout();
		hv->setSpacing(8);
		auto *hrow = new QHBoxLayout;
		hrow->addWidget(new SectionTitle(std::nullopt, "USB headsets", std::nullopt, HeadingLevel::section));
		hrow->addStretch(1);
		auto *chip = new StatusChip(unopenedHeadsetsChip(unopened.size()));
		chip->setObjectName(QStringLiteral("statusHeadsetsChip"));
		hrow->addWidget(chip);
		hv->addLayout(hrow);
		for (const auto &row : unopenedHeadsetRows(unopened)) {
			auto *device = new QLabel(qstr(row.device));
			device->setObjectName(QStringLiteral("statusHeadsetDevice"));
			hv->addWidget(device);
			hv->addWidget(mono(qstr(row.detail)));
		}
		if (const auto next = unopenedHeadsetsNextStep(unopened)) {
			auto *step = caption(qstr(*next));
			step->setWordWrap(true);
			step->setObjectName(QStringLiteral("statusHeadsetsNextStep"));
			hv->addWidget(step);
		}
		column_->addWidget(headsets);
	}

	// TLS events.
	auto *tls = new Surface(Tone::neutral, false, 16);
	tls->setObjectName(QStringLiteral("statusTlsEvents"));
	auto *lv = tls->contentLayout();
	lv->setSpacing(12);
	lv->addWidget(new SectionTitle(std::nullopt, "TLS events", std::nullopt, HeadingLevel::section));
	const auto shown = tlsEvents(events);
	if (shown.empty()) {
		lv->addWidget(makeIllustratedEmptyState(
			ArtworkName::emptyStatus, QStringLiteral("No TLS events"), std::nullopt, 220));
	} else {
		for (const auto &e : shown) {
			auto *card = new Surface(Tone::neutral, false, 12);
			card->setObjectName(QStringLiteral("statusTlsEvent"));
			card->contentLayout()->setSpacing(4);
			card->contentLayout()->addWidget(caption(timeOfDay(e.at)));
			card->contentLayout()->addWidget(mono(qstr(e.info)));
			lv->addWidget(card);
		}
	}
	column_->addWidget(tls);
	// Takes up spare height, so the cards stay together at the top. It has to come last.
	column_->addStretch(1);

	// Show and lay out the new content now, at least as tall as it needs:
	// left to a later pass, the next frame is empty or squeezes it into the
	// old content's height.
	if (QWidget *content = column_->parentWidget()) {
		// Children added to a parent that is already visible stay hidden until shown. When the
		// content isn't visible yet, they appear together with it.
		if (content->isVisible())
			for (int i = 0; i < column_->count(); ++i)
				if (QWidget *block = column_->itemAt(i)->widget())
					block->show();
		// Drops the cached sizes, so the height below is worked out from the new blocks.
		column_->invalidate();
		const int width = content->width();
		// Wrapped text grows taller as the width shrinks, so where the layout depends on width the
		// height is asked for at the current one.
		const int needed =
			content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
		// Only ever grows the content here: at 900 pixels it goes to 1100 if that much is needed,
		// but stays as it is if 700 would do.
		if (content->height() < needed)
			content->resize(width, needed);
		// Places the blocks right away instead of on the next layout event.
		column_->activate();
	}
}

} // namespace rovuzo::ui
