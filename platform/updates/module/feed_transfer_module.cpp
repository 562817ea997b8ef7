// The update feed's HTTPS transfer on Qt Network, with the system's
// certificate checks; loaded by AppcastFetcher at its first fetch.
#include "feed_transfer.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace rovuzo::platform {

namespace {

// Runs at most one transfer at a time. Each get() makes a fresh token that its finished handler
// shares; clearing the token silences that handler, so an old reply cannot answer in place of a
// newer fetch or reach a destroyed object.
class QtFeedTransfer {
public:
	explicit QtFeedTransfer(AppcastFetcher::Options options) : options_(std::move(options))
	{
		manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
	}
	~QtFeedTransfer() { abandon(); }
	QtFeedTransfer(const QtFeedTransfer &) = delete;
	QtFeedTransfer &operator=(const QtFeedTransfer &) = delete;

	void get(const std::string &url, FeedDone done);
	void abandon()
	{
		// The token is cleared before abort(), because abort() emits finished at once and the
		// handler would otherwise call done for a fetch that was given up.
		if (current_)
			*current_ = false;
		if (reply_) {
			reply_->abort();
			reply_ = nullptr;
		}
	}
	bool busy() const { return reply_ && reply_->isRunning(); }

private:
	AppcastFetcher::Options options_;
	QNetworkAccessManager manager_;
	QPointer<QNetworkReply> reply_;
	std::shared_ptr<bool> current_; // the running fetch's token
};

void QtFeedTransfer::get(const std::string &urlText, FeedDone done)
{
	abandon();
	auto token = std::make_shared<bool>(true);
	current_ = token;

	const QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
	QNetworkRequest request(url);
	// The extra certificates go into a copy of the default configuration, so trust in them stays
	// with this transfer's requests.
	QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
	if (!options_.extraCaCertificatesPem.empty())
		ssl.addCaCertificates(QSslCertificate::fromData(
			QByteArray::fromStdString(options_.extraCaCertificatesPem), QSsl::Pem));
	ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
	request.setSslConfiguration(ssl);
	request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
	request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Rovuzo update check"));

	QNetworkReply *reply = manager_.get(request);
	reply_ = reply;
	// Shared by the handlers below. A cause has to be recorded before abort(), since finished then
	// runs at once and reads it.
	struct Run {
		QStringList sslErrors;
		bool timedOut = false;
		bool tooLarge = false;
	};
	auto run = std::make_shared<Run>();
	const AppcastFetcher::Options options = options_;

	// A child of the reply, so the timer goes with it. It is not restarted by progress and so
	// spans the whole transfer.
	auto *deadline = new QTimer(reply);
	deadline->setSingleShot(true);
	QObject::connect(deadline, &QTimer::timeout, reply, [reply, run] {
		run->timedOut = true;
		reply->abort();
	});
	deadline->start(options.timeout);

	QObject::connect(reply, &QNetworkReply::sslErrors, reply, [run](const QList<QSslError> &errors) {
		for (const auto &e : errors)
			run->sslErrors << e.errorString();
	});
	QObject::connect(
		reply, &QNetworkReply::downloadProgress, reply, [reply, run, options](qint64 received, qint64) {
			if (received > qint64(options.maxBytes)) {
				run->tooLarge = true;
				reply->abort();
			}
		});
	QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, run, token, options, done] {
		reply->deleteLater();
		// Tested before `this` is touched, since the transfer may have been abandoned. Clearing
		// the token and reply_ ahead of done lets the callback start another fetch.
		if (!*token)
			return;
		*token = false;
		reply_ = nullptr;
		FeedAnswer answer;
		const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
		// The order matters: an aborted reply also carries a generic cancel error, and a 404 a
		// longer Qt text, so the specific causes are tried first. Milliseconds are rounded up to
		// whole seconds: 500 gives (500 + 999) / 1000 = 1, and 30000 gives 30. Status 0 means that
		// no HTTP answer came.
		if (run->timedOut)
			answer.error =
				"timed out after " + std::to_string((options.timeout.count() + 999) / 1000) + " s";
		else if (run->tooLarge)
			answer.error = "the answer is larger than " + std::to_string(options.maxBytes) + " bytes";
		else if (!run->sslErrors.isEmpty())
			answer.error = "certificate: " + run->sslErrors.join(QStringLiteral("; ")).toStdString();
		else if (status != 0 && (status < 200 || status > 299))
			answer.error = "HTTP " + std::to_string(status);
		else if (reply->error() != QNetworkReply::NoError)
			answer.error = reply->errorString().toStdString();
		else
			answer.body = reply->readAll().toStdString();
		done(answer);
	});
}

QtFeedTransfer *of(void *transfer)
{
	return static_cast<QtFeedTransfer *>(transfer);
}

// Filled by position, so the order must stay make, destroy, get, abandon, busy. Lambdas that
// capture nothing convert to the plain function pointers the table needs.
const FeedTransferCalls calls{
	[](const AppcastFetcher::Options &options) -> void * { return new QtFeedTransfer(options); },
	[](void *transfer) { delete of(transfer); },
	[](void *transfer, const std::string &url, FeedDone done) { of(transfer)->get(url, std::move(done)); },
	[](void *transfer) { of(transfer)->abandon(); },
	[](const void *transfer) { return static_cast<const QtFeedTransfer *>(transfer)->busy(); },
};

} // namespace

} // namespace rovuzo::platform

// C linkage keeps the symbol's name equal to the string in feedTransferEntry, by which the program
// looks it up.
extern "C" __attribute__((visibility("default"))) const rovuzo::platform::FeedTransferCalls *
rovuzo_feed_transfer_calls()
{
	return &rovuzo::platform::calls;
}
