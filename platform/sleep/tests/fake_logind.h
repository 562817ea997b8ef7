// logind's name, object and manager interface, and a fake of its manager
// object for tests that run a private session bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QStringList>

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace rovuzo::testing_support {

inline const QString kLogindService = QStringLiteral("org.freedesktop.login1");
inline const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
inline const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// logind's manager object: Inhibit hands out the write end of a pipe and keeps
// the read end, so the test sees when the client lets go.
class FakeLogind final : public QDBusVirtualObject {
public:
	struct Inhibit {
		QStringList args;
		int keptEnd = -1; // our end: readable (EOF) once the client closed its copy
	};
	std::vector<Inhibit> inhibits;

	~FakeLogind() override
	{
		for (auto &i : inhibits)
			if (i.keptEnd >= 0)
				::close(i.keptEnd);
	}
	QString introspect(const QString &) const override { return {}; }
	bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
	{
		if (message.interface() != kLogindManager || message.member() != QStringLiteral("Inhibit"))
			return false;
		int fds[2];
		if (::pipe(fds) != 0)
			return false;
		Inhibit record;
		for (const auto &a : message.arguments())
			record.args << a.toString();
		record.keptEnd = fds[0];
		inhibits.push_back(record);
		QDBusUnixFileDescriptor handed(fds[1]); // duplicates
		::close(fds[1]);
		connection.send(message.createReply(QVariant::fromValue(handed)));
		return true;
	}
	// True once every copy of the client's end of inhibitor `i` is closed.
	bool released(std::size_t i) const
	{
		pollfd p{inhibits.at(i).keptEnd, POLLIN, 0};
		return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP));
	}
};

} // namespace rovuzo::testing_support
