#include <rovuzo/ui/shell/single_instance.h>

#include <rovuzo/ui/shell/local_socket.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace rovuzo::ui {

namespace {

constexpr int ioTimeoutMs = 2000;
constexpr qsizetype maxLine = InstanceRequest::maxTargetLength + 16;

bool isCleanTarget(const QByteArray &raw)
{
	if (raw.isEmpty() || raw.size() > InstanceRequest::maxTargetLength)
		return false;
	for (char c : raw)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
			return false;
	// Must be valid UTF-8.
	QString text = QString::fromUtf8(raw);
	return text.toUtf8() == raw;
}

// Only the same user may talk to the running copy.
bool peerIsSameUser(const LocalConnection *socket)
{
	pid_t pid = 0;
	uid_t uid = 0;
	return socket->peerCredentials(&pid, &uid) && uid == getuid();
}

// A duplicate asked to terminate is checked (and forced) after the first
// wait and then after every later one.
constexpr auto duplicateFirstCheck = std::chrono::milliseconds(1500);
constexpr auto duplicateLaterChecks = std::chrono::milliseconds(10000);

// Process handles, called directly (not every C library declares them).
int openProcess(pid_t pid)
{
	return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signalProcess(int pidfd, int signo)
{
	return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

std::string procPath(pid_t pid, const char *entry)
{
	return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string executablePath(pid_t pid)
{
	char buf[PATH_MAX];
	const ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof(buf));
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("unknown");
}

std::string programName(pid_t pid)
{
	std::ifstream comm(procPath(pid, "comm"));
	std::string name;
	std::getline(comm, name);
	return name.empty() ? std::string("unknown") : name;
}

// Waits up to `wait` for the process behind the handle to end.
bool ends(int pidfd, std::chrono::milliseconds wait)
{
	const auto until = std::chrono::steady_clock::now() + wait;
	for (;;) {
		pollfd p{pidfd, POLLIN, 0};
		const auto left =
			std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
		const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
		if (r > 0)
			return true;
		if (r == 0 || errno != EINTR)
			return false;
	}
}

// Nothing listens on `path` any more.
bool socketFree(const QByteArray &path)
{
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return false;
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (static_cast<std::size_t>(path.size()) >= sizeof(addr.sun_path)) {
		::close(fd);
		return false;
	}
	std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
	const bool free = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 &&
			  (errno == ECONNREFUSED || errno == ENOENT);
	::close(fd);
	return free;
}

// Holds an advisory lock on a file next to the socket while a copy claims or
// gives up its place, and removes the file when it lets go. The kernel lets
// go when the process ends, so a crashed copy leaves no stale lock, only a
// file the next copy takes over. Unlike a lock file that records its owner,
// taking it writes nothing to the disk.
class PlaceLock {
public:
	// Waits up to `timeout` for the lock.
	PlaceLock(const QString &path, std::chrono::milliseconds timeout) : path_(QFile::encodeName(path))
	{
		const auto end = std::chrono::steady_clock::now() + timeout;
		while (fd_ < 0) {
			const int fd = ::open(path_.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
			if (fd < 0) {
				error_ = QString::fromLocal8Bit(std::strerror(errno));
				return;
			}
			while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
				if ((errno != EWOULDBLOCK && errno != EINTR) ||
					std::chrono::steady_clock::now() >= end) {
					error_ = QString::fromLocal8Bit(std::strerror(errno));
					::close(fd);
					return;
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			// The copy before may have removed the file while this one
			// waited: the lock counts only on the file still at the path.
			struct stat held {
			}, named{};
			if (::fstat(fd, &held) == 0 && ::lstat(path_.constData(), &named) == 0 &&
				held.st_dev == named.st_dev && held.st_ino == named.st_ino)
				fd_ = fd;
			else
				::close(fd);
		}
	}
	~PlaceLock()
	{
		if (fd_ < 0)
			return;
		::unlink(path_.constData());
		::close(fd_);
	}
	PlaceLock(const PlaceLock &) = delete;
	PlaceLock &operator=(const PlaceLock &) = delete;

	bool held() const { return fd_ >= 0; }
	QString errorText() const { return error_; }

private:
	QByteArray path_;
	int fd_ = -1;
	QString error_;
};

} // namespace

std::optional<QString> whyNotAnotherCopy(pid_t pid, uid_t uid)
{
	if (pid <= 0)
		return QStringLiteral("its process is not visible here");
	if (pid == ::getpid())
		return QStringLiteral("it is this process");
	if (uid != ::getuid())
		return QStringLiteral("it runs as another user (uid=%1)").arg(uid);
	struct stat self {
	}, other{};
	if (::stat("/proc/self/exe", &self) != 0 || ::stat(procPath(pid, "exe").c_str(), &other) != 0)
		return QStringLiteral("its program cannot be read: %1")
			.arg(QString::fromLocal8Bit(std::strerror(errno)));
	if (self.st_dev != other.st_dev || self.st_ino != other.st_ino)
		return QStringLiteral("it runs another program");
	return std::nullopt;
}

QByteArray InstanceRequest::encode() const
{
	if (callTarget)
		return "call " + callTarget->toUtf8() + "\n";
	if (link)
		return "open " + link->toUtf8() + "\n";
	return "activate\n";
}

std::optional<InstanceRequest> InstanceRequest::decode(const QByteArray &line)
{
	if (!line.endsWith('\n'))
		return std::nullopt;
	QByteArray body = line.chopped(1);
	if (body == "activate")
		return InstanceRequest{};
	const bool call = body.startsWith("call ");
	if (!call && !body.startsWith("open "))
		return std::nullopt;
	QByteArray target = body.mid(5);
	if (!isCleanTarget(target))
		return std::nullopt;
	InstanceRequest r;
	(call ? r.callTarget : r.link) = QString::fromUtf8(target);
	return r;
}

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent), path_(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath))
{
	if (const char *wait = std::getenv(answerWaitVariable)) {
		bool ok = false;
		const int ms = QByteArray(wait).toInt(&ok);
		if (ok && ms >= 0)
			answerWait_ = std::chrono::milliseconds(ms);
	}
}

SingleInstance::~SingleInstance()
{
	release();
	if (duplicateFd_ >= 0)
		::close(duplicateFd_);
}

void SingleInstance::setLog(Log log)
{
	log_ = std::move(log);
	if (log_)
		for (const auto &line : pendingLog_)
			log_(line);
	pendingLog_.clear();
}

void SingleInstance::note(const std::string &line)
{
	if (log_)
		log_(line);
	else
		pendingLog_.push_back(line);
}

void SingleInstance::release()
{
	if (!server_)
		return;
	// The server listens on a name it no longer has (see listen()), so
	// closing it removes nothing; the socket file goes only while it is
	// still the one this copy made.
	server_.reset();
	const PlaceLock lock(path_ + QStringLiteral(".lock"), std::chrono::milliseconds(1000));
	if (!lock.held())
		return;
	struct stat st {};
	const QByteArray path = QFile::encodeName(path_);
	if (::lstat(path.constData(), &st) == 0 && st.st_dev == socketDevice_ && st.st_ino == socketInode_)
		::unlink(path.constData());
}

QString SingleInstance::defaultSocketPath()
{
	// Qt makes sure the runtime folder is ours and private.
	QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
	return QDir(runtime).filePath(QStringLiteral("rovuzo/instance"));
}

bool SingleInstance::privateFolder()
{
	QFileInfo info(path_);
	QDir dir = info.dir();
	if (!dir.exists() && !QDir().mkpath(dir.path())) {
		error_ = QStringLiteral("cannot create %1").arg(dir.path());
		return false;
	}
	::chmod(QFile::encodeName(dir.path()).constData(), 0700);
	struct stat st {};
	if (::lstat(QFile::encodeName(dir.path()).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
		st.st_uid != getuid() || (st.st_mode & 077) != 0) {
		error_ = QStringLiteral("%1 is not a private folder").arg(dir.path());
		return false;
	}
	return true;
}

std::chrono::milliseconds SingleInstance::longestClaim() const
{
	return answerWait_ + 2 * std::chrono::milliseconds(ioTimeoutMs) + duplicateFirstCheck + duplicateLaterChecks +
	       std::chrono::milliseconds(5000);
}

SingleInstance::Role SingleInstance::claim(const InstanceRequest &request)
{
	if (!privateFolder())
		return Role::failed;

	// Two starts at the same moment: one listens, the other hands over. The
	// copy holding the lock may be waiting for a silent primary and ending
	// it; this start waits out all of that, then hands over to that copy.
	const PlaceLock lock(path_ + QStringLiteral(".lock"), longestClaim());
	if (!lock.held()) {
		error_ = QStringLiteral("cannot lock %1.lock: %2").arg(path_, lock.errorText());
		return Role::failed;
	}
	std::optional<SilentPeer> silent;
	if (handOver(request, silent) == HandOver::accepted)
		return Role::handedOver;
	if (silent)
		endDuplicate(*silent);
	if (!listen())
		return Role::failed;
	if (duplicateFd_ >= 0) {
		duplicateCheck_ = new QTimer(this);
		connect(duplicateCheck_, &QTimer::timeout, this, &SingleInstance::checkDuplicate);
		duplicateCheck_->start(duplicateLaterChecks);
	}
	return Role::primary;
}

SingleInstance::Delivery SingleInstance::deliver(const InstanceRequest &request)
{
	if (!privateFolder())
		return Delivery::failed;
	// Waits out a copy that is claiming its place, as claim() does.
	const PlaceLock lock(path_ + QStringLiteral(".lock"), longestClaim());
	if (!lock.held()) {
		error_ = QStringLiteral("cannot lock %1.lock: %2").arg(path_, lock.errorText());
		return Delivery::failed;
	}
	std::optional<SilentPeer> silent;
	switch (handOver(request, silent)) {
	case HandOver::accepted:
		return Delivery::delivered;
	case HandOver::noListener:
		return Delivery::noCopy;
	case HandOver::silent:
		return Delivery::noAnswer;
	case HandOver::refused:
		break;
	}
	error_ = QStringLiteral("the running copy refused the request");
	return Delivery::failed;
}

SingleInstance::HandOver SingleInstance::handOver(const InstanceRequest &request, std::optional<SilentPeer> &silent)
{
	QString why;
	const auto socket = LocalConnection::connectTo(path_, ioTimeoutMs, &why);
	if (!socket)
		return HandOver::noListener;
	SilentPeer peer;
	const bool known = socket->peerCredentials(&peer.pid, &peer.uid);
	socket->write(request.encode());
	if (!socket->waitForBytesWritten(ioTimeoutMs))
		return HandOver::refused;
	const auto answerBy = std::chrono::steady_clock::now() + answerWait_;
	while (!socket->canReadLine()) {
		const auto left =
			std::chrono::ceil<std::chrono::milliseconds>(answerBy - std::chrono::steady_clock::now());
		if (left.count() <= 0 || !socket->waitForReadyRead(static_cast<int>(left.count()))) {
			// Still connected: the listener took the request and sits on it.
			if (socket->isOpen()) {
				silent = known ? peer : SilentPeer{};
				return HandOver::silent;
			}
			return HandOver::refused;
		}
	}
	return socket->readLine(16) == "ok\n" ? HandOver::accepted : HandOver::refused;
}

void SingleInstance::endDuplicate(const SilentPeer &peer)
{
	const std::string pid = std::to_string(peer.pid);
	const std::string path = peer.pid > 0 ? executablePath(peer.pid) : std::string("unknown");
	auto refuse = [&](const QString &why) {
		note("Duplicate Rovuzo guard: not terminating pid=" + pid + " path=" + path +
			", which does not answer, and taking its place: " + why.toStdString());
	};
	if (auto why = whyNotAnotherCopy(peer.pid, peer.uid)) {
		refuse(*why);
		return;
	}
	// The handle names this very process from here on; a pid could be
	// taken by a new process once the old one has gone.
	const int fd = openProcess(peer.pid);
	if (fd < 0) {
		if (errno != ESRCH)
			refuse(QString::fromLocal8Bit(std::strerror(errno)));
		return;
	}
	// The checks above read /proc under the pid: the handle's process is the
	// one they saw when it still passes them now.
	if (whyNotAnotherCopy(peer.pid, peer.uid) || signalProcess(fd, 0) != 0) {
		::close(fd);
		return;
	}
	duplicateFd_ = fd;
	duplicatePid_ = peer.pid;
	duplicatePath_ = path;
	note("Duplicate Rovuzo guard: terminating duplicate pid=" + pid + " bundle=" + programName(peer.pid) +
		" path=" + path + " reason=no-answer");
	if (signalProcess(fd, SIGTERM) != 0)
		signalProcess(fd, SIGKILL);
	if (ends(fd, duplicateFirstCheck)) {
		checkDuplicate();
		return;
	}
	// A stopped process goes only when forced.
	forceDuplicate();
	const QByteArray socketPath = QFile::encodeName(path_);
	const auto nextCheck = std::chrono::steady_clock::now() + duplicateLaterChecks;
	while (std::chrono::steady_clock::now() < nextCheck) {
		if (ends(fd, std::chrono::milliseconds(50))) {
			checkDuplicate();
			return;
		}
		if (socketFree(socketPath))
			return;
	}
	checkDuplicate();
}

void SingleInstance::checkDuplicate()
{
	if (duplicateFd_ < 0)
		return;
	if (!ends(duplicateFd_, std::chrono::milliseconds(0))) {
		forceDuplicate();
		return;
	}
	::close(duplicateFd_);
	duplicateFd_ = -1;
	if (duplicateCheck_) {
		duplicateCheck_->stop();
		duplicateCheck_->deleteLater();
		duplicateCheck_ = nullptr;
	}
}

void SingleInstance::forceDuplicate()
{
	note("Duplicate Rovuzo guard: force terminating duplicate pid=" + std::to_string(duplicatePid_) +
		" path=" + duplicatePath_);
	signalProcess(duplicateFd_, SIGKILL);
}

bool SingleInstance::listen()
{
	// The socket is made under a name of this process's own and then
	// renamed into place: that replaces a stale file left there (nothing
	// answered on it) in one step, and the server's own clean-up at close
	// finds nothing under the name it listened on.
	const QString made = path_ + QStringLiteral(".%1").arg(::getpid());
	::unlink(QFile::encodeName(made).constData());
	server_ = std::make_unique<LocalListener>();
	if (!server_->listen(made)) {
		error_ = server_->errorString();
		server_.reset();
		return false;
	}
	struct stat st {};
	const QByteArray madePath = QFile::encodeName(made);
	if (::lstat(madePath.constData(), &st) != 0 ||
		::rename(madePath.constData(), QFile::encodeName(path_).constData()) != 0) {
		error_ = QStringLiteral("cannot put the socket at %1").arg(path_);
		server_.reset();
		return false;
	}
	socketDevice_ = st.st_dev;
	socketInode_ = st.st_ino;
	connect(server_.get(), &LocalListener::newConnection, this, &SingleInstance::accept);
	return true;
}

void SingleInstance::accept()
{
	while (LocalConnection *socket = server_->nextPendingConnection()) {
		connect(socket, &LocalConnection::disconnected, socket, &QObject::deleteLater);
		if (!peerIsSameUser(socket)) {
			socket->abort();
			continue;
		}
		connect(socket, &LocalConnection::readyRead, this, [this, socket] { read(socket); });
		read(socket);
	}
}

void SingleInstance::read(LocalConnection *socket)
{
	if (!socket->canReadLine()) {
		if (socket->bytesAvailable() > maxLine)
			socket->abort();
		return;
	}
	auto request = InstanceRequest::decode(socket->readLine(maxLine + 1));
	if (!request) {
		socket->write("error\n");
		socket->disconnectFromServer();
		return;
	}
	socket->write("ok\n");
	socket->disconnectFromServer();
	emit requested(*request);
}

} // namespace rovuzo::ui
