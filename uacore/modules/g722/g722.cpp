/*
 * Adapts the G.722 functions of libspandsp to the codec interface. The library is opened at run
 * time and its functions are called through one shared table of pointers, which is filled in a
 * single step when all of them were found. The update handlers create an encoder or decoder state
 * on first use, and the frame handlers run samples through it. Because the update handlers load
 * the library before making a state, the pointers are set by the time a state exists.
 */
#include <uacore/codecs.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <spandsp/telephony.h>

#include <spandsp/g722.h>

#include <rovuzo/platform/shared_library.h>

#include <mutex>

namespace {

// In bits per second. At 16000 samples per second that is 4 bits each, so 320 samples (20 ms)
// become 160 bytes.
constexpr int G722_BITRATE = 64000;

struct aucodec g722 = {};

// libspandsp and the image libraries it pulls in are loaded when the module
// starts, not with the program.
struct Spandsp {
	// decltype takes each pointer's type from the header's declaration without a link-time
	// reference to the library.
	decltype(&::g722_encode_init) encode_init = nullptr;
	decltype(&::g722_encode) encode = nullptr;
	decltype(&::g722_encode_free) encode_free = nullptr;
	decltype(&::g722_decode_init) decode_init = nullptr;
	decltype(&::g722_decode) decode = nullptr;
	decltype(&::g722_decode_free) decode_free = nullptr;
};

Spandsp lib;

// F is deduced from the table entry, so the symbol gets that entry's type. A missing symbol leaves
// fn null.
template <typename F>
bool bind(rovuzo::platform::SharedLibrary &so, const char *name, F &fn)
{
	fn = so.find<F>(name);
	return fn != nullptr;
}

// Loads the library once; false (with the reason logged) when it or one of
// its functions is missing. The library stays loaded until exit.
bool load_spandsp()
{
	static std::once_flag once;
	static bool loaded = false;
	// Runs at most once, so a failure is final too: later calls return false without trying again.
	std::call_once(once, [] {
		static rovuzo::platform::SharedLibrary so("libspandsp.so.2");
		// Filled on the side first, so lib never holds only some of the functions.
		Spandsp l;
		if (!bind(so, "g722_encode_init", l.encode_init) || !bind(so, "g722_encode", l.encode) ||
			!bind(so, "g722_encode_free", l.encode_free) || !bind(so, "g722_decode_init", l.decode_init) ||
			!bind(so, "g722_decode", l.decode) || !bind(so, "g722_decode_free", l.decode_free)) {
			if (!so.error().empty())
				dbg_printf(DBG_WARNING, "libg722: %s\n", so.error().c_str());
			else
				dbg_printf(DBG_WARNING, "libg722: libspandsp.so.2 lacks the G.722 functions\n");
			return;
		}
		lib = l;
		loaded = true;
	});
	return loaded;
}

} // namespace

// Wraps the library's state so that it can be released by reference count. enc is null only when
// its creation failed.
struct auenc_state {
	g722_encode_state_t *enc;
};

struct audec_state {
	g722_decode_state_t *dec;
};

namespace {

// Also runs when encode_init() failed, hence the null check.
void enc_destructor(void *arg)
{
	auto *s = static_cast<struct auenc_state *>(arg);
	if (s->enc)
		lib.encode_free(s->enc);
}

void dec_destructor(void *arg)
{
	auto *s = static_cast<struct audec_state *>(arg);
	if (s->dec)
		lib.decode_free(s->dec);
}

} // namespace

// Creates the encoder on the first call. An existing one is kept as it is, because G.722 is
// adaptive and its state must carry on from frame to frame.
int g722_encode_update(struct auenc_state **aesp, const struct aucodec *ac, struct auenc_param *, const char *,
	auenc_event_h *, void *)
{
	if (!aesp || !ac)
		return RV_EINVAL;
	if (*aesp)
		return 0;
	if (!load_spandsp())
		return RV_ENOTSUP;
	auto *s = static_cast<struct auenc_state *>(mem_zalloc(sizeof(struct auenc_state), enc_destructor));
	if (!s)
		return RV_ENOMEM;
	// A null first argument makes the library allocate the state, so the destructor must give it
	// back with encode_free().
	s->enc = lib.encode_init(nullptr, G722_BITRATE, 0);
	if (!s->enc) {
		mem_deref(s);
		return RV_EPROTO;
	}
	*aesp = s;
	return 0;
}

int g722_encode_frm(
	struct auenc_state *aes, bool *, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc)
{
	if (!aes || !buf || !len || !sampv)
		return RV_EINVAL;
	if (fmt != AUFMT_S16LE)
		return RV_ENOTSUP;
	const int n = lib.encode(aes->enc, buf, static_cast<const int16_t *>(sampv), (int)sampc);
	if (n <= 0)
		return RV_EPROTO;
	if ((size_t)n > *len)
		return RV_EOVERFLOW;
	*len = (size_t)n;
	return 0;
}

// Mirrors g722_encode_update() for the receiving side, with a state of its own.
int g722_decode_update(struct audec_state **adsp, const struct aucodec *ac, const char *)
{
	if (!adsp || !ac)
		return RV_EINVAL;
	if (*adsp)
		return 0;
	if (!load_spandsp())
		return RV_ENOTSUP;
	auto *s = static_cast<struct audec_state *>(mem_zalloc(sizeof(struct audec_state), dec_destructor));
	if (!s)
		return RV_ENOMEM;
	s->dec = lib.decode_init(nullptr, G722_BITRATE, 0);
	if (!s->dec) {
		mem_deref(s);
		return RV_EPROTO;
	}
	*adsp = s;
	return 0;
}

int g722_decode_frm(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool, const uint8_t *buf, size_t len)
{
	if (!ads || !sampv || !sampc || !buf)
		return RV_EINVAL;
	if (fmt != AUFMT_S16LE)
		return RV_ENOTSUP;
	// Two samples per byte at 64 kbit/s.
	if (*sampc < 2 * len)
		return RV_ENOMEM;
	// The check above has made room for the full output: 160 bytes decode to 320 samples. The
	// library's return value is the real count.
	const int n = lib.decode(ads->dec, static_cast<int16_t *>(sampv), buf, (int)len);
	if (n < 0)
		return RV_EPROTO;
	*sampc = (size_t)n;
	return 0;
}

int g722_module_init(struct list *aucodecl)
{
	// Without the library the codec is not offered; calls use the others.
	if (!load_spandsp())
		return 0;
	dbg_printf(DBG_INFO, "libg722: using libg722 library\n");
	g722 = {};
	g722.pt = "9";
	g722.name = "G722";
	g722.srate = 16000;
	// The RTP clock of G.722 is 8000 by standard although the audio is sampled at 16000, so
	// timestamps advance by half the sample count.
	g722.crate = 8000;
	g722.ch = 1;
	g722.pch = 1;
	g722.encupdh = g722_encode_update;
	g722.ench = g722_encode_frm;
	g722.decupdh = g722_decode_update;
	g722.dech = g722_decode_frm;
	aucodec_register(aucodecl, &g722);
	return 0;
}

int g722_module_close(void)
{
	aucodec_unregister(&g722);
	return 0;
}
