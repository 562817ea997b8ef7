/*
 * Carries bytes over Unix stream sockets, on non-blocking descriptors, either from Qt's event loop
 * or by waiting with a time limit. A connection keeps received bytes in read_ and unsent ones in
 * write_; fill() and flush() move them, and finish() is the one way a connection closes while the
 * object lives. Notifiers exist only after watch(), so an unwatched connection makes progress only
 * through write() and the two wait methods. The listener puts its socket in place by a rename and
 * hands out connections that are already watched.
 */
#include <rovuzo/ui/shell/local_socket.h>

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rovuzo::ui {

namespace {

// Read at most this much at one turn of the event loop; the rest comes at
// the next.
constexpr qsizetype readPerTurn = 256 * 1024;

QString lastError()
{
	return QString::fromLocal8Bit(std::strerror(errno));
}

bool address(const QByteArray &path, sockaddr_un *addr)
{
	*addr = sockaddr_un{};
	addr->sun_family = AF_UNIX;
	// A path as long as sun_path is refused too: with 108 bytes there, 107 fit, and the zeroed
	// structure supplies the terminator.
	if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof(addr->sun_path))
		return false;
	std::memcpy(addr->sun_path, path.constData(), static_cast<std::size_t>(path.size()));
	return true;
}

// Milliseconds left until `until`, at least 0.
int left(std::chrono::steady_clock::time_point until)
{
	// Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 and calling it a time-out
	// too early.
	const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
	return static_cast<int>(std::max<long long>(ms, 0));
}

// Waits for `events` on `fd` until `until`; false on a time-out.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point until)
{
	for (;;) {
		pollfd p{fd, events, 0};
		// The time left is worked out anew on each pass, so signals that interrupt the poll cannot
		// stretch the wait.
		const int r = ::poll(&p, 1, left(until));
		if (r > 0)
			return true;
		if (r == 0 || errno != EINTR)
			return false;
	}
}

} // namespace

LocalConnection::LocalConnection(UniqueFd fd, QObject *parent) : QObject(parent), fd_(std::move(fd)) {}

LocalConnection::~LocalConnection()
{
	// Before the descriptor closes.
	if (reading_)
		reading_->setEnabled(false);
	if (writing_)
		writing_->setEnabled(false);
}

std::unique_ptr<LocalConnection> LocalConnection::connectTo(const QString &path, int timeoutMs, QString *error)
{
	sockaddr_un addr{};
	if (!address(QFile::encodeName(path), &addr)) {
		*error = QStringLiteral("the socket path is empty or too long: %1").arg(path);
		return nullptr;
	}
	UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!fd) {
		*error = lastError();
		return nullptr;
	}
	// A listener whose queue is full refuses for now (EAGAIN): asked again.
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	while (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
		if (errno == EINTR)
			continue;
		// Checked after a try, so even a time-out of 0 makes one attempt before it gives up.
		if (errno != EAGAIN || std::chrono::steady_clock::now() >= until) {
			*error = lastError();
			return nullptr;
		}
		::poll(nullptr, 0, std::min(10, left(until)));
	}
	return std::make_unique<LocalConnection>(std::move(fd));
}

void LocalConnection::watch()
{
	// A second call does nothing; another pair of notifiers on the same descriptor would handle
	// each event twice.
	if (!fd_ || reading_)
		return;
	reading_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, this);
	connect(reading_, &QSocketNotifier::activated, this, &LocalConnection::onReadable);
	writing_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Write, this);
	// A socket has room to write nearly all the time, so this notifier is on only while bytes
	// wait; otherwise it would fire at every turn of the loop.
	writing_->setEnabled(!write_.isEmpty());
	connect(writing_, &QSocketNotifier::activated, this, &LocalConnection::onWritable);
}

bool LocalConnection::peerCredentials(pid_t *pid, uid_t *uid) const
{
	struct ucred cred {};
	socklen_t len = sizeof(cred);
	if (!fd_ || ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return false;
	*pid = cred.pid;
	*uid = cred.uid;
	return true;
}

QByteArray LocalConnection::readLine(qint64 maxSize)
{
	// The limit counts a terminator that is not returned. With maxSize 5 and "abcdef\n" buffered,
	// the first call gives "abcd" and the next "ef\n".
	if (maxSize <= 1)
		return {};
	const qsizetype end = read_.indexOf('\n');
	// Without a newline the buffered part is handed out and removed, so the caller must check the
	// ending to know whether the line is whole.
	qsizetype n = end < 0 ? read_.size() : end + 1;
	n = std::min<qsizetype>(n, maxSize - 1);
	QByteArray line = read_.left(n);
	read_.remove(0, n);
	return line;
}

QByteArray LocalConnection::readAll()
{
	return std::exchange(read_, {});
}

bool LocalConnection::write(const QByteArray &data)
{
	if (!fd_ || closing_)
		return false;
	// True means accepted, not sent: what the kernel has no room for stays queued for onWritable()
	// or waitForBytesWritten().
	write_ += data;
	if (!flush()) {
		finish(lastError());
		return false;
	}
	if (writing_)
		writing_->setEnabled(!write_.isEmpty());
	return true;
}

void LocalConnection::disconnectFromServer()
{
	if (!fd_)
		return;
	// Queued bytes are still delivered: closing_ makes write() refuse more, and the close follows
	// when the queue runs empty.
	if (write_.isEmpty())
		finish({});
	else
		closing_ = true;
}

void LocalConnection::abort()
{
	// Unlike disconnectFromServer(), this drops the unsent bytes and closes at once.
	write_.clear();
	finish({});
}

bool LocalConnection::waitForBytesWritten(int timeoutMs)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	while (fd_ && !write_.isEmpty()) {
		if (!waitFor(fd_.get(), POLLOUT, until))
			return false;
		if (!flush()) {
			finish(lastError());
			return false;
		}
	}
	// A connection that was already closed skips the loop and must not pass for a finished write.
	if (!fd_)
		return false;
	if (writing_)
		writing_->setEnabled(false);
	// Completes a disconnect that was waiting for the queue, so disconnected() can be emitted
	// before this returns true.
	if (closing_)
		finish({});
	return true;
}

bool LocalConnection::waitForReadyRead(int timeoutMs)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	if (!fd_ || !waitFor(fd_.get(), POLLIN, until))
		return false;
	// Only new bytes count, not those already buffered. If 10 bytes and then the close arrive
	// together, the connection is finished and the result is still true.
	const qsizetype before = read_.size();
	if (!fill())
		finish(error_);
	return read_.size() > before;
}

bool LocalConnection::fill()
{
	char buf[16384];
	// The limit is tested between reads, so one turn may pass it by less than one buffer. The
	// notifier fires again for what is left in the socket.
	for (qsizetype taken = 0; taken < readPerTurn;) {
		const ssize_t n = ::read(fd_.get(), buf, sizeof(buf));
		if (n > 0) {
			read_.append(buf, n);
			taken += n;
			continue;
		}
		if (n == 0) {
			error_ = QStringLiteral("the peer closed the connection");
			return false;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return true;
		error_ = lastError();
		return false;
	}
	return true;
}

bool LocalConnection::flush()
{
	while (!write_.isEmpty()) {
		// MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error instead of a SIGPIPE,
		// which by default ends the process.
		const ssize_t n = ::send(fd_.get(), write_.constData(), static_cast<std::size_t>(write_.size()),
			MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n > 0) {
			write_.remove(0, n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return true;
		return false;
	}
	return true;
}

void LocalConnection::onReadable()
{
	const qsizetype before = read_.size();
	// The result is held back so that readyRead() goes out for the last bytes before
	// disconnected() does.
	const bool open = fill();
	// A handler that runs an event loop of its own may see more arrive; that
	// is told once it has returned, not from inside it.
	if (read_.size() > before) {
		if (inReadyRead_) {
			grewInReadyRead_ = true;
		} else {
			inReadyRead_ = true;
			do {
				// Cleared before the signal, so growth noted by a nested call brings another
				// round. Members are read after the signal, so a handler must not delete the
				// connection directly.
				grewInReadyRead_ = false;
				emit readyRead();
			} while (grewInReadyRead_ && fd_);
			inReadyRead_ = false;
		}
	}
	if (!open)
		finish(error_);
}

void LocalConnection::onWritable()
{
	if (!flush()) {
		finish(lastError());
		return;
	}
	if (!write_.isEmpty())
		return;
	writing_->setEnabled(false);
	if (closing_)
		finish({});
}

void LocalConnection::finish(const QString &why)
{
	// Makes a repeated call harmless, so disconnected() goes out once per connection.
	if (!fd_)
		return;
	for (QSocketNotifier *n : {reading_, writing_})
		if (n) {
			// Switched off before the descriptor closes, and deleted later because this may run
			// inside the notifier's own signal.
			n->setEnabled(false);
			n->deleteLater();
		}
	reading_ = writing_ = nullptr;
	fd_.reset();
	write_.clear();
	closing_ = false;
	if (!why.isEmpty())
		error_ = why;
	// Last, so that handlers find the connection closed. read_ is left alone and can still be
	// read.
	emit disconnected();
}

LocalListener::LocalListener(QObject *parent) : QObject(parent) {}

LocalListener::~LocalListener()
{
	if (notifier_)
		notifier_->setEnabled(false);
	if (!fd_)
		return;
	// The path is removed only if it still leads to this listener's socket; another one may have
	// been renamed over it since.
	struct stat st {};
	if (::lstat(path_.constData(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
		::unlink(path_.constData());
}

bool LocalListener::listen(const QString &path)
{
	if (fd_) {
		error_ = QStringLiteral("already listening");
		return false;
	}
	const QByteArray target = QFile::encodeName(path);
	// The socket is made in a private folder beside the target and then renamed onto it, so the
	// path never leads to a socket that is not listening yet, and an old socket file is replaced
	// in one step.
	QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath()) + "/XXXXXX";
	const QByteArray made = folder + "/s";
	sockaddr_un addr{};
	// mkdtemp swaps the six X's for as many characters, so the length can be checked before
	// anything is created on disk.
	if (!address(target, &addr) || !address(made, &addr)) {
		error_ = QStringLiteral("the socket path is empty or too long");
		return false;
	}
	UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!fd) {
		error_ = lastError();
		return false;
	}
	if (!::mkdtemp(folder.data())) {
		error_ = QStringLiteral("cannot make a folder beside %1: %2").arg(path, lastError());
		return false;
	}
	const QByteArray inside = folder + "/s";
	address(inside, &addr);
	struct stat st {};
	// The order matters: the mode is narrowed before the socket appears under its public name, and
	// the device and inode are noted before the rename, which keeps them.
	const bool placed = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0 &&
			    ::listen(fd.get(), 50) == 0 && ::chmod(inside.constData(), S_IRWXU) == 0 &&
			    ::lstat(inside.constData(), &st) == 0 &&
			    ::rename(inside.constData(), target.constData()) == 0;
	if (!placed) {
		// Taken before the clean-up calls, which may change errno.
		error_ = lastError();
		::unlink(inside.constData());
	}
	::rmdir(folder.constData());
	if (!placed)
		return false;
	fd_ = std::move(fd);
	path_ = target;
	device_ = st.st_dev;
	inode_ = st.st_ino;
	notifier_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, this);
	connect(notifier_, &QSocketNotifier::activated, this, &LocalListener::newConnection);
	return true;
}

LocalConnection *LocalListener::nextPendingConnection()
{
	if (!fd_)
		return nullptr;
	for (;;) {
		const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (c >= 0) {
			// The listener owns the connection unless the caller gives it another parent. Its
			// signals come from the event loop, so the caller can still connect to them after this
			// returns.
			auto *connection = new LocalConnection(UniqueFd(c), this);
			connection->watch();
			return connection;
		}
		// A client that left while queued is skipped and the next one tried; an empty queue ends
		// the loop with null.
		if (errno != EINTR && errno != ECONNABORTED)
			return nullptr;
	}
}

} // namespace rovuzo::ui
