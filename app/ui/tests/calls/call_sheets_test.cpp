// The sheets for the state's prompts: what each offers, what its buttons ask
// of the state, and that closing one clears its prompt.
#include "ui_support.h"
#include "window_fixture.h"

#include <rovuzo/ui/calls/call_sheets.h>
#include <rovuzo/ui/calls/incoming_call_popup.h>
#include <rovuzo/ui/design/icons.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace rovuzo::ui {
namespace {

using test::RecordingActions;
using test::spinUntil;

// The text a button shows: a lone "&" marks its shortcut key and is not
// drawn, "&&" is drawn as one "&".
QString shownText(const QString &text)
{
	QString out;
	for (qsizetype i = 0; i < text.size(); ++i) {
		// The increment inside the condition steps over the marker, so the character after it is
		// copied whatever it is: "&Answer" gives "Answer" and "A && B" gives "A & B". A "&" at the
		// very end has nothing after it and ends the loop.
		if (text[i] == QLatin1Char('&') && ++i == text.size())
			break;
		out += text[i];
	}
	return out;
}

// Builds an outgoing call with no account, name or number, so the address is all a sheet can label
// it with. Tests pass an empty address to get the fallback label made from the id, such as "Call
// 2".
ActiveCall call(int id, CallState state, std::string uri, bool onHold = false)
{
	return ActiveCall(id, std::nullopt, CallDirection::outgoing, std::move(uri), std::nullopt, std::nullopt, state,
		true, onHold, false, std::chrono::system_clock::now(), false);
}

// Shared setup for the sheet tests: a real AppState and main window over actions that are
// recorded. A test sets calls and a prompt on the state, fetches the resulting dialog with
// sheet(), works its controls and then checks both the recorded actions and the state.
class CallSheetsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		installIconTheme();
		app_ = test::makeAppState(main_);
		test::configureLineInUse(*app_);
		window_ = std::make_unique<MainWindow>(app_, windows_, actions_);
		ASSERT_TRUE(test::showActive(*window_));
	}
	void TearDown() override { window_.reset(); }

	void setCalls(std::vector<ActiveCall> calls)
	{
		// Events are processed right after the change so that an open sheet has caught up before
		// the next check reads it.
		app_->setCalls(std::move(calls));
		QApplication::processEvents();
	}
	QDialog *sheet(const char *kind)
	{
		// The prompt set on the state becomes a dialog only when the window refreshes, so the
		// refresh comes before the lookup. A pointer from an earlier call may belong to a closed
		// sheet; fetch it again after setting a new prompt.
		window_->refreshNow();
		QApplication::processEvents();
		return window_->sheet(kind);
	}
	template <typename T>
	T *in(QDialog *d, const char *name)
	{
		T *w = d ? d->findChild<T *>(QString::fromLatin1(name)) : nullptr;
		// A non-fatal check, since gtest's ASSERT macros need a function returning void. The
		// object name in the message tells which child is missing.
		EXPECT_NE(w, nullptr) << name;
		return w;
	}
	void settle()
	{
		window_->refreshNow();
		QApplication::processEvents();
		// processEvents() does not deliver deferred deletes, so they are sent explicitly. Widgets
		// released with deleteLater() are then really gone before a test checks that a sheet no
		// longer exists.
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	}

	// Members are destroyed in reverse order, so the window, declared last, goes before the
	// registry, actions and state it was built with. TearDown() resets it even earlier, for the
	// same reason.
	std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
	std::shared_ptr<AppState> app_;
	std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
	WindowRegistry windows_;
	std::unique_ptr<MainWindow> window_;
};

TEST_F(CallSheetsTest, PolicySheetPlacesTheCallWithTheChosenPolicy)
{
	OutgoingCallPolicyPrompt prompt;
	prompt.target = "sip:carol@example.org";
	prompt.connectedCallCount = 2;
	app_->outgoingCallPolicyPrompt.set(prompt);
	QDialog *d = sheet("outgoingCallPolicy");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(in<QLabel>(d, "subtitle")->text(), QStringLiteral("2 connected call(s)"));
	EXPECT_TRUE(in<QRadioButton>(d, "policy:parallel")->isChecked());
	test::saveGrab(*d, QStringLiteral("sheet-new-call-policy"));
	// Return takes the default choice and leaves the configured policy alone.
	QTest::keyClick(d, Qt::Key_Return);
	EXPECT_EQ(actions_->matching("resolvePolicy"), std::vector<std::string>{"resolvePolicy parallel"});

	// A fresh id makes this a new prompt although its target and count are unchanged. The checks
	// below then show that nothing chosen in the earlier sheet carries over.
	prompt.id = Uuid::random();
	app_->outgoingCallPolicyPrompt.set(prompt);
	d = sheet("outgoingCallPolicy");
	ASSERT_NE(d, nullptr);
	EXPECT_TRUE(in<QRadioButton>(d, "policy:parallel")->isChecked()) << "a new sheet starts afresh";
	EXPECT_FALSE(in<QCheckBox>(d, "rememberPolicy")->isChecked());
	in<QRadioButton>(d, "policy:holdExisting")->click();
	in<QCheckBox>(d, "rememberPolicy")->click();
	in<QPushButton>(d, "placeCall")->click();
	// The recorder keeps the entry from the first sheet, so only the last one belongs to this
	// click. The word "remember" at its end comes from the ticked box.
	EXPECT_EQ(actions_->matching("resolvePolicy").back(), "resolvePolicy holdExisting remember");

	prompt.id = Uuid::random();
	app_->outgoingCallPolicyPrompt.set(prompt);
	d = sheet("outgoingCallPolicy");
	in<QPushButton>(d, "closeSheet")->click();
	settle();
	EXPECT_EQ(app_->outgoingCallPolicyPrompt.get(), std::nullopt);
	// Still the two entries from the sheets above: one from Return, one from the button.
	EXPECT_EQ(actions_->matching("resolvePolicy").size(), 2u) << "Cancel places nothing";
	EXPECT_EQ(window_->sheet("outgoingCallPolicy"), nullptr);
}

TEST_F(CallSheetsTest, BlindTransferTakesATrimmedTarget)
{
	// Call 2 has no address, so the sheet must label it by id. Call 3 is there to take the focus
	// later on.
	setCalls({call(2, CallState::confirmed, ""), call(3, CallState::confirmed, "sip:c@x")});
	app_->dialString.set(" 200 ");
	app_->transferPrompt.set(TransferPrompt{2, TransferPrompt::Kind::blind});
	QDialog *d = sheet("transfer");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(in<QLabel>(d, "currentCall")->text(), QStringLiteral("Call 2"));
	auto *target = in<QLineEdit>(d, "transferTarget");
	auto *transfer = in<QPushButton>(d, "transferCall");
	EXPECT_EQ(target->text(), QStringLiteral("200")) << "the dial field's number is offered";
	test::saveGrab(*d, QStringLiteral("sheet-blind-transfer"));

	// Only white space, which trims to nothing. Both ways to submit must refuse it: the button is
	// disabled, and Return in the field records no transfer and leaves the sheet open.
	target->setText(QStringLiteral(" \n "));
	EXPECT_FALSE(transfer->isEnabled());
	QTest::keyClick(target, Qt::Key_Return);
	EXPECT_TRUE(actions_->matching("blind").empty());
	EXPECT_TRUE(d->isVisible());

	// Moves the focus away from the call being transferred. The sheet must still act on call 2,
	// the one named in the prompt, and the later focus check can only pass if submitting moves the
	// focus back.
	app_->setFocusedCallId(3);
	target->setText(QStringLiteral("  sip:dave@example.org "));
	EXPECT_TRUE(transfer->isEnabled());
	transfer->click();
	EXPECT_EQ(actions_->matching("blind"), std::vector<std::string>{"blind 2 sip:dave@example.org"});
	EXPECT_EQ(app_->focusedCallId(), 2) << "the call is focused first";
	EXPECT_EQ(app_->transferPrompt.get(), std::nullopt);
	settle();
	EXPECT_EQ(window_->sheet("transfer"), nullptr);
}

TEST_F(CallSheetsTest, AttendedTransferOffersTheOtherConnectedCalls)
{
	// Call 1 is the one being transferred, call 2 is held but connected and so a candidate, and
	// call 3 is still ringing and must be left out.
	setCalls({call(1, CallState::confirmed, "sip:a@x"), call(2, CallState::confirmed, "sip:b@x", true),
		call(3, CallState::ringing, "sip:c@x")});
	app_->transferPrompt.set(TransferPrompt{1, TransferPrompt::Kind::attended});
	QDialog *d = sheet("transfer");
	ASSERT_NE(d, nullptr);
	auto *picker = in<QComboBox>(d, "callChoice");
	auto *transfer = in<QPushButton>(d, "transferCall");
	ASSERT_EQ(picker->count(), 2) << "\"Select a call\" and the held call; never the ringing one";
	EXPECT_EQ(picker->currentText(), QStringLiteral("sip:b@x")) << "the only candidate is chosen";
	EXPECT_TRUE(transfer->isEnabled());
	test::saveGrab(*d, QStringLiteral("sheet-attended-transfer"));

	// A second candidate keeps the choice; the chosen call leaving clears it.
	setCalls({call(1, CallState::confirmed, "sip:a@x"), call(2, CallState::confirmed, "sip:b@x", true),
		call(4, CallState::confirmed, "")});
	// One entry for "Select a call" plus calls 2 and 4. Call 4 has no address, so its entry falls
	// back to the id.
	EXPECT_EQ(picker->count(), 3);
	EXPECT_EQ(picker->itemText(2), QStringLiteral("Call 4"));
	EXPECT_TRUE(transfer->isEnabled());
	// Call 4 is now the only candidate, yet it is not chosen automatically as call 2 was when the
	// sheet opened. The picker returns to its first entry, so a transfer cannot go to a call the
	// user did not pick.
	setCalls({call(1, CallState::confirmed, "sip:a@x"), call(4, CallState::confirmed, "")});
	EXPECT_FALSE(transfer->isEnabled()) << "the chosen call left";
	EXPECT_EQ(picker->currentIndex(), 0);
	transfer->click();
	EXPECT_TRUE(actions_->matching("attended").empty());

	picker->setCurrentIndex(1);
	// setCurrentIndex() does not emit activated(), which Qt reserves for a choice made by the
	// user. The test emits it by hand to stand in for that choice.
	Q_EMIT picker->activated(1);
	EXPECT_TRUE(transfer->isEnabled());
	transfer->click();
	EXPECT_EQ(actions_->matching("attended"), std::vector<std::string>{"attended 1 4"});
	EXPECT_EQ(app_->focusedCallId(), 1);

	// With no other connected call the picker gives way to a note.
	setCalls({call(1, CallState::confirmed, "sip:a@x")});
	app_->transferPrompt.set(TransferPrompt{1, TransferPrompt::Kind::attended});
	d = sheet("transfer");
	ASSERT_NE(d, nullptr);
	EXPECT_TRUE(in<QLabel>(d, "noCandidates")->isVisible());
	EXPECT_EQ(in<QLabel>(d, "noCandidates")->text(),
		QStringLiteral("No other connected calls are available for attended transfer."));
	EXPECT_FALSE(in<QPushButton>(d, "transferCall")->isEnabled());
}

TEST_F(CallSheetsTest, MergeOffersReadyCallsAndChecksTheChoiceOnSubmit)
{
	// Call 1 asks for the merge, call 2 is on hold, and calls 3 and 5 are ready. The picker
	// therefore holds three entries: the prompt text, then call 3 at index 1 and call 5 at index
	// 2.
	setCalls({call(1, CallState::confirmed, "sip:a@x"), call(2, CallState::confirmed, "sip:b@x", true),
		call(3, CallState::confirmed, "sip:c@x"), call(5, CallState::confirmed, "sip:e@x")});
	app_->mergePrompt.set(MergePrompt{1});
	QDialog *d = sheet("merge");
	ASSERT_NE(d, nullptr);
	auto *picker = in<QComboBox>(d, "callChoice");
	auto *merge = in<QPushButton>(d, "mergeCalls");
	ASSERT_EQ(picker->count(), 3) << "the held call is not offered";
	EXPECT_FALSE(merge->isEnabled()) << "two candidates: the user chooses";
	picker->setCurrentIndex(2);
	Q_EMIT picker->activated(2);
	EXPECT_TRUE(merge->isEnabled());
	test::saveGrab(*d, QStringLiteral("sheet-merge"));

	// The chosen call goes on hold before the click: nothing is merged.
	setCalls({call(1, CallState::confirmed, "sip:a@x"), call(3, CallState::confirmed, "sip:c@x"),
		call(5, CallState::confirmed, "sip:e@x", true)});
	// Call 5 was chosen and is now held. Submitting has to look at the current state of the calls
	// rather than trust the earlier choice, and the sheet stays open for another one.
	merge->click();
	EXPECT_TRUE(actions_->matching("merge").empty());
	EXPECT_TRUE(d->isVisible());

	picker->setCurrentIndex(1);
	Q_EMIT picker->activated(1);
	// Return submits just as the button does. Index 1 is call 3, hence "merge 1 3".
	QTest::keyClick(d, Qt::Key_Return);
	EXPECT_EQ(actions_->matching("merge"), std::vector<std::string>{"merge 1 3"});
	EXPECT_EQ(app_->mergePrompt.get(), std::nullopt);
}

// Long texts stay inside the panel: the title in two lines at most, the
// number, address and line in one each, shortened with an ellipsis; the
// whole texts stay the tooltips.
TEST_F(CallSheetsTest, IncomingPopupCutsLongTextsToTheirLines)
{
	auto lines = app_->accounts.get();
	SipAccount other = lines[0];
	// The copied line needs its own id, because the call below refers to "other" and the panel
	// takes the account name from there.
	other.id = "other";
	other.name = "A line with a very long name that goes on and on past the edge of the panel";
	lines.push_back(other);
	app_->accounts.set(lines);
	const std::string name = "Dr. Maximiliane Wilhelmina Augusta von und zu Hohenzollern-Sigmaringen-Ostfriesland "
				 "und Nebenlinien der alten Grafschaft";
	const std::string number = "+4930123456789012345678901234567890123456789012345678901234567890123456789";
	const std::string uri = "sip:extraordinarily.long.user.name.for.testing@a.very.long.host.name.example.org";
	setCalls({ActiveCall(1, std::string("other"), CallDirection::incoming, uri, name, number, CallState::ringing,
		false, false, false, std::nullopt, false)});
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	IncomingCallPanel *panel = popups.panel(1);
	ASSERT_NE(panel, nullptr);
	// Lets the layout run, so that the labels have their final widths before the texts are
	// measured against them.
	QApplication::processEvents();
	const struct {
		const char *name;
		std::string full;
		int lines;
	} cases[] = {{"caller", name, 2}, {"number", number, 1}, {"address", uri, 1},
		{"account", "Account: " + other.name, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto *label = panel->findChild<QLabel *>(QString::fromLatin1(c.name));
		ASSERT_NE(label, nullptr);
		ASSERT_TRUE(label->isVisible());
		// The label carries its line breaks in the text itself, so splitting at them gives the
		// lines as drawn, and each can be measured alone.
		const QStringList shown = label->text().split(QLatin1Char('\n'));
		EXPECT_LE(shown.size(), c.lines) << label->text().toStdString();
		EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
		for (const auto &line : shown)
			EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width())
				<< line.toStdString();
		// A label could fit its own text and still stick out of the panel, so its right edge is
		// converted to panel coordinates and checked too.
		EXPECT_LE(label->mapTo(panel, QPoint(label->width(), 0)).x(), panel->width());
		EXPECT_EQ(label->toolTip().toStdString(), c.full);
		EXPECT_EQ(label->accessibleName().toStdString(), c.full);
	}
	// The name keeps its start and its end.
	const QString title = panel->findChild<QLabel *>(QStringLiteral("caller"))->text();
	// Checking both ends shows that the cut falls inside the name, not at its tail.
	EXPECT_TRUE(title.startsWith(QStringLiteral("Dr. Maximiliane"))) << title.toStdString();
	EXPECT_TRUE(title.endsWith(QStringLiteral("Grafschaft"))) << title.toStdString();
	test::saveGrab(*panel, QStringLiteral("incoming-call-popup-long-texts"));
}

TEST_F(CallSheetsTest, IncomingPopupFollowsItsCallAndClosesWhenItStopsRinging)
{
	auto lines = app_->accounts.get();
	SipAccount home = lines[0];
	home.id = "home";
	home.name = "Home";
	lines.push_back(home);
	app_->accounts.set(lines);
	auto ringing = ActiveCall(1, lines[0].id, CallDirection::incoming, "sip:+4930123@pbx.example.org",
		std::string("Alice Example"), std::string("+4930123"), CallState::ringing, false, false, false,
		std::nullopt, false);
	setCalls({ringing});
	IncomingCallPopupCoordinator popups(app_, actions_);
	popups.show(1);
	IncomingCallPanel *panel = popups.panel(1);
	ASSERT_NE(panel, nullptr);
	// Both helpers capture the panel variable by reference. After it is assigned the second panel
	// further down, they search that one without being defined again.
	auto label = [&](const char *name) { return panel->findChild<QLabel *>(QString::fromLatin1(name)); };
	// QAbstractButton is the common base of push buttons and tool buttons, so this also finds
	// "capture", which is a QToolButton.
	auto button = [&](const char *name) { return panel->findChild<QAbstractButton *>(QString::fromLatin1(name)); };
	EXPECT_EQ(label("caller")->text(), QStringLiteral("Alice Example"));
	EXPECT_EQ(label("number")->text(), QStringLiteral("+4930123"));
	EXPECT_EQ(label("account")->text(), QStringLiteral("Account: Work"));
	EXPECT_FALSE(label("noLongerRinging")->isVisible());
	EXPECT_FALSE(button("answerAndMerge")->isVisible()) << "no other connected call";

	// A connected call elsewhere offers Answer & Merge at once.
	setCalls({call(2, CallState::confirmed, "sip:b@x"), ringing});
	EXPECT_TRUE(button("answerAndMerge")->isVisible());
	// With all five in the row, each button still shows its whole text, the
	// "&" of "Answer & Merge" included.
	QApplication::processEvents();
	const struct {
		const char *name;
		const char *shown;
	} row[] = {{"answer", "Answer"}, {"answerAndMerge", "Answer & Merge"}, {"decline", "Decline"},
		{"dismiss", "Dismiss"}};
	for (const auto &r : row) {
		SCOPED_TRACE(r.name);
		auto *b = button(r.name);
		const QString shown = shownText(b->text());
		EXPECT_EQ(shown.toStdString(), r.shown);
		QStyleOptionButton opt;
		opt.initFrom(b);
		opt.text = b->text();
		// The style reports the area left for the text once frame and padding are taken off.
		// Comparing against the full button width would miss a text that is cut by the padding.
		const int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
		EXPECT_GE(room, b->fontMetrics().horizontalAdvance(shown)) << "the text is cut";
	}
	QStringList entries;
	for (auto *a : panel->findChild<QToolButton *>(QStringLiteral("capture"))->menu()->actions())
		entries << a->text();
	EXPECT_EQ(entries, (QStringList{"Answer with SIP Capture (Default)", "Answer with SIP Capture (Full + SDP)"}));
	test::saveGrab(*panel, QStringLiteral("incoming-call-popup"));

	panel->findChild<QAction *>(QStringLiteral("capture:Answer with SIP Capture (Full + SDP)"))->trigger();
	button("answerAndMerge")->click();
	button("decline")->click();
	button("answer")->click();
	// Matching "answer" also picks up "answerAndMerge", so the three entries appear in the order
	// of the clicks above. The decline recorded between them is checked separately.
	EXPECT_EQ(
		actions_->matching("answer"), (std::vector<std::string>{"answer 1 popup-answer-capture-Full + SDP full",
						      "answerAndMerge", "answer 1 popup-answer"}));
	EXPECT_EQ(actions_->matching("decline"), std::vector<std::string>{"decline 1 popup-decline"});
	EXPECT_EQ(app_->focusedCallId(), 1);

	// Dismiss leaves the call ringing and closes only the panel.
	button("dismiss")->click();
	// The panel does not have to vanish within the click, so the test runs the event loop until
	// the coordinator no longer has it.
	ASSERT_TRUE(spinUntil([&] { return popups.panel(1) == nullptr; }));
	EXPECT_EQ(app_->call(1)->state, CallState::ringing);

	// The caller gives up: the panel says so, disables its controls, and goes.
	popups.show(1);
	panel = popups.panel(1);
	auto gaveUp = ringing;
	gaveUp.state = CallState::disconnected;
	// Calls the state directly instead of the fixture's setCalls(), which would process events.
	// The panel closes by itself after this change, and the note and disabled buttons must be read
	// before it does.
	app_->setCalls({gaveUp});
	// isVisibleTo() asks whether the label would show if the panel were shown, so the answer does
	// not depend on the panel being on screen yet.
	EXPECT_TRUE(label("noLongerRinging")->isVisibleTo(panel));
	EXPECT_EQ(label("noLongerRinging")->text(), QStringLiteral("This call is no longer ringing."));
	for (const char *name : {"answer", "decline", "capture"})
		EXPECT_FALSE(button(name)->isEnabled()) << name;
	EXPECT_TRUE(button("dismiss")->isEnabled());
	test::saveGrab(*panel, QStringLiteral("incoming-call-popup-no-longer-ringing"));
	ASSERT_TRUE(spinUntil([&] { return popups.panel(1) == nullptr; }));
}

} // namespace
} // namespace rovuzo::ui
