// STUN per message: encoding a Binding success response with
// MESSAGE-INTEGRITY and FINGERPRINT, and decoding it with both checks,
// against a baseline that only computes HMAC-SHA1 (an OpenSSL context keyed
// once) and CRC-32 over the same bytes (the floor any implementation pays).
#include "bench_check.h"
#include <base/crc32.h>
#include <base/hmac.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/stun.h>

#include "ratio_reporter.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Times STUN encoding and decoding against the bare digest work on an equal message. The encode
// helper builds the message for the encode benchmark and, through sample_message, the input for
// the decoder and the baseline. All of them share one key and transaction ID, so the integrity
// check in the decoder matches what was encoded.
const uint8_t kKey[] = "VOkJxbRl1RmTxUk/WvJxBt";
// Leaves out the string's terminating NUL, which is not part of the key.
constexpr size_t kKeyLen = sizeof(kKey) - 1;
const uint8_t kTid[STUN_TID_SIZE] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

int encode(struct mbuf *mb, const struct sa *mapped)
{
	// The 2 is the number of attribute type and value pairs that follow, and must change with
	// them.
	return stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS_RESP, kTid, nullptr, kKey, kKeyLen, true, 0,
		2, STUN_ATTR_XOR_MAPPED_ADDR, mapped, STUN_ATTR_SOFTWARE, stun_software);
}

std::vector<uint8_t> sample_message()
{
	struct sa mapped;
	bench_check(sa_set_str(&mapped, "192.0.2.1", 32853));
	struct mbuf *mb = mbuf_alloc(256);
	encode(mb, &mapped);
	std::vector<uint8_t> v(mb->buf, mb->buf + mb->end);
	mem_deref(mb);
	return v;
}

void BM_StunEncode(benchmark::State &state)
{
	struct sa mapped;
	bench_check(sa_set_str(&mapped, "192.0.2.1", 32853));
	struct mbuf *mb = mbuf_alloc(256);
	for (auto _ : state) {
		// Starts each message at the front of the same buffer, so it is reused rather than
		// extended.
		mbuf_rewind(mb);
		if (encode(mb, &mapped))
			state.SkipWithError("encode failed");
		benchmark::DoNotOptimize(mb->buf);
	}
	mem_deref(mb);
}

void BM_StunDecode(benchmark::State &state)
{
	const auto bytes = sample_message();
	struct mbuf *mb = mbuf_alloc(bytes.size());
	bench_check(mbuf_write_mem(mb, bytes.data(), bytes.size()));
	for (auto _ : state) {
		// Decoding advances the position, so it goes back to the start of the message.
		mb->pos = 0;
		struct stun_msg *msg = nullptr;
		// The order matters: the checks need the decoded message, and short-circuiting skips them
		// when decoding fails.
		if (stun_msg_decode(&msg, mb, nullptr) || stun_msg_chk_mi(msg, kKey, kKeyLen) ||
			stun_msg_chk_fingerprint(msg))
			state.SkipWithError("decode failed");
		benchmark::DoNotOptimize(stun_msg_attr(msg, STUN_ATTR_XOR_MAPPED_ADDR));
		mem_deref(msg);
	}
	mem_deref(mb);
}

// Baseline: the two digests over the bytes they cover, nothing else, with
// an OpenSSL HMAC context keyed once (as a STUN agent keeps per credential).
void BM_HmacCrcBaseline(benchmark::State &state)
{
	const auto bytes = sample_message();
	// FINGERPRINT comes last and takes 8 bytes, a 4-byte header and a 4-byte CRC.
	// MESSAGE-INTEGRITY before it takes 24, a 4-byte header and a 20-byte digest. In a 100-byte
	// message they would start at 92 and 68.
	const size_t fp_at = bytes.size() - 8;
	const size_t mi_at = fp_at - 24;
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
	char digest[] = "SHA1";
	const OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string("digest", digest, 0),
		OSSL_PARAM_construct_end(),
	};
	if (!ctx || !EVP_MAC_init(ctx, kKey, kKeyLen, params)) {
		state.SkipWithError("no HMAC context");
		// Both free functions accept null, so this path also serves a failed fetch.
		EVP_MAC_CTX_free(ctx);
		EVP_MAC_free(mac);
		return;
	}
	uint8_t md[20];
	for (auto _ : state) {
		size_t outl = 0;
		// A null key restarts the MAC with the key set above, so keying stays outside the
		// measurement.
		if (!EVP_MAC_init(ctx, nullptr, 0, nullptr) || !EVP_MAC_update(ctx, bytes.data(), mi_at) ||
			!EVP_MAC_final(ctx, md, &outl, sizeof(md)))
			state.SkipWithError("HMAC failed");
		// The CRC covers more than the HMAC does, because it includes the MESSAGE-INTEGRITY
		// attribute.
		uint32_t crc = base_crc32(0, bytes.data(), fp_at);
		benchmark::DoNotOptimize(md);
		benchmark::DoNotOptimize(crc);
	}
	EVP_MAC_CTX_free(ctx);
	EVP_MAC_free(mac);
}

BENCHMARK(BM_StunEncode);
BENCHMARK(BM_StunDecode);
BENCHMARK(BM_HmacCrcBaseline);

} // namespace

int main(int argc, char **argv)
{
	return bench::runWithRatios(argc, argv,
		{
			{"STUN encode with integrity and fingerprint vs HMAC-SHA1+CRC-32 alone", "BM_StunEncode",
				"BM_HmacCrcBaseline"},
			{"STUN decode with both checks vs HMAC-SHA1+CRC-32 alone", "BM_StunDecode",
				"BM_HmacCrcBaseline"},
		});
}
