/*
 * Provides two one-shot alarms that can be armed again. QuietAlarm has its own thread, which
 * sleeps in poll on a timer descriptor and a stop descriptor and calls the work itself. QueueAlarm
 * hands the delay to a serial queue, which runs the work. Calling arm or disarm on a QuietAlarm
 * only changes the kernel timer, so it does not wait for work already running.
 */
#include <rovuzo/core/support/alarm.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace rovuzo {

namespace {

[[noreturn]] void throwErrno(const char *what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

itimerspec oneShot(std::chrono::nanoseconds delay)
{
	// A zero value would disarm the timer: the shortest delay is 1 ns.
	if (delay <= std::chrono::nanoseconds::zero())
		delay = std::chrono::nanoseconds(1);
	itimerspec spec{};
	// A delay of 1.5 s becomes 1 s and 500,000,000 ns. The interval stays zero, so the timer
	// expires once.
	spec.it_value.tv_sec = static_cast<time_t>(delay.count() / 1'000'000'000);
	spec.it_value.tv_nsec = static_cast<long>(delay.count() % 1'000'000'000);
	return spec;
}

} // namespace

QuietAlarm::QuietAlarm(std::string threadName, Work fire) : fire_(std::move(fire))
{
	timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
	if (timer_ < 0)
		throwErrno("timerfd_create");
	stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (stop_ < 0) {
		// close may overwrite errno, so the eventfd error is kept and put back for throwErrno to
		// report.
		int e = errno;
		::close(timer_);
		errno = e;
		throwErrno("eventfd");
	}
	try {
		// Linux limits a thread name to 15 characters plus the terminator. The thread starts last
		// because run uses both descriptors at once.
		thread_ = std::thread([this, name = threadName.substr(0, 15)] { run(name); });
	} catch (...) {
		::close(timer_);
		::close(stop_);
		throw;
	}
}

QuietAlarm::~QuietAlarm()
{
	const std::uint64_t one = 1;
	while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
	}
	// Joining before closing keeps run from polling closed descriptors. It also waits for running
	// work, so the alarm must not be destroyed from inside its own work.
	thread_.join();
	::close(timer_);
	::close(stop_);
}

void QuietAlarm::arm(std::chrono::nanoseconds delay)
{
	const itimerspec spec = oneShot(delay);
	::timerfd_settime(timer_, 0, &spec, nullptr);
}

void QuietAlarm::disarm()
{
	const itimerspec none{};
	::timerfd_settime(timer_, 0, &none, nullptr);
}

void QuietAlarm::run(const std::string &threadName)
{
	pthread_setname_np(pthread_self(), threadName.c_str());
	pollfd fds[2] = {{timer_, POLLIN, 0}, {stop_, POLLIN, 0}};
	for (;;) {
		if (::poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Stop is tested first, so an alarm due at the same moment does not fire during
		// destruction.
		if (fds[1].revents)
			return;
		std::uint64_t expirations = 0;
		// Disarmed between the wake-up and here: nothing to read, no fire.
		if (fds[0].revents && ::read(timer_, &expirations, sizeof expirations) == sizeof expirations &&
			expirations > 0)
			fire_();
	}
}

QueueAlarm::QueueAlarm(std::shared_ptr<SerialQueue> queue, Work fire)
    : queue_(std::move(queue)), fire_(std::make_shared<Work>(std::move(fire)))
{
}

void QueueAlarm::arm(std::chrono::nanoseconds delay)
{
	std::lock_guard lock(mutex_);
	// The lambda shares ownership of the work and does not hold this, so the queue can run it
	// without touching the alarm.
	pending_ = queue_->after(delay, [fire = fire_] { (*fire)(); });
}

void QueueAlarm::disarm()
{
	std::lock_guard lock(mutex_);
	pending_.cancel();
}

} // namespace rovuzo
