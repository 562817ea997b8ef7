// Unix domain stream sockets for the program's local channels (the
// single-instance hand-over and the test control), on the main thread's event
// loop through QSocketNotifier. Non-blocking, with a read and a write buffer;
// the client side can also wait for its answer before the event loop runs.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <rovuzo/core/config/private_files.h>

#include <memory>
#include <sys/types.h>

class QSocketNotifier;

namespace rovuzo::ui {

// One connection. Data that arrives is read into a buffer as it comes
// (readyRead); data written goes out at once as far as the socket takes it,
// the rest when it can. disconnected() is emitted once, when the connection
// ends: the peer closed it, an error, abort(), or a disconnectFromServer()
// whose data has gone out.
class LocalConnection final : public QObject {
	Q_OBJECT
public:
	// Takes a connected socket; it is read and written on this thread's
	// event loop once watch() was called.
	explicit LocalConnection(UniqueFd fd, QObject *parent = nullptr);
	~LocalConnection() override;
	void watch();

	// Connects to the socket at `path`, waiting up to `timeoutMs` while its
	// listener's queue is full; null with `error` set when it cannot. Not
	// watched: a client that has no event loop yet uses the waits below.
	static std::unique_ptr<LocalConnection> connectTo(const QString &path, int timeoutMs, QString *error);

	bool isOpen() const { return static_cast<bool>(fd_); }
	int descriptor() const { return fd_.get(); }
	// The peer's process and user (SO_PEERCRED); false when not known.
	bool peerCredentials(pid_t *pid, uid_t *uid) const;

	qint64 bytesAvailable() const { return read_.size(); }
	bool canReadLine() const { return read_.contains('\n'); }
	// Up to and with the first line end, at most maxSize - 1 bytes.
	QByteArray readLine(qint64 maxSize);
	QByteArray readAll();
	qint64 bytesToWrite() const { return write_.size(); }

	// Queues `data`; false when the connection has ended.
	bool write(const QByteArray &data);
	// Ends the connection once what was written has gone out.
	void disconnectFromServer();
	// Ends the connection now; what was not sent is dropped.
	void abort();

	// For a client without an event loop: wait up to `timeoutMs` for all
	// written data to have gone out (true at once when it has), or for more
	// data to arrive. False on a time-out or when the connection ends first.
	bool waitForBytesWritten(int timeoutMs);
	bool waitForReadyRead(int timeoutMs);

	QString errorString() const { return error_; }

signals:
	void readyRead();
	void disconnected();

private:
	// Reads what the socket holds; false at its end or on an error.
	bool fill();
	// Writes what the socket takes; false on an error.
	bool flush();
	void onReadable();
	void onWritable();
	void finish(const QString &why);

	UniqueFd fd_;
	QByteArray read_;
	QByteArray write_;
	QString error_;
	QSocketNotifier *reading_ = nullptr;
	QSocketNotifier *writing_ = nullptr;
	bool closing_ = false;
	bool inReadyRead_ = false;
	bool grewInReadyRead_ = false;
};

// A listening socket at a path. The socket file is made in a private folder
// beside the path, given the user's rights only and renamed into place (so it
// is never reachable by others, and replaces what was at the path in one
// step); it is removed when the listener goes, as long as it is still the one
// this listener made.
class LocalListener final : public QObject {
	Q_OBJECT
public:
	explicit LocalListener(QObject *parent = nullptr);
	~LocalListener() override;

	bool listen(const QString &path);
	bool isListening() const { return static_cast<bool>(fd_); }
	QString errorString() const { return error_; }

	// The next connection waiting, as a child of this listener; null when
	// none waits.
	LocalConnection *nextPendingConnection();

signals:
	void newConnection();

private:
	UniqueFd fd_;
	QByteArray path_;
	dev_t device_ = 0;
	ino_t inode_ = 0;
	QString error_;
	QSocketNotifier *notifier_ = nullptr;
};

} // namespace rovuzo::ui
