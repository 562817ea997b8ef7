// Account lines: "[display] <sip:user@host;uri-params>;param=value;..."
// decoded into the settings of one SIP line.
//
// Secrets: the authentication, server-side and STUN passwords are never
// logged (a line that does not parse is reported by its address of record
// only), and every copy is wiped when released. SIP thread only.
#pragma once

#include <stdint.h>

#include <base/list.h>
#include <base/sip/addr.h>

struct account;
struct stunuri;
struct menc;
struct mnat;

enum answermode : int {
	ANSWERMODE_MANUAL = 0,
	ANSWERMODE_EARLY = 1,
	ANSWERMODE_AUTO = 2,
	ANSWERMODE_EARLY_AUDIO = 3,
	ANSWERMODE_EARLY_VIDEO = 4,
};

enum rel100_mode : int {
	REL100_DISABLED = 0,
	REL100_ENABLED = 1,
	REL100_REQUIRED = 2,
};

enum dtmfmode : int {
	DTMFMODE_RTP_EVENT = 0,
	DTMFMODE_SIP_INFO = 1,
	DTMFMODE_AUTO = 2,
};

enum sipansbeep : int {
	SIPANSBEEP_OFF = 0,
	SIPANSBEEP_ON = 1,
	SIPANSBEEP_LOCAL = 2,
};

// EINVAL for a missing argument or a line without a SIP address; ENOMEM; a
// bad boolean (mwi, call_transfer, sip_autoredirect, rtcp_mux, natpinhole,
// catchall), a module/device pair without both parts, a STUN server that
// does not decode, or a certificate that is not a file fail the line.
[[nodiscard]] int account_alloc(struct account **accp, const char *line);

// Setters: EINVAL without an account; a null value clears.
[[nodiscard]] int account_set_auth_user(struct account *acc, const char *user);
[[nodiscard]] int account_set_auth_pass(struct account *acc, const char *pass);
[[nodiscard]] int account_set_display_name(struct account *acc, const char *dname);
[[nodiscard]] int account_set_ausrc_dev(struct account *acc, const char *dev);
[[nodiscard]] int account_set_auplay_dev(struct account *acc, const char *dev);
// ix 0 or 1 (EINVAL above).
[[nodiscard]] int account_set_outbound(struct account *acc, const char *ob, unsigned ix);
// Only "outbound" (any case); EINVAL otherwise, old value kept.
[[nodiscard]] int account_set_sipnat(struct account *acc, const char *sipnat);
[[nodiscard]] int account_set_regint(struct account *acc, uint32_t regint);
[[nodiscard]] int account_set_stun_uri(struct account *acc, const char *uri);
[[nodiscard]] int account_set_dtmfmode(struct account *acc, enum dtmfmode mode);
// Looks the module up by name (any case) among the registered media
// encryption / media NAT modules; EINVAL (logged, nothing changed) when it
// is not registered; null clears both name and module.
[[nodiscard]] int account_set_mediaenc(struct account *acc, const char *name);
[[nodiscard]] int account_set_medianat(struct account *acc, const char *name);
// Empties the account's audio codec list, then fills it from a list as in
// "audio_codecs" (only the first 241 characters are read); unknown codecs
// are logged. EINVAL without an account, else 0.
[[nodiscard]] int account_set_audio_codecs(struct account *acc, const char *list);

// Pins the TLS certificate of the line's servers (its registrar host and
// outbound proxies) by SHA-256 fingerprint: 32 hexadecimal byte pairs joined
// by ":" or 64 hexadecimal digits, any case, white space around ignored;
// null or empty removes the pin. A pinned server may be self-signed, but
// its name is still checked and no other certificate is taken from it.
// EINVAL (nothing changed) for any other text or without an account.
[[nodiscard]] int account_set_tls_fingerprint(struct account *acc, const char *fingerprint);
// The pinned digest (32 bytes), or null.
const uint8_t *account_tls_fingerprint(const struct account *acc);
// Decodes a fingerprint text as above into 32 bytes. EINVAL.
[[nodiscard]] int account_decode_tls_fingerprint(uint8_t md[32], const char *text);

// Digest credentials for the account: a new reference to the
// authentication user (else a copy of the URI's user) and to the password
// (null when none). EINVAL without an account.
[[nodiscard]] int account_auth(const struct account *acc, char **username, char **password);

// Getters (0, null or false without an account unless said otherwise).
const char *account_aor(const struct account *acc);
const struct uri *account_luri(const struct account *acc);
const struct sip_addr *account_laddr(const struct account *acc);
const char *account_display_name(const struct account *acc);
uint32_t account_regint(const struct account *acc);
uint32_t account_fbregint(const struct account *acc);
uint32_t account_rwait(const struct account *acc);
uint32_t account_pubint(const struct account *acc);
uint32_t account_prio(const struct account *acc);
uint16_t account_tcpsrcport(const struct account *acc);
const char *account_regq(const struct account *acc);
const char *account_sipnat(const struct account *acc);
const char *account_auth_user(const struct account *acc);
bool account_has_auth_pass(const struct account *acc);
enum answermode account_answermode(const struct account *acc);
uint32_t account_answerdelay(const struct account *acc);
enum rel100_mode account_rel100_mode(const struct account *acc); // 1 without an account
enum dtmfmode account_dtmfmode(const struct account *acc);
enum sipansbeep account_sipansbeep(const struct account *acc);
bool account_sip_autoanswer(const struct account *acc);
bool account_sip_autoredirect(const struct account *acc);
bool account_inreq_allowed(const struct account *acc);
bool account_check_origin(const struct account *acc);
bool account_mwi(const struct account *acc);
bool account_call_transfer(const struct account *acc);
bool account_rtcp_mux(const struct account *acc);
bool account_natpinhole(const struct account *acc);
bool account_catchall(const struct account *acc);
bool account_video_enabled(const struct account *acc);
uint32_t account_ptime(const struct account *acc);
uint32_t account_autelev_pt(const struct account *acc);
const char *account_outbound(const struct account *acc, unsigned ix);
const struct stunuri *account_stun_uri(const struct account *acc);
const char *account_stun_user(const struct account *acc);
const char *account_stun_pass(const struct account *acc);
const char *account_medianat(const struct account *acc);
const char *account_mediaenc(const struct account *acc);
// The modules found for the media encryption and media NAT names.
const struct menc *account_menc(const struct account *acc);
const struct mnat *account_mnat(const struct account *acc);
// The account's audio codecs (elements whose data is a struct aucodec),
// or the core's registered audio codecs when it has none (also without an
// account). "audio_codecs" items are name[/rate[/channels]] (rate 8000 and
// one channel when not written); at most 16 are kept.
const struct list *account_aucodecl(const struct account *acc);
// Null when video is off for the account ("video_codecs" without a value);
// else its video codecs (struct vidcodec, at most 8) or the registered ones.
const struct list *account_vidcodecl(const struct account *acc);
const char *account_ausrc_mod(const struct account *acc);
const char *account_ausrc_dev(const struct account *acc);
const char *account_auplay_mod(const struct account *acc);
const char *account_auplay_dev(const struct account *acc);
const char *account_vidsrc_mod(const struct account *acc);
const char *account_vidsrc_dev(const struct account *acc);
const char *account_vidisp_mod(const struct account *acc);
const char *account_vidisp_dev(const struct account *acc);
const char *account_cert(const struct account *acc);
const char *account_extra(const struct account *acc);
const char *account_uas_user(const struct account *acc);
// The server-side password, or null (never logged).
const char *account_uas_pass(const struct account *acc);
