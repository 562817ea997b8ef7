/*
 * Shows the volumes of the selected input and output devices as two sliders and writes the user's
 * changes to the hardware. Device list, selection and monitor changes all lead to scheduleRefresh,
 * whose short timer starts refresh; that reads the hardware on a separate queue, and apply takes
 * the result on the window's thread. A token lets only the newest reading through, and refreshing_
 * holds back slider writes until it has landed. User moves take the other path, through commit to
 * write. The monitor exists only between windowShown and windowHidden, so panelShownChanged has
 * nothing to start outside that span.
 */
#include <rovuzo/ui/main/device_gains.h>

#include <rovuzo/app/model/app_state.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/platform/audio_monitors.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/shell/window_actions.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace rovuzo::ui {

namespace {

using platform::AudioHardware;
using platform::DeviceVolumeScope;

QSlider *slider(const QString &name)
{
	// The range is whole percent, so the slider's value can be used as a percent without
	// conversion.
	auto *s = new QSlider(Qt::Horizontal);
	s->setObjectName(name);
	s->setRange(0, 100);
	s->setSingleStep(1);
	s->setPageStep(10);
	return s;
}

QLabel *note()
{
	auto *l = new QLabel(QStringLiteral("Not supported for this device."));
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	l->setFont(f);
	l->setForegroundRole(QPalette::PlaceholderText);
	return l;
}

} // namespace

DeviceGainPanel::DeviceGainPanel(std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions, QWidget *parent)
    : QWidget(parent), app_(std::move(app)), actions_(std::move(actions)), pending_(new QTimer(this)),
      readQueue_(std::make_unique<DispatchQueue>("rovuzo.devicegain.read"))
{
	setObjectName(QStringLiteral("deviceGainPanel"));
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(0, 0, 0, 0);
	col->setSpacing(12);

	auto *header = new QHBoxLayout;
	header->addWidget(new SectionTitle(std::nullopt, "Audio", std::nullopt, HeadingLevel::section));
	header->addStretch();
	auto *hide = new QPushButton(QStringLiteral("Hide"));
	hide->setObjectName(QStringLiteral("hideDeviceGains"));
	hide->setFlat(true);
	hide->setAccessibleName(QStringLiteral("Hide audio controls"));
	// The button only changes the setting, which also gates scheduleRefresh, refresh and
	// startMonitorIfNeeded.
	connect(hide, &QPushButton::clicked, this,
		[this] { app_->updateSettings([](AppSettings &s) { s.showDeviceGain = false; }); });
	header->addWidget(hide, 0, Qt::AlignTop);
	col->addLayout(header);

	// Builds one side's row and stores the widgets through the reference parameters, so both sides
	// share the same layout and signal wiring.
	auto block = [&](GainSide side, QLabel *&title, QSlider *&s, QLabel *&value, QLabel *&unsupported) {
		auto *box = new QVBoxLayout;
		box->setSpacing(6);
		title = new QLabel;
		title->setObjectName(
			side == GainSide::mic ? QStringLiteral("micTitle") : QStringLiteral("outputTitle"));
		title->setAccessibleName(QString());
		box->addWidget(title);
		auto *row = new QHBoxLayout;
		row->setSpacing(12);
		s = slider(side == GainSide::mic ? QStringLiteral("micGain") : QStringLiteral("outputVolume"));
		value = new QLabel;
		value->setFixedWidth(56);
		value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
		value->setForegroundRole(QPalette::PlaceholderText);
		row->addWidget(s, 1);
		row->addWidget(value);
		box->addLayout(row);
		unsupported = note();
		unsupported->setObjectName(
			side == GainSide::mic ? QStringLiteral("micUnsupported") : QStringLiteral("outputUnsupported"));
		box->addWidget(unsupported);
		col->addLayout(box);
		// The handlers below outlive this call, so they capture a copy of the pointer and not the
		// reference parameter.
		QSlider *sl = s;
		// A drag writes to the device once, on release; the values passed on the way change only
		// what the panel shows.
		connect(sl, &QSlider::sliderReleased, this, [this, side, sl] { commit(side, sl->value()); });
		// Covers steps made without holding the handle, such as arrow keys. Moves during a drag
		// also raise this signal and are left to sliderReleased.
		connect(sl, &QSlider::actionTriggered, this, [this, side, sl](int) {
			if (sl->isSliderDown())
				return;
			// The action moves the value right after this signal.
			QTimer::singleShot(0, this, [this, side, sl] { commit(side, sl->value()); });
		});
		// Keeps the stored percent in step with the slider, so the label follows a drag before
		// anything is written to the device.
		connect(sl, &QSlider::valueChanged, this, [this, side](int v) {
			(side == GainSide::mic ? inputPercent_ : outputPercent_) = v;
			showValues();
		});
	};
	block(GainSide::mic, inputTitle_, inputSlider_, inputValue_, inputNote_);
	block(GainSide::output, outputTitle_, outputSlider_, outputValue_, outputNote_);

	pending_->setSingleShot(true);
	// Each request restarts this delay, so a burst becomes one reading: requests at 0, 4 and 8 ms
	// lead to a single refresh at about 18 ms.
	pending_->setInterval(10);
	connect(pending_, &QTimer::timeout, this, &DeviceGainPanel::refresh);
	showValues();

	// Device list changes bring a new reading.
	auto guard = QPointer<DeviceGainPanel>(this);
	auto schedule = [guard](const auto &) {
		if (guard)
			guard->scheduleRefresh();
	};
	subscriptions_.push_back(app_->captureDevices.subscribe(schedule));
	subscriptions_.push_back(app_->playbackDevices.subscribe(schedule));
}

DeviceGainPanel::~DeviceGainPanel()
{
	// Subscriptions end first so that no callback schedules work on a panel being torn down. The
	// read queue's jobs post back to this panel, so the queue is released while the panel's
	// members still exist. The monitor goes before monitorQueue_, the queue it was built on.
	subscriptions_.clear();
	readQueue_.reset();
	if (monitor_)
		monitor_->stop();
	monitor_.reset();
	monitorQueue_.reset();
}

void DeviceGainPanel::setSelections(std::int64_t capture, std::int64_t playback)
{
	// An unchanged pair costs no hardware reading.
	if (capture == captureSelection_ && playback == playbackSelection_)
		return;
	captureSelection_ = capture;
	playbackSelection_ = playback;
	scheduleRefresh();
}

void DeviceGainPanel::followSelections(Published<std::int64_t> &capture, Published<std::int64_t> &playback)
{
	// Published on any thread: each change reaches the panel on its own.
	auto *self = this;
	// The other side's selection is read when the queued call runs, not when it is posted. If
	// capture and playback change in quick succession, the second call therefore sees the first
	// one's result and does not put an old value back.
	subscriptions_.push_back(capture.subscribe([self](const std::int64_t &id) {
		QMetaObject::invokeMethod(
			self, [self, id] { self->setSelections(id, self->playbackSelection_); }, Qt::QueuedConnection);
	}));
	subscriptions_.push_back(playback.subscribe([self](const std::int64_t &id) {
		QMetaObject::invokeMethod(
			self, [self, id] { self->setSelections(self->captureSelection_, id); }, Qt::QueuedConnection);
	}));
	// The current values are fetched after subscribing, so a change made in between is not lost.
	setSelections(capture.get(), playback.get());
}

void DeviceGainPanel::windowShown()
{
	// Showing the window again while a monitor exists keeps that monitor.
	if (!monitor_) {
		monitorQueue_ = std::make_unique<DispatchQueue>("rovuzo.coreaudio.volume.monitor");
		auto guard = QPointer<DeviceGainPanel>(this);
		auto *self = this;
		monitor_ = std::make_unique<platform::AudioVolumeMonitor>(*monitorQueue_, [self] {
			// On the monitor's queue: hop to the window's thread.
			QMetaObject::invokeMethod(
				self, [self] { self->scheduleRefresh(); }, Qt::QueuedConnection);
		});
		(void)guard;
	}
	// The refresh runs later, so the monitor starts on the device IDs of the last reading, or on
	// none before the first; apply then passes the new IDs to updateTargets.
	scheduleRefresh();
	startMonitorIfNeeded();
}

void DeviceGainPanel::windowHidden()
{
	// Unlike hiding the panel, hiding the window destroys the monitor and its queue. The monitor
	// goes first because it was constructed with a reference to the queue.
	if (monitor_)
		monitor_->stop();
	monitor_.reset();
	monitorQueue_.reset();
}

void DeviceGainPanel::panelShownChanged(bool shown)
{
	if (shown) {
		scheduleRefresh();
		startMonitorIfNeeded();
	} else if (monitor_) {
		// Only stopped, so that showing the panel again can restart the same monitor.
		monitor_->stop();
	}
}

bool DeviceGainPanel::monitorRunning() const
{
	return monitor_ && monitor_->isStarted();
}

void DeviceGainPanel::startMonitorIfNeeded()
{
	if (!app_->setting<&AppSettings::showDeviceGain>() || !monitor_)
		return;
	monitor_->start(inputID_, outputID_);
}

void DeviceGainPanel::scheduleRefresh()
{
	if (!app_->setting<&AppSettings::showDeviceGain>())
		return;
	pending_->start(); // restarts a pending one
}

void DeviceGainPanel::refresh()
{
	// Checked again because the setting may have been turned off while the timer was pending.
	if (!app_->setting<&AppSettings::showDeviceGain>())
		return;
	// Outdates each reading still in flight. With readings 5 and 6 both started, token_ is 6 and
	// apply discards number 5 whenever it arrives.
	const std::uint64_t token = ++token_;
	refreshing_ = true;
	++refreshesStarted_;
	// The selections and device lists are copied here, on the window's thread, so the job on the
	// read queue works on a snapshot and does not touch the panel's members.
	auto capture = captureSelection_, playback = playbackSelection_;
	auto captureDevices = app_->captureDevices.get(), playbackDevices = app_->playbackDevices.get();
	auto *self = this;
	readQueue_->async([self, token, capture, playback, captureDevices, playbackDevices] {
		Reading r = read(token, capture, playback, captureDevices, playbackDevices);
		QMetaObject::invokeMethod(
			self, [self, r] { self->apply(r); }, Qt::QueuedConnection);
	});
}

// Runs on the read queue, so it uses nothing but its arguments and the hardware calls. A side that
// resolves to no device keeps the defaults of Reading.
DeviceGainPanel::Reading DeviceGainPanel::read(std::uint64_t token, std::int64_t capture, std::int64_t playback,
	const std::vector<SoundDevice> &captureDevices, const std::vector<SoundDevice> &playbackDevices)
{
	const auto start = std::chrono::steady_clock::now();
	Reading r;
	r.token = token;
	auto name = [](std::uint32_t id) { return AudioHardware::deviceName(id); };
	r.input = resolveGainTarget(
		capture, -1, captureDevices, {[] { return AudioHardware::defaultInputVolumeDeviceID(); }, name});
	r.output = resolveGainTarget(
		playback, -2, playbackDevices, {[] { return AudioHardware::defaultOutputDeviceID(); }, name});
	if (r.input) {
		r.inputSupported = AudioHardware::isVolumeSettable(r.input->deviceID, DeviceVolumeScope::input);
		r.inputPercent = gainPercent(AudioHardware::volumeScalar(r.input->deviceID, DeviceVolumeScope::input));
	}
	if (r.output) {
		r.outputSupported = AudioHardware::isVolumeSettable(r.output->deviceID, DeviceVolumeScope::output);
		r.outputPercent =
			gainPercent(AudioHardware::volumeScalar(r.output->deviceID, DeviceVolumeScope::output));
	}
	r.elapsedMs =
		std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
	return r;
}

void DeviceGainPanel::apply(const Reading &r)
{
	if (r.token != token_)
		return; // a newer refresh replaced this one
	// Saved before being overwritten, because the log lines below compare old with new. The old
	// percent includes slider moves made since the last reading, as valueChanged stores them in
	// the same field.
	const auto prevIn = inputID_, prevOut = outputID_;
	const double prevInPercent = inputPercent_, prevOutPercent = outputPercent_;
	inputID_ = r.input ? std::optional(r.input->deviceID) : std::nullopt;
	inputName_ = r.input ? r.input->name : "";
	inputSupported_ = r.inputSupported;
	inputPercent_ = r.inputPercent;
	outputID_ = r.output ? std::optional(r.output->deviceID) : std::nullopt;
	outputName_ = r.output ? r.output->name : "";
	outputSupported_ = r.outputSupported;
	outputPercent_ = r.outputPercent;
	if (monitor_)
		monitor_->updateTargets(inputID_, outputID_);
	if (auto line = gainReadingLogLine(GainSide::mic, prevIn, prevInPercent, r.input, r.inputPercent))
		actions_->log(*line);
	if (auto line = gainReadingLogLine(GainSide::output, prevOut, prevOutPercent, r.output, r.outputPercent))
		actions_->log(*line);
	// The elapsed time is cut to whole milliseconds, so 199.9 ms counts as 199 and is not logged,
	// while 200 ms is.
	if (r.elapsedMs > 199)
		actions_->log("Perf: refreshDeviceGains took " + std::to_string(r.elapsedMs) + "ms");
	showValues();
	const auto token = r.token;
	// Writes are allowed again only on the next turn of the event loop. If another refresh has
	// started by then, the token differs and refreshing_ stays set until that reading lands;
	// refreshed is emitted in both cases.
	QTimer::singleShot(0, this, [this, token] {
		if (token == token_)
			refreshing_ = false;
		emit refreshed();
	});
}

void DeviceGainPanel::showValues()
{
	auto put = [](GainSide side, const std::string &name, double percent, bool supported, QLabel *title, QSlider *s,
			   QLabel *value, QLabel *unsupported) {
		auto look = gainSliderLook(side, name, percent, supported);
		title->setText(qstr(look.title));
		{
			// Without the blocker, setValue would emit valueChanged, which would store the
			// slider's whole number over a fractional percent such as 45.6 and call showValues
			// again. The handle is not moved while the user holds it.
			QSignalBlocker block(s);
			if (!s->isSliderDown())
				s->setValue(wholePercent(percent));
		}
		s->setEnabled(look.enabled);
		s->setAccessibleName(qstr(look.accessibilityLabel));
		s->setAccessibleDescription(qstr(look.accessibilityValue));
		value->setText(qstr(look.percentText));
		unsupported->setVisible(look.showsUnsupported);
	};
	put(GainSide::mic, inputName_, inputPercent_, inputSupported_, inputTitle_, inputSlider_, inputValue_,
		inputNote_);
	put(GainSide::output, outputName_, outputPercent_, outputSupported_, outputTitle_, outputSlider_, outputValue_,
		outputNote_);
}

// Drops the change while a reading is in flight, since the device IDs and percents are about to be
// replaced by that reading.
void DeviceGainPanel::commit(GainSide side, double percent)
{
	if (refreshing_)
		return;
	write(side, std::clamp(percent, 0.0, 100.0));
}

// Logs the request before touching the device, then either a failure or a success line. Without a
// resolved device it returns with no log line.
void DeviceGainPanel::write(GainSide side, double percent)
{
	const auto id = side == GainSide::mic ? inputID_ : outputID_;
	const auto &name = side == GainSide::mic ? inputName_ : outputName_;
	if (!id)
		return;
	actions_->log(gainSetRequestedLine(side, *id, name, percent));
	const auto scope = side == GainSide::mic ? DeviceVolumeScope::input : DeviceVolumeScope::output;
	// The device call takes a fraction where the panel keeps a percent: 45 becomes 0.45, and the
	// clamp in commit keeps the result between 0 and 1.
	if (!AudioHardware::setVolumeScalar(*id, scope, float(percent / 100.0))) {
		actions_->log(gainSetFailedLine(side));
		return;
	}
	actions_->log(gainSetAppliedLine(side, *id, name, percent));
}

} // namespace rovuzo::ui
