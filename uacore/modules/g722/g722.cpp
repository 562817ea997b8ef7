#include <uacore/codecs.h>

#include <base/dbg.h>
#include <base/errnum.h>
#include <base/mem.h>

#include <spandsp/telephony.h>

#include <spandsp/g722.h>

namespace {

constexpr int G722_BITRATE = 64000;

struct aucodec g722 = {};

} // namespace

struct auenc_state {
	g722_encode_state_t *enc;
};

struct audec_state {
	g722_decode_state_t *dec;
};

namespace {

void enc_destructor(void *arg)
{
	auto *s = static_cast<struct auenc_state *>(arg);
	if (s->enc)
		g722_encode_free(s->enc);
}

void dec_destructor(void *arg)
{
	auto *s = static_cast<struct audec_state *>(arg);
	if (s->dec)
		g722_decode_free(s->dec);
}

} // namespace

int g722_encode_update(struct auenc_state **aesp, const struct aucodec *ac, struct auenc_param *, const char *,
	auenc_event_h *, void *)
{
	if (!aesp || !ac)
		return RV_EINVAL;
	if (*aesp)
		return 0;
	auto *s = static_cast<struct auenc_state *>(mem_zalloc(sizeof(struct auenc_state), enc_destructor));
	if (!s)
		return RV_ENOMEM;
	s->enc = g722_encode_init(nullptr, G722_BITRATE, 0);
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
	const int n = g722_encode(aes->enc, buf, static_cast<const int16_t *>(sampv), (int)sampc);
	if (n <= 0)
		return RV_EPROTO;
	if ((size_t)n > *len)
		return RV_EOVERFLOW;
	*len = (size_t)n;
	return 0;
}

int g722_decode_update(struct audec_state **adsp, const struct aucodec *ac, const char *)
{
	if (!adsp || !ac)
		return RV_EINVAL;
	if (*adsp)
		return 0;
	auto *s = static_cast<struct audec_state *>(mem_zalloc(sizeof(struct audec_state), dec_destructor));
	if (!s)
		return RV_ENOMEM;
	s->dec = g722_decode_init(nullptr, G722_BITRATE, 0);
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
	const int n = g722_decode(ads->dec, static_cast<int16_t *>(sampv), buf, (int)len);
	if (n < 0)
		return RV_EPROTO;
	*sampc = (size_t)n;
	return 0;
}

int g722_module_init(struct list *aucodecl)
{
	dbg_printf(DBG_INFO, "libg722: using libg722 library\n");
	g722 = {};
	g722.pt = "9";
	g722.name = "G722";
	g722.srate = 16000;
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
