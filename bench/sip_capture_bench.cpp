// Capturing one SIP message: what the caller of SipCaptureStore::append pays
// for a realistic INVITE (the manifest updated in memory, the frame handed to
// the store's queue, which redacts and writes it) against a plain buffered
// write of the same frame line to a FILE* kept open. Both report the mean and
// the 99th percentile per message. Every 500 frames the capture is replaced,
// outside the timed part, which also lets the queue catch up.
#include <rovuzo/core/diagnostics/sip_capture_store.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace rovuzo;
namespace fs = std::filesystem;

namespace {

// The per-capture counters in both benchmarks start at this value, so the first iteration already
// takes the branch that opens a capture or a file.
constexpr int kFramesPerCapture = 500; // a long call; then a fresh capture

// The Call-ID and CSeq values appear again as separate fields in inviteFrame(), so a change here
// has to be made there too. The Digest header and the SDP key lines make the text as varied as
// that of a real call.
const char kInvite[] =
	"INVITE sip:+14155550123@sip.example.com;user=phone SIP/2.0\r\n"
	"Via: SIP/2.0/TLS 192.168.1.23:52144;rport;branch=z9hG4bKPj6c1f0e2a4b5d4c8e9f\r\n"
	"Max-Forwards: 70\r\n"
	"From: \"Alice Example\" <sip:alice@sip.example.com>;tag=8f3c2a1b9d7e4f60\r\n"
	"To: <sip:+14155550123@sip.example.com;user=phone>\r\n"
	"Contact: "
	"<sip:alice@192.168.1.23:52144;transport=tls;ob>;+sip.instance=\"<urn:uuid:6f1c2b1e-8d1a-4c55-9e0b-"
	"3a7d2c4b5e6f>\"\r\n"
	"Call-ID: 3b1f6a0e-9c2d-4e7b-8a5f-1d0c9b8a7e6f\r\n"
	"CSeq: 21404 INVITE\r\n"
	"Route: <sip:edge.sip.example.com;transport=tls;lr>\r\n"
	"Allow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, MESSAGE, OPTIONS\r\n"
	"Supported: replaces, 100rel, timer, norefersub\r\n"
	"Session-Expires: 1800\r\n"
	"Min-SE: 90\r\n"
	"User-Agent: Rovuzo/1.0\r\n"
	"Proxy-Authorization: Digest username=\"alice\", realm=\"sip.example.com\", "
	"nonce=\"YmQ0ZWUxNjMtOWM5Ni00\", uri=\"sip:+14155550123@sip.example.com;user=phone\", "
	"response=\"9c7e0a0f3b4d6e8f1a2b3c4d5e6f7a8b\", algorithm=MD5, cnonce=\"d1e2f3a4\", qop=auth, nc=00000001\r\n"
	"Content-Type: application/sdp\r\n"
	"Content-Length: 520\r\n"
	"\r\n"
	"v=0\r\n"
	"o=- 3912345678 3912345678 IN IP4 192.168.1.23\r\n"
	"s=rovuzo\r\n"
	"c=IN IP4 192.168.1.23\r\n"
	"t=0 0\r\n"
	"m=audio 4002 RTP/SAVP 111 9 0 8 101\r\n"
	"a=rtpmap:111 opus/48000/2\r\n"
	"a=fmtp:111 useinbandfec=1\r\n"
	"a=rtpmap:9 G722/8000\r\n"
	"a=rtpmap:0 PCMU/8000\r\n"
	"a=rtpmap:8 PCMA/8000\r\n"
	"a=rtpmap:101 telephone-event/8000\r\n"
	"a=fmtp:101 0-16\r\n"
	"a=ptime:20\r\n"
	"a=ice-ufrag:F7gI\r\n"
	"a=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n"
	"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n"
	"a=sendrecv\r\n";

// Builds the frame with its strings already filled in. BM_CaptureAppend calls this once before its
// loop, so neither the clock read for the timestamp nor the string copies are timed, and its
// frames all carry the same timestamp.
SipTraceFrame inviteFrame()
{
	return SipTraceFrame{.timestamp = std::chrono::system_clock::now(),
		.callId = 7,
		.sipCallId = "3b1f6a0e-9c2d-4e7b-8a5f-1d0c9b8a7e6f",
		.tx = true,
		.transport = 2,
		.srcAddress = "192.168.1.23:52144",
		.dstAddress = "203.0.113.10:5061",
		.method = "INVITE",
		.cseq = "21404 INVITE",
		.message = kInvite};
}

// Returns a new directory on each call, so runs and repetitions do not find each other's files.
// Removing it is up to the caller.
fs::path benchDir()
{
	std::string pattern = (fs::temp_directory_path() / "rovuzo-capture-bench-XXXXXX").string();
	// mkdtemp replaces the six X characters in place, which is why the pattern is a writable
	// string and can itself be returned as the path.
	if (!::mkdtemp(pattern.data())) {
		std::perror("mkdtemp");
		std::abort();
	}
	return pattern;
}

// Adds the mean and the 99th percentile in microseconds from samples given in seconds. The
// caller's vector is sorted in place, so its time order is lost.
void reportPercentiles(benchmark::State &state, std::vector<double> &seconds)
{
	// A run that was skipped before its first sample has nothing to report; going on would divide
	// by zero and wrap size() - 1.
	if (seconds.empty())
		return;
	std::sort(seconds.begin(), seconds.end());
	double sum = 0;
	for (double s : seconds)
		sum += s;
	// The index is rounded down and kept inside the vector: 250 samples give 247.5, so index 247,
	// and a single sample gives index 0.
	const std::size_t p99 = std::min(seconds.size() - 1, static_cast<std::size_t>(0.99 * double(seconds.size())));
	state.counters["mean_us"] = sum / double(seconds.size()) * 1e6;
	state.counters["p99_us"] = seconds[p99] * 1e6;
}

// Puts the number into the last group of a UUID-shaped id, padded to 12 digits: 3 becomes
// 00000000-0000-4000-8000-000000000003. The 36 characters and the terminator fit the 40-byte
// buffer.
std::string callUuid(int n)
{
	char buf[40];
	std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
	return buf;
}

void BM_CaptureAppend(benchmark::State &state)
{
	const fs::path dir = benchDir();
	SipCaptureStore store(dir / "SipCaptures");
	const SipTraceFrame frame = inviteFrame();
	const SipCapturePolicy policy{SipCaptureContentMode::full};
	std::vector<double> seconds;
	// capture numbers the ids and inCapture counts the frames in the current one; starting it full
	// makes the first iteration begin capture 1.
	int capture = 0, inCapture = kFramesPerCapture;
	for (auto _ : state) {
		if (inCapture == kFramesPerCapture) {
			// Deletes the capture just filled, then begins the next number. On the first pass this
			// names id 0, for which no capture was begun.
			store.deleteCapture(callUuid(capture));
			store.beginCapture(
				callUuid(++capture), 7, "outgoing", "sip:+14155550123@sip.example.com", policy);
			inCapture = 0;
		}
		// Only the append lies between the two clock reads; the id string passed to it is built
		// there as well.
		const auto start = std::chrono::steady_clock::now();
		auto manifest = store.append(frame, callUuid(capture), policy);
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		// An empty result means the append failed. Leaving the loop here keeps its time out of the
		// samples.
		if (!manifest) {
			state.SkipWithError("append failed");
			break;
		}
		benchmark::DoNotOptimize(manifest);
		// The library takes this as the iteration's time because of UseManualTime. The samples are
		// also kept one by one, since a percentile cannot be had from the library's total.
		state.SetIterationTime(took.count());
		seconds.push_back(took.count());
		++inCapture;
	}
	reportPercentiles(state, seconds);
	fs::remove_all(dir);
}
BENCHMARK(BM_CaptureAppend)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMicrosecond);

// Baseline: the same frame line, written through a buffered stream kept open.
void BM_BufferedWrite(benchmark::State &state)
{
	const fs::path dir = benchDir();
	// The bytes append writes for this frame: one stored-frame line.
	const fs::path probe = dir / "probe";
	std::string line;
	{
		// A throwaway store writes one frame, and what lands in its file becomes the baseline's
		// payload, so both benchmarks deal with the same stored form.
		SipCaptureStore store(probe);
		const std::string id = callUuid(0);
		store.append(inviteFrame(), id, {SipCaptureContentMode::full});
		// append only queues the frame, so without this wait the file could still be missing or
		// incomplete when it is opened below.
		store.flush();
		std::FILE *in = std::fopen((probe / id / "sip-messages.jsonl").c_str(), "rb");
		char buf[8192];
		// The file holds a single frame, so its whole content is the line, up to the 8192 bytes of
		// the buffer. A file that does not open gives length 0, which the check below turns into a
		// skipped benchmark.
		const std::size_t n = in ? std::fread(buf, 1, sizeof buf, in) : 0;
		if (in)
			std::fclose(in);
		line.assign(buf, n);
	}
	if (line.empty()) {
		state.SkipWithError("no frame line");
		return;
	}
	std::FILE *out = nullptr;
	std::vector<double> seconds;
	int inFile = kFramesPerCapture;
	for (auto _ : state) {
		// Closing the old file writes out what stdio still buffers, and opening with "wb" empties
		// it for the next round. Both happen before the clock is read, so neither is timed.
		if (inFile == kFramesPerCapture) {
			if (out)
				std::fclose(out);
			out = std::fopen((dir / "plain.jsonl").c_str(), "wb");
			inFile = 0;
		}
		const auto start = std::chrono::steady_clock::now();
		// Most of this cost is a copy into the stdio buffer; a call that fills the buffer also
		// pays for handing it to the kernel, which shows in the upper percentiles.
		std::fwrite(line.data(), 1, line.size(), out);
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		state.SetIterationTime(took.count());
		seconds.push_back(took.count());
		++inFile;
	}
	if (out)
		std::fclose(out);
	state.counters["line_bytes"] = double(line.size());
	reportPercentiles(state, seconds);
	fs::remove_all(dir);
}
BENCHMARK(BM_BufferedWrite)->UseManualTime()->MinTime(0.2)->Unit(benchmark::kMicrosecond);

// Keeps the normal console table and adds a comparison at the end. Finalize gets no runs passed
// in, so ReportRuns has to collect them in medians_ as they arrive.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs)
			medians_.add(r);
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		const std::string ours = "BM_CaptureAppend", theirs = "BM_BufferedWrite";
		// The keys must match the counter names set by reportPercentiles.
		for (const char *key : {"mean_us", "p99_us"}) {
			const double a = medians_.counter(ours, key), b = medians_.counter(theirs, key);
			// A benchmark that was filtered out or skipped leaves no positive value, so its line
			// is left out rather than dividing by zero. With 5 us against 0.5 us the ratio printed
			// is 10.0.
			if (a > 0 && b > 0)
				std::printf(
					"capture append vs buffered write of the frame line, %s (medians of %zu runs): "
					"%.2f us vs %.3f us, ratio %.1f (append / buffered write)\n",
					key, medians_.runs(ours), a, b, a / b);
		}
		// The budget check needs only the append side, so it is printed even when the baseline did
		// not run. Exactly 1000 us counts as over.
		const double p99 = medians_.counter(ours, "p99_us");
		if (p99 > 0)
			std::printf("capture append p99 %.0f us: %s the 1000 us budget\n", p99,
				p99 < 1000 ? "within" : "over");
	}

private:
	bench::Medians medians_;
};

} // namespace

int main(int argc, char **argv)
{
	// The returned list has one entry beyond the real arguments, hence the size minus one. argv
	// points into the vector's storage, so args has to live until the benchmarks are done.
	std::vector<char *> args = bench::withRepetitions(argc, argv);
	argc = static_cast<int>(args.size()) - 1;
	argv = args.data();
	benchmark::Initialize(&argc, argv);
	// Initialize removes the flags it knows; whatever is left is a mistyped option, and the
	// program ends before measuring anything.
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
