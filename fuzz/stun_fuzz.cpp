// Fuzzes STUN message decoding: every decoded message goes through both
// checks (which must leave the bytes as they were), and its attributes are
// encoded again into a message that must decode with as many attributes.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/stun.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool known_error(int err)
{
	return err == RV_EBADMSG || err == RV_EAFNOSUPPORT;
}

// Decides which member of the value union reencode() hands to the encoder.
bool is_text(uint16_t type)
{
	return type == STUN_ATTR_USERNAME || type == STUN_ATTR_REALM || type == STUN_ATTR_NONCE ||
	       type == STUN_ATTR_SOFTWARE;
}

// State for one walk over the attributes. The transaction id is borrowed from the decoded message,
// so that message has to outlive the walk.
struct Reencode {
	struct mbuf *mb;
	const uint8_t *tid;
	int err;
	uint32_t count;
};

bool reencode(const struct stun_attr *attr, void *arg)
{
	auto *r = static_cast<Reencode *>(arg);
	// Text attributes go in as the string pointer itself, all others as the address of the value
	// union.
	const void *v = is_text(attr->type) ? static_cast<const void *>(attr->v.str) : &attr->v;
	// Errors are OR-ed together, so only zero or non-zero means anything afterwards.
	r->err |= stun_attr_encode(r->mb, attr->type, v, r->tid, 0);
	r->count++;
	// False keeps the walk going, even after an encoding error.
	return false;
}

uint32_t count_attrs(const struct stun_msg *msg)
{
	uint32_t n = 0;
	stun_msg_attr_apply(
		msg,
		[](const struct stun_attr *, void *arg) {
			++*static_cast<uint32_t *>(arg);
			return false;
		},
		&n);
	return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct mbuf *mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return 0;
	if (size)
		fuzz_check(mbuf_write_mem(mb, data, size));
	mb->pos = 0;
	mbuf_trim(mb);

	struct stun_unknown_attr ua = {};
	struct stun_msg *msg = nullptr;
	int err = stun_msg_decode(&msg, mb, &ua);
	// The position must be back at the start whether decoding worked or not, so this comes before
	// the error check.
	if (mb->pos != 0)
		std::abort();
	if (err) {
		// A failed decode must leave msg null, which is why only the buffer is released here.
		if (!known_error(err) || msg)
			std::abort();
		mem_deref(mb);
		return 0;
	}
	if (ua.typec > STUN_UNKNOWN_MAX)
		std::abort();

	const uint8_t key[] = "fuzz-key";
	err = stun_msg_chk_mi(msg, key, sizeof(key) - 1);
	if (err && err != RV_EPROTO && err != RV_EBADMSG)
		std::abort();
	err = stun_msg_chk_fingerprint(msg);
	if (err && err != RV_EPROTO && err != RV_EBADMSG)
		std::abort();
	if (size && std::memcmp(mb->buf, data, size))
		std::abort();

	// The attributes again, as one new message.
	struct mbuf *out = mbuf_alloc(0);
	Reencode r = {out, stun_msg_tid(msg), 0, 0};
	struct stun_hdr hdr = *stun_msg_hdr(msg);
	// Written first to reserve the header's space, still with the old length; the attributes are
	// appended behind it.
	fuzz_check(stun_hdr_encode(out, &hdr));
	stun_msg_attr_apply(msg, reencode, &r);
	if (r.err)
		std::abort();
	const size_t len = out->end - STUN_HEADER_SIZE;
	// The header's length field has 16 bits, so a longer result is not decoded again. With a
	// 20-byte header and out->end at 32, len is 12.
	if (len <= 0xffff) {
		hdr.len = static_cast<uint16_t>(len);
		out->pos = 0;
		fuzz_check(stun_hdr_encode(out, &hdr));
		out->pos = 0;
		struct stun_msg *again = nullptr;
		if (stun_msg_decode(&again, out, nullptr))
			std::abort();
		// Only the number of attributes is compared, not their values.
		if (count_attrs(again) != r.count)
			std::abort();
		mem_deref(again);
	}

	mem_deref(out);
	mem_deref(msg);
	mem_deref(mb);
	return 0;
}
