/*
 * Builds the call settings page and keeps its controls in step with the shared application
 * settings. A user change either goes through edit(), which copies the settings, changes the copy
 * and publishes it, or, for the audio prep values, through setters on the app. The subscription
 * made at the end of the constructor redraws the page from the stored settings when they change.
 * Redrawing silences the check boxes and steppers it sets, so showing a value never counts as an
 * edit. Edits land in the live settings at once, while Save separately asks the app to save its
 * configuration.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/ui/settings/call_link_section.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <limits>
#include <utility>

namespace rovuzo::ui {

namespace {

// A field and its stepper side by side, default spacing.
QWidget *fieldWithStepper(QLineEdit *field, QSpinBox *stepper)
{
	// The row has no parent yet; the form it is added to takes it over. The stretch at the end
	// keeps both controls at the left edge.
	auto *row = new QWidget;
	auto *h = new QHBoxLayout(row);
	h->setContentsMargins(0, 0, 0, 0);
	h->addWidget(field);
	h->addWidget(stepper);
	h->addStretch(1);
	return row;
}

// Shows `value` on a stepper without it writing back; a value beyond the
// stepper's range shows as its nearest end.
void showOnStepper(QSpinBox *stepper, std::int64_t value)
{
	// Without the blocker, valueChanged would run the write handler and a clamped number would
	// replace the stored one. With the prep stepper's range of 0 to 10000, a stored 12000 shows as
	// 10000 here while the setting stays 12000. Clamping happens in 64 bits, before the cast to
	// int, so a very large value cannot wrap round.
	const QSignalBlocker block(stepper);
	stepper->setValue(int(std::clamp<std::int64_t>(value, stepper->minimum(), stepper->maximum())));
}

} // namespace

// Creates the controls card by card, then subscribes, then fills them. The order matters because
// refresh() uses every control member without a null check. The app handle is moved into app_, so
// the body must use app_ and not the parameter.
CallsSettingsPane::CallsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	auto form = [](SettingsCard *card) { return cardForm(card, QFormLayout::FieldsStayAtSizeHint); };
	// Shared by two pickers: the one for outgoing calls, which adds an entry of its own, and the
	// one for auto-answer while busy.
	const std::vector<std::pair<NewOutgoingCallPolicy, QString>> busyChoices = {
		{NewOutgoingCallPolicy::parallel, QStringLiteral("Keep both calls active")},
		{NewOutgoingCallPolicy::holdExisting, QStringLiteral("Hold existing call(s)")},
		{NewOutgoingCallPolicy::conference, QStringLiteral("Conference calls")}};

	auto *outgoing = new SettingsCard(std::string("Outgoing"), "Outgoing calls", std::nullopt);
	// A copy, so that "Ask each time" is offered for dialing only. The auto-answer picker further
	// down still gets the three plain choices.
	auto newCallChoices = busyChoices;
	newCallChoices.insert(
		newCallChoices.begin(), std::make_pair(NewOutgoingCallPolicy::ask, QStringLiteral("Ask each time")));
	newCallPolicy_ = enumPicker<NewOutgoingCallPolicy>(QStringLiteral("newCallPolicy"), newCallChoices);
	// QComboBox::activated comes from a user's choice and not from setting the index in code, so
	// refresh() can select an entry without starting another edit.
	connect(newCallPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) {
			s.newOutgoingCallPolicy = entryAt<NewOutgoingCallPolicy>(newCallPolicy_, i);
		});
	});
	form(outgoing)->addRow(QStringLiteral("When dialing while on a call"), newCallPolicy_);
	col->addWidget(outgoing);

	auto *prep = new SettingsCard(std::string("Audio Prep"), "Device warm-up", std::nullopt);
	prepEnabled_ = new QCheckBox(QStringLiteral("Prepare selected audio devices in the background"));
	prepEnabled_->setObjectName(QStringLiteral("prepEnabled"));
	prepEnabled_->setToolTip(QStringLiteral(
		"Briefly opens/closes the selected capture/playback devices after launch, profile switches, and device "
		"plug events. This can reduce first-call latency and start-of-call clipping on some headsets. When "
		"dialing, Rovuzo may also keep devices warm until call media becomes active (helps headsets that only "
		"switch into call mode once the mic is opened)."));
	// Unlike activated, toggled also fires when code changes the box, which is why refresh()
	// blocks signals around setChecked.
	connect(prepEnabled_, &QCheckBox::toggled, this,
		[this](bool on) { app_->setAudioDevicePrepEnabled(on, "settings"); });
	prep->body()->addWidget(prepEnabled_);
	auto *prepRow = new QWidget;
	prepRow->setObjectName(QStringLiteral("prepDurationRow"));
	prepRow->setToolTip(QStringLiteral(
		"How long to keep the devices open during the prep cycle. Some USB headsets may need 2000 to 3000ms."));
	auto *prepLayout = new QHBoxLayout(prepRow);
	prepLayout->setContentsMargins(0, 0, 0, 0);
	prepLayout->setSpacing(12);
	prepLayout->addWidget(new QLabel(QStringLiteral("Prep duration (ms)")));
	// The first callback writes the value; the second repaints the page from the stored settings.
	prepDuration_ = integerField(
		QStringLiteral("prepDuration"), 160,
		[this](std::int64_t v) { app_->setAudioDevicePrepDurationMs(v, "settings"); }, [this] { refresh(); });
	// The 0 to 10000 range limits only the stepper. The text field hands its number to the same
	// setter without that clamp.
	prepStepper_ = new Stepper(QStringLiteral("prepStepper"), 0, 10000, 250, QStringLiteral("Prep duration (ms)"));
	connect(prepStepper_, &QSpinBox::valueChanged, this,
		[this](int v) { app_->setAudioDevicePrepDurationMs(v, "settings"); });
	prepLayout->addWidget(prepDuration_);
	prepLayout->addWidget(prepStepper_);
	prepLayout->addStretch(1);
	prep->body()->addWidget(prepRow);
	col->addWidget(prep);

	// This section gets the app handle itself and is not touched by refresh().
	col->addWidget(new CallLinkSection(app_, desktopCallLinkHandlers()));

	auto *safety = new SettingsCard(std::string("Safety"), "Auto hangup", std::nullopt);
	autoHang_ = new QCheckBox(QStringLiteral("Enable auto hangup"));
	autoHang_->setObjectName(QStringLiteral("autoHang"));
	// The switch and the seconds change inside one edit, so subscribers get both in a single
	// update and never see the new switch with the old seconds.
	connect(autoHang_, &QCheckBox::toggled, this, [this](bool on) {
		edit([&](AppSettings &s) {
			s.autoHangEnabled = on;
			s.autoHangSeconds = autoHangSecondsAfterToggle(on, s.autoHangSeconds);
		});
	});
	safety->body()->addWidget(autoHang_);
	// The field and its stepper write alike.
	const auto writeAutoHang = [this](std::int64_t v) {
		// The number stored is the result of autoHangSecondsFromField, which need not be the one
		// entered. The refresh at the end of edit() then shows what was really stored.
		edit([&](AppSettings &s) { s.autoHangSeconds = autoHangSecondsFromField(v); });
	};
	autoHangSeconds_ = integerField(QStringLiteral("autoHangSeconds"), 100, writeAutoHang, [this] { refresh(); });
	// The stepper starts at 1, so a stored 0 would show as 1 here without being changed.
	autoHangStepper_ = new Stepper(
		QStringLiteral("autoHangStepper"), 1, std::numeric_limits<int>::max(), 5, QStringLiteral("Seconds"));
	connect(autoHangStepper_, &QSpinBox::valueChanged, this, writeAutoHang);
	form(safety)->addRow(QStringLiteral("Seconds"), fieldWithStepper(autoHangSeconds_, autoHangStepper_));
	col->addWidget(safety);

	auto *incoming = new SettingsCard(std::string("Incoming"), "Incoming calls", std::nullopt);
	auto *incomingForm = form(incoming);
	incomingPolicy_ = enumPicker<IncomingCallPolicy>(QStringLiteral("incomingPolicy"),
		{{IncomingCallPolicy::manual, QStringLiteral("Manual")},
			{IncomingCallPolicy::autoAnswer, QStringLiteral("Auto-answer")},
			{IncomingCallPolicy::autoReject, QStringLiteral("Auto-reject")}});
	connect(incomingPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) { s.incomingCallPolicy = entryAt<IncomingCallPolicy>(incomingPolicy_, i); });
	});
	incomingForm->addRow(QStringLiteral("Incoming call handling"), incomingPolicy_);
	popup_ = new QCheckBox(QStringLiteral("Show incoming call popup"));
	popup_->setObjectName(QStringLiteral("incomingPopup"));
	popup_->setToolTip(QStringLiteral("Shows a floating popup window for incoming calls. Suppressed when calls are "
					  "rejected immediately (e.g. Do Not Disturb or auto-reject with delay 0)."));
	connect(popup_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AppSettings &s) { s.incomingCallPopupEnabled = on; }); });
	incomingForm->addRow(popup_);
	busyAlert_ = enumPicker<IncomingWhileBusyAlert>(QStringLiteral("busyAlert"),
		{{IncomingWhileBusyAlert::callWaiting, QStringLiteral("Call waiting tone")},
			{IncomingWhileBusyAlert::ringtone, QStringLiteral("Ringtone")}});
	// activated also fires when the current entry is picked again. The early return then avoids
	// both a needless publish and a sound update. For a real change the setting is stored first,
	// so the sound update runs with the new choice already in place.
	connect(busyAlert_, &QComboBox::activated, this, [this](int i) {
		const auto alert = entryAt<IncomingWhileBusyAlert>(busyAlert_, i);
		if (alert == app_->settings.get().incomingWhileBusyAlert)
			return;
		edit([&](AppSettings &s) { s.incomingWhileBusyAlert = alert; });
		app_->updateIncomingAlertSound();
	});
	incomingForm->addRow(QStringLiteral("If already on a call, play"), busyAlert_);
	// Both delays, this one and the auto-reject one below, pass through callDelaySecondsFromField,
	// so the same rule applies to each.
	const auto writeAnswerDelay = [this](std::int64_t v) {
		edit([&](AppSettings &s) { s.autoAnswerDelaySeconds = callDelaySecondsFromField(v); });
	};
	answerDelay_ = integerField(QStringLiteral("autoAnswerDelay"), 220, writeAnswerDelay, [this] { refresh(); });
	answerDelayStepper_ = new Stepper(QStringLiteral("autoAnswerDelayStepper"), 0, std::numeric_limits<int>::max(),
		1, QStringLiteral("Auto-answer delay (seconds)"));
	connect(answerDelayStepper_, &QSpinBox::valueChanged, this, writeAnswerDelay);
	incomingForm->addRow(
		QStringLiteral("Auto-answer delay (seconds)"), fieldWithStepper(answerDelay_, answerDelayStepper_));
	answerWhileBusy_ = new QCheckBox(QStringLiteral("Allow auto-answer while already on a call"));
	answerWhileBusy_->setObjectName(QStringLiteral("autoAnswerWhileBusy"));
	connect(answerWhileBusy_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AppSettings &s) { s.autoAnswerWhileBusy = on; }); });
	incomingForm->addRow(answerWhileBusy_);
	whileBusyPolicy_ = enumPicker<NewOutgoingCallPolicy>(QStringLiteral("autoAnswerWhileBusyPolicy"), busyChoices);
	connect(whileBusyPolicy_, &QComboBox::activated, this, [this](int i) {
		edit([&](AppSettings &s) {
			s.autoAnswerWhileBusyPolicy = entryAt<NewOutgoingCallPolicy>(whileBusyPolicy_, i);
		});
	});
	incomingForm->addRow(QStringLiteral("If busy, then"), whileBusyPolicy_);
	const auto writeRejectDelay = [this](std::int64_t v) {
		edit([&](AppSettings &s) { s.autoRejectDelaySeconds = callDelaySecondsFromField(v); });
	};
	rejectDelay_ = integerField(QStringLiteral("autoRejectDelay"), 220, writeRejectDelay, [this] { refresh(); });
	rejectDelayStepper_ = new Stepper(QStringLiteral("autoRejectDelayStepper"), 0, std::numeric_limits<int>::max(),
		1, QStringLiteral("Auto-reject delay (seconds)"));
	connect(rejectDelayStepper_, &QSpinBox::valueChanged, this, writeRejectDelay);
	incomingForm->addRow(
		QStringLiteral("Auto-reject delay (seconds)"), fieldWithStepper(rejectDelay_, rejectDelayStepper_));
	col->addWidget(incoming);
	col->addStretch(1);

	auto *save = new QPushButton(QStringLiteral("Save"));
	save->setObjectName(QStringLiteral("saveCalls"));
	connect(save, &QPushButton::clicked, this, [this] { app_->saveConfiguration(); });
	outer->addLayout(footerWithButton(save));
	makeDefaultAction(this, save);

	// The guarded pointer turns null once the pane is destroyed, so a late notification does
	// nothing.
	QPointer<CallsSettingsPane> guard(this);
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	// Fills the controls now, without waiting for the first settings change.
	refresh();
}

CallsSettingsPane::~CallsSettingsPane()
{
	// Lets go of the subscriptions while the other members still exist.
	subscriptions_.clear();
}

// Applies one change to a fresh copy of the settings and publishes the whole copy, so values
// changed elsewhere since the last redraw are kept. The callback runs before this returns, which
// is why handlers may capture their locals by reference.
void CallsSettingsPane::edit(const std::function<void(AppSettings &)> &change)
{
	AppSettings s = app_->settings.get();
	change(s);
	app_->settings.set(s);
	// Redraws even if publishing caused no notification, for instance to replace an entered number
	// with the stored one. A second redraw through the subscription does no harm, since refresh()
	// writes nothing back.
	refresh();
}

// Draws every control from one snapshot of the settings. Any control added here whose signal also
// fires on changes made in code must be silenced, or this would call edit(), which calls this
// again.
void CallsSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	// Which controls are greyed out depends on just these four settings. A disabled control still
	// gets its value below, so the earlier choice is visible and intact when it is enabled again.
	const auto enabled = callsPaneEnabledStates(
		s.audioDevicePrepEnabled, s.autoHangEnabled, s.incomingCallPolicy, s.autoAnswerWhileBusy);
	auto check = [](QCheckBox *box, bool on) {
		const QSignalBlocker block(box);
		box->setChecked(on);
	};
	auto integer = setIntegerText;
	selectEntry(newCallPolicy_, s.newOutgoingCallPolicy);
	check(prepEnabled_, s.audioDevicePrepEnabled);
	integer(prepDuration_, s.audioDevicePrepDurationMs);
	showOnStepper(prepStepper_, s.audioDevicePrepDurationMs);
	// Field and stepper edit the same setting, so they share one flag; the pairs below follow the
	// same pattern.
	prepDuration_->setEnabled(enabled.prepDuration);
	prepStepper_->setEnabled(enabled.prepDuration);
	check(autoHang_, s.autoHangEnabled);
	integer(autoHangSeconds_, s.autoHangSeconds);
	showOnStepper(autoHangStepper_, s.autoHangSeconds);
	autoHangSeconds_->setEnabled(enabled.autoHangSeconds);
	autoHangStepper_->setEnabled(enabled.autoHangSeconds);
	selectEntry(incomingPolicy_, s.incomingCallPolicy);
	check(popup_, s.incomingCallPopupEnabled);
	selectEntry(busyAlert_, s.incomingWhileBusyAlert);
	integer(answerDelay_, s.autoAnswerDelaySeconds);
	showOnStepper(answerDelayStepper_, s.autoAnswerDelaySeconds);
	answerDelay_->setEnabled(enabled.autoAnswerDelay);
	answerDelayStepper_->setEnabled(enabled.autoAnswerDelay);
	check(answerWhileBusy_, s.autoAnswerWhileBusy);
	answerWhileBusy_->setEnabled(enabled.autoAnswerWhileBusy);
	selectEntry(whileBusyPolicy_, s.autoAnswerWhileBusyPolicy);
	whileBusyPolicy_->setEnabled(enabled.autoAnswerWhileBusyPolicy);
	integer(rejectDelay_, s.autoRejectDelaySeconds);
	showOnStepper(rejectDelayStepper_, s.autoRejectDelaySeconds);
	rejectDelay_->setEnabled(enabled.autoRejectDelay);
	rejectDelayStepper_->setEnabled(enabled.autoRejectDelay);
}

} // namespace rovuzo::ui
