// A local HTTPS server for update-feed tests: a certificate for 127.0.0.1
// made with openssl for the test, and a python3 server over a temporary
// folder. Needs a QCoreApplication.
#pragma once

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace rovuzo::testing_support {

// Runs a python3 child process that serves a temporary folder over HTTPS for as long as the object
// lives. The constructor works in a fixed order: find the tools, make the folder, create key and
// certificate, start the child, read its port. A step that fails sets `problem` and leaves the
// later ones undone, so check it before using the port or certificate. After that, serve() puts
// files where url() points, and a client has to trust `certificatePem` to fetch them.
class HttpsFeedServer {
public:
	// Starts the server; on failure `problem` says why, starting with
	// "peer missing: " when python3 or openssl is not installed.
	HttpsFeedServer()
	{
		const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
		const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
		if (python.isEmpty() || openssl.isEmpty()) {
			problem = "peer missing: python3 and openssl serve the test feeds";
			return;
		}
		if (!dir_.isValid() || !QDir(dir_.path()).mkpath(QStringLiteral("www/updates/linux"))) {
			problem = "no temporary folder";
			return;
		}
		const QString cert = dir_.filePath(QStringLiteral("cert.pem"));
		const QString key = dir_.filePath(QStringLiteral("key.pem"));
		QProcess req;
		// Clients match an IP host against the subjectAltName entry, so the common name alone
		// would not do. -nodes leaves the key without a passphrase.
		req.start(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
					   "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
					   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
		if (!req.waitForFinished(30000) || req.exitCode() != 0) {
			problem = "openssl could not make a certificate: " + req.readAllStandardError().toStdString();
			return;
		}
		std::ifstream in(cert.toStdString());
		certificatePem.assign(std::istreambuf_iterator<char>(in), {});

		server_.start(
			python, {QStringLiteral(ROVUZO_FEED_SERVER), cert, key, dir_.filePath(QStringLiteral("www"))});
		if (!server_.waitForStarted(10000)) {
			problem = "python3 did not start";
			return;
		}
		// Output may arrive in pieces, so this waits for a whole line; the 15 s limit starts anew
		// with each piece.
		while (!server_.canReadLine() && server_.waitForReadyRead(15000)) {
		}
		if (!server_.canReadLine()) {
			problem = "the feed server did not start: " + server_.readAllStandardError().toStdString();
			return;
		}
		// toInt() gives 0 for text that is no number, which the check below catches.
		port = server_.readLine().trimmed().toInt();
		if (port <= 0)
			problem = "the feed server named no port";
	}
	~HttpsFeedServer()
	{
		if (server_.state() != QProcess::NotRunning) {
			server_.kill();
			server_.waitForFinished(5000);
		}
	}
	HttpsFeedServer(const HttpsFeedServer &) = delete;
	HttpsFeedServer &operator=(const HttpsFeedServer &) = delete;

	// Serves `text` as /updates/linux/<name>.
	void serve(const std::string &name, const std::string &text)
	{
		// The temporary stream closes at the end of the statement, so the file is complete on
		// return; an earlier text under that name is replaced.
		std::ofstream(dir_.filePath(QStringLiteral("www/updates/linux/")).toStdString() + name,
			std::ios::binary | std::ios::trunc)
			<< text;
	}
	std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
	std::string url(const std::string &name) const { return base() + "/updates/linux/" + name; }

	// An appcast announcing `version`.
	static std::string feed(const std::string &version)
	{
		// `version` goes in unescaped, so it must hold no XML markup characters.
		return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Rovuzo</title><item><title>Rovuzo )" +
		       version + "</title><link>https://rovuzo.test/" + version +
		       "</link><description><![CDATA[<p>What changed in " + version +
		       "</p>]]></description><sparkle:shortVersionString>" + version +
		       "</sparkle:shortVersionString></item></channel></rss>";
	}

	std::optional<std::string> problem;
	std::string certificatePem;
	int port = 0;

private:
	// Declared before `server_`, hence destroyed after it: the folder outlasts the child.
	QTemporaryDir dir_;
	QProcess server_;
};

} // namespace rovuzo::testing_support
