// The pure parts of the audio telemetry and the media path watchdog: how a
// quality record is filled from bridge and processing statistics, how a
// receive-trace entry is converted, what the watchdog reads from a received
// datagram; and the call entry's statistics baselines.
#include "audio_quality.h"
#include "media_watchdog.h"
#include "shim_state.h"
#include "tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace rovuzo::shim;

namespace {

// The defaults are the smallest version and size for which the tests below expect both the route
// group and the timing group. A test that doesn't pass its own pair therefore gets every
// version-gated field filled.
rovuzo_audio_bridge_stats bridge(uint32_t version = 4, uint32_t size = 752)
{
	rovuzo_audio_bridge_stats s{};
	s.version = version;
	s.size = size;
	return s;
}

// Runs quality_fill_bridge once, in the constructor, on a zeroed record, so a field the conversion
// leaves alone reads 0. The order is current, baseline, previous; swapping the last two still
// compiles but mixes up the since-start and since-previous figures. Without processing statistics
// both sides are zero, which leaves echo cancellation and noise suppression off.
struct Filled {
	engine_audio_quality_event r{};
	Filled(const rovuzo_audio_bridge_stats &cur, const rovuzo_audio_bridge_stats &base,
		const rovuzo_audio_bridge_stats &prev, const rovuzo_audio_processing_stats &proc = {},
		const rovuzo_audio_processing_stats &proc_base = {})
	{
		quality_fill_bridge(r, cur, base, prev, proc, proc_base);
	}
	bool has(uint64_t bit) const { return (r.presence_mask & bit) != 0; }
};

} // namespace

// The result is current minus baseline, or current itself when it is below the baseline. 250 over
// 100 gives 150, while 40 over 1000 gives 40 instead of an unsigned difference that wraps to a
// huge number.
TEST(QualityRecord, SinceStartCountersUseTheBaselineAndTakeARestartedCounterWhole)
{
	struct Case {
		uint64_t base, cur, want;
	} cases[] = {
		{0, 0, 0}, {100, 250, 150}, {250, 250, 0},
		{1000, 40, 40}, // the bridge was registered again: counted whole
	};
	for (const auto &c : cases) {
		auto base = bridge(), cur = bridge();
		base.render_calls = c.base;
		cur.render_calls = c.cur;
		base.capture_side_failures = c.base;
		cur.capture_side_failures = c.cur;
		// open_attempts is filled only for records that carry the route group, so this check also
		// depends on the default version and size of bridge().
		base.open_attempts = c.base;
		cur.open_attempts = c.cur;
		// The baseline doubles as the previous snapshot because these three fields are measured
		// from the baseline alone.
		Filled f(cur, base, base);
		std::string in = "base " + std::to_string(c.base) + " current " + std::to_string(c.cur);
		EXPECT_EQ(f.r.render_calls, c.want) << in;
		EXPECT_EQ(f.r.capture_failures, c.want) << in;
		EXPECT_EQ(f.r.open_attempts, c.want) << in;
		EXPECT_TRUE(f.has(0x80000)) << in;
	}
}

TEST(QualityRecord, SincePreviousGroupsAndAveragesOnlyWhenTheirCountMoved)
{
	auto base = bridge(), prev = bridge(), cur = bridge();
	prev.capture_calls = 100;
	prev.converted_frames = 4800;
	// Against prev this is 100 more calls and 9600 more frames, so the average is 9600 / 100 = 96
	// frames per call.
	cur.capture_calls = 200;
	cur.converted_frames = 14400;
	prev.render_intervals = 10;
	prev.render_interval_sum_ns = 100000000;
	// 100 more intervals and 1000000000 ns more in the sum give a mean of 10000000 ns. Averages
	// come from the two differences, not from the running totals.
	cur.render_intervals = 110;
	cur.render_interval_sum_ns = 1100000000;
	Filled moved(cur, base, prev);
	EXPECT_EQ(moved.r.capture_calls_since_previous, 100u);
	EXPECT_EQ(moved.r.converted_frames_since_previous, 9600u);
	EXPECT_EQ(moved.r.frames_per_capture_call, 96u);
	EXPECT_EQ(moved.r.render_intervals, 100u);
	EXPECT_EQ(moved.r.mean_render_interval_ns, 10000000u);
	EXPECT_EQ(moved.r.mean_capture_interval_ns, 0u) << "no capture interval moved";
	EXPECT_EQ(moved.r.frames_per_render_call, 0u) << "no render call moved";
	EXPECT_TRUE(moved.has(0x800));
	EXPECT_TRUE(moved.has(0x200000));
	// The since-start figures still count from the baseline.
	EXPECT_EQ(moved.r.capture_calls, 200u);

	// With cur as its own previous snapshot every difference is 0. The averages then have a zero
	// divisor and must come out as 0, and the two group bits stay clear although the since-start
	// counters did move.
	Filled still(cur, base, cur);
	EXPECT_EQ(still.r.capture_calls_since_previous, 0u);
	EXPECT_EQ(still.r.frames_per_capture_call, 0u);
	EXPECT_EQ(still.r.mean_render_interval_ns, 0u);
	EXPECT_FALSE(still.has(0x800));
	EXPECT_FALSE(still.has(0x200000));
}

// The peak is a level, not a counter: it is reported as it stands, never as a difference, and a
// fall counts as a change too. 3000 after 1200 gives 3000, and 1200 after 3000 gives 1200. An
// unchanged peak leaves the field 0 and its bit clear.
TEST(QualityRecord, PeakMixOnlyWhenItChanged)
{
	struct Case {
		uint64_t prev, cur, want;
		bool flag;
	} cases[] = {
		{0, 0, 0, false},
		{1200, 1200, 0, false},
		{1200, 3000, 3000, true},
		{3000, 1200, 1200, true},
	};
	for (const auto &c : cases) {
		auto base = bridge(), prev = bridge(), cur = bridge();
		prev.peak_mix = c.prev;
		cur.peak_mix = c.cur;
		cur.render_calls = 5; // something else moved: left as it is
		Filled f(cur, base, prev);
		std::string in = "previous " + std::to_string(c.prev) + " current " + std::to_string(c.cur);
		EXPECT_EQ(f.r.peak_mix, c.want) << in;
		EXPECT_EQ(f.has(0x100000), c.flag) << in;
		EXPECT_EQ(f.r.render_calls, 5u) << in;
	}
}

// A group needs both its version and enough bytes to hold it: 3 and 584 for the route, 4 and 752
// for the timings. Version 2 with 752 bytes gets neither, and version 4 with 751 bytes still gets
// the route.
TEST(QualityRecord, RouteAndTimingGroupsFollowTheRecordVersion)
{
	struct Case {
		uint32_t version, size;
		bool route, timings;
	} cases[] = {
		{2, 752, false, false},
		{3, 583, false, false},
		{3, 584, true, false},
		{4, 751, true, false},
		{4, 752, true, true},
	};
	for (const auto &c : cases) {
		// All three snapshots share the version and size under test; only cur is changed
		// afterwards, so every nonzero result stems from the fields set below.
		auto base = bridge(c.version, c.size), prev = base, cur = base;
		// Both halves hold 2. The word tables checked in RouteWordsMapTheBridgeReport turn state 2
		// into 3 and keep reason 2 as 2, hence the different expectations.
		cur.last_route_report = (uint64_t(2) << 32) | 2; // ready, capture removed
		cur.open_attempts = 3;
		cur.render_callback = {5000, 10, 900};
		Filled f(cur, base, prev);
		std::string in = "version " + std::to_string(c.version) + " size " + std::to_string(c.size);
		EXPECT_EQ(f.has(0x400000), c.route) << in;
		EXPECT_EQ(f.r.route_lifecycle, c.route ? 3u : 0u) << in;
		EXPECT_EQ(f.r.route_failure, c.route ? 2u : 0u) << in;
		EXPECT_EQ(f.r.open_attempts, c.route ? 3u : 0u) << in;
		EXPECT_EQ(f.has(0x800000), c.timings) << in;
		EXPECT_EQ(f.r.render_callback_ns[1], c.timings ? 10u : 0u) << in;
	}
}

// The first two values of a timing are differences from the previous snapshot: 3000 - 1000 = 2000
// and 9 - 4 = 5. The third is a maximum and can't be subtracted, so it is passed on whole if it
// rose and is 0 otherwise: 700 after 700 gives 0, 8000000 after 0 gives 8000000.
TEST(QualityRecord, TimingMaximumOnlyWhenItRose)
{
	auto base = bridge(), prev = bridge(), cur = bridge();
	prev.capture_callback = {1000, 4, 700};
	cur.capture_callback = {3000, 9, 700};
	prev.route_outage = {0, 0, 0};
	cur.route_outage = {8000000, 1, 8000000};
	Filled f(cur, base, prev);
	EXPECT_EQ(f.r.capture_callback_ns[0], 2000u);
	EXPECT_EQ(f.r.capture_callback_ns[1], 5u);
	EXPECT_EQ(f.r.capture_callback_ns[2], 0u);
	EXPECT_EQ(f.r.route_outage_ns[2], 8000000u);
}

TEST(QualityRecord, RouteWordsMapTheBridgeReport)
{
	// The index is the bridge's state. States 4 to 6 share word 6, and 7 and 8 share word 5, so
	// the mapping can't be reversed. State 10 is the first without a word and gives 0, as does the
	// largest 32-bit value.
	const uint32_t lifecycle[] = {1, 2, 3, 4, 6, 6, 6, 5, 5, 7, 0};
	for (uint32_t s = 0; s < 11; ++s)
		EXPECT_EQ(route_lifecycle_word(s), lifecycle[s]) << "state " << s;
	EXPECT_EQ(route_lifecycle_word(0xFFFFFFFF), 0u);
	// Reasons 4 and 6 trade places and the others keep their number, so passing the reason through
	// unchanged would be wrong for just these two.
	const uint32_t failure[] = {0, 1, 2, 3, 6, 5, 4, 7};
	for (uint32_t r = 0; r < 8; ++r)
		EXPECT_EQ(route_failure_word(r), failure[r]) << "reason " << r;
}

// These fields describe the present route, so they are copied or mapped from cur and not measured
// against the baseline. An out-of-range transport becomes class 0.
TEST(QualityRecord, DeviceFactsComeFromTheCurrentStatistics)
{
	auto base = bridge(), cur = bridge();
	cur.route_generation = 17;
	cur.capture_transport = 3;
	cur.render_transport = 9; // out of range
	cur.route_running = 1;
	// The value 2 comes out as 1 in the record, so duplex is not a plain copy of this field.
	cur.duplex_same_device = 2;
	cur.capture_nominal_rate = 16000;
	cur.render_nominal_rate = 48000;
	Filled f(cur, base, base);
	EXPECT_EQ(f.r.route_generation, 17u);
	EXPECT_EQ(f.r.capture_device_class, 3u);
	EXPECT_EQ(f.r.render_device_class, 0u);
	EXPECT_EQ(f.r.route_ready, 1u);
	EXPECT_EQ(f.r.duplex, 1u);
	EXPECT_EQ(f.r.capture_nominal_rate, 16000u);
	EXPECT_TRUE(f.has(0x20));
	EXPECT_TRUE(f.has(0x1000));
}

TEST(QualityRecord, ProcessingFieldsOnlyWithEchoCancellationOrNoiseSuppression)
{
	rovuzo_audio_processing_stats proc{}, proc_base{};
	// Refreshes are counted from the processing baseline: 30 - 10 = 20.
	proc.stats_refreshes = 30;
	proc_base.stats_refreshes = 10;
	proc.delay_ms = 42;
	// Set on purpose without its presence bit, to show that the bit and not the value decides
	// whether the field is filled.
	proc.echo_return_loss_mdb = -1500;
	proc.residual_echo_likelihood_ppm = 7;
	proc.presence = ROVUZO_APS_HAS_DELAY | ROVUZO_APS_HAS_RESIDUAL_ECHO;
	auto b = bridge();

	// Neither echo cancellation nor noise suppression is on, so the whole group is left out
	// although the statistics hold values.
	Filled off(b, b, b, proc, proc_base);
	EXPECT_FALSE(off.has(0x40));
	EXPECT_EQ(off.r.processing_refreshes, 0u);
	EXPECT_EQ(off.r.processor_delay_ms, 0);

	// Noise suppression alone is enough to bring the group in; echo cancellation stays off.
	proc.noise_suppression = 1;
	Filled on(b, b, b, proc, proc_base);
	EXPECT_TRUE(on.has(0x40));
	EXPECT_EQ(on.r.processing_refreshes, 20u);
	EXPECT_EQ(on.r.processor_delay_ms, 42);
	EXPECT_TRUE(on.has(0x8000));
	EXPECT_EQ(on.r.echo_return_loss_mdb, 0) << "its presence bit is clear";
	EXPECT_FALSE(on.has(0x10000));
	EXPECT_FALSE(on.has(0x20000));
	EXPECT_EQ(on.r.residual_echo_likelihood_ppm, 7);
	EXPECT_TRUE(on.has(0x40000));
}

// Words 1 to 4 need the whole name to match: "opus2" is not taken for opus and gets 5, as any
// other unlisted name here does. A null name gives 0.
TEST(QualityRecord, CodecWords)
{
	struct Case {
		const char *name;
		uint32_t want;
	} cases[] = {
		{nullptr, 0},
		{"", 0},
		{"opus", 1},
		{"PCMA", 2},
		{"pcmu", 3},
		{"G722", 4},
		{"speex", 5},
		{"opus2", 5},
	};
	for (const auto &c : cases)
		EXPECT_EQ(quality_codec_word(c.name), c.want) << (c.name ? c.name : "(null)");
}

TEST(QualityRecord, TraceEntriesKeepOnlyKnownValues)
{
	audio_rx_trace_entry in{};
	in.version = 2;
	in.size = 88;
	in.seq_no = 9;
	in.time_ns = 123456789;
	in.epoch = 2;
	in.kind = 1;
	in.stage = 3;
	in.code = 7;
	// The 0x200 bit lies just above the highest flag that is kept, so it must be gone from
	// field_mask.
	in.flags = AUDIO_RX_F_SEQ | AUDIO_RX_F_LOST | 0x200;
	// 65535 is the largest RTP sequence number; it must come out as 65535 and not as -1 through a
	// signed 16-bit type.
	in.rtp_seq = 65535;
	in.rtp_seq2 = 2;
	in.pt = 111;
	// The trace holds the difference as an unsigned 64-bit value, so -960 is stored wrapped and
	// must come back as a signed number.
	in.ts_diff = static_cast<uint64_t>(-960);
	in.lost = 3;
	in.packets = 4;
	in.samples_expected = 480;
	in.samples_produced = 320;
	// Present in the entry but not announced by a flag, so the first conversion must give 0.
	in.fingerprint = 0xfeedfacecafebeefull;

	engine_audio_diagnostic_trace_entry out;
	trace_entry_convert(out, in);
	EXPECT_EQ(out.size, 88u);
	EXPECT_EQ(out.version, 2u);
	EXPECT_EQ(out.monotonic_ns, 123456789u);
	EXPECT_EQ(out.sequence, 9u);
	EXPECT_EQ(out.source_epoch, 2u);
	EXPECT_EQ(out.kind, 1u);
	EXPECT_EQ(out.stage, 3u);
	EXPECT_EQ(out.decision, 7u);
	EXPECT_EQ(out.field_mask, AUDIO_RX_F_SEQ | AUDIO_RX_F_LOST) << "bits above 8 are dropped";
	EXPECT_EQ(out.rtp_sequence, 65535);
	EXPECT_EQ(out.expected_sequence, 2);
	EXPECT_EQ(out.payload_type, 111);
	EXPECT_EQ(out.rtp_timestamp_delta, -960);
	EXPECT_EQ(out.lost_packets, 3u);
	EXPECT_EQ(out.jb_occupancy, 4u);
	EXPECT_EQ(out.requested_frames, 480u);
	EXPECT_EQ(out.supplied_frames, 320u);
	EXPECT_EQ(out.source_fingerprint, 0u) << "no fingerprint flag";

	// The entry is the same apart from this flag, so the fingerprint appearing now is due to the
	// flag alone.
	in.flags |= AUDIO_RX_F_FINGERPRINT;
	trace_entry_convert(out, in);
	EXPECT_EQ(out.source_fingerprint, 0xfeedfacecafebeefull);

	// The highest known values are kind 2, stage 5 and code 21. One more than each of them comes
	// out as 0 rather than as a number the receiver doesn't know.
	struct Range {
		uint32_t kind, stage, code;
		uint32_t want_kind, want_stage, want_code;
	} ranges[] = {
		{0, 0, 0, 0, 0, 0},
		{2, 5, 21, 2, 5, 21},
		{3, 6, 22, 0, 0, 0},
	};
	for (const auto &r : ranges) {
		in.kind = r.kind;
		in.stage = r.stage;
		in.code = r.code;
		trace_entry_convert(out, in);
		std::string what =
			std::to_string(r.kind) + "/" + std::to_string(r.stage) + "/" + std::to_string(r.code);
		EXPECT_EQ(out.kind, r.want_kind) << what;
		EXPECT_EQ(out.stage, r.want_stage) << what;
		EXPECT_EQ(out.decision, r.want_code) << what;
	}
}

namespace {

// RTCP packet builders (network byte order).
void put32(std::vector<uint8_t> &b, uint32_t v)
{
	// Highest byte first: 70000 is pushed as 00 01 11 70.
	b.push_back(uint8_t(v >> 24));
	b.push_back(uint8_t(v >> 16));
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}

// The two fields of a report block that the tests vary. ext_seq is the extended sequence number,
// with the count of wraps in its upper 16 bits: 70000 is one wrap plus 4464.
struct Block {
	uint32_t ssrc, ext_seq;
};

// A sender (200) or receiver (201) report; count_override claims another
// number of blocks than given.
std::vector<uint8_t> report(uint8_t type, const std::vector<Block> &blocks, int count_override = -1)
{
	std::vector<uint8_t> b;
	uint32_t count = count_override >= 0 ? uint32_t(count_override) : uint32_t(blocks.size());
	// RTCP gives the length in 32-bit words minus one, so the header word is not counted. A sender
	// report with one block has 6 + 6 = 12 here and is 52 bytes long. It follows the blocks really
	// carried, even when count_override claims others.
	size_t words = (type == 200 ? 6 : 1) + blocks.size() * 6;
	// Version 2 sits in the top two bits and the block count in the low five, so a count above 31
	// would spill into the padding and version bits.
	b.push_back(uint8_t(0x80 | count));
	b.push_back(type);
	b.push_back(uint8_t(words >> 8));
	b.push_back(uint8_t(words));
	put32(b, 0x11111111); // sender SSRC
	if (type == 200)
		for (int i = 0; i < 5; ++i)
			put32(b, 0); // NTP, RTP time, counts
	for (const auto &bl : blocks) {
		put32(b, bl.ssrc);
		put32(b, 0); // fraction, cumulative lost
		put32(b, bl.ext_seq);
		put32(b, 0);
		put32(b, 0);
		put32(b, 0);
	}
	return b;
}

// A length of 2 means three words, 12 bytes. It must be right, as a scanner uses it to step to the
// next packet of a compound datagram.
std::vector<uint8_t> sdes()
{
	std::vector<uint8_t> b = {0x81, 202, 0, 2};
	put32(b, 0x11111111);
	put32(b, 0); // end of items, padding
	return b;
}

// The first packet is taken by value, so extending it leaves the caller's vector as it was for the
// later cases.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

} // namespace

TEST(MediaWatchScan, ClassifiesDatagramsAndReadsTheBlockAboutUs)
{
	const uint32_t us = 0xABCD0001;
	std::vector<uint8_t> rtp = {0x80, 0, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
	// 70000 doesn't fit in 16 bits, so the test fails if only the low half of the extended
	// sequence number is read.
	std::vector<uint8_t> sr = report(200, {{us, 70000}});
	std::vector<uint8_t> rr_two = report(201, {{0x999, 5}, {us, 1234}});
	std::vector<uint8_t> truncated = sr;
	// The header still claims 52 bytes but 48 are left. The cut takes only the block's last word,
	// so our SSRC and sequence number are still there, yet the packet must not be used.
	truncated.resize(truncated.size() - 4);
	// Claims two blocks but carries one: the second is outside the packet.
	std::vector<uint8_t> overclaim = report(201, {{0x999, 5}}, 2);
	std::vector<uint8_t> v1 = sr;
	// Keeps the low six bits and changes only the version, so 0x81 becomes 0x41.
	v1[0] = 0x40 | (v1[0] & 0x3F);
	struct Case {
		const char *what;
		std::vector<uint8_t> data;
		bool ssrc_known;
		DatagramScan::Kind kind;
		bool found;
		uint32_t seq;
	} cases[] = {
		{"empty", {}, true, DatagramScan::ignored, false, 0},
		{"under 8 bytes", {0x80, 200, 0, 0, 0, 0, 0}, true, DatagramScan::ignored, false, 0},
		{"version 1", v1, true, DatagramScan::ignored, false, 0},
		{"rtp", rtp, true, DatagramScan::rtp, false, 0},
		{"sender report about us", sr, true, DatagramScan::rtcp, true, 70000},
		{"our ssrc not yet known", sr, false, DatagramScan::rtcp, false, 0},
		{"receiver report, second block", rr_two, true, DatagramScan::rtcp, true, 1234},
		{"compound sender report and sdes", cat(sr, sdes()), true, DatagramScan::rtcp, true, 70000},
		{"compound sdes first", cat(sdes(), rr_two), true, DatagramScan::rtcp, true, 1234},
		{"length beyond the datagram", truncated, true, DatagramScan::rtcp, false, 0},
		{"more blocks claimed than carried", overclaim, true, DatagramScan::rtcp, false, 0},
		{"block about someone else", report(201, {{0x999, 5}}), true, DatagramScan::rtcp, false, 0},
	};
	for (const auto &c : cases) {
		// For the empty case data() may be null, so the scan must check the length before it reads
		// a byte.
		DatagramScan d = media_watch_scan(c.data.data(), c.data.size(), c.ssrc_known, us);
		EXPECT_EQ(d.kind, c.kind) << c.what;
		EXPECT_EQ(d.block_found, c.found) << c.what;
		EXPECT_EQ(d.far_received_seq, c.seq) << c.what;
	}
}

// A call entry's bridge baseline is the prewarm's snapshot when the prewarm
// took it with its devices open; every new entry discards the snapshot.
TEST(QualityRecord, FirstCallAfterAPrewarmCountsFromItsSnapshot)
{
	Shim &s = shim();
	// Stand-ins for call objects: the table only keeps the pointers.
	auto *first = reinterpret_cast<struct call *>(0x1000);
	auto *second = reinterpret_cast<struct call *>(0x2000);
	struct Case {
		bool taken, opened, from_snapshot;
	} cases[] = {
		{true, true, true},
		{true, false, false},
		{false, false, false},
	};
	for (const auto &c : cases) {
		std::string in =
			std::string("taken ") + (c.taken ? "yes" : "no") + " opened " + (c.opened ? "yes" : "no");
		{
			std::lock_guard<std::mutex> l(s.mu);
			s.prewarm_snapshot = bridge();
			// 777 marks the snapshot: a baseline with this value can only have come from it.
			s.prewarm_snapshot.render_calls = 777;
			s.prewarm_snapshot.route_generation = 9;
			s.prewarm_snapshot_taken = c.taken;
			s.prewarm_snapshot_opened = c.opened;
		}
		// The order matters: the first entry made after the snapshot may take it, and the second
		// must find it gone.
		ASSERT_GE(call_entry_ensure(first, nullptr), 1) << in;
		ASSERT_GE(call_entry_ensure(second, nullptr), 1) << in;
		CallStatsBases a, b;
		ASSERT_TRUE(call_stats_bases(first, &a)) << in;
		ASSERT_TRUE(call_stats_bases(second, &b)) << in;
		EXPECT_EQ(a.baseline.render_calls == 777, c.from_snapshot) << in;
		// A new entry's previous snapshot starts equal to its baseline, so its first
		// since-previous figures cover the same span as its since-start ones.
		EXPECT_EQ(a.previous.render_calls, a.baseline.render_calls) << in;
		EXPECT_NE(b.baseline.render_calls, 777u) << in << ": the snapshot serves one entry only";
		EXPECT_NE(a.stream_sequence, 0u) << in;
		// Sequences start above 0 and grow with each new entry, so two streams can be told apart
		// and ordered.
		EXPECT_GT(b.stream_sequence, a.stream_sequence) << in;
		{
			std::lock_guard<std::mutex> l(s.mu);
			// Both flags are cleared even in the cases where the snapshot was not used, so a stale
			// one can't reach a later call.
			EXPECT_FALSE(s.prewarm_snapshot_taken || s.prewarm_snapshot_opened) << in;
		}
		// The shim's state outlives the loop body. Only a new entry looks at the snapshot, so both
		// must go before the next case uses the same pointers.
		call_entry_remove(first);
		call_entry_remove(second);
		EXPECT_EQ(call_entry_count(), 0u) << in;
	}
}
