// A NativeEngine over the fake native engine, with a manual engine queue, a
// manual main queue, a recorded log, recorded diagnostics, a fake environment
// and recorded events.
#pragma once

#include "fake_native.h"

#include <rovuzo/core/support/dispatch.h>
#include <rovuzo/engine/native_engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rovuzo::testing {

// Engine work waits on the manual queue until something drains it, so the take helpers drain
// before they read. The recorders append to members of the fixture, which therefore has to outlive
// the engine's use of them.
class EngineFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The fake is shared by the whole process, so scripts and calls left by an earlier test
		// are cleared before the engine is created.
		FakeNative::instance().reset();
		NativeEngineServices s;
		s.api = FakeNative::instance().api();
		s.queue = queue;
		s.mainQueue = &main;
		s.log = [this](std::string_view line) {
			std::lock_guard lock(recordLock);
			logLines.emplace_back(line);
		};
		s.flushLog = [] {};
		s.emit = [this](const SipDiagnosticEvent &e) {
			std::lock_guard lock(recordLock);
			diagnostics.push_back(e);
		};
		s.flushDiagnostics = [] {};
		s.monotonicNanoseconds = [this] {
			// Returns the current value and then advances it. With nanosStep 5, two reads give
			// 1000000000 and 1000000005; with the default step of 0 time stands still.
			std::lock_guard lock(recordLock);
			std::uint64_t now = nanos;
			nanos += nanosStep;
			return now;
		};
		s.environment = [this](const std::string &name) -> std::optional<std::string> {
			// The map is read at each call, so a test can change it after SetUp. An absent name
			// gives nullopt, which differs from a variable set to empty text.
			auto it = environment.find(name);
			return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.supportDirectory = [] { return std::string("/support"); };
		s.deviceUID = [this](std::int64_t id) {
			auto it = deviceUIDs.find(id);
			return it == deviceUIDs.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.deviceName = [this](std::int64_t id) {
			auto it = deviceNames.find(id);
			return it == deviceNames.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.allSoundDevices = [this] { return hardwareDevices; };
		engine = NativeEngine::create(std::move(s));
		eventSubscription = engine->events().subscribe([this](const SipEvent &e) {
			std::lock_guard lock(recordLock);
			events.push_back(e);
		});
	}

	void TearDown() override
	{
		// Pending work runs first, while the engine and the event subscription still exist; only
		// then are they released.
		queue->drain();
		eventSubscription.cancel();
		engine.reset();
	}

	void drain() { queue->drain(); }

	void startEngine()
	{
		// Calls are cleared before takeLog drains, so calls made by work still queued here stay
		// recorded. Events and diagnostics from the start are kept as well.
		engine->start(false, "", 0, 0, 0, false, SipDNSMode::system, "", 4);
		FakeNative::instance().takeCalls();
		takeLog();
	}

	std::vector<std::string> takeLog()
	{
		// Drain before locking: drained work may call the recorders, which lock the same
		// non-recursive mutex.
		drain();
		std::lock_guard lock(recordLock);
		return std::exchange(logLines, {});
	}
	std::vector<std::string> takeCalls()
	{
		drain();
		return FakeNative::instance().takeCalls();
	}
	std::vector<SipEvent> takeEvents()
	{
		drain();
		std::lock_guard lock(recordLock);
		return std::exchange(events, {});
	}
	std::vector<SipDiagnosticEvent> takeDiagnostics()
	{
		drain();
		std::lock_guard lock(recordLock);
		return std::exchange(diagnostics, {});
	}
	// Takes all the diagnostics and drops those with other names, so a second call for another
	// name finds only what arrived in between.
	std::vector<SipDiagnosticEvent> takeDiagnosticsNamed(const std::string &name)
	{
		std::vector<SipDiagnosticEvent> out;
		for (auto &d : takeDiagnostics())
			if (d.name == name)
				out.push_back(d);
		return out;
	}

	const engine_start_config &startConfig() { return FakeNative::instance().startConfig; }
	FakeNative &fake() { return FakeNative::instance(); }

	// Declared before main and queue because both are initialized with it, and members are built
	// in declaration order.
	ManualClock clock;
	ManualMainQueue main{clock};
	std::shared_ptr<ManualSerialQueue> queue = std::make_shared<ManualSerialQueue>("voip.sip.engine", clock);
	std::mutex recordLock;
	std::vector<SipDiagnosticEvent> diagnostics;
	std::vector<std::string> logLines;
	std::vector<SipEvent> events;
	std::uint64_t nanos = 1'000'000'000;
	std::uint64_t nanosStep = 0;
	std::map<std::string, std::string> environment;
	std::map<std::int64_t, std::string> deviceUIDs;
	std::map<std::int64_t, std::string> deviceNames;
	std::vector<SoundDevice> hardwareDevices;
	std::shared_ptr<NativeEngine> engine;
	Cancellable eventSubscription;
};

// A completion that records its results.
struct ResultRecorder {
	// Shared with each completion handed out, so a completion that runs after the recorder is gone
	// still has a valid vector to append to.
	std::shared_ptr<std::vector<SipEngineCommandResult>> results =
		std::make_shared<std::vector<SipEngineCommandResult>>();
	SipEngineCompletion completion()
	{
		return [r = results](SipEngineCommandResult result) { r->push_back(result); };
	}
};

} // namespace rovuzo::testing
