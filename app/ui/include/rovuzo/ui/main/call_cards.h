// The calls section of the main window: one card per live call, rebuilt only
// when its render key changes, then the outcome cards of ended calls, or the
// "No calls" empty state.
#pragma once

#include <rovuzo/app/calls/call_card_rules.h>
#include <rovuzo/app/model/app_state_types.h>
#include <rovuzo/ui/design/design_kit.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace rovuzo::ui {

// What a card's controls do; the window supplies them.
struct CardHandlers {
	std::function<void(int callId, CardControl control)> perform;
	// A tap on the card, or focus arriving on it.
	std::function<void(int callId, bool moveFocus)> focusCall;
	std::function<void(std::optional<WallTime> startedAt)> announceDuration;
	// The card's own "Hang Up" action: ends the call without moving focus.
	std::function<void(int callId)> endCall;
};

// The buttons of a card's action row in one of its three layouts, the first
// that fits the width drawn. Each layout's controls sit on its slots
// (actionSlots): a slot's button is made when first used and then kept.
// A layout's row is made when first shown or measured; the widths of rows
// already measured for the same controls and font are remembered, so a
// card whose widest row fits makes that row alone.
class ActionRow final : public QWidget {
	Q_OBJECT
public:
	ActionRow(const CardControlInputs &in, std::function<void(CardControl)> perform, QWidget *parent = nullptr);
	// Shows the controls for `in` on the buttons the rows made so far have
	// (retitled, enabled or disabled, shown or hidden); a slot used for the
	// first time gets its button. A row that does not fit its slots is built
	// anew.
	void apply(const CardControlInputs &in);
	ActionLayout shownLayout() const { return shown_; }
	// How many times a layout's row was built whole, its first making
	// included.
	int rowsBuilt() const { return rowsBuilt_; }
	// Whether the layout's row has been made.
	bool hasRow(ActionLayout layout) const;
	QSize sizeHint() const override;
	QSize minimumSizeHint() const override;

protected:
	void resizeEvent(QResizeEvent *) override;
	void showEvent(QShowEvent *) override;

private:
	struct Row {
		QWidget *widget = nullptr;
		// One entry per slot of the layout; a null widget until first used
		// (the spacer slot has none).
		std::vector<QWidget *> slotWidgets;
		std::vector<bool> made;
		std::vector<std::optional<ControlItem>> items;
		bool slotted = false;
	};
	void fill(ActionLayout layout, const std::vector<ControlItem> &items);
	void place(ActionLayout layout, std::size_t slot, const ControlItem &item);
	// The row of the layout, made first if need be (hidden unless `shown`).
	Row &made(ActionLayout layout, bool shown = false);
	// The size hint of the layout's row: the row's own once made, else the
	// one remembered for the same controls, else the row is made.
	QSize rowHint(ActionLayout layout);
	void choose(int width);
	CardControlInputs in_;
	std::function<void(CardControl)> perform_;
	std::map<ActionLayout, Row> rows_;
	ActionLayout shown_ = ActionLayout::full;
	int rowsBuilt_ = 0;
};

// "mm:ss" since the start, redrawn each second while shown.
// The call's running duration, right-aligned; it ticks once a second only
// while shown with a start time, and redraws only when its text changes. It
// draws the text itself at a fixed size (room for "0000:00"), so a tick never
// lays out the card again, and it is not exposed to accessibility (its
// button speaks the duration when pressed).
class CallDurationLabel final : public QWidget {
	Q_OBJECT
public:
	explicit CallDurationLabel(std::optional<WallTime> startedAt, QWidget *parent = nullptr);
	static QString text(std::optional<WallTime> startedAt, WallTime now);
	// The same start again changes nothing; another one updates the text and
	// restarts the ticking.
	void setStartedAt(std::optional<WallTime> startedAt);
	bool isTicking() const;
	const QString &displayedText() const { return displayed_; }
	QSize sizeHint() const override;
	QSize minimumSizeHint() const override { return sizeHint(); }

protected:
	void showEvent(QShowEvent *) override;
	void hideEvent(QHideEvent *) override;
	void paintEvent(QPaintEvent *) override;

private:
	void tick();
	void restartTimer();
	std::optional<WallTime> startedAt_;
	QTimer *timer_;
	QString displayed_ = QStringLiteral("00:00");
};

// The warning-toned "unverified" pill beside an unverified caller's number
// (or title), named "unverifiedMark", with the mark's accessible description.
StatusChip *makeUnverifiedMark(const CallerIdentityMark &mark, QWidget *parent = nullptr);
// `line` with the mark after it in one row, or `line` alone without a mark.
QWidget *withUnverifiedMark(QWidget *line, const std::optional<CallerIdentityMark> &mark);

class CallCard final : public QWidget {
	Q_OBJECT
public:
	CallCard(const ActiveCall &call, const CallListInputs &in, const CardHandlers &handlers,
		QWidget *parent = nullptr);
	int callId() const { return key_.id; }
	const CallCardRenderKey &key() const { return key_; }
	const CallCardLook &look() const { return look_; }
	// Takes a key and look that differ from the shown ones only in focus
	// (cardRedraw said restyle) and repaints the ring; nothing is rebuilt.
	void restyle(const CallCardRenderKey &key, const CallCardLook &look);
	// Takes a key and look with the same party as the shown ones (cardRedraw
	// said update): the chips, duration, transfer line, controls and ring
	// follow on the card's widgets; only a widget seen for the first time
	// (a chip, the transfer line, the action row) is made.
	void apply(const ActiveCall &call, const CallListInputs &in, const CallCardRenderKey &key,
		const CallCardLook &look);
	// The action row, once the card has shown one.
	ActionRow *actionRow() const { return actions_; }
	// The named accessibility actions, in order.
	const std::vector<ControlItem> &accessibilityActionItems() const { return a11yActions_; }
	void performAccessibilityAction(int index);
	// Builds the context menu (opened by a secondary click).
	std::unique_ptr<QMenu> makeContextMenu();

protected:
	void paintEvent(QPaintEvent *) override;
	void mousePressEvent(QMouseEvent *) override;
	void contextMenuEvent(QContextMenuEvent *) override;
	void focusInEvent(QFocusEvent *) override;

private:
	void showChips();
	void showTransferLine();
	void showActions(int callId);
	CallCardRenderKey key_;
	CallCardLook look_;
	QVBoxLayout *column_ = nullptr;
	QHBoxLayout *chipRow_ = nullptr;
	std::vector<StatusChip *> chips_;
	CallDurationLabel *duration_ = nullptr;
	QLabel *transfer_ = nullptr;
	ActionRow *actions_ = nullptr;
	CardControlInputs controls_;
	CardHandlers handlers_;
	std::optional<WallTime> startedAt_;
	std::vector<ControlItem> a11yActions_;
};

class OutcomeCardView final : public Panel {
	Q_OBJECT
public:
	OutcomeCardView(const CallOutcomeCard &card, std::function<void()> dismiss, QWidget *parent = nullptr);
};

class CallListView final : public QWidget {
	Q_OBJECT
public:
	explicit CallListView(CardHandlers handlers, QWidget *parent = nullptr);
	// Follows each card's call as cardRedraw says: keeps it, restyles it
	// (focus ring alone), updates it in place, or rebuilds it (a new party).
	// Cards that stay keep their place in the layout. New cards are shown
	// with the list laid out once for all.
	void refresh(const CallListInputs &in, const std::vector<CallOutcomeCard> &outcomes,
		std::function<void(int)> dismissOutcome);
	CallCard *card(int callId) const;
	std::vector<CallCard *> cards() const;
	// How many live cards were built since the list was made.
	int cardsBuilt() const { return built_; }
	// How many times a card was updated in place.
	int cardsUpdated() const { return updated_; }
	// How many times the list's order in its layout was changed.
	int layoutChanges() const { return layoutChanges_; }

private:
	CardHandlers handlers_;
	QVBoxLayout *list_;
	QWidget *empty_;
	std::vector<QPointer<CallCard>> cards_;
	std::vector<QPointer<QWidget>> outcomes_;
	std::vector<CallOutcomeCard> shownOutcomes_;
	int built_ = 0;
	int updated_ = 0;
	int layoutChanges_ = 0;
};

} // namespace rovuzo::ui
