// Loaded with LD_PRELOAD into a Qt Widgets program: once a window has been
// painted and flushed for the first time, writes the CLOCK_MONOTONIC time in
// nanoseconds to the file named by FIRST_PAINT_OUT. The same probe serves
// every program measured, so they are timed alike.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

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
			timespec now{};
			clock_gettime(CLOCK_MONOTONIC, &now);
			if (const char *out = std::getenv("FIRST_PAINT_OUT")) {
				if (FILE *f = std::fopen(out, "w")) {
					std::fprintf(f, "%lld\n",
						static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
					std::fclose(f);
				}
			}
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
