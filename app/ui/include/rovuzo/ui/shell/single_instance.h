// One running copy per user: the first start listens on a private local
// socket; a later start hands its request (a call target, or just "show
// yourself") to the first one and ends.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class QTimer;

namespace rovuzo::ui {

class LocalConnection;
class LocalListener;

// A request a second start hands over. Targets hold no line ends or other
// control characters and are at most maxTargetLength bytes of UTF-8.
struct InstanceRequest {
	static constexpr int maxTargetLength = 1024;
	std::optional<QString> callTarget;
	// A call link (tel:, sip:, sips:, callto:) for the dial field; ignored
	// when a call target is given.
	std::optional<QString> link = std::nullopt;

	// One line of the wire form, "activate\n", "call <target>\n" or
	// "open <link>\n".
	QByteArray encode() const;
	// None for anything that is not exactly one valid line.
	static std::optional<InstanceRequest> decode(const QByteArray &line);
};

// Why the process `pid`, run by `uid`, is not another running copy of this
// program run by this user (this process itself, another user's, another
// program's); none when it is one. The program is compared by the file its
// executable is (device and inode), not by name.
std::optional<QString> whyNotAnotherCopy(pid_t pid, uid_t uid);

class SingleInstance final : public QObject {
	Q_OBJECT
public:
	enum class Role { primary, handedOver, failed };

	// `socketPath` defaults to "rovuzo/instance" under the user's runtime
	// folder.
	explicit SingleInstance(QString socketPath = {}, QObject *parent = nullptr);
	~SingleInstance() override;

	// Becomes the primary copy, or hands `request` to the running one. A copy
	// that cannot reach a running primary nor listen itself reports failed
	// (with errorText()) and the caller runs on alone. A primary that takes
	// the connection but has not answered within the answer wait (it may still
	// be starting, its event loop not yet running) is taken to be stuck: when
	// it is another copy of this program run by this user it is asked to
	// terminate (SIGTERM), forced (SIGKILL) when it is still there 1.5 s later
	// and then every 10 s until it is gone, and this copy takes its place once
	// it has gone or, forced, no longer holds the socket (at the latest after
	// the first 10 s; the checks go on from the event loop). A listener that
	// is no such copy is never signalled; this copy takes its place. A start
	// made while another is claiming waits for that claim to end.
	Role claim(const InstanceRequest &request);
	// Hands `request` to a running copy without ever taking its place: no
	// socket of its own and no copy ended. For a start that cannot show a
	// window. errorText() says why with failed.
	enum class Delivery { delivered, noCopy, noAnswer, failed };
	Delivery deliver(const InstanceRequest &request);
	static constexpr std::chrono::milliseconds defaultAnswerWait{15000};
	// Tests only: the answer wait in milliseconds, instead of the default.
	static constexpr const char *answerWaitVariable = "ROVUZO_TEST_INSTANCE_ANSWER_WAIT_MS";
	void setAnswerWait(std::chrono::milliseconds wait) { answerWait_ = wait; }
	QString errorText() const { return error_; }
	QString socketPath() const { return path_; }

	// Where the guard's lines go ("Duplicate Rovuzo guard: ..."); lines
	// written before (during claim()) are handed to it now.
	using Log = std::function<void(std::string_view)>;
	void setLog(Log log);

	static QString defaultSocketPath();

signals:
	// A later start asked to be shown, and maybe to call a target.
	void requested(const rovuzo::ui::InstanceRequest &request);

private:
	// The running copy that took the connection but did not answer.
	struct SilentPeer {
		pid_t pid = 0;
		uid_t uid = 0;
	};
	enum class HandOver { accepted, noListener, silent, refused };
	HandOver handOver(const InstanceRequest &request, std::optional<SilentPeer> &silent);
	bool privateFolder();
	// How long a claim can hold the lock: waiting for a silent copy and
	// ending it.
	std::chrono::milliseconds longestClaim() const;
	void endDuplicate(const SilentPeer &peer);
	void checkDuplicate();
	void forceDuplicate();
	bool listen();
	void accept();
	void read(LocalConnection *socket);
	void note(const std::string &line);

	void release();

	QString path_;
	QString error_;
	std::chrono::milliseconds answerWait_ = defaultAnswerWait;
	std::unique_ptr<LocalListener> server_;
	Log log_;
	std::vector<std::string> pendingLog_;
	// A duplicate that was forced but had not gone by the time this copy
	// took its place: a process handle (pidfd) and a check every 10 s.
	int duplicateFd_ = -1;
	pid_t duplicatePid_ = 0;
	std::string duplicatePath_;
	QTimer *duplicateCheck_ = nullptr;
	// The socket file this copy made: only that one is removed at the end,
	// never one a later copy put in its place.
	dev_t socketDevice_ = 0;
	ino_t socketInode_ = 0;
};

} // namespace rovuzo::ui
