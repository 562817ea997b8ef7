// What the media path watchdog reads from a received datagram, kept apart
// from the watchdog so that it can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rovuzo::shim {

struct DatagramScan {
	enum Kind { ignored, rtp, rtcp } kind = ignored;
	// RTCP only: a report block about the local SSRC was found, with its
	// extended highest sequence number received (the last such block).
	bool block_found = false;
	uint32_t far_received_seq = 0;
};

// Classifies a datagram: under 8 bytes or not RTP version 2 is ignored; a
// second byte of 200 to 204 is RTCP. For RTCP, walks the compound (each
// packet version 2 and inside the datagram) and reads the report blocks of
// sender and receiver reports about local_ssrc when it is known. Never
// reads outside the given bytes.
DatagramScan media_watch_scan(const uint8_t *data, size_t len, bool ssrc_known, uint32_t local_ssrc);

// Whether the watchdog's 250 ms tick is armed (SIP thread). It is armed by
// the first call and stays armed while calls, their records, hold intents
// or observers waiting to be freed remain; with none it stops.
bool media_watch_armed();

} // namespace rovuzo::shim
