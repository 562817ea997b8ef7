/*
 * Shows a small window on top of the others for each incoming call, with buttons to answer,
 * decline or dismiss. WindowCallPresenter passes requests to the coordinator, which keeps one
 * panel per call id and creates, raises or closes it; the panel's buttons act through
 * WindowActions. When the user closes a panel, its onClose callback tells the coordinator to
 * forget it. When the coordinator closes one itself, it clears that callback first, so the two
 * paths never handle the same panel twice.
 */
#include <rovuzo/ui/incoming_call_popup.h>

#include <rovuzo/app/app_state.h>
#include <rovuzo/app/call_card_rules.h>
#include <rovuzo/app/key_rules.h>
#include <rovuzo/ui/call_cards.h>
#include <rovuzo/ui/design_kit.h>
#include <rovuzo/ui/window_actions.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace rovuzo::ui {

IncomingCallPanel::IncomingCallPanel(int callId, std::shared_ptr<AppState> app, std::shared_ptr<WindowActions> actions)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
			       Qt::CustomizeWindowHint),
      callId_(callId)
{
	setObjectName(QStringLiteral("incomingCallPanel:%1").arg(callId));
	setWindowTitle(QStringLiteral("Incoming call"));
	setFixedSize(440, 260);
	setAttribute(Qt::WA_ShowWithoutActivating, false);

	// The call is read once, while the panel is built. If it has already gone, the panel has only
	// its heading and buttons.
	auto call = app->call(callId);
	CallListInputs in;
	in.accounts = app->accounts.get();
	if (call)
		in.calls = {*call};
	auto *col = new QVBoxLayout(this);
	col->setContentsMargins(20, 20, 20, 20);
	col->setSpacing(10);
	auto *heading = new HeadingLabel(QStringLiteral("Incoming call"), HeadingLevel::window);
	heading->setForegroundRole(QPalette::PlaceholderText);
	col->addWidget(heading);
	if (call) {
		auto look = callCardLook(*call, in);
		auto *title = new QLabel(qstr(look.title));
		title->setObjectName(QStringLiteral("caller"));
		QFont f = title->font();
		f.setPointSizeF(f.pointSizeF() * 1.5);
		f.setBold(true);
		title->setFont(f);
		title->setAccessibleName(qstr(look.accessibilityLabel));
		const auto &mark = look.unverifiedMark;
		// The mark goes to one label only: with besideNumberLine set the title gets none and the
		// number line gets it, otherwise the other way round.
		const bool markBesideNumber = mark && mark->besideNumberLine;
		col->addWidget(withUnverifiedMark(title, markBesideNumber ? std::nullopt : mark));
		if (look.numberLine) {
			auto *l = new QLabel(qstr(*look.numberLine));
			l->setObjectName(QStringLiteral("number"));
			l->setForegroundRole(QPalette::PlaceholderText);
			col->addWidget(withUnverifiedMark(l, markBesideNumber ? mark : std::nullopt));
		}
		if (look.addressLine) {
			auto *l = new QLabel(qstr(*look.addressLine));
			l->setObjectName(QStringLiteral("address"));
			l->setForegroundRole(QPalette::PlaceholderText);
			col->addWidget(l);
		}
	}
	col->addStretch();
	auto *buttons = new QHBoxLayout;
	buttons->setSpacing(12);
	auto *dismiss = new QPushButton(QStringLiteral("Dismiss"));
	dismiss->setObjectName(QStringLiteral("dismiss"));
	auto *decline = new QPushButton(QStringLiteral("Decline"));
	decline->setObjectName(QStringLiteral("decline"));
	auto *answer = new QPushButton(QStringLiteral("Answer"));
	answer->setObjectName(QStringLiteral("answer"));
	buttons->addWidget(dismiss);
	buttons->addStretch();
	buttons->addWidget(decline);
	buttons->addWidget(answer);
	col->addLayout(buttons);

	// Wraps a button's action. The call may have ended while the panel was open, in which case the
	// click does nothing. Otherwise the call gets the focus first, and the hook context is updated
	// if the focus moved, so that the action runs on the focused call.
	auto focusThen = [app, actions, callId](auto op) {
		return [app, actions, callId, op] {
			if (!app->hasCall(callId))
				return;
			if (app->focusedCallId() != callId) {
				app->setFocusedCallId(callId);
				actions->updateRemoteHookCallContext("call-focus-changed", false);
			}
			op();
		};
	};
	connect(answer, &QPushButton::clicked, this,
		focusThen([actions, callId] { actions->answer(callId, "answer"); }));
	connect(decline, &QPushButton::clicked, this,
		focusThen([actions, callId] { actions->decline(callId, "decline"); }));
	// Closes the panel only; the call is neither answered nor declined.
	connect(dismiss, &QPushButton::clicked, this, &QWidget::close);

	// Key events go to the child that has the focus before the panel's own event() could see them.
	// The loop comes last because it finds only children that already exist.
	for (auto *child : findChildren<QWidget *>())
		child->installEventFilter(this);
}

namespace {

// Tells whether a key event must go no further. Qt sends ShortcutOverride ahead of the key press,
// so both are tested; other events pass. The decision itself is made by incomingPanelSwallows.
bool swallowed(QEvent *event)
{
	if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
		return false;
	auto *key = static_cast<QKeyEvent *>(event);
	const int k = key->key();
	const bool confirmKey = k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space || k == Qt::Key_Escape;
	const auto m = key->modifiers();
	// Filled by position, so the order shift, control, alt, meta has to match the struct.
	KeyModifiers mods{m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier),
		m.testFlag(Qt::MetaModifier)};
	return incomingPanelSwallows(mods, false, confirmKey);
}

} // namespace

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
		// The callback is moved out and cleared before it runs, so it runs at most once and is not
		// destroyed while running, even if it drops the panel.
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
	// The panels are destroyed with the map, and none of them should call back into a coordinator
	// that is going away.
	for (auto &[id, panel] : panels_)
		panel->onClose = nullptr;
}

void IncomingCallPopupCoordinator::show(int callId)
{
	// A second request for the same call brings the existing panel forward.
	if (auto it = panels_.find(callId); it != panels_.end()) {
		it->second->raise();
		it->second->activateWindow();
		return;
	}
	auto panel = std::make_unique<IncomingCallPanel>(callId, app_, actions_);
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
			// The panel is still inside its closeEvent here. Erasing the entry while it owned the
			// panel would delete it on the spot, so ownership is released and the deletion left to
			// the event loop.
			it->second.release()->deleteLater();
			self->panels_.erase(it);
		}
	};
	IncomingCallPanel *shown = panel.get();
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
	// The entry goes first, so panel() no longer finds the call while its window closes. The
	// deletion is again deferred, as this may be reached from a click on one of the panel's own
	// buttons.
	panels_.erase(it);
	panel->onClose = nullptr;
	panel->close();
	panel.release()->deleteLater();
}

// The coordinator keeps ownership; the pointer must not be held beyond the panel's closing.
IncomingCallPanel *IncomingCallPopupCoordinator::panel(int callId) const
{
	auto it = panels_.find(callId);
	return it == panels_.end() ? nullptr : it->second.get();
}

// Until this is called, the three methods below do nothing.
void WindowCallPresenter::attach(IncomingCallPopupCoordinator *coordinator, std::shared_ptr<WindowActions> actions)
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
	if (actions_)
		actions_->announce(text);
}

} // namespace rovuzo::ui
