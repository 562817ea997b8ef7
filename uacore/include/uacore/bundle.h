// BUNDLE grouping: the media streams of one call share the RTP socket of
// the first stream named in the remote "group" attribute (the Base stream).
// The others (Mux streams) send through the Base socket and receive what
// the Base socket hands them by SSRC. Each stream carries a "mid", written
// into its RTP packets under the mid header extension.
//
// One BUNDLE object per stream, created by stream_bundle_init and released
// with its stream. SDP handling and state changes run on the SIP thread;
// the Mux send hook runs on the sending thread, the Base receive hook on
// the Base socket's receiving thread (the SIP thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct bundle;
struct list;
struct sdp_media;
struct sdp_session;
struct stream;
struct udp_sock;
struct base_print_target;

enum bundle_state : int {
	BUNDLE_NONE = 0,
	BUNDLE_BASE = 1,
	BUNDLE_MUX = 2,
};

#define BUNDLE_MID_URI "urn:ietf:params:rtp-hdrext:sdes:mid"

// A new object in state None with no extension id. EINVAL, ENOMEM.
[[nodiscard]] int bundle_alloc(struct bundle **bp);
// None for a missing object.
enum bundle_state bundle_state(const struct bundle *b);
void bundle_set_state(struct bundle *b, enum bundle_state st);
// "None", "Base", "Mux", "???" for any other value.
const char *bundle_state_name(enum bundle_state st);
// The mid extension id; 0 for none or a missing object.
uint8_t bundle_extmap_mid(const struct bundle *b);
// Stores the id and sets the local "extmap" attribute "<id> <mid URI>".
// EINVAL, ENOMEM.
[[nodiscard]] int bundle_set_extmap(struct bundle *b, struct sdp_media *sdp, uint8_t id);
// Takes the id of the first remote "extmap" with the mid URI and echoes it.
void bundle_handle_extmap(struct bundle *b, struct sdp_media *sdp);
// Sets the local session attribute "group" to "BUNDLE" and the mid of
// every stream that has one. EINVAL, ENOMEM.
[[nodiscard]] int bundle_sdp_encode(struct sdp_session *sess, const struct list *streaml);
// Parses every stream's remote mid, then the remote "group" attributes
// until one is accepted (its streams become Base, then Mux; it is echoed).
// EINVAL without arguments.
[[nodiscard]] int bundle_sdp_decode(struct sdp_session *sess, struct list *streaml);
// Registers the socket helper on the stream's RTP socket with the state the
// object has now. EINVAL without object or socket, EALREADY when started.
[[nodiscard]] int bundle_start_socket(struct bundle *b, struct udp_sock *us, struct list *streaml);
[[nodiscard]] int bundle_debug(struct base_print_target *pt, const struct bundle *b);

// Stream side (the stream owns the object).
[[nodiscard]] int stream_bundle_init(struct stream *strm, bool offerer);
// The next header-extension id: 1..14, then 0 until the counter wraps.
uint8_t stream_generate_extmap_id(struct stream *strm);
[[nodiscard]] int stream_enable_bundle(struct stream *strm, enum bundle_state st);
void stream_parse_mid(struct stream *strm);
struct stream *stream_lookup_mid(const struct list *streaml, const char *mid, size_t len);
struct bundle *stream_bundle(const struct stream *strm);
