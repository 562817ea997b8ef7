// The program's own Unix domain sockets: where the listening socket is put and
// with which rights, failures to reach or place one, lines that arrive in
// pieces, writes larger than the socket takes at once, and a peer that goes.
#include "ui_support.h"

#include <rovuzo/ui/shell/local_socket.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

class LocalSocketTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
	QString path(const QString &name = QStringLiteral("socket")) const { return dir_.filePath(name); }
	// A listener at path() and both ends of one connection to it: the
	// server's end is watched on the event loop, the client's is not.
	void connectPair()
	{
		listener_ = std::make_unique<LocalListener>();
		ASSERT_TRUE(listener_->listen(path())) << listener_->errorString().toStdString();
		QString why;
		client_ = LocalConnection::connectTo(path(), 1000, &why);
		ASSERT_TRUE(client_) << why.toStdString();
		ASSERT_TRUE(spinUntil([&] { return (server_ = listener_->nextPendingConnection()) != nullptr; }));
	}

	QTemporaryDir dir_;
	std::unique_ptr<LocalListener> listener_;
	std::unique_ptr<LocalConnection> client_;
	LocalConnection *server_ = nullptr;
};

// The socket is the user's alone, is put in place of a stale file in one
// step with nothing left beside it, and goes with its listener unless
// another has taken its path meanwhile.
TEST_F(LocalSocketTest, TheSocketIsTheUsersAloneAndGoesWithItsListener)
{
	QFile stale(path());
	ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
	stale.close();
	{
		LocalListener listener;
		ASSERT_TRUE(listener.listen(path())) << listener.errorString().toStdString();
		struct stat st {};
		ASSERT_EQ(::lstat(QFile::encodeName(path()).constData(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(st.st_mode & 077, 0u);
		EXPECT_EQ(st.st_uid, ::getuid());
		EXPECT_EQ(QDir(dir_.path())
				  .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden),
			QStringList{QStringLiteral("socket")});
		pid_t pid = 0;
		uid_t uid = 0;
		QString why;
		auto client = LocalConnection::connectTo(path(), 1000, &why);
		ASSERT_TRUE(client) << why.toStdString();
		EXPECT_TRUE(client->peerCredentials(&pid, &uid));
		EXPECT_EQ(pid, ::getpid());
		EXPECT_EQ(uid, ::getuid());
	}
	EXPECT_FALSE(QFile::exists(path()));

	auto first = std::make_unique<LocalListener>();
	ASSERT_TRUE(first->listen(path()));
	LocalListener second;
	ASSERT_TRUE(second.listen(path()));
	first.reset();
	QString why;
	EXPECT_TRUE(LocalConnection::connectTo(path(), 1000, &why)) << "the first listener removed the second's socket";
}

TEST_F(LocalSocketTest, PathsThatCannotBeReachedOrUsed)
{
	const QString tooLong = dir_.filePath(QString(120, QLatin1Char('x')));
	LocalListener listener;
	EXPECT_FALSE(listener.listen(tooLong));
	EXPECT_FALSE(listener.errorString().isEmpty());
	EXPECT_FALSE(listener.isListening());
	EXPECT_FALSE(listener.listen(dir_.filePath(QStringLiteral("missing/socket"))));

	// A socket file nobody listens on any more, as a crash leaves it.
	{
		LocalListener gone;
		ASSERT_TRUE(gone.listen(path(QStringLiteral("stale"))));
		ASSERT_EQ(::link(QFile::encodeName(path(QStringLiteral("stale"))).constData(),
				  QFile::encodeName(path(QStringLiteral("left"))).constData()),
			0);
	}
	for (const QString &target :
		{tooLong, path(QStringLiteral("nothing")), path(QStringLiteral("left")), QString()}) {
		QString why;
		EXPECT_FALSE(LocalConnection::connectTo(target, 200, &why)) << target.toStdString();
		EXPECT_FALSE(why.isEmpty()) << target.toStdString();
	}
}

// A line sent in pieces is read once whole; a line longer than asked for
// comes in parts.
TEST_F(LocalSocketTest, ALineSentInPiecesIsReadWhole)
{
	connectPair();
	int told = 0;
	QObject::connect(server_, &LocalConnection::readyRead, [&] { ++told; });
	ASSERT_TRUE(client_->write("call 12"));
	ASSERT_TRUE(client_->waitForBytesWritten(1000));
	ASSERT_TRUE(spinUntil([&] { return told > 0; }));
	EXPECT_FALSE(server_->canReadLine());
	ASSERT_TRUE(client_->write("34\nnext"));
	ASSERT_TRUE(spinUntil([&] { return server_->canReadLine(); }));
	EXPECT_EQ(server_->readLine(4), "cal");
	EXPECT_EQ(server_->readLine(100), "l 1234\n");
	EXPECT_FALSE(server_->canReadLine());
	EXPECT_EQ(server_->readAll(), "next");
}

// Far more than the socket takes at once goes out in turns of the event
// loop, and a disconnect waits for it.
TEST_F(LocalSocketTest, ALargeWriteGoesOutWholeBeforeTheConnectionEnds)
{
	connectPair();
	QByteArray sent(4 * 1024 * 1024, Qt::Uninitialized);
	for (qsizetype i = 0; i < sent.size(); ++i)
		sent[i] = static_cast<char>(i * 7 + i / 4096);
	client_->watch();
	QByteArray got;
	bool ended = false;
	QObject::connect(client_.get(), &LocalConnection::readyRead, [&] { got += client_->readAll(); });
	QObject::connect(client_.get(), &LocalConnection::disconnected, [&] { ended = true; });
	bool serverEnded = false;
	QObject::connect(server_, &LocalConnection::disconnected, [&] { serverEnded = true; });
	ASSERT_TRUE(server_->write(sent));
	EXPECT_GT(server_->bytesToWrite(), 0) << "the socket took it all at once: the test shows nothing";
	server_->disconnectFromServer();
	EXPECT_TRUE(server_->isOpen()) << "ended before its data went out";
	ASSERT_TRUE(spinUntil([&] { return ended; }, std::chrono::seconds(30)));
	got += client_->readAll();
	EXPECT_TRUE(serverEnded);
	EXPECT_EQ(got.size(), sent.size());
	EXPECT_TRUE(got == sent);
}

// A client's waits tell a peer that has gone from one that is still there
// and says nothing; the server side sees the client go after what it sent.
TEST_F(LocalSocketTest, APeerThatGoesIsToldFromOneThatIsSilent)
{
	connectPair();
	EXPECT_FALSE(client_->waitForReadyRead(100));
	EXPECT_TRUE(client_->isOpen()) << "a silent peer is still connected";

	bool serverEnded = false;
	QObject::connect(server_, &LocalConnection::disconnected, [&] { serverEnded = true; });
	ASSERT_TRUE(client_->write("last words\n"));
	client_->abort();
	EXPECT_FALSE(client_->isOpen());
	EXPECT_FALSE(client_->write("more"));
	ASSERT_TRUE(spinUntil([&] { return serverEnded; }));
	EXPECT_EQ(server_->readAll(), "last words\n");
	EXPECT_FALSE(server_->write("answer\n"));

	// The other way: the server answers and goes; the client reads the
	// answer, and the next wait finds the end.
	QString why;
	client_ = LocalConnection::connectTo(path(), 1000, &why);
	ASSERT_TRUE(client_) << why.toStdString();
	LocalConnection *next = nullptr;
	ASSERT_TRUE(spinUntil([&] { return (next = listener_->nextPendingConnection()) != nullptr; }));
	ASSERT_TRUE(next->write("ok\n"));
	next->disconnectFromServer();
	EXPECT_FALSE(next->isOpen());
	ASSERT_TRUE(client_->waitForReadyRead(1000));
	EXPECT_EQ(client_->readLine(16), "ok\n");
	EXPECT_FALSE(client_->waitForReadyRead(1000));
	EXPECT_FALSE(client_->isOpen());
	EXPECT_FALSE(client_->waitForBytesWritten(100));
}

} // namespace
} // namespace rovuzo::ui
