#include <rovuzo/ui/single_instance.h>

#include "ui_support.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <thread>
#include <vector>

namespace rovuzo::ui {
namespace {

using test::spinUntil;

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

	const QByteArray bad[] = {
		"activate",        // no line end
		"call \n",         // empty target
		"call 12\r34\n",   // control character
		"call 12\n34\n",   // two lines
		"call \xff\xfe\n", // not UTF-8
		"dial 1234\n",     // unknown verb
		"call " + QByteArray(InstanceRequest::maxTargetLength + 1, '1') + "\n",
	};
	for (const auto &line : bad)
		EXPECT_FALSE(InstanceRequest::decode(line)) << line.toStdString();
	EXPECT_TRUE(InstanceRequest::decode("call " + QByteArray(InstanceRequest::maxTargetLength, '1') + "\n"));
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

// A copy that stops answering while it quits is replaced by the next start;
// when the old copy ends at last it leaves the new copy's socket alone, so
// the start after that still reaches the new copy.
TEST_F(SingleInstanceTest, AQuittingCopyLeavesTheSocketOfTheCopyAfterIt)
{
	auto quitting = std::make_unique<SingleInstance>(socketPath());
	ASSERT_EQ(quitting->claim({}), SingleInstance::Role::primary);
	// Its event loop does not run here, so the hand-over gets no answer.
	auto next = std::make_unique<SingleInstance>(socketPath());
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
	void start(QProcess &p, const QStringList &args)
	{
		QDir().mkpath(dir_.filePath(QStringLiteral("home")));
		p.setProcessEnvironment(environment());
		p.start(QStringLiteral(ROVUZO_BINARY), args);
		ASSERT_TRUE(p.waitForStarted(5000));
	}
	void TearDown() override
	{
		for (QProcess *p : started_) {
			if (p->state() != QProcess::NotRunning) {
				p->terminate();
				if (!p->waitForFinished(5000))
					p->kill();
				p->waitForFinished(5000);
			}
		}
	}
	std::vector<QProcess *> started_;
};

TEST_F(ProgramTwiceTest, SecondStartHandsItsCallTargetToTheFirstAndEnds)
{
	QProcess first;
	started_.push_back(&first);
	start(first, {});
	// The first copy is up once its socket answers.
	ASSERT_TRUE(spinUntil([&] { return QFile::exists(socketPath()) || first.state() == QProcess::NotRunning; }));
	ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

	QProcess second;
	started_.push_back(&second);
	start(second, {QStringLiteral("--call"), QStringLiteral("sip:carol@example.org")});
	ASSERT_TRUE(second.waitForFinished(10000));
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

	QProcess second;
	started_.push_back(&second);
	start(second, {QStringLiteral("--call"), QStringLiteral("+41 44 555 01 23")});
	ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }));
	EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].callTarget, QStringLiteral("+41 44 555 01 23"));

	// Without a target the running copy is only asked to show itself.
	QProcess third;
	started_.push_back(&third);
	start(third, {});
	ASSERT_TRUE(spinUntil([&] { return third.state() == QProcess::NotRunning; }));
	EXPECT_EQ(third.exitCode(), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_FALSE(got[1].callTarget);
}

} // namespace
} // namespace rovuzo::ui
