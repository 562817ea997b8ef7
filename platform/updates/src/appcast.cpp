/*
 * Turns an appcast's XML into a list of versions, and drives the fetch that brings such a document
 * in. A fetch checks the address, loads the transfer module if there is no transfer yet, hands the
 * address over and parses the body that comes back. Reading first collects raw fields for each
 * item, and chooses versions and links once the whole document has proved well-formed. Each fetch
 * has its own shared token, which a later fetch or the destructor clears so that a late answer is
 * dropped.
 */
#include <rovuzo/platform/appcast.h>

#include "feed_transfer.h"

#include <rovuzo/platform/shared_library.h>

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>

#include <climits>
#include <initializer_list>

#include <unistd.h>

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

// Goes by namespace, not by prefix: a name with no namespace or in Atom's is not Sparkle's, and
// one in another namespace is taken as Sparkle's without comparing its address.
bool isSparkle(const QXmlStreamReader &xml)
{
	return !xml.namespaceUri().isEmpty() && xml.namespaceUri() != QLatin1String("http://www.w3.org/2005/Atom");
}

// Expects the reader on the item's start tag and leaves it at the end tag. Each branch must
// consume its element whole, or the loop would take a child for a sibling.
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
			// Attributes only fill gaps while elements assign outright, so a version element wins
			// whether it comes before or after the enclosure. Attributes without a prefix have no
			// namespace and are passed over.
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
	// Kept raw until the end, because the channel's link may follow the items that fall back on
	// it.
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
	// Also catches errors raised inside an item. out.items is still empty here, so a broken
	// document yields no partial list.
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
		// The first web address wins: a javascript: link is passed over in favour of the notes
		// link or the channel's. If none qualifies, the item is kept without a link.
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

namespace {

// The transfer module beside the executable, opened at the first fetch.
SharedLibrary &transferModule()
{
	static const std::string path = [] {
		char buf[PATH_MAX];
		const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
		if (n <= 0)
			return std::string(feedTransferModule);
		// readlink adds no terminating zero, so n bounds the string. Keeping the last slash turns
		// /a/b/prog into /a/b/ plus the module's name.
		std::string exe(buf, static_cast<std::size_t>(n));
		return exe.substr(0, exe.rfind('/') + 1) + feedTransferModule;
	}();
	static SharedLibrary module(path.c_str());
	return module;
}

// A transfer made by the module, destroyed by it.
class Transfer {
public:
	Transfer(const FeedTransferCalls &calls, const AppcastFetcher::Options &options)
	    : calls_(calls), transfer_(calls.make(options))
	{
	}
	~Transfer() { calls_.destroy(transfer_); }
	Transfer(const Transfer &) = delete;
	Transfer &operator=(const Transfer &) = delete;

	void get(const std::string &url, FeedDone done) { calls_.get(transfer_, url, std::move(done)); }
	void abandon() { calls_.abandon(transfer_); }
	bool busy() const { return calls_.busy(transfer_); }

private:
	const FeedTransferCalls &calls_;
	void *transfer_;
};

} // namespace

struct AppcastFetcher::Impl {
	Options options;
	std::unique_ptr<Transfer> transfer;
	// Answers given here are posted to it, so none comes once this is gone.
	QObject context;
	std::shared_ptr<bool> current; // the running fetch's token
};

AppcastFetcher::AppcastFetcher(Options options) : impl_(std::make_unique<Impl>())
{
	impl_->options = std::move(options);
}

// The token is cleared before Impl goes, so an answer cannot reach the callback while the transfer
// is being torn down.
AppcastFetcher::~AppcastFetcher()
{
	if (impl_->current)
		*impl_->current = false;
}

// False while a failure found by fetch() itself still waits to be reported, since only the
// transfer is asked.
bool AppcastFetcher::busy() const
{
	return impl_->transfer && impl_->transfer->busy();
}

void AppcastFetcher::fetch(const std::string &urlText, Done done)
{
	// Clearing the old token also cancels a failure already posted, which the transfer knows
	// nothing of.
	if (impl_->current)
		*impl_->current = false;
	if (impl_->transfer)
		impl_->transfer->abandon();
	auto token = std::make_shared<bool>(true);
	impl_->current = token;
	// Reported on a later turn, as every other answer is.
	auto fail = [&](std::string why) {
		QTimer::singleShot(0, &impl_->context, [token, done = std::move(done), why = std::move(why)] {
			if (*token)
				done(Result{{}, why});
		});
	};

	const QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
	if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
		fail("not an https address");
		return;
	}
	if (!impl_->transfer) {
		const auto entry = transferModule().find<FeedTransferEntry>(feedTransferEntry);
		// On failure the transfer stays null, so the next fetch looks for the entry again. If the
		// library gives no reason, the message names the entry instead.
		if (!entry) {
			const std::string &why = transferModule().error();
			fail(why.empty() ? std::string("the update fetcher lacks ") + feedTransferEntry : why);
			return;
		}
		impl_->transfer = std::make_unique<Transfer>(*entry(), impl_->options);
	}
	impl_->transfer->get(urlText, [token, done = std::move(done)](const FeedAnswer &answer) {
		if (!*token)
			return;
		*token = false;
		Result result;
		if (answer.error)
			result.error = answer.error;
		else {
			result.reading = readAppcast(answer.body);
			// An unreadable document sets the error in both places; a failed transfer sets only
			// the outer one.
			result.error = result.reading.error;
		}
		done(result);
	});
}

} // namespace rovuzo::platform
