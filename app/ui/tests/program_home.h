// The real program's home for end-to-end tests: private folders, its own
// PulseAudio server with null devices (output "program_out", ringtone sink
// "program_ring", and the default source "program_mic" that hears what is
// played into "program_feed"), and a config.ini with one line.
#pragma once

#include "engine_harness.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rovuzo::ui {

// Linphone's sound server: a microphone that hears what is played into "feed".
inline const std::string kLinphoneMicrophone = "--load=\"module-null-sink sink_name=feed "
					       "sink_properties=device.description=Feed\" "
					       "--load=\"module-remap-source source_name=mic master=feed.monitor\"";
// The program's profile: the ringtone on its own sink at full volume, no
// voice processing (a steady tone is what noise suppression removes).
inline const std::string kProfileIni =
	"[profiles]\norder=auto,desk\nselected=desk\nauto_switch=0\n"
	"[profile.desk]\nname=Desk\nringtone_playback=0\nringtone_playback_uid=program_ring\n"
	"ringtone_volume_percent=100\necho=0\nnoise_suppression=0\n";

// The program's own folders, sound server and configuration: one line on
// the registrar, no encryption (linphone offers none), the given STUN
// server, no call-link question, nothing outside; `moreIni` is added to the
// file.
class ProgramHome {
public:
	ProgramHome(const std::string &domain, std::uint16_t stunPort, const std::string &moreIni = {})
	    : ProgramHome(domain, "127.0.0.1:" + std::to_string(stunPort), moreIni)
	{
	}
	ProgramHome(const std::string &domain, const std::string &stun, const std::string &moreIni) : h_(dir_.path())
	{
		for (const char *d : {"/home", "/data/Rovuzo", "/config", "/run"}) {
			std::filesystem::create_directories(h_ + d);
			::chmod((h_ + d).c_str(), 0700);
		}
		{
			std::ofstream ini(h_ + "/data/Rovuzo/config.ini");
			ini << "[logging]\nenabled=1\n[sip]\nstun=" << stun
			    << "\n[accounts]\norder=a\nselected=a\n"
			       "[account.a]\ndomain="
			    << domain << "\nusername=alice\ntransport=0\nrequire_srtp=0\nproxy_mode=off\n"
			    << moreIni
			    // No call-link question: it opens a modal box at a time that
			    // depends on how fast the desktop answers.
			    << "\n[calls]\nask_default_url_handler=0\n";
		}
		::chmod((h_ + "/data/Rovuzo/config.ini").c_str(), 0600);
		env_ = QProcessEnvironment::systemEnvironment();
		env_.insert("HOME", QString::fromStdString(h_ + "/home"));
		env_.insert("XDG_DATA_HOME", QString::fromStdString(h_ + "/data"));
		env_.insert("XDG_CONFIG_HOME", QString::fromStdString(h_ + "/config"));
		env_.insert("XDG_RUNTIME_DIR", QString::fromStdString(h_ + "/run"));
		env_.insert("PULSE_SERVER", QString::fromStdString(pulseServer()));
		env_.insert("QT_QPA_PLATFORM", "offscreen");
		env_.remove("DBUS_SESSION_BUS_ADDRESS");
		pulseInstalled_ = !QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty();
		if (!pulseInstalled_)
			return;
		QProcess p;
		p.setProcessEnvironment(env_);
		p.setProcessChannelMode(QProcess::MergedChannels);
		// Besides its output and a silent input: a sink for the ringtone,
		// and a microphone that hears what is played into program_feed.
		p.start("pulseaudio",
			{"--daemonize=yes", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
				"--load=module-null-sink sink_name=program_out",
				"--load=module-null-source source_name=program_in",
				"--load=module-null-sink sink_name=program_ring",
				"--load=module-null-sink sink_name=program_feed",
				"--load=module-remap-source source_name=program_mic master=program_feed.monitor"});
		pulseUp_ = p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
		pulseLog_ = p.readAll().toStdString();
		pulseUp_ = pulseUp_ && pactl({"set-default-sink", "program_out"}) &&
			   pactl({"set-default-source", "program_mic"});
	}
	~ProgramHome()
	{
		if (!pulseUp_)
			return;
		const pid_t pid = pulsePid();
		QProcess p;
		p.setProcessEnvironment(env_);
		p.start("pulseaudio", {"-k"});
		p.waitForFinished(5000);
		if (pid > 0)
			testport::await_exit(pid, 5000);
	}
	ProgramHome(const ProgramHome &) = delete;
	ProgramHome &operator=(const ProgramHome &) = delete;

	bool pulseInstalled() const { return pulseInstalled_; }
	bool pulseUp() const { return pulseUp_; }
	// What pulseaudio said as it started.
	const std::string &pulseLog() const { return pulseLog_; }
	// The variables that put a program on this home's sound server.
	std::vector<std::string> environment() const
	{
		return {"HOME=" + h_ + "/home", "XDG_RUNTIME_DIR=" + h_ + "/run", "PULSE_SERVER=" + pulseServer()};
	}
	// This home's sound server, named (a PULSE_SERVER of the test process
	// would otherwise win).
	std::string pulseServer() const { return "unix:" + h_ + "/run/pulse/native"; }
	bool pactl(const QStringList &args) const
	{
		QProcess p;
		p.setProcessEnvironment(env_);
		p.start("pactl", args);
		return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
	}
	// The sound server's process id, 0 when unknown.
	pid_t pulsePid() const { return testport::pulse_pid(h_ + "/run"); }
	const std::string &path() const { return h_; }
	// Sets a variable of the program's environment.
	void setVariable(const QString &name, const QString &value) { env_.insert(name, value); }
	// The program talks to this session bus (by default it has none).
	void useSessionBus(const QString &address) { env_.insert("DBUS_SESSION_BUS_ADDRESS", address); }
	std::string configuration() const { return engine_test::read_file(h_ + "/data/Rovuzo/config.ini"); }
	// Replaces the whole config.ini.
	void writeConfiguration(const std::string &text) const
	{
		std::ofstream(h_ + "/data/Rovuzo/config.ini", std::ios::trunc) << text;
	}
	mode_t configurationMode() const
	{
		struct stat st {};
		::stat((h_ + "/data/Rovuzo/config.ini").c_str(), &st);
		return st.st_mode & 07777;
	}
	// Starts the program (by default the build's).
	void start(
		QProcess &program, const QStringList &args, const QString &binary = QStringLiteral(ROVUZO_BINARY)) const
	{
		program.setProcessEnvironment(env_);
		program.setProcessChannelMode(QProcess::MergedChannels);
		program.start(binary, args);
	}
	// The same inside the network namespace `netns`.
	void startIn(const std::string &netns, QProcess &program, const QStringList &args) const
	{
		program.setProcessEnvironment(env_);
		program.setProcessChannelMode(QProcess::MergedChannels);
		program.start(QStringLiteral("/usr/sbin/ip"),
			QStringList{QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(netns),
				QStringLiteral(ROVUZO_BINARY)} +
				args);
	}
	std::string log() const { return engine_test::read_file(h_ + "/data/Rovuzo/rovuzo.log"); }

private:
	engine_test::TempDir dir_;
	std::string h_;
	QProcessEnvironment env_;
	bool pulseInstalled_ = false;
	bool pulseUp_ = false;
	std::string pulseLog_;
};

// Skips the test when pulseaudio is not installed, and fails it when it is
// but the home's server did not start.
#define REQUIRE_PROGRAM_PULSE(home)                                                                                    \
	do {                                                                                                           \
		if (!(home).pulseInstalled())                                                                          \
			GTEST_SKIP() << "peer missing: pulseaudio";                                                    \
		ASSERT_TRUE((home).pulseUp()) << "pulseaudio did not start for the program:\n" << (home).pulseLog();   \
	} while (0)

} // namespace rovuzo::ui
