/*
 * Shows a small always-on-top window for a ringing call and keeps it in step with the call list,
 * the accounts and the settings. The coordinator maps call ids to panels: it raises a panel
 * already shown, points a spare one at the new call, or builds one. A panel takes its texts and
 * states from incomingPopupLook() in refresh(), and changes that come close together are gathered
 * into one refresh by a zero timer. Its answer, decline and capture controls first make the call
 * the focused one, then hand over to WindowActions. A panel leaves by one of two paths:
 * closeRequested gives it back to the coordinator as a spare, while a plain window close runs
 * onClose, which deletes it.
 */
#include <rovuzo/ui/calls/incoming_call_popup.h>

#include <rovuzo/app/calls/call_card_rules.h>
#include <rovuzo/app/calls/dialer_rules.h>
#include <rovuzo/app/calls/key_rules.h>
#include <rovuzo/app/model/app_state.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/main/call_cards.h>
#include <rovuzo/ui/shell/window_actions.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace rovuzo::ui {

// A line of outside text (plain text) in at most `lines` lines of its width,
// broken at words or anywhere in a long word, and shortened with an ellipsis
// (in the middle or at the end) when it needs more; the whole text stays its
// tooltip and accessible name.
class FittedLabel final : public QLabel {
public:
	FittedLabel(int lines, Qt::TextElideMode mode) : lines_(lines), mode_(mode)
	{
		setTextFormat(Qt::PlainText);
		// The layout may give this label any width whatever the length of its text, so a long
		// caller name can't push the other widgets. The size hint is still there for code that
		// asks for it, such as follow().
		setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
		setMinimumWidth(1);
	}
	void setFullText(const QString &text)
	{
		full_ = text;
		setAccessibleName(text);
		refit();
	}
	const QString &fullText() const { return full_; }
	QSize sizeHint() const override
	{
		// The width is that of the whole text on one line, not of the shortened one, so shortening
		// never feeds back into the hint.
		return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
	}

protected:
	void resizeEvent(QResizeEvent *e) override
	{
		QLabel::resizeEvent(e);
		refit();
	}
	void changeEvent(QEvent *e) override
	{
		QLabel::changeEvent(e);
		if (e->type() == QEvent::FontChange)
			refit();
	}

private:
	// The text broken into lines of the width; none when it needs more.
	std::optional<QString> broken(const QString &text, int width) const
	{
		// Lays the text out without painting it, to learn where the lines would break at this
		// width.
		QTextLayout layout(text, font());
		QTextOption option;
		option.setWrapMode(lines_ > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
		layout.setTextOption(option);
		QStringList out;
		layout.beginLayout();
		for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
			line.setLineWidth(width);
			// Gives up on a line that stays too wide, or on one line too many. With lines_ at 2,
			// the third line finds two parts in out and ends the attempt.
			if (line.naturalTextWidth() > width || int(out.size()) == lines_) {
				layout.endLayout();
				return std::nullopt;
			}
			// The space a line breaks at belongs to that line's range. It is dropped because the
			// newline that joins the parts takes its place.
			QString part = text.mid(line.textStart(), line.textLength());
			while (!part.isEmpty() && part.back().isSpace())
				part.chop(1);
			out << part;
		}
		layout.endLayout();
		return out.join(QLatin1Char('\n'));
	}
	void refit()
	{
		const int width = contentsRect().width();
		QString shown = full_;
		if (width > 0 && !full_.isEmpty()) {
			const QFontMetrics fm(font());
			std::optional<QString> fitted = broken(full_, width);
			// Breaking at words leaves unused room at line ends, so a text cut to the full room
			// may still need too many lines. The room therefore shrinks by about one character per
			// try: width 200, two lines and an average of 8 give 400, 392, 384 and so on until it
			// fits. The step of at least 1 makes the loop end.
			for (int room = width * lines_; !fitted && room > 0; room -= std::max(1, fm.averageCharWidth()))
				fitted = broken(fm.elidedText(full_, mode_, room), width);
			// If no try fitted, the text is cut for a single line of the width.
			shown = fitted.value_or(fm.elidedText(full_, mode_, width));
		}
		// Setting the text can start a new layout and with it another resize and refit; an
		// unchanged text ends that here.
		if (shown != text())
			setText(shown);
		// The raw text: the application's tooltip guard shows it as plain text.
		const QString tip = shown == full_ ? QString() : full_;
		// A text that was only broken into lines differs from full_ by its newline, so it gets the
		// tooltip too.
		if (tip != tipSet_) {
			tipSet_ = tip;
			setToolTip(tip);
		}
	}

	const int lines_;
	const Qt::TextElideMode mode_;
	QString full_;
	// The tooltip last set, so that an equal one isn't set again.
	QString tipSet_;
};

namespace {

// Looks the call up alone, with the accounts, and returns its mark. The result is empty both for
// an unknown call and for one without a mark.
std::optional<CallerIdentityMark> markOf(const AppState &app, int callId)
{
	auto call = app.call(callId);
	if (!call)
		return std::nullopt;
	CallListInputs in;
	in.accounts = app.accounts.get();
	in.calls = {*call};
	return callCardLook(*call, in).unverifiedMark;
}

} // namespace

// The widgets are built once, but follow() may later point the panel at another call. That is why
// the handlers below read callId_ when they run instead of capturing the id.
IncomingCallPanel::IncomingCallPanel(int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
			       Qt::CustomizeWindowHint),
      callId_(callId), app_(std::move(app)), actions_(std::move(actions))
{
	setObjectName(QStringLiteral("incomingCallPanel:%1").arg(callId));
	setWindowTitle(QStringLiteral("Incoming call"));
	setFixedSize(440, 260);
	setAttribute(Qt::WA_ShowWithoutActivating, false);

	// The mark is built into the layout and refresh() doesn't change it, so show() reuses a panel
	// only for a call with an equal mark.
	mark_ = markOf(*app_, callId);
	const auto &mark = mark_;
	const bool markBesideNumber = mark && mark->besideNumberLine;
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(16, 16, 16, 16);
	col->setSpacing(12);
	auto *heading = new HeadingLabel(QStringLiteral("Incoming call"), HeadingLevel::window);
	QFont hf = heading->font();
	hf.setBold(true);
	heading->setFont(hf);
	col->addWidget(heading);
	title_ = new FittedLabel(2, Qt::ElideMiddle);
	title_->setObjectName(QStringLiteral("caller"));
	title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
	QFont f = title_->font();
	f.setPointSizeF(f.pointSizeF() * 1.5);
	f.setBold(true);
	title_->setFont(f);
	number_ = new FittedLabel(1, Qt::ElideMiddle);
	number_->setObjectName(QStringLiteral("number"));
	number_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	number_->setTextInteractionFlags(Qt::TextSelectableByMouse);
	address_ = new FittedLabel(1, Qt::ElideMiddle);
	address_->setObjectName(QStringLiteral("address"));
	address_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
	address_->setForegroundRole(QPalette::PlaceholderText);
	address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
	account_ = new FittedLabel(1, Qt::ElideRight);
	account_->setObjectName(QStringLiteral("account"));
	account_->setForegroundRole(QPalette::PlaceholderText);
	notice_ = new QLabel(QStringLiteral("This call is no longer ringing."));
	notice_->setObjectName(QStringLiteral("noLongerRinging"));
	notice_->setForegroundRole(QPalette::PlaceholderText);
	QFont cf = notice_->font();
	cf.setPointSizeF(cf.pointSizeF() * 0.85);
	notice_->setFont(cf);
	refresh(); // sets the texts before the mark measures them
	col->addWidget(withUnverifiedMark(title_, markBesideNumber ? std::nullopt : mark));
	col->addWidget(withUnverifiedMark(number_, markBesideNumber ? mark : std::nullopt));
	// Remembers which line has the mark beside it, so follow() can measure that line again for
	// another caller.
	if (mark)
		markedLine_ = markBesideNumber ? number_ : title_;
	col->addWidget(address_);
	col->addWidget(account_);
	col->addWidget(notice_);
	col->addStretch();

	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(10);
	answer_ = new QPushButton(QStringLiteral("Answer"));
	answer_->setObjectName(QStringLiteral("answer"));
	// "&&": a lone "&" would mark a shortcut key and not be shown.
	answerMerge_ = new QPushButton(QStringLiteral("Answer && Merge"));
	answerMerge_->setObjectName(QStringLiteral("answerAndMerge"));
	decline_ = new QPushButton(QStringLiteral("Decline"));
	decline_->setObjectName(QStringLiteral("decline"));
	capture_ = new QToolButton;
	capture_->setObjectName(QStringLiteral("capture"));
	capture_->setText(QStringLiteral("Capture"));
	capture_->setPopupMode(QToolButton::InstantPopup);
	// Left empty here; refresh() fills it for the default capture mode.
	capture_->setMenu(new QMenu(capture_));
	capture_->menu()->setObjectName(QStringLiteral("captureMenu"));
	auto *dismiss = new QPushButton(QStringLiteral("Dismiss"));
	dismiss->setObjectName(QStringLiteral("dismiss"));
	// The style makes a text button at least 80 px wide, and the five in the
	// fixed-width panel then squeeze "Answer & Merge" below its text. Each
	// keeps the room its text takes and gives up only the rest.
	for (auto *b : {answer_, answerMerge_, decline_, dismiss}) {
		b->setAutoDefault(false);
		const QStyle *style = b->style();
		// Measured with the mnemonic flag, "&&" counts as the single "&" that is drawn.
		b->setMinimumWidth(b->fontMetrics().size(Qt::TextShowMnemonic, b->text()).width() +
				   style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b) +
				   2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b));
	}
	buttons->addWidget(answer_);
	buttons->addWidget(answerMerge_);
	buttons->addWidget(decline_);
	buttons->addWidget(capture_);
	buttons->addStretch();
	buttons->addWidget(dismiss);
	col->addLayout(buttons);

	connect(answer_, &QPushButton::clicked, this, [this] {
		focusTheCall();
		actions_->answer(callId_, "popup-answer");
	});
	connect(answerMerge_, &QPushButton::clicked, this, [this] {
		focusTheCall();
		// This call takes no id. The focus set just before is what names the panel's call.
		actions_->answerAndMerge();
	});
	connect(decline_, &QPushButton::clicked, this, [this] {
		focusTheCall();
		actions_->decline(callId_, "popup-decline");
	});
	// Dismiss closes at once (the panel itself is deleted later); the call keeps ringing.
	connect(dismiss, &QPushButton::clicked, this, [this] {
		if (closeRequested)
			closeRequested();
		else
			close();
	});

	// The guard turns null when the panel is destroyed, so a late callback does nothing.
	QPointer<IncomingCallPanel> guard(this);
	auto later = [guard](const auto &) {
		if (guard)
			guard->scheduleRefresh();
	};
	auto &calls = const_cast<Published<std::vector<ActiveCall>> &>(app_->calls());
	subscriptions_.push_back(calls.subscribe([guard](const std::vector<ActiveCall> &list) {
		// The flag is also set on a spare panel by stopFollowing(), so call changes pass it by
		// until follow() clears the flag.
		if (!guard || guard->stoppedRinging_)
			return;
		// The panel goes once its call is gone or no longer rings; its
		// controls are disabled at once (once: later changes before the close
		// leave it as it is), other changes redraw once per turn.
		if (!incomingPopupLook(list, guard->callId_, {}).ringing) {
			guard->stoppedRinging_ = true;
			guard->refresh();
			guard->requestClose();
		} else {
			guard->scheduleRefresh();
		}
	}));
	subscriptions_.push_back(app_->accounts.subscribe(later));
	subscriptions_.push_back(app_->settings.subscribe(later));
	// Now that the buttons exist, this second run sets their states and fills the capture menu.
	refresh();

	// A key goes to the focused child first, so the children are filtered as well as the panel
	// itself. This has to stay after the last widget is made, or that widget would miss the
	// filter.
	for (auto *child : findChildren<QWidget *>())
		child->installEventFilter(this);
}

IncomingCallPanel::~IncomingCallPanel()
{
	// The guards above turn null only when the base class is destroyed, after the members are
	// gone. Ending the subscriptions first keeps callbacks away from a half-destroyed panel.
	subscriptions_.clear();
}

// Points a used panel at another ringing call. The new call must have the same mark as the one the
// panel was built for.
void IncomingCallPanel::follow(int callId)
{
	callId_ = callId;
	// Outdates a close still queued for the previous call.
	++shown_;
	setObjectName(QStringLiteral("incomingCallPanel:%1").arg(callId));
	stoppedRinging_ = false;
	refresh();
	if (markedLine_) {
		// As the mark's row measured the line when built.
		markedLine_->setMaximumWidth(QWIDGETSIZE_MAX);
		// The hint is the full text's width, so the limit fits the new caller rather than the
		// previous one.
		markedLine_->setMaximumWidth(markedLine_->sizeHint().width());
	}
	// The keyboard focus starts where it would on a new panel.
	if (QWidget *focused = focusWidget())
		focused->clearFocus();
}

// Turns the panel into a spare: call changes are ignored, a queued refresh finds its flag cleared,
// and a queued close finds another count.
void IncomingCallPanel::stopFollowing()
{
	stoppedRinging_ = true;
	refreshPending_ = false;
	++shown_;
}

void IncomingCallPanel::focusTheCall()
{
	// Set before the context update, so that the update runs with the new focus in place.
	app_->setFocusedCallId(callId_);
	actions_->updateRemoteHookCallContext("call-focus-changed", false);
}

void IncomingCallPanel::requestClose()
{
	// Queued, so the close runs after the update that asked for it.
	QPointer<IncomingCallPanel> guard(this);
	QTimer::singleShot(0, this, [guard, shown = shown_] {
		// If the count was 4 when the close was queued and the panel has since been put away, it
		// is now 5 or more, and the close must not hit the call shown next.
		if (!guard || guard->shown_ != shown)
			return;
		if (guard->closeRequested)
			guard->closeRequested();
		else
			guard->close();
	});
}

void IncomingCallPanel::scheduleRefresh()
{
	// One refresh per turn, however many changes came in it.
	if (refreshPending_)
		return;
	refreshPending_ = true;
	QPointer<IncomingCallPanel> guard(this);
	QTimer::singleShot(0, this, [guard] {
		// A direct refresh() in the meantime has cleared the flag, and the queued one is then
		// dropped.
		if (guard && guard->refreshPending_)
			guard->refresh();
	});
}

void IncomingCallPanel::refresh()
{
	refreshPending_ = false;
	const auto look = incomingPopupLook(app_->callList(), callId_, app_->accounts.get());
	title_->setFullText(qstr(look.title));
	number_->setFullText(qstr(look.numberLine.value_or("")));
	number_->setVisible(look.numberLine.has_value());
	address_->setFullText(qstr(look.addressLine.value_or("")));
	address_->setVisible(look.addressLine.has_value());
	account_->setFullText(qstr(look.accountLine.value_or("")));
	account_->setVisible(look.accountLine.has_value());
	notice_->setVisible(!look.ringing);
	// The constructor calls this once before the buttons exist; then only the labels are set.
	if (!answer_)
		return;
	answer_->setEnabled(look.ringing);
	answerMerge_->setVisible(look.canMerge);
	answerMerge_->setEnabled(look.ringing);
	decline_->setEnabled(look.ringing);
	capture_->setEnabled(look.ringing);
	// The entries act on the call shown when picked; they change only with
	// the default mode.
	const auto mode = app_->settings.get().sipCaptureDefaultContentMode;
	if (captureMenuMode_ == mode)
		return;
	captureMenuMode_ = mode;
	QMenu *menu = capture_->menu();
	// Clearing deletes the old actions, and their connections go with them.
	menu->clear();
	bool first = true;
	// Each entry must carry a capture mode, because it is read below without a check. The first
	// entry reports the "default" reason, the others a reason ending in their mode's title.
	for (const auto &e : captureMenuEntries(mode, "Answer with SIP Capture")) {
		QAction *a = menu->addAction(qstr(e.title));
		a->setObjectName(QStringLiteral("capture:") + qstr(e.title));
		const std::string reason = first ? std::string("popup-answer-capture-default")
						 : "popup-answer-capture-" + std::string(title(*e.capture));
		first = false;
		const auto capture = *e.capture;
		connect(a, &QAction::triggered, this, [this, reason, capture] {
			focusTheCall();
			actions_->answerWithSipCapture(callId_, reason, capture);
		});
	}
}

namespace {

// Tells whether a key event must stop here. Qt sends ShortcutOverride ahead of the key press, so
// both types get the same answer from incomingPanelSwallows().
bool swallowed(QEvent *event)
{
	if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
		return false;
	auto *key = static_cast<QKeyEvent *>(event);
	const int k = key->key();
	const bool confirmKey = k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space || k == Qt::Key_Escape;
	const auto m = key->modifiers();
	KeyModifiers mods{m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier),
		m.testFlag(Qt::MetaModifier)};
	return incomingPanelSwallows(mods, false, confirmKey);
}

} // namespace

// Handles the keys of the child widgets; event() does the same for keys sent to the panel itself.
bool IncomingCallPanel::eventFilter(QObject *, QEvent *event)
{
	return swallowed(event);
}

bool IncomingCallPanel::event(QEvent *event)
{
	if (swallowed(event))
		return true;
	return QWidget::event(event);
}

void IncomingCallPanel::closeEvent(QCloseEvent *event)
{
	QWidget::closeEvent(event);
	if (onClose) {
		// Moved out before the call, so the callback runs at most once even if closing comes round
		// again.
		auto run = std::move(onClose);
		onClose = nullptr;
		run();
	}
}

IncomingCallPopupCoordinator::IncomingCallPopupCoordinator(
	std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions)
    : app_(std::move(app)), actions_(std::move(actions))
{
}

IncomingCallPopupCoordinator::~IncomingCallPopupCoordinator()
{
	// Keeps the panels from calling back while the coordinator's own containers are being
	// destroyed.
	for (auto &[id, panel] : panels_)
		panel->onClose = nullptr;
	for (auto &spare : spares_)
		spare->onClose = nullptr;
}

void IncomingCallPopupCoordinator::show(int callId)
{
	if (auto it = panels_.find(callId); it != panels_.end()) {
		it->second->raise();
		it->second->activateWindow();
		return;
	}
	std::unique_ptr<IncomingCallPanel> panel;
	const auto mark = markOf(*app_, callId);
	// The newest spare is at the back, so the search starts there.
	for (auto it = spares_.rbegin(); it != spares_.rend(); ++it)
		if ((*it)->mark() == mark) {
			panel = std::move(*it);
			// A reverse iterator's base() is one element further on, so the next one's base() is
			// the match itself. With three spares and a match in the last, it.base() is the end
			// and std::next(it).base() is index 2. Erasing makes the iterator invalid, hence the
			// break.
			spares_.erase(std::next(it).base());
			break;
		}
	if (panel)
		panel->follow(callId);
	else
		panel = std::make_unique<IncomingCallPanel>(callId, app_, actions_);
	if (QScreen *screen = QApplication::primaryScreen()) {
		QRect r = panel->frameGeometry();
		r.moveCenter(screen->availableGeometry().center());
		panel->move(r.topLeft());
	}
	QPointer<IncomingCallPopupCoordinator> self(this);
	panel->onClose = [self, callId] {
		if (!self)
			return;
		// Closed by the user: forget the panel once its close is handled.
		if (auto it = self->panels_.find(callId); it != self->panels_.end()) {
			// The panel is still inside its own closeEvent(), so it is released from the map and
			// deleted on a later turn.
			it->second.release()->deleteLater();
			self->panels_.erase(it);
		}
	};
	// Used by Dismiss and by requestClose(). Unlike onClose, it ends in close(), which keeps the
	// panel.
	panel->closeRequested = [self, callId] {
		if (self)
			self->close(callId);
	};
	IncomingCallPanel *shown = panel.get();
	// The panel is entered before it is shown, so a close during show() already finds it.
	panels_[callId] = std::move(panel);
	shown->show();
	shown->raise();
	shown->activateWindow();
}

void IncomingCallPopupCoordinator::close(int callId)
{
	auto it = panels_.find(callId);
	if (it == panels_.end())
		return;
	std::unique_ptr<IncomingCallPanel> panel = std::move(it->second);
	panels_.erase(it);
	// Without this, the close below would run onClose, whose job is to forget and delete a panel.
	panel->onClose = nullptr;
	panel->close();
	// Kept for the next ringing call: a burst of calls then builds no panel
	// per call. It ignores the calls until it shows one again.
	panel->stopFollowing();
	constexpr std::size_t kSparePanels = 4;
	// The oldest spare is at the front. With four kept, a fifth panel pushes that one out.
	if (spares_.size() == kSparePanels) {
		spares_.front().release()->deleteLater();
		spares_.erase(spares_.begin());
	}
	spares_.push_back(std::move(panel));
}

// The coordinator keeps ownership; the result is null when no panel shows this call.
IncomingCallPanel *IncomingCallPopupCoordinator::panel(int callId) const
{
	auto it = panels_.find(callId);
	return it == panels_.end() ? nullptr : it->second.get();
}

void WindowCallPresenter::attach(IncomingCallPopupCoordinator *coordinator, std::weak_ptr<WindowActions> actions)
{
	coordinator_ = coordinator;
	actions_ = std::move(actions);
}

void WindowCallPresenter::showIncomingCallPopup(int callId, const std::string &)
{
	if (coordinator_)
		coordinator_->show(callId);
}

void WindowCallPresenter::closeIncomingCallPopup(int callId)
{
	if (coordinator_)
		coordinator_->close(callId);
}

void WindowCallPresenter::announce(const std::string &text)
{
	// The actions are held weakly, so an announcement after they are gone is dropped.
	if (auto actions = actions_.lock())
		actions->announce(text);
}

} // namespace rovuzo::ui
