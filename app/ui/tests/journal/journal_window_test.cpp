// The call journal window over a real journal store (temporary journal file
// and capture folder), a faked application state and a recording desktop.
#include "config/private_files_test_support.h"
#include "fake_app_services.h"
#include "journal_test_support.h"

#include <rovuzo/core/diagnostics/privacy.h>
#include <rovuzo/ui/journal/journal_window.h>

#include "ui_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QToolButton>

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>

namespace rovuzo::ui {
namespace {

namespace fs = std::filesystem;
using namespace rovuzo::testing_support;
using test::saveGrab;
using Kind = CallJournalEventKind;

// The three calls are recorded at 0, 100 and 200, so a list with the newest first reads C, B, A.
// Row 0 is then kC and row 2 is kA.
const std::string kA = "0A000000-0000-4000-8000-000000000001";
const std::string kB = "0B000000-0000-4000-8000-000000000002";
const std::string kC = "0C000000-0000-4000-8000-000000000003";

// A desktop that opens no dialog: each method files its argument in a vector, in call order, and
// answers from the fields below. The window holds it by shared pointer, so a test can change an
// answer between two actions on the same window.
class RecordingJournalDesktop final : public JournalDesktop {
public:
	void copyText(const QString &text) override { copied.push_back(text.toStdString()); }
	std::optional<QString> chooseSaveFile(QWidget *, const QString &suggestedName) override
	{
		// The name is kept before the answer is given, so a dialog that ends in a cancel still
		// counts as asked.
		suggested.push_back(suggestedName.toStdString());
		return saveTo;
	}
	void reveal(const QString &path, QObject *context, std::function<void(bool)> done) override
	{
		revealed.push_back(path.toStdString());
		// The answer is fixed when the request arrives but delivered by the event loop, so `done`
		// runs after the caller has returned. Tying the timer to `context` drops the answer if
		// that object is gone by then.
		QTimer::singleShot(0, context, [done, answers = fileManagerAnswers] { done(answers); });
	}
	bool confirm(QWidget *, const QString &title, const QString &, const QString &) override
	{
		questions.push_back(title.toStdString());
		return answer;
	}
	void showError(QWidget *, const QString &text) override { errors.push_back(text.toStdString()); }

	std::vector<std::string> copied, suggested, revealed, questions, errors;
	// Empty stands for a cancelled save dialog, which is what a test gets until it sets a path.
	std::optional<QString> saveTo;
	// Questions are declined by default, so a test that expects something to be cleared has to set
	// this first.
	bool answer = false;
	bool fileManagerAnswers = true;
};

// Returns the bytes unchanged, with no newline translation. A file that cannot be opened gives an
// empty string, so a comparison with expected content fails instead of throwing.
std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing here runs on a thread of its own for the store's queues: reloads wait in reloadQueue_
// and results in the harness's main queue until settle() drains them. That lets a test look at the
// window both before and after a read. The usual order is recordCalls(), then a selection or
// stored default, then open(), because the window takes up what it finds at that moment.
class JournalWindowTest : public ::testing::Test {
protected:
	JournalWindowTest()
	{
		// Account b is the selected one while the recorded calls of A and B belong to account a.
		// The call back test needs that difference to see the selection move to the call's own
		// line.
		h.start("[accounts]\norder=a,b\nselected=b\n[account.a]\ndomain=a.example\nusername=ann\nname=Work\n"
			"[account.b]\ndomain=b.example\nusername=bob\nname=Home\n");
		journal_ = std::make_shared<CallJournal>([p = journalPath()] { return p; }, [](std::string_view) {});
		captures_ = std::make_shared<SipCaptureStore>(dir_.path() / "SipCaptures");
		// The store shares its main queue with the application state, so one drain of h.main
		// serves both.
		store_ = CallJournalStore::create({.main = h.main,
			.journal = journal_,
			.journalURL = [p = journalPath()] { return p; },
			.defaults = defaults_,
			.captures = captures_,
			.reloadQueue = reloadQueue_});
	}
	// The window's callbacks capture `this` and write to log_ and mainWindowOpened_, which are
	// declared after window_ and so would be destroyed before it. Resetting it here ends the
	// window while they still exist.
	~JournalWindowTest() override { window_.reset(); }

	fs::path journalPath() const { return dir_.path() / "call_journal.jsonl"; }

	// May be called again in a test to get a second window over the same store and defaults. The
	// new window is built before the assignment destroys the old one, and pointers to the old
	// window's widgets are then invalid.
	JournalWindow &open()
	{
		window_ = std::make_unique<JournalWindow>(JournalWindow::Services{.store = store_,
			.app = h.state,
			.defaults = defaults_,
			.desktop = desktop_,
			.journalPath = [p = journalPath()] { return QString::fromStdString(p.string()); },
			.openMainWindow = [this] { ++mainWindowOpened_; },
			.log = [this](std::string_view line) { log_.emplace_back(line); }});
		// The splitter test divides this width of 980 between its two panes.
		window_->resize(980, 720);
		window_->show();
		settle();
		return *window_;
	}

	void settle()
	{
		// A reload can post its result to the main queue, and work there can ask for another
		// reload. The loop therefore ends only after a round in which both queues had nothing to
		// run, whichever of the two was drained first.
		while (reloadQueue_->drain() + h.main->drain() > 0) {
		}
		// Handles what the queues do not carry, such as zero timers, among them the desktop's
		// delayed file manager answer.
		QCoreApplication::processEvents();
	}

	// A missed call from Alice (A), an answered outgoing call to Bob (B) with
	// a capture and a quality summary, and an unanswered call from Carol (C)
	// that was answered elsewhere.
	void recordCalls()
	{
		// A is never confirmed: it starts at 0 and ends at 20, which later reads as 0s connected
		// and 20s in total. It is the one call of the three that counts as missed.
		store_->record(journalEvent(kA, Kind::callCreated, 0,
			{.accountId = "a",
				.accountName = "Work",
				.direction = "incoming",
				.remoteURI = "sip:alice@a.example",
				.contactName = "Alice"}));
		store_->record(journalEvent(
			kA, Kind::callState, 20, {.state = "disconnected", .reason = "Request Terminated"}));
		// Only B gets a capture, so A serves as the call without one. A failed ASSERT leaves just
		// this helper, not the test that called it.
		ASSERT_TRUE(captures_->beginCapture(
			kB, 2, "outgoing", "sip:bob@b.example", SipCapturePolicy{SipCaptureContentMode::full}));
		store_->record(journalEvent(kB, Kind::callCreated, 100,
			{.accountId = "a",
				.accountName = "Work",
				.direction = "outgoing",
				.remoteURI = "sip:bob@b.example;transport=tcp?Subject=x"}));
		// Confirmed at 103 and disconnected at 176, B was connected for 73 of its 76 seconds.
		store_->record(journalEvent(
			kB, Kind::callState, 103, {.state = "confirmed", .codec = "opus", .hasSRTP = true}));
		// The one periodic sample among B's six records. The timeline shows five rows without it
		// and six with it.
		store_->record(journalEvent(kB, Kind::callStats, 110, {.action = "periodic", .rxPackets = 400}));
		store_->record(journalEvent(kB, Kind::callStats, 175,
			{.action = "final",
				.rxPackets = 341,
				.rxLoss = 12,
				.statsSummary = CallStatsSummary{
					.samples = 14, .rttMeanUsec = CallStatsSummaryMetric{38000, 41200, 50000}}}));
		store_->record(journalEvent(kB, Kind::callStats, 175,
			{.action = "summary",
				.statsSummary = CallStatsSummary{.samples = 14,
					.rttMeanUsec = CallStatsSummaryMetric{38000, 41200, 50000},
					.jbAvgDelayMs = CallStatsSummaryMetric{40, 60, 80}}}));
		store_->record(journalEvent(kB, Kind::callState, 176, {.state = "disconnected", .reason = "Hangup"}));
		store_->record(journalEvent(
			kC, Kind::callCreated, 200, {.direction = "incoming", .remoteURI = "sip:carol@c.example"}));
		// The status text is what sets this call apart from a missed one: it too is incoming and
		// never confirmed, yet the missed count stays at 1.
		store_->record(journalEvent(
			kC, Kind::callState, 210, {.state = "disconnected", .statusText = "Call completed elsewhere"}));
		// Tests go on recording calls after this, and one shuts the journal down a second time, so
		// neither may depend on this being the last use.
		journal_->shutdown();
	}

	// Reads the view's model from top to bottom, so the result reflects the order, the filter and
	// the search text as the user would see them, not the store's content.
	std::vector<std::string> listed() const
	{
		std::vector<std::string> ids;
		auto *model = window_->list()->model();
		for (int r = 0; r < model->rowCount(); ++r)
			ids.push_back(model->index(r, 0).data(JournalCallModel::CallIdRole).toString().toStdString());
		return ids;
	}

	// Gives null when no child has both that name and that type, which is how tests check that a
	// card or hint is absent. Look a widget of the detail pane up again after the pane has
	// changed, since an earlier pointer may no longer be the one shown.
	template <typename T>
	T *find(const char *name) const
	{
		return window_->findChild<T *>(QString::fromLatin1(name));
	}

	StateHarness h;
	TempDir dir_;
	// Has to stay above reloadQueue_, whose initializer uses it; members are initialized in the
	// order they are declared.
	ManualClock clock_;
	std::shared_ptr<ManualSerialQueue> reloadQueue_ =
		std::make_shared<ManualSerialQueue>(std::string(CallJournalStore::reloadQueueName), clock_);
	std::shared_ptr<MemoryUserDefaults> defaults_ = std::make_shared<MemoryUserDefaults>();
	std::shared_ptr<RecordingJournalDesktop> desktop_ = std::make_shared<RecordingJournalDesktop>();
	std::shared_ptr<CallJournal> journal_;
	std::shared_ptr<SipCaptureStore> captures_;
	std::shared_ptr<CallJournalStore> store_;
	std::unique_ptr<JournalWindow> window_;
	std::vector<std::string> log_;
	int mainWindowOpened_ = 0;
};

TEST_F(JournalWindowTest, EmptyJournalShowsNoCallSelected)
{
	open();
	EXPECT_TRUE(listed().empty());
	EXPECT_TRUE(find<QWidget>("journalEmptyState"));
	// With no missed calls the button carries no number, not "Missed (0)".
	EXPECT_EQ(find<QPushButton>("journalFilterMissed")->text(), "Missed");
}

TEST_F(JournalWindowTest, SaysWhenTheJournalCannotBeWrittenAndWhenItIsAgain)
{
	recordCalls();
	open();
	auto *notice = find<QLabel>("journalWriteNotice");
	ASSERT_TRUE(notice);
	EXPECT_TRUE(notice->isHidden()) << "nothing to say while records are written";
	using K = JournalWriteState::Kind;
	// The order matters: both states are applied to one window, so the second case also proves
	// that the recovery text replaces the failure text in the same label.
	const struct {
		JournalWriteState state;
		const char *text;
		const char *grab;
	} cases[] = {
		{{K::failing, "No space left on device"},
			"The call journal could not be written (No space left on device). Calls are not being "
			"recorded.",
			"journal-write-failing"},
		{{K::recovered, ""}, "The call journal is written again. Calls in the meantime were not recorded.",
			"journal-write-recovered"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.grab);
		// Setting the store's state directly stands in for a disk that refuses writes, so no real
		// failure has to be arranged.
		store_->journalWrite.set(c.state);
		settle();
		EXPECT_FALSE(notice->isHidden());
		EXPECT_EQ(notice->text().toStdString(), c.text);
		// The label includes an error message from outside the window, which must not be
		// interpreted as markup.
		EXPECT_EQ(notice->textFormat(), Qt::PlainText);
		saveGrab(*window_, QString::fromLatin1(c.grab));
	}
}

TEST_F(JournalWindowTest, ListsNewestFirstSearchesAndFiltersMissedCalls)
{
	recordCalls();
	store_->selectedCallId.set(kB);
	open();
	EXPECT_EQ(listed(), (std::vector<std::string>{kC, kB, kA}));
	// Only A counts: B is outgoing, and C was answered elsewhere.
	EXPECT_EQ(find<QPushButton>("journalFilterMissed")->text(), "Missed (1)");
	saveGrab(*window_, QStringLiteral("journal-window"));

	auto *search = find<QLineEdit>("journalSearch");
	// The cases show that case and surrounding blanks are ignored and that part of a word is
	// enough: "  outg " finds the outgoing call. "work" matches the account name, which C lacks.
	// "completed" appears only in C's status text, which is not searched. Blanks alone count as no
	// search.
	struct Case {
		const char *text;
		std::vector<std::string> ids;
	} cases[] = {
		{"ALICE", {kA}},
		{"  outg ", {kB}},
		{"example", {kC, kB, kA}},
		{"work", {kB, kA}},
		{"completed", {}},
		{" \n", {kC, kB, kA}},
	};
	for (const auto &c : cases) {
		search->setText(QString::fromUtf8(c.text));
		// No settle() is needed in between: the list follows the text at once.
		EXPECT_EQ(listed(), c.ids) << "'" << c.text << "'";
	}
	// The last case left only blanks in the search field, so the filter acts alone here.
	QTest::mouseClick(find<QPushButton>("journalFilterMissed"), Qt::LeftButton);
	EXPECT_EQ(listed(), (std::vector<std::string>{kA}));
	EXPECT_EQ(defaults_->values.at("callJournalFilter"), "missed");
	// Filter and search must both match. Bob's call fits the text but was not missed, so nothing
	// is left.
	search->setText("bob");
	EXPECT_TRUE(listed().empty());
	EXPECT_EQ(store_->selectedCallId.get(), kB) << "filtering does not change the selection";
	EXPECT_TRUE(find<QWidget>("journalHeaderCard")) << "the pane keeps the hidden call";

	// The stored filter comes back with the next window; an unknown one shows all.
	search->clear();
	// This destroys the window that `search` belongs to, so the pointer must not be used from here
	// on.
	open();
	EXPECT_EQ(listed(), (std::vector<std::string>{kA}));
	defaults_->values["callJournalFilter"] = "recent";
	open();
	EXPECT_EQ(listed().size(), 3u);
}

// The search text is the window's alone: closed and shown again (as Call
// back and the Journal button do), the window lists every call; the
// selection, the store's, stays.
TEST_F(JournalWindowTest, SearchTextGoesWithTheClosedWindow)
{
	recordCalls();
	store_->selectedCallId.set(kB);
	open();
	auto *search = find<QLineEdit>("journalSearch");
	search->setText("alice");
	EXPECT_EQ(listed(), (std::vector<std::string>{kA}));
	// Closing only hides this window; the object stays, which keeps `search` valid after it is
	// shown again.
	window_->close();
	window_->show();
	settle();
	EXPECT_EQ(search->text(), QString());
	EXPECT_EQ(listed(), (std::vector<std::string>{kC, kB, kA}));
	EXPECT_EQ(store_->selectedCallId.get(), kB);
}

TEST_F(JournalWindowTest, NarrowListsKeepReadableRowsWithoutScrollingSideways)
{
	// Bob's call carries Capture, its duration and its loss. In a wide list
	// the chips sit beside the date; at 250 px every row gives them a line of
	// their own (taller rows, the duration kept), and nothing scrolls sideways.
	recordCalls();
	store_->selectedCallId.set(kB);
	open();
	auto *split = find<QSplitter>("journalSplit");
	ASSERT_TRUE(split);
	auto *list = window_->list();
	// Measures the first row, which is C's and carries none of Bob's chips. Its growth therefore
	// shows that the layout changes for all rows together and not just for the one that runs out
	// of room.
	const auto rowHeight = [&] { return list->visualRect(list->model()->index(0, 0)).height(); };
	int wideHeight = 0;
	// The widest size has to come first, as it sets the height that the wait at 250 compares with.
	// At 340 and 300 that wait passes immediately.
	for (int sidebar : {340, 300, 250}) {
		SCOPED_TRACE(sidebar);
		split->setSizes({sidebar, 980 - sidebar});
		QCoreApplication::processEvents();
		// The list lays its rows out again a moment after a resize.
		ASSERT_TRUE(test::spinUntil([&] { return sidebar != 250 || rowHeight() > wideHeight; }));
		if (sidebar == 340)
			wideHeight = rowHeight();
		// A maximum of 0 means there is nothing to scroll to, whether or not the bar is drawn.
		EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
		for (int r = 0; r < list->model()->rowCount(); ++r) {
			const QRect row = list->visualRect(list->model()->index(r, 0));
			EXPECT_LE(row.right(), list->viewport()->width()) << "row " << r;
			EXPECT_EQ(row.height(), rowHeight()) << "row " << r;
		}
		saveGrab(*find<QWidget>("journalSidebar"), QStringLiteral("journal-list-%1").arg(sidebar));
	}
	// Wide again: the rows come back to one meta line.
	split->setSizes({340, 640});
	EXPECT_TRUE(test::spinUntil([&] { return rowHeight() == wideHeight; }));
}

TEST_F(JournalWindowTest, DetailPaneFitsItsColumnWithoutScrollingSideways)
{
	// A call with every detail row and chip, a capture, a quality summary, its
	// timeline open and a long address without spaces as its title: at the
	// window's smallest size, on an 800 px screen and at the default size the
	// pane scrolls only up and down and shows every control.
	const std::string d = "0D000000-0000-4000-8000-000000000004";
	// With no spaces there is no ordinary place to break the line, so a title that insisted on its
	// full width would push the pane wider than its column.
	const std::string uri = "sip:reception.desk.first.floor@pbx.branch.office.example.com;transport=tls";
	ASSERT_TRUE(captures_->beginCapture(d, 3, "outgoing", uri, SipCapturePolicy{SipCaptureContentMode::full}));
	store_->record(journalEvent(d, Kind::callCreated, 100,
		{.accountId = "a", .accountName = "Work", .direction = "outgoing", .remoteURI = uri}));
	store_->record(journalEvent(d, Kind::callState, 103,
		{.state = "confirmed",
			.codec = "opus/48000/2",
			.localRtp = "192.168.100.200:40000",
			.remoteRtp = "203.0.113.250:52000",
			.localSip = "192.168.100.200:5061",
			.remoteSip = "203.0.113.250:5061",
			.hasSRTP = false}));
	store_->record(journalEvent(d, Kind::callStats, 175, {.action = "final", .rxPackets = 995, .rxLoss = 5}));
	store_->record(journalEvent(d, Kind::callStats, 175,
		{.action = "summary",
			.statsSummary = CallStatsSummary{.samples = 14,
				.rttMeanUsec = CallStatsSummaryMetric{38000, 41200, 50000},
				.jitterMeanUsec = CallStatsSummaryMetric{1000, 2500, 9000},
				.jbAvgDelayMs = CallStatsSummaryMetric{40, 60, 80}}}));
	store_->record(journalEvent(
		d, Kind::callState, 176, {.state = "disconnected", .reason = "Request Timeout after retransmissions"}));
	journal_->shutdown();
	// Has to be set before open(), so that the window starts with the timeline unfolded and its
	// controls exist for the checks below.
	defaults_->values["callJournalShowTimeline"] = true;
	store_->selectedCallId.set(d);
	open();

	const char *controls[] = {"journalCallBack", "journalCaptureMenu", "journalCopyMenu", "journalExportMenu",
		"journalRevealFile", "journalDelete", "journalCaptureCopyText", "journalCaptureCopyJSONL",
		"journalCaptureExport", "journalCaptureReveal", "journalTimeline"};
	for (const QSize size : {QSize(720, 460), QSize(784, 460), QSize(900, 600)}) {
		SCOPED_TRACE(size.width());
		window_->resize(size);
		settle();
		// The quality tiles change their arrangement after the resize, and
		// the pane follows their new height.
		auto *tiles = find<QWidget>("journalQualityTile")->parentWidget();
		// The result is not checked here; if the tiles never reach the height they ask for, the
		// measurements below still run on what is there.
		test::spinUntil([&] { return tiles->height() == tiles->sizeHint().height(); });
		auto *scroll = find<QScrollArea>("journalDetail");
		ASSERT_TRUE(scroll);
		// A resize below a window's minimum is enlarged to that minimum, so this also proves that
		// the content does not force the window beyond the requested size.
		EXPECT_EQ(window_->size(), size);
		EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
		EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
		const QWidget *viewport = scroll->viewport();
		for (const QWidget *w : scroll->widget()->findChildren<QWidget *>()) {
			// Menus and other windows have coordinates of their own, and hidden widgets may keep
			// an outdated geometry, so neither says anything about the column.
			if (w->isWindow() || !w->isVisibleTo(scroll))
				continue;
			// The right edge in viewport coordinates: a widget 300 wide that starts at x 20 gives
			// 320. Mapping makes nested widgets comparable with the viewport whatever their depth.
			const int right = w->mapTo(viewport, QPoint(w->width(), 0)).x();
			EXPECT_LE(right, viewport->width())
				<< w->metaObject()->className() << " " << w->objectName().toStdString();
		}
		for (const char *name : controls) {
			auto *w = find<QWidget>(name);
			ASSERT_TRUE(w) << name;
			// Asks whether the control is shown within the window, not whether it is scrolled into
			// view; one further down the pane passes too.
			EXPECT_TRUE(w->isVisibleTo(window_.get())) << name;
		}
		EXPECT_GE(find<QWidget>("journalSidebar")->width(), 250) << "the list stays readable";
		saveGrab(*window_, QStringLiteral("journal-window-%1x%2").arg(size.width()).arg(size.height()));
		saveGrab(
			*scroll->widget(), QStringLiteral("journal-detail-%1x%2").arg(size.width()).arg(size.height()));
	}
}

TEST_F(JournalWindowTest, SelectingAMissedCallMarksItSeenAndLiveCallsAppear)
{
	recordCalls();
	store_->selectedCallId.set(kC);
	open();
	EXPECT_EQ(store_->unseenMissedCount.get(), 1) << "opening with the selection unchanged marks nothing";
	auto *list = window_->list();
	// Row 2 is A, the only missed call, so choosing it brings the unseen count from 1 to 0.
	list->setCurrentIndex(list->model()->index(2, 0));
	EXPECT_EQ(store_->selectedCallId.get(), kA);
	EXPECT_EQ(store_->unseenMissedCount.get(), 0);
	EXPECT_EQ(find<QPushButton>("journalFilterMissed")->text(), "Missed");

	// A call recorded while the window is open joins the list at the top.
	const std::string d = "0D000000-0000-4000-8000-000000000004";
	store_->record(journalEvent(d, Kind::callCreated, 300, {.direction = "incoming", .remoteURI = "sip:dan@x"}));
	// Checked without settle(): a live record reaches the list directly and not through a reload.
	EXPECT_EQ(listed().front(), d);
	// The call ends without ever being confirmed, so it becomes a missed one and the count returns
	// to 1. The selection stays on A; a new call must not pull the user away from the one being
	// read.
	store_->record(journalEvent(d, Kind::callState, 305, {.state = "disconnected", .reason = "Busy Here"}));
	EXPECT_EQ(find<QPushButton>("journalFilterMissed")->text(), "Missed (1)");
	EXPECT_EQ(store_->selectedCallId.get(), kA);
}

TEST_F(JournalWindowTest, DetailPaneAndTimeline)
{
	recordCalls();
	store_->selectedCallId.set(kB);
	open();
	// Bob's call has no contact name, so the title falls back to the full address, parameters and
	// headers included.
	EXPECT_EQ(find<QLabel>("journalDetailTitle")->text(), "sip:bob@b.example;transport=tcp?Subject=x");
	EXPECT_TRUE(find<QWidget>("journalCaptureCard"));
	EXPECT_TRUE(find<QWidget>("journalQualityCard"));
	EXPECT_EQ(window_->findChildren<QWidget *>("journalQualityTile").size(), 4);
	EXPECT_FALSE(find<QListView>("journalTimeline")) << "collapsed until asked";

	find<QToolButton>("journalTimelineToggle")->click();
	settle();
	// The choice is stored at the click, which is how a later window can open with the timeline
	// unfolded.
	EXPECT_EQ(defaults_->values.at("callJournalShowTimeline"), true);
	auto *timeline = find<QListView>("journalTimeline");
	ASSERT_TRUE(timeline);
	EXPECT_EQ(timeline->model()->rowCount(), 5) << "periodic samples hidden";
	find<QCheckBox>("journalShowPeriodic")->click();
	settle();
	EXPECT_EQ(find<QListView>("journalTimeline")->model()->rowCount(), 6);
	// The hint is for calls that have no periodic samples to show; B has one.
	EXPECT_FALSE(find<QLabel>("journalPeriodicHint"));
	saveGrab(*find<QScrollArea>("journalDetail"), QStringLiteral("journal-detail-pane"));

	// Another call: its summary at once, its records once the store read them.
	store_->selectedCallId.set(kA);
	// Runs Qt's events but leaves the reload queue alone, which holds the window in the state
	// between selecting a call and having its records.
	QCoreApplication::processEvents();
	EXPECT_EQ(find<QLabel>("journalDetailTitle")->text(), "Alice");
	EXPECT_FALSE(find<QWidget>("journalTimelineCard")) << "its records are being read";
	settle();
	// The periodic option is still on from the previous call, so the pane now has to explain why
	// it adds nothing.
	EXPECT_TRUE(find<QLabel>("journalPeriodicHint")) << "no periodic samples in this call";
	EXPECT_EQ(find<QListView>("journalTimeline")->model()->rowCount(), 2);
	EXPECT_FALSE(find<QWidget>("journalCaptureCard"));
	EXPECT_FALSE(find<QWidget>("journalQualityCard"));

	// A record of the shown call joins its timeline.
	store_->record(journalEvent(kA, Kind::userAction, 30, {.action = "note"}));
	// Events alone are enough here: A's two records are loaded already, and the new one is added
	// to them without another read.
	QCoreApplication::processEvents();
	EXPECT_EQ(find<QListView>("journalTimeline")->model()->rowCount(), 3);

	// Closed, the window leaves no call's records in the store; shown again, it reads them.
	window_->close();
	EXPECT_FALSE(store_->openedCall());
	window_->show();
	settle();
	ASSERT_TRUE(store_->openedCall());
	// The selection outlives the close, so showing the window reads the same call again, the added
	// note included.
	EXPECT_EQ(store_->openedCall()->id, kA);
	EXPECT_EQ(find<QListView>("journalTimeline")->model()->rowCount(), 3);
}

TEST_F(JournalWindowTest, CopyExportAndRevealWriteWhatTheStoreRenders)
{
	recordCalls();
	store_->selectedCallId.set(kB);
	open();
	ASSERT_TRUE(store_->openedCall());
	// A copy rather than a reference, so the expected text stays the same whatever the store opens
	// or reads later in the test.
	const CallJournalCall shown = *store_->openedCall(); // Bob's call, with its six records
	ASSERT_EQ(shown.events.size(), 6u);
	// The flag chooses the format throughout these methods: false gives text, true gives JSON
	// lines. Copying the whole journal needs the records of every call and so completes in
	// settle(), while copying B, which is open, completes at once.
	window_->copyJournal(false);
	settle();
	window_->copyCall(kB, true);
	window_->copyCapture(kB, false);
	window_->copyURI(kB);
	ASSERT_EQ(desktop_->copied.size(), 4u);
	EXPECT_TRUE(desktop_->copied[0].starts_with("Call " + kC + "\n")) << desktop_->copied[0];
	EXPECT_NE(desktop_->copied[0].find(journalCallText(shown)), std::string::npos) << desktop_->copied[0];
	EXPECT_EQ(desktop_->copied[1], journalCallJSONL(shown));
	EXPECT_EQ(desktop_->copied[2], *captures_->exportText(kB));
	EXPECT_EQ(desktop_->copied[3], "sip:bob@b.example;transport=tcp?Subject=x");
	window_->copyCapture(kA, false);
	EXPECT_EQ(desktop_->copied.size(), 4u) << "a call without a capture copies nothing";
	window_->copyCall(kA, false);
	// A's records are not loaded, so the clipboard is untouched until settle() has let the store
	// read them.
	EXPECT_EQ(desktop_->copied.size(), 4u) << "a call not shown is read first";
	settle();
	ASSERT_EQ(desktop_->copied.size(), 5u);
	EXPECT_NE(desktop_->copied[4].find("End reason: Request Terminated\nDuration (connected): 0s\nDuration "
					   "(total): 20s\nEvents:\n  - "),
		std::string::npos)
		<< desktop_->copied[4];

	const fs::path out = dir_.path() / "out.txt";
	desktop_->saveTo = QString::fromStdString(out.string());
	window_->exportJournal(true);
	settle();
	std::vector<std::string> lineCalls;
	for (const auto &line : splitLines(readFile(out)))
		lineCalls.push_back(call_journal::decodeLine(line).callUUID());
	// C has two records, B six and A two, ten lines in all. They were recorded in the order A, B,
	// C, so the export follows the list and not the order of recording.
	EXPECT_EQ(lineCalls, (std::vector<std::string>{kC, kC, kB, kB, kB, kB, kB, kB, kA, kA}))
		<< "every record, newest call first";
	EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
		<< "an export is the user's alone, as the journal is";
	// Opens the file to group and others first, so the check after the next export proves that
	// replacing a file resets its permissions instead of keeping the old ones.
	fs::permissions(out, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
	window_->exportCall(kB, false);
	EXPECT_EQ(readFile(out), journalCallText(shown));
	EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
		<< "a file replaced becomes private";
	window_->exportCapture(kB, true);
	EXPECT_EQ(readFile(out), *captures_->exportJSONL(kB));
	window_->exportCapture(kA, true);
	// Three names for four exports: the missing capture of A is noticed before the user is asked
	// where to save it.
	EXPECT_EQ(desktop_->suggested,
		(std::vector<std::string>{"call-journal.jsonl", "call-" + kB + ".txt", "call-" + kB + "-sip.jsonl"}))
		<< "no panel for a capture that is not there";

	// The parent folder does not exist, so opening the file for writing must fail.
	desktop_->saveTo = QString::fromStdString((dir_.path() / "missing" / "out.txt").string());
	window_->exportJournal(false);
	settle();
	ASSERT_EQ(desktop_->errors.size(), 1u) << "a failed write is shown";
	ASSERT_EQ(log_.size(), 1u);
	EXPECT_TRUE(log_[0].starts_with("Call journal export failed path=")) << log_[0];
	desktop_->saveTo.reset();
	window_->exportJournal(false);
	EXPECT_EQ(desktop_->errors.size(), 1u) << "cancelled: nothing happens";

	window_->revealJournalFile();
	window_->revealCapture(kB);
	window_->revealCapture(kA);
	settle();
	// Two entries from three requests, as A has no capture to reveal.
	ASSERT_EQ(desktop_->revealed.size(), 2u);
	EXPECT_EQ(desktop_->revealed[0], journalPath().string());
	EXPECT_EQ(desktop_->revealed[1], captures_->revealURL(kB)->string());
	EXPECT_EQ(desktop_->errors.size(), 1u) << "the file manager answered";

	// The desktop reads this when the request is made, so it has to be set before the call that
	// follows.
	desktop_->fileManagerAnswers = false;
	window_->revealJournalFile();
	EXPECT_EQ(desktop_->errors.size(), 1u) << "the answer comes later, not in the click";
	settle();
	ASSERT_EQ(desktop_->errors.size(), 2u);
	EXPECT_EQ(desktop_->errors[1], "No file manager answered. The file is " + journalPath().string());
}

// The save dialog starts in Documents, or at home without one; never in
// the program's working folder.
TEST(JournalExportFolder, DocumentsOrHome)
{
	QTemporaryDir home;
	ASSERT_TRUE(home.isValid());
	const QByteArray savedHome = qgetenv("HOME");
	const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
	qputenv("HOME", home.path().toUtf8());
	// Qt looks in this folder for the user's own directory settings on Linux. Pointing it into the
	// empty home keeps a personal Documents location from deciding the result.
	qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
	// The Documents folder does not exist yet, so the home folder is the fallback.
	EXPECT_EQ(exportFolder(), QDir::homePath());
	ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Documents")));
	EXPECT_EQ(exportFolder(), home.path() + QStringLiteral("/Documents"));
	qputenv("HOME", savedHome);
	// A null array means the variable was not set at all, which differs from set but empty; it is
	// then removed again instead of being left as an empty value.
	if (savedXdg.isNull())
		qunsetenv("XDG_CONFIG_HOME");
	else
		qputenv("XDG_CONFIG_HOME", savedXdg);
}

TEST_F(JournalWindowTest, DeleteActsAtOnceAndClearAsksFirst)
{
	recordCalls();
	store_->selectedCallId.set(kC);
	open();
	find<QPushButton>("journalDelete")->click();
	EXPECT_EQ(listed(), (std::vector<std::string>{kB, kA}));
	// With the selected top row gone, the selection moves to the call that takes its place, B.
	EXPECT_EQ(store_->selectedCallId.get(), kB);
	EXPECT_TRUE(desktop_->questions.empty());

	QMenu *menu = window_->rowMenu(kA, window_.get());
	QStringList entries;
	for (auto *a : menu->actions())
		entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
	EXPECT_EQ(entries, (QStringList{"Call back", "Copy URI", "-", "Delete entry"}));
	// The menu's parent is the window, so it would otherwise live as long as the window does;
	// deleting it also takes it off the parent.
	delete menu;

	window_->clearJournal();
	EXPECT_EQ(desktop_->questions, std::vector<std::string>{"Clear the call journal?"});
	EXPECT_EQ(listed().size(), 2u) << "declined";
	desktop_->answer = true;
	window_->clearJournal();
	EXPECT_TRUE(listed().empty());
	// Clearing the journal removes the SIP captures of its calls as well.
	EXPECT_FALSE(captures_->manifest(kB));
	EXPECT_TRUE(find<QWidget>("journalEmptyState"));
}

TEST_F(JournalWindowTest, FailedDeleteIsShown)
{
	recordCalls();
	open();
	// A journal that is a link is not replaced.
	journal_->shutdown();
	fs::rename(journalPath(), dir_.path() / "real.jsonl");
	// The link target is relative and so resolves within the link's own folder, where the renamed
	// file lies. The journal can still be read through the link, but a delete would have to
	// replace it.
	fs::create_symlink("real.jsonl", journalPath());
	window_->deleteCall(kA);
	EXPECT_EQ(desktop_->errors, std::vector<std::string>{"The call could not be deleted from the journal."});
	EXPECT_EQ(log_, std::vector<std::string>{"Call journal delete failed callUUID=" + kA});
	// After a failed delete the call must remain in the store, so that the list does not claim a
	// removal that never reached the file.
	EXPECT_TRUE(store_->call(kA));
}

// Lines the journal's read could not decode are named once, with the kept
// copy, as plain text; Delete still works on the calls that decode.
TEST_F(JournalWindowTest, WhatTheReadCouldNotReadIsShownOnce)
{
	recordCalls();
	journal_->shutdown();
	// The byte 0xff never occurs in valid UTF-8, so the line cannot be decoded; the tags around it
	// would show if the label interpreted markup. The temporary stream is closed at the end of the
	// statement, so the line is in the file before open() reads it.
	std::ofstream(journalPath(), std::ios::app | std::ios::binary) << "<b>\xff</b>\n";
	open();
	auto *problem = find<QLabel>("journalReadProblem");
	ASSERT_NE(problem, nullptr);
	EXPECT_TRUE(problem->isVisible());
	EXPECT_EQ(problem->textFormat(), Qt::PlainText);
	// The last full stop ends the sentence; the kept copy is the journal's path with ".damaged"
	// added.
	EXPECT_EQ(problem->text().toStdString(),
		"1 line of the call journal does not read as a call record and is left out of the list. A copy of the "
		"journal as it was is kept as " +
			journalPath().string() + ".damaged.");
	saveGrab(*window_, QStringLiteral("journal-window-read-problem"));

	window_->deleteCall(kA);
	EXPECT_TRUE(desktop_->errors.empty());
	EXPECT_FALSE(store_->call(kA));

	window_->close();
	window_->show();
	settle();
	// Showing the window again reads the journal anew, yet the same label stays hidden.
	EXPECT_FALSE(problem->isVisible()) << "shown once";
}

TEST_F(JournalWindowTest, CallBackDialsTheCleanedAddressOnTheCallsLine)
{
	recordCalls();
	open();
	// Makes sure the change to account a below comes from the call back and was not already in
	// place.
	ASSERT_EQ(h.state->selectedAccountId.get(), "b");
	window_->callBack(kB);
	EXPECT_EQ(h.state->selectedAccountId.get(), "a");
	EXPECT_EQ(mainWindowOpened_, 1);
	std::string requested;
	// Keeps the last matching line. If none was logged, the string stays empty and both checks
	// below fail.
	for (const auto &line : h.log->lines)
		if (line.starts_with("Call requested "))
			requested = line;
	// The log keeps a fingerprint of the dialled address (its headers dropped).
	EXPECT_NE(requested.find(
			  " target=" + SipDiagnosticPrivacy::endpointFingerprint("sip:bob@b.example;transport=tcp")),
		std::string::npos)
		<< requested;
	EXPECT_NE(requested.find(" accountId=a"), std::string::npos) << requested;
	EXPECT_FALSE(window_->isVisible()) << "the journal window closes";
}

} // namespace
} // namespace rovuzo::ui
