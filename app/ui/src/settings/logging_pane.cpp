/*
 * Builds the settings page for debug logging, SIP tracing, call statistics and the diagnostic and
 * log files. The constructor lays out four cards, and the option controls hand a small change to
 * edit, which stores it in the shared settings, runs the AppState method chosen for that option
 * and then calls refresh. refresh works in the other direction: it reads the settings and file
 * locations and sets the controls from them. A settings subscription also calls refresh, so a
 * change made elsewhere shows here too. Options are stored as they are changed, without a save
 * button.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/sounds/logging_sounds_pane_rules.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include <utility>

namespace rovuzo::ui {

namespace {

// A Plain frame is drawn in the widget's foreground colour. Giving that role to Mid makes the line
// follow the palette and look softer than the text.
QFrame *divider()
{
	auto *line = new QFrame;
	line->setFrameShape(QFrame::HLine);
	line->setFrameShadow(QFrame::Plain);
	line->setForegroundRole(QPalette::Mid);
	return line;
}

// True for a regular file or a link to one. A directory, a missing file or an empty path gives
// false.
bool fileExists(const QString &path)
{
	return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

// refresh writes through the control pointers without null checks, so the controls it uses must
// exist before the subscription and the refresh at the end. A new control that refresh touches has
// to be created above them.
LoggingSettingsPane::LoggingSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	// This page has no footer, so the outer layout is not needed. The cast to void below avoids an
	// unused-variable warning.
	auto [outer, col] = scrolledCardColumn(this);
	(void)outer;

	auto *capture = new SettingsCard(std::string("Logging"), "Diagnostics capture", std::nullopt);
	capture->setObjectName(QStringLiteral("diagnosticsCaptureCard"));
	auto *form = cardForm(capture, QFormLayout::FieldsStayAtSizeHint);
	logging_ = new QCheckBox(QStringLiteral("Enable debug logging"));
	logging_->setObjectName(QStringLiteral("loggingEnabled"));
	// toggled also fires when code changes the box, so refresh has to block signals while setting
	// it. Otherwise a refresh would start an edit, which ends in another refresh.
	connect(logging_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.loggingEnabled = on; }, &AppState::applyLoggingSettings);
	});
	form->addRow(logging_);
	logLevel_ = enumPicker<EngineLogLevel>(QStringLiteral("engineLogLevel"),
		{{EngineLogLevel::debug, QStringLiteral("Debug")}, {EngineLogLevel::info, QStringLiteral("Info")},
			{EngineLogLevel::warn, QStringLiteral("Warning")},
			{EngineLogLevel::error, QStringLiteral("Error")}});
	// activated reports a choice made by the user, not a call to setCurrentIndex. The index is
	// turned back into the enum through the item's data, so reordering the entries does not change
	// what is stored.
	connect(logLevel_, &QComboBox::activated, this, [this](int i) {
		const auto level = entryAt<EngineLogLevel>(logLevel_, i);
		edit([level](AppSettings &s) { s.engineLogLevel = level; }, &AppState::saveDiagnosticsSettings);
	});
	form->addRow(QStringLiteral("Engine log level"), logLevel_);
	sipTrace_ = new QCheckBox(QStringLiteral("SIP trace"));
	sipTrace_->setObjectName(QStringLiteral("sipTrace"));
	sipTrace_->setToolTip(
		QStringLiteral("Logs SIP headers. Credentials are always redacted. Requires SIP restart to "
			       "apply."));
	// The box maps to two modes: ticked stores headers, unticked stores off.
	connect(sipTrace_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.sipTraceMode = on ? SipTraceMode::headers : SipTraceMode::off; },
			&AppState::saveDiagnosticsSettings);
	});
	form->addRow(sipTrace_);
	sipSummary_ = new QCheckBox(QStringLiteral("SIP summary (INVITE/ACK/200/407)"));
	sipSummary_->setObjectName(QStringLiteral("sipSummary"));
	sipSummary_->setToolTip(QStringLiteral("Logs compact SIP state lines without full message dumps. Requires "
					       "logging enabled and SIP restart to apply."));
	connect(sipSummary_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.sipSummaryEnabled = on; }, &AppState::saveDiagnosticsSettings);
	});
	form->addRow(sipSummary_);
	form->addRow(divider());
	captureContent_ = enumPicker<SipCaptureContentMode>(
		QStringLiteral("captureContent"), {{SipCaptureContentMode::headers, QStringLiteral("Headers")},
							  {SipCaptureContentMode::full, QStringLiteral("Full + SDP")}});
	captureContent_->setToolTip(
		QStringLiteral("Default per-call SIP capture content used by \"Capture SIP (Default)\" actions."));
	connect(captureContent_, &QComboBox::activated, this, [this](int i) {
		const auto mode = entryAt<SipCaptureContentMode>(captureContent_, i);
		edit([mode](AppSettings &s) { s.sipCaptureDefaultContentMode = mode; }, &AppState::saveConfiguration);
	});
	form->addRow(QStringLiteral("Default SIP capture content"), captureContent_);
	form->addRow(divider());
	statsSampling_ = new QCheckBox(QStringLiteral("Collect call stats"));
	statsSampling_->setObjectName(QStringLiteral("statsSampling"));
	statsSampling_->setToolTip(QStringLiteral(
		"Collects call stats (RTT/jitter/jbuf) for Call Journal summaries. Applies immediately."));
	// Ticking this also enables the detail and interval boxes below, through the refresh at the
	// end of edit.
	connect(statsSampling_, &QCheckBox::toggled, this, [this](bool on) {
		edit([on](AppSettings &s) { s.callStatsSamplingEnabled = on; },
			&AppState::callStatsSamplingSettingsChanged);
	});
	form->addRow(statsSampling_);
	statsDetail_ = enumPicker<CallStatsJournalMode>(QStringLiteral("statsDetail"),
		{{CallStatsJournalMode::summary, QStringLiteral("Summary only")},
			{CallStatsJournalMode::full, QStringLiteral("Summary + periodic")}});
	connect(statsDetail_, &QComboBox::activated, this, [this](int i) {
		const auto mode = entryAt<CallStatsJournalMode>(statsDetail_, i);
		edit([mode](AppSettings &s) { s.callStatsJournalMode = mode; }, &AppState::callStatsJournalModeChanged);
	});
	form->addRow(QStringLiteral("Call journal stats detail"), statsDetail_);
	statsInterval_ = new QComboBox;
	statsInterval_->setObjectName(QStringLiteral("statsInterval"));
	// The seconds are kept as item data, apart from the text. Choosing "Every 5 seconds" gives
	// index 1, whose data is 5, and 5 is what gets stored.
	for (int seconds : {2, 5, 10})
		statsInterval_->addItem(QStringLiteral("Every %1 seconds").arg(seconds), seconds);
	statsInterval_->setToolTip(QStringLiteral("How often to snapshot call stats while a call is active."));
	connect(statsInterval_, &QComboBox::activated, this, [this](int i) {
		const int seconds = statsInterval_->itemData(i).toInt();
		edit([seconds](AppSettings &s) { s.callStatsSamplingInterval = seconds; },
			&AppState::callStatsSamplingSettingsChanged);
	});
	form->addRow(QStringLiteral("Call stats interval"), statsInterval_);
	col->addWidget(capture);

	auto *warning = new SettingsCard(std::string("Sensitivity"), "SIP trace warning",
		std::string("SIP headers show numbers, names and server addresses. Credentials are always redacted."));
	warning->setObjectName(QStringLiteral("sipTraceWarningCard"));
	auto *verbose = new StatusChip(ChipLook{"Verbose", Tone::warning, std::nullopt});
	verbose->setObjectName(QStringLiteral("verboseChip"));
	warning->body()->addWidget(verbose, 0, Qt::AlignLeft);
	// Kept as a member because refresh shows or hides the whole card according to the trace mode.
	traceWarning_ = warning;
	col->addWidget(warning);

	auto *route = new SettingsCard(std::string("Operational"), "Route diagnostics",
		std::string(
			"A privacy-filtered route timeline is always retained in bounded 10 MB files (five maximum)."));
	route->setObjectName(QStringLiteral("routeDiagnosticsCard"));
	// Read once here, so the label and the button's handler use the same path.
	const QString diagnosticPath = settingsPlaces().diagnosticLog();
	auto *routePath = pathLabel(QStringLiteral("diagnosticLogPath"));
	routePath->setText(diagnosticPath);
	route->body()->addWidget(routePath);
	auto *routeRow = new QHBoxLayout;
	revealDiagnostics_ = new QPushButton(QStringLiteral("Reveal Route Diagnostics"));
	revealDiagnostics_->setObjectName(QStringLiteral("revealDiagnostics"));
	revealDiagnostics_->setAutoDefault(false);
	// One notice serves both reveal buttons in this card. It is created before the handlers
	// because they capture its pointer.
	auto *routeNotice = revealNotice(QStringLiteral("routeRevealNotice"));
	connect(revealDiagnostics_, &QPushButton::clicked, this,
		[diagnosticPath, routeNotice] { revealWithNotice(diagnosticPath, false, routeNotice); });
	revealManifest_ = new QPushButton(QStringLiteral("Reveal Stack Manifest"));
	revealManifest_->setObjectName(QStringLiteral("revealManifest"));
	revealManifest_->setAutoDefault(false);
	connect(revealManifest_, &QPushButton::clicked, this, [routeNotice] {
		// The manifest path is looked up again at the click, and an empty one makes the click do
		// nothing, even if the button was enabled by an earlier refresh.
		const QString manifest = settingsPlaces().stackManifest();
		if (!manifest.isEmpty())
			revealWithNotice(manifest, false, routeNotice);
	});
	routeRow->addWidget(revealDiagnostics_);
	routeRow->addWidget(revealManifest_);
	routeRow->addStretch(1);
	auto *redacted = new StatusChip(ChipLook{"Credential-redacted", Tone::success, std::nullopt});
	redacted->setObjectName(QStringLiteral("redactedChip"));
	routeRow->addWidget(redacted);
	route->body()->addLayout(routeRow);
	route->body()->addWidget(routeNotice);
	col->addWidget(route);

	auto *logCard = new SettingsCard(std::string("Output"), "Log file", std::nullopt);
	logCard->setObjectName(QStringLiteral("logFileCard"));
	logPath_ = pathLabel(QStringLiteral("logFilePath"));
	logCard->body()->addWidget(logPath_);
	auto *logRow = new QHBoxLayout;
	revealLog_ = new QPushButton(QStringLiteral("Reveal Log File"));
	revealLog_->setObjectName(QStringLiteral("revealLog"));
	revealLog_->setAutoDefault(false);
	auto *logNotice = revealNotice(QStringLiteral("logRevealNotice"));
	// Takes the path from the label, so the file revealed is the one shown, as set by the latest
	// refresh.
	connect(revealLog_, &QPushButton::clicked, this,
		[this, logNotice] { revealWithNotice(logPath_->text(), false, logNotice); });
	logRow->addWidget(revealLog_);
	logRow->addStretch(1);
	// Starts with an empty look, which the refresh at the end of the constructor replaces.
	logChip_ = new StatusChip(ChipLook{});
	logChip_->setObjectName(QStringLiteral("logFileChip"));
	logRow->addWidget(logChip_);
	logCard->body()->addLayout(logRow);
	logCard->body()->addWidget(logNotice);
	col->addWidget(logCard);
	col->addStretch(1);

	// The callback holds a QPointer instead of this. Qt sets it to null when the pane is
	// destroyed, so a late call does nothing.
	QPointer<LoggingSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

LoggingSettingsPane::~LoggingSettingsPane()
{
	// Drops the subscriptions first, while the pane and its controls still exist.
	subscriptions_.clear();
}

// Applies one change to a copy of the settings and stores the copy. The change runs before edit
// returns, and `then` is a pointer to the AppState method that acts on the new value.
void LoggingSettingsPane::edit(const std::function<void(AppSettings &)> &change, void (AppState::*then)())
{
	AppSettings s = app_->settings.get();
	change(s);
	// When set returns false, the follow-up method is skipped along with the refresh.
	if (!app_->settings.set(s))
		return;
	((*app_).*then)();
	// Runs after the follow-up method, so the controls show the settings as that method left them.
	refresh();
}

// Sets the controls from the stored settings. It must not trigger the edit handlers, so signals
// are blocked while boxes and selections change.
void LoggingSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	auto check = [](QCheckBox *box, bool on) {
		const QSignalBlocker block(box);
		box->setChecked(on);
	};
	check(logging_, s.loggingEnabled);
	selectEntry(logLevel_, s.engineLogLevel);
	logLevel_->setToolTip(qstr(engineLogLevelTooltip(s.engineLogLevel)));
	// Any mode other than headers shows as unticked.
	check(sipTrace_, s.sipTraceMode == SipTraceMode::headers);
	check(sipSummary_, s.sipSummaryEnabled);
	selectEntry(captureContent_, s.sipCaptureDefaultContentMode);
	check(statsSampling_, s.callStatsSamplingEnabled);
	selectEntry(statsDetail_, s.callStatsJournalMode);
	statsDetail_->setToolTip(qstr(callJournalStatsDetailTooltip(s.callStatsJournalMode)));
	{
		// Looks the interval up by its seconds: 10 selects index 2. A stored 7 matches no item, so
		// findData returns -1 and the box shows no selection.
		const QSignalBlocker block(statsInterval_);
		statsInterval_->setCurrentIndex(statsInterval_->findData(int(s.callStatsSamplingInterval)));
	}
	// Disabling these boxes leaves their stored values alone, so the earlier choice is still there
	// when sampling is turned on again.
	statsDetail_->setEnabled(s.callStatsSamplingEnabled);
	statsInterval_->setEnabled(s.callStatsSamplingEnabled);
	traceWarning_->setVisible(showsSipTraceWarning(s.sipTraceMode));

	const auto places = settingsPlaces();
	// The diagnostics button needs a file on disk, while the manifest button needs just a path
	// that is not empty. Both are decided at refresh time.
	revealDiagnostics_->setEnabled(fileExists(places.diagnosticLog()));
	revealManifest_->setEnabled(!places.stackManifest().isEmpty());
	const QString logFile = places.logFile();
	logPath_->setText(logFile);
	// One status supplies both the chip and the button state, so the two agree about whether the
	// log can be revealed.
	const LogFileStatus status = logFileStatus(s.loggingEnabled, fileExists(logFile));
	logChip_->setLook(status.chip);
	revealLog_->setEnabled(status.revealEnabled);
}

} // namespace rovuzo::ui
