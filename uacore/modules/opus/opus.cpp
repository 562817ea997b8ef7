/*
 * Encodes and decodes Opus audio for calls through libopus. The init turns the configuration into
 * one shared module state, builds the fmtp text from it and registers a codec record that points
 * at the handlers here, so it has to run before any of them. Each call has its own encoder and
 * decoder state, made by the first update; later encoder updates retune the encoder from the far
 * end's fmtp, while an existing decoder is left alone. A lost frame is rebuilt from redundancy in
 * the packet given, if it carries some, and is otherwise concealed by the decoder.
 */
#include <uacore/codecs.h>

#include <base/conf.h>
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sdp.h>

#include <opus.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// Module settings, set by the init.
struct module_state {
	// The codec record may point into this string, so it must not change while the codec is
	// registered.
	std::string fmtp;
	bool mirror = false;
	uint32_t complexity = 10;
	int application = OPUS_APPLICATION_AUDIO;
	uint32_t packet_loss = 0;
	// Registered by address, which is why it lives in the module state and not on the init's
	// stack.
	struct aucodec codec = {};
};

module_state mod;

// What holds for parameters an fmtp text leaves out. Silence about stereo counts as accepting it,
// and OPUS_AUTO marks a bitrate nobody stated, which the encoder update tests for.
void param_defaults(struct opus_param *p)
{
	p->srate = 48000;
	p->bitrate = OPUS_AUTO;
	p->stereo = 1;
	p->cbr = 0;
	p->inband_fec = 0;
	p->dtx = 0;
}

// Rounds down to the widest band the rate reaches: 44100 gives superwideband, 8000 narrowband.
int bandwidth_for(uint32_t srate)
{
	if (srate >= 48000)
		return OPUS_BANDWIDTH_FULLBAND;
	if (srate >= 24000)
		return OPUS_BANDWIDTH_SUPERWIDEBAND;
	if (srate >= 16000)
		return OPUS_BANDWIDTH_WIDEBAND;
	if (srate >= 12000)
		return OPUS_BANDWIDTH_MEDIUMBAND;
	return OPUS_BANDWIDTH_NARROWBAND;
}

// Whether a packet carries low-bit-rate redundancy (in-band FEC) for the
// frame before it: SILK and hybrid frames begin with one voice-activity bit
// per SILK frame and then the redundancy flag (RFC 6716, 4.2.3); CELT-only
// packets carry none.
int packet_has_lbrr(const uint8_t *data, opus_int32 len)
{
	if (!data || len < 1)
		return OPUS_BAD_ARG;
	// The top five bits of the first byte are the configuration. 0 to 15 use SILK, alone or in
	// hybrid; from 16 on it is CELT only.
	const int config = data[0] >> 3;
	if (config >= 16)
		return 0;
	// An Opus packet holds at most 48 frames, so the parser cannot overrun these arrays.
	const unsigned char *frames[48];
	opus_int16 sizes[48];
	unsigned char toc;
	const int n = opus_packet_parse(data, len, &toc, frames, sizes, nullptr);
	if (n <= 0)
		return n < 0 ? n : 0;
	// A frame may be empty, and then there is no flag byte to read.
	if (sizes[0] < 1)
		return 0;
	// Counted at 48 kHz, where a SILK frame of 20 ms is 960 samples. A 60 ms frame has 2880, so 3
	// activity bits come first and the flag is reached by a shift of 4; for 10 or 20 ms the shift
	// is 6.
	const int spf = opus_packet_get_samples_per_frame(data, 48000);
	const int silk_frames = spf > 960 ? spf / 960 : 1;
	return (frames[0][0] >> (7 - silk_frames)) & 1;
}

// "a=fmtp" line: in an answer the far end's own parameters when mirroring,
// else the module's text. The far end's text comes from this call's SDP.
int fmtp_mirror_enc(struct mbuf *mb, const struct sdp_format *fmt, bool offer, void *)
{
	if (!mb || !fmt)
		return 0;
	const char *text = (!offer && fmt->rparams && *fmt->rparams) ? fmt->rparams : mod.fmtp.c_str();
	// With no parameters the whole line is left out, which is not an error.
	if (!*text)
		return 0;
	return mbuf_printf(mb, "a=fmtp:%s %s\r\n", fmt->id, text);
}

} // namespace

struct auenc_state {
	OpusEncoder *enc;
	uint8_t ch;
	char *mirror; // the far end's fmtp, for this call only
};

struct audec_state {
	OpusDecoder *dec;
	uint8_t ch;
};

namespace {

void enc_destructor(void *arg)
{
	auto *s = static_cast<struct auenc_state *>(arg);
	// The encoder is still null when its creation failed and the half-made state is released.
	if (s->enc)
		opus_encoder_destroy(s->enc);
	mem_deref(s->mirror);
}

void dec_destructor(void *arg)
{
	auto *s = static_cast<struct audec_state *>(arg);
	if (s->dec)
		opus_decoder_destroy(s->dec);
}

// False without a configuration or when the lookup fails, so the init can run with a null conf and
// keep its defaults.
bool get_bool(const struct conf *conf, const char *key, bool *v)
{
	return conf && conf_get_bool(conf, key, v) == 0;
}

bool get_u32(const struct conf *conf, const char *key, uint32_t *v)
{
	return conf && conf_get_u32(conf, key, v) == 0;
}

} // namespace

// Overlays the parameters found in the text on prm, so the caller fills in defaults first. A value
// out of range is ignored, not clamped: maxaveragebitrate=600000 leaves the bitrate as it was. A
// null text changes nothing.
void opus_decode_fmtp(struct opus_param *prm, const char *fmtp)
{
	if (!prm || !fmtp)
		return;
	struct pl pl, val;
	pl_set_str(&pl, fmtp);
	auto get = [&](const char *name, uint32_t lo, uint32_t hi, uint32_t *out) {
		if (!fmt_param_get(&pl, name, &val))
			return false;
		const uint32_t v = pl_u32(&val);
		if (v < lo || v > hi)
			return false;
		*out = v;
		return true;
	};
	uint32_t v;
	if (get("maxplaybackrate", 8000, 48000, &v))
		prm->srate = v;
	if (get("maxaveragebitrate", 6000, 510000, &v))
		prm->bitrate = (int32_t)v;
	if (get("stereo", 0, 1, &v))
		prm->stereo = (int)v;
	if (get("cbr", 0, 1, &v))
		prm->cbr = (int)v;
	if (get("useinbandfec", 0, 1, &v))
		prm->inband_fec = (int)v;
	if (get("usedtx", 0, 1, &v))
		prm->dtx = (int)v;
}

int opus_module_init(struct list *aucodecl, const struct conf *conf)
{
	// Starts from defaults, so nothing carries over from an earlier init. This also overwrites the
	// codec record, which must be unregistered by then.
	mod = module_state{};
	struct aucodec &c = mod.codec;
	c.name = "opus";
	c.srate = 48000;
	// crate and pch keep these values whatever the configuration says; only srate and ch are
	// adjusted below.
	c.crate = 48000;
	c.ch = 2;
	c.pch = 2;

	bool stereo = true, sprop = true, b = false;
	(void)get_bool(conf, "opus_stereo", &stereo);
	(void)get_bool(conf, "opus_sprop_stereo", &sprop);
	// Either key turned off makes the codec mono, while the text still reports the two separately,
	// as in stereo=1;sprop-stereo=0.
	if (!stereo || !sprop)
		c.ch = 1;
	char buf[256];
	std::string f;
	(void)base_snprintf(buf, sizeof(buf), "stereo=%d;sprop-stereo=%d", stereo ? 1 : 0, sprop ? 1 : 0);
	f = buf;
	uint32_t v;
	// The bitrate is kept only in the text. The encoder update gets it back by parsing mod.fmtp.
	if (get_u32(conf, "opus_bitrate", &v)) {
		(void)base_snprintf(buf, sizeof(buf), ";maxaveragebitrate=%d", (int)v);
		f += buf;
	}
	if (get_u32(conf, "opus_samplerate", &v)) {
		// The sample rates libopus can run at; creating an encoder or decoder with another would
		// fail later, in the call.
		if (v != 8000 && v != 12000 && v != 16000 && v != 24000 && v != 48000) {
			dbg_printf(DBG_WARNING, "opus: invalid samplerate: %d\n", (int)v);
			return RV_EINVAL;
		}
		c.srate = v;
	}
	if (get_bool(conf, "opus_cbr", &b))
		f += b ? ";cbr=1" : ";cbr=0";
	if (get_bool(conf, "opus_inbandfec", &b))
		f += b ? ";useinbandfec=1" : ";useinbandfec=0";
	if (get_bool(conf, "opus_dtx", &b))
		f += b ? ";usedtx=1" : ";usedtx=0";
	if (f.size() > 255)
		return RV_ENOMEM;
	mod.fmtp = f;
	// Taken from mod.fmtp after the assignment, since f is gone when the init returns.
	c.fmtp = mod.fmtp.c_str();
	// With mirroring the handler writes the line instead of the fixed text. mod.fmtp is still
	// needed: offers use it, and so do answers to a far end that sent no parameters.
	if (get_bool(conf, "opus_mirror", &b) && b) {
		mod.mirror = true;
		c.fmtp = nullptr;
		c.fmtp_ench = fmtp_mirror_enc;
	}
	if (get_u32(conf, "opus_complexity", &v))
		mod.complexity = v > 10 ? 10 : v;
	struct pl app;
	if (conf && conf_get(conf, "opus_application", &app) == 0) {
		if (!pl_strcasecmp(&app, "audio"))
			mod.application = OPUS_APPLICATION_AUDIO;
		else if (!pl_strcasecmp(&app, "voip"))
			mod.application = OPUS_APPLICATION_VOIP;
		else {
			dbg_printf(DBG_WARNING, "opus: unknown encoder application: %r\n", &app);
			return RV_EINVAL;
		}
	}
	if (get_u32(conf, "opus_packet_loss", &v))
		mod.packet_loss = v > 100 ? 100 : v;

	c.encupdh = opus_encode_update;
	c.ench = opus_encode_frm;
	c.decupdh = opus_decode_update;
	c.dech = opus_decode_frm;
	c.plch = opus_decode_pkloss;
	c.recovh = opus_decode_recovery;
	dbg_printf(DBG_DEBUG, "opus: fmtp=\"%s\"\n", mod.fmtp.c_str());
	// Registered last, so the error returns above leave no codec in the list.
	aucodec_register(aucodecl, &c);
	return 0;
}

// Only takes the codec out of the list. The settings stay readable until the next init replaces
// them.
int opus_module_close(void)
{
	aucodec_unregister(&mod.codec);
	return 0;
}

const struct aucodec *opus_codec(void)
{
	return &mod.codec;
}

// The pointer is good until the next init replaces the string.
const char *opus_fmtp(void)
{
	return mod.fmtp.c_str();
}

uint32_t opus_complexity(void)
{
	return mod.complexity;
}

uint32_t opus_packet_loss(void)
{
	return mod.packet_loss;
}

// Creates the encoder on the first call and retunes it on each one. Sample rate, channels,
// application and complexity are fixed at creation, so a different codec record has no effect on
// an existing encoder.
int opus_encode_update(struct auenc_state **aesp, const struct aucodec *ac, struct auenc_param *prm, const char *fmtp,
	auenc_event_h *, void *)
{
	if (!aesp || !ac || !ac->ch)
		return RV_EINVAL;
	dbg_printf(DBG_DEBUG, "opus: encoder fmtp (%s)\n", fmtp ? fmtp : "");
	struct auenc_state *s = *aesp;
	if (!s) {
		s = static_cast<struct auenc_state *>(mem_zalloc(sizeof(struct auenc_state), enc_destructor));
		if (!s)
			return RV_ENOMEM;
		int err = 0;
		s->enc = opus_encoder_create((opus_int32)ac->srate, ac->ch, mod.application, &err);
		if (!s->enc) {
			dbg_printf(DBG_WARNING, "opus: encoder create: %s\n", opus_strerror(err));
			mem_deref(s);
			return RV_ENOMEM;
		}
		s->ch = ac->ch;
		(void)opus_encoder_ctl(s->enc, OPUS_SET_COMPLEXITY((opus_int32)mod.complexity));
		*aesp = s;
	}
	// The far end's wishes stay with this call.
	if (fmtp && *fmtp) {
		// A new text replaces the old one; an empty or null one keeps it, though the settings
		// below then fall back to defaults.
		s->mirror = static_cast<char *>(mem_deref(s->mirror));
		(void)str_dup(&s->mirror, fmtp);
		if (mod.mirror)
			dbg_printf(DBG_INFO, "opus: mirror parameters: \"%s\"\n", fmtp);
	}

	// The far end's parameters steer bandwidth, channels, VBR, FEC and DTX. Our own text is
	// consulted for the bitrate alone.
	struct opus_param remote, ours;
	param_defaults(&remote);
	opus_decode_fmtp(&remote, fmtp);
	param_defaults(&ours);
	opus_decode_fmtp(&ours, mod.fmtp.c_str());
	// The lower of the two stated bitrates wins: 64000 from the far end and 32000 here gives
	// 32000. If only one side states a bitrate that one is used, and if neither does it stays
	// OPUS_AUTO.
	int32_t bitrate = remote.bitrate;
	if (remote.bitrate == OPUS_AUTO || (ours.bitrate != OPUS_AUTO && ours.bitrate < remote.bitrate))
		bitrate = ours.bitrate;
	// A bitrate set by the caller overrides both texts; 0 means not set.
	if (prm && prm->bitrate)
		bitrate = (int32_t)prm->bitrate;

	(void)opus_encoder_ctl(s->enc, OPUS_SET_MAX_BANDWIDTH(bandwidth_for(remote.srate)));
	(void)opus_encoder_ctl(s->enc, OPUS_SET_BITRATE(bitrate));
	(void)opus_encoder_ctl(s->enc, OPUS_SET_FORCE_CHANNELS(remote.stereo ? OPUS_AUTO : 1));
	(void)opus_encoder_ctl(s->enc, OPUS_SET_VBR(remote.cbr ? 0 : 1));
	(void)opus_encoder_ctl(s->enc, OPUS_SET_INBAND_FEC(remote.inband_fec));
	(void)opus_encoder_ctl(s->enc, OPUS_SET_DTX(remote.dtx));
	// libopus weighs the expected loss when it decides whether to spend bits on in-band FEC. 0
	// leaves the encoder's own setting.
	if (mod.packet_loss)
		(void)opus_encoder_ctl(s->enc, OPUS_SET_PACKET_LOSS_PERC((opus_int32)mod.packet_loss));
	return 0;
}

int opus_encode_frm(
	struct auenc_state *aes, bool *, uint8_t *buf, size_t *len, int fmt, const void *sampv, size_t sampc)
{
	if (!aes || !buf || !len || !sampv)
		return RV_EINVAL;
	// libopus counts per channel: 1920 stereo samples are a frame of 960. len goes in as the room
	// in buf and comes back as the bytes written.
	const int frame = (int)(sampc / aes->ch);
	opus_int32 n;
	if (fmt == AUFMT_S16LE) {
		n = opus_encode(aes->enc, static_cast<const opus_int16 *>(sampv), frame, buf, (opus_int32)*len);
		if (n < 0) {
			dbg_printf(DBG_WARNING, "opus: encode error: %s\n", opus_strerror(n));
			return RV_EPROTO;
		}
	} else if (fmt == AUFMT_FLOAT) {
		n = opus_encode_float(aes->enc, static_cast<const float *>(sampv), frame, buf, (opus_int32)*len);
		if (n < 0) {
			dbg_printf(DBG_WARNING, "opus: float encode error: %s\n", opus_strerror(n));
			return RV_EPROTO;
		}
	} else {
		return RV_ENOTSUP;
	}
	*len = (size_t)n;
	return 0;
}

int opus_decode_update(struct audec_state **adsp, const struct aucodec *ac, const char *)
{
	if (!adsp || !ac || !ac->ch)
		return RV_EINVAL;
	// An existing decoder is kept. Opus packets describe their own bandwidth and channels, so the
	// fmtp is not needed here.
	if (*adsp)
		return 0;
	auto *s = static_cast<struct audec_state *>(mem_zalloc(sizeof(struct audec_state), dec_destructor));
	if (!s)
		return RV_ENOMEM;
	int err = 0;
	s->dec = opus_decoder_create((opus_int32)ac->srate, ac->ch, &err);
	if (!s->dec) {
		dbg_printf(DBG_WARNING, "opus: decoder create: %s\n", opus_strerror(err));
		mem_deref(s);
		return RV_ENOMEM;
	}
	s->ch = ac->ch;
	*adsp = s;
	return 0;
}

namespace {

// Shared by normal decoding, FEC and concealment. frame is per channel: the room available for a
// normal packet, but the exact length to produce for the other two. The count handed back covers
// all channels, so 960 stereo becomes 1920.
int decode(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len, int fec,
	int frame)
{
	int n;
	if (fmt == AUFMT_S16LE) {
		n = opus_decode(ads->dec, buf, (opus_int32)len, static_cast<opus_int16 *>(sampv), frame, fec);
		if (n < 0) {
			dbg_printf(DBG_WARNING, "opus: decode error: %s\n", opus_strerror(n));
			return RV_EPROTO;
		}
	} else if (fmt == AUFMT_FLOAT) {
		n = opus_decode_float(ads->dec, buf, (opus_int32)len, static_cast<float *>(sampv), frame, fec);
		if (n < 0) {
			dbg_printf(DBG_WARNING, "opus: float decode error: %s\n", opus_strerror(n));
			return RV_EPROTO;
		}
	} else {
		return RV_ENOTSUP;
	}
	*sampc = (size_t)n * ads->ch;
	return 0;
}

// Samples per channel of the last packet, the size of a concealed frame.
int conceal(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len, bool fec)
{
	opus_int32 last = 0;
	(void)opus_decoder_ctl(ads->dec, OPUS_GET_LAST_PACKET_DURATION(&last));
	if (last <= 0)
		last = 960; // 20 ms at 48 kHz before any packet
	// sampc is the room over all channels, so 960 per channel in stereo needs 1920.
	if ((size_t)last * ads->ch > *sampc) {
		dbg_printf(DBG_WARNING, "opus: pkloss: buffer too small.\n");
		return RV_ENOMEM;
	}
	// With fec the decoder takes the lost frame's copy out of buf, and that packet must still be
	// decoded normally afterwards. A null buffer asks libopus to conceal.
	return decode(ads, fmt, sampv, sampc, fec ? buf : nullptr, fec ? len : 0, fec ? 1 : 0, (int)last);
}

} // namespace

int opus_decode_frm(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, bool, const uint8_t *buf, size_t len)
{
	if (!ads || !sampv || !sampc || !buf)
		return RV_EINVAL;
	return decode(ads, fmt, sampv, sampc, buf, len, 0, (int)(*sampc / ads->ch));
}

int opus_decode_pkloss(struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *buf, size_t len)
{
	if (!ads || !sampv || !sampc)
		return RV_EINVAL;
	// Forward error correction whenever the payload given carries some.
	const bool fec = buf && len && packet_has_lbrr(buf, (opus_int32)len) == 1;
	return conceal(ads, fmt, sampv, sampc, buf, len, fec);
}

// Like opus_decode_pkloss, but tells the caller through kind what was done: 2 rebuilt from the
// next packet, 1 concealed, 0 failed.
int opus_decode_recovery(
	struct audec_state *ads, int fmt, void *sampv, size_t *sampc, const uint8_t *next, size_t next_len, int *kind)
{
	if (!ads || !sampv || !sampc || !kind)
		return RV_EINVAL;
	*kind = 0;
	// The upper bound keeps the cast to a signed 32-bit length from turning negative. Comparing
	// with 1 also rules out the negative error codes.
	const bool fec =
		next && next_len >= 1 && next_len <= 2147483647u && packet_has_lbrr(next, (opus_int32)next_len) == 1;
	const int err = conceal(ads, fmt, sampv, sampc, next, next_len, fec);
	if (!err)
		*kind = fec ? 2 : 1;
	return err;
}

// Never null. The text belongs to the state and is freed when an update brings a new one.
const char *opus_encoder_mirror(const struct auenc_state *aes)
{
	return aes && aes->mirror ? aes->mirror : "";
}

// Reads back what the encoder is using. Each output may be null, and one whose query fails keeps
// its old value while the function still returns 0.
int opus_encoder_get(const struct auenc_state *aes, int32_t *bitrate, int32_t *bandwidth, int32_t *channels,
	int32_t *fec, int32_t *loss)
{
	if (!aes)
		return RV_EINVAL;
	opus_int32 v;
	if (bitrate && opus_encoder_ctl(aes->enc, OPUS_GET_BITRATE(&v)) == OPUS_OK)
		*bitrate = v;
	if (bandwidth && opus_encoder_ctl(aes->enc, OPUS_GET_MAX_BANDWIDTH(&v)) == OPUS_OK)
		*bandwidth = v;
	if (channels && opus_encoder_ctl(aes->enc, OPUS_GET_FORCE_CHANNELS(&v)) == OPUS_OK)
		*channels = v;
	if (fec && opus_encoder_ctl(aes->enc, OPUS_GET_INBAND_FEC(&v)) == OPUS_OK)
		*fec = v;
	if (loss && opus_encoder_ctl(aes->enc, OPUS_GET_PACKET_LOSS_PERC(&v)) == OPUS_OK)
		*loss = v;
	return 0;
}
