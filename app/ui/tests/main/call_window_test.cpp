/*
 * Drives the main window, the design widgets and the incoming call panels through a shared
 * AppState and checks what they show and which actions they ask for. A test puts calls or other
 * values into the state, lets the event loop turn or forces a redraw, then reads widgets by object
 * name and compares the strings that RecordingActions collected. Many changes reach the widgets
 * only on a later turn, so looking before events have run shows the old picture; several tests
 * check just that. The helpers at the top build the calls that both fixtures use, with id 1
 * ringing and id 2 connected, and the expected action strings carry these ids.
 */
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/call_cards.h>
#include <rovuzo/ui/main/key_monitors.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <set>

namespace rovuzo::ui {
namespace {

using test::RecordingActions;
using test::spinUntil;

// Builds a call from the few fields the tests vary and fixes the rest. The party is whatever the
// caller leaves set: with no name the number stands as the title, and with neither the address
// does.
ActiveCall call(int id, CallDirection dir, CallState state, std::optional<std::string> name,
	std::optional<std::string> number, std::string uri)
{
	std::optional<WallTime> started;
	// Only a confirmed call has a start time. 83 seconds is 1 minute 23, so a spoken duration
	// keeps the prefix "1 minute, 2" up to 1 minute 29, which gives a slow run some seconds of
	// slack.
	if (state == CallState::confirmed)
		started = std::chrono::system_clock::now() - std::chrono::seconds(83);
	return ActiveCall(id, std::nullopt, dir, std::move(uri), std::move(name), std::move(number), state, true, false,
		false, started, false);
}

// Has both a name and a number, so its card shows the name as title and the number on a line of
// its own.
ActiveCall ringingCall()
{
	return call(1, CallDirection::incoming, CallState::ringing, std::string("Alice Example"),
		std::string("+4930123456"), "sip:+4930123456@pbx.example.org");
}
// Has neither name nor number, so the address is the title. The start time is taken anew on each
// call of this function; a test that needs an unchanged call must keep one copy.
ActiveCall connectedCall()
{
	return call(
		2, CallDirection::outgoing, CallState::confirmed, std::nullopt, std::nullopt, "sip:bob@example.org");
}

// Gives each test a shown, active window over its own state and recorder. Tests change the state
// through app_, never the cards directly, and read the outcome from the cards or from actions_.
class CallWindowTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		app_ = test::makeAppState(main_);
		test::configureLineInUse(*app_);
		window_ = std::make_unique<MainWindow>(app_, windows_, actions_);
		// Focus and shortcuts depend on the window being active. A fatal failure in SetUp makes
		// the test framework skip the test body, so no test runs on a window that never came up.
		ASSERT_TRUE(test::showActive(*window_));
	}
	// The window goes first, while the state, the actions and the registry it was built with still
	// exist.
	void TearDown() override { window_.reset(); }

	// Replaces the whole list of calls and lets the window catch up. The cards are rebuilt on a
	// later turn, not inside the state's own setCalls, so a test that wants to see the state
	// before the redraw must call app_->setCalls instead.
	void setCalls(std::vector<ActiveCall> calls)
	{
		app_->setCalls(std::move(calls));
		QApplication::processEvents();
		// A second pass picks up work that the first one may have left queued.
		QApplication::processEvents();
	}
	// Redraws and lets replaced widgets go.
	void settle()
	{
		window_->refreshNow();
		QApplication::processEvents();
		// Outside a running event loop, processEvents does not deliver deferred deletions. Sending
		// them by hand is what makes a QPointer to a replaced card turn null.
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	}
	// Gives null when the list has no card for the call. The pointer holds only until the next
	// redraw, since a card can be replaced; tests look it up again or keep a QPointer.
	CallCard *card(int id) const { return window_->callList().card(id); }
	QLineEdit *dialField() const { return window_->findChild<QLineEdit *>(QStringLiteral("dialField")); }
	// Grabs the window as people see it in use: no set-up banner may show.
	void saveInUseGrab(const QString &name)
	{
		auto *notice = window_->findChild<QLabel *>(QStringLiteral("lineNotice"));
		// A failed assertion leaves only this helper: the grab is skipped, but the calling test
		// runs on.
		ASSERT_NE(notice, nullptr);
		// Asks whether the notice would show inside the window, whatever the state of the window
		// itself.
		EXPECT_FALSE(notice->isVisibleTo(window_.get())) << name.toStdString() << ": a line is configured";
		for (auto *banner : window_->findChildren<QWidget *>(QStringLiteral("microphoneBanner")))
			EXPECT_FALSE(banner->isVisibleTo(window_.get())) << name.toStdString() << ": access is granted";
		test::saveGrab(*window_, name);
	}

	// Members are destroyed in reverse order, so the queue that the state was made with outlives
	// the state, and the window, declared last, would go first even without TearDown.
	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
	WindowRegistry windows_;
	std::unique_ptr<MainWindow> window_;
};

// Follows the focus from the dial field to the card of a ringing call and checks that the call
// keys are armed just as long as a call rings. A recorded entry reads as the action, the call's id
// and where it came from, as in "answer 1 answer".
TEST_F(CallWindowTest, RingingCallTakesFocusAndCtrlReturnAnswersItOnce)
{
	// Focus comes with the activation of the window, which the window system reports later, so the
	// test waits for it.
	ASSERT_TRUE(spinUntil([&] { return dialField()->hasFocus(); })) << "an idle window focuses the dial field";
	saveInUseGrab(QStringLiteral("main-window-idle"));

	setCalls({ringingCall()});
	// The test never chooses a focused call: id 1 has to come from the arrival of the ringing
	// call. The card is tested for null first because it may not exist yet while the wait is
	// running.
	ASSERT_TRUE(spinUntil([&] { return app_->focusedCallId() == 1 && card(1) && card(1)->hasFocus(); }));
	EXPECT_FALSE(dialField()->hasFocus());
	EXPECT_TRUE(callShortcutMonitorEnabled());
	saveInUseGrab(QStringLiteral("main-window-ringing"));

	// The call key wins over the Call menu's equal shortcut: one answer.
	QTest::keyClick(window_.get(), Qt::Key_Return, Qt::ControlModifier);
	// Lets a queued second trigger run before counting, so a double answer could not slip past the
	// check.
	QApplication::processEvents();
	EXPECT_EQ(actions_->matching("answer"), std::vector<std::string>{"answer 1 answer"});

	QTest::keyClick(window_.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
	EXPECT_EQ(actions_->matching("decline"), std::vector<std::string>{"decline 1 decline"});
	QTest::keyClick(window_.get(), Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier);
	// The modifiers must match exactly: one extra key held down and the count stays at one.
	EXPECT_EQ(actions_->matching("answer").size(), 1u) << "Ctrl+Alt+Return passes through";

	// Without a ringing call the keys are disarmed and ask nothing.
	setCalls({connectedCall()});
	// With only a connected call left, neither the call key nor the equal shortcut in the Call
	// menu may record an answer, so the count below is still the one from before.
	EXPECT_FALSE(callShortcutMonitorEnabled());
	QTest::keyClick(window_.get(), Qt::Key_Return, Qt::ControlModifier);
	EXPECT_EQ(actions_->matching("answer").size(), 1u);
}

// The menu bar's keys act for the whole program, as the menus do: typed
// while another of its windows (say the journal, into its search field) has
// the focus, they reach the calls all the same.
TEST_F(CallWindowTest, CallMenuKeysWorkWhileAnotherWindowHasTheFocus)
{
	setCalls({connectedCall()});
	QWidget other;
	// The field belongs to the other window, which lives on the stack and is gone before TearDown
	// ends the main window.
	auto *field = new QLineEdit(&other);
	other.resize(320, 80);
	ASSERT_TRUE(test::showActive(other));
	field->setFocus();
	ASSERT_TRUE(spinUntil([&] { return field->hasFocus(); }));

	// The text in keys is only for failure messages. The action is a prefix: the recorded string
	// may go on after it.
	struct Case {
		const char *keys;
		Qt::Key key;
		Qt::KeyboardModifiers modifiers;
		std::string action;
	};
	// The hold and end entries carry id 2, the only call there is, although the keys are typed in
	// a window that knows nothing of calls.
	const Case cases[] = {
		{"Ctrl+Shift+M", Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier, "muteAll"},
		{"Ctrl+Shift+O", Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, "hold 2"},
		{"Ctrl+Esc", Qt::Key_Escape, Qt::ControlModifier, "end 2"},
	};
	for (const Case &c : cases) {
		// Emptied for each key, so that a size of exactly one catches both a key that did nothing
		// and one that fired twice.
		actions_->calls.clear();
		QTest::keyClick(field, c.key, c.modifiers);
		QApplication::processEvents();
		ASSERT_EQ(actions_->calls.size(), 1u) << c.keys << " typed in another window";
		// Searching backwards from position 0 can match only at the start, so this asks whether
		// the string begins with the action.
		EXPECT_EQ(actions_->calls[0].rfind(c.action, 0), 0u) << c.keys << ": " << actions_->calls[0];
	}
	// The keys were taken as shortcuts and none of them left text in the field that had the focus.
	EXPECT_TRUE(field->text().isEmpty());
}

// The same digits mean two things, decided by the focus: on a card they are sent as tones, in the
// dial field they are text. The monitor's flag has to follow the focus both ways.
TEST_F(CallWindowTest, DigitsTypedOutsideTheDialFieldBecomeDTMF)
{
	setCalls({connectedCall()});
	ASSERT_TRUE(spinUntil([&] { return card(2) && card(2)->hasFocus(); }));
	EXPECT_TRUE(dtmfKeyMonitorEnabled());
	QTest::keyClicks(window_->focusWidget(), QStringLiteral("5#"));
	// A digit with Ctrl held is no tone. The list checked next therefore has two entries for three
	// key strokes.
	QTest::keyClick(window_->focusWidget(), Qt::Key_7, Qt::ControlModifier);
	EXPECT_EQ(actions_->matching("dtmf"), (std::vector<std::string>{"dtmf 5", "dtmf #"}));

	dialField()->setFocus();
	ASSERT_TRUE(spinUntil([&] { return dialField()->hasFocus(); }));
	// Once the dial field has the focus the monitor is disarmed: "12" ends up as text, and the
	// count of tones stays at the two sent before.
	EXPECT_FALSE(dtmfKeyMonitorEnabled());
	QTest::keyClicks(dialField(), QStringLiteral("12"));
	EXPECT_EQ(dialField()->text(), QStringLiteral("12"));
	EXPECT_EQ(actions_->matching("dtmf").size(), 2u);
	saveInUseGrab(QStringLiteral("main-window-in-call"));
}

// Checks titles, chips and controls of a ringing and a connected card side by side, then tries an
// action row alone at three widths.
TEST_F(CallWindowTest, CardsShowTitlesChipsAndTheControlsThatFitTheWidth)
{
	setCalls({ringingCall(), connectedCall()});
	ASSERT_TRUE(card(1) && card(2));
	// The ringing call would otherwise hold the focus. Moving it to call 2 leaves card 1
	// unfocused, which the click on Decline at the end relies on.
	app_->setFocusedCallId(2);
	window_->refreshNow();
	// The redraw may have replaced a card, so both are looked up afresh.
	ASSERT_TRUE(card(1) && card(2));
	saveInUseGrab(QStringLiteral("main-window-two-calls"));

	// Collects chips that are hidden as well. That is enough here, where the cards have not gone
	// through several states.
	auto chipTexts = [](QWidget *w) {
		std::vector<std::string> out;
		for (auto *chip : w->findChildren<StatusChip *>())
			out.push_back(chip->look().text);
		return out;
	};
	EXPECT_EQ(card(1)->findChild<QLabel *>(QStringLiteral("title"))->toolTip(), QStringLiteral("Alice Example"));
	EXPECT_EQ(chipTexts(card(1)), std::vector<std::string>{"Ringing"});
	EXPECT_EQ(card(2)->findChild<QLabel *>(QStringLiteral("title"))->toolTip(),
		QStringLiteral("sip:bob@example.org"));
	EXPECT_EQ(chipTexts(card(2)), std::vector<std::string>{"Connected"});
	EXPECT_NE(card(1)->findChild<QLabel *>(QStringLiteral("number")), nullptr);

	// The unfocused ringing card offers answer and decline; the focused call its row.
	ASSERT_NE(card(2)->findChild<ActionRow *>(), nullptr);
	CardControlInputs inputs{connectedCall(), false, true, true, "Mute all calls", {}};
	QWidget holder;
	auto *holderLayout = new QHBoxLayout(&holder);
	// Without margins the row gets the full width of the holder, so the widths in the table below
	// are the row's own.
	holderLayout->setContentsMargins(0, 0, 0, 0);
	// The control callback does nothing because only the layout is of interest. Adding the row to
	// the layout makes the holder its parent and owner.
	auto *row = new ActionRow(inputs, [](CardControl) {});
	holderLayout->addWidget(row);
	holder.show();
	struct Width {
		// The widths shrink from entry to entry, so each step needs an arrangement that the row
		// has not shown before.
		int width;
		ActionLayout want;
	} widths[] = {{1200, ActionLayout::full}, {420, ActionLayout::medium}, {200, ActionLayout::compact}};
	for (const auto &w : widths) {
		holder.resize(w.width, 60);
		// The resize and the layout that follows from it are finished by events, so the row
		// reports its new arrangement only after they ran.
		QApplication::processEvents();
		EXPECT_EQ(row->shownLayout(), w.want) << w.width;
		EXPECT_TRUE(row->hasRow(w.want)) << w.width << ": the row shown is made when first needed";
	}
	ASSERT_NE(card(1)->findChild<QPushButton *>(QStringLiteral("action:Answer")), nullptr);
	// The click on the unfocused card has two results: the decline is recorded, and the focus,
	// which was on call 2, moves to call 1.
	card(1)->findChild<QPushButton *>(QStringLiteral("action:Decline"))->click();
	EXPECT_EQ(actions_->matching("decline"), std::vector<std::string>{"decline 1 decline"});
	EXPECT_EQ(app_->focusedCallId(), 1) << "a card control focuses its call first";
}

// Counts how many cards were updated in place and how many were built while one value after
// another changes. The counters are read as differences from a starting value, since filling the
// list has already moved them.
TEST_F(CallWindowTest, OnlyCardsWhoseKeyChangedAreRedrawnAndOnlyANewPartyRebuildsOne)
{
	setCalls({ringingCall(), connectedCall()});
	// A QPointer becomes null when its card is deleted, so a later comparison never rests on a
	// dangling address.
	QPointer<CallCard> first = card(1), second = card(2);
	ASSERT_TRUE(first && second);
	const int built = window_->callList().cardsBuilt();
	const int updated = window_->callList().cardsUpdated();

	// The map is keyed by call id and names only call 2, so just that card has something new to
	// show and the update count rises by one.
	app_->transferStatusByCallId.set({{2, "Transferring to Carol"}});
	window_->refreshNow();
	EXPECT_EQ(card(1), first.data()) << "call 1 shows nothing new";
	EXPECT_EQ(card(2), second.data()) << "the transfer line is added to the card shown";
	EXPECT_EQ(window_->callList().cardsUpdated(), updated + 1);
	auto *transfer = card(2)->findChild<QLabel *>(QStringLiteral("transfer"));
	ASSERT_NE(transfer, nullptr);
	EXPECT_EQ(transfer->text(), QStringLiteral("Transferring to Carol"));
	EXPECT_FALSE(transfer->isHidden());

	// Redrawing with nothing changed touches nothing.
	window_->refreshNow();
	EXPECT_EQ(window_->callList().cardsUpdated(), updated + 1);

	// The global mute is on every card.
	app_->isMuted.set(true);
	window_->refreshNow();
	// One update came from the transfer line and two from the mute, which concerns both cards:
	// three in all. None of them built a card.
	EXPECT_EQ(window_->callList().cardsUpdated(), updated + 3);
	EXPECT_EQ(window_->callList().cardsBuilt(), built);

	// The transfer ends: its line goes.
	app_->transferStatusByCallId.set({});
	window_->refreshNow();
	// The label stays in the card and is only hidden, so it can still be found by name.
	EXPECT_TRUE(card(2)->findChild<QLabel *>(QStringLiteral("transfer"))->isHidden());

	// A call whose party shows itself differently gets a new card.
	auto named = connectedCall();
	// Only the name differs in what the party shows: the title goes from the address to "Bob
	// Example". That cannot be done in place, unlike the transfer and mute changes above.
	named.remoteDisplayName = "Bob Example";
	setCalls({ringingCall(), named});
	window_->refreshNow();
	// If the old card is already deleted, the pointer reads null. A plain pointer could be fooled
	// by a new card placed at the same address.
	EXPECT_NE(card(2), second.data());
	// Exactly one more: the card of call 1 was not built again.
	EXPECT_EQ(window_->callList().cardsBuilt(), built + 1);
	EXPECT_EQ(card(2)->findChild<QLabel *>(QStringLiteral("title"))->toolTip(), QStringLiteral("Bob Example"));
}

// The texts of the shown buttons of a card's action row, in order; "Name[n]"
// for a menu of n entries.
std::vector<std::string> shownControls(ActionRow *row)
{
	std::vector<std::string> out;
	const QString layout = row->shownLayout() == ActionLayout::full     ? QStringLiteral("full")
			       : row->shownLayout() == ActionLayout::medium ? QStringLiteral("medium")
									    : QStringLiteral("compact");
	// Each arrangement is a direct child of the row, named after its layout. Searching only direct
	// children keeps widgets deeper inside from matching the name.
	auto *shown = row->findChild<QWidget *>(layout, Qt::FindDirectChildrenOnly);
	// A missing row is returned as a text of its own, such as "no row full", so the comparison in
	// the test fails with a message that tells why.
	if (!shown || !shown->layout())
		return {"no row " + layout.toStdString()};
	for (int i = 0; i < shown->layout()->count(); ++i) {
		// A layout item that is a spacer or a nested layout has no widget and is passed over.
		// isHidden is true only for a widget that is itself hidden, not for one whose parent is.
		QWidget *w = shown->layout()->itemAt(i)->widget();
		if (!w || w->isHidden())
			continue;
		// Each tool button shown is taken to be a menu button and must have its menu set; the
		// number in brackets counts the menu's entries.
		if (auto *menuButton = qobject_cast<QToolButton *>(w))
			out.push_back(menuButton->text().toStdString() + "[" +
				      std::to_string(menuButton->menu()->actions().size()) + "]");
		else if (auto *button = qobject_cast<QPushButton *>(w))
			out.push_back(button->text().toStdString() + (button->isEnabled() ? "" : " (off)"));
	}
	return out;
}

// The card as drawn, with its running duration blanked (it may tick between
// two grabs).
QImage cardImage(CallCard &card)
{
	QImage image = card.grab().toImage();
	// A card whose call has no duration button is left as grabbed.
	if (auto *duration = card.findChild<QWidget *>(QStringLiteral("durationButton"))) {
		QPainter p(&image);
		const qreal scale = image.devicePixelRatio();
		// mapTo gives the button's corner in the card's coordinates, however deeply the button is
		// nested.
		const QRect r(duration->mapTo(&card, QPoint(0, 0)), duration->size());
		p.fillRect(QRectF(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale).toAlignedRect(),
			Qt::magenta);
	}
	return image;
}

// Walks one call through its states and checks each change twice: first that the card and its row
// are the same widgets with new content, then that a card built from nothing for that state has
// the same pixels. State left behind on a reused widget would show up in the second check.
TEST_F(CallWindowTest, ACardFollowsItsCallOnItsOwnWidgetsAndLooksAsIfBuiltAnew)
{
	// Keeps id, name, number and address the same in all steps. A change of the party would build
	// a new card and defeat the test.
	const auto at = [](CallState state, bool onHold = false, bool muted = false) {
		auto c = call(1, CallDirection::incoming, state, std::string("Alice Example"),
			std::string("+4930123456"), "sip:+4930123456@pbx.example.org");
		c.onHold = onHold;
		c.muted = muted;
		return c;
	};
	using Texts = std::vector<std::string>;
	// Each step's call is made once, here in the table. The followed and the fresh card thus show
	// the same call with the same start time.
	const struct Step {
		const char *name;
		ActiveCall call;
		std::map<int, std::string> transfers;
		Texts chips;
		Texts controls;
		std::string clicked; // the action of the first control
	} steps[] = {
		{"ringing", at(CallState::ringing), {}, {"Ringing"}, {"Answer", "Decline"}, "answer 1 answer"},
		{"connecting", at(CallState::connecting), {}, {"Connecting"}, {"Hang Up"}, "end 1 hangup"},
		{"connected", at(CallState::confirmed), {}, {"Connected"},
			{"Hold", "Mute", "Merge\u2026 (off)", "Blind Transfer\u2026", "Attended Transfer\u2026 (off)",
				"Hang Up"},
			"hold 1"},
		{"held-muted", at(CallState::confirmed, true, true), {}, {"On Hold", "Muted"},
			{"Resume", "Mute", "Merge\u2026 (off)", "Blind Transfer\u2026", "Attended Transfer\u2026 (off)",
				"Hang Up"},
			"hold 1"},
		{"transferring", at(CallState::confirmed), {{1, "Transfer requested"}}, {"Connected"},
			{"Hold", "Mute", "Merge\u2026 (off)", "Blind Transfer\u2026", "Attended Transfer\u2026 (off)",
				"Hang Up"},
			"hold 1"},
		{"ending", at(CallState::disconnected), {}, {"Disconnected"}, {"Hang Up"}, "end 1 hangup"},
	};
	// Puts the whole state of a step in place. The transfer map is replaced rather than added to,
	// so an empty one ends the transfer line of the step before.
	auto show = [&](const Step &step) {
		app_->transferStatusByCallId.set(step.transfers);
		setCalls({step.call});
		app_->setFocusedCallId(1);
		settle();
	};
	// The first step is only the starting point. The loop checks the five changes between
	// neighbours, from ringing to connecting up to transferring to ending.
	show(steps[0]);
	for (std::size_t i = 1; i < std::size(steps); ++i) {
		const Step &step = steps[i];
		SCOPED_TRACE(std::string(steps[i - 1].name) + " to " + step.name);
		QPointer<CallCard> shown = card(1);
		ASSERT_TRUE(shown);
		QPointer<ActionRow> row = shown->actionRow();
		ASSERT_TRUE(row);
		const int built = window_->callList().cardsBuilt();
		// The row keeps its own count of arrangements built, so a row that stayed but made its
		// buttons again is caught as well.
		const int rowsBuilt = row->rowsBuilt();
		const auto title = shown->findChild<QLabel *>(QStringLiteral("title"));

		show(step);
		// The rest of the round reads through the old pointer, so the test stops here if the card
		// was replaced.
		ASSERT_EQ(card(1), shown.data()) << "the card stays";
		EXPECT_EQ(window_->callList().cardsBuilt(), built);
		ASSERT_EQ(card(1)->actionRow(), row.data()) << "its action row stays";
		EXPECT_EQ(row->rowsBuilt(), rowsBuilt) << "no row is built anew";
		EXPECT_EQ(shown->findChild<QLabel *>(QStringLiteral("title")), title);
		Texts chips;
		// A reused card may hold a chip that it does not need in this state as a hidden widget, so
		// only the chips not hidden are compared.
		for (auto *chip : shown->findChildren<StatusChip *>())
			if (!chip->isHidden())
				chips.push_back(chip->look().text);
		EXPECT_EQ(chips, step.chips);
		EXPECT_EQ(row->shownLayout(), ActionLayout::full);
		EXPECT_EQ(shownControls(row), step.controls);
		auto *transfer = shown->findChild<QLabel *>(QStringLiteral("transfer"));
		// A card without a transfer label and one with a hidden label both count as showing no
		// transfer.
		EXPECT_EQ(transfer && !transfer->isHidden(), !step.transfers.empty());
		// Taken before the click below, which may change what the card shows.
		const QImage followed = cardImage(*shown);
		test::saveGrab(*shown, QStringLiteral("call-card-followed-") + QString::fromUtf8(step.name));
		// A click on a button that took another control performs that one.
		const auto before = actions_->calls.size();
		// The object name follows the control's present text: when the call is held, the button is
		// found as "action:Resume" although it recorded the same "hold 1" as "action:Hold".
		auto *first =
			shown->findChild<QPushButton *>(QString::fromStdString("action:" + step.controls.front()));
		ASSERT_NE(first, nullptr);
		first->click();
		// Exactly one new entry, so a reused button has not kept the action of its former control
		// beside the new one.
		ASSERT_EQ(actions_->calls.size(), before + 1);
		EXPECT_EQ(actions_->calls.back(), step.clicked);

		// The same call on a card built for it draws the same pixels.
		setCalls({});
		// The call must really leave the list and its card be deleted first. Otherwise show would
		// go on with the card just tested and compare it with itself.
		settle();
		show(step);
		ASSERT_NE(card(1), nullptr);
		// One card was built since the start of this round. It is also the card that the next
		// round follows.
		EXPECT_EQ(window_->callList().cardsBuilt(), built + 1);
		const QImage fresh = cardImage(*card(1));
		test::saveGrab(*card(1), QStringLiteral("call-card-built-") + QString::fromUtf8(step.name));
		// Compared on its own so that a failure tells a difference in size from one in drawing.
		EXPECT_EQ(followed.size(), fresh.size());
		EXPECT_TRUE(followed == fresh) << "the followed card looks as one built anew";
	}
}

// Counts the resizes a widget receives.
class ResizeCounter final : public QObject {
public:
	int resizes = 0;

protected:
	// Watches without taking part: the event is counted and passed on.
	bool eventFilter(QObject *, QEvent *e) override
	{
		if (e->type() == QEvent::Resize)
			++resizes;
		// Returning true would keep the event from the widget and change the layout under test.
		return false;
	}
};

// Adds ringing calls one at a time and checks after each that the dialer was not resized, then
// that the focused card can be seen.
TEST_F(CallWindowTest, ALongerCallListLeavesTheDialerAboveItAsItIs)
{
	auto *dialer = window_->findChild<QWidget *>(QStringLiteral("dialer"));
	ASSERT_NE(dialer, nullptr);
	const QSize size = dialer->size();
	// The counter ends before the window does. Qt forgets a destroyed filter object by itself, so
	// it need not be removed.
	ResizeCounter counter;
	dialer->installEventFilter(&counter);
	std::vector<ActiveCall> calls;
	for (int id = 1; id <= 6; ++id) {
		calls.push_back(call(id, CallDirection::incoming, CallState::ringing, std::nullopt, std::to_string(id),
			"sip:" + std::to_string(id) + "@pbx"));
		setCalls(calls);
		settle();
		// The count catches what the size check below cannot: a dialer that was resized and then
		// put back to its old size within one redraw.
		EXPECT_EQ(counter.resizes, 0) << id << " calls: the dialer was laid out at the content's old size";
		EXPECT_EQ(dialer->size(), size) << id << " calls";
	}
	// The focused card is in view below the dialer.
	auto *scroll = window_->findChild<QScrollArea *>();
	ASSERT_NE(scroll, nullptr);
	ASSERT_TRUE(app_->focusedCallId().has_value());
	CallCard *focused = card(*app_->focusedCallId());
	ASSERT_NE(focused, nullptr);
	// The card's rectangle is moved into the coordinates of the visible area, so containment means
	// that the whole card can be seen, not just a part.
	const QRect inView(focused->mapTo(scroll->viewport(), QPoint(0, 0)), focused->size());
	EXPECT_TRUE(scroll->viewport()->rect().contains(inView))
		<< "card at " << inView.y() << ".." << inView.bottom() << " in " << scroll->viewport()->height();
}

// A card needs the widths of all arrangements to choose one, but building all three for each card
// is waste. The second card with the same controls must do with the one it shows.
TEST_F(CallWindowTest, ACardMakesOnlyTheActionRowItShowsOnceTheOthersWereMeasured)
{
	// Both callers agree in everything but the id, so the second card has the same controls and
	// the same room as the first.
	const auto caller = [](int id) {
		return call(id, CallDirection::incoming, CallState::ringing, std::string("Carol Example"),
			std::string("+4930999"), "sip:+4930999@pbx.example.org");
	};
	// The first card with these controls measures its rows; the next one
	// in the same place makes only the row it shows.
	setCalls({ringingCall(), caller(7)});
	settle();
	// Call 8 takes the place of call 7. The new id means a new card, while call 1 stays where it
	// is.
	setCalls({ringingCall(), caller(8)});
	settle();
	ASSERT_TRUE(card(8) && card(8)->actionRow());
	ActionRow *row = card(8)->actionRow();
	EXPECT_EQ(row->shownLayout(), ActionLayout::full);
	EXPECT_TRUE(row->hasRow(ActionLayout::full));
	EXPECT_FALSE(row->hasRow(ActionLayout::medium));
	EXPECT_FALSE(row->hasRow(ActionLayout::compact));
	// The total agrees with the three checks above: the full row exists, the medium and the
	// compact one were never made.
	EXPECT_EQ(row->rowsBuilt(), 1);
	EXPECT_EQ(shownControls(row), (std::vector<std::string>{"Answer", "Decline"}));
}

// Checks that changes within one turn are gathered: the window builds cards for the last list, not
// for the twenty lists set in the loop.
TEST_F(CallWindowTest, ManyCallChangesInOneTurnRebuildTheListOnce)
{
	setCalls({connectedCall()});
	const int built = window_->callList().cardsBuilt();
	// A burst: calls arrive and go within one turn of the event loop.
	for (int id = 10; id < 30; ++id)
		app_->setCalls({connectedCall(), call(id, CallDirection::incoming, CallState::ringing, std::nullopt,
							 std::to_string(id), "sip:" + std::to_string(id) + "@pbx")});
	// The loop above uses the state's setCalls, not the helper of this fixture, which would run
	// the event loop after each change and so end the burst.
	EXPECT_EQ(window_->callList().cardsBuilt(), built) << "nothing is rebuilt per change";
	// The last id of the loop is 29. Its card appears once the gathered change is carried out.
	ASSERT_TRUE(spinUntil([&] { return card(29) != nullptr; }));
	// The last list only: the new call's card, and the connected call's once
	// as the focus moves to the ringing one.
	EXPECT_LE(window_->callList().cardsBuilt(), built + 2) << "only the last list is built";
	// Call 10 was in the first list only, so it is gone by the time the window looks. The
	// connected call was in each list and still has its card.
	EXPECT_EQ(card(10), nullptr);
	EXPECT_NE(card(2), nullptr);
}

// Ringing cards offer the same controls with and without the focus, so moving it between two of
// them must only change how they look.
TEST_F(CallWindowTest, AMovedFocusRingRestylesTheRingingCardsInPlace)
{
	const auto second = call(3, CallDirection::incoming, CallState::ringing, std::string("Carol"),
		std::string("+4930999"), "sip:+4930999@pbx.example.org");
	setCalls({ringingCall(), second});
	// Two calls are ringing, so the test sets the starting focus itself instead of relying on
	// which of them takes it.
	app_->setFocusedCallId(1);
	settle();
	QPointer<CallCard> first = card(1), other = card(3);
	ASSERT_TRUE(first && other);
	ASSERT_TRUE(first->look().focused);
	const int built = window_->callList().cardsBuilt();

	app_->setFocusedCallId(3);
	settle();
	EXPECT_EQ(window_->callList().cardsBuilt(), built) << "a ringing card keeps its controls as the focus moves";
	ASSERT_EQ(card(1), first.data());
	ASSERT_EQ(card(3), other.data());
	// The old card has to lose the ring as the new one gains it: both cards are updated though
	// neither is built.
	EXPECT_FALSE(card(1)->look().focused);
	EXPECT_TRUE(card(3)->look().focused);
	// The key is what the list compares to find changed cards, so it must move along with the
	// look.
	EXPECT_TRUE(card(3)->key().isFocused);
	test::saveGrab(window_->callList(), QStringLiteral("call-list-focus-moved-between-ringing-calls"));
}

// Counts layout changes apart from cards built: a card that is kept but taken out and put back
// would lose its place without any new card being built.
TEST_F(CallWindowTest, ACardThatStaysKeepsItsPlaceInTheListAsOthersComeAndGo)
{
	// Each call is made once and then reused, because making it again would give it another start
	// time. The lists below therefore differ only in which calls they hold.
	std::map<int, ActiveCall> made;
	auto connected = [&made](int id) {
		if (!made.count(id))
			made.emplace(id, call(id, CallDirection::outgoing, CallState::confirmed, std::nullopt,
						 std::nullopt, "sip:" + std::to_string(id) + "@example.org"));
		return made.at(id);
	};
	setCalls({connected(2), connected(4), connected(5)});
	settle();
	// Starting values: three cards have been built and placed by now.
	const int changes = window_->callList().layoutChanges();
	const int built = window_->callList().cardsBuilt();

	// A call arrives after the others and one before it ends: the others
	// are neither rebuilt nor moved in the layout.
	setCalls({connected(2), connected(4), connected(5), connected(6)});
	settle();
	setCalls({connected(2), connected(5), connected(6)});
	settle();
	// One more redraw with nothing new must not add to either count.
	window_->refreshNow();
	EXPECT_EQ(window_->callList().cardsBuilt(), built + 1) << "only the new call's card";
	EXPECT_EQ(window_->callList().layoutChanges(), changes + 1) << "only the new card is placed";
	// Laid out top to bottom in the calls' order, each shown.
	QApplication::processEvents();
	// Call 4, in the middle of the list, was the one to end, so the neighbours on both sides of it
	// are checked.
	ASSERT_TRUE(card(2) && card(5) && card(6));
	EXPECT_EQ(card(4), nullptr);
	// All cards are measured in the same list, so a bottom edge above the next top edge means that
	// they stand in order and do not overlap.
	EXPECT_LT(card(2)->geometry().bottom(), card(5)->geometry().top());
	EXPECT_LT(card(5)->geometry().bottom(), card(6)->geometry().top());
	for (auto *c : window_->callList().cards())
		EXPECT_TRUE(c->isVisible()) << c->callId();
}

// Reads the cards as assistive technology does, by name, description and named actions, and checks
// that these actions lead to the same recorded calls as the buttons and keys.
TEST_F(CallWindowTest, CardsAnswerToAccessibilityQueriesAndActions)
{
	setCalls({ringingCall(), connectedCall()});
	// Qt keeps the returned interface in its own cache, so the test does not delete it.
	QAccessibleInterface *ringingCard = QAccessible::queryAccessibleInterface(card(1));
	ASSERT_NE(ringingCard, nullptr);
	EXPECT_EQ(ringingCard->text(QAccessible::Name),
		QStringLiteral("Incoming call with Alice Example. Number +4930123456. Address "
			       "sip:+4930123456@pbx.example.org."));
	EXPECT_TRUE(
		ringingCard->text(QAccessible::Description).startsWith(QStringLiteral("Screen reader focus selects")));
	ASSERT_NE(ringingCard->actionInterface(), nullptr);
	// The list is compared in order. The last two, Answer and Decline, belong to the ringing call.
	EXPECT_EQ(ringingCard->actionInterface()->actionNames(),
		(QStringList{"Focus Call", "Hang Up", "Read Call Duration", "Info", "Answer", "Decline"}));
	ringingCard->actionInterface()->doAction(QStringLiteral("Answer"));
	EXPECT_EQ(actions_->matching("answer"), std::vector<std::string>{"answer 1 answer"});

	QAccessibleInterface *connectedCard = QAccessible::queryAccessibleInterface(card(2));
	// With neither name nor number the address stands for the party, and the name ends there,
	// without the number and address sentences of the other card.
	EXPECT_EQ(connectedCard->text(QAccessible::Name), QStringLiteral("Outgoing call with sip:bob@example.org."));
	connectedCard->actionInterface()->doAction(QStringLiteral("Hang Up"));
	EXPECT_EQ(actions_->matching("end"), std::vector<std::string>{"end 2 hangup"});
	connectedCard->actionInterface()->doAction(QStringLiteral("Read Call Duration"));
	auto spoken = actions_->matching("announce");
	ASSERT_EQ(spoken.size(), 1u);
	// The call started 83 seconds before it was made, so the text begins with "1 minute, 2". The
	// last digit is left open because time runs on during the test.
	EXPECT_EQ(spoken[0].rfind("announce Call duration, 1 minute, 2", 0), 0u) << spoken[0];

	// Headings: the calls section is a level-2 heading.
	bool found = false;
	// The result is gathered with an or, so the heading may stand anywhere in the outline.
	for (const auto &h : headingOutline(window_.get()))
		found = found || (h.title == "Calls" && h.level == HeadingLevel::section);
	EXPECT_TRUE(found);
	auto *calls = window_->findChild<HeadingLabel *>();
	ASSERT_NE(calls, nullptr);
	EXPECT_EQ(QAccessible::queryAccessibleInterface(calls)->role(), QAccessible::Heading);
}

// A caller that no trusted asserted identity vouched for carries the
// "unverified" mark beside its number (beside the title when the number is the
// title), on its card and in its panel, for sight and for assistive
// technology; a verified caller carries none, and the card follows a change.
TEST_F(CallWindowTest, UnverifiedCallerIsMarkedOnTheCardAndThePanel)
{
	auto spoofed = ringingCall();
	spoofed.callerUnverified = true;
	// Without a name the number is the title, so this card has to carry the mark beside the title
	// and not beside a number line.
	auto numberOnly =
		call(3, CallDirection::incoming, CallState::ringing, std::nullopt, std::string("200"), "sip:200@pbx");
	numberOnly.callerUnverified = true;
	auto verified = call(4, CallDirection::incoming, CallState::ringing, std::string("Carol"), std::string("300"),
		"sip:300@pbx");
	setCalls({spoofed, numberOnly, verified});
	ASSERT_TRUE(card(1) && card(3) && card(4));

	// Gives null when there is no mark, which is how an unmarked caller is told.
	auto mark = [](QWidget *w) { return w->findChild<StatusChip *>(QStringLiteral("unverifiedMark")); };
	// Beside means within the same parent widget, not a position in pixels. If the mark or the
	// line is missing the answer is no.
	auto besides = [&](QWidget *w, const char *line) {
		auto *m = mark(w);
		auto *l = w->findChild<QLabel *>(QLatin1String(line));
		return m && l && m->parentWidget() == l->parentWidget();
	};
	struct Case {
		int id;
		const char *beside; // none: no mark
	} cases[] = {{1, "number"}, {3, "title"}, {4, nullptr}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		// Call 4 must have no mark widget at all; a hidden one would fail this check too.
		if (!c.beside) {
			EXPECT_EQ(mark(card(c.id)), nullptr);
			continue;
		}
		ASSERT_NE(mark(card(c.id)), nullptr);
		EXPECT_TRUE(besides(card(c.id), c.beside));
		EXPECT_TRUE(mark(card(c.id))->isVisibleTo(card(c.id)));
		QAccessibleInterface *a = QAccessible::queryAccessibleInterface(mark(card(c.id)));
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("unverified"));
		EXPECT_EQ(a->text(QAccessible::Description), QString::fromUtf8(kUnverifiedCallerDescription));
		EXPECT_TRUE(QAccessible::queryAccessibleInterface(card(c.id))
				    ->text(QAccessible::Name)
				    .endsWith(QStringLiteral(". Caller ID unverified.")));
	}
	saveInUseGrab(QStringLiteral("main-window-unverified-caller"));

	// Panels are a second place that shows callers. Call 1 is marked and call 4 is not, so the two
	// panels cover both cases.
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	popups.show(4);
	ASSERT_NE(popups.panel(1), nullptr);
	EXPECT_TRUE(besides(popups.panel(1), "number"));
	EXPECT_EQ(mark(popups.panel(4)), nullptr);
	test::saveGrab(*popups.panel(1), QStringLiteral("incoming-call-panel-unverified"));

	// The engine vouches after all: the card is rebuilt without the mark.
	spoofed.callerUnverified = false;
	setCalls({spoofed, numberOnly, verified});
	settle();
	// The card was rebuilt for the change, so it is looked up again rather than kept from above.
	ASSERT_NE(card(1), nullptr);
	EXPECT_EQ(mark(card(1)), nullptr);
	// Call 3 is still unverified. Only the caller whose state changed loses the mark.
	EXPECT_NE(mark(card(3)), nullptr);
}

// Offers both capture modes for a connected call. Separators are left out of the comparison, which
// is about the entries and their order.
TEST_F(CallWindowTest, ContextMenuOffersTheOtherCaptureMode)
{
	setCalls({connectedCall()});
	auto menu = card(2)->makeContextMenu();
	QStringList titles;
	for (QAction *a : menu->actions())
		if (!a->isSeparator())
			titles << a->text();
	EXPECT_EQ(titles, (QStringList{QStringLiteral("Info\u2026"), "Mute this call", "Start SIP Capture (Default)",
				  "Start SIP Capture (Full + SDP)"}));
	// The last entry is the full capture; its recorded string names the call, the mode and the
	// place it was chosen in.
	menu->actions().last()->trigger();
	EXPECT_EQ(actions_->matching("capture"), std::vector<std::string>{"capture 2 full live-context-Full + SDP"});
	menu->actions().first()->trigger();
	// The Info entry calls no action. It writes a prompt for call 2 into the state.
	EXPECT_EQ(app_->callInfoPrompt.get(), CallInfoPrompt{2});
}

// The menu is a child of its card, so a card removed under an open menu takes the menu with it.
// Both must be gone afterwards without the test touching either again.
TEST_F(CallWindowTest, ACallEndingWhileItsContextMenuIsOpenTakesTheMenuAlong)
{
	setCalls({connectedCall()});
	QPointer<CallCard> shownCard = card(2);
	ASSERT_NE(shownCard, nullptr);
	// The far end hangs up while the menu is open.
	QTimer::singleShot(0, window_.get(), [this] {
		// Sets the state directly and settles at once, so the card is removed and deleted within
		// this one callback.
		app_->setCalls({});
		settle();
	});
	const QPoint at = shownCard->rect().center();
	QContextMenuEvent open(QContextMenuEvent::Mouse, at, shownCard->mapToGlobal(at));
	QApplication::sendEvent(shownCard, &open);
	// Sending the event must return with the menu still open; the search on the card also shows
	// that the menu is its child. A card already gone gives null instead of being used.
	QPointer<QMenu> menu = shownCard ? shownCard->findChild<QMenu *>(QStringLiteral("callContextMenu")) : nullptr;
	EXPECT_NE(menu, nullptr) << "the menu is open";
	// The timer was queued earlier but fires only when events are processed, here at the latest.
	// The call thus ends while the menu is open.
	settle();
	EXPECT_EQ(shownCard, nullptr);
	EXPECT_EQ(menu, nullptr);
}

TEST_F(CallWindowTest, OutcomeCardsFollowTheLiveCardsOrReplaceTheEmptyState)
{
	auto *empty = window_->findChild<QWidget *>(QStringLiteral("callsEmpty"));
	ASSERT_NE(empty, nullptr);
	// No call has been set, so the window starts with the picture for an empty list.
	EXPECT_TRUE(empty->isVisible());
	CallOutcomeCard outcome;
	outcome.callId = 9;
	outcome.direction = CallDirection::incoming;
	outcome.label = "Missed";
	app_->callOutcomeCards.set({outcome});
	window_->refreshNow();
	// An outcome card counts as content: the empty state gives way although there is still no live
	// call.
	EXPECT_FALSE(empty->isVisible());
	auto *view = window_->findChild<QWidget *>(QStringLiteral("outcomeCard:9"));
	ASSERT_NE(view, nullptr);
	// The outcome has neither name nor number, so the party is read out as "unknown".
	EXPECT_EQ(view->accessibleName(), QStringLiteral("Incoming call with unknown. Missed."));
	view->findChild<QPushButton *>(QStringLiteral("dismiss"))->click();
	EXPECT_EQ(actions_->matching("dismissOutcome"), std::vector<std::string>{"dismissOutcome 9 button"});
}

TEST_F(CallWindowTest, BannersAppearInOrderAndAct)
{
	// Returns the names of the banners shown, in the order in which they are children of the
	// content widget. Only direct children count, and the names must end in "Banner", so other
	// surfaces are left out.
	auto banners = [&] {
		std::vector<std::string> names;
		auto *content = window_->findChild<QWidget *>(QStringLiteral("content"));
		for (auto *w : content->findChildren<Surface *>(Qt::FindDirectChildrenOnly))
			if (w->isVisibleTo(content) && w->objectName().endsWith(QStringLiteral("Banner")))
				names.push_back(w->objectName().toStdString());
		return names;
	};
	app_->microphoneAccessState.set(MicrophoneAccessState::authorized);
	settle();
	// Access is granted and nothing is wrong, so no banner shows. This is the ground the later
	// checks start from.
	EXPECT_TRUE(banners().empty());

	app_->transientCallStatus.set("Call failed: 486 Busy Here");
	app_->microphoneAccessState.set(MicrophoneAccessState::restricted);
	// Even an empty text is an error here, since it is the presence of a value that brings up the
	// issue banner. It goes away only when the value is taken back below.
	app_->profileError.set(std::string());
	settle();
	EXPECT_EQ(banners(), (std::vector<std::string>{"callStatusBanner", "microphoneBanner", "issueBanner"}));
	EXPECT_EQ(window_->findChild<QPushButton *>(QStringLiteral("requestMicrophoneAccess")), nullptr)
		<< "restricted shows the denied banner";
	window_->findChild<QPushButton *>(QStringLiteral("dismissCallStatus"))->click();
	window_->findChild<QPushButton *>(QStringLiteral("openPrivacySettings"))->click();
	EXPECT_EQ(actions_->matching("dismissStatus"), std::vector<std::string>{"dismissStatus button"});
	EXPECT_EQ(actions_->matching("privacy"), std::vector<std::string>{"privacy Privacy_Microphone microphone"});

	// Start-up notices stand apart from the issue line, as plain text, until
	// dismissed.
	app_->startupNotices.set(
		{"config.ini could not be read in full: 1 line was left out (line 7). Rovuzo "
		 "started with the rest and kept the file as it was as config.ini.damaged-20261228-070000.",
			"<b>Office</b> from the keyring"});
	app_->profileError.set(std::nullopt);
	settle();
	// Reading the last element of an empty list is not allowed, so the test stops here if no
	// banner shows.
	ASSERT_FALSE(banners().empty());
	EXPECT_EQ(banners().back(), "startupNoticeBanner");
	const auto texts = window_->findChildren<QLabel *>(QStringLiteral("startupNoticeText"));
	ASSERT_EQ(texts.size(), 2);
	// The second notice contains markup on purpose. As plain text its tags are shown as typed and
	// not applied.
	EXPECT_EQ(texts[1]->textFormat(), Qt::PlainText);
	test::saveGrab(*window_, QStringLiteral("main-startup-notices"));
	window_->findChild<QPushButton *>(QStringLiteral("dismissStartupNotices"))->click();
	settle();
	// Dismissing empties the notices in the state, so a later redraw does not bring the banner
	// back.
	EXPECT_TRUE(app_->startupNotices.get().empty());
	// Each call of banners makes a new list, so one copy is kept: begin and end must come from the
	// same one.
	const auto after = banners();
	EXPECT_EQ(std::find(after.begin(), after.end(), "startupNoticeBanner"), after.end());
}

TEST_F(CallWindowTest, HeaderSwitchesArrangementWithTheWidthAndActs)
{
	window_->resize(1500, 720);
	// The header changes its arrangement as the resize is worked through, so the test waits. The
	// two widths lie far apart, so each leaves no doubt about the arrangement.
	ASSERT_TRUE(spinUntil([&] { return window_->headerIsWide(); }));
	window_->resize(640, 720);
	ASSERT_TRUE(spinUntil([&] { return !window_->headerIsWide(); }));

	auto *dnd = window_->findChild<QCheckBox *>(QStringLiteral("dndSwitch"));
	ASSERT_NE(dnd, nullptr);
	dnd->click();
	EXPECT_EQ(actions_->matching("dnd"), std::vector<std::string>{"dnd on ui"});

	// Any change of the outgoing account while shown goes through the state's choice once.
	app_->selectedAccountId.set("work");
	// The account was changed in the state, not in the picker, and is still recorded with the
	// account it replaced.
	EXPECT_EQ(actions_->matching("account"), std::vector<std::string>{"account work user-picker from default"});
	// A redraw writes the value into the picker again. That must not be taken for a new choice.
	window_->refreshNow();
	EXPECT_EQ(actions_->matching("account").size(), 1u) << "redrawing calls nothing";
}

// A short status lets the one-row header be chosen only where its pickers
// fit at their full widths: the content is never cut at the right edge,
// whichever arrangement the header came from.
TEST_F(CallWindowTest, WideHeaderIsChosenOnlyWhereItFits)
{
	app_->registrationStatus.set("Registered");
	app_->registrationOK.set(true);
	auto *scroll = window_->findChild<QScrollArea *>();
	ASSERT_NE(scroll, nullptr);
	// A header may stay in the arrangement it came from, so each width is reached once from three
	// rows and once from one row.
	for (int from : {640, 1500}) {
		// Eleven widths from 700 to 1100, each tried from both sides, make 22 cases around the
		// point where the header changes over.
		for (int width = 700; width <= 1100; width += 40) {
			SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(width));
			window_->resize(from, 720);
			// Makes sure of the starting arrangement: 640 must give three rows and 1500 one row
			// before the width under test is set.
			ASSERT_TRUE(spinUntil([&] { return window_->headerIsWide() == (from > 1000); }));
			window_->resize(width, 720);
			// A change of arrangement can ask for another layout, which is again posted as an
			// event. A few rounds let these settle before anything is measured.
			for (int i = 0; i < 5; ++i) {
				QApplication::processEvents();
				QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
			}
			settle();
			// Content wider than the visible area is cut at the right edge. The failure text gives
			// the arrangement and the width the content asks for.
			EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
				<< (window_->headerIsWide() ? "one row" : "three rows") << ", the content needs "
				<< scroll->widget()->minimumSizeHint().width() << " px";
		}
	}
}

// The prompt in the state and the open sheet follow each other both ways: setting the prompt opens
// the sheet, closing the sheet empties the prompt, and emptying the prompt closes the sheet.
TEST_F(CallWindowTest, PromptsOpenSheetsThatClearThemWhenClosed)
{
	setCalls({connectedCall()});
	app_->transferPrompt.set(TransferPrompt{2, TransferPrompt::Kind::blind});
	settle();
	QDialog *sheet = window_->sheet("transfer");
	ASSERT_NE(sheet, nullptr);
	EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Blind Transfer"));
	sheet->findChild<QPushButton *>(QStringLiteral("closeSheet"))->click();
	// Closing and removing the sheet are finished by events, so both the prompt and the sheet are
	// checked only after settling.
	settle();
	EXPECT_EQ(app_->transferPrompt.get(), std::nullopt) << "dismissing writes the prompt back empty";
	EXPECT_EQ(window_->sheet("transfer"), nullptr);

	// Uses the other kind for the same call, so the title also shows that the sheet was made anew
	// and not brought back.
	app_->transferPrompt.set(TransferPrompt{2, TransferPrompt::Kind::attended});
	settle();
	ASSERT_NE(window_->sheet("transfer"), nullptr) << "a new prompt opens the sheet again";
	EXPECT_EQ(window_->sheet("transfer")->windowTitle(), QStringLiteral("Attended Transfer"));
	app_->transferPrompt.set(std::nullopt);
	settle();
	EXPECT_EQ(window_->sheet("transfer"), nullptr) << "the state clearing it closes the sheet";
	EXPECT_EQ(app_->transferPrompt.get(), std::nullopt);
}

TEST_F(CallWindowTest, ViewSwitchesSaveTheConfiguration)
{
	window_->findChild<QAction *>(QStringLiteral("menuShowDialPad"))->trigger();
	window_->findChild<QAction *>(QStringLiteral("menuShowGain"))->trigger();
	// Each switch saves once by itself, so two switches give two saves.
	EXPECT_EQ(actions_->matching("save").size(), 2u);
}

// Being installed and being enabled are two separate things: a key is reported only when both
// hold. The monitor is shared by the whole program, so the test puts the flag back and removes it
// at the end.
TEST(KeyMonitors, InstallIsIdempotentAndFlagsSurviveRemoval)
{
	// The flag is an int, and a value other than 1 switches it on as well.
	sip_set_dtmf_key_monitor_enabled(7);
	EXPECT_TRUE(dtmfKeyMonitorEnabled());
	sip_install_dtmf_key_monitor();
	sip_install_dtmf_key_monitor();
	sip_remove_dtmf_key_monitor();
	// Two installs are undone by one removal, so installs are not counted. The flag set before is
	// untouched by that.
	EXPECT_FALSE(dtmfKeyMonitorInstalled());
	EXPECT_TRUE(dtmfKeyMonitorEnabled());
	sip_set_dtmf_key_monitor_enabled(0);

	int posted = 0;
	// The notifier outlives this test and the handler refers to a local variable, which is why the
	// connection is kept and undone at the end.
	auto c = QObject::connect(
		&KeyMonitorNotifier::instance(), &KeyMonitorNotifier::dtmfKeyDown, [&](const QString &) { ++posted; });
	QWidget target;
	target.show();
	sip_install_dtmf_key_monitor();
	QTest::keyClick(&target, Qt::Key_5);
	EXPECT_EQ(posted, 0) << "installed but disarmed";
	sip_set_dtmf_key_monitor_enabled(1);
	QTest::keyClick(&target, Qt::Key_5);
	// A click is a press and a release, yet it is reported once.
	EXPECT_EQ(posted, 1);
	sip_set_dtmf_key_monitor_enabled(0);
	sip_remove_dtmf_key_monitor();
	QObject::disconnect(c);
}

TEST(KeyMonitors, PlayerGuardTurnsAThrowIntoAnError)
{
	std::string error;
	// Success gives 1 and leaves the error text empty.
	EXPECT_EQ(rovuzo_try_player_play([] {}, &error), 1);
	EXPECT_TRUE(error.empty());
	EXPECT_EQ(rovuzo_try_player_play([] { throw std::runtime_error("device busy"); }, &error), 0);
	// The text of the exception comes after a colon, behind some words of the function's own, so
	// the test looks for it anywhere.
	EXPECT_NE(error.find(": device busy"), std::string::npos) << error;
	// The error text is optional: with no place to put it the exception is still caught and 0
	// returned.
	EXPECT_EQ(rovuzo_try_player_play([] { throw std::runtime_error("x"); }, nullptr), 0);
}

TEST(DesignKitWidgets, ArtworkLoadsOnceAndAMissingFolderDrawsNothing)
{
	setArtworkDirectory(QStringLiteral(":/Artwork"));
	EXPECT_FALSE(loadArtworkImage(ArtworkName::lockupDark).isNull());
	EXPECT_FALSE(loadArtworkImage(ArtworkName::lockupDark).isNull());
	// Two requests for the same picture and one load. This must be checked before the loop below,
	// which loads the others.
	EXPECT_EQ(artworkLoadCount(), 1);
	for (auto name : allArtworkNames())
		EXPECT_FALSE(loadArtworkImage(name).isNull()) << artworkResourceName(name);

	setArtworkDirectory(QStringLiteral("/nonexistent/Artwork"));
	ArtworkImage image(ArtworkName::emptyIdle);
	EXPECT_FALSE(image.hasImage());
	// Without a picture the widget has no name either, so assistive technology has nothing to read
	// out for it.
	EXPECT_EQ(image.accessibleName(), QString());
	// The folder is a setting for the whole program, so it is put back for the tests that follow.
	setArtworkDirectory(QStringLiteral(":/Artwork"));
}

// Compares the artwork loader with Qt's own reader pixel by pixel, then gives it a file that is no
// PNG under the name of a real picture.
TEST(DesignKitWidgets, ArtworkDecodesToTheSamePixelsAsQtsReaderAndANonPngToNothing)
{
	setArtworkDirectory(QStringLiteral(":/Artwork"));
	for (auto name : allArtworkNames()) {
		const std::string_view file = artworkResourceName(name);
		// The name is a view that need not end in a null character, so its length is passed along.
		const QString path = QStringLiteral(":/Artwork/") +
				     QString::fromUtf8(file.data(), qsizetype(file.size())) + QStringLiteral(".png");
		QImage expected;
		ASSERT_TRUE(expected.load(path, "PNG")) << artworkResourceName(name);
		// Both sides are brought to the same pixel format, so that only the pixels can differ and
		// not the way they are stored.
		const QImage got = loadArtworkImage(name).toImage().convertToFormat(QImage::Format_ARGB32);
		// Both go through a pixmap, as the artwork did before.
		EXPECT_EQ(got, QPixmap::fromImage(expected).toImage().convertToFormat(QImage::Format_ARGB32))
			<< artworkResourceName(name);
	}

	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string_view mark = artworkResourceName(ArtworkName::markColor);
	QFile notPng(dir.filePath(QString::fromUtf8(mark.data(), qsizetype(mark.size())) + ".png"));
	ASSERT_TRUE(notPng.open(QIODevice::WriteOnly));
	// The name and the ending are right and only the content is not, so the loader has to look at
	// the data to turn it down.
	notPng.write("GIF89a not a picture");
	notPng.close();
	setArtworkDirectory(dir.path());
	EXPECT_TRUE(loadArtworkImage(ArtworkName::markColor).isNull());
	// The temporary folder is deleted at the end of the test, so the loader must not go on
	// pointing at it.
	setArtworkDirectory(QStringLiteral(":/Artwork"));
}

TEST(DesignKitWidgets, AMenuBarsOverflowButtonShowsTheMoreSymbol)
{
	// The style draws it instead of Fusion's picture file.
	QMainWindow window;
	const auto buttons = window.menuBar()->findChildren<QToolButton *>();
	// The menu bar has its overflow button from the start, though it has no menus yet. Without
	// this check an empty list would let the loop pass untested.
	ASSERT_FALSE(buttons.isEmpty());
	for (auto *button : buttons)
		EXPECT_FALSE(button->icon().pixmap(16, 16).isNull());
	// Asks the style itself as well, for both directions, since a menu bar uses only one of the
	// two.
	for (auto icon : {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton})
		EXPECT_FALSE(QApplication::style()->standardIcon(icon).pixmap(16, 16).isNull()) << icon;
}

// Three titles cover the cases: the first has a line above it and a level, the second has neither,
// the third has an empty line and a level. That gives two headings in the outline and one eyebrow
// label.
TEST(DesignKitWidgets, SectionTitlesPublishTheirHeadingsInOrder)
{
	QWidget window;
	auto *col = new QVBoxLayout(&window);
	col->addWidget(new SectionTitle(std::string("setup"), "Audio", std::nullopt, HeadingLevel::section));
	col->addWidget(new SectionTitle(std::nullopt, "Plain", std::nullopt, std::nullopt));
	col->addWidget(new SectionTitle(std::string(""), "Devices", std::string("Pick"), HeadingLevel::group));
	EXPECT_EQ(headingOutline(&window),
		(std::vector<HeadingEntry>{{HeadingLevel::section, "Audio"}, {HeadingLevel::group, "Devices"}}));
	auto eyebrows = window.findChildren<QLabel *>(QStringLiteral("eyebrow"));
	// The empty text makes no label, just as a missing one does. The label that exists shows its
	// text in capitals.
	ASSERT_EQ(eyebrows.size(), 1);
	EXPECT_EQ(eyebrows[0]->text(), QStringLiteral("SETUP"));
}

} // namespace
} // namespace rovuzo::ui

namespace rovuzo::ui {
namespace {

// Sets up two ringing calls, 1 with a name and 3 with only a number, and no main window. Each test
// makes its own coordinator as a local, so the panels' owner goes before the state it was given.
class IncomingPanelTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		app_ = test::makeAppState(main_);
		app_->setCalls({ringingCall(), call(3, CallDirection::incoming, CallState::ringing, std::nullopt,
						       std::string("200"), "sip:200@pbx")});
	}
	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<test::RecordingActions> actions_ = std::make_shared<test::RecordingActions>();
};

// Checks that there is one panel for each call id: showing it twice gives the same panel, and
// closing it makes the coordinator forget it.
TEST_F(IncomingPanelTest, EachRingingCallGetsOnePanel)
{
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	popups.show(3);
	ASSERT_EQ(popups.panelCount(), 2u);
	IncomingCallPanel *first = popups.panel(1), *second = popups.panel(3);
	EXPECT_EQ(first->windowTitle(), QStringLiteral("Incoming call"));
	EXPECT_EQ(first->size(), QSize(440, 260));
	EXPECT_TRUE(first->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
	EXPECT_EQ(first->findChild<QLabel *>(QStringLiteral("caller"))->text(), QStringLiteral("Alice Example"));
	// Activation is reported by the window system later, so the test waits for it.
	EXPECT_TRUE(test::spinUntil([&] { return second->isActiveWindow(); })) << "the later panel is in front";
	test::saveGrab(*first, QStringLiteral("incoming-call-panel"));

	popups.show(1);
	EXPECT_EQ(popups.panel(1), first) << "showing again brings the same panel forward";
	EXPECT_EQ(popups.panelCount(), 2u);

	// Closed by the user: forgotten, and a later show makes a fresh one.
	first->close();
	EXPECT_EQ(popups.panel(1), nullptr);
	popups.show(1);
	EXPECT_NE(popups.panel(1), nullptr);

	popups.close(3);
	// Closing a panel that is already closed, or one for a call that never had a panel, does
	// nothing. The fresh panel of call 1 is the one left.
	popups.close(3);
	popups.close(42);
	EXPECT_EQ(popups.panelCount(), 1u);
}

// While the call rings, changes are gathered and drawn once on a later turn. When the call leaves
// the list, the panel is closed but not destroyed.
TEST_F(IncomingPanelTest, FollowsTheLastChangeOfATurnAndGoesWithItsCall)
{
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	QPointer<IncomingCallPanel> panel = popups.panel(1);
	auto *caller = panel->findChild<QLabel *>(QStringLiteral("caller"));
	for (const char *name : {"Bea", "Cem", "Dora"})
		app_->setCalls({call(1, CallDirection::incoming, CallState::ringing, std::string(name),
			std::string("+4930123456"), "sip:+4930123456@pbx.example.org")});
	// No events have run since the three changes, so the old name still stands. Of the three, only
	// the last, "Dora", is waited for.
	EXPECT_EQ(caller->text(), QStringLiteral("Alice Example")) << "redrawn once per turn, not per change";
	ASSERT_TRUE(test::spinUntil([&] { return caller->text() == QStringLiteral("Dora"); }));

	// The call ends: the panel closes and is kept hidden for the next
	// ringing call; the other call's stays.
	app_->setCalls({call(
		3, CallDirection::incoming, CallState::ringing, std::nullopt, std::string("200"), "sip:200@pbx")});
	ASSERT_TRUE(test::spinUntil([&] { return popups.panel(1) == nullptr; }));
	// Carries out any deletion that was asked for. The panel still being there afterwards shows
	// that it was put aside and not merely waiting to be deleted.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	ASSERT_FALSE(panel.isNull());
	EXPECT_FALSE(panel->isVisible());
}

// A closed panel is used again for the next ringing call. Nothing of the first call may remain:
// not its pending close, its texts, its button states or its target.
TEST_F(IncomingPanelTest, AClosedPanelShowsTheNextRingingCallAsANewPanelWould)
{
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	QPointer<IncomingCallPanel> used = popups.panel(1);
	ASSERT_TRUE(used);
	const auto fifth = call(5, CallDirection::incoming, CallState::ringing, std::string("Eve Example"),
		std::string("+4930555"), "sip:+4930555@pbx.example.org");
	// Call 1 is answered: its panel asks to close on a later turn, and the
	// state closes it at once; call 5 rings before the asked close runs.
	app_->setCalls({call(1, CallDirection::incoming, CallState::confirmed, std::string("Alice Example"),
				std::string("+4930123456"), "sip:+4930123456@pbx.example.org"),
		fifth});
	// Hides the panel at once, while the close that the answered call asked for is still waiting
	// in the queue.
	popups.close(1);
	EXPECT_FALSE(used->isVisible());
	popups.show(5);
	EXPECT_EQ(popups.panel(5), used.data()) << "the closed panel is shown again";
	// Gives the waiting close several turns in which to run. If it still counted, it would now
	// close the panel of call 5.
	for (int i = 0; i < 3; ++i)
		QApplication::processEvents();
	ASSERT_EQ(popups.panel(5), used.data()) << "the close asked for call 1 is not carried out on call 5";
	EXPECT_TRUE(used->isVisible());
	EXPECT_EQ(used->callId(), 5);
	EXPECT_EQ(used->objectName(), QStringLiteral("incomingCallPanel:5"));

	// What it shows is what a panel built for call 5 shows.
	IncomingCallPanel fresh(5, app_, actions_);
	// Compares the reused panel with one built for call 5, label by label and then button by
	// button, paired by object name.
	for (auto *label : fresh.findChildren<QLabel *>()) {
		SCOPED_TRACE(label->objectName().toStdString());
		auto *same = used->findChild<QLabel *>(label->objectName());
		// Labels without a name cannot be paired, and one that the reused panel lacks is passed
		// over. Buttons are held to more: each must be there.
		if (label->objectName().isEmpty() || !same)
			continue;
		EXPECT_EQ(same->text(), label->text());
		EXPECT_EQ(same->isHidden(), label->isHidden());
	}
	for (auto *button : fresh.findChildren<QAbstractButton *>()) {
		SCOPED_TRACE(button->objectName().toStdString());
		auto *same = used->findChild<QAbstractButton *>(button->objectName());
		ASSERT_NE(same, nullptr);
		EXPECT_EQ(same->isEnabled(), button->isEnabled());
		EXPECT_EQ(same->isHidden(), button->isHidden());
	}
	EXPECT_EQ(used->mark(), fresh.mark());

	// Its controls act on call 5.
	used->findChild<QPushButton *>(QStringLiteral("decline"))->click();
	// The recorded id is 5: the button acts for the present call, not for call 1, for which the
	// panel was made.
	EXPECT_EQ(actions_->matching("decline"), std::vector<std::string>{"decline 5 popup-decline"});
}

// More than one closed panel can wait for reuse, but only up to four are kept.
TEST_F(IncomingPanelTest, PanelsClosedTogetherShowTheCallsThatRingNextAndAFewAreKept)
{
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	popups.show(3);
	// QPointers show later whether a panel still exists or has been deleted.
	QPointer<IncomingCallPanel> first = popups.panel(1), second = popups.panel(3);
	popups.close(1);
	popups.close(3);
	auto ringing = [](int id) {
		return call(id, CallDirection::incoming, CallState::ringing, std::nullopt, std::to_string(200 + id),
			"sip:" + std::to_string(200 + id) + "@pbx");
	};
	std::vector<ActiveCall> calls;
	for (int id = 5; id <= 10; ++id)
		calls.push_back(ringing(id));
	app_->setCalls(calls);
	popups.show(5);
	popups.show(6);
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	ASSERT_TRUE(first && second);
	// Compared as sets, since it does not matter which of the two panels serves which call.
	EXPECT_EQ((std::set<IncomingCallPanel *>{popups.panel(5), popups.panel(6)}),
		(std::set<IncomingCallPanel *>{first.data(), second.data()}))
		<< "both closed panels are shown again";
	for (int id : {5, 6}) {
		EXPECT_EQ(popups.panel(id)->callId(), id);
		EXPECT_TRUE(popups.panel(id)->isVisible());
		// The numbers are made from the ids, 205 and 206, so each panel must show its own call and
		// not the one it showed before.
		EXPECT_EQ(popups.panel(id)->findChild<QLabel *>(QStringLiteral("caller"))->text(),
			QString::number(200 + id));
	}

	// Six closed: the four closed last are kept, the two closed first go.
	std::vector<QPointer<IncomingCallPanel>> shown;
	for (int id = 7; id <= 10; ++id)
		popups.show(id);
	// The panels of calls 7 to 10 were opened before any of these is closed, so six different
	// panels are closed, in the order of their ids.
	for (int id = 5; id <= 10; ++id) {
		shown.emplace_back(popups.panel(id));
		popups.close(id);
	}
	// Surplus panels are deleted later, so the deletions are carried out before looking.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	for (std::size_t i = 0; i < shown.size(); ++i) {
		SCOPED_TRACE(i);
		// Positions 0 and 1 are calls 5 and 6, closed first and therefore deleted. Positions 2 to
		// 5 are kept, hidden.
		EXPECT_EQ(shown[i].isNull(), i < 2);
		if (shown[i]) {
			EXPECT_FALSE(shown[i]->isVisible());
		}
	}
}

// The moment a call stops ringing is handled differently from a change while it rings: the panel
// is drawn at once and then left alone until it closes.
TEST_F(IncomingPanelTest, ACallThatStoppedRingingIsDrawnOnceUntilItsPanelCloses)
{
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	QPointer<IncomingCallPanel> panel = popups.panel(1);
	auto *caller = panel->findChild<QLabel *>(QStringLiteral("caller"));
	auto *answer = panel->findChild<QPushButton *>(QStringLiteral("answer"));
	app_->setCalls({call(1, CallDirection::incoming, CallState::confirmed, std::string("Bea"),
		std::string("+4930123456"), "sip:+4930123456@pbx.example.org")});
	// No events have run yet. Waiting for the next turn would leave a button that could answer the
	// call a second time.
	EXPECT_FALSE(answer->isEnabled()) << "disabled at once";
	EXPECT_EQ(caller->text(), QStringLiteral("Bea"));

	// More changes in the same turn (a busy program answers many calls in
	// one) leave the closing panel alone.
	for (const char *name : {"Cem", "Dora"})
		app_->setCalls({call(1, CallDirection::incoming, CallState::confirmed, std::string(name),
			std::string("+4930123456"), "sip:+4930123456@pbx.example.org")});
	// Neither of the two later names is drawn, although both changed the call in the state.
	EXPECT_EQ(caller->text(), QStringLiteral("Bea")) << "redrawn after it stopped ringing";
	ASSERT_TRUE(test::spinUntil([&] { return popups.panel(1) == nullptr; }));
}

// A panel can take the focus while someone is typing, so keys that would press a button or close a
// window must do nothing. Only a click acts.
TEST_F(IncomingPanelTest, ConfirmKeysNeverActButClicksDo)
{
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(3);
	IncomingCallPanel *panel = popups.panel(3);
	auto *answer = panel->findChild<QPushButton *>(QStringLiteral("answer"));
	// The focus is put on the answer button, where Space would normally press it.
	answer->setFocus();
	for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape})
		QTest::keyClick(answer, key);
	QTest::keyClick(answer, Qt::Key_Space, Qt::ShiftModifier);
	// The whole record is empty, so the keys caused no other action either.
	EXPECT_TRUE(actions_->calls.empty());
	EXPECT_TRUE(panel->isVisible()) << "Escape does not close it either";

	answer->click();
	// The answer also makes the call the focused one, as the controls on a card do.
	EXPECT_EQ(app_->focusedCallId(), 3);
	EXPECT_EQ(actions_->matching("answer"), std::vector<std::string>{"answer 3 popup-answer"});
	// The recorder left the call ringing, so the panel is still there and its other buttons can be
	// tried as well.
	panel->findChild<QPushButton *>(QStringLiteral("decline"))->click();
	EXPECT_EQ(actions_->matching("decline"), std::vector<std::string>{"decline 3 popup-decline"});
	panel->findChild<QPushButton *>(QStringLiteral("dismiss"))->click();
	// Dismissing closes the panel, and the coordinator forgets it at once, without a turn of the
	// event loop.
	EXPECT_EQ(popups.panel(3), nullptr);
}

} // namespace
} // namespace rovuzo::ui
