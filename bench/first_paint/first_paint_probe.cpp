// Loaded with LD_PRELOAD into a Qt Widgets program: once a window has been
// painted and flushed for the first time, writes the CLOCK_MONOTONIC time,
// then the CPU time of the main thread and of the whole process so far, in
// nanoseconds on one line, to the file named by FIRST_PAINT_OUT. The same
// probe serves every program measured, so they are timed alike. With
// FIRST_PAINT_EXIT set, the process then ends at once.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long nanoseconds(clockid_t clock)
{
	timespec t{};
	clock_gettime(clock, &t);
	return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

class FirstPaint final : public QObject {
public:
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		if (done_)
			return false;
		if (event->type() == QEvent::Paint) {
			painted_ = true;
			return false;
		}
		// A window's expose or update request paints its widgets and flushes
		// them: handle it here, then look whether anything was painted.
		if (!watched->isWindowType() ||
			(event->type() != QEvent::Expose && event->type() != QEvent::UpdateRequest))
			return false;
		painted_ = false;
		const bool handled = watched->event(event);
		if (painted_) {
			done_ = true;
			const long long now = nanoseconds(CLOCK_MONOTONIC);
			const long long mainThread = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
			const long long process = nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
			if (const char *out = std::getenv("FIRST_PAINT_OUT")) {
				if (FILE *f = std::fopen(out, "w")) {
					std::fprintf(f, "%lld %lld %lld\n", now, mainThread, process);
					std::fclose(f);
				}
			}
			// For instruction counts up to the paint (callgrind), nothing after.
			if (std::getenv("FIRST_PAINT_EXIT"))
				std::_Exit(0);
		}
		(void)handled;
		return true;
	}

private:
	bool done_ = false;
	bool painted_ = false;
};

void install()
{
	QCoreApplication::instance()->installEventFilter(new FirstPaint);
}

__attribute__((constructor)) void registerProbe()
{
	qAddPreRoutine(install);
}

} // namespace
