// Receive trace of one audio RTP receiver: a fixed ring of 88-byte entries
// for arrival, jitter-buffer, playout and decoder events, with samples of
// ordinary packets only inside a detailed window (30 s, 128 samples, one
// in 64 packets). Sources are reduced to a keyed SipHash-2-4 fingerprint
// under a random per-trace key; addresses never leave the trace.
//
// One producer (the receiving thread) and one consumer (the drain, on the
// SIP thread); no lock and no allocation on the packet path.
#pragma once

#include <base/sa.h>

#include <atomic>
#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
	AUDIO_RX_TRACE_VERSION = 2,
	AUDIO_RX_TRACE_ENTRY_SIZE = 88,
	AUDIO_RX_TRACE_HEADER_SIZE = 48,
	AUDIO_RX_TRACE_RING = 512,
	AUDIO_RX_TRACE_EVENT_RESERVE = 32,
	AUDIO_RX_TRACE_DRAIN_MAX = 256,
	AUDIO_RX_TRACE_BUDGET = 128,
	AUDIO_RX_TRACE_SAMPLE_EVERY = 64,
};

enum audio_rx_trace_kind : uint32_t {
	AUDIO_RX_TRACE_EVENT = 1,
	AUDIO_RX_TRACE_SAMPLE = 2,
};

enum audio_rx_trace_stage : uint32_t {
	AUDIO_RX_STAGE_NETWORK = 1,
	AUDIO_RX_STAGE_PLAYOUT = 2,
	AUDIO_RX_STAGE_JBUF = 3,
	AUDIO_RX_STAGE_DECODER = 4,
};

enum audio_rx_trace_code : uint32_t {
	AUDIO_RX_CODE_ARRIVED = 1,
	AUDIO_RX_CODE_NO_JBUF = 2,
	AUDIO_RX_CODE_SOURCE_CHANGED = 3,
	AUDIO_RX_CODE_IN_SEQUENCE = 4,
	AUDIO_RX_CODE_GAP = 5,
	AUDIO_RX_CODE_LATE = 6, // stage 2; stage 3: out of order
	AUDIO_RX_CODE_DUPLICATE = 7,
	AUDIO_RX_CODE_TOO_LATE = 8,
	AUDIO_RX_CODE_OVERFLOW = 9,
	AUDIO_RX_CODE_APPENDED = 10,
	AUDIO_RX_CODE_TAKEN = 11,
	AUDIO_RX_CODE_DECODED = 13,
	AUDIO_RX_CODE_DECODE_ERROR = 14,
	AUDIO_RX_CODE_CONCEALED = 15,
	AUDIO_RX_CODE_FEC = 17,
	AUDIO_RX_CODE_SILENCE = 19,
	AUDIO_RX_CODE_FAILED = 21,
};

enum audio_rx_trace_flag : uint32_t {
	AUDIO_RX_F_SEQ = 0x01,
	AUDIO_RX_F_SEQ2 = 0x02,
	AUDIO_RX_F_TSDIFF = 0x04,
	AUDIO_RX_F_PT = 0x08,
	AUDIO_RX_F_LOST = 0x10,
	AUDIO_RX_F_PACKETS = 0x20,
	AUDIO_RX_F_EXPECTED = 0x40,
	AUDIO_RX_F_PRODUCED = 0x80,
	AUDIO_RX_F_FINGERPRINT = 0x100,
};

// 88 bytes, little-endian (the host order of every supported machine).
struct audio_rx_trace_entry {
	uint32_t version;
	uint32_t size;
	uint64_t seq_no;
	uint64_t time_ns;
	uint64_t epoch;
	uint32_t kind;
	uint32_t stage;
	uint32_t code;
	uint32_t flags;
	uint16_t rtp_seq;
	uint16_t rtp_seq2;
	uint8_t pt;
	uint8_t reserved[3];
	uint64_t ts_diff;
	uint32_t lost;
	uint32_t packets;
	uint32_t samples_expected;
	uint32_t samples_produced;
	uint64_t fingerprint;
};
static_assert(sizeof(struct audio_rx_trace_entry) == 88, "trace entry size");

struct audio_rx_trace_header {
	uint32_t version;
	uint32_t size;
	uint64_t batch_seq;
	uint64_t dropped;
	uint64_t windows_ended;
	uint32_t count;
	uint32_t detailed;
	uint32_t budget;
	uint32_t reserved;
};
static_assert(sizeof(struct audio_rx_trace_header) == 48, "trace header size");

// Monotonic microseconds; the stack clock unless a test gives its own.
typedef uint64_t(audio_rx_trace_clock_h)(void);

struct audio_rx_trace {
	struct audio_rx_trace_entry ring[AUDIO_RX_TRACE_RING];
	std::atomic<uint64_t> head;
	std::atomic<uint64_t> tail;
	std::atomic<uint64_t> dropped;
	std::atomic<uint64_t> sequence;
	std::atomic<uint64_t> batch_sequence;
	std::atomic<uint64_t> window_end; // ns, 0 = none
	std::atomic<uint64_t> windows_ended;
	std::atomic<uint32_t> budget;
	std::atomic<uint8_t> detailed;
	struct sa source;
	uint64_t k0, k1;
	uint64_t fingerprint;
	uint64_t epoch;
	uint32_t ssrc;
	uint32_t sample_counter;
	uint8_t source_known;
	uint8_t fingerprint_valid;
	uint8_t epoch_saturated;
	audio_rx_trace_clock_h *clock;
};

void audio_rx_trace_init(struct audio_rx_trace *trace);
void audio_rx_trace_set_detailed(struct audio_rx_trace *trace, bool on);
int audio_rx_trace_should_sample(struct audio_rx_trace *trace);
// 0 no usable source, 1 same, 2 new epoch, 3 new while saturated.
[[nodiscard]] int audio_rx_trace_observe_source(struct audio_rx_trace *trace, const struct sa *src, uint32_t ssrc);
// 1 written, 0 refused (ring full). The caller fills kind, stage, code,
// flags and the fields from rtp_seq to samples_produced.
[[nodiscard]] int audio_rx_trace_record(struct audio_rx_trace *trace, const struct audio_rx_trace_entry *entry);
// EINVAL without trace or header, or without entries and capacity > 0.
[[nodiscard]] int audio_rx_trace_drain(struct audio_rx_trace *trace, struct audio_rx_trace_header *hdr,
	struct audio_rx_trace_entry *entries, size_t capacity);

// SipHash-2-4 of a byte string.
uint64_t siphash24(uint64_t k0, uint64_t k1, const uint8_t *data, size_t len);
