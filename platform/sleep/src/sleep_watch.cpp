/*
 * Follows logind's sleep signal over D-Bus and holds a delay inhibitor between sleeps. The
 * constructor connects, subscribes and then asks for the inhibitor, whose reply arrives later
 * through the event loop. On sleep the handler runs before the inhibitor is dropped; on wake a new
 * one is requested. The sleeping and pending flags settle what happens when signals and replies
 * cross.
 */
#include <rovuzo/platform/sleep_watch.h>

#include "sleep_receiver.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <atomic>
#include <optional>

namespace rovuzo::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

class LogindSleepWatch final : public SleepWatch {
public:
	LogindSleepWatch(Handlers handlers, const std::string &busAddress)
	    : handlers_(std::move(handlers)), connection_(connect(busAddress))
	{
		if (!connection_.isConnected()) {
			error_ = connection_.lastError().message().toStdString();
			if (error_.empty())
				error_ = "the bus cannot be reached";
			return;
		}
		// Set before subscribing, so that the first signal already finds its target.
		receiver_.onPrepareForSleep = [this](bool start) { prepareForSleep(start); };
		if (!connection_.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), &receiver_,
			    SLOT(prepareForSleep(bool)))) {
			error_ = "cannot watch PrepareForSleep: " + connection_.lastError().message().toStdString();
			return;
		}
		connected_ = true;
		takeInhibitor();
	}

	~LogindSleepWatch() override
	{
		if (connected_)
			connection_.disconnect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), &receiver_,
				SLOT(prepareForSleep(bool)));
		inhibitor_.reset();
		// A name exists just for connections made from an address. The shared system bus
		// connection is left open for its other users.
		if (!connectionName_.isEmpty())
			QDBusConnection::disconnectFromBus(connectionName_);
	}

	bool isConnected() const override { return connected_; }
	std::string errorText() const override { return error_; }
	bool holdsInhibitor() const override { return inhibitor_.has_value(); }

private:
	QDBusConnection connect(const std::string &busAddress)
	{
		if (busAddress.empty())
			return QDBusConnection::systemBus();
		// Qt returns the existing connection for a known name, so each watch needs its own: the
		// first gets suffix 0, the next 1.
		static std::atomic<int> counter{0};
		connectionName_ = QStringLiteral("rovuzo-sleep-watch-%1").arg(counter.fetch_add(1));
		return QDBusConnection::connectToBus(QString::fromStdString(busAddress), connectionName_);
	}

	void prepareForSleep(bool start)
	{
		// Set before the handlers so that a late Inhibit reply is judged by the newest signal.
		sleeping_ = start;
		if (start) {
			if (handlers_.willSleep)
				handlers_.willSleep();
			inhibitor_.reset(); // lets the machine go
			return;
		}
		if (handlers_.didWake)
			handlers_.didWake();
		takeInhibitor();
	}

	void takeInhibitor()
	{
		// After sleep and wake with a request still pending, no second one is sent; the first
		// reply then finds sleeping_ false and is kept.
		if (inhibitor_ || inhibitPending_)
			return;
		QDBusMessage call =
			QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
		call << QStringLiteral("sleep") << QStringLiteral("Rovuzo")
		     << QStringLiteral("Stop audio and calls' devices before the system sleeps")
		     << QStringLiteral("delay");
		inhibitPending_ = true;
		// As a child of receiver_, the watcher is destroyed with the watch, so its callback cannot
		// run on a dead object.
		auto *watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), &receiver_);
		QObject::connect(
			watcher, &QDBusPendingCallWatcher::finished, &receiver_, [this](QDBusPendingCallWatcher *w) {
				w->deleteLater();
				inhibitPending_ = false;
				QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
				// An inhibitor that arrives while the machine goes to sleep is dropped.
				if (reply.isError() || sleeping_ || !reply.value().isValid())
					return;
				// The descriptor is the inhibitor: logind ends the delay when it is closed. After
				// an error none is held until the next wake asks again.
				inhibitor_ = reply.value();
			});
	}

	Handlers handlers_;
	// Must stay declared before connection_, whose initializer calls connect() and writes this
	// name.
	QString connectionName_;
	QDBusConnection connection_;
	detail::SleepReceiver receiver_;
	std::string error_;
	bool connected_ = false;
	bool sleeping_ = false;
	bool inhibitPending_ = false;
	std::optional<QDBusUnixFileDescriptor> inhibitor_;
};

} // namespace

std::unique_ptr<SleepWatch> SleepWatch::create(Handlers handlers, const std::string &busAddress)
{
	return std::make_unique<LogindSleepWatch>(std::move(handlers), busAddress);
}

} // namespace rovuzo::platform
