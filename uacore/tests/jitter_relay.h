// A UDP relay on loopback that stands in for a path with jitter (the test
// machine's kernel has no netem): each datagram from one end is held for its
// own random time up to a bound before it goes on to the other end, so a
// packet held longer than the next one's gap is overtaken, as on a real
// path; what the other end sends goes back at once.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace jitterpath {

class JitterRelay {
public:
	// Binds a socket on 127.0.0.1 (see ok()); nothing is relayed before
	// start().
	JitterRelay()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof sa;
		if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
			getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
			return;
		port_ = ntohs(sa.sin_port);
	}
	~JitterRelay()
	{
		run_ = false;
		if (thr_.joinable())
			thr_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	JitterRelay(const JitterRelay &) = delete;
	JitterRelay &operator=(const JitterRelay &) = delete;

	bool ok() const { return port_ != 0; }
	uint16_t port() const { return port_; }

	// Relays between the loopback ports `a` and `b`: each datagram from a
	// reaches b after a delay drawn evenly from [0, jitter] (seeded by
	// `seed`); datagrams from b reach a at once.
	void start(uint16_t a, uint16_t b, std::chrono::milliseconds jitter, uint32_t seed, uint32_t clock_rate = 8000)
	{
		clock_rate_ = clock_rate;
		a_ = a;
		b_ = b;
		jitter_ = jitter;
		rng_.seed(seed);
		thr_ = std::thread([this] { loop(); });
	}

	// Datagrams sent on from a to b, and how many of them overtook one
	// that came in before them.
	uint64_t forwarded() const { return forwarded_; }
	uint64_t overtaken() const { return overtaken_; }

	// The most, in ms, that an RTP packet from a came later than the
	// earliest its timestamp allows (at the clock rate given to start()),
	// or that the relay sent one on after its time, since the last call:
	// the lateness that the path's ends and the relay added to its own.
	uint32_t take_worst_late() { return worst_late_.exchange(0); }
	// The most, in ms, that an RTP packet left the relay later than the
	// earliest its timestamp allows, since the last call: the lateness b
	// sees from everything before it, the relay's holding included.
	uint32_t take_worst_transit() { return worst_transit_.exchange(0); }

private:
	using Clock = std::chrono::steady_clock;
	struct Held {
		Clock::time_point due;
		uint64_t order; // arrival order
		std::vector<uint8_t> data;
		std::optional<uint32_t> ts; // RTP timestamp
		bool operator>(const Held &o) const { return due != o.due ? due > o.due : order > o.order; }
	};

	void send_to(uint16_t port, const uint8_t *p, size_t n) const
	{
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		to.sin_port = htons(port);
		(void)sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
	}

	static void note(std::atomic<uint32_t> &worst, Clock::duration late)
	{
		const auto ms = static_cast<uint32_t>(
			std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
		uint32_t w = worst.load();
		while (ms > w && !worst.compare_exchange_weak(w, ms)) {
		}
	}

	static std::optional<uint32_t> rtp_timestamp(const uint8_t *p, size_t n)
	{
		if (n < 12 || (p[0] >> 6) != 2 || ((p[1] & 0x7f) >= 64 && (p[1] & 0x7f) <= 95)) // not RTP, or RTCP
			return std::nullopt;
		return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
	}

	// How much later than the earliest so far a packet with timestamp `ts`
	// is at `at` (the earliest is the on-time one).
	Clock::duration lateness(uint32_t ts, Clock::time_point at, Clock::duration &earliest)
	{
		if (!timed_) {
			timed_ = true;
			first_at_ = at;
			first_ts_ = ts;
		}
		const auto media = std::chrono::duration_cast<Clock::duration>(
			std::chrono::duration<double>(double(int32_t(ts - first_ts_)) / clock_rate_));
		const Clock::duration offset = (at - first_at_) - media;
		earliest = std::min(earliest, offset);
		return offset - earliest;
	}

	void loop()
	{
		std::uniform_int_distribution<int64_t> delay(0, std::chrono::microseconds(jitter_).count());
		std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
		uint64_t arrivals = 0, released = 0; // released: highest arrival order sent so far + 1
		std::vector<uint8_t> buf(2048);
		while (run_) {
			int timeout = 20;
			if (!held.empty()) {
				const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
					held.top().due - Clock::now());
				timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
			}
			pollfd pfd{fd_, POLLIN, 0};
			(void)poll(&pfd, 1, timeout);
			for (;;) {
				sockaddr_in from{};
				socklen_t len = sizeof from;
				const ssize_t n = recvfrom(
					fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
				if (n < 0)
					break;
				const uint16_t port = ntohs(from.sin_port);
				if (port == a_) {
					const auto now = Clock::now();
					const auto ts = rtp_timestamp(buf.data(), static_cast<size_t>(n));
					if (ts)
						note(worst_late_, lateness(*ts, now, earliest_in_));
					held.push({now + std::chrono::microseconds(delay(rng_)), arrivals++,
						{buf.begin(), buf.begin() + n}, ts});
				} else if (port == b_) {
					send_to(a_, buf.data(), static_cast<size_t>(n));
				}
			}
			while (!held.empty() && held.top().due <= Clock::now()) {
				const Held &h = held.top();
				const auto now = Clock::now();
				note(worst_late_, now - h.due);
				if (h.ts)
					note(worst_transit_, lateness(*h.ts, now, earliest_out_));
				send_to(b_, h.data.data(), h.data.size());
				if (h.order + 1 < released)
					++overtaken_;
				released = std::max(released, h.order + 1);
				++forwarded_;
				held.pop();
			}
		}
	}

	int fd_ = -1;
	uint16_t port_ = 0;
	uint16_t a_ = 0, b_ = 0;
	std::chrono::milliseconds jitter_{0};
	std::mt19937 rng_;
	std::thread thr_;
	std::atomic<bool> run_{true};
	std::atomic<uint64_t> forwarded_{0}, overtaken_{0};
	uint32_t clock_rate_ = 8000;
	bool timed_ = false; // the relay thread's from here
	Clock::time_point first_at_;
	uint32_t first_ts_ = 0;
	Clock::duration earliest_in_ = Clock::duration::max(), earliest_out_ = Clock::duration::max();
	std::atomic<uint32_t> worst_late_{0}, worst_transit_{0};
};

} // namespace jitterpath
