// The core configuration: one process-wide record filled from the
// configuration text ("key value" lines, see <base/conf.h>), the current
// text object and configuration directory, and readers of typed values.
//
// Every parse starts from the compiled-in defaults, so a key left out of a
// new text never keeps an older text's value. TLS server certificates are
// always verified (the system CA store when no CA file or directory is
// given) unless the text says "sip_verify_server no".
//
// SIP thread only; media threads read the record after start-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/jbuf.h>
#include <base/pl.h>
#include <base/sip/transp.h>

struct conf;

struct range {
	uint32_t min;
	uint32_t max;
};

enum tls_resume_mode : int {
	TLS_RESUME_NONE = 0,
	TLS_RESUME_IDS = 1,
	TLS_RESUME_TICKETS = 2,
	TLS_RESUME_ALL = 3,
};

enum { CONFIG_NSV_MAX = 4 };

struct config_sip {
	char uuid[64];
	char local[64];
	char cert[256];
	char cafile[256];
	char capath[256];
	uint32_t transports; // bit n: sip_transp n
	enum sip_transp transp;
	bool verify_server;
	bool verify_client;
	enum tls_resume_mode tls_resume;
	uint8_t tos;
	uint32_t reg_filt;
};

struct config_call {
	uint32_t local_timeout;
	uint32_t max_calls;
	bool hold_other_calls;
	bool accept;
};

struct config_audio {
	char audio_path[256];
	char play_mod[16];
	char play_dev[128];
	char src_mod[16];
	char src_dev[128];
	char alert_mod[16];
	char alert_dev[128];
	uint32_t srate_play;
	uint32_t srate_src;
	uint32_t channels_play;
	uint32_t channels_src;
	bool level;
	int src_fmt;
	int play_fmt;
	int enc_fmt;
	int dec_fmt;
	struct range buffer;
	bool adaptive;
	double silence;
	uint32_t telev_pt;
};

struct config_video {
	char src_mod[16];
	char src_dev[128];
	char disp_mod[16];
	char disp_dev[128];
	uint32_t width;
	uint32_t height;
	uint32_t bitrate;
	uint32_t send_bitrate;
	uint32_t burst_bits;
	double fps;
	bool fullscreen;
	int enc_fmt;
};

struct config_jbuf {
	enum jbuf_type jbtype;
	struct range jbuf_del;
	uint32_t jbuf_sz;
};

struct config_avt {
	uint8_t rtp_tos;
	uint8_t rtpv_tos;
	struct range rtp_ports;
	struct range rtp_bw;
	struct config_jbuf audio;
	struct config_jbuf video;
	bool rtp_stats;
	uint32_t rtp_timeout;
	bool bundle;
	bool rxmode_thread;
};

struct config_net {
	int af; // 0 both, RV_AF_INET, RV_AF_INET6
	char ifname[64];
	struct {
		char addr[64];
		bool fallback;
	} nsv[CONFIG_NSV_MAX];
	size_t nsc;
	bool use_linklocal;
	bool use_getaddrinfo;
};

struct config {
	struct config_sip sip;
	struct config_call call;
	struct config_audio audio;
	struct config_video video;
	struct config_avt avt;
	struct config_net net;
};

// The record; never null.
struct config *conf_config(void);
// Resets cfg to the defaults, then reads every key of the text. EINVAL for
// a missing argument or a zero "audio_buffer" bound (later keys are then
// not read); 0 otherwise, also when single values were rejected with a
// warning.
[[nodiscard]] int config_parse_conf(struct config *cfg, const struct conf *conf);
// Makes the text current (even when it does not parse) and parses it into
// conf_config(). EINVAL for a null or empty text; the reader's error.
[[nodiscard]] int conf_configure_buf(const uint8_t *buf, size_t sz);
// The current text object, or null (with a warning).
struct conf *conf_cur(void);
// Releases the current text and the directory path.
void conf_close(void);
// ENOMEM.
[[nodiscard]] int conf_path_set(const char *path);
// The directory set, else "<home>/.uacore". ENOMEM when it does not fit;
// the home lookup's error.
[[nodiscard]] int conf_path_get(char *path, size_t sz);
// Loads the "module" and "module_app" lines of the current text.
[[nodiscard]] int conf_modules(void);

// Typed readers.
// "min-max" or one number for both bounds; EINVAL (logged) when max < min
// (the pair is stored); the reader's error for an absent key.
[[nodiscard]] int conf_get_range(const struct conf *conf, const char *name, struct range *rng);
// "first,second": ENOENT without a comma (nothing changed).
[[nodiscard]] int conf_get_csv(
	const struct conf *conf, const char *name, char *str1, size_t sz1, char *str2, size_t sz2);
// "WxH", both even (EINVAL, logged, unchanged otherwise).
[[nodiscard]] int conf_get_vidsz(const struct conf *conf, const char *name, uint32_t *width, uint32_t *height);
enum jbuf_type conf_get_jbuf_type(const struct pl *pl);
bool conf_aubuf_adaptive(const struct pl *pl);

void u32mask_enable(uint32_t *mask, uint8_t bit, bool enable);
bool u32mask_enabled(uint32_t mask, uint8_t bit);
