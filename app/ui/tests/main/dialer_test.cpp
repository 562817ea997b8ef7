// The main window's "Call" section: the field, Return and the Call button,
// its menu, the pad in both modes, and the call duration label.
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/design/design_kit.h>
#include <rovuzo/ui/design/icons.h>
#include <rovuzo/ui/main/call_cards.h>
#include <rovuzo/ui/main/dialer_section.h>
#include <rovuzo/ui/main/dtmf_pad.h>

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using test::RecordingActions;
using test::spinUntil;

ActiveCall liveCall(int id, CallState state = CallState::confirmed)
{
	return ActiveCall(id, std::nullopt, CallDirection::outgoing, "sip:bob@example.org", std::nullopt, std::nullopt,
		state, true, false, false, std::chrono::system_clock::now(), false);
}

class DialerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		app_ = test::makeAppState(main_);
		test::configureLineInUse(*app_);
		window_ = std::make_unique<MainWindow>(app_, windows_, actions_);
		ASSERT_TRUE(test::showActive(*window_));
		ASSERT_TRUE(spinUntil([&] { return field()->hasFocus(); }));
	}
	void TearDown() override { window_.reset(); }

	void setCalls(std::vector<ActiveCall> calls)
	{
		app_->setCalls(std::move(calls));
		QApplication::processEvents();
		QApplication::processEvents();
	}
	DialerSection *section() const { return window_->findChild<DialerSection *>(QStringLiteral("dialer")); }
	QLineEdit *field() const { return window_->findChild<QLineEdit *>(QStringLiteral("dialField")); }
	PadKey *key(const char *label) const { return section()->pad()->key(QString::fromLatin1(label)); }
	QString heading() const { return window_->findChild<QLabel *>(QStringLiteral("padHeading"))->text(); }

	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
	WindowRegistry windows_;
	std::unique_ptr<MainWindow> window_;
};

TEST_F(DialerTest, ReturnAndTheCallButtonCallTheCleanedTarget)
{
	// Typing publishes the cleaned target a moment after the last key,
	// without rewriting what is under the cursor.
	QTest::keyClicks(field(), QStringLiteral("tel:+49 30 1234"));
	EXPECT_EQ(app_->dialString.get(), "") << "not on every key";
	ASSERT_TRUE(spinUntil([&] { return app_->dialString.get() == "+49301234"; }));
	EXPECT_EQ(field()->text(), QStringLiteral("tel:+49 30 1234"));

	QTest::keyClick(field(), Qt::Key_Return);
	EXPECT_EQ(actions_->matching("requestCall"), std::vector<std::string>{"requestCall - -"});
	EXPECT_EQ(field()->text(), QStringLiteral("+49301234")) << "the call shows the cleaned target";

	window_->findChild<QPushButton *>(QStringLiteral("callButton"))->click();
	EXPECT_EQ(actions_->matching("requestCall").size(), 2u) << "Return and Call do the same";
	test::saveGrab(*window_, QStringLiteral("dialer-idle-with-pad"));
}

// Each of the section's buttons looks different with keyboard focus: the
// flat ones and the default Call button too.
TEST_F(DialerTest, EveryButtonShowsKeyboardFocus)
{
	// The window moves into keyboard navigation with a Tab, as a user's does.
	QTest::keyClick(field(), Qt::Key_Tab);
	ASSERT_TRUE(window_->testAttribute(Qt::WA_KeyboardFocusChange));
	for (const char *name : {"callButton", "contactsButton", "dialerJournalButton", "dialPadToggle"}) {
		auto *button = window_->findChild<QPushButton *>(QString::fromLatin1(name));
		ASSERT_NE(button, nullptr) << name;
		EXPECT_NE(button->focusPolicy() & Qt::TabFocus, 0) << name;
		field()->setFocus(Qt::TabFocusReason);
		ASSERT_TRUE(spinUntil([&] { return field()->hasFocus(); })) << name;
		const QImage without = button->grab().toImage();
		button->setFocus(Qt::TabFocusReason);
		ASSERT_TRUE(spinUntil([&] { return button->hasFocus(); })) << name;
		const QImage with = button->grab().toImage();
		EXPECT_NE(with, without) << name << " looks the same with focus";
		if (std::string_view(name) == "callButton")
			test::saveGrab(*window_, QStringLiteral("dialer-call-button-focused"));
	}
}

TEST_F(DialerTest, AnUnusableTargetStaysInTheFieldAndSaysWhy)
{
	struct Case {
		QString text;
		const char *why;
	} cases[] = {
		{QStringLiteral("-c"), "Call target refused: it must not begin with \"-\""},
		{QStringLiteral("12\u0001 3"), "Call target refused: it holds control characters"},
		{QStringLiteral("tel:;x=y"), "Nothing to call: enter a number or a SIP address"},
	};
	for (const auto &c : cases) {
		app_->profileError.set(std::nullopt);
		field()->setText(c.text);
		QTest::keyClick(field(), Qt::Key_Return);
		EXPECT_TRUE(actions_->matching("requestCall").empty()) << c.text.toStdString();
		EXPECT_EQ(field()->text(), c.text) << "left as typed";
		EXPECT_EQ(app_->profileError.get(), std::optional<std::string>(c.why)) << c.text.toStdString();
		// Leaving the field does not clean it into something callable either.
		field()->clearFocus();
		EXPECT_EQ(field()->text(), c.text);
		EXPECT_NE(app_->dialString.get(), "123");
		field()->setFocus();
	}
}

TEST_F(DialerTest, CallMenuOffersTheWhenOnCallPoliciesOnlyWithAConnectedCall)
{
	field()->setText(QStringLiteral("200"));
	auto titles = [&] {
		std::unique_ptr<QMenu> menu(section()->makeCallMenu(nullptr));
		QStringList out;
		for (auto *a : menu->actions())
			out << (a->isSeparator() ? QStringLiteral("-") : a->text());
		return out;
	};
	EXPECT_EQ(titles(), (QStringList{"Capture SIP (Default)", "Capture SIP (Full + SDP)"}));
	setCalls({liveCall(4)});
	EXPECT_EQ(titles(), (QStringList{"Keep both active", "Hold existing call(s)", "Conference calls", "-",
				    "Capture SIP (Default)", "Capture SIP (Full + SDP)"}));

	std::unique_ptr<QMenu> menu(section()->makeCallMenu(nullptr));
	menu->findChild<QAction *>(QStringLiteral("callMenu:Hold existing call(s)"))->trigger();
	menu->findChild<QAction *>(QStringLiteral("callMenu:Capture SIP (Full + SDP)"))->trigger();
	EXPECT_EQ(actions_->matching("requestCall"),
		(std::vector<std::string>{"requestCall holdExisting -", "requestCall - full"}));
	EXPECT_EQ(app_->dialString.get(), "200");
}

TEST_F(DialerTest, PadTypesIntoTheFieldOrSendsDTMFDuringACall)
{
	EXPECT_EQ(heading(), QStringLiteral("Dial pad"));
	key("1")->click();
	EXPECT_EQ(field()->text(), QStringLiteral("1"));
	EXPECT_TRUE(field()->hasFocus()) << "a click on the pad leaves the focus in the field";

	// "+" from the "0" key: a long press gives "+" alone, a click "0".
	field()->clear();
	QTest::mousePress(key("0"), Qt::LeftButton);
	EXPECT_TRUE(spinUntil([&] { return field()->text() == QStringLiteral("+"); }))
		<< "the long press gave no \"+\"";
	QTest::mouseRelease(key("0"), Qt::LeftButton);
	EXPECT_EQ(field()->text(), QStringLiteral("+"));
	key("0")->click();
	EXPECT_EQ(field()->text(), QStringLiteral("+0"));
	// "+" only starts a number: the accessibility action is ignored now.
	auto *a11y = QAccessible::queryAccessibleInterface(key("0"));
	ASSERT_NE(a11y, nullptr);
	EXPECT_TRUE(a11y->actionInterface()->actionNames().contains(QStringLiteral("Insert plus")));
	EXPECT_EQ(a11y->text(QAccessible::Help), QStringLiteral("Long press to insert plus."));
	a11y->actionInterface()->doAction(QStringLiteral("Insert plus"));
	EXPECT_EQ(field()->text(), QStringLiteral("+0"));
	EXPECT_EQ(QAccessible::queryAccessibleInterface(key("#"))->text(QAccessible::Name), QStringLiteral("Pound"));
	EXPECT_EQ(QAccessible::queryAccessibleInterface(key("*"))->text(QAccessible::Name), QStringLiteral("Star"));
	EXPECT_TRUE(actions_->matching("dtmf").empty());

	// A connected call takes the focus: the pad now sends keys to it.
	setCalls({liveCall(4)});
	ASSERT_TRUE(spinUntil([&] { return !field()->hasFocus(); }));
	EXPECT_EQ(heading(), QStringLiteral("DTMF key"));
	EXPECT_EQ(window_->findChild<StatusChip *>(QStringLiteral("padChip"))->look().text, "Live call");
	for (const char *k : {"1", "#", "5"})
		key(k)->click();
	// Held past the long press: still the key alone.
	QTest::mousePress(key("0"), Qt::LeftButton);
	QTest::qWait(700);
	QTest::mouseRelease(key("0"), Qt::LeftButton);
	EXPECT_EQ(actions_->matching("dtmf"), (std::vector<std::string>{"dtmf 1", "dtmf #", "dtmf 5", "dtmf 0"}))
		<< "no \"+\" in a call";
	EXPECT_FALSE(QAccessible::queryAccessibleInterface(key("0"))->actionInterface()->actionNames().contains(
		QStringLiteral("Insert plus")));
	EXPECT_EQ(field()->text(), QStringLiteral("+0"));
	test::saveGrab(*window_, QStringLiteral("dialer-in-call-dtmf-pad"));

	// Focusing the field turns the pad back into a dial pad.
	field()->setFocus();
	ASSERT_TRUE(spinUntil([&] { return field()->hasFocus(); }));
	EXPECT_EQ(heading(), QStringLiteral("Dial pad"));
	key("7")->click();
	EXPECT_EQ(field()->text(), QStringLiteral("+07"));

	// The toggle hides the whole pad panel.
	auto *toggle = window_->findChild<QPushButton *>(QStringLiteral("dialPadToggle"));
	EXPECT_EQ(toggle->text(), QStringLiteral("Hide Dialpad"));
	toggle->click();
	EXPECT_FALSE(window_->findChild<QWidget *>(QStringLiteral("padPanel"))->isVisible());
	EXPECT_EQ(toggle->text(), QStringLiteral("Dialpad"));
	EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Show Dialpad"));
}

// The keys a change of the field inserts sound once each, through the
// state's keypad feedback; the pad in a call sends its keys instead, and the
// state plays their sound with the send.
TEST_F(DialerTest, KeysInsertedIntoTheFieldGiveKeypadFeedback)
{
	auto feedback = [&] { return actions_->matching("feedback"); };
	QTest::keyClicks(field(), QStringLiteral("1a#"));
	key("2")->click();
	EXPECT_EQ(feedback(), (std::vector<std::string>{"feedback 1", "feedback #", "feedback 2"}));

	// A selected "a#" replaced by "5" gives one feedback; a deletion none.
	field()->setSelection(1, 2);
	QTest::keyClicks(field(), QStringLiteral("5"));
	EXPECT_EQ(field()->text(), QStringLiteral("152"));
	QTest::keyClick(field(), Qt::Key_Backspace);
	EXPECT_EQ(feedback().size(), 4u);
	EXPECT_EQ(feedback().back(), "feedback 5");

	// Text the window puts in the field itself (the cleaned target) is silent.
	QTest::keyClick(field(), Qt::Key_Return);
	EXPECT_EQ(feedback().size(), 4u);

	setCalls({liveCall(4)});
	ASSERT_TRUE(spinUntil([&] { return !field()->hasFocus(); }));
	key("9")->click();
	EXPECT_EQ(actions_->matching("dtmf"), std::vector<std::string>{"dtmf 9"});
	EXPECT_EQ(feedback().size(), 4u);

	// Sounds off, or feedback off: nothing.
	setCalls({});
	for (const auto &off : {std::pair{false, DTMFFeedbackMode::mask}, std::pair{true, DTMFFeedbackMode::off}}) {
		auto s = app_->settings.get();
		s.soundsEnabled = off.first;
		s.dtmfFeedbackMode = off.second;
		app_->settings.set(s);
		field()->setFocus();
		QTest::keyClicks(field(), QStringLiteral("78"));
		EXPECT_EQ(feedback().size(), 4u) << off.first;
	}
}

// A call link's target, or one another start hands over, lands in the field
// without the key sounds of typing it, whether the field had the focus or not.
TEST_F(DialerTest, ATargetFromOutsideIsShownWithoutKeypadFeedback)
{
	auto feedback = [&] { return actions_->matching("feedback"); };
	QTest::keyClicks(field(), QStringLiteral("12"));
	ASSERT_EQ(feedback().size(), 2u);
	window_->findChild<QPushButton *>(QStringLiteral("callButton"))->setFocus();
	ASSERT_TRUE(spinUntil([&] { return !field()->hasFocus(); }));
	for (const auto &target : {QStringLiteral("+15550100"), QStringLiteral("sip:201@pbx.example.org"),
		     QStringLiteral("sip:201@pbx.example.org")}) {
		window_->presentCallTarget(target);
		EXPECT_EQ(field()->text(), target);
		EXPECT_TRUE(field()->hasFocus());
		EXPECT_EQ(feedback().size(), 2u) << target.toStdString();
	}
	QTest::keyClicks(field(), QStringLiteral("3"));
	EXPECT_EQ(feedback(), (std::vector<std::string>{"feedback 1", "feedback 2", "feedback 3"}))
		<< "typing after it sounds again";
}

TEST_F(DialerTest, TypingDuringACallKeepsTheFocusUntilAnotherCallRingsOrConnects)
{
	setCalls({liveCall(4)});
	ASSERT_TRUE(spinUntil([&] { return !field()->hasFocus(); }));
	field()->setFocus();
	ASSERT_TRUE(spinUntil([&] { return field()->hasFocus(); }));
	QTest::keyClicks(field(), QStringLiteral("30"));
	auto held = liveCall(4);
	held.onHold = true;
	setCalls({held}); // the same call changes: the field keeps its focus
	QTest::keyClicks(field(), QStringLiteral("1"));
	EXPECT_TRUE(field()->hasFocus());
	EXPECT_EQ(field()->text(), QStringLiteral("301"));
	EXPECT_TRUE(actions_->matching("dtmf").empty());

	setCalls({held, liveCall(5, CallState::ringing)});
	EXPECT_FALSE(field()->hasFocus()) << "a new ringing call takes it";
	EXPECT_EQ(app_->dialString.get(), "301") << "leaving the field commits it";
}

TEST(DTMFPadSizes, TheLargestSizeThatFitsTheWidth)
{
	DTMFPad pad({{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}, {"*", "0", "#"}});
	pad.show();
	struct Case {
		int width;
		QSize key;
	} cases[] = {{400, {96, 72}}, {300, {84, 64}}, {240, {72, 56}}, {200, {60, 48}}, {120, {48, 44}}};
	for (const auto &c : cases) {
		pad.resize(c.width, 400);
		QApplication::processEvents();
		EXPECT_EQ(pad.key(QStringLiteral("5"))->size(), c.key) << c.width;
	}
}

TEST(CallDuration, TicksOnlyWhileShown)
{
	const auto now = std::chrono::system_clock::now();
	EXPECT_EQ(CallDurationLabel::text(now - std::chrono::seconds(3725), now), QStringLiteral("62:05"));
	EXPECT_EQ(CallDurationLabel::text(now + std::chrono::seconds(20), now), QStringLiteral("00:00"));

	QWidget host;
	auto *label = new CallDurationLabel(now - std::chrono::seconds(5), &host);
	EXPECT_FALSE(label->isTicking()) << "not shown yet";
	host.show();
	EXPECT_TRUE(label->isTicking());
	EXPECT_EQ(label->displayedText(), QStringLiteral("00:05"));
	host.hide();
	EXPECT_FALSE(label->isTicking());
	host.show();
	label->setStartedAt(std::nullopt);
	EXPECT_FALSE(label->isTicking()) << "no start, no timer";
	EXPECT_EQ(label->displayedText(), QStringLiteral("00:00"));
	label->setStartedAt(now + std::chrono::hours(1));
	EXPECT_TRUE(label->isTicking());
	EXPECT_EQ(label->displayedText(), QStringLiteral("00:00")) << "a start in the future";

	// A tick redraws only: no new layout of the card, no new size, and
	// nothing for a screen reader (the button around it speaks).
	auto *column = new QVBoxLayout(&host);
	column->addWidget(label);
	QApplication::processEvents();
	const QSize size = label->sizeHint();
	EXPECT_EQ(size.width(), QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("0000:00")));
	struct LayoutRequests : QObject {
		int count = 0;
		bool eventFilter(QObject *, QEvent *e) override
		{
			count += e->type() == QEvent::LayoutRequest;
			return false;
		}
	} requests;
	host.installEventFilter(&requests);
	label->setStartedAt(now - std::chrono::seconds(6000));
	QApplication::processEvents();
	EXPECT_TRUE(label->displayedText().startsWith(QStringLiteral("100:"))) << label->displayedText().toStdString();
	EXPECT_EQ(requests.count, 0) << "the tick laid out the card again";
	EXPECT_EQ(label->sizeHint(), size);
	QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(label);
	ASSERT_NE(a11y, nullptr);
	EXPECT_TRUE(a11y->state().invisible);
	EXPECT_TRUE(a11y->text(QAccessible::Name).isEmpty());
}

} // namespace
} // namespace rovuzo::ui
