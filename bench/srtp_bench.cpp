// SRTP protect and unprotect of 160-byte audio payloads: ours against
// libsrtp2 with AES-CM-128/HMAC-SHA1-80 and AEAD-AES-128-GCM. Unprotect runs
// over batches of 1024 packets with a fresh receiving context per batch
// (replay windows refuse repeats), the same for both sides. Debian builds
// libsrtp2 on NSS rather than OpenSSL, which makes it slower than an OpenSSL
// build: the ratios overstate our lead over libsrtp2 as such.
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/srtp.h>

#include <srtp2/srtp.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ratio_reporter.h"

namespace {

// Protects and unprotects the same synthetic RTP packets through two SRTP implementations, one
// benchmark for each side and direction. key_for and rtp_packet give both sides identical keys and
// plaintext. Packets protected by our side are cached by protected_batch and fed to both
// receivers, so the libsrtp2 run also checks that the two agree on the wire format. srtp_init in
// main has to come before lib_ctx creates a context.
constexpr size_t kBatch = 1024;
constexpr size_t kPayload = 160;

std::vector<uint8_t> key_for(int suite)
{
	// The suite decides the length, and the bytes follow a fixed pattern, so repeated calls for
	// one suite give equal keys to sender and receiver. The cast wraps modulo 256: index 19 gives
	// 248, index 20 gives 261 and is stored as 5.
	std::vector<uint8_t> k(srtp_suite_keylen(suite));
	for (size_t i = 0; i < k.size(); i++)
		k[i] = static_cast<uint8_t>(i * 13 + 1);
	return k;
}

// Writes 12 + 160 = 172 bytes, which p must have room for. Only the sequence number varies; it is
// stored big-endian, so 0x0102 becomes bytes 01 02 at offsets 2 and 3.
void rtp_packet(uint8_t *p, uint16_t seq)
{
	const uint8_t hdr[12] = {0x80, 0x00, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 160,
		0xde, 0xad, 0xbe, 0xef};
	std::memcpy(p, hdr, sizeof(hdr));
	std::memset(p + 12, 0x55, kPayload);
}

srtp_t lib_ctx(int suite, std::vector<uint8_t> &key, bool outbound)
{
	srtp_policy_t pol;
	// Zeroing also leaves the policy's next pointer null, which ends the list that srtp_create
	// walks.
	std::memset(&pol, 0, sizeof(pol));
	if (suite == SRTP_AES_128_GCM) {
		srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
		srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
	} else {
		srtp_crypto_policy_set_rtp_default(&pol.rtp);
		srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
	}
	pol.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
	// The policy borrows this pointer, so the vector must stay alive while srtp_create reads it.
	pol.key = key.data();
	pol.window_size = 128;
	srtp_t ctx = nullptr;
	if (srtp_create(&ctx, &pol) != srtp_err_status_ok)
		return nullptr;
	return ctx;
}

void BM_Protect(benchmark::State &state)
{
	const int suite = static_cast<int>(state.range(0));
	auto key = key_for(suite);
	struct srtp *tx = nullptr;
	if (srtp_alloc(&tx, suite, key.data(), key.size(), 0)) {
		state.SkipWithError("srtp_alloc");
		return;
	}
	// The 32 spare bytes take the authentication tag appended in place: 10 bytes for HMAC-SHA1-80,
	// 16 for GCM.
	struct mbuf *mb = mbuf_alloc(12 + kPayload + 32);
	uint16_t seq = 0;
	for (auto _ : state) {
		// Encryption works in place and moves end past the tag, so the bounds and the plaintext
		// are restored before each packet.
		mb->pos = 0;
		mb->end = 12 + kPayload;
		rtp_packet(mb->buf, seq++);
		benchmark::DoNotOptimize(srtp_encrypt(tx, mb));
	}
	mem_deref(mb);
	mem_deref(tx);
	state.SetItemsProcessed(state.iterations());
}

void BM_LibsrtpProtect(benchmark::State &state)
{
	const int suite = static_cast<int>(state.range(0));
	auto key = key_for(suite);
	srtp_t tx = lib_ctx(suite, key, true);
	if (!tx) {
		state.SkipWithError("srtp_create");
		return;
	}
	uint8_t buf[12 + kPayload + 32];
	uint16_t seq = 0;
	for (auto _ : state) {
		rtp_packet(buf, seq++);
		// The length is both input and output: 172 goes in and the protected size comes back, so
		// it has to be set again each time.
		int len = 12 + kPayload;
		benchmark::DoNotOptimize(srtp_protect(tx, buf, &len));
	}
	srtp_dealloc(tx);
	state.SetItemsProcessed(state.iterations());
}

// A batch of protected packets, made once per suite.
const std::vector<std::vector<uint8_t>> &protected_batch(int suite)
{
	// Indexed directly by the suite number, which must lie in 0 to 5. An empty entry means not
	// built yet.
	static std::vector<std::vector<uint8_t>> cache[6];
	auto &v = cache[suite];
	if (v.empty()) {
		auto key = key_for(suite);
		struct srtp *tx = nullptr;
		(void)srtp_alloc(&tx, suite, key.data(), key.size(), 0);
		struct mbuf *mb = mbuf_alloc(12 + kPayload + 32);
		for (uint16_t seq = 0; seq < kBatch; seq++) {
			mb->pos = 0;
			mb->end = 12 + kPayload;
			rtp_packet(mb->buf, seq);
			(void)srtp_encrypt(tx, mb);
			// end now includes the tag, so the copy holds the whole protected packet.
			v.emplace_back(mb->buf, mb->buf + mb->end);
		}
		mem_deref(mb);
		mem_deref(tx);
	}
	return v;
}

void BM_Unprotect(benchmark::State &state)
{
	const int suite = static_cast<int>(state.range(0));
	auto key = key_for(suite);
	// Fetched before the timed loop, so building the batch is not measured.
	const auto &batch = protected_batch(suite);
	struct mbuf *mb = mbuf_alloc(12 + kPayload + 32);
	bool failed = false;
	for (auto _ : state) {
		struct srtp *rx = nullptr;
		(void)srtp_alloc(&rx, suite, key.data(), key.size(), 0);
		for (const auto &p : batch) {
			// Decryption overwrites its input, so each packet is copied out of the shared batch,
			// which stays intact for later iterations.
			std::memcpy(mb->buf, p.data(), p.size());
			mb->pos = 0;
			mb->end = p.size();
			if (srtp_decrypt(rx, mb))
				failed = true;
		}
		mem_deref(rx);
	}
	mem_deref(mb);
	if (failed)
		state.SkipWithError("a packet did not unprotect");
	// One iteration handles the whole batch, so the item rate is per packet while the iteration
	// time is per 1024 packets.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_LibsrtpUnprotect(benchmark::State &state)
{
	const int suite = static_cast<int>(state.range(0));
	auto key = key_for(suite);
	const auto &batch = protected_batch(suite);
	uint8_t buf[12 + kPayload + 32];
	bool failed = false;
	for (auto _ : state) {
		srtp_t rx = lib_ctx(suite, key, false);
		if (!rx) {
			state.SkipWithError("srtp_create");
			return;
		}
		for (const auto &p : batch) {
			std::memcpy(buf, p.data(), p.size());
			int len = static_cast<int>(p.size());
			if (srtp_unprotect(rx, buf, &len) != srtp_err_status_ok)
				failed = true;
		}
		srtp_dealloc(rx);
	}
	if (failed)
		state.SkipWithError("a packet did not unprotect");
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The argument becomes part of the benchmark's name, and main looks the results up by names such
// as BM_Protect/1, so the two must change together.
BENCHMARK(BM_Protect)->Arg(SRTP_AES_CM_128_HMAC_SHA1_80)->Arg(SRTP_AES_128_GCM);
BENCHMARK(BM_LibsrtpProtect)->Arg(SRTP_AES_CM_128_HMAC_SHA1_80)->Arg(SRTP_AES_128_GCM);
BENCHMARK(BM_Unprotect)->Arg(SRTP_AES_CM_128_HMAC_SHA1_80)->Arg(SRTP_AES_128_GCM);
BENCHMARK(BM_LibsrtpUnprotect)->Arg(SRTP_AES_CM_128_HMAC_SHA1_80)->Arg(SRTP_AES_128_GCM);

} // namespace

int main(int argc, char **argv)
{
	srtp_init();
	return bench::runWithRatios(argc, argv,
		{
			{"SRTP protect AES-CM-128/HMAC-SHA1-80 vs libsrtp2 (NSS build)", "BM_Protect/1",
				"BM_LibsrtpProtect/1"},
			{"SRTP protect AEAD-AES-128-GCM vs libsrtp2 (NSS build)", "BM_Protect/4",
				"BM_LibsrtpProtect/4"},
			{"SRTP unprotect AES-CM-128/HMAC-SHA1-80 vs libsrtp2 (NSS build) per 1024 packets",
				"BM_Unprotect/1", "BM_LibsrtpUnprotect/1"},
			{"SRTP unprotect AEAD-AES-128-GCM vs libsrtp2 (NSS build) per 1024 packets", "BM_Unprotect/4",
				"BM_LibsrtpUnprotect/4"},
		});
}
