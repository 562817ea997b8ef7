// HTTP response decoding: http_msg_decode against a naive std::string split
// of the same response (lines at CRLF, name and value at the colon, commas
// split for the same headers), per response.
#include "bench_check.h"
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Times two decoders over one fixed response and aborts the run if either fails or reads a content
// length other than 13. The base side parses from an mbuf that is filled once and rewound for each
// iteration; the naive side searches a std::string and copies the pieces into a NaiveResponse.
// Both build and release their result inside the timed loop, so allocation counts for both. main
// hands the two benchmark names to runWithRatios, which prints the ratio of their medians.
const char kResponse[] = "HTTP/1.1 200 OK\r\n"
			 "Date: Mon, 27 Jul 2009 12:28:53 GMT\r\n"
			 "Server: Apache/2.2.14 (Win32)\r\n"
			 "Last-Modified: Wed, 22 Jul 2009 19:15:56 GMT\r\n"
			 "ETag: \"34aa387-d-1568eb00\"\r\n"
			 "Accept-Ranges: bytes\r\n"
			 "Cache-Control: no-cache, no-store, must-revalidate\r\n"
			 "Vary: Accept-Encoding, User-Agent\r\n"
			 "Content-Type: application/xml; charset=utf-8\r\n"
			 "Content-Length: 13\r\n"
			 "Connection: keep-alive\r\n"
			 "\r\n"
			 "<x>hello</x>\n";

// Compared with the lower-cased header name, so entries here must be lower case. Date stays off
// the list because its value holds a comma that is not a separator.
const char *const kCommaHeaders[] = {"accept-ranges", "cache-control", "vary", "connection"};

std::string lower(std::string s)
{
	for (char &c : s)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c + 32);
	return s;
}

std::string trim(const std::string &s)
{
	const size_t b = s.find_first_not_of(" \t");
	// A blank or empty string has no first kept character; returning here keeps npos out of the
	// length computed below.
	if (b == std::string::npos)
		return {};
	const size_t e = s.find_last_not_of(" \t");
	return s.substr(b, e - b + 1);
}

struct NaiveResponse {
	std::string version, reason;
	int code = 0;
	// A split header adds one entry per element under the same name: the Cache-Control line gives
	// three, and the whole sample gives 13 entries from 10 lines.
	std::vector<std::pair<std::string, std::string>> headers;
	size_t content_length = 0;
	std::string body;
};

bool naive_decode(const std::string &text, NaiveResponse &r)
{
	// The blank line must be present before anything is parsed. hend is also where the last header
	// line ends, so the loop's search for CRLF succeeds for each line and pos passes hend after
	// the last one.
	const size_t hend = text.find("\r\n\r\n");
	if (hend == std::string::npos)
		return false;
	size_t pos = 0;
	bool first = true;
	while (pos < hend) {
		size_t eol = text.find("\r\n", pos);
		const std::string line = text.substr(pos, eol - pos);
		pos = eol + 2;
		if (first) {
			first = false;
			const size_t s1 = line.find(' ');
			const size_t s2 = line.find(' ', s1 + 1);
			if (s1 == std::string::npos || line.compare(0, 5, "HTTP/") != 0)
				return false;
			// For "HTTP/1.1 200 OK", s1 is 8 and s2 is 12, which gives version "1.1", code 200 and
			// reason "OK".
			r.version = line.substr(5, s1 - 5);
			r.code = std::atoi(line.substr(s1 + 1, s2 - s1 - 1).c_str());
			r.reason = s2 == std::string::npos ? std::string() : line.substr(s2 + 1);
			continue;
		}
		// Only the first colon separates, so the colons in the time of a Date value stay in the
		// value.
		const size_t colon = line.find(':');
		if (colon == std::string::npos)
			return false;
		const std::string name = trim(line.substr(0, colon));
		const std::string value = trim(line.substr(colon + 1));
		const std::string lname = lower(name);
		bool split = false;
		for (const char *c : kCommaHeaders)
			split = split || lname == c;
		if (split) {
			size_t b = 0;
			while (true) {
				const size_t comma = value.find(',', b);
				// For the last element comma is npos; the huge count is cut by substr to the rest
				// of the value, and the loop ends after storing it.
				r.headers.emplace_back(name, trim(value.substr(b, comma - b)));
				if (comma == std::string::npos)
					break;
				b = comma + 1;
			}
		} else {
			r.headers.emplace_back(name, value);
		}
		if (lname == "content-length")
			r.content_length = std::strtoul(value.c_str(), nullptr, 10);
	}
	r.body = text.substr(hend + 4);
	return true;
}

void BM_HttpMsgDecode(benchmark::State &state)
{
	struct mbuf *mb = mbuf_alloc(sizeof(kResponse));
	// The terminating NUL is left out, so the buffer holds exactly the response bytes.
	bench_check(mbuf_write_mem(mb, kResponse, sizeof(kResponse) - 1));
	for (auto _ : state) {
		// Writing left the position at the end, and decoding may move it, so each iteration starts
		// again from the first byte.
		mb->pos = 0;
		struct http_msg *msg = nullptr;
		if (http_msg_decode(&msg, mb, false) || msg->clen != 13)
			std::abort();
		benchmark::DoNotOptimize(msg);
		mem_deref(msg);
	}
	mem_deref(mb);
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_NaiveSplit(benchmark::State &state)
{
	const std::string text = kResponse;
	for (auto _ : state) {
		NaiveResponse r;
		if (!naive_decode(text, r) || r.content_length != 13)
			std::abort();
		benchmark::DoNotOptimize(r);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_HttpMsgDecode);
BENCHMARK(BM_NaiveSplit);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"http_msg_decode vs naive std::string split, per response", "BM_HttpMsgDecode",
				"BM_NaiveSplit"},
		});
}
