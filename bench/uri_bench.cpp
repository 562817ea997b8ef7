// URI decoding: ours against oSIP2's osip_uri_parse on the same URIs, each
// measuring the text's length inside the timed loop.
#include <base/pl.h>
#include <base/uri.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_uri.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Parses a fixed set of SIP URIs with both parsers, one pass over the whole set per iteration. The
// set mixes ports, parameters, headers, an IPv6 literal and a URI without a user part.
const char *const kUris[] = {
	"sip:alice@atlanta.example.com",
	"sips:bob@biloxi.example.com:5061;transport=tls",
	"sip:+12125551212@gw.example.com;user=phone;lr",
	"sip:bob@[2001:db8::10]:5061;transport=tcp",
	"sip:carol@chicago.example.com;maddr=239.255.255.1;ttl=15?subject=project%20x&priority=urgent",
	"sip:registrar.example.com:5080;lr",
	"sip:192.0.2.4:5060;transport=udp",
};
constexpr size_t kCount = sizeof(kUris) / sizeof(kUris[0]);

void BM_UriDecode(benchmark::State &state)
{
	// The text's length is measured in the loop, as osip_uri_parse does.
	struct uri u;
	for (auto _ : state) {
		for (size_t i = 0; i < kCount; ++i) {
			struct pl pl;
			pl_set_str(&pl, kUris[i]);
			// Aborts on failure, so a rejected URI cannot pass as a fast parse.
			if (uri_decode(&u, &pl))
				std::abort();
			benchmark::DoNotOptimize(u);
		}
	}
	// Counts URIs rather than passes, seven per iteration.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

void BM_OsipUriParse(benchmark::State &state)
{
	for (auto _ : state) {
		for (size_t i = 0; i < kCount; ++i) {
			// Allocating and freeing the result for each URI is part of the measured cost here,
			// while the other benchmark refills one struct on the stack.
			osip_uri_t *u = nullptr;
			if (osip_uri_init(&u) != 0 || osip_uri_parse(u, kUris[i]) != 0)
				std::abort();
			benchmark::DoNotOptimize(u);
			osip_uri_free(u);
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

BENCHMARK(BM_UriDecode);
BENCHMARK(BM_OsipUriParse);

} // namespace

int main(int argc, char **argv)
{
	// The last two strings must match the registered benchmark names.
	return bench::runWithRatios(argc, argv,
		{
			{"uri_decode vs osip_uri_parse on " + std::to_string(kCount) + " URIs", "BM_UriDecode",
				"BM_OsipUriParse"},
		});
}
