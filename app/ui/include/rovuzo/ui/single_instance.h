// One running copy per user: the first start listens on a private local
// socket; a later start hands its request (a call target, or just "show
// yourself") to the first one and ends.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace rovuzo::ui {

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
	// be starting, its event loop not yet running) is taken to be stuck, and
	// this copy takes its place.
	Role claim(const InstanceRequest &request);
	static constexpr std::chrono::milliseconds defaultAnswerWait{15000};
	void setAnswerWait(std::chrono::milliseconds wait) { answerWait_ = wait; }
	QString errorText() const { return error_; }
	QString socketPath() const { return path_; }

	static QString defaultSocketPath();

signals:
	// A later start asked to be shown, and maybe to call a target.
	void requested(const rovuzo::ui::InstanceRequest &request);

private:
	bool handOver(const InstanceRequest &request);
	bool listen();
	void accept();
	void read(QLocalSocket *socket);

	void release();

	QString path_;
	QString error_;
	std::chrono::milliseconds answerWait_ = defaultAnswerWait;
	std::unique_ptr<QLocalServer> server_;
	// The socket file this copy made: only that one is removed at the end,
	// never one a later copy put in its place.
	dev_t socketDevice_ = 0;
	ino_t socketInode_ = 0;
};

} // namespace rovuzo::ui
