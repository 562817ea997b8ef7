#include <rovuzo/platform/appcast.h>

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
#include <QXmlStreamReader>

#include <initializer_list>

namespace rovuzo::platform {

namespace {

bool isWebAddress(const QString &text)
{
	const QUrl url(text.trimmed(), QUrl::StrictMode);
	return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
	       !url.host().isEmpty();
}

struct ItemFields {
	QString shortVersion;
	QString buildVersion;
	QString title;
	QString notes;
	QString link;
	QString notesLink;
};

bool isSparkle(const QXmlStreamReader &xml)
{
	return !xml.namespaceUri().isEmpty() && xml.namespaceUri() != QLatin1String("http://www.w3.org/2005/Atom");
}

void readItem(QXmlStreamReader &xml, ItemFields &f)
{
	while (xml.readNextStartElement()) {
		const QStringView name = xml.name();
		const bool sparkle = isSparkle(xml);
		if (sparkle && name == QLatin1String("shortVersionString"))
			f.shortVersion = xml.readElementText().trimmed();
		else if (sparkle && name == QLatin1String("version"))
			f.buildVersion = xml.readElementText().trimmed();
		else if (sparkle && name == QLatin1String("releaseNotesLink"))
			f.notesLink = xml.readElementText().trimmed();
		else if (!sparkle && name == QLatin1String("title"))
			f.title = xml.readElementText().trimmed();
		else if (!sparkle && name == QLatin1String("description"))
			f.notes = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
		else if (!sparkle && name == QLatin1String("link"))
			f.link = xml.readElementText().trimmed();
		else if (!sparkle && name == QLatin1String("enclosure")) {
			for (const auto &a : xml.attributes()) {
				if (a.namespaceUri().isEmpty())
					continue;
				if (a.name() == QLatin1String("shortVersionString") && f.shortVersion.isEmpty())
					f.shortVersion = a.value().trimmed().toString();
				else if (a.name() == QLatin1String("version") && f.buildVersion.isEmpty())
					f.buildVersion = a.value().trimmed().toString();
			}
			xml.skipCurrentElement();
		} else
			xml.skipCurrentElement();
	}
}

} // namespace

AppcastReading readAppcast(std::string_view text)
{
	AppcastReading out;
	QXmlStreamReader xml(QByteArray(text.data(), qsizetype(text.size())));
	std::vector<ItemFields> items;
	QString channelLink;
	bool sawRss = false;
	if (xml.readNextStartElement()) {
		if (xml.name() != QLatin1String("rss") || !xml.namespaceUri().isEmpty()) {
			out.error = "not an RSS feed (root element " + xml.name().toString().toStdString() + ")";
			return out;
		}
		sawRss = true;
		while (xml.readNextStartElement()) {
			if (xml.name() != QLatin1String("channel")) {
				xml.skipCurrentElement();
				continue;
			}
			while (xml.readNextStartElement()) {
				if (xml.name() == QLatin1String("item") && xml.namespaceUri().isEmpty()) {
					items.emplace_back();
					readItem(xml, items.back());
				} else if (xml.name() == QLatin1String("link") && xml.namespaceUri().isEmpty())
					channelLink = xml.readElementText().trimmed();
				else
					xml.skipCurrentElement();
			}
		}
	}
	// Anything after the root is still checked for well-formedness.
	while (!xml.atEnd() && !xml.hasError())
		xml.readNext();
	if (xml.hasError()) {
		out.error = "not well-formed XML at line " + std::to_string(xml.lineNumber()) + ": " +
			    xml.errorString().toStdString();
		return out;
	}
	if (!sawRss) {
		out.error = "not an RSS feed (empty document)";
		return out;
	}
	for (const auto &f : items) {
		const QString version = f.shortVersion.isEmpty() ? f.buildVersion : f.shortVersion;
		if (version.isEmpty())
			continue;
		AppcastItem item{version.toStdString(), f.title.toStdString(), f.notes.toStdString(), std::nullopt};
		for (const QString *candidate :
			std::initializer_list<const QString *>{&f.link, &f.notesLink, &channelLink})
			if (isWebAddress(*candidate)) {
				item.link = candidate->trimmed().toStdString();
				break;
			}
		out.items.push_back(std::move(item));
	}
	if (out.items.empty())
		out.error = "the feed names no version";
	return out;
}

struct AppcastFetcher::Impl {
	Options options;
	QNetworkAccessManager manager;
	QPointer<QNetworkReply> reply;
	std::shared_ptr<bool> current; // the running fetch's token
};

AppcastFetcher::AppcastFetcher(Options options) : impl_(std::make_unique<Impl>())
{
	impl_->options = std::move(options);
	impl_->manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

AppcastFetcher::~AppcastFetcher()
{
	if (impl_->current)
		*impl_->current = false;
	if (impl_->reply)
		impl_->reply->abort();
}

bool AppcastFetcher::busy() const
{
	return impl_->reply && impl_->reply->isRunning();
}

void AppcastFetcher::fetch(const std::string &urlText, Done done)
{
	if (impl_->current)
		*impl_->current = false;
	if (impl_->reply) {
		impl_->reply->abort();
		impl_->reply = nullptr;
	}
	auto token = std::make_shared<bool>(true);
	impl_->current = token;

	const QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
	if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
		// Reported on a later turn, as every other answer is.
		QTimer::singleShot(0, &impl_->manager, [token, done = std::move(done)] {
			if (*token)
				done(Result{{}, std::string("not an https address")});
		});
		return;
	}

	QNetworkRequest request(url);
	QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
	if (!impl_->options.extraCaCertificatesPem.empty())
		ssl.addCaCertificates(QSslCertificate::fromData(
			QByteArray::fromStdString(impl_->options.extraCaCertificatesPem), QSsl::Pem));
	ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
	request.setSslConfiguration(ssl);
	request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
	request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Rovuzo update check"));

	QNetworkReply *reply = impl_->manager.get(request);
	impl_->reply = reply;
	struct Run {
		QStringList sslErrors;
		bool timedOut = false;
		bool tooLarge = false;
	};
	auto run = std::make_shared<Run>();
	const Options options = impl_->options;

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
		if (!*token)
			return;
		*token = false;
		impl_->reply = nullptr;
		Result result;
		const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
		if (run->timedOut)
			result.error =
				"timed out after " + std::to_string((options.timeout.count() + 999) / 1000) + " s";
		else if (run->tooLarge)
			result.error = "the answer is larger than " + std::to_string(options.maxBytes) + " bytes";
		else if (!run->sslErrors.isEmpty())
			result.error = "certificate: " + run->sslErrors.join(QStringLiteral("; ")).toStdString();
		else if (status != 0 && (status < 200 || status > 299))
			result.error = "HTTP " + std::to_string(status);
		else if (reply->error() != QNetworkReply::NoError)
			result.error = reply->errorString().toStdString();
		else {
			const QByteArray body = reply->readAll();
			result.reading = readAppcast(std::string_view(body.constData(), std::size_t(body.size())));
			result.error = result.reading.error;
		}
		done(result);
	});
}

} // namespace rovuzo::platform
