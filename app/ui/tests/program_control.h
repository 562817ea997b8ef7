// The test side of the program's control socket (see test_control.h): one
// request at a time, each answered by one line.
#pragma once

#include "engine_harness.h"

#include <QLocalSocket>
#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rovuzo::ui {

class ProgramControl {
public:
	// Connects to the program's socket, waiting for it to listen.
	bool connect(const std::string &path, int timeoutMs = 20000)
	{
		return engine_test::wait_until(
			[&] {
				socket_.abort();
				socket_.connectToServer(QString::fromStdString(path));
				return socket_.waitForConnected(1000);
			},
			timeoutMs);
	}
	// The whole answer ("ok…" or "error…"), or "" when none came.
	std::string ask(const std::string &request)
	{
		socket_.write(QByteArray::fromStdString(request) + '\n');
		if (!socket_.waitForBytesWritten(5000))
			return {};
		while (!socket_.canReadLine())
			if (!socket_.waitForReadyRead(15000))
				return {};
		return socket_.readLine().trimmed().toStdString();
	}
	// Sends the requests in one write, so that the program takes them in one
	// turn of its event loop; their answers are not read. False when the
	// write did not go out.
	bool sendTogether(const std::vector<std::string> &requests)
	{
		QByteArray bytes;
		for (const auto &r : requests)
			bytes += QByteArray::fromStdString(r) + '\n';
		socket_.write(bytes);
		return socket_.waitForBytesWritten(5000);
	}
	// The value of an "ok" answer; nothing on an error.
	std::optional<std::string> value(const std::string &request)
	{
		const std::string a = ask(request);
		if (a == "ok")
			return std::string();
		if (a.rfind("ok\t", 0) == 0)
			return a.substr(3);
		return std::nullopt;
	}
	// Asks until `holds` is true of the value; false after `timeoutMs`.
	template <typename Holds>
	bool waitFor(const std::string &request, Holds holds, int timeoutMs = 20000)
	{
		const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
		for (;;) {
			auto v = value(request);
			if (v && holds(*v))
				return true;
			if (std::chrono::steady_clock::now() >= until)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	}

private:
	QLocalSocket socket_;
};

} // namespace rovuzo::ui
