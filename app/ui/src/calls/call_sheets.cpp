/*
 * Builds the dialogs that act on a call: choosing what happens to existing calls when a new one is
 * placed, blind transfer, picking a second call to merge with or transfer to, and live call
 * details. Each dialog reads the shared application state and sends its requests through the
 * window actions. The transfer, merge and info dialogs also subscribe to the call list and redraw
 * through their own refresh methods, so their labels and buttons follow calls that change or end
 * while they are open. The transfer and merge dialogs check their input again on submit, focus the
 * call, run the action, clear the state's prompt and then close.
 */
#include <rovuzo/ui/calls/call_sheets.h>

#include <rovuzo/app/calls/call_sheet_rules.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/shell/window_actions.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace rovuzo::ui {

namespace {

// Gives the sheet its outer layout. A width of 0 leaves the sheet's size alone, which
// CallInfoSheet relies on: it has already fixed itself at 600 by 680.
QVBoxLayout *sheetColumn(QDialog *sheet, int width)
{
	auto *col = new QVBoxLayout(sheet);
	col->setContentsMargins(20, 20, 20, 20);
	col->setSpacing(16);
	if (width > 0)
		sheet->setFixedWidth(width);
	return col;
}

// Push buttons inside a QDialog are auto-default unless told otherwise, so Return could press
// whichever one has the focus or comes first. Turning that off leaves Return to the button that
// buttonRow makes the default.
QPushButton *button(const QString &title, const QString &name)
{
	auto *b = new QPushButton(title);
	b->setObjectName(name);
	b->setAutoDefault(false);
	return b;
}

// Cancel and the sheet's default action at the right.
QHBoxLayout *buttonRow(QPushButton *cancel, QPushButton *action)
{
	auto *row = new QHBoxLayout;
	row->addStretch();
	row->addWidget(cancel);
	// A null action gives a row with Cancel alone and no default button.
	if (action) {
		action->setDefault(true);
		row->addWidget(action);
	}
	return row;
}

// Finds the label by the object name "value", so it has to be called before that label is renamed.
// The sheets below rename it to "currentCall" straight afterwards, and a second search on the same
// row would then find nothing.
QLabel *valueOf(MetricRow *row)
{
	return row->findChild<QLabel *>(QStringLiteral("value"));
}

// Small secondary text: 0.85 of the label's point size, so 10 pt becomes 8.5 pt. It wraps, since
// the sentences can be wider than the sheet.
QLabel *caption(const QString &text)
{
	auto *l = new QLabel(text);
	l->setWordWrap(true);
	l->setForegroundRole(QPalette::PlaceholderText);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	l->setFont(f);
	return l;
}

Published<std::vector<ActiveCall>> &callsOf(AppState &app)
{
	// The state hands the list out read-only; watching it changes nothing.
	return const_cast<Published<std::vector<ActiveCall>> &>(app.calls());
}

// Sets the focus first, so that the context update that follows runs with the new call already
// focused. The submit methods call this before their action.
void focusCall(AppState &app, WindowActions &actions, int callId)
{
	app.setFocusedCallId(callId);
	actions.updateRemoteHookCallContext("call-focus-changed", false);
}

} // namespace

OutgoingCallPolicySheet::OutgoingCallPolicySheet(const OutgoingCallPolicyPrompt &prompt, std::shared_ptr<AppState> app,
	std::shared_ptr<WindowActions> actions, QWidget *parent)
    : QDialog(parent), app_(std::move(app)), actions_(std::move(actions))
{
	setWindowTitle(QStringLiteral("New Call"));
	auto *col = sheetColumn(this, 460);
	col->addWidget(new SectionTitle(std::nullopt, "New Call",
		outgoingPolicySheetSubtitle(prompt.connectedCallCount), HeadingLevel::window));
	auto *surface = new Surface(Tone::accent, false, 16);
	surface->contentLayout()->setSpacing(12);
	surface->contentLayout()->addWidget(
		new MetricRow(QStringLiteral("Next destination"), qstr(prompt.target), Tone::neutral, true));
	auto *group = new QWidget;
	group->setObjectName(QStringLiteral("existingCalls"));
	group->setAccessibleName(QStringLiteral("Existing calls"));
	auto *radios = new QVBoxLayout(group);
	radios->setContentsMargins(0, 0, 0, 0);
	radios->addWidget(new QLabel(QStringLiteral("Existing calls")));
	auto *buttons = new QButtonGroup(group);
	// The choices and their order come from the rules; parallel starts out checked. Each button is
	// stored beside its policy so that the Call handler can map the checked button back to a
	// policy.
	for (const auto &choice : outgoingPolicyChoices()) {
		auto *r = new QRadioButton(qstr(choice.title));
		r->setObjectName(QStringLiteral("policy:") + qstr(kNewOutgoingCallPolicies.raw(choice.policy)));
		r->setChecked(choice.policy == NewOutgoingCallPolicy::parallel);
		buttons->addButton(r);
		radios->addWidget(r);
		choices_.emplace_back(choice.policy, r);
	}
	surface->contentLayout()->addWidget(group);
	remember_ = new QCheckBox(QStringLiteral("Use this as default"));
	remember_->setObjectName(QStringLiteral("rememberPolicy"));
	surface->contentLayout()->addWidget(remember_);
	col->addWidget(surface);

	auto *cancel = button(QStringLiteral("Cancel"), QStringLiteral("closeSheet"));
	auto *call = button(QStringLiteral("Call"), QStringLiteral("placeCall"));
	col->addLayout(buttonRow(cancel, call));
	connect(cancel, &QPushButton::clicked, this, [this] {
		app_->outgoingCallPolicyPrompt.set(std::nullopt);
		reject();
	});
	// Parallel is also the starting value here, so a policy is passed on even if no button is
	// checked. The tick in the remember box travels with it, and this handler leaves the prompt to
	// the action.
	connect(call, &QPushButton::clicked, this, [this] {
		auto policy = NewOutgoingCallPolicy::parallel;
		for (const auto &[p, r] : choices_)
			if (r->isChecked())
				policy = p;
		actions_->resolveOutgoingCallPolicyPrompt(policy, remember_->isChecked());
		accept();
	});
}

// The sheet keeps the call's id rather than the call itself, and looks it up in the current list
// at each refresh. The target field and the call list both lead to refresh, while the button and
// Return in the field both lead to submit.
BlindTransferSheet::BlindTransferSheet(
	int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions, QWidget *parent)
    : QDialog(parent), callId_(callId), app_(std::move(app)), actions_(std::move(actions))
{
	setWindowTitle(QStringLiteral("Blind Transfer"));
	auto *col = sheetColumn(this, 500);
	col->addWidget(new SectionTitle(std::string("Transfer"), "Blind Transfer", std::nullopt, HeadingLevel::window));
	auto *surface = new Surface(Tone::warning, false, 16);
	surface->contentLayout()->setSpacing(12);
	auto *current = new MetricRow(QStringLiteral("Current call"), QString(), Tone::neutral, true);
	current_ = valueOf(current);
	current_->setObjectName(QStringLiteral("currentCall"));
	surface->contentLayout()->addWidget(current);
	target_ = new QLineEdit;
	target_->setObjectName(QStringLiteral("transferTarget"));
	target_->setPlaceholderText(QStringLiteral("Number or URI"));
	target_->setAccessibleName(QStringLiteral("Transfer target"));
	surface->contentLayout()->addWidget(target_);
	col->addWidget(surface);
	auto *cancel = button(QStringLiteral("Cancel"), QStringLiteral("closeSheet"));
	transfer_ = button(QStringLiteral("Transfer Call"), QStringLiteral("transferCall"));
	col->addLayout(buttonRow(cancel, transfer_));

	connect(cancel, &QPushButton::clicked, this, [this] {
		app_->transferPrompt.set(std::nullopt);
		reject();
	});
	connect(transfer_, &QPushButton::clicked, this, &BlindTransferSheet::submit);
	connect(target_, &QLineEdit::returnPressed, this, &BlindTransferSheet::submit);
	connect(target_, &QLineEdit::textChanged, this, &BlindTransferSheet::refresh);
	// The subscription's callback goes through a QPointer, which turns null when the sheet is
	// destroyed, so a late call-list change does nothing instead of touching a deleted sheet.
	QPointer<BlindTransferSheet> guard(this);
	subscriptions_.push_back(callsOf(*app_).subscribe([guard](const auto &) {
		if (guard)
			guard->refresh();
	}));
	// Fills in the call's label and, as the field is still empty, disables Transfer until a target
	// is there.
	refresh();
}

// Runs at every show but fills only an empty field, so a destination already typed is kept.
// Setting the text emits textChanged, and through it refresh enables the button.
void BlindTransferSheet::showEvent(QShowEvent *e)
{
	QDialog::showEvent(e);
	// A number left in the dial field is offered as the destination.
	if (target_->text().isEmpty())
		target_->setText(qstr(trimmedTarget(app_->dialString.get())));
}

void BlindTransferSheet::refresh()
{
	current_->setText(qstr(sheetCallLabel(app_->callList(), callId_)));
	transfer_->setEnabled(!trimmedTarget(target_->text().toStdString()).empty());
}

// Return in the field arrives here even while the button is disabled, so the target is checked
// again; an empty one leaves the sheet open.
void BlindTransferSheet::submit()
{
	const std::string target = trimmedTarget(target_->text().toStdString());
	if (target.empty())
		return;
	focusCall(*app_, *actions_, callId_);
	actions_->blindTransfer(callId_, target);
	app_->transferPrompt.set(std::nullopt);
	accept();
}

// One class serves merging and attended transfer. The kind picks the texts, the source of the
// candidates, the prompt to clear and the action to run; picker, refresh and submit are shared.
CallChoiceSheet::CallChoiceSheet(
	Kind kind, int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions, QWidget *parent)
    : QDialog(parent), kind_(kind), callId_(callId), app_(std::move(app)), actions_(std::move(actions))
{
	const bool merge = kind == Kind::merge;
	setWindowTitle(merge ? QStringLiteral("Merge Calls") : QStringLiteral("Attended Transfer"));
	auto *col = sheetColumn(this, 500);
	col->addWidget(
		merge ? new SectionTitle(std::string("Conference"), "Merge Calls", std::nullopt, HeadingLevel::window)
		      : new SectionTitle(
				std::string("Transfer"), "Attended Transfer", std::nullopt, HeadingLevel::window));
	auto *surface = new Surface(Tone::accent, false, 16);
	surface->contentLayout()->setSpacing(12);
	auto *current = new MetricRow(QStringLiteral("Current call"), QString(), Tone::neutral, true);
	current_ = valueOf(current);
	current_->setObjectName(QStringLiteral("currentCall"));
	surface->contentLayout()->addWidget(current);
	pickerRow_ = new QWidget;
	auto *pick = new QHBoxLayout(pickerRow_);
	pick->setContentsMargins(0, 0, 0, 0);
	pick->addWidget(new QLabel(merge ? QStringLiteral("Merge with") : QStringLiteral("Transfer to call")));
	picker_ = new QComboBox;
	picker_->setObjectName(QStringLiteral("callChoice"));
	picker_->setAccessibleName(merge ? QStringLiteral("Merge with") : QStringLiteral("Transfer to call"));
	pick->addWidget(picker_, 1);
	surface->contentLayout()->addWidget(pickerRow_);
	none_ = caption(merge ? QStringLiteral("No other connected calls are available to merge.")
			      : QStringLiteral("No other connected calls are available for attended transfer."));
	none_->setObjectName(QStringLiteral("noCandidates"));
	surface->contentLayout()->addWidget(none_);
	col->addWidget(surface);
	auto *cancel = button(QStringLiteral("Cancel"), QStringLiteral("closeSheet"));
	submit_ = button(merge ? QStringLiteral("Merge Calls") : QStringLiteral("Transfer Call"),
		merge ? QStringLiteral("mergeCalls") : QStringLiteral("transferCall"));
	col->addLayout(buttonRow(cancel, submit_));

	// Each kind clears the prompt that belongs to it; attended transfer uses the same
	// transferPrompt as the blind transfer sheet.
	connect(cancel, &QPushButton::clicked, this, [this] {
		if (kind_ == Kind::merge)
			app_->mergePrompt.set(std::nullopt);
		else
			app_->transferPrompt.set(std::nullopt);
		reject();
	});
	connect(submit_, &QPushButton::clicked, this, &CallChoiceSheet::submit);
	// The activated signal comes only from a user's pick, not from setCurrentIndex, so refilling
	// the picker cannot overwrite the choice. The first entry carries no call id, so picking it
	// clears the choice.
	connect(picker_, &QComboBox::activated, this, [this](int index) {
		const QVariant id = picker_->itemData(index);
		choice_ = id.isValid() ? std::optional<int>(id.toInt()) : std::nullopt;
		refresh();
	});
	QPointer<CallChoiceSheet> guard(this);
	subscriptions_.push_back(callsOf(*app_).subscribe([guard](const auto &) {
		if (guard)
			guard->refresh();
	}));
	refresh();
}

// Worked out afresh at each call and not cached, so refresh and submit judge a choice by the calls
// as they are now.
std::vector<ActiveCall> CallChoiceSheet::candidates() const
{
	if (kind_ == Kind::merge)
		return app_->mergeCandidates(callId_);
	return attendedTransferCandidates(app_->callList(), callId_);
}

// A candidate is preselected only while nothing is chosen, so showing the sheet again keeps an
// earlier choice, provided refresh still finds it among the candidates.
void CallChoiceSheet::showEvent(QShowEvent *e)
{
	QDialog::showEvent(e);
	if (!choice_) {
		choice_ = preselectedCandidate(candidates());
		refresh();
	}
}

void CallChoiceSheet::refresh()
{
	const auto list = candidates();
	// A choice whose call left the candidates is cleared.
	choice_ = currentChoice(choice_, list);
	current_->setText(qstr(sheetCallLabel(app_->callList(), callId_)));
	{
		// Clearing and refilling moves the current index several times. Signals stay blocked until
		// the right entry is selected again, so nobody hears of the steps between.
		QSignalBlocker block(picker_);
		picker_->clear();
		picker_->addItem(QStringLiteral("Select a call"));
		// The call's id is stored as the entry's data, because positions shift as calls come and
		// go. With candidates 4 and 7, the entries are "Select a call", 4 and 7, and a choice of 7
		// is found at index 2.
		for (const auto &c : list)
			picker_->addItem(qstr(sheetCallLabel({c}, c.id())), c.id());
		picker_->setCurrentIndex(choice_ ? picker_->findData(*choice_) : 0);
	}
	// Exactly one of the two is visible: the picker when there are candidates, the explanation
	// when there are none.
	pickerRow_->setVisible(!list.empty());
	none_->setVisible(list.empty());
	submit_->setEnabled(choice_.has_value());
}

void CallChoiceSheet::submit()
{
	// The chosen call must still be a candidate now.
	refresh();
	if (!choice_)
		return;
	focusCall(*app_, *actions_, callId_);
	if (kind_ == Kind::merge) {
		actions_->merge(callId_, *choice_);
		app_->mergePrompt.set(std::nullopt);
	} else {
		actions_->attendedTransfer(callId_, *choice_);
		app_->transferPrompt.set(std::nullopt);
	}
	accept();
}

// Draws the call's overview and its statistics blocks. The overview follows the state through
// subscriptions; the statistics change only when a sample is asked for, on showing, by Refresh or
// by the two-second timer.
CallInfoSheet::CallInfoSheet(int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions,
	std::shared_ptr<MainQueue> timers, CurrentDevices devices, QWidget *parent)
    : QDialog(parent), callId_(callId), app_(std::move(app)), actions_(std::move(actions)), timers_(std::move(timers)),
      devices_(std::move(devices))
{
	setWindowTitle(QStringLiteral("Call Info"));
	setFixedSize(600, 680);
	auto *col = sheetColumn(this, 0);
	auto *header = new QHBoxLayout;
	header->addWidget(new SectionTitle(std::string("Call"), "Call Info", std::nullopt, HeadingLevel::window));
	header->addStretch();
	auto *close = button(QStringLiteral("Close"), QStringLiteral("closeSheet"));
	// Escape presses Close, so both end in the same reject.
	close->setShortcut(QKeySequence(Qt::Key_Escape));
	header->addWidget(close);
	col->addLayout(header);

	auto *scroll = new QScrollArea;
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
	// Long values wrap anywhere: the blocks keep to the sheet's width.
	scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
	auto *body = new QWidget;
	blocksLayout_ = new QVBoxLayout(body);
	blocksLayout_->setContentsMargins(0, 0, 0, 0);
	blocksLayout_->setSpacing(16);
	overview_ = new Surface(Tone::neutral, true, 16);
	overview_->setObjectName(QStringLiteral("callOverview"));
	overview_->contentLayout()->setSpacing(12);
	auto *chips = new QHBoxLayout;
	chips->setSpacing(8);
	stateChip_ = new StatusChip({"", Tone::neutral, std::nullopt});
	stateChip_->setObjectName(QStringLiteral("callStateChip"));
	autoChip_ = new StatusChip({"Auto refresh", Tone::accent, std::nullopt});
	autoChip_->setObjectName(QStringLiteral("autoRefreshChip"));
	chips->addWidget(stateChip_);
	chips->addWidget(autoChip_);
	chips->addStretch();
	overview_->contentLayout()->addLayout(chips);
	overviewRowsHost_ = new QWidget;
	overviewRows_ = new QVBoxLayout(overviewRowsHost_);
	overviewRows_->setContentsMargins(0, 0, 0, 0);
	overview_->contentLayout()->addWidget(overviewRowsHost_);
	blocksLayout_->addWidget(overview_);
	// The stretch stays the last item and keeps the blocks at the top. refreshBlocks inserts
	// between the overview at index 0 and this stretch.
	blocksLayout_->addStretch();
	scroll->setWidget(body);
	col->addWidget(scroll, 1);

	auto *footer = new QHBoxLayout;
	footer->setSpacing(12);
	auto *refresh = button(QStringLiteral("Refresh"), QStringLiteral("refreshStats"));
	autoRefresh_ = new QCheckBox(QStringLiteral("Auto refresh (2s)"));
	autoRefresh_->setObjectName(QStringLiteral("autoRefresh"));
	footer->addWidget(refresh);
	footer->addWidget(autoRefresh_);
	footer->addStretch();
	col->addLayout(footer);

	connect(close, &QPushButton::clicked, this, &QDialog::reject);
	connect(refresh, &QPushButton::clicked, this, &CallInfoSheet::refreshStats);
	connect(autoRefresh_, &QCheckBox::toggled, this, &CallInfoSheet::setAutoRefresh);

	QPointer<CallInfoSheet> guard(this);
	// The parameter is generic and ignored, so one callback fits publishers of different value
	// types. refreshOverview reads everything again from the state.
	auto later = [guard](const auto &) {
		if (guard)
			guard->refreshOverview();
	};
	subscriptions_.push_back(callsOf(*app_).subscribe(later));
	subscriptions_.push_back(app_->accounts.subscribe(later));
	subscriptions_.push_back(app_->audioProfiles.subscribe(later));
	subscriptions_.push_back(app_->selectedProfileId.subscribe(later));
	subscriptions_.push_back(app_->captureDevices.subscribe(later));
	subscriptions_.push_back(app_->playbackDevices.subscribe(later));
	// The device source is optional; without a watcher, the device rows are still redrawn whenever
	// one of the subscriptions above fires.
	if (devices_.watch)
		for (auto &s : devices_.watch([guard] {
			     if (guard)
				     guard->refreshOverview();
		     }))
			subscriptions_.push_back(std::move(s));
	refreshOverview();
	// Draws the blocks before any sample has been requested, so the sheet has its layout by the
	// time showEvent asks for the first one.
	refreshBlocks();
}

// Makes a device source from two published ids. Both functions keep references, so the published
// values must outlive every sheet that uses the result. The watcher passes on only that something
// changed; the sheet then fetches both ids through read.
CallInfoSheet::CurrentDevices CallInfoSheet::following(
	Published<std::int64_t> &capture, Published<std::int64_t> &playback)
{
	return {.read =
			[&capture, &playback] {
				return std::pair{capture.get(), playback.get()};
			},
		.watch =
			[&capture, &playback](std::function<void()> changed) {
				std::vector<Cancellable> s;
				s.push_back(capture.subscribe([changed](const std::int64_t &) { changed(); }));
				s.push_back(playback.subscribe([changed](const std::int64_t &) { changed(); }));
				return s;
			}};
}

// The flag is cleared first, so a timer callback that still holds its copy sees that the sheet is
// going away. The QPointer alone turns null only later, in the base class's destructor.
CallInfoSheet::~CallInfoSheet()
{
	*alive_ = false;
	stopAutoRefresh();
}

void CallInfoSheet::showEvent(QShowEvent *e)
{
	QDialog::showEvent(e);
	refreshStats();
}

// A hidden sheet asks the engine for no more samples; closing the sheet hides it and so ends the
// timer too.
void CallInfoSheet::hideEvent(QHideEvent *e)
{
	QDialog::hideEvent(e);
	stopAutoRefresh();
}

// The sample arrives through a callback, possibly after the sheet is gone, hence the guard. An
// answer without a sample replaces the earlier one as well, so old figures are not left standing.
void CallInfoSheet::refreshStats()
{
	QPointer<CallInfoSheet> guard(this);
	actions_->requestCallStats(callId_, [guard](std::optional<CallStats> stats) {
		if (!guard)
			return;
		guard->stats_ = std::move(stats);
		guard->refreshBlocks();
	});
}

void CallInfoSheet::setAutoRefresh(bool on)
{
	// Keeps the box and the timer in step. A call with true while the box is unticked only ticks
	// it; toggled then calls this again, the states match, and the timer starts once.
	if (autoRefresh_->isChecked() != on) {
		autoRefresh_->setChecked(on); // comes back here through toggled
		return;
	}
	// Any running timer ends before a new one starts, so switching on twice cannot leave two
	// timers asking for samples.
	stopAutoRefresh();
	if (on) {
		// The callback owns a share of the flag, so it can still read it after the sheet has been
		// destroyed.
		auto alive = alive_;
		QPointer<CallInfoSheet> guard(this);
		refreshTimer_ = timers_->every(std::chrono::seconds(2), std::chrono::seconds(2), [alive, guard] {
			if (*alive && guard)
				guard->refreshStats();
		});
	}
	// The "Auto refresh" chip is shown or hidden there, according to the box.
	refreshOverview();
}

// Does nothing when no timer is running, so the destructor, hideEvent and setAutoRefresh call it
// without checking first.
void CallInfoSheet::stopAutoRefresh()
{
	if (refreshTimer_) {
		refreshTimer_->cancel();
		refreshTimer_.reset();
	}
}

// Updates the tone and chips in place but builds the rows anew, since the Account row exists only
// when the call's account has a name.
void CallInfoSheet::refreshOverview()
{
	const auto look = callInfoOverview(app_->callList(), callId_, app_->accounts.get());
	overview_->setTone(look.tone);
	stateChip_->setLook({look.stateText, look.tone, std::nullopt});
	autoChip_->setVisible(autoRefresh_ && autoRefresh_->isChecked());
	const auto [capture, playback] =
		devices_.read ? devices_.read() : std::pair<std::int64_t, std::int64_t>{-1, -2};
	// Each entry is a label, its value and whether the value is shown monospaced, which here holds
	// for the remote party alone.
	std::vector<std::pair<QString, std::pair<QString, bool>>> rows;
	rows.push_back({QStringLiteral("Remote"), {qstr(look.remote), true}});
	if (look.accountName)
		rows.push_back({QStringLiteral("Account"), {qstr(*look.accountName), false}});
	rows.push_back({QStringLiteral("Audio Profile"),
		{qstr(audioProfileName(app_->audioProfiles.get(), app_->selectedProfileId.get())), false}});
	rows.push_back({QStringLiteral("Capture Device"),
		{qstr(currentDeviceName(app_->captureDevices.get(), capture)), false}});
	rows.push_back({QStringLiteral("Playback Device"),
		{qstr(currentDeviceName(app_->playbackDevices.get(), playback)), false}});
	// takeAt removes the item from the layout but deletes neither it nor its widget, so both are
	// deleted here. It returns null once the layout is empty, which ends the loop.
	while (auto *item = overviewRows_->takeAt(0)) {
		delete item->widget();
		delete item;
	}
	for (const auto &[label, value] : rows) {
		auto *row = new MetricRow(label, value.first, Tone::neutral, value.second, MetricRow::Wrap::anywhere);
		row->setObjectName(QStringLiteral("info:") + label);
		overviewRows_->addWidget(row);
	}
}

// Replaces all statistics blocks with ones made from the latest sample, or from none.
void CallInfoSheet::refreshBlocks()
{
	// Deleting a widget also takes it out of its layout, so afterwards only the overview and the
	// stretch remain.
	for (auto *w : blocks_)
		delete w;
	blocks_.clear();
	// The code below reads entries 0 to 3 without checking, so the rules must return at least four
	// blocks, with or without a sample.
	const auto blocks = callStatsBlocks(stats_);
	auto makeBlock = [](const StatsBlock &b) {
		auto *s = new Surface(Tone::neutral, false, 16);
		s->setObjectName(QStringLiteral("stats:") + qstr(b.eyebrow));
		s->contentLayout()->setSpacing(10);
		s->contentLayout()->addWidget(
			new SectionTitle(b.eyebrow, b.title, std::nullopt, HeadingLevel::section));
		for (const auto &r : b.rows) {
			auto *row = new MetricRow(
				qstr(r.label), qstr(r.value), Tone::neutral, r.monospaced, MetricRow::Wrap::anywhere);
			row->setObjectName(QStringLiteral("stat:") + qstr(r.label));
			s->contentLayout()->addWidget(row);
		}
		return s;
	};
	auto *pair = new QWidget;
	auto *side = new QHBoxLayout(pair);
	side->setContentsMargins(0, 0, 0, 0);
	side->setSpacing(16);
	side->addWidget(makeBlock(blocks[0]), 1, Qt::AlignTop);
	side->addWidget(makeBlock(blocks[1]), 1, Qt::AlignTop);
	// Three widgets hold the four blocks: the first two sit side by side inside the pair, and
	// deleting the pair deletes them with it.
	blocks_ = {pair, makeBlock(blocks[2]), makeBlock(blocks[3])};
	int at = 1; // after the overview
	// The pair lands at index 1 and the other two at 2 and 3, which pushes the stretch to 4.
	for (auto *w : blocks_)
		blocksLayout_->insertWidget(at++, w);
}

} // namespace rovuzo::ui
