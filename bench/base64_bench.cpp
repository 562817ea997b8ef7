// base64 decoding: ours (which refuses characters outside the alphabet and
// takes the URL-safe one too) against OpenSSL's EVP_DecodeBlock on the same
// text: a 2 KB blob and a 24-byte token.
#include <base/base64.h>

#include "ratio_reporter.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares two base64 decoders on identical text at two input sizes. The text comes from a
// generator with a fixed seed, so both benchmarks, and every run, decode the same characters for a
// given size; main then sets the two timings of each size against each other.
std::string coded(size_t n)
{
	std::mt19937 rng(7);
	std::vector<uint8_t> raw(n);
	for (auto &b : raw)
		b = static_cast<uint8_t>(rng());
	// Every started group of 3 bytes becomes 4 characters: 2048 bytes give 4 * 683 = 2732, and 24
	// bytes give 32.
	std::string out(4 * ((n + 2) / 3), '\0');
	size_t olen = out.size();
	if (base64_encode(raw.data(), raw.size(), out.data(), &olen))
		std::abort();
	out.resize(olen);
	return out;
}

void BM_Base64Decode(benchmark::State &state)
{
	const std::string in = coded(static_cast<size_t>(state.range(0)));
	std::vector<uint8_t> out(in.size());
	for (auto _ : state) {
		// Set again for each call, because the decoder takes the buffer's capacity through olen
		// and may overwrite it.
		size_t olen = out.size();
		if (base64_decode(in.data(), in.size(), out.data(), &olen))
			state.SkipWithError("decode failed");
		benchmark::DoNotOptimize(out.data());
	}
	// The rate counts characters of encoded text, not decoded bytes, on both sides.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_OpensslDecodeBlock(benchmark::State &state)
{
	const std::string in = coded(static_cast<size_t>(state.range(0)));
	std::vector<uint8_t> out(in.size());
	for (auto _ : state) {
		if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()),
			    static_cast<int>(in.size())) < 0)
			state.SkipWithError("decode failed");
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_Base64Decode)->Arg(2048)->Arg(24);
BENCHMARK(BM_OpensslDecodeBlock)->Arg(2048)->Arg(24);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"base64 decode of 2 KB vs EVP_DecodeBlock", "BM_Base64Decode/2048",
				"BM_OpensslDecodeBlock/2048"},
			{"base64 decode of 24 bytes vs EVP_DecodeBlock", "BM_Base64Decode/24",
				"BM_OpensslDecodeBlock/24"},
		});
}
