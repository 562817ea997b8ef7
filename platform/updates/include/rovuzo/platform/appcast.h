// Update feeds (appcasts): an RSS document whose items each announce one
// version. Reading one, and fetching one over HTTPS with the system's
// certificate checks. Nothing here downloads or runs what a feed points to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuzo::platform {

// One version a feed announces.
struct AppcastItem {
	// The version shown to people (sparkle:shortVersionString), else the
	// build version (sparkle:version); on the item or its enclosure.
	std::string version;
	std::string title;
	// The item's description as the feed gives it (often HTML).
	std::string notes;
	// A web page about the version: the item's link, else its release-notes
	// link, else the channel's link; only http and https addresses.
	std::optional<std::string> link;
	bool operator==(const AppcastItem &) const = default;
};

struct AppcastReading {
	// Items that name a version, in feed order.
	std::vector<AppcastItem> items;
	// Why the document could not be read; items are then empty.
	std::optional<std::string> error;
};

// Reads an appcast. A document that is not well-formed XML, is not RSS or
// names no version is an error.
AppcastReading readAppcast(std::string_view xml);

// Fetches and reads appcasts over HTTPS; lives on a thread with a Qt event
// loop, and calls back there.
class AppcastFetcher {
public:
	struct Options {
		// The whole fetch, connection to last byte.
		std::chrono::milliseconds timeout{30000};
		// Certificates (PEM) trusted for this fetcher beside the system's.
		std::string extraCaCertificatesPem{};
		// A larger answer is abandoned.
		std::size_t maxBytes = 4 * 1024 * 1024;
	};
	struct Result {
		AppcastReading reading;
		// Set when the feed could not be fetched or read: a short text that
		// says why ("timed out after 30 s", "certificate: …", "HTTP 404", …).
		std::optional<std::string> error;
	};
	using Done = std::function<void(const Result &)>;

	explicit AppcastFetcher(Options options);
	~AppcastFetcher();
	AppcastFetcher(const AppcastFetcher &) = delete;
	AppcastFetcher &operator=(const AppcastFetcher &) = delete;

	// Starts fetching `url` (https only); a fetch still running is abandoned
	// without its callback. `done` runs once, never from inside fetch().
	void fetch(const std::string &url, Done done);
	bool busy() const;

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

} // namespace rovuzo::platform
