// The core configuration record and its parser, the current configuration
// text and directory, and the typed value readers.
#include <uacore/conf.h>
#include <uacore/log.h>

#include <base/afam.h>
#include <base/conf.h>
#include <base/errnum.h>
#include <base/mem.h>
#include <base/regex.h>
#include <base/rtp.h>
#include <base/sys.h>

#include <array>
#include <cstring>

namespace {

constexpr const char *kAudioPath = "/usr/share/rovuzo/sounds";

struct config g_config;
struct conf *g_conf;
char *g_path;

struct config defaults()
{
	struct config c = {};
	c.sip.transp = SIP_TRANSP_UDP;
	c.sip.verify_server = true;
	c.sip.tls_resume = TLS_RESUME_ALL;
	c.sip.tos = 160;
	c.call.local_timeout = 120;
	c.call.max_calls = 4;
	c.call.hold_other_calls = true;
	str_ncpy(c.audio.audio_path, kAudioPath, sizeof(c.audio.audio_path));
	c.audio.buffer = {20, 160};
	c.audio.silence = -35.0;
	c.audio.telev_pt = 101;
	c.video.width = 640;
	c.video.height = 480;
	c.video.bitrate = 1000000;
	c.video.fps = 30.0;
	c.video.fullscreen = true;
	c.avt.rtp_tos = 184;
	c.avt.rtpv_tos = 136;
	c.avt.rtp_ports = {1024, 49152};
	c.avt.audio = {JBUF_FIXED, {100, 200}, 50};
	c.avt.video = {JBUF_FIXED, {100, 200}, 250};
	c.net.use_linklocal = true;
	return c;
}

// Whole value matches of the range and size patterns.
bool whole(const struct pl *val, const struct pl *first, const struct pl *last)
{
	return first->p == val->p && last->p + last->l == val->p + val->l;
}

void get_transports(const struct conf *conf, const char *name, uint32_t *mask)
{
	struct pl val;
	if (conf_get(conf, name, &val))
		return;

	for (int tp = SIP_TRANSP_UDP; tp < SIP_TRANSPC; ++tp) {
		bool listed = false;
		struct pl rest = val;
		while (rest.l) {
			struct pl item, sep, tail;
			if (base_regex(rest.p, rest.l, "[^,]*[,]*[^]*", &item, &sep, &tail))
				break;
			(void)pl_trim(&item);
			if (!pl_strcasecmp(&item, sip_transp_name(static_cast<enum sip_transp>(tp))))
				listed = true;
			if (!sep.l)
				break;
			rest = tail;
		}
		u32mask_enable(mask, static_cast<uint8_t>(tp), listed);
	}
}

int get_sample_format(const struct conf *conf, const char *name, int *fmt)
{
	struct pl val;
	if (conf_get(conf, name, &val))
		return 0;
	if (!pl_strcasecmp(&val, "s16") || !pl_strcasecmp(&val, "s16le"))
		*fmt = 0;
	else if (!pl_strcasecmp(&val, "float"))
		*fmt = 4;
	else if (!pl_strcasecmp(&val, "s24_3le"))
		*fmt = 5;
	else
		log_warning("config: %s: sample format not supported (%r)\n", name, &val);
	return 0;
}

constexpr std::array<const char *, 10> kPixelFormats = {
	"yuv420p", "yuyv422", "uyvy422", "rgb32", "argb", "rgb565", "nv12", "nv21", "yuv444p", "yuv422p"};

void get_pixel_format(const struct conf *conf, const char *name, int *fmt)
{
	struct pl val;
	if (conf_get(conf, name, &val))
		return;
	for (size_t i = 0; i < kPixelFormats.size(); ++i) {
		if (!pl_strcasecmp(&val, kPixelFormats[i])) {
			*fmt = static_cast<int>(i);
			return;
		}
	}
	log_warning("config: %s: pixel format not supported (%r)\n", name, &val);
}

void get_u8(const struct conf *conf, const char *name, uint8_t *v)
{
	uint32_t n;
	if (!conf_get_u32(conf, name, &n))
		*v = static_cast<uint8_t>(n & 0xff);
}

struct NsArg {
	struct config *cfg;
	bool fallback;
};

int ns_handler(const struct pl *val, void *arg)
{
	auto *a = static_cast<NsArg *>(arg);
	struct config_net *net = &a->cfg->net;

	if (net->nsc >= CONFIG_NSV_MAX) {
		log_warning("config: too many DNS nameservers (max %zu)\n", static_cast<size_t>(CONFIG_NSV_MAX));
		return RV_EOVERFLOW;
	}
	const int err = pl_strcpy(val, net->nsv[net->nsc].addr, sizeof(net->nsv[net->nsc].addr));
	if (err) {
		log_warning("config: dns_server: could not copy string (%r)\n", val);
		return err;
	}
	net->nsv[net->nsc].fallback = a->fallback;
	++net->nsc;
	return 0;
}

void get_jbuf(const struct conf *conf, const char *type, const char *ms, const char *size, struct config_jbuf *jb)
{
	struct pl val;
	if (!conf_get(conf, type, &val))
		jb->jbtype = conf_get_jbuf_type(&val);
	(void)conf_get_range(conf, ms, &jb->jbuf_del);
	(void)conf_get_u32(conf, size, &jb->jbuf_sz);
}

} // namespace

struct config *conf_config(void)
{
	return &g_config;
}

int config_parse_conf(struct config *cfg, const struct conf *conf)
{
	if (!cfg || !conf)
		return RV_EINVAL;

	*cfg = defaults();
	struct pl val;

	// SIP
	(void)conf_get_str(conf, "sip_listen", cfg->sip.local, sizeof(cfg->sip.local));
	(void)conf_get_str(conf, "sip_certificate", cfg->sip.cert, sizeof(cfg->sip.cert));
	(void)conf_get_str(conf, "sip_cafile", cfg->sip.cafile, sizeof(cfg->sip.cafile));
	(void)conf_get_str(conf, "sip_capath", cfg->sip.capath, sizeof(cfg->sip.capath));
	get_transports(conf, "sip_transports", &cfg->sip.transports);
	bool verify = true;
	if (!conf_get_bool(conf, "sip_verify_server", &verify)) {
		cfg->sip.verify_server = verify;
		if (!verify)
			log_warning("config: sip_verify_server is off: TLS server certificates are not checked\n");
	}
	(void)conf_get_bool(conf, "sip_verify_client", &cfg->sip.verify_client);
	if (!conf_get(conf, "sip_tls_resumption", &val)) {
		if (!pl_strcasecmp(&val, "none"))
			cfg->sip.tls_resume = TLS_RESUME_NONE;
		else if (!pl_strcasecmp(&val, "ids"))
			cfg->sip.tls_resume = TLS_RESUME_IDS;
		else if (!pl_strcasecmp(&val, "tickets"))
			cfg->sip.tls_resume = TLS_RESUME_TICKETS;
	}
	if (!conf_get(conf, "sip_trans_def", &val)) {
		const enum sip_transp tp = sip_transp_decode(&val);
		if (tp == SIP_TRANSP_NONE)
			log_warning("config: sip_trans_def: unknown transport (%r)\n", &val);
		else
			cfg->sip.transp = tp;
	}
	get_u8(conf, "sip_tos", &cfg->sip.tos);
	get_transports(conf, "filter_registrar", &cfg->sip.reg_filt);

	// Call
	(void)conf_get_u32(conf, "call_local_timeout", &cfg->call.local_timeout);
	(void)conf_get_u32(conf, "call_max_calls", &cfg->call.max_calls);
	(void)conf_get_bool(conf, "call_hold_other_calls", &cfg->call.hold_other_calls);
	(void)conf_get_bool(conf, "call_accept", &cfg->call.accept);

	// Audio
	(void)conf_get_str(conf, "audio_path", cfg->audio.audio_path, sizeof(cfg->audio.audio_path));
	(void)conf_get_csv(conf, "audio_player", cfg->audio.play_mod, sizeof(cfg->audio.play_mod), cfg->audio.play_dev,
		sizeof(cfg->audio.play_dev));
	(void)conf_get_csv(conf, "audio_source", cfg->audio.src_mod, sizeof(cfg->audio.src_mod), cfg->audio.src_dev,
		sizeof(cfg->audio.src_dev));
	(void)conf_get_csv(conf, "audio_alert", cfg->audio.alert_mod, sizeof(cfg->audio.alert_mod),
		cfg->audio.alert_dev, sizeof(cfg->audio.alert_dev));
	(void)conf_get_u32(conf, "ausrc_srate", &cfg->audio.srate_src);
	(void)conf_get_u32(conf, "auplay_srate", &cfg->audio.srate_play);
	(void)conf_get_u32(conf, "ausrc_channels", &cfg->audio.channels_src);
	(void)conf_get_u32(conf, "auplay_channels", &cfg->audio.channels_play);
	(void)conf_get_bool(conf, "audio_level", &cfg->audio.level);
	(void)get_sample_format(conf, "ausrc_format", &cfg->audio.src_fmt);
	(void)get_sample_format(conf, "auplay_format", &cfg->audio.play_fmt);
	(void)get_sample_format(conf, "auenc_format", &cfg->audio.enc_fmt);
	(void)get_sample_format(conf, "audec_format", &cfg->audio.dec_fmt);
	(void)conf_get_range(conf, "audio_buffer", &cfg->audio.buffer);
	if (!cfg->audio.buffer.min || !cfg->audio.buffer.max) {
		log_warning("config: audio_buffer cannot be zero\n");
		return RV_EINVAL;
	}
	if (!conf_get(conf, "audio_buffer_mode", &val))
		cfg->audio.adaptive = conf_aubuf_adaptive(&val);
	(void)conf_get_float(conf, "audio_silence", &cfg->audio.silence);
	(void)conf_get_u32(conf, "audio_telev_pt", &cfg->audio.telev_pt);

	// Video
	(void)conf_get_csv(conf, "video_source", cfg->video.src_mod, sizeof(cfg->video.src_mod), cfg->video.src_dev,
		sizeof(cfg->video.src_dev));
	(void)conf_get_csv(conf, "video_display", cfg->video.disp_mod, sizeof(cfg->video.disp_mod), cfg->video.disp_dev,
		sizeof(cfg->video.disp_dev));
	(void)conf_get_vidsz(conf, "video_size", &cfg->video.width, &cfg->video.height);
	(void)conf_get_u32(conf, "video_bitrate", &cfg->video.bitrate);
	(void)conf_get_u32(conf, "video_sendrate", &cfg->video.send_bitrate);
	(void)conf_get_u32(conf, "video_burst_bits", &cfg->video.burst_bits);
	(void)conf_get_float(conf, "video_fps", &cfg->video.fps);
	(void)conf_get_bool(conf, "video_fullscreen", &cfg->video.fullscreen);
	get_pixel_format(conf, "videnc_format", &cfg->video.enc_fmt);

	// Media transport
	get_u8(conf, "rtp_tos", &cfg->avt.rtp_tos);
	get_u8(conf, "rtp_video_tos", &cfg->avt.rtpv_tos);
	(void)conf_get_range(conf, "rtp_ports", &cfg->avt.rtp_ports);
	{
		// Refused here rather than on every call: each stream opens an
		// even RTP port of [min, max) and the odd RTCP port above it.
		const struct range &p = cfg->avt.rtp_ports;
		if (p.max > 65535 || rtp_port_range_check((uint16_t)p.min, (uint16_t)p.max)) {
			log_warning("config: rtp_ports: invalid RTP port range (%u - %u): the first port must be even "
				    "and the range must hold at least two ports\n",
				p.min, p.max);
			return RV_EINVAL;
		}
	}
	if (!conf_get_range(conf, "rtp_bandwidth", &cfg->avt.rtp_bw)) {
		cfg->avt.rtp_bw.min *= 1000;
		cfg->avt.rtp_bw.max *= 1000;
	}
	if (!conf_get(conf, "audio_jitter_buffer_delay", &val))
		log_warning("config: audio_jitter_buffer_delay is deprecated, use audio_jitter_buffer_ms and "
			    "audio_jitter_buffer_size\n");
	if (!conf_get(conf, "video_jitter_buffer_delay", &val))
		log_warning("config: video_jitter_buffer_delay is deprecated, use video_jitter_buffer_ms and "
			    "video_jitter_buffer_size\n");
	get_jbuf(conf, "audio_jitter_buffer_type", "audio_jitter_buffer_ms", "audio_jitter_buffer_size",
		&cfg->avt.audio);
	get_jbuf(conf, "video_jitter_buffer_type", "video_jitter_buffer_ms", "video_jitter_buffer_size",
		&cfg->avt.video);
	(void)conf_get_bool(conf, "rtp_stats", &cfg->avt.rtp_stats);
	(void)conf_get_u32(conf, "rtp_timeout", &cfg->avt.rtp_timeout);
	(void)conf_get_bool(conf, "avt_bundle", &cfg->avt.bundle);
	if (!conf_get(conf, "rtp_rxmode", &val)) {
		if (!pl_strcasecmp(&val, "thread"))
			cfg->avt.rxmode_thread = true;
		else if (pl_strcasecmp(&val, "main"))
			log_warning("rtp_rxmode %r is not supported\n", &val);
	}

	// Network
	NsArg ns{cfg, false};
	(void)conf_apply(conf, "dns_server", ns_handler, &ns);
	ns.fallback = true;
	(void)conf_apply(conf, "dns_fallback", ns_handler, &ns);
	(void)conf_get_bool(conf, "dns_getaddrinfo", &cfg->net.use_getaddrinfo);
	(void)conf_get_str(conf, "net_interface", cfg->net.ifname, sizeof(cfg->net.ifname));
	if (!conf_get(conf, "net_af", &val)) {
		if (!pl_strcasecmp(&val, "ipv4"))
			cfg->net.af = RV_AF_INET;
		else if (!pl_strcasecmp(&val, "ipv6"))
			cfg->net.af = RV_AF_INET6;
		else
			log_warning("unsupported af (%r)\n", &val);
	}

	return 0;
}

int conf_configure_buf(const uint8_t *buf, size_t sz)
{
	if (!buf || !sz)
		return RV_EINVAL;

	g_conf = static_cast<struct conf *>(mem_deref(g_conf));
	const int err = conf_alloc_buf(&g_conf, buf, sz);
	if (err)
		return err;
	return config_parse_conf(conf_config(), g_conf);
}

struct conf *conf_cur(void)
{
	if (!g_conf)
		log_warning("conf: no config object\n");
	return g_conf;
}

void conf_close(void)
{
	g_conf = static_cast<struct conf *>(mem_deref(g_conf));
	g_path = static_cast<char *>(mem_deref(g_path));
}

int conf_path_set(const char *path)
{
	char *copy = nullptr;
	if (path && str_dup(&copy, path))
		return RV_ENOMEM;
	mem_deref(g_path);
	g_path = copy;
	return 0;
}

int conf_path_get(char *path, size_t sz)
{
	if (!path || !sz)
		return RV_EINVAL;

	if (g_path) {
		if (strlen(g_path) >= sz)
			return RV_ENOMEM;
		str_ncpy(path, g_path, sz);
		return 0;
	}

	char home[1024];
	const int err = fs_gethome(home, sizeof(home));
	if (err)
		return err;
	return base_snprintf(path, sz, "%s/.uacore", home) < 0 ? RV_ENOMEM : 0;
}

int conf_get_range(const struct conf *conf, const char *name, struct range *rng)
{
	if (!conf || !name || !rng)
		return RV_EINVAL;

	struct pl val;
	int err = conf_get(conf, name, &val);
	if (err)
		return err;

	struct pl lo, hi;
	if (!base_regex(val.p, val.l, "[0-9]+-[0-9]+", &lo, &hi) && whole(&val, &lo, &hi)) {
		rng->min = pl_u32(&lo);
		rng->max = pl_u32(&hi);
	} else if (!base_regex(val.p, val.l, "[0-9]+", &lo) && whole(&val, &lo, &lo)) {
		rng->min = rng->max = pl_u32(&lo);
	} else {
		log_warning("conf: %s: could not parse range: (%r)\n", name, &val);
		return RV_EINVAL;
	}

	if (rng->max < rng->min) {
		log_warning("conf: %s: invalid range (%u - %u)\n", name, rng->min, rng->max);
		return RV_EINVAL;
	}
	return 0;
}

int conf_get_csv(const struct conf *conf, const char *name, char *str1, size_t sz1, char *str2, size_t sz2)
{
	if (!conf || !name || !str1 || !str2 || !sz1 || !sz2)
		return RV_EINVAL;

	struct pl val;
	int err = conf_get(conf, name, &val);
	if (err)
		return err;

	struct pl a, b;
	err = base_regex(val.p, val.l, "[^,]+,[^]*", &a, &b);
	if (err)
		return err;

	(void)pl_strcpy(&a, str1, sz1);
	if (b.l)
		(void)pl_strcpy(&b, str2, sz2);
	return 0;
}

int conf_get_vidsz(const struct conf *conf, const char *name, uint32_t *width, uint32_t *height)
{
	if (!conf || !name || !width || !height)
		return RV_EINVAL;

	struct pl val;
	int err = conf_get(conf, name, &val);
	if (err)
		return err;

	struct pl w, h;
	if (base_regex(val.p, val.l, "[0-9]+x[0-9]+", &w, &h) || !whole(&val, &w, &h))
		return RV_EINVAL;

	const uint32_t wv = pl_u32(&w), hv = pl_u32(&h);
	if ((wv & 1) || (hv & 1)) {
		log_warning("conf: %s: should be multiple of 2 (%u x %u)\n", name, wv, hv);
		return RV_EINVAL;
	}
	*width = wv;
	*height = hv;
	return 0;
}

enum jbuf_type conf_get_jbuf_type(const struct pl *pl)
{
	if (!pl_strcasecmp(pl, "off"))
		return JBUF_OFF;
	if (!pl_strcasecmp(pl, "fixed"))
		return JBUF_FIXED;
	if (!pl_strcasecmp(pl, "adaptive"))
		return JBUF_ADAPTIVE;
	log_warning("unsupported jitter buffer type (%r)\n", pl);
	return JBUF_FIXED;
}

bool conf_aubuf_adaptive(const struct pl *pl)
{
	if (!pl_strcasecmp(pl, "adaptive"))
		return true;
	if (pl_strcasecmp(pl, "fixed"))
		log_warning("unsupported audio buffer mode (%r)\n", pl);
	return false;
}

void u32mask_enable(uint32_t *mask, uint8_t bit, bool enable)
{
	if (!mask)
		return;
	const uint32_t b = 1u << (bit % 32);
	if (enable)
		*mask |= b;
	else
		*mask &= ~b;
}

bool u32mask_enabled(uint32_t mask, uint8_t bit)
{
	return (mask >> (bit % 32)) & 1u;
}
