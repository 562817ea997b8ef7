/*
 * Shows the audio settings: automatic switching, the engine's driver and latency, and one
 * expandable card per audio profile. Controls write into the published state, for a profile
 * through editProfile(); the subscriptions then ask refreshLater_ for one refresh on a later turn,
 * which updates the engine part and matches the cards to the profile list. Cards are keyed by
 * profile id and keep no copy of the profile. Which cards are expanded is recorded in the pane.
 * The profile editor must be in place before the first card is made, because cards use it without
 * a check.
 */
#include <rovuzo/ui/settings/audio_profiles_pane.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/audio/system_audio_hardware.h>
#include <rovuzo/platform/audio_hardware.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/settings/settings_window.h>

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <limits>

namespace rovuzo::ui {

// The instance is made on the first call and handed out by reference, so a change made through it
// is seen by later callers. A pane takes its services by value when it is constructed and does not
// follow changes made afterwards.
AudioProfilesPaneServices &audioProfilesPaneServices()
{
	static AudioProfilesPaneServices services;
	return services;
}

namespace {

QFrame *divider()
{
	auto *line = new QFrame;
	line->setFrameShape(QFrame::HLine);
	line->setFrameShadow(QFrame::Plain);
	line->setForegroundRole(QPalette::Mid);
	return line;
}

// Device ids are carried in 64 bits, while the platform calls take 32. The range check must come
// before the cast, which would wrap: 4294967296 would turn into device 0 and -1 into 4294967295.
bool isRealDevice(std::int64_t id)
{
	return id >= 0 && id <= std::int64_t(std::numeric_limits<std::uint32_t>::max());
}

// An id outside the device range gives no UID, and the platform is not asked. The function is also
// passed to the choose functions as their way of looking up a UID.
std::optional<std::string> deviceUID(std::int64_t id)
{
	return isRealDevice(id) ? platform::AudioHardware::deviceUID(std::uint32_t(id)) : std::nullopt;
}

bool deviceAlive(std::int64_t id)
{
	return isRealDevice(id) && platform::AudioHardware::isDeviceAlive(std::uint32_t(id));
}

bool listed(const std::vector<SoundDevice> &devices, std::int64_t id)
{
	return std::any_of(devices.begin(), devices.end(), [id](const SoundDevice &d) { return d.id == id; });
}

// Fills a device picker with `entries` (kept as they are when unchanged, so
// an open list is not disturbed) and selects the entry of `shown`.
void fillDevicePicker(QComboBox *box, const std::vector<DeviceEntry> &entries, std::int64_t shown)
{
	const QSignalBlocker block(box);
	// Both the text and the id are compared, so a device renamed under the same id counts as a
	// change. A different number of entries skips the loop, and the first difference ends it.
	bool same = box->count() == int(entries.size());
	for (int i = 0; same && i < box->count(); ++i)
		same = box->itemText(i) == qstr(entries[std::size_t(i)].text) &&
		       box->itemData(i).toLongLong() == entries[std::size_t(i)].value;
	if (!same) {
		box->clear();
		for (const auto &e : entries)
			box->addItem(qstr(e.text), QVariant::fromValue(qlonglong(e.value)));
	}
	// Done even when the entries were kept, since the device on show may have changed by itself.
	// findData() gives -1 for an id that is not among the entries, and the box then shows no
	// choice.
	box->setCurrentIndex(box->findData(QVariant::fromValue(qlonglong(shown))));
}

QComboBox *devicePicker(const QString &objectName, const QString &accessibleName)
{
	auto *box = new QComboBox;
	box->setObjectName(objectName);
	box->setAccessibleName(accessibleName);
	// The width follows a minimum of 18 characters and not the longest entry, so a long device
	// name does not widen the whole pane.
	box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
	box->setMinimumContentsLength(18);
	box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
	return box;
}

// A label of the editor's label column (all of one width, so the rows align)
// followed by the control.
QWidget *labelledRow(const QString &label, QWidget *control, int labelWidth)
{
	auto *row = new QWidget;
	auto *h = new QHBoxLayout(row);
	h->setContentsMargins(0, 0, 0, 0);
	h->setSpacing(10);
	auto *l = new QLabel(label);
	l->setFixedWidth(labelWidth);
	l->setBuddy(control);
	h->addWidget(l);
	h->addWidget(control, 1);
	return row;
}

// A slider whose positions are steps of `step` from 0 to `max`.
QSlider *steppedSlider(const QString &objectName, int max, int step)
{
	auto *s = new QSlider(Qt::Horizontal);
	s->setObjectName(objectName);
	// The slider counts steps, not percent, so its handlers multiply by the step: a maximum of 100
	// in steps of 5 gives positions 0 to 20, and position 13 means 65. `step` must be positive and
	// should divide `max`, or the top of the range is cut off.
	s->setRange(0, max / step);
	s->setSingleStep(1);
	// A page is about 25 units, thus 5 positions at a step of 5. The lower bound of 1 keeps paging
	// working for steps above 25, where the division gives 0.
	s->setPageStep(std::max(1, 25 / step));
	return s;
}

QLabel *valueText(const QString &objectName, int width)
{
	auto *l = new QLabel;
	l->setObjectName(objectName);
	l->setForegroundRole(QPalette::PlaceholderText);
	// With a fixed width the slider beside it keeps its length when the text grows from "5%" to
	// "100%".
	l->setFixedWidth(width);
	l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
	return l;
}

} // namespace

// ---- one profile's card

class AudioProfileCard final : public QWidget {
public:
	// A card is tied to one profile by id for its whole life. It goes through `pane` for the
	// state, the editor and the expansion, so the pane has to outlive it.
	AudioProfileCard(AudioProfilesSettingsPane *pane, std::string id);
	const std::string &id() const { return id_; }
	void refresh(const AudioProfile &p, const std::vector<AudioProfile> &all);

private:
	AppState &app() const { return *pane_->app_; }
	// Dereferenced without a check: the constructor of the pane puts an editor in place when the
	// services bring none.
	AudioProfileEditor &editor() const { return *pane_->s_.editor; }
	// Runs `change` on the stored profile and publishes the result. The card itself catches up in
	// the refresh that follows on a later turn.
	void edit(const std::function<void(AudioProfile &)> &change) { pane_->editProfile(id_, change); }
	std::optional<AudioProfile> profile() const;
	ResolvedProfileOutputs resolvedOutputs(const AudioProfile &p) const;
	void playTest(std::size_t index);
	void arrangeChips();

	AudioProfilesSettingsPane *pane_;
	const std::string id_;
	Surface *surface_;
	QToolButton *disclosure_;
	QLabel *title_;
	StatusChip *selectedChip_;
	QLabel *summary_;
	QWidget *chips_;
	QBoxLayout *chipsLayout_;
	// refresh() lets this grow and shrink so that widget i shows entry i of profileChips().
	std::vector<StatusChip *> chipWidgets_;
	QWidget *body_;
	QLineEdit *name_;
	QComboBox *input_;
	QComboBox *output_;
	QComboBox *ringtone_;
	QSlider *ringtoneVolume_;
	QLabel *ringtoneVolumeValue_;
	QLabel *notes_;
	QToolButton *testSound_;
	// In the order of profileSoundTests(). Menu entry and test are matched by index alone, so both
	// orders must change together.
	std::vector<QAction *> tests_;
	QComboBox *callWaiting_;
	QCheckBox *echo_;
	QCheckBox *noise_;
	QComboBox *capability_;
	QComboBox *override_;
	QCheckBox *micGain_;
	QWidget *gainRow_;
	QSlider *micGainSlider_;
	QLabel *micGainValue_;
	QAction *moveUp_;
	QAction *moveDown_;
	QPushButton *remove_;
};

// Builds and connects the controls without any values. refreshCards() calls refresh() right after
// making a card, and until then titles, pickers and the entries of the test menu are blank.
AudioProfileCard::AudioProfileCard(AudioProfilesSettingsPane *pane, std::string id)
    : pane_(pane), id_(std::move(id)), surface_(new Surface(Tone::neutral, false, 16))
{
	setObjectName(QStringLiteral("profileCard-") + qstr(id_));
	auto *outer = new QVBoxLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	outer->addWidget(surface_);

	// The header: the disclosure arrow, the name with the selection chip and
	// the summary, and the chips at the trailing end.
	auto *header = new QHBoxLayout;
	header->setSpacing(12);
	disclosure_ = new QToolButton;
	disclosure_->setObjectName(QStringLiteral("profileDisclosure"));
	disclosure_->setAutoRaise(true);
	disclosure_->setCheckable(true);
	disclosure_->setAccessibleName(QStringLiteral("Show profile settings"));
	header->addWidget(disclosure_, 0, Qt::AlignTop);
	auto *texts = new QVBoxLayout;
	texts->setSpacing(6);
	auto *titleRow = new QHBoxLayout;
	titleRow->setSpacing(8);
	title_ = new QLabel;
	title_->setObjectName(QStringLiteral("profileTitle"));
	QFont headline = title_->font();
	headline.setWeight(QFont::DemiBold);
	title_->setFont(headline);
	titleRow->addWidget(title_);
	selectedChip_ = new StatusChip(ChipLook{"Selected", Tone::accent, std::nullopt}, false, true);
	selectedChip_->setObjectName(QStringLiteral("profileSelectedChip"));
	titleRow->addWidget(selectedChip_);
	titleRow->addStretch(1);
	texts->addLayout(titleRow);
	summary_ = caption();
	summary_->setObjectName(QStringLiteral("profileSummary"));
	// Room for two lines and 2 pixels more: a line spacing of 17 gives 2 * 17 + 2 = 36. A longer
	// summary is cut off and does not make the header grow.
	summary_->setMaximumHeight(2 * summary_->fontMetrics().lineSpacing() + 2);
	texts->addWidget(summary_);
	header->addLayout(texts, 1);
	chips_ = new QWidget;
	chips_->setObjectName(QStringLiteral("profileChips"));
	// arrangeChips() reads this limit back to choose between a row and a column, so the number is
	// needed here only.
	chips_->setMaximumWidth(260);
	chipsLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, chips_);
	chipsLayout_->setContentsMargins(0, 0, 0, 0);
	chipsLayout_->setSpacing(6);
	header->addWidget(chips_, 0, Qt::AlignTop | Qt::AlignRight);
	surface_->contentLayout()->addLayout(header);

	body_ = new QWidget;
	body_->setObjectName(QStringLiteral("profileEditor"));
	auto *col = new QVBoxLayout(body_);
	col->setContentsMargins(0, 12, 0, 0);
	col->setSpacing(12);
	surface_->contentLayout()->addWidget(body_);

	// The widest of these texts sets the width of the label column. The labels of the two sliders
	// use that width without being listed, so a longer text there has to be added here or it will
	// be cut.
	const QStringList labels = {QStringLiteral("Name"), QStringLiteral("Input"), QStringLiteral("Output"),
		QStringLiteral("Ringtone Output"), QStringLiteral("Call Waiting Output"),
		QStringLiteral("Route capability"), QStringLiteral("Processing override")};
	int labelWidth = 0;
	for (const auto &l : labels)
		labelWidth = std::max(labelWidth, fontMetrics().horizontalAdvance(l));
	labelWidth += 8;

	name_ = new QLineEdit;
	name_->setObjectName(QStringLiteral("profileName"));
	keepOnOneLine(name_);
	connect(name_, &QLineEdit::textEdited, this,
		[this](const QString &t) { edit([&](AudioProfile &p) { p.name = t.toStdString(); }); });
	col->addWidget(labelledRow(QStringLiteral("Name"), name_, labelWidth));

	input_ = devicePicker(QStringLiteral("profileInput"), QStringLiteral("Input"));
	// The device is stored first and the route capability refreshed afterwards, since that call is
	// given nothing but the id. `changed` is set inside the edit and stays false if the profile is
	// gone, so the refresh is then left out.
	connect(input_, &QComboBox::activated, this, [this](int i) {
		const std::int64_t v = input_->itemData(i).toLongLong();
		const auto devices = app().captureDevices.get();
		bool changed = false;
		edit([&](AudioProfile &p) { changed = chooseInputDevice(p, v, devices, deviceUID); });
		if (changed)
			editor().refreshRouteProcessingCapability(id_);
	});
	col->addWidget(labelledRow(QStringLiteral("Input"), input_, labelWidth));
	output_ = devicePicker(QStringLiteral("profileOutput"), QStringLiteral("Output"));
	connect(output_, &QComboBox::activated, this, [this](int i) {
		const std::int64_t v = output_->itemData(i).toLongLong();
		const auto devices = app().playbackDevices.get();
		bool changed = false;
		edit([&](AudioProfile &p) { changed = chooseOutputDevice(p, v, devices, deviceUID); });
		if (changed)
			editor().refreshRouteProcessingCapability(id_);
	});
	col->addWidget(labelledRow(QStringLiteral("Output"), output_, labelWidth));

	// Serves both alert outputs; `which` tells chooseAlertOutputDevice() the one to set. Unlike
	// the call's input and output, a change here does not refresh the route capability.
	auto alertPicker = [this](const QString &objectName, const QString &label, AlertOutput which) {
		auto *box = devicePicker(objectName, label);
		connect(box, &QComboBox::activated, this, [this, box, which](int i) {
			const std::int64_t v = box->itemData(i).toLongLong();
			const auto devices = app().playbackDevices.get();
			edit([&](AudioProfile &p) { chooseAlertOutputDevice(p, which, v, devices, deviceUID); });
		});
		return box;
	};
	auto *ringGroup = new QVBoxLayout;
	ringGroup->setSpacing(6);
	ringtone_ = alertPicker(
		QStringLiteral("profileRingtoneOutput"), QStringLiteral("Ringtone Output"), AlertOutput::ringtone);
	ringtone_->setToolTip(
		QStringLiteral("Incoming ringtone output. Call connected/ended and DTMF follow the call output."));
	ringGroup->addWidget(labelledRow(QStringLiteral("Ringtone Output"), ringtone_, labelWidth));
	auto *volumeRow = new QWidget;
	volumeRow->setObjectName(QStringLiteral("profileRingtoneVolumeRow"));
	volumeRow->setToolTip(QStringLiteral("Applies a gain in Rovuzo (does not change the system device volume)."));
	auto *volume = new QHBoxLayout(volumeRow);
	volume->setContentsMargins(0, 0, 0, 0);
	auto *volumeLabel = new QLabel(QStringLiteral("Ringtone volume"));
	volumeLabel->setFixedWidth(labelWidth);
	volume->addWidget(volumeLabel);
	ringtoneVolume_ = steppedSlider(QStringLiteral("profileRingtoneVolume"), 100, 5);
	ringtoneVolume_->setAccessibleName(QStringLiteral("Ringtone volume"));
	// valueChanged also fires when the slider is set from code, so refresh() has to block signals
	// there. Otherwise a stored 63 would be shown at position 13 and written back as 65.
	connect(ringtoneVolume_, &QSlider::valueChanged, this, [this](int step) {
		edit([&](AudioProfile &p) { p.ringtoneVolumePercent = ringtoneVolumeFromSlider(step * 5.0); });
	});
	volume->addWidget(ringtoneVolume_, 1);
	ringtoneVolumeValue_ = valueText(QStringLiteral("profileRingtoneVolumeValue"), 52);
	volume->addWidget(ringtoneVolumeValue_);
	ringGroup->addWidget(volumeRow);
	notes_ = caption();
	notes_->setObjectName(QStringLiteral("profileOutputNotes"));
	{
		QPalette pal = notes_->palette();
		pal.setColor(QPalette::WindowText, toQColor(palette::warning()));
		notes_->setPalette(pal);
		// The colour was set for WindowText, so the label must draw with that role. With another
		// foreground role the warning colour would have no effect.
		notes_->setForegroundRole(QPalette::WindowText);
	}
	ringGroup->addWidget(notes_);
	testSound_ = new QToolButton;
	testSound_->setObjectName(QStringLiteral("profileTestSound"));
	testSound_->setText(QStringLiteral("Test Sound"));
	testSound_->setPopupMode(QToolButton::InstantPopup);
	testSound_->setToolButtonStyle(Qt::ToolButtonTextOnly);
	auto *menu = new QMenu(testSound_);
	menu->setObjectName(QStringLiteral("profileTestSoundMenu"));
	// One name per test, in the order of the menu. The loop below runs to a fixed 6 and must be
	// changed along with this array.
	static const char *const testNames[] = {"profileTestIncomingRingtone", "profileTestCallWaiting",
		"profileTestOutgoingStart", "profileTestCallConnected", "profileTestCallEnded", "profileTestDTMF"};
	for (std::size_t i = 0; i < 6; ++i) {
		// Sets the last entry, the key tone, apart from the call sounds above it.
		if (i == 5)
			menu->addSeparator();
		auto *action = menu->addAction(QString());
		action->setObjectName(QLatin1String(testNames[i]));
		// Only the index is captured. playTest() works out device and volume at the moment of the
		// click, so the action does not go stale when the profile changes.
		connect(action, &QAction::triggered, this, [this, i] { playTest(i); });
		tests_.push_back(action);
	}
	testSound_->setMenu(menu);
	ringGroup->addWidget(testSound_, 0, Qt::AlignLeft);
	col->addLayout(ringGroup);
	callWaiting_ = alertPicker(QStringLiteral("profileCallWaitingOutput"), QStringLiteral("Call Waiting Output"),
		AlertOutput::callWaiting);
	callWaiting_->setToolTip(
		QStringLiteral("Call waiting output (played when an incoming call arrives while already on a call)."));
	col->addWidget(labelledRow(QStringLiteral("Call Waiting Output"), callWaiting_, labelWidth));
	col->addWidget(divider());

	echo_ = new QCheckBox(QStringLiteral("Echo cancellation (software AEC)"));
	echo_->setObjectName(QStringLiteral("profileEchoCancellation"));
	// toggled is emitted by setChecked() as well, which is why refresh() sets this box and the
	// other check boxes with their signals blocked.
	connect(echo_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AudioProfile &p) { p.echoCancellation = on; }); });
	col->addWidget(echo_);
	noise_ = new QCheckBox(QStringLiteral("Noise suppression"));
	noise_->setObjectName(QStringLiteral("profileNoiseSuppression"));
	connect(noise_, &QCheckBox::toggled, this,
		[this](bool on) { edit([&](AudioProfile &p) { p.noiseSuppression = on; }); });
	col->addWidget(noise_);
	capability_ = enumPicker<AudioRouteAcousticCapability>(QStringLiteral("profileRouteCapability"),
		{{AudioRouteAcousticCapability::unknown, QStringLiteral("Unknown (keep processing)")},
			{AudioRouteAcousticCapability::isolated, QStringLiteral("Closed headset")},
			{AudioRouteAcousticCapability::openRoute, QStringLiteral("Open / speaker")}});
	capability_->setToolTip(QStringLiteral("Saved physical topology for this profile. USB alone is not enough to "
					       "identify a closed headset."));
	connect(capability_, &QComboBox::activated, this, [this](int i) {
		const auto v = entryAt<AudioRouteAcousticCapability>(capability_, i);
		edit([&](AudioProfile &p) { p.routeAcousticCapability = v; });
	});
	col->addWidget(labelledRow(QStringLiteral("Route capability"), capability_, labelWidth));
	override_ = enumPicker<AudioRouteProcessingOverride>(QStringLiteral("profileProcessingOverride"),
		{{AudioRouteProcessingOverride::automatic, QStringLiteral("Use route capability")},
			{AudioRouteProcessingOverride::isolated, QStringLiteral("Force closed headset")},
			{AudioRouteProcessingOverride::openRoute, QStringLiteral("Force open / speaker")}});
	override_->setToolTip(QStringLiteral("Optional correction applied after the saved route capability."));
	connect(override_, &QComboBox::activated, this, [this](int i) {
		const auto v = entryAt<AudioRouteProcessingOverride>(override_, i);
		edit([&](AudioProfile &p) { p.routeProcessingOverride = v; });
	});
	col->addWidget(labelledRow(QStringLiteral("Processing override"), override_, labelWidth));

	micGain_ = new QCheckBox(QStringLiteral("Mic gain adjustment (software)"));
	micGain_->setObjectName(QStringLiteral("profileMicGain"));
	// The edit comes first, so that the new setting is already stored when the gain is applied
	// again. The same order holds for the slider below.
	connect(micGain_, &QCheckBox::toggled, this, [this](bool on) {
		edit([&](AudioProfile &p) { p.micGainEnabled = on; });
		editor().reapplyMicGainIfSelected(id_, "ui-mic-gain-toggle");
	});
	col->addWidget(micGain_);
	gainRow_ = new QWidget;
	gainRow_->setObjectName(QStringLiteral("profileMicGainRow"));
	gainRow_->setToolTip(QStringLiteral(
		"Software mic gain applied before sending audio. Values above 100% are saved for future use but "
		"currently run at unity until capture limiting and clip telemetry are available."));
	auto *gain = new QHBoxLayout(gainRow_);
	gain->setContentsMargins(0, 0, 0, 0);
	auto *gainLabel = new QLabel(QStringLiteral("Mic gain"));
	gainLabel->setFixedWidth(labelWidth);
	gain->addWidget(gainLabel);
	micGainSlider_ = steppedSlider(QStringLiteral("profileMicGainSlider"), 400, 5);
	micGainSlider_->setAccessibleName(QStringLiteral("Mic gain"));
	// With 80 positions of 5 the slider ends at 400. Dragging reports each new position, so the
	// profile is published and the gain applied repeatedly during one drag.
	connect(micGainSlider_, &QSlider::valueChanged, this, [this](int step) {
		edit([&](AudioProfile &p) { p.micGainPercent = micGainFromSlider(step * 5.0); });
		editor().reapplyMicGainIfSelected(id_, "ui-mic-gain-slider");
	});
	gain->addWidget(micGainSlider_, 1);
	micGainValue_ = valueText(QStringLiteral("profileMicGainValue"), 64);
	gain->addWidget(micGainValue_);
	col->addWidget(gainRow_);

	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(10);
	auto *priority = new QToolButton;
	priority->setObjectName(QStringLiteral("profilePriority"));
	priority->setText(QStringLiteral("Priority"));
	priority->setPopupMode(QToolButton::InstantPopup);
	priority->setToolButtonStyle(Qt::ToolButtonTextOnly);
	auto *priorityMenu = new QMenu(priority);
	moveUp_ = priorityMenu->addAction(QStringLiteral("Move Up"));
	moveUp_->setObjectName(QStringLiteral("profileMoveUp"));
	moveDown_ = priorityMenu->addAction(QStringLiteral("Move Down"));
	moveDown_->setObjectName(QStringLiteral("profileMoveDown"));
	priority->setMenu(priorityMenu);
	// Both actions only ask the editor for a new order. The card changes its place when
	// refreshCards() sees that order.
	connect(moveUp_, &QAction::triggered, this, [this] { editor().moveAudioProfileUp(id_); });
	connect(moveDown_, &QAction::triggered, this, [this] { editor().moveAudioProfileDown(id_); });
	buttons->addWidget(priority);
	buttons->addStretch(1);
	remove_ = new QPushButton(QStringLiteral("Remove"));
	remove_->setObjectName(QStringLiteral("profileRemove"));
	remove_->setAutoDefault(false);
	{
		QPalette pal = remove_->palette();
		pal.setColor(QPalette::ButtonText, toQColor(palette::danger()));
		remove_->setPalette(pal);
	}
	connect(remove_, &QPushButton::clicked, this, [this] {
		// The offset is looked up at the moment of the click, because it shifts whenever profiles
		// are moved or removed. A profile that is already gone leaves nothing to do.
		const auto at = audioProfileOffset(app().audioProfiles.get(), id_);
		if (!at)
			return;
		// Id and pane are copied before the deletion, so the last line does not read members of a
		// card whose profile no longer exists.
		const std::string id = id_;
		auto *pane = pane_;
		editor().deleteAudioProfiles({*at});
		pane->setExpanded(id, false);
	});
	buttons->addWidget(remove_);
	col->addLayout(buttons);

	// The click only records the wish in the pane. Arrow and body change in refresh(), which reads
	// the same set, so a card expanded from elsewhere looks no different.
	connect(disclosure_, &QToolButton::toggled, this, [this](bool on) { pane_->setExpanded(id_, on); });
}

// Reads the profile afresh and returns a copy. The result is empty in the time between the removal
// of a profile and the deferred refresh that deletes its card.
std::optional<AudioProfile> AudioProfileCard::profile() const
{
	const auto profiles = app().audioProfiles.get();
	const auto at = audioProfileOffset(profiles, id_);
	if (!at)
		return std::nullopt;
	return profiles[*at];
}

// The order matters, as the values are assigned by position: call output, ringtone, call waiting.
ResolvedProfileOutputs AudioProfileCard::resolvedOutputs(const AudioProfile &p) const
{
	return {app().resolvedPlaybackDeviceID(p), app().resolvedRingtoneDeviceID(p),
		app().resolvedCallWaitingDeviceID(p)};
}

// Works the tests out again instead of relying on the state of the menu, because a device may have
// vanished since the last refresh. Without call sounds, or with a test that is no longer enabled,
// the click does nothing.
void AudioProfileCard::playTest(std::size_t index)
{
	const auto p = profile();
	auto *sounds = app().callSounds();
	if (!p || !sounds)
		return;
	const auto playbackDevices = app().playbackDevices.get();
	// A device must be in the published list and also be reported alive by the platform, as the
	// list can lag behind.
	const auto tests = profileSoundTests(*p, resolvedOutputs(*p),
		[&](std::int64_t id) { return listed(playbackDevices, id) && deviceAlive(id); });
	if (index >= tests.size() || !tests[index].enabled)
		return;
	const auto &t = tests[index];
	// A test without a sound is the key tone: it plays key 1 and passes no volume.
	if (t.sound)
		sounds->playLocally(*t.sound, t.device, t.volume);
	else
		sounds->playKeyToneLocally("1", t.device);
}

// Places the chips side by side when they fit into the maximum width and below each other
// otherwise. It goes by size hints, which are known before the layout has run.
void AudioProfileCard::arrangeChips()
{
	int width = 0;
	for (auto *chip : chipWidgets_)
		width += chip->sizeHint().width();
	// Adds the gaps between the chips. With a spacing of 6 and a limit of 260, three chips of 80
	// need 240 + 12 = 252 and form a row, while three of 84 need 264 and are stacked. The cast
	// comes before the subtraction, so that no chips give 0 gaps and not a wrapped size.
	width += chipsLayout_->spacing() * std::max(0, int(chipWidgets_.size()) - 1);
	const bool row = width <= chips_->maximumWidth();
	chipsLayout_->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
	for (auto *chip : chipWidgets_)
		chipsLayout_->setAlignment(chip, row ? Qt::AlignVCenter : Qt::AlignRight);
}

// Shows `p` in all the controls without writing anything back: signals are blocked or are of a
// kind that only the user triggers. `all` is the list `p` was taken from and is needed for the
// move and remove buttons.
void AudioProfileCard::refresh(const AudioProfile &p, const std::vector<AudioProfile> &all)
{
	AppState &a = app();
	const auto captureDevices = a.captureDevices.get();
	const auto playbackDevices = a.playbackDevices.get();
	const auto defaultOutput = platform::AudioHardware::defaultOutputDeviceName();

	const auto capture = editor().resolvedCaptureDeviceID(p);
	const auto resolved = resolvedOutputs(p);
	// A device that could not be resolved counts as unavailable. The && also keeps an empty
	// optional from being dereferenced.
	ProfileDeviceFacts facts{capture, resolved.playback, capture && editor().isCaptureDeviceAvailable(*capture),
		resolved.playback && editor().isPlaybackDeviceAvailable(*resolved.playback)};
	const ChipLook availability = profileAvailability(facts);
	const bool selected = a.selectedProfileId.get() == p.id;
	surface_->setTone(availability.tone);
	surface_->setEmphasized(selected);

	const bool expanded = pane_->expanded_.contains(id_);
	{
		// Without the blocker, setting the arrow would call setExpanded() and ask for yet another
		// refresh.
		const QSignalBlocker block(disclosure_);
		disclosure_->setChecked(expanded);
	}
	disclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
	body_->setVisible(expanded);
	title_->setText(qstr(p.name));
	selectedChip_->setVisible(selected);
	summary_->setText(qstr(profileSummaryLine(p)));
	const auto chips = profileChips(p, availability);
	// Chip widgets are reused, and only the surplus at the end is deleted, which also takes it out
	// of the layout. With three widgets and two chips the third goes and the first two get a new
	// look.
	while (chipWidgets_.size() > chips.size()) {
		delete chipWidgets_.back();
		chipWidgets_.pop_back();
	}
	for (std::size_t i = 0; i < chips.size(); ++i) {
		if (i == chipWidgets_.size()) {
			auto *chip = new StatusChip(chips[i], false, true);
			chip->setObjectName(QStringLiteral("profileChip"));
			chipsLayout_->addWidget(chip);
			chipWidgets_.push_back(chip);
		} else {
			chipWidgets_[i]->setLook(chips[i]);
		}
	}
	// Has to follow the loop, since the widths depend on the texts just set.
	arrangeChips();

	// While the user is typing, the field is ahead of or equal to the stored name, and setText()
	// would throw the cursor to the end. Equal text is left alone for the same reason.
	if (!name_->hasFocus() && name_->text() != qstr(p.name))
		name_->setText(qstr(p.name));
	// An unresolved device is shown under a special id. That id goes to the entry builder and to
	// the picker alike, so both work with the same choice.
	const std::int64_t shownInput = capture.value_or(kUnavailableDeviceEntry);
	fillDevicePicker(input_, inputPickerEntries(p, shownInput, captureDevices), shownInput);
	const std::int64_t shownOutput = resolved.playback.value_or(kUnavailableDeviceEntry);
	fillDevicePicker(output_, outputPickerEntries(p, shownOutput, playbackDevices, defaultOutput), shownOutput);
	const std::int64_t shownRingtone = resolved.ringtone.value_or(kUnavailableDeviceEntry);
	fillDevicePicker(ringtone_,
		alertOutputPickerEntries(
			p, AlertOutput::ringtone, shownRingtone, playbackDevices, defaultOutput, resolved.playback),
		shownRingtone);
	const std::int64_t shownCallWaiting = resolved.callWaiting.value_or(kUnavailableDeviceEntry);
	fillDevicePicker(callWaiting_,
		alertOutputPickerEntries(p, AlertOutput::callWaiting, shownCallWaiting, playbackDevices, defaultOutput,
			resolved.playback),
		shownCallWaiting);

	// The text shows the percentage itself and the slider its nearest step: 62 gives (62 + 2) / 5
	// = 12, thus 60, while 63 gives 13, thus 65. The stored value stays as it is until the user
	// moves the slider.
	const int volume = shownRingtoneVolume(p.ringtoneVolumePercent);
	{
		const QSignalBlocker block(ringtoneVolume_);
		ringtoneVolume_->setValue((volume + 2) / 5);
	}
	ringtoneVolumeValue_->setText(QString::number(volume) + QStringLiteral("%"));
	const std::string notes = profileOutputNotes(
		resolved.ringtone, resolved.callWaiting, resolved.playback, playbackDevices, deviceAlive);
	notes_->setText(qstr(notes));
	notes_->setVisible(!notes.empty());
	// The condition is the one playTest() uses, so an enabled entry is one that would play at this
	// moment.
	const auto tests = profileSoundTests(
		p, resolved, [&](std::int64_t id) { return listed(playbackDevices, id) && deviceAlive(id); });
	bool anyTest = false;
	// Bounded by both sizes, so an entry without a counterpart is neither read nor written. The
	// button is enabled as soon as one test is.
	for (std::size_t i = 0; i < tests.size() && i < tests_.size(); ++i) {
		tests_[i]->setText(qstr(tests[i].title));
		tests_[i]->setEnabled(tests[i].enabled);
		anyTest = anyTest || tests[i].enabled;
	}
	testSound_->setEnabled(anyTest);

	auto check = [](QCheckBox *box, bool on) {
		const QSignalBlocker block(box);
		box->setChecked(on);
	};
	check(echo_, p.echoCancellation);
	check(noise_, p.noiseSuppression);
	selectEntry(capability_, p.routeAcousticCapability);
	selectEntry(override_, p.routeProcessingOverride);
	check(micGain_, p.micGainEnabled);
	{
		const QSignalBlocker block(micGainSlider_);
		// The clamp keeps the position within the slider for a stored value out of range: 450
		// becomes 400 and gives (400 + 2) / 5 = 80, the last position.
		micGainSlider_->setValue((std::clamp(p.micGainPercent, 0, 400) + 2) / 5);
	}
	micGainSlider_->setEnabled(p.micGainEnabled);
	// This is the stored number without clamping or rounding: 103 is shown as 103% while the
	// slider stands at 21, which means 105.
	micGainValue_->setText(QString::number(p.micGainPercent) + QStringLiteral("%"));

	const auto buttons = profileCardButtons(all, id_);
	moveUp_->setEnabled(buttons.moveUp);
	moveDown_->setEnabled(buttons.moveDown);
	remove_->setEnabled(buttons.remove);
}

// ---- the pane

AudioProfilesSettingsPane::AudioProfilesSettingsPane(
	std::shared_ptr<AppState> app, AudioProfilesPaneServices services, QWidget *parent)
    : QWidget(parent), app_(std::move(app)), s_(std::move(services))
{
	// Makes an editor when none was handed in. Its dependencies are the system's audio hardware,
	// the pair of system default entries for a starting choice, and a callback that does nothing.
	if (!s_.editor)
		s_.editor = std::make_shared<AudioProfileEditor>(
			app_, AudioProfileEditor::Dependencies{makeSystemAudioHardware(),
				      [] {
					      return std::pair<std::int64_t, std::int64_t>{
						      kSystemDefaultInputDevice, kSystemDefaultOutputDevice};
				      },
				      [](const AudioProfile &, const std::string &) {}});

	auto [outer, col] = scrolledCardColumn(this, 14);

	auto *switching = new SettingsCard(std::nullopt, "Automatic profile switching", std::nullopt);
	switching->setObjectName(QStringLiteral("autoSwitchingCard"));
	autoSwitching_ = new QCheckBox(QStringLiteral("Automatically switch to the best available audio profile"));
	autoSwitching_->setObjectName(QStringLiteral("autoProfileSwitching"));
	// Sets the flag and no more. Saving and applying are done by the subscription further down, so
	// they also happen when the flag is changed from elsewhere while the pane exists.
	connect(autoSwitching_, &QCheckBox::toggled, this,
		[this](bool on) { app_->setAutoProfileSwitchingEnabled(on); });
	switching->body()->addWidget(autoSwitching_);
	col->addWidget(switching);

	auto *engineRow = new QHBoxLayout;
	engineRow->setSpacing(14);
	auto *backend = new SettingsCard(std::nullopt, "Backend", std::nullopt);
	backend->setObjectName(QStringLiteral("backendCard"));
	std::vector<std::pair<EngineAudioDriver, QString>> drivers;
	for (auto d : {EngineAudioDriver::rovuzoBridge, EngineAudioDriver::coreaudio, EngineAudioDriver::audiounit})
		drivers.emplace_back(d, qstr(engineAudioDriverTitle(d)));
	driver_ = enumPicker<EngineAudioDriver>(QStringLiteral("engineAudioDriver"), drivers);
	driver_->setAccessibleName(QStringLiteral("Backend"));
	// The settings are copied, changed in one member and published whole, which leaves the other
	// members as they were. refreshEngine() is called at once for the tooltip; it deletes no
	// widgets, so that is allowed inside a handler.
	connect(driver_, &QComboBox::activated, this, [this](int i) {
		AppSettings s = app_->settings.get();
		s.engineAudioDriver = entryAt<EngineAudioDriver>(driver_, i);
		app_->settings.set(s);
		refreshEngine();
	});
	auto *backendRow = new QHBoxLayout;
	backendRow->addWidget(new QLabel(QStringLiteral("Backend")));
	backendRow->addWidget(driver_, 1);
	backend->body()->addLayout(backendRow);
	auto *note = caption(
		QStringLiteral("This setting is overridden by the environment variable ROVUZO_ENGINE_AUDIO_DRIVER."));
	note->setObjectName(QStringLiteral("engineAudioDriverOverrideNote"));
	overrideNote_ = note;
	backend->body()->addWidget(note);
	engineRow->addWidget(backend, 1, Qt::AlignTop);
	auto *latencyCard = new SettingsCard(std::nullopt, "Latency profile", std::nullopt);
	latencyCard->setObjectName(QStringLiteral("latencyCard"));
	std::vector<std::pair<EngineAudioLatencyProfile, QString>> latencies;
	for (auto l : {EngineAudioLatencyProfile::default_, EngineAudioLatencyProfile::lowHighMax,
		     EngineAudioLatencyProfile::balanced, EngineAudioLatencyProfile::low})
		latencies.emplace_back(l, qstr(engineAudioLatencyTitle(l)));
	latency_ = enumPicker<EngineAudioLatencyProfile>(QStringLiteral("engineAudioLatency"), latencies);
	latency_->setAccessibleName(QStringLiteral("Latency profile"));
	connect(latency_, &QComboBox::activated, this, [this](int i) {
		AppSettings s = app_->settings.get();
		s.engineAudioLatency = entryAt<EngineAudioLatencyProfile>(latency_, i);
		app_->settings.set(s);
		refreshEngine();
	});
	auto *latencyRow = new QHBoxLayout;
	latencyRow->addWidget(new QLabel(QStringLiteral("Latency profile")));
	latencyRow->addWidget(latency_, 1);
	latencyCard->body()->addLayout(latencyRow);
	engineRow->addWidget(latencyCard, 1, Qt::AlignTop);
	col->addLayout(engineRow);

	auto *applyRow = new QHBoxLayout;
	applyRow->addStretch(1);
	applyEngine_ = new QPushButton(QStringLiteral("Apply (Restart SIP)"));
	applyEngine_->setObjectName(QStringLiteral("applyAudioEngine"));
	applyEngine_->setAutoDefault(false);
	applyEngine_->setToolTip(QStringLiteral("Applies audio engine/buffering changes by restarting the SIP stack. "
						"Disabled while calls are active."));
	connect(applyEngine_, &QPushButton::clicked, this, [this] { app_->saveAudioSettings(); });
	applyRow->addWidget(applyEngine_);
	col->addLayout(applyRow);

	col->addWidget(new SectionTitle(std::nullopt, "Audio profiles", std::nullopt, HeadingLevel::section));
	auto *cardsHost = new QWidget;
	cardsHost->setObjectName(QStringLiteral("profileCards"));
	cards_ = new QVBoxLayout(cardsHost);
	cards_->setContentsMargins(0, 0, 0, 0);
	cards_->setSpacing(14);
	col->addWidget(cardsHost);

	auto *buttons = new QHBoxLayout;
	auto *add = new QPushButton(symbolIcon("plus"), QStringLiteral("Add Profile"));
	add->setObjectName(QStringLiteral("addProfile"));
	add->setAutoDefault(false);
	// Expands the profile at the end of the list, where the editor is expected to append the new
	// one. Its card does not exist yet; the id is only noted, and the deferred refresh makes the
	// card and opens it.
	connect(add, &QPushButton::clicked, this, [this] {
		s_.editor->addAudioProfile();
		const auto profiles = app_->audioProfiles.get();
		if (!profiles.empty())
			setExpanded(profiles.back().id, true);
	});
	buttons->addWidget(add);
	buttons->addStretch(1);
	auto *save = new QPushButton(QStringLiteral("Save"));
	save->setObjectName(QStringLiteral("saveProfiles"));
	save->setDefault(true);
	// Return and Enter on the keypad are different keys, so each needs its own shortcut. The
	// context limits them to the time when the pane or a widget in it has the focus.
	for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
		auto *shortcut = new QShortcut(QKeySequence(key), this);
		shortcut->setContext(Qt::WidgetWithChildrenShortcut);
		connect(shortcut, &QShortcut::activated, save, &QPushButton::click);
	}
	connect(save, &QPushButton::clicked, this, [this] { this->save(); });
	buttons->addWidget(save);
	col->addLayout(buttons);
	col->addStretch(1);

	// Every change reaches the cards on a later turn, so a card is never
	// rebuilt or deleted inside one of its own controls' handlers.
	QPointer<AudioProfilesSettingsPane> guard(this);
	// Shared between the function and its queued timer, so several requests in one turn lead to
	// one refresh.
	auto pending = std::make_shared<bool>(false);
	// The flag is cleared before the refresh, so a change made during it can queue the next one.
	// The guard is checked when asking and again when running, as the pane may be destroyed in
	// between.
	refreshLater_ = [guard, pending] {
		if (*pending || !guard)
			return;
		*pending = true;
		QTimer::singleShot(0, guard.data(), [guard, pending] {
			*pending = false;
			if (guard)
				guard->refresh();
		});
	};
	// Captures the plain pointer, which is valid because the destructor drops the subscriptions
	// first.
	auto again = [this](const auto &) { refreshLater_(); };
	subscriptions_.push_back(app_->audioProfiles.subscribe(again));
	subscriptions_.push_back(app_->selectedProfileId.subscribe(again));
	subscriptions_.push_back(app_->captureDevices.subscribe(again));
	subscriptions_.push_back(app_->playbackDevices.subscribe(again));
	subscriptions_.push_back(app_->settings.subscribe(again));
	// The state hands these out read-only; watching them changes nothing.
	auto &calls = const_cast<Published<std::vector<ActiveCall>> &>(app_->calls());
	auto &autoSwitching = const_cast<Published<bool> &>(app_->autoProfileSwitching());
	// The button that restarts SIP is enabled only without calls, so the pane has to follow the
	// start and end of calls too.
	subscriptions_.push_back(calls.subscribe(again));
	// Switching automatic selection saves at once; switched on with no call
	// it also applies the automatic choice. Not run for the value shown first.
	auto lastSwitching = std::make_shared<bool>(app_->autoProfileSwitchingEnabled());
	// Unlike the refreshes, this runs right inside the change. The last value is kept behind a
	// shared pointer because the closure cannot alter its own captures, and a notification that
	// repeats the value is ignored, so nothing is saved twice.
	subscriptions_.push_back(autoSwitching.subscribe([guard, lastSwitching](const bool &on) {
		if (!guard || on == *lastSwitching)
			return;
		*lastSwitching = on;
		guard->app_->saveConfiguration();
		// The rule gets the new value and whether a call is going on, and returns nothing when no
		// profile is to be applied. The configuration is already saved by then in both cases.
		if (auto request = autoSwitchingApply(on, !guard->app_->callList().empty()))
			guard->apply(*request);
		guard->refreshLater_();
	}));

	// Shown: the device lists are read again, and the first card opens when
	// none is open.
	app_->refreshDevicesSync("settings-audio-profiles");
	// The id goes into the set before the first refresh, so that the card is already open when it
	// is made.
	const auto profiles = app_->audioProfiles.get();
	if (expanded_.empty() && !profiles.empty())
		expanded_.insert(profiles.front().id);
	// Called directly, so the pane is complete when the constructor returns. No card exists yet
	// whose handler could be interrupted.
	refresh();
}

AudioProfilesSettingsPane::~AudioProfilesSettingsPane()
{
	// Comes before the members and the cards are destroyed, since the callbacks hold `this` and
	// use both.
	subscriptions_.clear();
}

// The path by which the cards change a profile. The change is made on a copy of the list, and it
// is published only if editAudioProfile() reports success, so a profile that is gone wakes no
// subscriber.
void AudioProfilesSettingsPane::editProfile(const std::string &id, const std::function<void(AudioProfile &)> &change)
{
	auto profiles = app_->audioProfiles.get();
	if (editAudioProfile(profiles, id, change))
		app_->audioProfiles.set(std::move(profiles));
}

// Adding an id twice or removing one that is absent has no effect on the set. The cards are not
// touched here, which makes it fit to be called from a card's own handlers.
void AudioProfilesSettingsPane::setExpanded(const std::string &id, bool expanded)
{
	if (expanded)
		expanded_.insert(id);
	else
		expanded_.erase(id);
	refreshLater_();
}

// A handler from the services takes the request whole and replaces the application's own way,
// which receives id and reason separately.
void AudioProfilesSettingsPane::apply(const ProfileApplyRequest &request)
{
	if (s_.applyProfile)
		s_.applyProfile(request);
	else
		app_->applyProfile(request.id, request.reason);
}

void AudioProfilesSettingsPane::save()
{
	// The configuration is saved before a profile is applied. What to apply is decided from the
	// switching flag, the presence of calls and the selected profile as they are after saving.
	app_->saveConfiguration();
	apply(profilesSaveApply(
		app_->autoProfileSwitchingEnabled(), !app_->callList().empty(), app_->selectedProfileId.get()));
}

void AudioProfilesSettingsPane::refresh()
{
	refreshEngine();
	refreshCards();
}

void AudioProfilesSettingsPane::refreshEngine()
{
	{
		// The box is connected to the setter of the same flag, so an unblocked update would be
		// sent back as a user's choice.
		const QSignalBlocker block(autoSwitching_);
		autoSwitching_->setChecked(app_->autoProfileSwitchingEnabled());
	}
	const AppSettings s = app_->settings.get();
	const bool overridden = app_->externalEngineOverrides().audioDriver;
	// The stored driver stays on show even when an outside setting overrides it. The box is then
	// disabled and the note explains why.
	selectEntry(driver_, s.engineAudioDriver);
	driver_->setToolTip(qstr(engineAudioDriverTooltip(s.engineAudioDriver)));
	driver_->setEnabled(!overridden);
	overrideNote_->setVisible(overridden);
	selectEntry(latency_, s.engineAudioLatency);
	latency_->setToolTip(qstr(engineAudioLatencyTooltip(s.engineAudioLatency)));
	// Follows the call list, so the restart cannot be asked for while a call is active.
	applyEngine_->setEnabled(app_->callList().empty());
}

// Matches the cards to the profiles in two passes: first those without a profile are deleted, then
// the rest are put in order, with new ones made as needed. Cards that stay keep their focus and
// cursor. It deletes at once, so it must not be called from a card's handler; refreshLater_ sees
// to that.
void AudioProfilesSettingsPane::refreshCards()
{
	const auto profiles = app_->audioProfiles.get();
	for (auto it = cardById_.begin(); it != cardById_.end();) {
		if (audioProfileOffset(profiles, it->first)) {
			++it;
			continue;
		}
		// A profile removed elsewhere leaves no expansion behind.
		expanded_.erase(it->first);
		// Deleting the widget also takes it out of the layout, so the positions compared below
		// count living cards only. erase() returns the next entry, which keeps the loop valid.
		delete it->second;
		it = cardById_.erase(it);
	}
	for (std::size_t i = 0; i < profiles.size(); ++i) {
		// A reference into the map: for an unknown id the entry is created as null, and the card
		// made below is stored by the same assignment.
		auto &card = cardById_[profiles[i].id];
		if (!card)
			card = new AudioProfileCard(this, profiles[i].id);
		// Places 0 to i - 1 are already right, so moving a card to i does not disturb them. When
		// A, B, C become C, A, B, only C is moved: it goes from 2 to 0, and A and B then stand at
		// 1 and 2. A new card has index -1 and is simply inserted.
		if (cards_->indexOf(card) != int(i)) {
			cards_->removeWidget(card);
			cards_->insertWidget(int(i), card);
		}
		card->refresh(profiles[i], profiles);
	}
}

} // namespace rovuzo::ui
