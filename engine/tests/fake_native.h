// A fake of the native engine's command interface for the adapter's tests.
// Every call is recorded as text ("holdCall 3 1"); results come from a script
// per function (first scripted value first), else 0. The record copies follow
// the native copy rule. One instance per process; reset() between tests.
#pragma once

#include <rovuzo/engine/native_api.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rovuzo::testing {

struct FakeAccountConfig {
	std::optional<std::string> address, authUser, authPass, displayName, outboundProxy, mediaEncryption, stunServer,
		audioCodecs;
	std::int32_t transport = 0;
	std::optional<std::string> tlsFingerprint;
};

class FakeNative {
public:
	static FakeNative &instance()
	{
		static FakeNative fake;
		return fake;
	}

	void reset()
	{
		std::lock_guard lock(mutex);
		calls.clear();
		scripted.clear();
		generations.clear();
		startConfig = {};
		startDns.reset();
		startConfigDir.reset();
		lastAccount = {};
		nextAccountId = 1;
		nextCallId = 1;
		stats = {};
		normalizedDriverName.reset();
		duringStop = nullptr;
		startFailure = {};
		registerPort = {0, -1, 0, {}};
		environmentReader = nullptr;
		environmentReaderArg = nullptr;
	}

	// Scripts the next results of a function, in order.
	void script(const std::string &function, std::initializer_list<int> results)
	{
		std::lock_guard lock(mutex);
		for (int r : results)
			scripted[function].push_back(r);
	}

	std::vector<std::string> takeCalls()
	{
		std::lock_guard lock(mutex);
		auto out = std::move(calls);
		calls.clear();
		return out;
	}

	NativeApi api();

	std::mutex mutex;
	std::vector<std::string> calls;
	std::map<std::string, std::deque<int>> scripted;
	std::map<std::int32_t, std::uint64_t> generations; // account id -> mapping generation
	engine_start_config startConfig{};
	std::optional<std::string> startDns, startConfigDir;
	FakeAccountConfig lastAccount;
	std::int32_t nextAccountId = 1;
	std::int32_t nextCallId = 1;
	engine_call_stats stats{};
	std::optional<std::string> normalizedDriverName;
	// The installed environment reader, called as the native engine would.
	engine_env_reader_fn environmentReader = nullptr;
	void *environmentReaderArg = nullptr;
	// Runs inside engine_stop, as native reports that arrive while stopping.
	std::function<void()> duringStop;
	// What engine_wait_started reports with a scripted failure ("waitStarted").
	engine_start_failure startFailure{0, -1, 0, {}};
	// What engine_register_port_failure reports (transport -1: nothing).
	engine_start_failure registerPort{0, -1, 0, {}};

	// A scripted result of `function` without logging a call; 0 without one.
	int quietResult(const std::string &function)
	{
		std::lock_guard lock(mutex);
		auto &q = scripted[function];
		if (q.empty())
			return 0;
		int r = q.front();
		q.pop_front();
		return r;
	}

	int result(const std::string &function, std::string call)
	{
		std::lock_guard lock(mutex);
		calls.push_back(std::move(call));
		auto &q = scripted[function];
		if (q.empty())
			return 0;
		int r = q.front();
		q.pop_front();
		return r;
	}
};

// The native copy rule of the engine_normalize_* functions.
inline int fakeNormalize(void *dst, std::size_t len, const void *record)
{
	if (!dst || len < 8)
		return 22;
	std::memset(dst, 0, len);
	if (!record)
		return 22;
	std::uint32_t size;
	std::memcpy(&size, record, sizeof size);
	if (size < 8)
		return 40;
	std::memcpy(dst, record, size < len ? size : len);
	return 0;
}

} // namespace rovuzo::testing
