/*
 * Builds the sounds pane: a card for the theme switch and DTMF feedback, one for the sounds
 * folder, and one with a row for each theme sound. An edit goes into the settings through
 * app_->updateSettings(), and refresh() then copies the stored settings back into the controls.
 * The settings subscription calls refresh() too, so changes made elsewhere show up here. Sound
 * files are looked up once, while the pane is built.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/enum_picker.h"
#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/settings/settings_rules.h>
#include <rovuzo/app/sounds/logging_sounds_pane_rules.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace rovuzo::ui {

SoundsSettingsPane::SoundsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	// The outer layout is there for panes with a footer below the scroll view; this one has none.
	auto [outer, col] = scrolledCardColumn(this);
	(void)outer;

	auto *theme = new SettingsCard(std::string("Theme"), "Sounds", std::nullopt);
	enabled_ = new QCheckBox(QStringLiteral("Enable theme sounds"));
	enabled_->setObjectName(QStringLiteral("soundsEnabled"));
	connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
		app_->updateSettings([on](AppSettings &s) { s.soundsEnabled = on; });
		// The box then shows what is stored, not merely what was clicked.
		refresh();
	});
	theme->body()->addWidget(enabled_);
	dtmfMode_ = enumPicker<DTMFFeedbackMode>(QStringLiteral("dtmfFeedback"),
		{{DTMFFeedbackMode::off, QStringLiteral("Off")}, {DTMFFeedbackMode::mask, QStringLiteral("Mask")},
			{DTMFFeedbackMode::tone, QStringLiteral("Tone")}});
	// activated fires only when the user picks an entry, unlike toggled above, so a selection made
	// in code by refresh() does not come back here.
	connect(dtmfMode_, &QComboBox::activated, this, [this](int i) {
		const auto mode = entryAt<DTMFFeedbackMode>(dtmfMode_, i);
		app_->updateSettings([mode](AppSettings &s) { s.dtmfFeedbackMode = mode; });
		refresh();
	});
	cardForm(theme, QFormLayout::FieldsStayAtSizeHint)->addRow(QStringLiteral("DTMF feedback"), dtmfMode_);
	dtmfExplanation_ = caption({});
	dtmfExplanation_->setObjectName(QStringLiteral("dtmfExplanation"));
	theme->body()->addWidget(dtmfExplanation_);
	col->addWidget(theme);

	auto *folder = new SettingsCard(std::string("Files"), "Sounds folder", std::nullopt);
	const QString soundsFolder = settingsPlaces().soundsFolder();
	auto *path = pathLabel(QStringLiteral("soundsFolderPath"));
	path->setText(soundsFolder);
	folder->body()->addWidget(path);
	auto *revealFolder = new QPushButton(QStringLiteral("Reveal Sounds Folder"));
	revealFolder->setObjectName(QStringLiteral("revealSoundsFolder"));
	revealFolder->setAutoDefault(false);
	auto *folderNotice = revealNotice(QStringLiteral("soundsRevealNotice"));
	connect(revealFolder, &QPushButton::clicked, this,
		[soundsFolder, folderNotice] { revealWithNotice(soundsFolder, true, folderNotice); });
	folder->body()->addWidget(revealFolder, 0, Qt::AlignLeft);
	folder->body()->addWidget(folderNotice);
	col->addWidget(folder);

	auto *events = new SettingsCard(std::string("Library"), "Sound events", std::nullopt);
	events->setObjectName(QStringLiteral("soundEventsCard"));
	auto *rows = new QVBoxLayout;
	rows->setSpacing(0);
	auto *sounds = app_->callSounds();
	for (std::size_t i = 0; i < kAllThemeSounds.size(); ++i) {
		const ThemeSound sound = kAllThemeSounds[i];
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("soundRow-") + qstr(rawValue(sound)));
		auto *h = new QHBoxLayout(row);
		h->setContentsMargins(0, 8, 0, 8);
		h->addWidget(new QLabel(qstr(rovuzo::title(sound))));
		h->addStretch(1);
		// Without a call sounds object no file is known, and each row shows the missing file text
		// in place of a Test button.
		const auto file = sounds ? sounds->soundFile(sound) : std::nullopt;
		if (file) {
			auto *chip =
				new StatusChip(ChipLook{soundFileChipText(*file), Tone::neutral, std::nullopt}, true);
			chip->setObjectName(QStringLiteral("soundFileChip"));
			h->addWidget(chip);
			auto *test = new QPushButton(QStringLiteral("Test"));
			test->setObjectName(QStringLiteral("testSound"));
			test->setAutoDefault(false);
			// The object is asked for again at the click, so the button does not depend on the
			// pointer read while the pane was built.
			connect(test, &QPushButton::clicked, this, [this, sound] {
				if (auto *s = app_->callSounds())
					s->playLocally(sound, std::nullopt, 1.0f);
			});
			h->addWidget(test);
			// Only rows with a file get here; refresh() turns these buttons on and off together.
			tests_.push_back(test);
		} else {
			auto *missing = caption(qstr(missingSoundFileText(sound)));
			missing->setWordWrap(false);
			missing->setObjectName(QStringLiteral("soundFileMissing"));
			h->addWidget(missing);
		}
		rows->addWidget(addRowSeparator(rowHasSeparator(i, kAllThemeSounds.size()), row));
	}
	events->body()->addLayout(rows);
	col->addWidget(events);
	col->addStretch(1);

	QPointer<SoundsSettingsPane> guard(this);
	// Subscribed after the controls are made, since refresh() uses them without checking for null.
	subscriptions_.push_back(app_->settings.subscribe([guard](const AppSettings &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

SoundsSettingsPane::~SoundsSettingsPane()
{
	// Dropped before the members and child widgets go; the guard in the callback covers a call
	// that comes later still.
	subscriptions_.clear();
}

void SoundsSettingsPane::refresh()
{
	const AppSettings s = app_->settings.get();
	{
		// setChecked() emits toggled when the value changes. Unblocked, that would write the
		// setting again and call refresh() from inside itself.
		const QSignalBlocker block(enabled_);
		enabled_->setChecked(s.soundsEnabled);
	}
	selectEntry(dtmfMode_, s.dtmfFeedbackMode);
	// With theme sounds off, the DTMF choice and the Test buttons are greyed out, but the stored
	// mode is kept and still shown.
	dtmfMode_->setEnabled(s.soundsEnabled);
	dtmfExplanation_->setText(qstr(dtmfFeedbackExplanation(s.dtmfFeedbackMode)));
	for (auto *test : tests_)
		test->setEnabled(s.soundsEnabled);
}

} // namespace rovuzo::ui
