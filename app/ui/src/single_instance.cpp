#include <rovuzo/ui/single_instance.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
bool peerIsSameUser(QLocalSocket *socket)
{
	struct ucred cred {};
	socklen_t len = sizeof(cred);
	if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return false;
	return cred.uid == getuid();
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
}

SingleInstance::~SingleInstance()
{
	release();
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

SingleInstance::Role SingleInstance::claim(const InstanceRequest &request)
{
	QFileInfo info(path_);
	QDir dir = info.dir();
	if (!dir.exists() && !QDir().mkpath(dir.path())) {
		error_ = QStringLiteral("cannot create %1").arg(dir.path());
		return Role::failed;
	}
	::chmod(QFile::encodeName(dir.path()).constData(), 0700);
	struct stat st {};
	if (::lstat(QFile::encodeName(dir.path()).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
		st.st_uid != getuid() || (st.st_mode & 077) != 0) {
		error_ = QStringLiteral("%1 is not a private folder").arg(dir.path());
		return Role::failed;
	}

	// Two starts at the same moment: one listens, the other hands over.
	const PlaceLock lock(path_ + QStringLiteral(".lock"), std::chrono::milliseconds(5000));
	if (!lock.held()) {
		error_ = QStringLiteral("cannot lock %1.lock: %2").arg(path_, lock.errorText());
		return Role::failed;
	}
	if (handOver(request))
		return Role::handedOver;
	if (listen())
		return Role::primary;
	return Role::failed;
}

bool SingleInstance::handOver(const InstanceRequest &request)
{
	QLocalSocket socket;
	socket.connectToServer(path_);
	if (!socket.waitForConnected(ioTimeoutMs))
		return false;
	socket.write(request.encode());
	if (!socket.waitForBytesWritten(ioTimeoutMs))
		return false;
	const auto answerBy = std::chrono::steady_clock::now() + answerWait_;
	while (!socket.canReadLine()) {
		const auto left =
			std::chrono::ceil<std::chrono::milliseconds>(answerBy - std::chrono::steady_clock::now());
		if (left.count() <= 0 || !socket.waitForReadyRead(static_cast<int>(left.count())))
			return false;
	}
	return socket.readLine(16) == "ok\n";
}

bool SingleInstance::listen()
{
	// The socket is made under a name of this process's own and then
	// renamed into place: that replaces a stale file left there (nothing
	// answered on it) in one step, and the server's own clean-up at close
	// finds nothing under the name it listened on.
	const QString made = path_ + QStringLiteral(".%1").arg(::getpid());
	QLocalServer::removeServer(made);
	server_ = std::make_unique<QLocalServer>();
	server_->setSocketOptions(QLocalServer::UserAccessOption);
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
	connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
	return true;
}

void SingleInstance::accept()
{
	while (QLocalSocket *socket = server_->nextPendingConnection()) {
		connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
		if (!peerIsSameUser(socket)) {
			socket->abort();
			continue;
		}
		connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
		read(socket);
	}
}

void SingleInstance::read(QLocalSocket *socket)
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
