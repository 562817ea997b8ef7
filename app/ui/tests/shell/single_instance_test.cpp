#include <rovuzo/ui/shell/single_instance.h>

#include <rovuzo/app/startup/program_command_line.h>
#include <rovuzo/platform/xdg_scheme_handlers.h>

#include "build_identity.h"
#include "ui_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

// Takes the named variables from `env` into this process until it goes.
class ScopedEnvironment {
public:
	ScopedEnvironment(const QProcessEnvironment &env, std::initializer_list<const char *> names)
	{
		for (const char *name : names) {
			const char *old = std::getenv(name);
			saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
			::setenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit().constData(), 1);
		}
	}
	~ScopedEnvironment()
	{
		for (const auto &[name, value] : saved_) {
			if (value)
				::setenv(name.c_str(), value->c_str(), 1);
			else
				::unsetenv(name.c_str());
		}
	}

private:
	std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(InstanceRequest, WireFormRoundTripsAndRefusesWhatCouldBreakALine)
{
	for (const char *target : {"1234", "sip:alice@example.org;transport=tls", "Zoë <sip:z@example.org>"}) {
		InstanceRequest r{QString::fromUtf8(target)};
		auto back = InstanceRequest::decode(r.encode());
		ASSERT_TRUE(back) << target;
		EXPECT_EQ(back->callTarget, r.callTarget) << target;
	}
	auto activate = InstanceRequest::decode(InstanceRequest{}.encode());
	ASSERT_TRUE(activate);
	EXPECT_FALSE(activate->callTarget);
	EXPECT_FALSE(activate->link);
	InstanceRequest link;
	link.link = QStringLiteral("sip:bob@127.0.0.1?Subject=x");
	EXPECT_EQ(link.encode(), "open sip:bob@127.0.0.1?Subject=x\n");
	auto opened = InstanceRequest::decode(link.encode());
	ASSERT_TRUE(opened);
	EXPECT_EQ(opened->link, link.link);
	EXPECT_FALSE(opened->callTarget);

	const QByteArray bad[] = {
		"activate",        // no line end
		"call \n",         // empty target
		"call 12\r34\n",   // control character
		"call 12\n34\n",   // two lines
		"call \xff\xfe\n", // not UTF-8
		"dial 1234\n",     // unknown verb
		"open \n",         // empty link
		"open a\tb\n",     // control character
		"call " + QByteArray(InstanceRequest::maxTargetLength + 1, '1') + "\n",
	};
	for (const auto &line : bad)
		EXPECT_FALSE(InstanceRequest::decode(line)) << line.toStdString();
	EXPECT_TRUE(InstanceRequest::decode("call " + QByteArray(InstanceRequest::maxTargetLength, '1') + "\n"));
}

// Only a process of the same user running the same executable file is
// another copy; this process never is.
TEST(AnotherCopy, OnlyThisProgramRunByThisUserCounts)
{
	const pid_t twin = ::fork();
	ASSERT_GE(twin, 0);
	if (twin == 0)
		for (;;)
			::pause();
	QProcess other;
	other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
	const bool otherStarted = other.waitForStarted(5000);
	const struct {
		const char *what;
		pid_t pid;
		uid_t uid;
		bool copy;
	} cases[] = {
		{"a child running this program", twin, ::getuid(), true},
		{"the same program as another user", twin, ::getuid() + 1, false},
		{"this process", ::getpid(), ::getuid(), false},
		{"another program", static_cast<pid_t>(other.processId()), ::getuid(), false},
		{"a process not visible here", 0, ::getuid(), false},
	};
	for (const auto &c : cases) {
		const auto why = whyNotAnotherCopy(c.pid, c.uid);
		EXPECT_EQ(!why, c.copy) << c.what << ": " << why.value_or(QString()).toStdString();
	}
	::kill(twin, SIGKILL);
	::waitpid(twin, nullptr, 0);
	other.kill();
	other.waitForFinished(5000);
	EXPECT_TRUE(otherStarted) << "sleep did not start";
}

class SingleInstanceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(dir_.isValid());
		::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
	}
	QString socketPath() const { return dir_.filePath(QStringLiteral("rovuzo/instance")); }

	QTemporaryDir dir_;
};

TEST_F(SingleInstanceTest, FirstClaimListensAndLaterClaimsHandOver)
{
	SingleInstance first(socketPath());
	ASSERT_EQ(first.claim({}), SingleInstance::Role::primary) << first.errorText().toStdString();
	std::vector<InstanceRequest> got;
	QObject::connect(&first, &SingleInstance::requested, [&](const InstanceRequest &r) { got.push_back(r); });

	// The hand-over waits for the primary's answer, so the primary's event
	// loop must run meanwhile: the later start runs as a thread.
	SingleInstance::Role secondRole{};
	std::thread second([&] {
		SingleInstance s(socketPath());
		secondRole = s.claim(InstanceRequest{QStringLiteral("sip:bob@example.org")});
	});
	ASSERT_TRUE(spinUntil([&] { return !got.empty(); }));
	second.join();
	EXPECT_EQ(secondRole, SingleInstance::Role::handedOver);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].callTarget, QStringLiteral("sip:bob@example.org"));
}

TEST_F(SingleInstanceTest, StaleSocketFromACrashedCopyIsReplaced)
{
	{
		SingleInstance crashed(socketPath());
		ASSERT_EQ(crashed.claim({}), SingleInstance::Role::primary);
	}
	// A plain file where the socket was, as a crash may leave.
	QFile stale(socketPath());
	ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
	stale.close();
	SingleInstance next(socketPath());
	EXPECT_EQ(next.claim({}), SingleInstance::Role::primary) << next.errorText().toStdString();
}

// A start waits while another copy holds the claim's lock and goes on once
// it lets go; a lock file a crashed copy left behind holds nothing. The lock
// file goes with the claim.
TEST_F(SingleInstanceTest, AClaimWaitsForTheLockAnotherCopyHolds)
{
	ASSERT_TRUE(QDir().mkpath(QFileInfo(socketPath()).path()));
	const QByteArray lockPath = QFile::encodeName(socketPath() + QStringLiteral(".lock"));
	const int other = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(other, 0);
	ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
	std::thread release([other, lockPath] {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		::unlink(lockPath.constData());
		::close(other);
	});
	const auto began = std::chrono::steady_clock::now();
	SingleInstance first(socketPath());
	const SingleInstance::Role role = first.claim({});
	const auto waited = std::chrono::steady_clock::now() - began;
	release.join();
	EXPECT_EQ(role, SingleInstance::Role::primary) << first.errorText().toStdString();
	EXPECT_GE(waited, std::chrono::milliseconds(250)) << "claimed while the other copy held the lock";
	EXPECT_FALSE(QFileInfo::exists(QString::fromLocal8Bit(lockPath)));

	// Left by a crash: nobody holds it.
	const int left = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(left, 0);
	::close(left);
	std::thread answer([&] {
		SingleInstance second(socketPath());
		EXPECT_EQ(second.claim({}), SingleInstance::Role::handedOver) << second.errorText().toStdString();
	});
	ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(QString::fromLocal8Bit(lockPath)); }));
	answer.join();
}

// A start made while another is claiming, which can take the whole answer
// wait and the ending of a stuck copy, waits for that claim rather than
// running beside it.
TEST_F(SingleInstanceTest, AClaimOutwaitsALongClaimOfAnotherCopy)
{
	ASSERT_TRUE(QDir().mkpath(QFileInfo(socketPath()).path()));
	const QByteArray lockPath = QFile::encodeName(socketPath() + QStringLiteral(".lock"));
	const int other = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(other, 0);
	ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
	const auto held = std::chrono::milliseconds(6000);
	std::thread release([other, held] {
		std::this_thread::sleep_for(held);
		::close(other);
	});
	SingleInstance third(socketPath());
	third.setAnswerWait(std::chrono::milliseconds(100));
	const auto began = std::chrono::steady_clock::now();
	const SingleInstance::Role role = third.claim({});
	const auto waited = std::chrono::steady_clock::now() - began;
	release.join();
	EXPECT_EQ(role, SingleInstance::Role::primary) << third.errorText().toStdString();
	EXPECT_GE(waited, held);
}

// A primary whose event loop is not yet running (a slow start) answers late:
// the next start waits for it and hands over instead of taking its place.
TEST_F(SingleInstanceTest, APrimaryThatAnswersLateIsWaitedFor)
{
	ASSERT_TRUE(QDir().mkpath(QFileInfo(socketPath()).path()));
	const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(listener, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	const QByteArray path = QFile::encodeName(socketPath());
	ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof(addr.sun_path));
	std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
	ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
	ASSERT_EQ(::listen(listener, 4), 0);
	const auto late = std::chrono::milliseconds(2500);
	std::string line;
	std::thread primary([&] {
		const int conn = ::accept(listener, nullptr, nullptr);
		if (conn < 0)
			return;
		std::this_thread::sleep_for(late);
		char c = 0;
		while (::read(conn, &c, 1) == 1 && c != '\n')
			line += c;
		(void)!::write(conn, "ok\n", 3);
		::close(conn);
	});
	SingleInstance second(socketPath());
	const auto began = std::chrono::steady_clock::now();
	const SingleInstance::Role role = second.claim(InstanceRequest{QStringLiteral("1234")});
	const auto waited = std::chrono::steady_clock::now() - began;
	primary.join();
	::close(listener);
	EXPECT_EQ(role, SingleInstance::Role::handedOver) << second.errorText().toStdString();
	EXPECT_EQ(line, "call 1234");
	EXPECT_GE(waited, late);
	struct stat st {};
	ASSERT_EQ(::lstat(path.constData(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the waiting start left the primary's socket in place";
}

// A copy that stops answering while it quits is replaced by the next start;
// when the old copy ends at last it leaves the new copy's socket alone, so
// the start after that still reaches the new copy.
TEST_F(SingleInstanceTest, AQuittingCopyLeavesTheSocketOfTheCopyAfterIt)
{
	auto quitting = std::make_unique<SingleInstance>(socketPath());
	ASSERT_EQ(quitting->claim({}), SingleInstance::Role::primary);
	// Its event loop does not run here, so the hand-over gets no answer.
	auto next = std::make_unique<SingleInstance>(socketPath());
	next->setAnswerWait(std::chrono::milliseconds(300));
	ASSERT_EQ(next->claim({}), SingleInstance::Role::primary) << next->errorText().toStdString();
	quitting.reset();
	ASSERT_TRUE(QFileInfo::exists(socketPath()));

	std::vector<InstanceRequest> got;
	QObject::connect(next.get(), &SingleInstance::requested, [&](const InstanceRequest &r) { got.push_back(r); });
	SingleInstance::Role laterRole{};
	std::thread later([&] {
		SingleInstance s(socketPath());
		laterRole = s.claim(InstanceRequest{QStringLiteral("1234")});
	});
	const bool reached = spinUntil([&] { return !got.empty(); });
	later.join();
	ASSERT_TRUE(reached);
	EXPECT_EQ(laterRole, SingleInstance::Role::handedOver);

	next.reset();
	EXPECT_FALSE(QFileInfo::exists(socketPath())) << "the last copy removes its own socket";
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanEnter)
{
	QDir().mkpath(dir_.filePath(QStringLiteral("shared")));
	QString folder = dir_.filePath(QStringLiteral("shared"));
	SingleInstance s(folder + QStringLiteral("/instance"));
	// claim() tightens a folder it owns; one it cannot tighten is refused.
	ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
	EXPECT_EQ(s.claim({}), SingleInstance::Role::primary);
	struct stat st {};
	ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
	EXPECT_EQ(st.st_mode & 077, 0u);

	QString link = dir_.filePath(QStringLiteral("link"));
	ASSERT_TRUE(QFile::link(folder, link));
	SingleInstance viaLink(link + QStringLiteral("/instance"));
	EXPECT_EQ(viaLink.claim({}), SingleInstance::Role::failed);
}

// The real program, started twice with its own home and runtime folders.
class ProgramTwiceTest : public SingleInstanceTest {
protected:
	QProcessEnvironment environment() const
	{
		auto env = QProcessEnvironment::systemEnvironment();
		env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
		env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
		env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("home/.config")));
		env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("home/.local/share")));
		env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
		// Keep away from the user's keyring.
		env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
			QStringLiteral("unix:path=/nonexistent/rovuzo-test-bus"));
		return env;
	}
	void start(QProcess &p, const QStringList &args) { start(p, args, environment()); }
	void start(QProcess &p, const QStringList &args, const QProcessEnvironment &env)
	{
		QDir().mkpath(dir_.filePath(QStringLiteral("home")));
		p.setProcessEnvironment(env);
		p.start(QStringLiteral(ROVUZO_BINARY), args);
		ASSERT_TRUE(p.waitForStarted(5000));
	}
	// A start that waits only a second for the running copy's answer and
	// can be asked what it shows.
	void startImpatient(QProcess &p, const QStringList &args)
	{
		auto env = environment();
		env.insert(QString::fromLatin1(SingleInstance::answerWaitVariable), QStringLiteral("1000"));
		env.insert(QStringLiteral("ROVUZO_TEST_CONTROL_SOCKET"), controlPath());
		start(p, args, env);
	}
	QString controlPath() const { return dir_.filePath(QStringLiteral("control")); }
	// Asks the program's control socket until its answer holds `expected`.
	bool controlShows(const QByteArray &request, const QByteArray &expected, QByteArray *last)
	{
		return spinUntil(
			[&] {
				QLocalSocket s;
				s.connectToServer(controlPath());
				if (!s.waitForConnected(1000))
					return false;
				s.write(request + '\n');
				if (!s.waitForBytesWritten(5000))
					return false;
				while (!s.canReadLine())
					if (!s.waitForReadyRead(5000))
						return false;
				*last = s.readLine();
				return last->contains(expected);
			},
			std::chrono::seconds(40));
	}
	// The program's text log.
	QString log() const
	{
		QFile f(dir_.filePath(QStringLiteral("home/.local/share/Rovuzo/rovuzo.log")));
		return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
	}
	void TearDown() override
	{
		for (pid_t pid : forked_) {
			::kill(pid, SIGKILL);
			::waitpid(pid, nullptr, 0);
		}
		for (auto &p : started_) {
			if (p->state() != QProcess::NotRunning) {
				// A stopped copy takes its signals once it runs again.
				::kill(static_cast<pid_t>(p->processId()), SIGCONT);
				p->terminate();
				if (!p->waitForFinished(5000))
					p->kill();
				p->waitForFinished(5000);
			}
		}
	}
	// A process the fixture owns, so that one a failed test leaves running is
	// still there to be stopped.
	QProcess &newProcess() { return *started_.emplace_back(std::make_unique<QProcess>()); }
	std::vector<std::unique_ptr<QProcess>> started_;
	std::vector<pid_t> forked_;
};

// A first copy that takes the hand-over but never answers (here: stopped) is
// ended, forced since a stopped process ignores the request, and the second
// start takes its place: it shows the link and answers the next start.
TEST_F(ProgramTwiceTest, AStuckFirstCopyIsEndedAndTheSecondTakesItsPlace)
{
	QProcess &first = newProcess();
	start(first, {});
	ASSERT_TRUE(spinUntil([&] { return QFile::exists(socketPath()) || first.state() == QProcess::NotRunning; }));
	ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();
	// Stopped once it runs its event loop, not while it claims its place.
	SingleInstance probe(socketPath());
	ASSERT_EQ(probe.claim({}), SingleInstance::Role::handedOver) << first.readAllStandardError().toStdString();
	const auto stuck = static_cast<pid_t>(first.processId());
	ASSERT_EQ(::kill(stuck, SIGSTOP), 0);

	QProcess &second = newProcess();
	startImpatient(second, {QStringLiteral("tel:777")});
	ASSERT_TRUE(first.waitForFinished(40000)) << "the stuck copy still runs";
	EXPECT_EQ(first.exitStatus(), QProcess::CrashExit);
	EXPECT_EQ(first.exitCode(), SIGKILL) << first.readAllStandardError().toStdString();
	QByteArray shown;
	EXPECT_TRUE(controlShows("text\tdialField", "777", &shown))
		<< shown.toStdString() << second.readAllStandardError().toStdString();
	EXPECT_EQ(second.state(), QProcess::Running);

	SingleInstance later(socketPath());
	EXPECT_EQ(later.claim({}), SingleInstance::Role::handedOver) << later.errorText().toStdString();

	const QString program = QFileInfo(QStringLiteral(ROVUZO_BINARY)).canonicalFilePath();
	const QString pid = QString::number(stuck);
	const QString asked =
		QStringLiteral("Duplicate Rovuzo guard: terminating duplicate pid=%1 bundle=rovuzo path=%2 "
			       "reason=no-answer")
			.arg(pid, program);
	const QString forced =
		QStringLiteral("Duplicate Rovuzo guard: force terminating duplicate pid=%1 path=%2").arg(pid, program);
	EXPECT_TRUE(spinUntil([&] { return log().contains(asked) && log().contains(forced); })) << log().toStdString();
}

// A listener on the socket that never answers and is not this program is
// never signalled; the start takes its place as it did before, and says why.
TEST_F(ProgramTwiceTest, AListenerThatIsNotThisProgramIsNeverSignalled)
{
	ASSERT_TRUE(QDir().mkpath(QFileInfo(socketPath()).path()));
	// Listening under another name first, so that the socket answers from
	// the moment it appears.
	const QByteArray path = QFile::encodeName(socketPath());
	const QByteArray made = path + ".listener";
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(static_cast<std::size_t>(made.size()), sizeof(addr.sun_path));
	std::memcpy(addr.sun_path, made.constData(), static_cast<std::size_t>(made.size()));
	const pid_t listener = ::fork();
	ASSERT_GE(listener, 0);
	if (listener == 0) {
		const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
		if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 ||
			::listen(fd, 8) != 0 || ::rename(made.constData(), path.constData()) != 0)
			::_exit(1);
		for (;;)
			::pause();
	}
	forked_.push_back(listener);
	ASSERT_TRUE(spinUntil([&] { return QFile::exists(socketPath()); }));

	QProcess &second = newProcess();
	startImpatient(second, {QStringLiteral("tel:777")});
	QByteArray shown;
	EXPECT_TRUE(controlShows("text\tdialField", "777", &shown))
		<< shown.toStdString() << second.readAllStandardError().toStdString();
	const QString refused = QStringLiteral("Duplicate Rovuzo guard: not terminating pid=%1 ").arg(listener);
	EXPECT_TRUE(spinUntil([&] { return log().contains(refused); })) << log().toStdString();
	EXPECT_FALSE(log().contains(QStringLiteral("terminating duplicate"))) << log().toStdString();
	EXPECT_EQ(::waitpid(listener, nullptr, WNOHANG), 0) << "the listener was signalled";
}

TEST_F(ProgramTwiceTest, SecondStartHandsItsCallTargetToTheFirstAndEnds)
{
	QProcess &first = newProcess();
	start(first, {});
	// The first copy is up once its socket answers.
	ASSERT_TRUE(spinUntil([&] { return QFile::exists(socketPath()) || first.state() == QProcess::NotRunning; }));
	ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

	QProcess &second = newProcess();
	start(second, {QStringLiteral("--call"), QStringLiteral("sip:carol@example.org")});
	// The first copy answers once its event loop runs, which on a busy
	// machine under a sanitizer can be seconds after its socket appears.
	ASSERT_TRUE(second.waitForFinished(40000));
	EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
	// One process keeps running.
	spinUntil([] { return false; }, std::chrono::milliseconds(200));
	EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(ProgramTwiceTest, TheTargetReachesTheRunningCopyUnchanged)
{
	// A listener in place of the first copy sees what a second start sends.
	SingleInstance running(socketPath());
	ASSERT_EQ(running.claim({}), SingleInstance::Role::primary);
	std::vector<InstanceRequest> got;
	QObject::connect(&running, &SingleInstance::requested, [&](const InstanceRequest &r) { got.push_back(r); });

	QProcess &second = newProcess();
	start(second, {QStringLiteral("--call"), QStringLiteral("+41 44 555 01 23")});
	ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
	EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].callTarget, QStringLiteral("+41 44 555 01 23"));

	// Without a target the running copy is only asked to show itself.
	QProcess &third = newProcess();
	start(third, {});
	ASSERT_TRUE(spinUntil([&] { return third.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
	EXPECT_EQ(third.exitCode(), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_FALSE(got[1].callTarget);
}

// The running copy takes a handed-over "--call" target into its Call field;
// a "--duration" cannot go along, and the second start says so.
TEST_F(ProgramTwiceTest, ADurationTheRunningCopyCannotTakeIsNamed)
{
	SingleInstance running(socketPath());
	ASSERT_EQ(running.claim({}), SingleInstance::Role::primary);
	std::vector<InstanceRequest> got;
	QObject::connect(&running, &SingleInstance::requested, [&](const InstanceRequest &r) { got.push_back(r); });
	const struct {
		QStringList args;
		bool named;
	} cases[] = {
		{{QStringLiteral("--call"), QStringLiteral("+41445550123"), QStringLiteral("--duration"),
			 QStringLiteral("30")},
			true},
		{{QStringLiteral("--call"), QStringLiteral("+41445550123")}, false},
		{{QStringLiteral("--duration"), QStringLiteral("30")}, false},
	};
	for (const auto &c : cases) {
		QProcess &second = newProcess();
		start(second, c.args);
		ASSERT_TRUE(
			spinUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
		EXPECT_EQ(second.exitCode(), 0) << c.args.join(' ').toStdString();
		const QString err = QString::fromUtf8(second.readAllStandardError());
		EXPECT_EQ(err.contains(QStringLiteral("--duration applies only to a copy it starts")), c.named)
			<< c.args.join(' ').toStdString() << ": " << err.toStdString();
	}
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].callTarget, QStringLiteral("+41445550123"));
}

TEST_F(ProgramTwiceTest, ALinkOpenedByTheDesktopReachesTheRunningCopy)
{
	if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty() ||
		QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
		GTEST_SKIP() << "peer missing: xdg-open and xdg-mime (xdg-utils)";
	SingleInstance running(socketPath());
	ASSERT_EQ(running.claim({}), SingleInstance::Role::primary);
	std::vector<InstanceRequest> got;
	QObject::connect(&running, &SingleInstance::requested, [&](const InstanceRequest &r) { got.push_back(r); });

	// This program becomes the sip: handler of the test's own desktop. A
	// build tree's program writes no entry of its own, so the test puts in
	// place what an install would.
	auto env = environment();
	env.insert(QStringLiteral("XDG_DATA_DIRS"), dir_.filePath(QStringLiteral("system")));
	for (const char *name :
		{"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
		env.remove(QString::fromLatin1(name));
	QDir().mkpath(dir_.filePath(QStringLiteral("system")));
	{
		ScopedEnvironment scoped(env, {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"});
		platform::XdgSchemeHandlers::Options options;
		options.programPath = ROVUZO_BINARY;
		platform::XdgSchemeHandlers desktop(options);
		EXPECT_EQ(desktop.installOwnEntry(), EPERM) << "not from a build tree";
		const QString apps = QDir(QString::fromStdString(platform::XdgSchemeHandlers::dataHome()))
					     .filePath(QStringLiteral("applications"));
		ASSERT_TRUE(QDir().mkpath(apps));
		QFile entry(QDir(apps).filePath(QStringLiteral("rovuzo.desktop")));
		ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
		entry.write(QByteArray::fromStdString(desktop.ownEntryText()));
		entry.close();
		ASSERT_EQ(desktop.setDefault("sip", "rovuzo.desktop"), 0);
		ASSERT_EQ(desktop.defaultHandler("sip"), "rovuzo.desktop");
	}

	// xdg-open asks for scheme handlers only on a display; the program
	// itself runs offscreen.
	env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
	QProcess open;
	open.setProcessEnvironment(env);
	open.start(QStringLiteral("xdg-open"), {QStringLiteral("sip:bob@127.0.0.1?Subject=hi")});
	ASSERT_TRUE(open.waitForStarted(5000));
	ASSERT_TRUE(spinUntil([&] { return open.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
	EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
	ASSERT_EQ(got.size(), 1u) << open.readAllStandardError().toStdString();
	EXPECT_EQ(got[0].link, QStringLiteral("sip:bob@127.0.0.1?Subject=hi"));
	EXPECT_FALSE(got[0].callTarget);
}

// Started from a shell without a display (none named, or one named that
// cannot be opened), the program hands its link, --call target or plain
// start to the running copy and ends well; with no copy, or one that does
// not answer, it says why and fails, never aborting.
TEST_F(ProgramTwiceTest, AStartWithoutADisplayHandsOverOrSaysWhy)
{
	auto none = environment();
	for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
		none.remove(QString::fromLatin1(name));
	auto refused = none;
	refused.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
	const struct {
		const char *what;
		QProcessEnvironment env;
		QString why;
	} displays[] = {
		{"none named", none,
			QStringLiteral(
				"rovuzo: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)")},
		{"xcb without a display", refused, QStringLiteral("rovuzo: the display cannot be opened")},
	};
	const QString link = QStringLiteral("sip:alice@example.com");
	const QString number = QStringLiteral("+41445550123");
	struct Run {
		int code = -1;
		QString err;
	};
	auto run = [&](const QStringList &args, const QProcessEnvironment &env) {
		QProcess &p = newProcess();
		start(p, args, env);
		// Spinning: a running copy in this test answers only when its
		// event loop turns.
		Run r;
		if (!spinUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
			return r;
		EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << args.join(' ').toStdString();
		r.code = p.exitCode();
		r.err = QString::fromUtf8(p.readAllStandardError());
		return r;
	};
	const struct {
		QStringList args;
		QString what;
		std::optional<QString> link, callTarget;
	} starts[] = {
		{{link}, QStringLiteral("the link"), link, std::nullopt},
		{{QStringLiteral("--call"), number}, QStringLiteral("the call target"), std::nullopt, number},
		{{}, QStringLiteral("the request"), std::nullopt, std::nullopt},
	};

	// No copy runs: nothing takes the request, and no copy is started.
	for (const auto &d : displays)
		for (const auto &c : starts) {
			const Run r = run(c.args, d.env);
			const std::string name = std::string(d.what) + ": " + c.args.join(' ').toStdString();
			EXPECT_EQ(r.code, 1) << name << ": " << r.err.toStdString();
			EXPECT_TRUE(r.err.endsWith(
				d.why + QStringLiteral(", and Rovuzo is not running to take ") + c.what + '\n'))
				<< name << ": " << r.err.toStdString();
		}
	EXPECT_FALSE(QFile::exists(socketPath())) << "a copy without a display took the place";

	SingleInstance running(socketPath());
	ASSERT_EQ(running.claim({}), SingleInstance::Role::primary) << running.errorText().toStdString();
	std::vector<InstanceRequest> got;
	QObject::connect(&running, &SingleInstance::requested, [&](const InstanceRequest &r) { got.push_back(r); });
	for (const auto &d : displays)
		for (const auto &c : starts) {
			got.clear();
			const Run r = run(c.args, d.env);
			const std::string name = std::string(d.what) + ": " + c.args.join(' ').toStdString();
			EXPECT_EQ(r.code, 0) << name << ": " << r.err.toStdString();
			ASSERT_EQ(got.size(), 1u) << name;
			EXPECT_EQ(got[0].link, c.link) << name;
			EXPECT_EQ(got[0].callTarget, c.callTarget) << name;
		}

	// A copy that takes the request but does not answer (this test, not
	// turning its event loop) is left alone, and the start says so.
	auto impatient = none;
	impatient.insert(QString::fromLatin1(SingleInstance::answerWaitVariable), QStringLiteral("500"));
	QProcess &silent = newProcess();
	start(silent, {link}, impatient);
	ASSERT_TRUE(silent.waitForFinished(30000));
	EXPECT_EQ(silent.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(silent.exitCode(), 1);
	EXPECT_EQ(QString::fromUtf8(silent.readAllStandardError()),
		displays[0].why + QStringLiteral(", and the running Rovuzo does not answer: the link was not taken\n"));
	EXPECT_TRUE(QFile::exists(socketPath()));
}

TEST_F(ProgramTwiceTest, HelpVersionAndUsageErrorsNeedNoDisplayNorRunningCopy)
{
	auto env = environment();
	env.remove(QStringLiteral("QT_QPA_PLATFORM"));
	env.remove(QStringLiteral("DISPLAY"));
	env.remove(QStringLiteral("WAYLAND_DISPLAY"));
	const struct {
		QStringList args;
		int code;
		QString out, err;
	} cases[] = {
		{{QStringLiteral("--help")}, 0, QString::fromStdString(programUsage()), {}},
		{{QStringLiteral("-h"), QStringLiteral("--bogus")}, 0, QString::fromStdString(programUsage()), {}},
		{{QStringLiteral("--version")}, 0,
			QString::fromStdString(versionLine(ROVUZO_VERSION, ROVUZO_GIT_COMMIT, ROVUZO_GIT_DIRTY) + "\n"),
			{}},
		{{QStringLiteral("--bogus")}, 2, {},
			QString::fromStdString("rovuzo: unknown option --bogus\n\n" + programUsage())},
	};
	for (const auto &c : cases) {
		QProcess p;
		p.setProcessEnvironment(env);
		p.start(QStringLiteral(ROVUZO_BINARY), c.args);
		ASSERT_TRUE(p.waitForFinished(20000)) << c.args.join(' ').toStdString();
		EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << c.args.join(' ').toStdString();
		EXPECT_EQ(p.exitCode(), c.code) << c.args.join(' ').toStdString();
		EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), c.out) << c.args.join(' ').toStdString();
		EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), c.err) << c.args.join(' ').toStdString();
	}
	EXPECT_FALSE(QFile::exists(socketPath())) << "no copy was started";
	// A build from git names its commit.
	if (QDir(QStringLiteral(ROVUZO_TEST_SOURCE_DIR "/.git")).exists() ||
		QFile::exists(QStringLiteral(ROVUZO_TEST_SOURCE_DIR "/.git"))) {
		EXPECT_STRNE(ROVUZO_GIT_COMMIT, "");
	}
	EXPECT_EQ(versionLine(ROVUZO_VERSION, ROVUZO_GIT_COMMIT, ROVUZO_GIT_DIRTY).rfind("Rovuzo 0.1.0", 0), 0u);
}

} // namespace
} // namespace rovuzo::ui
