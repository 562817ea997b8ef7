#include <rovuzo/ui/shell/main_thread_activity.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rovuzo::ui {
namespace {

// What the event loop did, in order: "busy", "idle" and the work items.
class ActivityLog {
public:
	std::vector<std::string> seen;
	MainThreadActivity activity{[this] { note("busy"); }, [this] { note("idle"); }};

	void note(const std::string &what)
	{
		// Repeats collapse: only the changes matter.
		if (seen.empty() || seen.back() != what)
			seen.push_back(what);
	}
};

// The hooks bracket every kind of work the program's main thread runs:
// queued work, a timer, and a nested event loop. Each item is preceded by
// "busy" after the loop last waited.
TEST(MainThreadActivity, EachItemOfWorkRunsBusyAndTheLoopWaitsIdle)
{
	ActivityLog log;
	QObject context;
	QMetaObject::invokeMethod(
		&context, [&] { log.note("queued"); }, Qt::QueuedConnection);
	QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

	bool fired = false;
	QTimer::singleShot(0, &context, [&] {
		log.note("timer");
		fired = true;
	});
	while (!fired)
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

	// A nested loop: its waits count as idle too.
	QEventLoop nested;
	QMetaObject::invokeMethod(
		&context,
		[&] {
			log.note("nested");
			QMetaObject::invokeMethod(
				&context, [&] { nested.quit(); }, Qt::QueuedConnection);
			nested.exec();
			log.note("after nested");
		},
		Qt::QueuedConnection);
	QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

	for (const char *item : {"queued", "timer", "nested"}) {
		auto at = std::find(log.seen.begin(), log.seen.end(), item);
		ASSERT_NE(at, log.seen.end()) << item;
		ASSERT_NE(at, log.seen.begin()) << item;
		EXPECT_EQ(*(at - 1), "busy") << item;
		EXPECT_NE(std::find(log.seen.begin(), at, "idle"), at) << item << ": the loop waited before";
	}
	// Inside the nested loop the main thread waited, then ran work again.
	auto nestedAt = std::find(log.seen.begin(), log.seen.end(), "nested");
	auto afterAt = std::find(log.seen.begin(), log.seen.end(), "after nested");
	ASSERT_NE(afterAt, log.seen.end());
	EXPECT_NE(std::find(nestedAt, afterAt, "idle"), afterAt);
	EXPECT_EQ(*(afterAt - 1), "busy");
}

TEST(MainThreadActivity, DestroyedHooksAreNotCalled)
{
	int calls = 0;
	{
		MainThreadActivity activity([&] { ++calls; }, [&] { ++calls; });
	}
	QObject context;
	bool ran = false;
	QMetaObject::invokeMethod(
		&context, [&] { ran = true; }, Qt::QueuedConnection);
	while (!ran)
		QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
	EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace rovuzo::ui
