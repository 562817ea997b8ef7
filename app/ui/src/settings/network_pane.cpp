/*
 * Builds the settings page for the SIP stack, DNS, network roaming and RTP ports, with a note on
 * TLS certificates. User input goes through edit, which changes the SIP part of the shared
 * settings at once and then calls refresh to bring the controls back in line. The Save & Apply
 * button is a separate step that calls saveNetworkSettings on the application state. A settings
 * subscription calls refresh as well, so the page follows changes made elsewhere. Text fields are
 * treated with care, because a refresh runs after each edit while the user may still be typing.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/settings/settings_rules.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace rovuzo::ui {

namespace {

// Keeps a field's text while the user types in it.
void setFieldText(QLineEdit *field, const std::string &text)
{
	// The comparison avoids a needless setText, which would move the cursor and clear the undo
	// history. A field with the focus is left alone even if the stored text differs.
	const QString t = qstr(text);
	if (field->text() != t && !field->hasFocus())
		field->setText(t);
}

} // namespace

// The controls are created first, then the subscription, then the first refresh, because refresh
// uses the control pointers without checking them.
NetworkSettingsPane::NetworkSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	// Cards go into col. outer is kept for the footer with the save button.
	auto [outer, col] = scrolledCardColumn(this);
	auto form = [](SettingsCard *card) { return cardForm(card, QFormLayout::AllNonFixedFieldsGrow); };

	auto *stack = new SettingsCard(std::string("Recommended"), "SIP stack", std::nullopt);
	auto *stackForm = form(stack);
	stun_ = new QLineEdit;
	stun_->setObjectName(QStringLiteral("stunServer"));
	keepOnOneLine(stun_);
	stun_->setToolTip(
		QStringLiteral("Global STUN server shared by all accounts. Example: stun.l.google.com:19302"));
	// textEdited fires for typing but not for setText, so refresh can fill the field without
	// starting an edit. The inner lambda may capture t by reference because edit runs it before
	// returning.
	connect(stun_, &QLineEdit::textEdited, this,
		[this](const QString &t) { edit([&](SipStackSettings &s) { s.stunServer = t.toStdString(); }); });
	stackForm->addRow(QStringLiteral("STUN server"), stun_);
	// The value arrives as a 64-bit integer, and writeRegistrationExpiry decides how it goes into
	// the settings. The second callback puts the stored values back into the controls.
	expiry_ = integerField(
		QStringLiteral("registrationExpiry"), 0,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeRegistrationExpiry(s, v); }); },
		[this] { refresh(); });
	expiry_->setToolTip(QStringLiteral(
		"The registration expiry Rovuzo asks the SIP server to grant. The native SIP stack schedules refreshes "
		"from the expiry the server accepts, which may be shorter. 0 uses the native default."));
	stackForm->addRow(QStringLiteral("Requested registration expiry (seconds, 0 = automatic)"), expiry_);
	listenPort_ = integerField(
		QStringLiteral("sipListenPort"), 0,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeSipListenPort(s, v); }); },
		[this] { refresh(); });
	listenPort_->setToolTip(QStringLiteral("Optional local port for the SIP listener (UDP/TCP). Overrides standard "
					       "ports when set. Requires SIP stack restart."));
	stackForm->addRow(QStringLiteral("SIP listen port (0 = default)"), listenPort_);
	standardPorts_ = new QCheckBox(QStringLiteral("Bind SIP to standard ports (5060/5061)"));
	standardPorts_->setObjectName(QStringLiteral("standardPorts"));
	standardPorts_->setToolTip(QStringLiteral("Default is off: Rovuzo binds to ephemeral local ports to avoid "
						  "conflicts with other softphones. Enable "
						  "only if you specifically need standard ports (e.g. direct IP-to-IP "
						  "dialing). Ignored when a custom SIP "
						  "listen port is set. Requires SIP stack restart to fully apply."));
	// toggled also reacts to setChecked, so refresh blocks this box's signals when it sets the
	// tick.
	connect(standardPorts_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](SipStackSettings &s) { s.useStandardSipPorts = on; }); });
	stack->body()->addWidget(standardPorts_);
	col->addWidget(stack);

	auto *dns = new SettingsCard(std::string("Recommended"), "DNS", std::nullopt);
	auto *dnsForm = form(dns);
	dnsMode_ = enumPicker<SipDNSMode>(QStringLiteral("dnsMode"),
		{{SipDNSMode::system, QStringLiteral("System")}, {SipDNSMode::custom, QStringLiteral("Custom")}});
	// The new mode also decides whether the server field is enabled and the warning shown. Both
	// are updated by the refresh inside edit.
	connect(dnsMode_, &QComboBox::activated, this,
		[this](int i) { edit([&](SipStackSettings &s) { s.dnsMode = entryAt<SipDNSMode>(dnsMode_, i); }); });
	dnsForm->addRow(QStringLiteral("DNS resolver"), dnsMode_);
	dnsServers_ = new QLineEdit;
	dnsServers_->setObjectName(QStringLiteral("dnsServers"));
	keepOnOneLine(dnsServers_, QStringLiteral(", "));
	dnsServers_->setToolTip(QStringLiteral("Comma/whitespace-separated DNS server IPs for SIP SRV/A lookups."));
	connect(dnsServers_, &QLineEdit::textEdited, this,
		[this](const QString &t) { edit([&](SipStackSettings &s) { s.dnsServers = t.toStdString(); }); });
	dnsForm->addRow(QStringLiteral("Custom DNS servers"), dnsServers_);
	// Built once with its final text; refresh just shows or hides it as the stored DNS settings
	// change.
	dnsWarning_ = new StatusChip(
		ChipLook{"Custom DNS is enabled but empty; Rovuzo will fall back to system DNS.", Tone::warning, {}});
	dnsWarning_->setObjectName(QStringLiteral("dnsWarning"));
	dns->body()->addWidget(dnsWarning_, 0, Qt::AlignLeft);
	col->addWidget(dns);

	auto *roamingCard = new SettingsCard(std::string("Recommended"), "Network roaming", std::nullopt);
	roaming_ = enumPicker<SipNetworkRoamingStrategy>(QStringLiteral("roamingStrategy"),
		{{SipNetworkRoamingStrategy::system, QStringLiteral("System (network events)")},
			{SipNetworkRoamingStrategy::netroam, QStringLiteral("Engine netroam (polling)")}});
	roaming_->setToolTip(QStringLiteral(
		"System uses the desktop's network events to refresh transports and re-register on real route "
		"changes. netroam enables engine's polling-based network roaming, which can be more aggressive."));
	connect(roaming_, &QComboBox::activated, this, [this](int i) {
		edit([&](SipStackSettings &s) { s.roamingStrategy = entryAt<SipNetworkRoamingStrategy>(roaming_, i); });
	});
	form(roamingCard)->addRow(QStringLiteral("Strategy"), roaming_);
	col->addWidget(roamingCard);

	auto *rtp = new SettingsCard(std::string("Advanced"), "RTP port range", std::nullopt);
	auto *rtpRow = new QWidget;
	rtpRow->setToolTip(QStringLiteral(
		"RTP uses the even ports from the start port to start plus range minus 1, and RTCP the odd port after "
		"each. Example: start 5000, range 4 gives RTP ports 5000 and 5002 (RTCP 5001 and 5003)."));
	auto *rtpLayout = new QHBoxLayout(rtpRow);
	rtpLayout->setContentsMargins(0, 0, 0, 0);
	// A new start port can also change whether the range field is enabled, since refresh works
	// that out from the stored settings after the edit.
	rtpStart_ = integerField(
		QStringLiteral("rtpStartPort"), 200,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeRtpStartPort(s, v); }); },
		[this] { refresh(); });
	rtpRange_ = integerField(
		QStringLiteral("rtpPortRange"), 200,
		[this](std::int64_t v) { edit([&](SipStackSettings &s) { writeRtpPortRange(s, v); }); },
		[this] { refresh(); });
	// Each label above its field, so that the row fits the window's smallest
	// size.
	for (auto [label, field] : {std::pair{QStringLiteral("Start port (0 = default)"), rtpStart_},
		     std::pair{QStringLiteral("Range (0 = default)"), rtpRange_}}) {
		// The list copies the field pointers, so both fields must be created before the loop. Each
		// pass stacks one label and its field in a column, and the two columns sit side by side in
		// the row.
		auto *labelled = new QVBoxLayout;
		labelled->setSpacing(4);
		labelled->addWidget(new QLabel(label));
		labelled->addWidget(field);
		rtpLayout->addLayout(labelled);
	}
	rtpLayout->addStretch(1);
	rtp->body()->addWidget(rtpRow);
	col->addWidget(rtp);

	// No switch turns certificate checks off for every server: a line whose
	// server has a self-signed certificate pins that certificate instead.
	auto *tls = new SettingsCard(std::string("Advanced"), "TLS certificates", std::nullopt);
	auto *tlsText = caption(QStringLiteral(
		"Rovuzo checks every SIP server's certificate against the certificates this computer trusts and the "
		"server's name, and refuses a server it cannot verify. For a server with a self-signed certificate "
		"you trust, enter its SHA-256 fingerprint on its line in Accounts (Server certificate)."));
	tlsText->setObjectName(QStringLiteral("tlsNote"));
	tls->body()->addWidget(tlsText);
	col->addWidget(tls);

	// The doubled ampersand shows as a single one. A lone ampersand would mark a keyboard shortcut
	// instead.
	auto *save = new QPushButton(QStringLiteral("Save && Apply"));
	save->setObjectName(QStringLiteral("saveAndApply"));
	// The edits are already in the shared settings by now, so the handler has no values to collect
	// from the controls.
	connect(save, &QPushButton::clicked, this, [this] { app_->saveNetworkSettings(); });
	col->addStretch(1);
	// The footer goes into the outer layout rather than the card column, which keeps it apart from
	// the cards.
	outer->addLayout(footerWithButton(save));
	makeDefaultAction(this, save);

	// The callback reaches the pane through a QPointer, which becomes null once the pane is
	// destroyed, so a late notification is ignored.
	QPointer<NetworkSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

NetworkSettingsPane::~NetworkSettingsPane()
{
	// Releases the subscriptions before the pane's own parts are torn down.
	subscriptions_.clear();
}

// Changes just the SIP part of a fresh copy of the settings, so the other settings keep their
// current values. No AppState method is called here; that is left to the save button.
void NetworkSettingsPane::edit(const std::function<void(SipStackSettings &)> &change)
{
	AppSettings s = app_->settings.get();
	change(s.sipSettings);
	app_->settings.set(s);
	// Runs whatever set returned, so the controls show what is stored and not merely what was
	// entered.
	refresh();
}

// Reads the SIP settings once, so the values shown and the enabled states come from the same
// snapshot.
void NetworkSettingsPane::refresh()
{
	const SipStackSettings s = app_->settings.get().sipSettings;
	setFieldText(stun_, s.stunServer);
	auto integer = setIntegerText;
	integer(expiry_, s.registrationRefreshSeconds);
	integer(listenPort_, s.sipListenPort);
	integer(rtpStart_, s.rtpPort);
	integer(rtpRange_, s.rtpPortRange);
	{
		// Without the blocker, a changed tick would emit toggled and start another edit from
		// within the refresh.
		const QSignalBlocker block(standardPorts_);
		standardPorts_->setChecked(s.useStandardSipPorts);
	}
	selectEntry(dnsMode_, s.dnsMode);
	setFieldText(dnsServers_, s.dnsServers);
	// The enabled states and the warning come from rule functions given the whole SIP settings, so
	// the conditions are not repeated in this pane.
	dnsServers_->setEnabled(dnsServersFieldEnabled(s));
	dnsWarning_->setVisible(showsEmptyCustomDNSWarning(s));
	selectEntry(roaming_, s.roamingStrategy);
	rtpRange_->setEnabled(rtpRangeFieldEnabled(s));
}

} // namespace rovuzo::ui
