/*
 * Provides the settings page for USB headset buttons and the dialog that waits for the user to
 * press one. The pane reads its state from observable values in AppState and sends clicks back as
 * AppState calls; refresh then redraws from the new values. The dialog is opened and closed by a
 * shared flag: refreshSheet creates the sheet when the flag becomes true and closes it when it
 * becomes false. The sheet reports its dismissal to AppState once, whether it is closed or
 * destroyed. Both classes subscribe through guarded callbacks, and the pane rebuilds its device
 * and mapping rows when the underlying lists change.
 */
#include <rovuzo/ui/settings/remote_pane.h>

#include "settings/settings_pane_kit.h"

#include <rovuzo/app/headset/remote_pane_rules.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace rovuzo::ui {

// ---- the learning sheet

HookSwitchLearningSheet::HookSwitchLearningSheet(std::shared_ptr<AppState> app, QWidget *parent)
    : QDialog(parent), app_(std::move(app))
{
	// refresh uses the labels and the Done button directly, so they are all created before the
	// subscriptions and the first refresh at the end.
	setWindowTitle(QStringLiteral("Listen for headset button"));
	setFixedWidth(520);
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(20, 20, 20, 20);
	col->setSpacing(12);
	col->setAlignment(Qt::AlignTop | Qt::AlignLeft);

	auto *title = new HeadingLabel(QStringLiteral("Listen for headset button"), HeadingLevel::window);
	title->setObjectName(QStringLiteral("learningTitle"));
	QFont f = title->font();
	f.setBold(true);
	title->setFont(f);
	col->addWidget(title);
	col->addWidget(wrapped(qstr(kHookSwitchLearningInstructions)));

	// Created empty; refresh supplies the text and hides the label while there is nothing to show.
	captured_ = wrapped(QString());
	captured_->setObjectName(QStringLiteral("learningCaptured"));
	col->addWidget(captured_);
	device_ = caption(QString());
	device_->setObjectName(QStringLiteral("learningDevice"));
	col->addWidget(device_);

	// The bar and its text share one container, so refresh can hide them together.
	listening_ = new QWidget;
	listening_->setObjectName(QStringLiteral("learningListening"));
	auto *row = new QHBoxLayout(listening_);
	row->setContentsMargins(0, 0, 0, 0);
	row->setSpacing(10);
	auto *progress = new QProgressBar;
	// Equal minimum and maximum make the bar a busy indicator, which suits a wait of unknown
	// length.
	progress->setRange(0, 0);
	progress->setTextVisible(false);
	progress->setFixedWidth(120);
	progress->setAccessibleName(QStringLiteral("Listening"));
	row->addWidget(progress, 0, Qt::AlignVCenter);
	row->addWidget(new QLabel(QStringLiteral("Listening\u2026")), 0, Qt::AlignVCenter);
	row->addStretch(1);
	col->addWidget(listening_);

	problem_ = wrapped(QString());
	problem_->setObjectName(QStringLiteral("learningProblem"));
	col->addWidget(problem_);

	auto *buttons = new QHBoxLayout;
	auto *cancel = new QPushButton(QStringLiteral("Cancel"));
	cancel->setObjectName(QStringLiteral("learningCancel"));
	// Stops Cancel from becoming the button that Enter presses. Done is the default.
	cancel->setAutoDefault(false);
	done_ = new QPushButton(QStringLiteral("Done"));
	done_->setObjectName(QStringLiteral("learningDone"));
	done_->setDefault(true);
	buttons->addWidget(cancel);
	buttons->addStretch(1);
	buttons->addWidget(done_);
	col->addLayout(buttons);

	connect(cancel, &QPushButton::clicked, this, [this] { app_->cancelHookSwitchLearning("settings"); });
	// Neither button closes the dialog directly. Done clears the shared flag, and the pane, which
	// watches it, closes the sheet in refreshSheet.
	connect(done_, &QPushButton::clicked, this, [this] { app_->remoteHookSwitchLearningPresented.set(false); });
	// Closing the sheet (Escape, the window's close) is the same as going away.
	connect(this, &QDialog::finished, this, [this] {
		// finished and the destructor can both reach this notification. dismissed_ lets the first
		// one through and stops the second.
		if (dismissed_)
			return;
		// Set before the call, so the notification is not sent twice if the call leads back to
		// this sheet or destroys it.
		dismissed_ = true;
		app_->hookSwitchLearningSheetDismissed();
	});

	QPointer<HookSwitchLearningSheet> guard(this);
	// A generic lambda, because the watched values have different types. It ignores the value
	// passed in, since refresh reads the current state of all four sources.
	const auto later = [guard](const auto &) {
		if (guard)
			guard->refresh();
	};
	watches_.push_back(app_->remoteHookSwitchLearnedBinding.subscribe(later));
	watches_.push_back(app_->remoteHookSwitchLearnedDevice.subscribe(later));
	watches_.push_back(app_->remoteHookSwitchLearningDevices.subscribe(later));
	watches_.push_back(app_->remoteUnopenedHeadsets.subscribe(later));
	refresh();
}

HookSwitchLearningSheet::~HookSwitchLearningSheet()
{
	// The subscriptions go first, so the dismissal call below cannot lead to a refresh of a
	// half-destroyed sheet.
	watches_.clear();
	// Covers a sheet destroyed without having been closed, for example along with its parent, in
	// which case finished was not emitted.
	if (!dismissed_) {
		dismissed_ = true;
		app_->hookSwitchLearningSheetDismissed();
	}
}

// Builds one view from the four observed values and shows its parts. Optional texts hide their
// label when absent.
void HookSwitchLearningSheet::refresh()
{
	const auto view = hookSwitchLearningSheetView(app_->remoteHookSwitchLearnedBinding.get(),
		app_->remoteHookSwitchLearnedDevice.get(), app_->remoteHookSwitchLearningDevices.get(),
		app_->remoteUnopenedHeadsets.get());
	captured_->setVisible(view.capturedText.has_value());
	captured_->setText(qstr(view.capturedText.value_or("")));
	device_->setVisible(view.deviceText.has_value());
	device_->setText(qstr(view.deviceText.value_or("")));
	// The busy row is shown while waiting: a captured button or a reported problem hides it.
	listening_->setVisible(!view.captured && !view.problem);
	problem_->setVisible(view.problem.has_value());
	problem_->setText(qstr(view.problem.value_or("")));
	done_->setEnabled(view.doneEnabled);
	// The labels shown and their text may have changed, so the height is fitted again. The width
	// stays at the fixed 520.
	adjustSize();
}

// ---- the pane

RemoteSettingsPane::RemoteSettingsPane(std::shared_ptr<AppState> app, QWidget *parent)
    : QWidget(parent), app_(std::move(app))
{
	setObjectName(QStringLiteral("remotePane"));
	auto *v = new QVBoxLayout(this);
	v->setContentsMargins(0, 0, 0, 0);
	v->setSpacing(16);

	auto *buttons = new SettingsCard(std::string("Experimental"), "USB headset buttons", std::nullopt);
	buttons->setObjectName(QStringLiteral("remoteButtonsCard"));
	auto *chips = new QHBoxLayout;
	chips->setSpacing(8);
	chips->addWidget(new StatusChip({"Experimental", Tone::warning, std::nullopt}), 0, Qt::AlignVCenter);
	// Starts out with its final look; refresh just switches its visibility with the remote control
	// setting.
	enabledChip_ = new StatusChip({"Enabled", Tone::success, std::nullopt});
	enabledChip_->setObjectName(QStringLiteral("remoteEnabledChip"));
	chips->addWidget(enabledChip_, 0, Qt::AlignVCenter);
	chips->addStretch(1);
	buttons->body()->addLayout(chips);

	enabled_ = new QCheckBox(QStringLiteral("Enable USB HID remote control"));
	enabled_->setObjectName(QStringLiteral("remoteUsbHid"));
	enabled_->setToolTip(
		QStringLiteral("Enables best-effort USB HID headset controls (e.g., mute state sync). This "
			       "does not open audio devices or keep the microphone engaged."));
	// clicked, unlike toggled, is not emitted by setChecked, so this handler answers the user and
	// not a refresh. The same holds for the two boxes below.
	connect(enabled_, &QCheckBox::clicked, this, [this](bool on) { app_->setRemoteUSBHIDEnabled(on, "settings"); });
	buttons->body()->addWidget(enabled_);
	presence_ = caption(QString());
	presence_->setObjectName(QStringLiteral("remoteHeadsetPresence"));
	buttons->body()->addWidget(presence_);
	eposNote_ = caption(QStringLiteral("EPOS IMPACT 860T ANC: ambiguous headset signals no longer answer calls. If "
					   "the button does not answer, use Rovuzo\u2019s Answer control."));
	eposNote_->setObjectName(QStringLiteral("remoteEposNote"));
	buttons->body()->addWidget(eposNote_);

	muteSync_ = new QCheckBox(QStringLiteral("Sync headset mute with Rovuzo"));
	muteSync_->setObjectName(QStringLiteral("remoteMuteSync"));
	muteSync_->setAccessibleName(QStringLiteral("Sync headset mute"));
	muteSync_->setToolTip(QStringLiteral(
		"On: the headset's mute button mutes the call in Rovuzo, and Rovuzo shows its mute state on the "
		"headset. Off: the headset mutes its own microphone, and Rovuzo's mute stays separate."));
	connect(muteSync_, &QCheckBox::clicked, this,
		[this](bool on) { app_->setRemoteHeadsetMuteSyncEnabled(on, "settings"); });
	buttons->body()->addWidget(muteSync_);

	diagnostics_ = new QCheckBox(QStringLiteral("Enable USB HID diagnostics logging"));
	diagnostics_->setObjectName(QStringLiteral("remoteDiagnostics"));
	diagnostics_->setToolTip(QStringLiteral(
		"When enabled, Rovuzo logs a verbose USB HID trace (including Telephony page events) for mapped "
		"headsets during calls. This is intended for debugging and can produce large logs."));
	connect(diagnostics_, &QCheckBox::clicked, this,
		[this](bool on) { app_->setRemoteUSBHIDDiagnosticsEnabled(on, "settings"); });
	buttons->body()->addWidget(diagnostics_);

	// An empty container whose rows are filled in by rebuildUnopened. It needs a QVBoxLayout,
	// because that method casts the layout to this type.
	unopened_ = new QWidget;
	unopened_->setObjectName(QStringLiteral("remoteUnopened"));
	auto *unopenedColumn = new QVBoxLayout(unopened_);
	unopenedColumn->setContentsMargins(0, 4, 0, 0);
	unopenedColumn->setSpacing(6);
	buttons->body()->addWidget(unopened_);
	v->addWidget(buttons);

	auto *mappings = new SettingsCard(std::string("Mappings"), "Hook switch mapping", std::nullopt);
	mappings->setObjectName(QStringLiteral("remoteMappingsCard"));
	auto *summaryRow = new QHBoxLayout;
	summary_ = caption(QString());
	summary_->setObjectName(QStringLiteral("remoteMappingsSummary"));
	summaryRow->addWidget(summary_, 1, Qt::AlignTop);
	summaryChip_ = new StatusChip({"Default", Tone::neutral, std::nullopt});
	summaryChip_->setObjectName(QStringLiteral("remoteMappingsChip"));
	summaryRow->addWidget(summaryChip_, 0, Qt::AlignTop);
	mappings->body()->addLayout(summaryRow);

	auto *actions = new QHBoxLayout;
	actions->setSpacing(12);
	auto *listen = new QPushButton(QStringLiteral("Listen for button..."));
	listen->setObjectName(QStringLiteral("remoteListen"));
	// Does not open the dialog itself. The sheet appears when remoteHookSwitchLearningPresented
	// becomes true.
	connect(listen, &QPushButton::clicked, this, [this] { app_->startHookSwitchLearning(); });
	clear_ = new QPushButton(QStringLiteral("Clear mappings"));
	clear_->setObjectName(QStringLiteral("remoteClearMappings"));
	connect(clear_, &QPushButton::clicked, this, [this] { app_->clearHookSwitchBindings("settings"); });
	actions->addWidget(listen);
	actions->addWidget(clear_);
	actions->addStretch(1);
	mappings->body()->addLayout(actions);

	// Holds one row per mapping, written by rebuildBindings, which relies on the layout being a
	// QVBoxLayout.
	bindings_ = new QWidget;
	bindings_->setObjectName(QStringLiteral("remoteBindings"));
	auto *list = new QVBoxLayout(bindings_);
	list->setContentsMargins(0, 0, 0, 0);
	list->setSpacing(8);
	mappings->body()->addWidget(bindings_);
	v->addWidget(mappings);
	v->addStretch(1);

	QPointer<RemoteSettingsPane> guard(this);
	const auto later = [guard](const auto &) {
		if (guard)
			guard->refresh();
	};
	watches_.push_back(app_->settings.subscribe(later));
	watches_.push_back(app_->remoteUnopenedHeadsets.subscribe(later));
	watches_.push_back(app_->remoteConnectedHeadsets.subscribe(later));
	// The flag has its own callback, since it concerns the sheet and not the contents of the pane.
	watches_.push_back(app_->remoteHookSwitchLearningPresented.subscribe([guard](const bool &) {
		if (guard)
			guard->refreshSheet();
	}));
	refresh();
	// Subscribing may not report the present value, so the flag is checked once here. If learning
	// is already under way, the sheet opens with the pane.
	refreshSheet();
}

RemoteSettingsPane::~RemoteSettingsPane()
{
	// Must come before the sheet is deleted. Its destructor calls into AppState, and a change of
	// the flag there would otherwise reach refreshSheet in the middle of this destructor.
	watches_.clear();
	// The sheet goes with the pane and tells the state so.
	delete sheet_.data();
}

// Redraws the pane from AppState. Simple controls are set each time, while the two lists are
// rebuilt when they differ from what was last shown.
void RemoteSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	const bool on = s.remoteUSBHIDEnabled;
	enabledChip_->setVisible(on);
	const auto presence = remoteHeadsetPresenceText(
		app_->remoteConnectedHeadsets.get(), app_->remoteUnopenedHeadsets.get().size());
	presence_->setText(qstr(presence.value_or(std::string())));
	// Needs both the setting and a text: with remote control off, the line stays hidden even if a
	// headset is connected.
	presence_->setVisible(on && presence);
	eposNote_->setVisible(on);
	{
		// Keeps the three boxes quiet while their ticks are set, including toggled for anything
		// that may listen to it.
		const QSignalBlocker a(enabled_), b(muteSync_), c(diagnostics_);
		enabled_->setChecked(on);
		muteSync_->setChecked(s.remoteHeadsetMuteSyncEnabled);
		diagnostics_->setChecked(s.remoteUSBHIDDiagnosticsEnabled);
	}
	// The dependent boxes are disabled while remote control is off, but their ticks still show the
	// stored choices.
	muteSync_->setEnabled(on);
	diagnostics_->setEnabled(on);

	const auto summary = remoteMappingsSummary(s.remoteHookSwitchBindings.size());
	summary_->setText(qstr(summary.text));
	summaryChip_->setLook(summary.chip);
	clear_->setEnabled(!s.remoteHookSwitchBindings.empty());
	// Comparing first keeps the rows, and any keyboard focus on them, through unrelated settings
	// changes. The count test covers the first run: with no mappings both lists are empty and
	// equal, yet rebuildBindings still has to run to hide the container.
	if (s.remoteHookSwitchBindings != shownBindings_ || bindings_->layout()->count() == 0)
		rebuildBindings();
	if (app_->remoteUnopenedHeadsets.get() != shownUnopened_ || unopened_->layout()->count() == 0)
		rebuildUnopened();
	// Comes after the rebuild, because that is where shownUnopened_ takes its new value.
	unopened_->setVisible(on && !shownUnopened_.empty());
}

// Stores the list it is about to show, which is what refresh compares against next time, then
// replaces the old rows.
void RemoteSettingsPane::rebuildUnopened()
{
	shownUnopened_ = app_->remoteUnopenedHeadsets.get();
	auto *col = static_cast<QVBoxLayout *>(unopened_->layout());
	clearLayout(col);
	// The old rows are already gone at this point, so an empty list leaves an empty layout.
	if (shownUnopened_.empty())
		return;
	auto *head = new QHBoxLayout;
	head->addWidget(new QLabel(QStringLiteral("Headsets not opened")));
	head->addStretch(1);
	auto *chip = new StatusChip(unopenedHeadsetsChip(shownUnopened_.size()));
	chip->setObjectName(QStringLiteral("remoteUnopenedChip"));
	head->addWidget(chip);
	col->addLayout(head);
	for (const auto &row : unopenedHeadsetRows(shownUnopened_)) {
		auto *device = new QLabel(qstr(row.device));
		device->setObjectName(QStringLiteral("remoteUnopenedDevice"));
		col->addWidget(device);
		col->addWidget(caption(qstr(row.detail)));
	}
	// The advice is optional; without it, the column ends with the device rows.
	if (const auto next = unopenedHeadsetsNextStep(shownUnopened_)) {
		auto *step = caption(qstr(*next));
		step->setObjectName(QStringLiteral("remoteUnopenedNextStep"));
		col->addWidget(step);
	}
}

// Remembers the mappings shown and builds a row with a summary and a Remove button for each. With
// no mappings, the container is hidden.
void RemoteSettingsPane::rebuildBindings()
{
	shownBindings_ = app_->settings.get().remoteHookSwitchBindings;
	auto *list = static_cast<QVBoxLayout *>(bindings_->layout());
	clearLayout(list);
	bindings_->setVisible(!shownBindings_.empty());
	for (const auto &binding : shownBindings_) {
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("remoteBinding"));
		auto *h = new QHBoxLayout(row);
		h->setContentsMargins(0, 0, 0, 0);
		h->setSpacing(12);
		auto *chip = new StatusChip({binding.summary(), Tone::neutral, std::nullopt}, true);
		chip->setObjectName(QStringLiteral("remoteBindingSummary"));
		h->addWidget(chip, 0, Qt::AlignVCenter);
		h->addStretch(1);
		auto *remove = new QPushButton(QStringLiteral("Remove"));
		remove->setObjectName(QStringLiteral("remoteBindingRemove"));
		// The mapping is captured by value. The loop variable refers into shownBindings_, which
		// the next rebuild overwrites, while the button may be clicked long after the loop.
		connect(remove, &QPushButton::clicked, this,
			[this, binding] { app_->removeHookSwitchBinding(binding, "settings"); });
		h->addWidget(remove, 0, Qt::AlignVCenter);
		list->addWidget(row);
	}
}

// Brings the sheet in line with the shared flag. If the two already agree, nothing happens, so
// repeated notifications do not open a second sheet.
void RemoteSettingsPane::refreshSheet()
{
	const bool want = app_->remoteHookSwitchLearningPresented.get();
	if (want && !sheet_) {
		auto *sheet = new HookSwitchLearningSheet(app_, this);
		sheet->setObjectName(QStringLiteral("sheet:hookSwitchLearning"));
		sheet->setWindowFlag(Qt::Sheet);
		sheet->setWindowModality(Qt::WindowModal);
		// The sheet deletes itself after closing. sheet_ then becomes null, which is how the next
		// request knows to create a new one.
		sheet->setAttribute(Qt::WA_DeleteOnClose);
		sheet_ = sheet;
		sheet->show();
	} else if (!want && sheet_) {
		// sheet_ is cleared before close, because closing emits finished and so calls AppState. If
		// that leads back here, the pane already counts the sheet as gone and does not close it
		// twice.
		QPointer<HookSwitchLearningSheet> sheet = sheet_;
		sheet_ = nullptr;
		sheet->close();
	}
}

} // namespace rovuzo::ui
