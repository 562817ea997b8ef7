// Journal store over a journal of 100 000 calls (2 000 000 records): a
// reload (read, decode, fold the newest window, apply on the main queue) and
// folding every record into call summaries, each against only parsing the
// same JSON lines with nlohmann-json. The reload also reports the longest
// piece of work it put on the main queue ("main_max_ms").
#include "bench_check.h"
#include "ratio_reporter.h"

#include <rovuzo/app/journal/call_journal_store.h>

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace rovuzo;

// Writes a synthetic journal once into a temporary directory, then times three passes over it:
// parsing each line with nlohmann-json, decoding and folding each record into a call map, and a
// store reload. The first two read the file inside the timed loop, so their ratio covers the same
// input cost. The reload works against a main queue on its own thread, and the benchmark thread
// waits for the store's reset notice before an iteration ends. main removes the directory last, as
// all three passes read from it.
constexpr int kCalls = 100000;
// Four of these are the fixed creation and state records; journalFile fills the rest with samples,
// 20 - 4 = 16, so a value below 4 would break the count check in the parser pass.
constexpr int kRecordsPerCall = 20;

fs::path benchDir()
{
	static const fs::path dir = [] {
		std::string pattern = (fs::temp_directory_path() / "rovuzo-journal-store-bench-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			std::abort();
		return fs::path(pattern);
	}();
	return dir;
}

std::string callUUID(int i)
{
	char text[40];
	// The prefix has 24 characters and the padded number 12, so the text takes 36 plus the
	// terminator and fits in 40. Call 7 ends in 000000000007.
	std::snprintf(text, sizeof text, "0E000000-0000-4000-8000-%012d", i);
	return text;
}

// Creation, ringing, confirmation, sixteen periodic samples and the end.
const fs::path &journalFile()
{
	static const fs::path path = [] {
		const fs::path p = benchDir() / "call_journal.jsonl";
		std::ofstream out(p, std::ios::binary);
		const auto start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
		for (int c = 0; c < kCalls; ++c) {
			const std::string uuid = callUUID(c);
			// Calls start 60 seconds apart and their last record falls at second 30, so the file
			// stays in timestamp order and no two calls overlap.
			const auto t0 = start + std::chrono::seconds(c * 60);
			auto record = [&](int k, CallJournalEventKind kind, CallJournalEventDetails d) {
				out << call_journal::encodeLine(
					CallJournalEvent({.schemaVersion = 7,
								 .id = Uuid::random(),
								 .timestamp = t0 + std::chrono::seconds(k),
								 .kind = kind,
								 .callUUID = uuid},
						std::move(d)));
			};
			record(0, CallJournalEventKind::callCreated,
				{.callId = c,
					.accountId = "office",
					.accountName = "Office",
					.direction = "incoming",
					.remoteURI = "sip:caller" + std::to_string(c) + "@example.org"});
			record(1, CallJournalEventKind::callState, {.callId = c, .state = "early", .statusCode = 180});
			record(3, CallJournalEventKind::callState,
				{.callId = c, .state = "confirmed", .statusCode = 200});
			for (int k = 0; k < kRecordsPerCall - 4; ++k)
				record(5 + k, CallJournalEventKind::callStats,
					{.callId = c,
						.action = "periodic",
						.codec = "opus",
						.rxPackets = 250 * k,
						.rxLoss = k % 3,
						.rttMeanUsec = 41000 + k,
						.jitterMeanUsec = 3000 + k});
			record(30, CallJournalEventKind::callState,
				{.callId = c,
					.state = "disconnected",
					.reason = "Normal call clearing",
					.statusCode = 200});
		}
		bench_check(!out.good());
		return p;
	}();
	return path;
}

std::string readAll(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename F>
void eachLine(const std::string &content, F &&f)
{
	std::size_t start = 0;
	// For "a\n\nb" the passes find a line end at 1, an empty line at 2 that is skipped, and none
	// from 3 on, where the size 4 stands in and "b" is still handed over. The views point into
	// content and last only as long as it does.
	while (start < content.size()) {
		std::size_t lf = content.find('\n', start);
		if (lf == std::string::npos)
			lf = content.size();
		if (lf > start)
			f(std::string_view(content).substr(start, lf - start));
		start = lf + 1;
	}
}

// The comparator: read the file and parse every line, nothing more.
void BM_ParseLinesNlohmann(benchmark::State &state)
{
	const fs::path &file = journalFile();
	for (auto _ : state) {
		const std::string content = readAll(file);
		std::size_t objects = 0;
		eachLine(content, [&](std::string_view line) { objects += nlohmann::json::parse(line).is_object(); });
		bench_check(objects != std::size_t(kCalls) * kRecordsPerCall);
	}
}

// Folds every record into its call's summary.
void BM_FoldAllRecords(benchmark::State &state)
{
	const fs::path &file = journalFile();
	for (auto _ : state) {
		const std::string content = readAll(file);
		CallJournalCallMap calls;
		eachLine(content,
			[&](std::string_view line) { foldJournalEvent(call_journal::decodeLine(line), calls, {}); });
		bench_check(calls.size() != std::size_t(kCalls));
	}
}

// A main queue on its own thread that times every piece of work.
class TimedMainQueue final : public MainQueue {
public:
	void post(Work fn) override
	{
		// Only work that comes through post is timed; delayed, repeated and run work goes straight
		// to the queue. main_max_ms therefore leaves out the reload call itself, which goes in
		// through run.
		queue_.async([this, fn = std::move(fn)] {
			const auto start = std::chrono::steady_clock::now();
			fn();
			const double ms =
				std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
					.count();
			longestMs = std::max(longestMs, ms);
		});
	}
	Cancellable postAfter(std::chrono::nanoseconds delay, Work fn) override
	{
		return queue_.after(delay, std::move(fn));
	}
	Cancellable every(std::chrono::nanoseconds first, std::chrono::nanoseconds period, Work fn) override
	{
		return queue_.every(first, period, std::move(fn));
	}
	bool isCurrent() const override { return queue_.isCurrent(); }
	template <typename F>
	void run(F &&fn)
	{
		queue_.sync(std::forward<F>(fn));
	}

	double longestMs = 0; // main queue only

private:
	DispatchQueue queue_{"bench.main"};
};

// Reload: the read and fold on the reload queue, the result applied on the main queue.
void BM_StoreReload(benchmark::State &state)
{
	const fs::path file = journalFile();
	auto main = std::make_shared<TimedMainQueue>();
	auto journal = std::make_shared<CallJournal>([file] { return file; }, [](std::string_view) {});
	auto store = CallJournalStore::create({.main = main,
		.journal = journal,
		.journalURL = [file] { return file; },
		.defaults = std::make_shared<MemoryUserDefaults>()});
	std::mutex mutex;
	std::condition_variable applied;
	int resets = 0;
	Cancellable watch = store->callsChanged().subscribe([&](const CallListChange &c) {
		if (c.kind != CallListChange::Kind::reset)
			return;
		std::lock_guard lock(mutex);
		++resets;
		applied.notify_all();
	});
	for (auto _ : state) {
		// The lock is held from before the count is read until wait releases it, so a reset cannot
		// slip in unseen between the two. The reset has to come after reload has returned: a
		// callback inside it would wait for this mutex while run waits for the callback.
		std::unique_lock lock(mutex);
		const int before = resets;
		main->run([&] { store->reload(true); });
		applied.wait(lock, [&] { return resets > before; });
	}
	std::size_t listed = 0;
	main->run([&] { listed = store->calls().size(); });
	bench_check(listed == 0);
	state.counters["calls_listed"] = double(listed);
	// longestMs is a plain double written on the main queue, so it is read there too, through run.
	main->run([&] { state.counters["main_max_ms"] = main->longestMs; });
}

BENCHMARK(BM_ParseLinesNlohmann)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FoldAllRecords)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreReload)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
	const int code = bench::runWithRatios(argc, argv,
		{{"Journal reload (read, decode, fold newest window) vs parsing every line", "BM_StoreReload",
			 "BM_ParseLinesNlohmann"},
			{"Folding every record into summaries vs parsing every line", "BM_FoldAllRecords",
				"BM_ParseLinesNlohmann"}});
	// With an error code, remove_all reports file errors without throwing, so a failed clean-up
	// leaves the benchmark's exit code as it is.
	std::error_code ec;
	fs::remove_all(benchDir(), ec);
	return code;
}
