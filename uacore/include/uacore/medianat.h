// Media-NAT modules: "stun" (server-reflexive addresses by STUN Binding
// keep-alives), "turn" (relayed addresses from a TURN server over UDP, TCP
// or TLS) and "ice" (candidate gathering and connectivity checks). Each
// registers one mnat record (see mediareg.h) on uacore_mnatl(); the media
// stream and the call drive the handlers, all on the SIP thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

int stun_module_init(void);
int stun_module_close(void);
int turn_module_init(void);
int turn_module_close(void);
// Also reads "ice_policy" ("all" or "relay") from the configuration.
int ice_module_init(void);
int ice_module_close(void);
// The ICE policy read at init: ICE_POLICY_ALL or ICE_POLICY_RELAY.
int ice_module_policy(void);

// Splits TURN-over-TCP bytes into frames: a STUN message (first word below
// 0x4000: 20 header bytes plus its length) or ChannelData (0x4000 to
// 0x7fff: 4 plus its length), each padded to 4 bytes on the stream. *size:
// the frame's length without padding, *step: bytes to the next frame. 0
// with a frame, EAGAIN when more bytes are needed, EBADMSG for a first word
// of 0x8000 or more.
int turn_tcp_frame(const uint8_t *p, size_t len, size_t *size, size_t *step);
