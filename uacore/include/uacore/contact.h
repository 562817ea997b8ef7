// Small services of the core: the contacts store that tells whether a
// caller is blocked, custom SIP headers, the audio player state, STUN/TURN
// server URIs and RTP timestamp arithmetic. Timestamp helpers may be called
// from any thread; the rest is SIP thread only.
#pragma once

#include <stdint.h>

#include <base/fmt.h>
#include <base/list.h>
#include <base/pl.h>

struct contacts;
struct player;
struct uri;

// Contacts.

enum contact_access : int {
	ACCESS_UNKNOWN = 0,
	ACCESS_BLOCK = 1,
	ACCESS_ALLOW = 2,
};

// EINVAL; ENOMEM.
[[nodiscard]] int contact_init(struct contacts **contactsp);
// Adds a contact (address text and access mode). EINVAL; ENOMEM.
[[nodiscard]] int contact_add(struct contacts *contacts, const char *addr, enum contact_access access);
// Whether the caller is blocked: its own contact decides when it has a
// mode, else the wildcard contact "sip:*@*"; false without either.
bool contact_block_access(const struct contacts *contacts, const char *uri);

// Custom headers (list elements owned by the list's holder).

struct custom_hdr {
	struct le le;
	struct pl name;
	struct pl val;
	int32_t id; // always -1
};

// Appends name: <formatted value>. Nothing added on failure (ENOMEM or the
// printer's error).
[[nodiscard]] int _custom_hdrs_add_s(struct list *hdrs, const char *name, const char *fmt, ...);
#define custom_hdrs_add(hdrs, name, fmt, ...) _custom_hdrs_add_s((hdrs), (name), (fmt), BASE_ARGS(__VA_ARGS__))
// "name: value\r\n" per header, in order; the first print error ends it.
[[nodiscard]] int custom_hdrs_print(struct base_print_target *pt, const struct list *hdrs);

// Audio player state.

// EINVAL; ENOMEM. Copies the audio file directory of the configuration.
[[nodiscard]] int play_init(struct player **playerp);
const char *play_path(const struct player *player);

// STUN/TURN server URIs.

enum stunuri_scheme : uint8_t {
	STUN_SCHEME_STUN = 0,
	STUN_SCHEME_STUNS = 1,
	STUN_SCHEME_TURN = 2,
	STUN_SCHEME_TURNS = 3,
};

struct stunuri {
	enum stunuri_scheme scheme;
	char *host;
	uint16_t port; // 0 when absent
	int proto;     // 17 UDP, 6 TCP
};

// EINVAL; the URI decoder's error (logged); then as stunuri_decode_uri.
[[nodiscard]] int stunuri_decode(struct stunuri **sup, const struct pl *pl);
// ENOTSUP for another scheme; EPROTONOSUPPORT for a transport other than
// udp or tcp; ENOMEM.
[[nodiscard]] int stunuri_decode_uri(struct stunuri **sup, const struct uri *uri);
[[nodiscard]] int stunuri_print(struct base_print_target *pt, const void *su);

// RTP timestamps.

struct timestamp_recv {
	uint32_t first;
	uint32_t last;
	bool is_set;
	uint32_t num_wraps;
};

void timestamp_set(struct timestamp_recv *ts, uint32_t rtp_ts);
// +1 forward wrap, -1 backward wrap, 0 none.
int timestamp_wrap(uint32_t ts_new, uint32_t ts_old);
uint64_t timestamp_calc_extended(uint32_t num_wraps, uint32_t ts);
uint64_t timestamp_duration(const struct timestamp_recv *ts);
double timestamp_calc_seconds(uint64_t ts, uint32_t clock_rate);
