// The HTTPS transfer of an update feed. It lives in a module of its own
// (feedTransferModule, beside the executable), which links Qt Network, so
// that Qt Network and the proxy and Kerberos libraries it brings are loaded
// only when the first update check runs, not at start-up.
#pragma once

#include <rovuzo/platform/appcast.h>

#include <functional>
#include <optional>
#include <string>

namespace rovuzo::platform {

struct FeedAnswer {
	// Why nothing usable came ("timed out after 30 s", "HTTP 404", ...).
	std::optional<std::string> error;
	// The answer's body, when there is no error.
	std::string body;
};
using FeedDone = std::function<void(const FeedAnswer &)>;

// The module's calls: plain functions on an opaque transfer, so that no
// object with a virtual table crosses between the program and the module
// (each has its own copy of such a class's type information).
struct FeedTransferCalls {
	// A transfer that keeps to `options` (time-out, extra certificates,
	// size limit).
	void *(*make)(const AppcastFetcher::Options &options);
	void (*destroy)(void *transfer);
	// Starts fetching `url`, an https address; a fetch still running is
	// abandoned without its callback. `done` runs once, never from inside
	// get().
	void (*get)(void *transfer, const std::string &url, FeedDone done);
	// Abandons a running fetch without its callback.
	void (*abandon)(void *transfer);
	bool (*busy)(const void *transfer);
};

// The module's file name and its one entry, which gives its calls.
inline constexpr const char *feedTransferModule = "rovuzo_update_fetch.so";
inline constexpr const char *feedTransferEntry = "rovuzo_feed_transfer_calls";
using FeedTransferEntry = const FeedTransferCalls *(*)();

} // namespace rovuzo::platform
