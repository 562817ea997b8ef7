// Two audio streams on loopback for the audio tests: a test source module
// that feeds each stream a signal in real time, and a decode filter that
// captures what each stream's receiver decoded.
#pragma once

#include <uacore/audio.h>
#include <uacore/conf.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/list.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media_loop.h"

namespace audio_loop {

// What a test source plays: the signal once "go" is set, silence before
// and after; nothing at all while "paused".
struct Feed {
	// Interleaved samples at the stream's own rate. The source thread reads them without a lock,
	// so fill this before setting go and leave it alone afterwards.
	std::vector<int16_t> signal;
	std::atomic<bool> go{false};
	std::atomic<bool> paused{false};
	// Index of the next sample to play. It moves by whole frames and so may end up beyond the
	// signal's size.
	std::atomic<size_t> pos{0};
	// Frames handed to the read handler; ticks spent paused do not count.
	std::atomic<uint64_t> frames{0};
};

// Guards both maps, feeds() and captures(). A static inside an inline function is one object for
// the whole program, so every source file that includes this header shares it.
inline std::mutex &registry_lock()
{
	static std::mutex m;
	return m;
}
// Feeds by device name. The map does not own them: Side::open adds its feed and ~Side takes it
// out.
inline std::map<std::string, Feed *> &feeds()
{
	static std::map<std::string, Feed *> m;
	return m;
}

struct SrcState {
	std::thread thr;
	std::atomic<bool> run{true};
};

// The order matters: the thread reads st->run until it is joined, and destroying a std::thread
// that is still joinable ends the program. The wait may last about one packet time. The destructor
// is called by hand because the memory came from mem_zalloc, not from new.
inline void src_destructor(void *arg)
{
	auto *st = static_cast<SrcState *>(arg);
	st->run = false;
	if (st->thr.joinable())
		st->thr.join();
	st->~SrcState();
}

// Starts a thread that calls rh once per packet time. The feed is used after this returns, so its
// Side has to outlive the source. The error handler is ignored, since a feed never ends.
inline int src_alloc(struct ausrc_st **stp, const struct ausrc *, struct ausrc_prm *prm, const char *device,
	ausrc_read_h *rh, ausrc_error_h *, void *arg)
{
	Feed *feed = nullptr;
	{
		std::lock_guard g(registry_lock());
		// A null device looks up the empty name; a name that is not registered makes the
		// allocation fail.
		auto it = feeds().find(device ? device : "");
		if (it == feeds().end())
			return 19;
		feed = it->second;
	}
	void *mem = mem_zalloc(sizeof(SrcState), src_destructor);
	auto *st = new (mem) SrcState;
	// Copied because the thread goes on using the parameters after this call has returned.
	const struct ausrc_prm p = *prm;
	st->thr = std::thread([st, p, rh, arg, feed] {
		// Samples of all channels in one frame: 8000 Hz, mono, 20 ms gives 160.
		const size_t n = (size_t)p.srate * p.ch * p.ptime / 1000;
		std::vector<int16_t> buf(n);
		auto next = std::chrono::steady_clock::now();
		while (st->run) {
			// Like a device: a late wake-up delivers late, never a burst.
			next = std::max(next + std::chrono::milliseconds(p.ptime), std::chrono::steady_clock::now());
			std::this_thread::sleep_until(next);
			// The tick still passes, but nothing is delivered and pos stays, so the signal resumes
			// where it stopped.
			if (feed->paused)
				continue;
			// The buffer is reused, so it is cleared first; whatever the signal does not fill is
			// then silence.
			std::fill(buf.begin(), buf.end(), (int16_t)0);
			if (feed->go) {
				// With 200 samples of signal and n = 160, the first frame takes 0 to 159, the
				// second takes the other 40 and 120 zeros, and pos becomes 320. Later frames copy
				// nothing.
				const size_t at = feed->pos;
				for (size_t i = 0; i < n && at + i < feed->signal.size(); ++i)
					buf[i] = feed->signal[at + i];
				feed->pos = at + n;
			}
			struct auframe af;
			auframe_init(&af, AUFMT_S16LE, buf.data(), n, p.srate, p.ch);
			rh(&af, arg);
			++feed->frames;
		}
	});
	*stp = reinterpret_cast<struct ausrc_st *>(st);
	return 0;
}

// Decoded audio of one receiver, in order.
struct Capture {
	std::mutex lock;
	std::vector<int16_t> pcm;
	// Rate of the latest captured frame, 0 until there is one.
	uint32_t srate = 0;
};

// Keyed by the audio object, which is the arg that cap_decupd looks up. The captures belong to
// their Sides.
inline std::map<const void *, Capture *> &captures()
{
	static std::map<const void *, Capture *> m;
	return m;
}

// st has to stay the first member: cap_decode casts the pointer to it back to a CapState.
struct CapState {
	struct aufilt_dec_st st;
	Capture *cap;
};

inline int cap_decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *, struct aufilt_prm *, void *arg)
{
	std::lock_guard g(registry_lock());
	auto it = captures().find(arg);
	// A stream without a registered capture is no error: it gets no state and goes unrecorded.
	if (it == captures().end())
		return 0;
	// No destructor is needed, as cap is only borrowed from the Side.
	auto *cs = static_cast<CapState *>(mem_zalloc(sizeof(CapState), nullptr));
	cs->cap = it->second;
	*stp = &cs->st;
	return 0;
}

inline int cap_decode(struct aufilt_dec_st *st, struct auframe *af)
{
	auto *cs = reinterpret_cast<CapState *>(st);
	// Frames in other formats pass through without being recorded. The filter never alters a
	// frame.
	if (af->fmt != AUFMT_S16LE)
		return 0;
	std::lock_guard g(cs->cap->lock);
	auto *s = static_cast<const int16_t *>(af->sampv);
	cs->cap->pcm.insert(cs->cap->pcm.end(), s, s + af->sampc);
	cs->cap->srate = af->srate;
	return 0;
}

// One side of a call: SDP session, audio object, its feed and capture.
struct Side {
	struct list streams = LIST_INIT;
	struct sdp_session *sdp = nullptr;
	struct audio *au = nullptr;
	struct config cfg = {};
	Feed feed;
	Capture cap;
	// Name of this side's feed in feeds(), different for each Side that is opened.
	std::string dev;
	std::vector<std::pair<int, bool>> events;
	std::vector<std::pair<bool, double>> levels; // transmit flag, dBov
	std::vector<std::pair<int, std::string>> errors;
	std::string source; // "module,device" in place of the test source
	// Guards events, levels and errors, to which the three handlers below append; tests take it
	// before reading them.
	std::mutex ev_lock;

	static void on_level(bool tx, double lvl, void *arg)
	{
		auto *s = static_cast<Side *>(arg);
		std::lock_guard g(s->ev_lock);
		s->levels.push_back({tx, lvl});
	}

	static void on_error(int err, const char *str, void *arg)
	{
		auto *s = static_cast<Side *>(arg);
		std::lock_guard g(s->ev_lock);
		s->errors.push_back({err, str ? str : ""});
	}

	static void on_event(int key, bool end, void *arg)
	{
		auto *s = static_cast<Side *>(arg);
		std::lock_guard g(s->ev_lock);
		s->events.push_back({key, end});
	}

	// conf_text: extra configuration lines, read before the defaults (a
	// key given there wins).
	int open(bool offerer, struct list *codecs, uint32_t ptime = 20, const std::string &conf_text = "")
	{
		static std::atomic<int> n{0};
		static std::mt19937 rng{std::random_device{}()};
		dev = "feed" + std::to_string(n++);
		// An even port from 20000 to 39998, drawn at random so that test processes running side by
		// side seldom want the same range.
		const uint32_t base = 20000 + 2 * (rng() % 10000);
		const std::string text = conf_text + "\naudio_source " + (source.empty() ? "testsrc," + dev : source) +
					 "\naudio_jitter_buffer_type fixed\naudio_jitter_buffer_ms 40-200\n"
					 "audio_jitter_buffer_size 64\nrtp_ports " +
					 std::to_string(base) + "-" + std::to_string(base + 2000) + "\n";
		struct conf *conf = nullptr;
		// Each failure returns at once and leaves what was already built to ~Side.
		int err = conf_alloc_buf(&conf, (const uint8_t *)text.data(), text.size());
		if (err)
			return err;
		err = config_parse_conf(&cfg, conf);
		mem_deref(conf);
		if (err)
			return err;
		struct sa la;
		(void)sa_set_str(&la, "127.0.0.1", 0);
		err = sdp_session_alloc(&sdp, &la);
		if (err)
			return err;
		{
			// Has to come before the stream starts its source, because src_alloc looks the name
			// up.
			std::lock_guard g(registry_lock());
			feeds()[dev] = &feed;
		}
		struct stream_param prm = {true, true, AF_INET, "audio@test", nullptr, &la};
		err = audio_alloc(&au, &streams, &prm, &cfg, nullptr, sdp, nullptr, nullptr, nullptr, nullptr, ptime,
			codecs, offerer, on_event, on_level, on_error, this);
		if (err)
			return err;
		std::lock_guard g(registry_lock());
		// The key exists only once audio_alloc has returned, so the capture takes effect for
		// decoders set up after this, as when negotiate() updates the stream.
		captures()[au] = &cap;
		return 0;
	}

	~Side()
	{
		// The audio object goes first, while the session, feed and capture it may be using still
		// exist. Afterwards au serves only as a map key and is not dereferenced.
		mem_deref(au);
		mem_deref(sdp);
		std::lock_guard g(registry_lock());
		feeds().erase(dev);
		captures().erase(au);
	}

	// Returns a copy, so the caller can scan it without holding up the decoder.
	std::vector<int16_t> captured()
	{
		std::lock_guard g(cap.lock);
		return cap.pcm;
	}
};

// a offers, b answers; both apply the result.
inline void negotiate(Side &a, Side &b)
{
	// b has to take in the offer and update its stream before its answer is encoded, and a can
	// update only after reading that answer. A failed ASSERT leaves this function only, not the
	// calling test.
	struct mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	ASSERT_EQ(0, sdp_decode(b.sdp, offer, true));
	ASSERT_EQ(0, stream_update(audio_strm(b.au)));
	ASSERT_EQ(0, audio_sdp_attr_decode(b.au));
	ASSERT_EQ(0, audio_update(b.au));
	ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
	ASSERT_EQ(0, sdp_decode(a.sdp, answer, false));
	ASSERT_EQ(0, stream_update(audio_strm(a.au)));
	ASSERT_EQ(0, audio_sdp_attr_decode(a.au));
	ASSERT_EQ(0, audio_update(a.au));
	mem_deref(offer);
	mem_deref(answer);
}

// Forwards RTP and RTCP between the two sides; what drop() refuses from
// a to b is lost.
struct Relay {
	struct udp_sock *us = nullptr;
	struct sa a, b;
	// May be left empty, in which case everything is forwarded.
	std::function<bool(const uint8_t *p, size_t n)> drop;

	static void on_recv(const struct sa *src, struct mbuf *mb, void *arg)
	{
		auto *r = static_cast<Relay *>(arg);
		// The source port alone gives the direction: a's RTP port means a to b, and anything else
		// is sent to a. Only the first direction consults drop.
		if (sa_port(src) == sa_port(&r->a)) {
			if (r->drop && r->drop(mbuf_buf(mb), mbuf_get_left(mb)))
				return;
			(void)udp_send(r->us, &r->b, mb);
		} else {
			(void)udp_send(r->us, &r->a, mb);
		}
	}
	~Relay() { mem_deref(us); }
};

// Replaces the port of the first audio line, which the text must contain: with port 31000,
// "m=audio 20500 RTP/AVP 8" becomes "m=audio 31000 RTP/AVP 8". The 8 is the length of "m=audio ".
inline std::string with_port(const std::string &sdp, uint16_t port)
{
	const size_t m = sdp.find("m=audio ");
	const size_t sp = sdp.find(' ', m + 8);
	return sdp.substr(0, m + 8) + std::to_string(port) + sdp.substr(sp);
}

inline struct mbuf *mb_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size());
	(void)mbuf_write_mem(mb, s.data(), s.size());
	// Writing leaves the position at the end; it goes back to the start so that the decoder sees
	// the whole text. The caller owns the buffer.
	mb->pos = 0;
	return mb;
}

// As negotiate(), with each side told `port` on loopback (a relay's) in
// place of the other's; edit_answer may change b's answer on its way to a.
inline void negotiate_via_port(
	Side &a, Side &b, uint16_t port, const std::function<std::string(const std::string &)> &edit_answer = {})
{
	// Both descriptions are rewritten, so each side sends its media to port. Unlike negotiate(),
	// this does not call audio_sdp_attr_decode.
	struct mbuf *offer = nullptr, *answer = nullptr;
	ASSERT_EQ(0, sdp_encode(&offer, a.sdp, true));
	struct mbuf *o2 = mb_of(with_port(std::string((char *)offer->buf, offer->end), port));
	ASSERT_EQ(0, sdp_decode(b.sdp, o2, true));
	ASSERT_EQ(0, stream_update(audio_strm(b.au)));
	ASSERT_EQ(0, audio_update(b.au));
	ASSERT_EQ(0, sdp_encode(&answer, b.sdp, false));
	std::string answer_text = with_port(std::string((char *)answer->buf, answer->end), port);
	if (edit_answer)
		answer_text = edit_answer(answer_text);
	struct mbuf *a2 = mb_of(answer_text);
	ASSERT_EQ(0, sdp_decode(a.sdp, a2, false));
	ASSERT_EQ(0, stream_update(audio_strm(a.au)));
	ASSERT_EQ(0, audio_update(a.au));
	for (auto *m : {offer, answer, o2, a2})
		mem_deref(m);
}

// As negotiate(), through `relay` (started here on loopback).
inline void negotiate_via(
	Side &a, Side &b, Relay &relay, const std::function<std::string(const std::string &)> &edit_answer = {})
{
	struct sa lo;
	// Port 0 lets the system choose, which is why the real port is asked for below.
	ASSERT_EQ(0, sa_set_str(&lo, "127.0.0.1", 0));
	ASSERT_EQ(0, udp_listen(&relay.us, &lo, Relay::on_recv, &relay));
	struct sa rl;
	ASSERT_EQ(0, udp_local_get(relay.us, &rl));
	// Both addresses are set before the negotiation, since packets may reach the relay as soon as
	// a stream is updated. The two sides must already be open.
	relay.a = *rtp_local(stream_rtp_sock(audio_strm(a.au)));
	relay.b = *rtp_local(stream_rtp_sock(audio_strm(b.au)));
	negotiate_via_port(a, b, sa_port(&rl), edit_answer);
}

// Registers the test source and the capture filter for one test.
class AudioLoop : public MediaLoop {
protected:
	void SetUp() override
	{
		MediaLoop::SetUp();
		// The name has to match the "testsrc" that Side::open writes into the configuration.
		ASSERT_EQ(0, ausrc_register(&src_, uacore_ausrcl(), "testsrc", src_alloc));
		filt_.name = "capture";
		filt_.enabled = true;
		// Only the decode hooks are set, so what a side sends does not pass through this filter.
		filt_.decupdh = cap_decupd;
		filt_.dech = cap_decode;
		aufilt_register(uacore_aufiltl(), &filt_);
	}
	void TearDown() override
	{
		// The filter is a member of the fixture, so it has to leave the global list before the
		// fixture is destroyed.
		aufilt_unregister(&filt_);
		src_ = static_cast<struct ausrc *>(mem_deref(src_));
		MediaLoop::TearDown();
	}

	struct ausrc *src_ = nullptr;
	struct aufilt filt_ = {};
};

} // namespace audio_loop
