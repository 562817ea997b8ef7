// A ring of 16-bit samples between one producer thread and one consumer
// thread: no lock and no allocation after it is made, so a real-time audio
// callback may be either side.
//
// Invariant: 0 <= written - read <= capacity, where written only grows on
// the producer's side and read only on the consumer's; the capacity is a
// power of two.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pulsedev {

class SampleRing {
public:
	// Room for at least `samples` samples (rounded up to a power of two).
	explicit SampleRing(size_t samples)
	{
		while (cap_ < samples)
			cap_ <<= 1;
		buf_ = std::make_unique<int16_t[]>(cap_);
	}
	SampleRing(const SampleRing &) = delete;
	SampleRing &operator=(const SampleRing &) = delete;

	size_t capacity() const { return cap_; }
	// Samples there to read (the consumer's view; the producer's is a lower
	// bound of the free room).
	size_t available() const
	{
		return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
	}

	// Producer: copies up to n samples in; returns how many fitted.
	size_t push(const int16_t *p, size_t n)
	{
		const size_t w = written_.load(std::memory_order_relaxed);
		const size_t room = cap_ - (w - read_.load(std::memory_order_acquire));
		n = std::min(n, room);
		copy_in(w, p, n);
		written_.store(w + n, std::memory_order_release);
		return n;
	}

	// Consumer: copies up to n samples out; returns how many there were.
	size_t pop(int16_t *p, size_t n)
	{
		const size_t r = read_.load(std::memory_order_relaxed);
		n = std::min(n, written_.load(std::memory_order_acquire) - r);
		const size_t at = r & (cap_ - 1);
		const size_t first = std::min(n, cap_ - at);
		std::copy(buf_.get() + at, buf_.get() + at + first, p);
		std::copy(buf_.get(), buf_.get() + (n - first), p + first);
		read_.store(r + n, std::memory_order_release);
		return n;
	}

private:
	void copy_in(size_t w, const int16_t *p, size_t n)
	{
		const size_t at = w & (cap_ - 1);
		const size_t first = std::min(n, cap_ - at);
		std::copy(p, p + first, buf_.get() + at);
		std::copy(p + first, p + n, buf_.get());
	}

	size_t cap_ = 1;
	std::unique_ptr<int16_t[]> buf_;
	alignas(64) std::atomic<size_t> written_{0};
	alignas(64) std::atomic<size_t> read_{0};
};

} // namespace pulsedev
