/*
 * Builds the codec settings page with two tables, one for the global codec list and one for the
 * selected account's override. Each table edits a staged list held in the pane, and the card's
 * Save button hands that list to the app, while Revert loads it again from the stored state. The
 * override switch works differently: it updates the account list at once. Selecting another
 * account reloads the staged override, but a change to the account list refreshes only the picker
 * and the switch, so staged rows survive it.
 */
#include <rovuzo/ui/settings/settings_window.h>

#include "settings/settings_pane_controls.h"
#include "settings/settings_pane_kit.h"

#include <rovuzo/app/codecs/codecs_pane_rules.h>
#include <rovuzo/app/settings/settings_rules.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace rovuzo::ui {

namespace {

// A width of 0 means no fixed width, leaving the column free to stretch. The font is scaled from
// the label's own size, so 10 points becomes 8.5.
QLabel *tableHeading(const QString &text, int width, Qt::Alignment align)
{
	auto *l = new QLabel(text);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	f.setWeight(QFont::DemiBold);
	l->setFont(f);
	l->setForegroundRole(QPalette::PlaceholderText);
	l->setAlignment(align | Qt::AlignVCenter);
	l->setContentsMargins(2, 0, 2, 0);
	if (width > 0)
		l->setFixedWidth(width);
	return l;
}

// The widths 78 and 150 and the spacing of 12 repeat the numbers used for each row in fillRows().
// Change them together, or the headings no longer line up with their columns.
QWidget *codecTableHeader()
{
	auto *header = new QWidget;
	header->setObjectName(QStringLiteral("codecTableHeader"));
	auto *h = new QHBoxLayout(header);
	h->setContentsMargins(0, 0, 0, 0);
	h->setSpacing(12);
	h->addWidget(tableHeading(QStringLiteral("Codec"), 0, Qt::AlignLeft), 1);
	h->addWidget(tableHeading(QStringLiteral("Enabled"), 78, Qt::AlignHCenter));
	h->addWidget(tableHeading(QStringLiteral("Priority"), 150, Qt::AlignRight));
	return header;
}

QSpinBox *stepper(const QString &objectName, int min, int max, int step, const QString &accessibleName)
{
	return new Stepper(objectName, min, max, step, accessibleName);
}

QHBoxLayout *revertSaveRow(QPushButton *revert, QPushButton *save)
{
	auto *row = new QHBoxLayout;
	row->addStretch(1);
	row->addWidget(revert);
	row->addWidget(save);
	return row;
}

} // namespace

// Creates the widgets, connects them, subscribes, and only then loads the data, because the
// loading methods use the pickers, switches and row layouts made here.
CodecsSettingsPane::CodecsSettingsPane(PaneApp app, QWidget *parent) : QWidget(parent), app_(std::move(app))
{
	auto [outer, col] = scrolledCardColumn(this);
	(void)outer;

	auto *baseline = new SettingsCard(std::nullopt, "Global codec baseline", std::nullopt);
	baseline->setObjectName(QStringLiteral("codecBaselineCard"));
	baseline->body()->addWidget(codecTableHeader());
	// Holds only the codec rows. fillRows() empties and refills this layout, so the heading has to
	// stay outside it.
	baselineRows_ = new QVBoxLayout;
	baselineRows_->setSpacing(0);
	baseline->body()->addLayout(baselineRows_);
	auto *revertBaseline = new QPushButton(QStringLiteral("Revert"));
	revertBaseline->setObjectName(QStringLiteral("revertBaseline"));
	// In a dialog, Qt lets a push button with auto-default take the Return key. Turning it off
	// here and on the override card's buttons leaves Return to the baseline Save.
	revertBaseline->setAutoDefault(false);
	auto *saveBaseline = new QPushButton(QStringLiteral("Save"));
	saveBaseline->setObjectName(QStringLiteral("saveBaseline"));
	baseline->body()->addLayout(revertSaveRow(revertBaseline, saveBaseline));
	col->addWidget(baseline);

	auto *line = new SettingsCard(std::nullopt, "Per-account override", std::nullopt);
	line->setObjectName(QStringLiteral("codecOverrideCard"));
	auto *pickerRow = new QHBoxLayout;
	pickerRow->addWidget(new QLabel(QStringLiteral("Account")));
	accountPicker_ = new QComboBox;
	accountPicker_->setObjectName(QStringLiteral("codecAccount"));
	accountPicker_->setAccessibleName(QStringLiteral("Account"));
	accountPicker_->setFixedWidth(260);
	pickerRow->addWidget(accountPicker_);
	pickerRow->addStretch(1);
	line->body()->addLayout(pickerRow);
	overrideSwitch_ = new QCheckBox(QStringLiteral("Override global codecs for this account"));
	overrideSwitch_->setObjectName(QStringLiteral("codecOverride"));
	line->body()->addWidget(overrideSwitch_);
	// Wraps heading and rows in one widget, so the whole table can be shown or hidden with a
	// single call.
	overrideTable_ = new QWidget;
	overrideTable_->setObjectName(QStringLiteral("overrideTable"));
	auto *tableCol = new QVBoxLayout(overrideTable_);
	tableCol->setContentsMargins(0, 0, 0, 0);
	tableCol->setSpacing(8);
	tableCol->addWidget(codecTableHeader());
	overrideRows_ = new QVBoxLayout;
	overrideRows_->setSpacing(0);
	tableCol->addLayout(overrideRows_);
	line->body()->addWidget(overrideTable_);
	auto *revertOverride = new QPushButton(QStringLiteral("Revert"));
	revertOverride->setObjectName(QStringLiteral("revertOverride"));
	revertOverride->setAutoDefault(false);
	auto *saveOverride = new QPushButton(QStringLiteral("Save"));
	saveOverride->setObjectName(QStringLiteral("saveOverride"));
	saveOverride->setAutoDefault(false);
	line->body()->addLayout(revertSaveRow(revertOverride, saveOverride));
	col->addWidget(line);
	col->addStretch(1);
	// Return saves the baseline; the override card's Save is clicked.
	makeDefaultAction(this, saveBaseline);

	// Replacing the list is not enough, since the existing rows would go on showing the discarded
	// values; they are rebuilt as well.
	connect(revertBaseline, &QPushButton::clicked, this, [this] {
		baselinePrefs_ = app_->settings.get().globalCodecPrefs;
		fillRows(baselineRows_, baselinePrefs_, true);
	});
	connect(saveBaseline, &QPushButton::clicked, this, [this] { app_->saveGlobalCodecPrefs(baselinePrefs_); });
	// Only sets the selected id. The subscription to that id below does the reload, so a selection
	// made elsewhere in the app takes the same path.
	connect(accountPicker_, &QComboBox::activated, this, [this](int i) {
		app_->selectedAccountEditorId.set(accountPicker_->itemData(i).toString().toStdString());
	});
	// Works on a local copy of the accounts and publishes it only if switchCodecOverride returns a
	// list to stage. That list replaces any unsaved edits in the override table.
	connect(overrideSwitch_, &QCheckBox::toggled, this, [this](bool on) {
		auto lines = app_->accounts.get();
		auto staged = switchCodecOverride(
			lines, app_->selectedAccountEditorId.get(), on, app_->settings.get().globalCodecPrefs);
		if (staged) {
			overridePrefs_ = *staged;
			app_->accounts.set(lines);
			fillRows(overrideRows_, overridePrefs_, false);
		}
		// Runs in both cases. If nothing was staged, it puts the check box back to what the
		// accounts say, undoing the user's tick.
		refreshOverrideCard();
	});
	connect(revertOverride, &QPushButton::clicked, this, [this] { reloadOverride(); });
	// The id is read once, so the switch value and the codec list are saved for the same account.
	// The switch value comes from the account data, not from the check box.
	connect(saveOverride, &QPushButton::clicked, this, [this] {
		const std::string id = app_->selectedAccountEditorId.get();
		app_->setAccountCodecLine(id, codecOverrideSwitchValue(app_->accounts.get(), id), overridePrefs_);
	});

	QPointer<CodecsSettingsPane> guard(this);
	subscriptions_.push_back(app_->selectedAccountEditorId.subscribe([guard](const std::string &) {
		if (guard)
			guard->reloadOverride();
	}));
	// Leaves the rows alone on purpose: rebuilding them on any account change would throw away
	// edits not yet saved.
	subscriptions_.push_back(app_->accounts.subscribe([guard](const std::vector<SipAccount> &) {
		if (guard) {
			guard->refreshAccountPicker();
			guard->refreshOverrideCard();
		}
	}));

	baselinePrefs_ = app_->settings.get().globalCodecPrefs;
	fillRows(baselineRows_, baselinePrefs_, true);
	refreshAccountPicker();
	reloadOverride();
}

CodecsSettingsPane::~CodecsSettingsPane()
{
	subscriptions_.clear();
}

// Stages the selected account's codecs afresh, dropping unsaved edits. Serves the first load,
// Revert and a change of account.
void CodecsSettingsPane::reloadOverride()
{
	overridePrefs_ = overrideCodecsToStage(app_->accounts.get(), app_->selectedAccountEditorId.get());
	fillRows(overrideRows_, overridePrefs_, false);
	refreshAccountPicker();
	refreshOverrideCard();
}

void CodecsSettingsPane::refreshAccountPicker()
{
	const QSignalBlocker block(accountPicker_);
	accountPicker_->clear();
	for (const auto &a : app_->accounts.get())
		accountPicker_->addItem(qstr(a.name), qstr(a.id));
	// If no account has the selected id, findData gives -1 and the picker shows no selection.
	accountPicker_->setCurrentIndex(accountPicker_->findData(qstr(app_->selectedAccountEditorId.get())));
}

void CodecsSettingsPane::refreshOverrideCard()
{
	const bool on = codecOverrideSwitchValue(app_->accounts.get(), app_->selectedAccountEditorId.get());
	{
		// Without the blocker, setChecked would emit toggled and run the override handler, which
		// can publish the accounts and so lead back here.
		const QSignalBlocker block(overrideSwitch_);
		overrideSwitch_->setChecked(on);
	}
	overrideTable_->setVisible(on);
}

// Rebuilds one table from its staged list. The row handlers keep the address of the list, so it
// must outlive the rows; callers pass the pane's own members. Handlers find their codec by index
// and not by element address, so the list may reallocate, and their bounds checks cover one that
// has become shorter. After replacing a list, call this again so the rows match it.
void CodecsSettingsPane::fillRows(QVBoxLayout *rows, std::vector<CodecProfile> &list, bool baseline)
{
	clearLayout(rows);
	for (std::size_t i = 0; i < list.size(); ++i) {
		const CodecProfile &codec = list[i];
		const QString name = qstr(codec.displayName);
		auto *row = new QWidget;
		row->setObjectName(QStringLiteral("codecRow-") + qstr(codec.id()));
		auto *v = new QVBoxLayout(row);
		v->setContentsMargins(0, 12, 0, 12);
		v->setSpacing(8);

		auto *lineRow = new QHBoxLayout;
		lineRow->setSpacing(12);
		auto *nameBlock = new QVBoxLayout;
		nameBlock->setSpacing(2);
		auto *title = new QLabel(name);
		title->setObjectName(QStringLiteral("codecName"));
		QFont f = title->font();
		f.setWeight(QFont::DemiBold);
		title->setFont(f);
		nameBlock->addWidget(title);
		auto *sub = caption(qstr(codecCaption(codec.displayName)));
		sub->setObjectName(QStringLiteral("codecCaption"));
		nameBlock->addWidget(sub);
		lineRow->addLayout(nameBlock, 1);

		auto *enabled = new QCheckBox;
		enabled->setObjectName(QStringLiteral("codecEnabled"));
		enabled->setAccessibleName(name + QStringLiteral(" enabled"));
		enabled->setChecked(codec.enabled);
		auto *enabledBox = new QWidget;
		enabledBox->setFixedWidth(78);
		auto *eb = new QHBoxLayout(enabledBox);
		eb->setContentsMargins(0, 0, 0, 0);
		eb->addWidget(enabled, 0, Qt::AlignCenter);
		lineRow->addWidget(enabledBox);

		auto *priorityBox = new QWidget;
		priorityBox->setFixedWidth(150);
		auto *pb = new QHBoxLayout(priorityBox);
		pb->setContentsMargins(0, 0, 0, 0);
		pb->addStretch(1);
		auto *priorityText = caption(QString::number(codec.priority));
		priorityText->setObjectName(QStringLiteral("codecPriorityText"));
		priorityText->setWordWrap(false);
		priorityText->setFixedWidth(36);
		priorityText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
		QFont mono = priorityText->font();
		mono.setFamilies({QStringLiteral("monospace")});
		mono.setStyleHint(QFont::Monospace);
		priorityText->setFont(mono);
		auto *priority = stepper(QStringLiteral("codecPriority"), 0, 255, kCodecPriorityStep,
			name + QStringLiteral(" priority"));
		// Set before the handler is connected, so filling the row does not write to the list.
		priority->setValue(codec.priority);
		pb->addWidget(priorityText);
		pb->addWidget(priority);
		lineRow->addWidget(priorityBox);
		v->addLayout(lineRow);

		// Using the row as context ends the connection when the row is deleted, so handlers of old
		// rows cannot run after a rebuild.
		connect(enabled, &QCheckBox::toggled, row, [lp = &list, i](bool on) {
			if (i < lp->size())
				(*lp)[i].enabled = on;
		});
		connect(priority, &QSpinBox::valueChanged, row, [lp = &list, i, priorityText](int value) {
			if (i >= lp->size())
				return;
			(*lp)[i].priority = codecPriorityFromStepper(value);
			// Shows the priority as stored after codecPriorityFromStepper, which need not equal
			// the raw stepper value.
			priorityText->setText(QString::number((*lp)[i].priority));
		});

		if (codec.isOpus()) {
			auto *opus = new QHBoxLayout;
			opus->setSpacing(8);
			// The bitrate can be edited only in the global table; an override row shows a note in
			// its place.
			if (baseline) {
				auto *label = new QLabel(qstr(opusBitrateLabel(codec.maxBitrate)));
				label->setObjectName(QStringLiteral("opusBitrateText"));
				auto *bitrate = stepper(QStringLiteral("opusBitrate"), kOpusBitrateMin, kOpusBitrateMax,
					kOpusBitrateStep, QStringLiteral("Max bitrate"));
				// Clamped in 64 bits before the cast to int. The label keeps showing the staged
				// bitrate, and the list changes only when the user moves the stepper.
				bitrate->setValue(int(
					std::clamp<std::int64_t>(codec.maxBitrate, kOpusBitrateMin, kOpusBitrateMax)));
				connect(bitrate, &QSpinBox::valueChanged, row, [lp = &list, i, label](int value) {
					if (i >= lp->size())
						return;
					(*lp)[i].maxBitrate = value;
					label->setText(qstr(opusBitrateLabel(value)));
				});
				opus->addWidget(label);
				opus->addWidget(bitrate);
			} else {
				auto *note = caption(QStringLiteral("Opus bitrate is set in Settings, Codecs."));
				note->setWordWrap(false);
				note->setForegroundRole(QPalette::WindowText);
				note->setObjectName(QStringLiteral("opusBitrateNote"));
				opus->addWidget(note);
			}
			auto *channels = caption(QStringLiteral("Channels: Mono"));
			channels->setWordWrap(false);
			channels->setObjectName(QStringLiteral("opusChannels"));
			channels->setToolTip(QStringLiteral("Opus stereo is disabled in Rovuzo for now."));
			opus->addWidget(channels);
			opus->addStretch(1);
			v->addLayout(opus);
		}
		rows->addWidget(addRowSeparator(rowHasSeparator(i, list.size()), row));
	}
}

} // namespace rovuzo::ui
