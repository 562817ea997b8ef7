// The "X-RTP-Stat" summary of a call's audio stream.
#include <uacore/audio.h>
#include <uacore/call.h>
#include <uacore/mediareg.h>
#include <uacore/stream.h>

#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>

namespace {

// Jitter in µs as RTP clock units (ms x kHz) of a codec's sample rate.
double jitter_units(uint32_t jit_us, const struct aucodec *ac)
{
	const uint32_t srate = ac ? ac->srate : 8000;
	return (double)jit_us / 1000.0 * ((double)srate / 1000.0);
}

} // namespace

int rtpstat_print_audio(struct base_print_target *pt, const struct audio *a, uint32_t setup_ms, uint32_t duration_s)
{
	const struct stream *s = audio_strm(a);
	if (!s)
		return 0;
	const struct rtcp_stats *rtcp = stream_rtcp_stats(s);
	if (!rtcp || !rtcp->tx.sent)
		return 1;

	const struct aucodec *enc = audio_codec(a, true);
	const struct aucodec *dec = audio_codec(a, false);
	// The address we offered, or the socket's when the offer named none.
	const struct sdp_media *m = stream_sdpmedia(s);
	const struct sa *laddr = m ? sdp_media_laddr(m) : nullptr;
	if (!laddr || !sa_isset(laddr, SA_ADDR))
		laddr = stream_rtp_sock(s) ? rtp_local(stream_rtp_sock(s)) : nullptr;
	int err = base_hprintf(pt, "EX=Rovuzo;CS=%d;CD=%d;PR=%u;PS=%u;PL=%d,%d;PD=%d,%d;JI=%.1f,%.1f;IP=%J,%J",
		(int)setup_ms, (int)duration_s, stream_metric_get_rx_n_packets(s), stream_metric_get_tx_n_packets(s),
		rtcp->rx.lost, rtcp->tx.lost, (int)stream_metric_get_rx_n_err(s), (int)stream_metric_get_tx_n_err(s),
		jitter_units(rtcp->rx.jit, dec), jitter_units(rtcp->tx.jit, enc), laddr, stream_raddr(s));
	if (enc)
		err |= base_hprintf(pt, ";EN=%s/%d", enc->name, (int)enc->srate);
	if (dec)
		err |= base_hprintf(pt, ";DE=%s/%d", dec->name, (int)dec->srate);
	return err;
}
