// Fuzzes WebSocket frame decoding: headers are read one after the other
// from the input as a receiver does (payloads unmasked in place, fragments
// gathered up to the size limit). Lengths must stay inside the input and a
// decoded header must re-encode to the same bytes.
#include <base/errnum.h>
#include <base/websock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The header as a sender writes it, in the shortest length form that was
// used on the wire.
size_t encode(const struct websock_hdr &h, size_t hl, uint8_t *out)
{
	size_t n = 0;
	out[n++] = static_cast<uint8_t>(h.fin << 7 | h.rsv1 << 6 | h.rsv2 << 5 | h.rsv3 << 4 | h.opcode);
	const uint8_t m = static_cast<uint8_t>(h.mask << 7);
	const size_t ext = hl - 2 - (h.mask ? 4 : 0);
	if (ext == 0) {
		out[n++] = static_cast<uint8_t>(m | h.len);
	} else if (ext == 2) {
		out[n++] = static_cast<uint8_t>(m | 126);
		out[n++] = static_cast<uint8_t>(h.len >> 8);
		out[n++] = static_cast<uint8_t>(h.len);
	} else {
		out[n++] = static_cast<uint8_t>(m | 127);
		for (int i = 7; i >= 0; --i)
			out[n++] = static_cast<uint8_t>(h.len >> (8 * i));
	}
	if (h.mask) {
		std::memcpy(out + n, h.mkey, 4);
		n += 4;
	}
	return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
	if (size)
		std::memcpy(buf.get(), data, size);

	std::string message;
	bool in_message = false;
	size_t off = 0;
	while (off < size) {
		struct websock_hdr h;
		size_t hl = 0;
		const int err = websock_hdr_decode(&h, &hl, buf.get() + off, size - off);
		if (err == RV_ENODATA)
			break;
		if (err || hl < 2 || hl > 14 || hl > size - off)
			std::abort();

		uint8_t again[14];
		if (encode(h, hl, again) != hl || std::memcmp(again, buf.get() + off, hl) != 0)
			std::abort();

		if (h.len > WEBSOCK_BUFSIZE_MAX || h.len > size - off - hl)
			break; // refused, or waiting for more
		uint8_t *payload = buf.get() + off + hl;
		const size_t len = static_cast<size_t>(h.len);
		if (h.mask) {
			for (size_t i = 0; i < len; ++i)
				payload[i] ^= h.mkey[i & 3];
		}
		off += hl + len;

		if (h.opcode == WEBSOCK_CONT || h.opcode == WEBSOCK_TEXT || h.opcode == WEBSOCK_BIN) {
			if ((h.opcode == WEBSOCK_CONT) != in_message)
				break; // protocol error
			message.append(reinterpret_cast<char *>(payload), len);
			if (message.size() > WEBSOCK_BUFSIZE_MAX)
				break;
			in_message = !h.fin;
			if (h.fin)
				message.clear();
		}
	}
	return 0;
}
