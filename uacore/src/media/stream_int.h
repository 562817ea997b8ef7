// Between the stream and its receiver.
#pragma once

#include <uacore/stream.h>

// True when a packet from src may be taken (RTP or RTCP); applies the one
// bounded port latch of a negotiation.
bool stream_accept_source(struct stream *strm, const struct sa *src, bool rtcp);
void rtprecv_close_thread(struct rtprecv *rx);
// Binds the receiver's RTP session anew (rtp_rebind), pausing its receive
// thread around it.
[[nodiscard]] int rtprecv_rebind(struct rtprecv *rx, const struct sa *ip, uint16_t min_port, uint16_t max_port);
