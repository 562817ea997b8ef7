/*
 * Carries SIGTERM and SIGINT out of signal context into the Qt event loop. The handler writes the
 * signal number as one byte to a socket pair, a notifier watches the other end, and the callback
 * then runs as ordinary code. The write end is a process-wide global, so an instance created while
 * another is active stays inert.
 */
#include <rovuzo/ui/shell/termination_signals.h>

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#include <sys/socket.h>
#include <unistd.h>

namespace rovuzo::ui {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The write end of the active instance's pair; -1 with none.
std::atomic<int> g_wakeFd{-1};
struct sigaction g_previous[std::size(kSignals)];

extern "C" void onTerminationSignal(int signo)
{
	const int saved = errno;
	const int fd = g_wakeFd.load();
	if (fd >= 0) {
		const unsigned char b = static_cast<unsigned char>(signo);
		// A full pair already holds a wake-up: dropping this byte loses nothing.
		(void)!::write(fd, &b, 1);
	}
	errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal, QObject *parent)
    : QObject(parent), onSignal_(std::move(onSignal))
{
	if (g_wakeFd.load() >= 0)
		return;
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
		fds_[0] = fds_[1] = -1;
		return;
	}
	g_wakeFd.store(fds_[1]);
	notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
	connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
	for (std::size_t i = 0; i < std::size(kSignals); ++i) {
		struct sigaction sa = {};
		sa.sa_handler = onTerminationSignal;
		sigemptyset(&sa.sa_mask);
		// SA_RESETHAND restores the default action after the first delivery, so a second SIGTERM
		// ends a process whose event loop is stuck.
		sa.sa_flags = SA_RESTART | SA_RESETHAND;
		::sigaction(kSignals[i], &sa, &g_previous[i]);
	}
}

TerminationSignals::~TerminationSignals()
{
	if (!notifier_)
		return;
	// The old handlers return before the descriptors close, so a later signal cannot write to a
	// closed or reused number.
	for (std::size_t i = 0; i < std::size(kSignals); ++i)
		::sigaction(kSignals[i], &g_previous[i], nullptr);
	g_wakeFd.store(-1);
	delete notifier_;
	::close(fds_[0]);
	::close(fds_[1]);
}

void TerminationSignals::drain()
{
	unsigned char b;
	ssize_t n;
	while ((n = ::read(fds_[0], &b, 1)) == 1 || (n < 0 && errno == EINTR)) {
		if (n == 1 && onSignal_)
			onSignal_(b);
	}
}

} // namespace rovuzo::ui
