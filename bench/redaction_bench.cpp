// Free-text redaction of a typical log line and of a whole SIP INVITE, in
// lines per second, against a plain copy of the same text.
#include <rovuzo/core/diagnostics/privacy.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Measures how much slower redacting a text is than copying it, for a short log line and a long
// SIP message. The benchmark argument selects the text, and both benchmarks record their rate
// through the same helper. The reporter in this file prints the usual table and collects each
// repetition in bench::Medians; after all benchmarks have run, main has it print one comparison
// per text. It compares rates rather than times, so a higher figure is better.
const std::string kLogLine =
	"registration: account=2 state=registered expires=600 route=tls:sip.example.com:5061 elapsed=38 ms";

const std::string kInvite =
	"INVITE sip:bob@example.com SIP/2.0\r\n"
	"Via: SIP/2.0/TLS 192.0.2.10:52344;branch=z9hG4bK-524287-1---4f7c1f0a2e3c9d6b;rport;alias\r\n"
	"Max-Forwards: 70\r\n"
	"Contact: <sip:alice@192.0.2.10:52344;transport=tls;ob>;+sip.instance=\"<urn:uuid:"
	"3f2b8c1e-9a4d-4e6f-b1c2-7d8e9f0a1b2c>\"\r\n"
	"To: <sip:bob@example.com>\r\n"
	"From: \"Alice\" <sip:alice@example.com>;tag=8a1b2c3d\r\n"
	"Call-ID: 9c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f\r\n"
	"CSeq: 2 INVITE\r\n"
	"Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE\r\n"
	"Content-Type: application/sdp\r\n"
	"Proxy-Authorization: Digest username=\"alice\",realm=\"example.com\","
	"nonce=\"YmE0ZjM2NzQtOTZmNS00ZDA5\",uri=\"sip:bob@example.com\","
	"response=\"6629fae49393a05397450978507c4ef1\",algorithm=MD5,cnonce=\"0a4f113b\","
	"qop=auth,nc=00000001\r\n"
	"Supported: replaces, outbound, gruu, timer\r\n"
	"User-Agent: Rovuzo/1.0\r\n"
	"Content-Length: 412\r\n"
	"\r\n"
	"v=0\r\n"
	"o=- 3912345678 3912345678 IN IP4 192.0.2.10\r\n"
	"s=-\r\n"
	"c=IN IP4 192.0.2.10\r\n"
	"t=0 0\r\n"
	"m=audio 40000 RTP/SAVP 111 9 0 8 101\r\n"
	"a=rtpmap:111 opus/48000/2\r\n"
	"a=fmtp:111 useinbandfec=1\r\n"
	"a=rtpmap:9 G722/8000\r\n"
	"a=rtpmap:101 telephone-event/8000\r\n"
	"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
	"a=ice-ufrag:8hhY\r\n"
	"a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
	"a=sendrecv\r\n";

const std::string &textFor(benchmark::State &state)
{
	// Returns a reference to one of the two globals, so choosing the text copies nothing.
	return state.range(0) == 0 ? kLogLine : kInvite;
}

void record(benchmark::State &state)
{
	// One iteration counts as one line, even when the text is the whole INVITE. The library
	// divides the count by the measured time, so the stored counter is already a rate.
	state.counters["lines/s"] =
		benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	state.SetBytesProcessed(
		static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(textFor(state).size()));
}

void BM_Copy(benchmark::State &state)
{
	const std::string &text = textFor(state);
	for (auto _ : state) {
		std::string copy(text);
		// Exposes the string's memory; together with the clobber below, this forces the copied
		// bytes to be really written.
		benchmark::DoNotOptimize(copy.data());
		benchmark::ClobberMemory();
	}
	record(state);
}

void BM_Redact(benchmark::State &state)
{
	const std::string &text = textFor(state);
	for (auto _ : state) {
		std::string out = rovuzo::SipDiagnosticPrivacy::redact(text);
		benchmark::DoNotOptimize(out.data());
		benchmark::ClobberMemory();
	}
	record(state);
}

// The argument name becomes part of the benchmark name, as in "BM_Copy/sip_message:0". The rows in
// printRatios look the results up by exactly these names.
BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->ArgName("sip_message");
BENCHMARK(BM_Redact)->Arg(0)->Arg(1)->ArgName("sip_message");

// Collects lines/s per run and prints redaction as a ratio of the copy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		// Medians skips aggregate rows and failed runs, so only the single repetitions count.
		for (const Run &run : runs)
			medians_.add(run);
	}

	void printRatios() const
	{
		const struct {
			const char *label, *redact, *copy;
		} rows[] = {
			{"log line", "BM_Redact/sip_message:0", "BM_Copy/sip_message:0"},
			{"SIP INVITE with SDP", "BM_Redact/sip_message:1", "BM_Copy/sip_message:1"},
		};
		std::printf("\n");
		for (const auto &row : rows) {
			const double r = medians_.counter(row.redact, "lines/s"),
				     c = medians_.counter(row.copy, "lines/s");
			// A benchmark left out by a filter has a median of 0; skipping the row also avoids
			// dividing by it.
			if (r <= 0 || c <= 0)
				continue;
			// At 200000 redactions and 20000000 copies per second this prints 100.0x and 0.0100.
			std::printf("redaction of a %s (medians of %zu runs): %.0f lines/s, plain copy %.0f lines/s, "
				    "copy/redaction = %.1fx (redaction at %.4f of copy speed)\n",
				row.label, medians_.runs(row.redact), r, c, c / r, r / c);
		}
	}

private:
	bench::Medians medians_;
};

} // namespace

int main(int argc, char **argv)
{
	std::vector<char *> args = bench::withRepetitions(argc, argv);
	// The vector ends with a null pointer that is not an argument. It must also outlive the use of
	// argv, which points into it.
	argc = static_cast<int>(args.size()) - 1;
	argv = args.data();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.printRatios();
	benchmark::Shutdown();
	return 0;
}
