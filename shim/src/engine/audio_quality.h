// Building blocks of the per-call audio telemetry: the bridge and
// processing part of the quality record and the conversion of receive-trace
// entries. Pure functions over copies of the statistics records.
#pragma once

#include <shim/audio_bridge.h>
#include <shim/audio_processing.h>
#include <shim/engine_shim.h>
#include <uacore/rxtrace.h>

#include <cstdint>

namespace rovuzo::shim {

// A counter against its base: the difference, or the current value itself
// when it went back (the counter restarted).
inline uint64_t counter_delta(uint64_t current, uint64_t base)
{
	return current >= base ? current - base : current;
}

// Fills the bridge groups of a record (route facts, since-start counters
// against baseline, since-previous counters and averages against previous,
// the version-gated route and timing groups) and the processing fields
// when the processor cancels echo or suppresses noise. Sets the matching
// presence bits; leaves every other field untouched.
void quality_fill_bridge(engine_audio_quality_event &r, const rovuzo_audio_bridge_stats &cur,
	const rovuzo_audio_bridge_stats &baseline, const rovuzo_audio_bridge_stats &previous,
	const rovuzo_audio_processing_stats &proc, const rovuzo_audio_processing_stats &proc_baseline);

// Codec word of a codec name: 1 opus, 2 pcma, 3 pcmu, 4 g722 (any case),
// 5 any other, 0 without a name.
uint32_t quality_codec_word(const char *name);

// The route lifecycle and failure words of a bridge route report (state,
// reason), in the backend state numbering.
uint32_t route_lifecycle_word(uint32_t state);
uint32_t route_failure_word(uint32_t reason);

// Converts one receive-trace entry into a batch entry.
void trace_entry_convert(engine_audio_diagnostic_trace_entry &out, const audio_rx_trace_entry &in);

} // namespace rovuzo::shim
