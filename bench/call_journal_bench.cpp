// Call journal: the caller's cost of append() against encoding the line and
// against a buffered write of it to an open file; the whole work of an append
// (queue, lock and write, in batches of 50 each ended by shutdown()) against
// the same buffered write; one locked append against a bare O_APPEND write of
// the same line; and the duplicate scan of a final summary against decoding
// the whole journal.
#include "ratio_reporter.h"

#include <rovuzo/core/journal/call_journal.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace rovuzo;

const Uuid kCall = *Uuid::parse("6B1C1E7A-2D3F-4A5B-9C8D-7E6F5A4B3C2D");

fs::path benchDir()
{
	static const fs::path dir = [] {
		std::string pattern = (fs::temp_directory_path() / "rovuzo-journal-bench-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			std::abort();
		return fs::path(pattern);
	}();
	return dir;
}

CallJournalEvent statsRecord(const std::string &callUUID)
{
	return CallJournalEvent({.schemaVersion = 7,
					.id = Uuid::random(),
					.timestamp = std::chrono::system_clock::now(),
					.monotonicNanoseconds = 1,
					.kind = CallJournalEventKind::callStats,
					.callUUID = callUUID},
		{.callId = 1,
			.remoteURI = "sip:bob@example.org",
			.action = "sample",
			.codec = "opus/48000/2",
			.localRtp = "10.0.0.1:4000",
			.remoteRtp = "10.0.0.2:5000",
			.txPackets = 100,
			.txBytes = 16000,
			.rxPackets = 99,
			.rxBytes = 15800,
			.rttMeanUsec = 20000,
			.jitterMeanUsec = 3000});
}

CallJournalEvent createdRecord(const std::string &callUUID)
{
	return CallJournalEvent({.schemaVersion = 7,
					.id = Uuid::random(),
					.timestamp = std::chrono::system_clock::now(),
					.monotonicNanoseconds = 1,
					.kind = CallJournalEventKind::callCreated,
					.callUUID = callUUID},
		{.direction = "incoming", .remoteURI = "sip:bob@example.org"});
}

// 20,000 records of earlier calls, then the current call's first record and 20 samples.
const fs::path &bigJournal()
{
	static const fs::path path = [] {
		fs::path p = benchDir() / "big.jsonl";
		std::ofstream out(p, std::ios::binary);
		for (int i = 0; i < 20000; ++i)
			out << call_journal::encodeLine(statsRecord(Uuid::random().string()));
		out << call_journal::encodeLine(createdRecord(kCall.string()));
		for (int i = 0; i < 20; ++i)
			out << call_journal::encodeLine(statsRecord(kCall.string()));
		return p;
	}();
	return path;
}

void BM_AppendCaller(benchmark::State &state)
{
	const fs::path p = benchDir() / "caller.jsonl";
	CallJournal journal([p] { return p; }, [](std::string_view) {});
	const auto e = statsRecord(kCall.string());
	int n = 0;
	for (auto _ : state) {
		journal.append(e);
		if (++n % 256 == 0) {
			state.PauseTiming();
			journal.shutdown();
			if (n % (256 * 64) == 0)
				fs::remove(p); // so the size cap never rotates it
			state.ResumeTiming();
		}
	}
	journal.shutdown();
	fs::remove(p);
}

void BM_BaselineEncode(benchmark::State &state)
{
	const auto e = statsRecord(kCall.string());
	for (auto _ : state)
		benchmark::DoNotOptimize(call_journal::encodeLine(e));
}

// Baseline: the written line through a buffered stream kept open.
void BM_BaselineBufferedWrite(benchmark::State &state)
{
	const fs::path p = benchDir() / "buffered.jsonl";
	const std::string line = call_journal::encodeLine(call_journal::privacyTokenized(statsRecord(kCall.string())));
	std::FILE *out = std::fopen(p.c_str(), "wb");
	for (auto _ : state)
		benchmark::DoNotOptimize(std::fwrite(line.data(), 1, line.size(), out));
	std::fclose(out);
	fs::remove(p);
}

constexpr int kBatch = 50;

void BM_AppendStored(benchmark::State &state)
{
	const fs::path p = benchDir() / "stored.jsonl";
	CallJournal journal([p] { return p; }, [](std::string_view) {});
	const auto e = statsRecord(kCall.string());
	int n = 0;
	for (auto _ : state) {
		for (int i = 0; i < kBatch; ++i)
			journal.append(e);
		journal.shutdown();
		if (++n % 20 == 0) {
			// A fresh file now and then, so the size cap never rotates it.
			state.PauseTiming();
			fs::remove(p);
			state.ResumeTiming();
		}
	}
	state.SetItemsProcessed(state.iterations() * kBatch);
	fs::remove(p);
}

void BM_LockedAppend(benchmark::State &state)
{
	const fs::path p = benchDir() / "locked.jsonl";
	CallJournal journal([p] { return p; }, [](std::string_view) {});
	const auto e = statsRecord(kCall.string());
	for (auto _ : state) {
		journal.append(e);
		journal.shutdown();
	}
	fs::remove(p);
}

void BM_BaselineAppendWrite(benchmark::State &state)
{
	const fs::path p = benchDir() / "plain.jsonl";
	const std::string line = call_journal::encodeLine(call_journal::privacyTokenized(statsRecord(kCall.string())));
	for (auto _ : state) {
		int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
		benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
		::close(fd);
	}
	fs::remove(p);
}

void BM_SummaryScan(benchmark::State &state)
{
	const int fd = ::open(bigJournal().c_str(), O_RDONLY | O_CLOEXEC);
	const std::string key = kCall.lowerString() + ":1:session.summary";
	// A run's first summary reads the whole journal into the index.
	for (auto _ : state) {
		call_journal::SummaryIndex index;
		index.catchUp(fd);
		benchmark::DoNotOptimize(index.contains(key, kCall.string()));
	}
	::close(fd);
}

void BM_BaselineWholeJournalDecode(benchmark::State &state)
{
	std::ifstream in(bigJournal(), std::ios::binary);
	const std::string content((std::istreambuf_iterator<char>(in)), {});
	for (auto _ : state)
		benchmark::DoNotOptimize(call_journal::scanRecords(content, 0));
}

BENCHMARK(BM_AppendCaller);
BENCHMARK(BM_BaselineEncode);
BENCHMARK(BM_BaselineBufferedWrite);
BENCHMARK(BM_AppendStored);
BENCHMARK(BM_LockedAppend);
BENCHMARK(BM_BaselineAppendWrite);
BENCHMARK(BM_SummaryScan);
BENCHMARK(BM_BaselineWholeJournalDecode)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	const int rc = bench::runWithRatios(argc, argv,
		{
			{"append() for the caller vs encoding the line alone", "BM_AppendCaller", "BM_BaselineEncode"},
			{"append() for the caller vs a buffered write of the line", "BM_AppendCaller",
				"BM_BaselineBufferedWrite"},
			{"append() with its queued work (per append, batches of 50) vs a buffered write of the line",
				"BM_AppendStored", "BM_BaselineBufferedWrite", "", kBatch},
			{"one locked append, queue hop included, vs a bare open/write/close", "BM_LockedAppend",
				"BM_BaselineAppendWrite"},
			{"summary duplicate scan vs decoding the whole 20,000-record journal", "BM_SummaryScan",
				"BM_BaselineWholeJournalDecode"},
		});
	std::error_code ec;
	fs::remove_all(benchDir(), ec);
	return rc;
}
