#include <rovuzo/ui/shell/after_first_paint.h>

#include "ui_support.h"

#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rovuzo::ui {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// A child that notes each paint.
class NotingChild final : public QWidget {
public:
	explicit NotingChild(std::vector<std::string> &seen) : seen_(seen) {}

protected:
	void paintEvent(QPaintEvent *) override
	{
		QPainter(this).fillRect(rect(), Qt::darkCyan);
		seen_.push_back("paint");
	}

private:
	std::vector<std::string> &seen_;
};

// The work runs once, after the window's first paint, however often the
// window paints again; a window shown long after the fallback would not
// matter here (10 s).
TEST(AfterFirstPaint, RunsOnceAfterTheFirstPaint)
{
	std::vector<std::string> seen;
	QWidget window;
	auto *layout = new QVBoxLayout(&window);
	layout->addWidget(new NotingChild(seen));
	window.resize(200, 120);
	runAfterFirstPaint(
		&window, [&] { seen.push_back("start"); }, 10s);
	EXPECT_TRUE(seen.empty());
	window.show();
	ASSERT_TRUE(spinUntil([&] { return std::count(seen.begin(), seen.end(), "start") > 0; }));
	ASSERT_GE(seen.size(), 2u);
	EXPECT_EQ(seen.front(), "paint");
	window.update();
	window.repaint();
	spinUntil([] { return false; }, 50ms);
	EXPECT_EQ(std::count(seen.begin(), seen.end(), "start"), 1);
}

// A window that is never painted, or is gone before it was: the work runs
// after the fallback.
TEST(AfterFirstPaint, UnpaintedWindowRunsTheWorkAfterTheFallback)
{
	for (bool destroyed : {false, true}) {
		SCOPED_TRACE(destroyed ? "destroyed" : "never shown");
		int started = 0;
		auto window = std::make_unique<QWidget>();
		runAfterFirstPaint(
			window.get(), [&] { ++started; }, 20ms);
		if (destroyed)
			window.reset();
		ASSERT_TRUE(spinUntil([&] { return started > 0; }));
		spinUntil([] { return false; }, 50ms);
		EXPECT_EQ(started, 1);
	}
}

} // namespace
} // namespace rovuzo::ui
