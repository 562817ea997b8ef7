// The "dtls_srtp" media-encryption module: a DTLS handshake on the media
// sockets, certificate fingerprints checked against SDP, SRTP keys
// exported from the handshake and applied by a UDP helper at layer 20.
//
// A handshake is taken only from the peer the SDP negotiated, or the one
// ICE selected (the stream hands it over on every update); datagrams from
// anyone else never reach the DTLS server.
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/mediasec.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/dtls.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/srtp.h>
#include <base/udp.h>

#include <cstring>
#include <mutex>
#include <new>

namespace {

// Used both for listening to DTLS and for the SRTP helper on the same socket.
constexpr int kLayer = 20;
constexpr const char *kProfiles =
	"SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32:SRTP_AEAD_AES_128_GCM:SRTP_AEAD_AES_256_GCM";

// One context for the whole module: it holds the certificate whose fingerprint goes into the SDP,
// and each handshake uses it.
struct tls *g_tls = nullptr;

// Plain data, so zeroed memory is a valid start and no constructor runs. Each dtls_media holds a
// reference, which keeps the session alive until its last media is gone.
struct dtls_sess {
	struct sdp_session *sdp;
	bool offerer;
	menc_event_h *eventh;
	menc_error_h *errorh;
	void *arg;
};

struct dtls_media;

// One transport of a media, RTP or RTCP, with its own handshake and keys. The mutex guards tx and
// rx only; ready turns true once the keys have been exported and is not reset.
struct comp {
	struct dtls_media *ds = nullptr;
	struct dtls_sock *dtls_sock = nullptr;
	struct dtls_conn *tc = nullptr;
	std::mutex mtx; // the two contexts, for the helper's threads
	struct srtp *tx = nullptr;
	struct srtp *rx = nullptr;
	struct udp_helper *uh_srtp = nullptr;
	struct udp_sock *app_sock = nullptr;
	struct sa raddr = {};
	struct sa early = {}; // a handshake that came before the peer was known
	bool ready = false;
	bool is_rtp = false;
};

// The state of one media line. active means this side is the DTLS client, and mux means RTCP has
// no socket of its own, so only the first component runs a handshake.
struct dtls_media {
	struct dtls_sess *sess = nullptr;
	struct sdp_media *sdpm = nullptr;
	const struct stream *strm = nullptr;
	bool started = false;
	bool active = false;
	bool mux = false;
	struct comp compv[2];
};

const char *comp_name(const struct comp *c)
{
	return c->is_rtp ? "RTP" : "RTCP";
}

const char *media_name(const struct dtls_media *ds)
{
	return sdp_media_name(ds->sdpm);
}

// The helper goes first, because its handlers take c as their argument and use tx and rx. The
// application socket goes last, since the DTLS socket and the helper were set up on it.
void comp_release(struct comp *c)
{
	c->uh_srtp = static_cast<struct udp_helper *>(mem_deref(c->uh_srtp));
	c->tc = static_cast<struct dtls_conn *>(mem_deref(c->tc));
	c->dtls_sock = static_cast<struct dtls_sock *>(mem_deref(c->dtls_sock));
	{
		std::lock_guard g(c->mtx);
		c->tx = static_cast<struct srtp *>(mem_deref(c->tx));
		c->rx = static_cast<struct srtp *>(mem_deref(c->rx));
	}
	c->app_sock = static_cast<struct udp_sock *>(mem_deref(c->app_sock));
}

// The components go before the session, because their handlers report through ds->sess. The
// closing destructor call matches the placement new in media_handler().
void media_destructor(void *arg)
{
	auto *ds = static_cast<struct dtls_media *>(arg);
	comp_release(&ds->compv[0]);
	comp_release(&ds->compv[1]);
	mem_deref(ds->sdpm);
	mem_deref(ds->sess);
	ds->~dtls_media();
}

void sess_destructor(void *arg)
{
	auto *s = static_cast<struct dtls_sess *>(arg);
	mem_deref(s->sdp);
}

// Hands an error to the session's owner; the handler is optional.
void report(struct dtls_media *ds, int err)
{
	if (ds->sess->errorh)
		ds->sess->errorh(err, ds->sess->arg);
}

// The top two bits carry the RTP version, which is 2, so the first byte lies between 0x80 and
// 0xbf. DTLS and STUN packets start lower and fail the test.
bool is_rtp_or_rtcp(const struct mbuf *mb)
{
	return mbuf_get_left(mb) >= 1 && (mbuf_buf(mb)[0] & 0xc0) == 0x80;
}

// Encrypts in place on the way out. False passes the packet on, true with *err set ends the send,
// so a packet that could not be encrypted does not leave in the clear.
bool srtp_send_handler(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *c = static_cast<struct comp *>(arg);
	(void)dst;
	if (!is_rtp_or_rtcp(mb))
		return false;
	// Held during the whole encryption, since estab_handler() may replace and release the context
	// from another thread.
	std::lock_guard g(c->mtx);
	if (!c->tx)
		return false;
	// SRTCP has its own packet format and index, and on a shared socket both kinds come through
	// here.
	if (rtp_is_rtcp_packet(mb)) {
		const int e = srtcp_encrypt(c->tx, mb);
		if (e) {
			log_warning("srtp: srtcp_encrypt failed (%m)\n", e);
			*err = e;
			return true;
		}
	} else {
		const int e = srtp_encrypt(c->tx, mb);
		if (e) {
			log_warning("srtp: srtp_encrypt failed (%m)\n", e);
			*err = e;
			return true;
		}
	}
	return false;
}

// Decrypts in place, so that whoever gets the packet after a false return sees plain RTP or RTCP.
// True swallows a packet that failed authentication or decryption.
bool srtp_recv_handler(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *c = static_cast<struct comp *>(arg);
	(void)src;
	const size_t len = mbuf_get_left(mb);
	// A DTLS record header is 13 bytes long and its first byte lies in 20 to 63. Such a packet is
	// left for others to handle.
	if (len > 12 && mbuf_buf(mb)[0] >= 20 && mbuf_buf(mb)[0] <= 63) {
		log_info("srtp: received DTLS packet on SRTP socket\n");
		return false;
	}
	if (!is_rtp_or_rtcp(mb))
		return false;
	std::lock_guard g(c->mtx);
	if (!c->rx)
		return false;
	const bool rtcp = rtp_is_rtcp_packet(mb);
	const int e = rtcp ? srtcp_decrypt(c->rx, mb) : srtp_decrypt(c->rx, mb);
	if (e) {
		log_warning("srtp: recv: failed to decrypt %s-packet (%m)\n", rtcp ? "RTCP" : "RTP", e);
		return true;
	}
	return false;
}

// Key material length of the suites DTLS may negotiate; 0 for another.
size_t key_len(int suite)
{
	// Master key plus salt in bytes: 16 + 14 = 30 for the two SHA1 suites, 16 + 12 = 28 for
	// AES-128-GCM and 32 + 12 = 44 for AES-256-GCM.
	switch (suite) {
	case SRTP_AES_CM_128_HMAC_SHA1_32:
	case SRTP_AES_CM_128_HMAC_SHA1_80:
		return 30;
	case SRTP_AES_128_GCM:
		return 28;
	case SRTP_AES_256_GCM:
		return 44;
	default:
		return 0;
	}
}

// Passes both the media and the session, since SDP allows attributes such as setup and fingerprint
// at either level.
const char *remote_attr(const struct dtls_media *ds, const char *name)
{
	return sdp_media_session_rattr(ds->sdpm, ds->sess->sdp, name);
}

// The peer's certificate digest against the SDP fingerprint.
int verify_fingerprint(struct comp *c)
{
	struct dtls_media *ds = c->ds;
	const char *attr = remote_attr(ds, "fingerprint");
	struct pl hash = PL_INIT;
	// Larger than a SHA-256 digest, so a longer one can be decoded and then refused by name or
	// size.
	uint8_t sdp_md[64];
	size_t sdp_sz = sizeof(sdp_md);
	// A description without a fingerprint counts as an error: the handshake is then refused, not
	// accepted unverified.
	int err = attr ? sdp_fingerprint_decode(attr, &hash, sdp_md, &sdp_sz) : RV_ENOENT;
	if (!err && pl_strcasecmp(&hash, "sha-256")) {
		log_warning("dtls_srtp: unknown fingerprint '%r'\n", &hash);
		err = RV_EPROTO;
	}
	uint8_t md[32];
	if (!err) {
		err = tls_peer_fingerprint(c->tc, TLS_FINGERPRINT_SHA256, md, sizeof(md));
		if (err)
			log_warning("dtls_srtp: could not get DTLS fingerprint (%m)\n", err);
	}
	// The size is compared first, so memcmp() runs only when the SDP digest has the full 32 bytes.
	if (!err && (sdp_sz != sizeof(md) || std::memcmp(sdp_md, md, sizeof(md)))) {
		log_warning("dtls_srtp: %r fingerprint mismatch\n", &hash);
		log_info("SDP:  %w\n", sdp_md, sdp_sz);
		log_info("DTLS: %w\n", md, sizeof(md));
		err = RV_EPROTO;
	}
	if (err) {
		log_warning("dtls_srtp: could not verify remote fingerprint\n");
		return err;
	}
	log_info("dtls_srtp: verified %r fingerprint OK\n", &hash);
	return 0;
}

// Runs when a handshake is done and turns it into working SRTP: verify the peer, export the keys,
// build both contexts, swap them in, attach the helper, then tell the session. A failure before
// the swap is reported and leaves the existing contexts as they were.
void estab_handler(void *arg)
{
	auto *c = static_cast<struct comp *>(arg);
	struct dtls_media *ds = c->ds;
	log_debug("dtls_srtp: established: cipher=%s\n", tls_cipher_name(c->tc));

	// Comes before the key export, so no keys are taken from a peer whose certificate does not
	// match the SDP.
	if (verify_fingerprint(c)) {
		report(ds, RV_EPIPE);
		return;
	}

	enum srtp_suite suite = SRTP_AES_CM_128_HMAC_SHA1_80;
	uint8_t cli[SRTP_MAX_KEY_MATERIAL], srv[SRTP_MAX_KEY_MATERIAL];
	int err = tls_srtp_keyinfo(c->tc, &suite, cli, sizeof(cli), srv, sizeof(srv));
	if (err) {
		// The call would stay up without audio: tell the session.
		log_warning("dtls_srtp: could not get SRTP keyinfo (%m)\n", err);
		mem_secclean(cli, sizeof(cli));
		mem_secclean(srv, sizeof(srv));
		report(ds, err);
		return;
	}

	// From here on close_handler() no longer reports a closed connection as an error, and
	// comp_start() does nothing for this component.
	c->ready = true;
	log_info("dtls_srtp: ---> DTLS-SRTP complete (%s/%s) Profile=%s\n", media_name(ds), comp_name(c),
		srtp_suite_name(suite));

	const size_t len = key_len(suite);
	// Each side sends with its own write key. The client therefore sends with cli and receives
	// with srv, and the server the other way round.
	const uint8_t *txkey = ds->active ? cli : srv;
	const uint8_t *rxkey = ds->active ? srv : cli;
	struct srtp *tx = nullptr, *rx = nullptr;
	// An unknown suite has length 0 and is refused before a context is made with it.
	err = len ? 0 : RV_ENOTSUP;
	if (!err) {
		err = srtp_alloc(&tx, suite, txkey, len, 0);
		if (!err)
			err = srtp_alloc(&rx, suite, rxkey, len, 0);
		if (err)
			log_warning("srtp: srtp_alloc() failed (%m)\n", err);
	}
	// The contexts are set up by now, so the raw keys are wiped on success and failure alike.
	mem_secclean(cli, sizeof(cli));
	mem_secclean(srv, sizeof(srv));
	if (err) {
		// Either pointer may be null here, as when the first allocation failed. Neither context
		// has been shared yet, so no lock is needed.
		mem_deref(tx);
		mem_deref(rx);
		report(ds, err);
		return;
	}
	{
		// Both contexts change under one lock, so the packet handlers never see a new tx beside an
		// old rx.
		std::lock_guard g(c->mtx);
		mem_deref(c->tx);
		mem_deref(c->rx);
		c->tx = tx;
		c->rx = rx;
	}

	// Attached once, and only after the contexts are in place. A later handshake on this component
	// just swaps them under the same helper.
	if (!c->uh_srtp) {
		err = udp_register_helper(&c->uh_srtp, c->app_sock, kLayer, srtp_send_handler, srtp_recv_handler, c);
		if (err)
			log_warning("dtls_srtp: srtp_install: %m\n", err);
	}

	if (ds->sess->eventh) {
		// The event text names the media and the component, for example "audio,RTP".
		char buf[64];
		if (base_snprintf(buf, sizeof(buf), "%s,%s", media_name(ds), comp_name(c)) < 0)
			log_warning("dtls_srtp: failed to print secure event arguments\n");
		else
			ds->sess->eventh(0, buf, const_cast<struct stream *>(ds->strm), ds->sess->arg);
	}
}

// Media travel as SRTP beside the DTLS connection, so application data inside it is dropped.
void dtls_recv(struct mbuf *mb, void *arg)
{
	(void)mb;
	(void)arg;
}

// Clearing tc lets conn_handler() accept a new handshake. The SRTP contexts stay, so media go on
// after the peer closes DTLS; a close before the keys were exported is a failed handshake and is
// reported.
void close_handler(int err, void *arg)
{
	auto *c = static_cast<struct comp *>(arg);
	log_info("dtls_srtp: dtls-connection closed (%m)\n", err);
	c->tc = static_cast<struct dtls_conn *>(mem_deref(c->tc));
	if (!c->ready)
		report(c->ds, err);
}

// Decides whether an incoming handshake is accepted. The order of the checks matters: role first,
// then whether the peer is known, then whether it is the right one, and only then whether a
// connection exists, so a stranger's datagram cannot raise the error report below.
void conn_handler(const struct sa *peer, void *arg)
{
	auto *c = static_cast<struct comp *>(arg);
	struct dtls_media *ds = c->ds;
	log_info("dtls_srtp: %s: incoming DTLS connect from %J\n", media_name(ds), peer);
	if (ds->active) {
		log_warning("dtls_srtp: conn_handler: role is active\n");
		return;
	}
	if (!sa_isset(&c->raddr, SA_ALL)) {
		// The answer naming the peer may still be on its way: the
		// handshake waits for it (see accept_early()).
		c->early = *peer;
		return;
	}
	// SA_ALL compares address and port, so another port on the same host is dropped too.
	if (!sa_cmp(peer, &c->raddr, SA_ALL)) {
		log_warning("dtls_srtp: %s: DTLS from %J dropped: not the negotiated peer %J\n", media_name(ds), peer,
			&c->raddr);
		return;
	}
	if (c->tc) {
		log_warning("dtls_srtp: '%s' dtls already accepted (peer = %J)\n", media_name(ds), dtls_peer(c->tc));
		report(ds, RV_EPROTO);
		return;
	}
	const int err = dtls_accept(&c->tc, g_tls, c->dtls_sock, estab_handler, dtls_recv, close_handler, c);
	if (err)
		log_warning("dtls_srtp: dtls_accept failed (%m)\n", err);
}

// A handshake that arrived before the peer's address was known is taken
// once the address is known and it is the one.
void accept_early(struct comp *c)
{
	// Needs a held handshake, a known peer and a listening socket. If one is missing the held
	// address stays for a later call.
	if (!sa_isset(&c->early, SA_ALL) || !sa_isset(&c->raddr, SA_ALL) || !c->dtls_sock)
		return;
	// Copied and cleared before the call, so one held handshake is tried once; conn_handler()
	// still drops it when the address is not the negotiated one.
	const struct sa peer = c->early;
	sa_init(&c->early, AF_UNSPEC);
	conn_handler(&peer, c);
}

// Listens for DTLS on the component's socket (once), so that a handshake
// that comes before the answer is held rather than lost.
int comp_listen(struct comp *c)
{
	// A component without a socket, such as RTCP on a shared one, has nothing to listen on and
	// counts as success.
	if (!c->app_sock || c->dtls_sock)
		return 0;
	const int err = dtls_listen(&c->dtls_sock, nullptr, c->app_sock, 2, kLayer, conn_handler, c);
	if (err) {
		log_warning("dtls_srtp: dtls_listen failed (%m)\n", err);
		return err;
	}
	dtls_set_single(c->dtls_sock, true);
	return 0;
}

// As server it only makes sure the component listens; as client it also connects. Repeated calls
// do no harm: a component that is ready is skipped, and an existing connection is not opened
// twice.
int comp_start(struct comp *c, const struct sa *raddr)
{
	struct dtls_media *ds = c->ds;
	log_debug("dtls_srtp: component start: %s [raddr=%J]\n", comp_name(c), raddr);
	if (!c->app_sock || c->ready)
		return 0;
	int err = comp_listen(c);
	if (err)
		return err;
	if (sa_isset(raddr, SA_ALL) && ds->active && !c->tc) {
		log_info("dtls_srtp: '%s,%s' dtls connect to %J\n", media_name(ds), comp_name(c), raddr);
		err = dtls_connect(&c->tc, g_tls, c->dtls_sock, raddr, estab_handler, dtls_recv, close_handler, c);
		if (err)
			log_warning("dtls_srtp: dtls_connect() failed (%m)\n", err);
	}
	return err;
}

// Creates the session and puts the setup role and the certificate fingerprint into the SDP at
// session level. It keeps its own reference to sdp, which sess_destructor() drops.
int sess_alloc(struct menc_sess **sessp, struct sdp_session *sdp, bool offerer, menc_event_h *eventh,
	menc_error_h *errorh, void *arg)
{
	if (!sessp || !sdp)
		return RV_EINVAL;
	auto *s = static_cast<struct dtls_sess *>(mem_zalloc(sizeof(struct dtls_sess), sess_destructor));
	if (!s)
		return RV_ENOMEM;
	s->sdp = static_cast<struct sdp_session *>(mem_ref(sdp));
	s->offerer = offerer;
	s->eventh = eventh;
	s->errorh = errorh;
	s->arg = arg;
	// The offerer leaves the choice of role open with "actpass"; the answerer takes "active" and
	// so becomes the DTLS client.
	int err = sdp_session_set_lattr(sdp, true, "setup", offerer ? "actpass" : "active");
	if (!err)
		err = sdp_session_set_lattr(
			sdp, true, "fingerprint", "SHA-256 %H", dtls_print_sha256_fingerprint, g_tls);
	if (err) {
		mem_deref(s);
		return err;
	}
	*sessp = reinterpret_cast<struct menc_sess *>(s);
	return 0;
}

// Serves both the first setup and each later update of a media: a null *mp creates the state,
// otherwise the existing one gets new addresses. DTLS starts once the peer's setup attribute is
// known.
int media_handler(struct menc_media **mp, struct menc_sess *msess, struct rtp_sock *rtp, struct udp_sock *rtpsock,
	struct udp_sock *rtcpsock, const struct sa *raddr_rtp, const struct sa *raddr_rtcp, struct sdp_media *sdpm,
	const struct stream *strm)
{
	(void)rtp;
	if (!mp || !msess || !sdpm)
		return RV_EINVAL;
	auto *sess = reinterpret_cast<struct dtls_sess *>(msess);
	auto *ds = reinterpret_cast<struct dtls_media *>(*mp);
	if (!ds) {
		// The components hold a mutex, so the object needs real construction inside the zeroed
		// memory.
		void *mem = mem_zalloc(sizeof(struct dtls_media), media_destructor);
		if (!mem)
			return RV_ENOMEM;
		ds = new (mem) dtls_media;
		ds->sess = static_cast<struct dtls_sess *>(mem_ref(sess));
		ds->sdpm = static_cast<struct sdp_media *>(mem_ref(sdpm));
		ds->strm = strm;
		for (int i = 0; i < 2; ++i) {
			ds->compv[i].ds = ds;
			ds->compv[i].is_rtp = i == 0;
		}
		ds->compv[0].app_sock = static_cast<struct udp_sock *>(mem_ref(rtpsock));
		ds->compv[1].app_sock = static_cast<struct udp_sock *>(mem_ref(rtcpsock));
		int err = sdp_media_set_alt_protos(
			sdpm, 4, "RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVP", "UDP/TLS/RTP/SAVPF");
		// Listening starts before the answer is known; conn_handler() notes who called in the
		// meantime and accept_early() takes it up.
		if (!err)
			err = comp_listen(&ds->compv[0]);
		// With one shared socket a second listener would compete with the first for the same
		// datagrams.
		if (!err && rtcpsock != rtpsock)
			err = comp_listen(&ds->compv[1]);
		if (err) {
			// *mp is still unset here, and the destructor gives back whatever references were
			// taken so far.
			mem_deref(ds);
			return err;
		}
		*mp = reinterpret_cast<struct menc_media *>(ds);
	}

	ds->mux = !rtcpsock || rtcpsock == rtpsock;
	// The peer DTLS is taken from: the negotiated (or ICE-selected) one.
	if (raddr_rtp)
		ds->compv[0].raddr = *raddr_rtp;
	if (raddr_rtcp)
		ds->compv[1].raddr = *raddr_rtcp;

	if (const char *setup = remote_attr(ds, "setup")) {
		// Only a peer that is "active" makes this side the server. With "passive" or "actpass"
		// this side connects.
		ds->active = str_casecmp(setup, "active") != 0;
		if (!ds->started) {
			log_info("dtls_srtp: media=%s -- start DTLS %s\n", media_name(ds),
				ds->active ? "client" : "server");
			// A disabled media leaves started false, so a later update that enables it can still
			// start DTLS.
			if (sdp_media_has_media(sdpm)) {
				int err = comp_start(&ds->compv[0], &ds->compv[0].raddr);
				if (!err && !ds->mux)
					err = comp_start(&ds->compv[1], &ds->compv[1].raddr);
				if (err)
					return err;
				ds->started = true;
			}
		}
	}

	// Runs after the addresses were updated above, because the held handshake is compared with
	// them.
	if (!ds->active) {
		accept_early(&ds->compv[0]);
		if (!ds->mux)
			accept_early(&ds->compv[1]);
	}

	// Refuses a peer whose fingerprint uses another hash, since verify_fingerprint() compares
	// SHA-256 digests only. The null arguments ask just for the hash name.
	if (const char *fp = remote_attr(ds, "fingerprint")) {
		struct pl hash = PL_INIT;
		if (sdp_fingerprint_decode(fp, &hash, nullptr, nullptr) || pl_strcasecmp(&hash, "SHA-256")) {
			log_info("dtls_srtp: unsupported fingerprint hash `%r'\n", &hash);
			return RV_EPROTO;
		}
		return sdp_media_set_lattr(
			sdpm, true, "fingerprint", "SHA-256 %H", dtls_print_sha256_fingerprint, g_tls);
	}
	return 0;
}

struct menc kMenc = {LE_INIT, "dtls_srtp", "UDP/TLS/RTP/SAVPF", true, sess_alloc, media_handler, nullptr};

} // namespace

// Print callback for %H that writes the certificate digest as colon-separated hex pairs, such as
// "0A:FF:...". The 32 bytes give 32 * 2 + 31 = 95 characters, and the first print error ends the
// loop.
int dtls_print_sha256_fingerprint(struct base_print_target *pt, const void *arg)
{
	const auto *tls = static_cast<const struct tls *>(arg);
	if (!tls)
		return RV_EINVAL;
	uint8_t md[32];
	int err = tls_fingerprint(tls, TLS_FINGERPRINT_SHA256, md, sizeof(md));
	for (size_t i = 0; !err && i < sizeof(md); ++i)
		err = base_hprintf(pt, "%s%02X", i ? ":" : "", md[i]);
	return err;
}

// Lends the module's context without taking a reference. It is null before the module starts and
// after it closes.
struct tls *dtls_srtp_context(void)
{
	return g_tls;
}

// Builds the DTLS context step by step and registers the encryption last, so a failed start leaves
// nothing registered.
int dtls_srtp_module_init(void)
{
	int err = tls_alloc(&g_tls, TLS_METHOD_DTLS, nullptr, nullptr);
	if (err) {
		log_warning("dtls_srtp: failed to create DTLS context (%m)\n", err);
		return err;
	}
	// The default curve, for a configuration without dtls_srtp_use_ec.
	char curve[64] = "prime256v1";
	(void)conf_get_str(conf_cur(), "dtls_srtp_use_ec", curve, sizeof(curve));
	log_info("dtls_srtp: use %s for elliptic curve cryptography\n", curve);
	err = tls_set_selfsigned_ec(g_tls, "dtls@engine", curve);
	if (err) {
		log_warning("dtls_srtp: failed to self-sign ec-certificate (%m)\n", err);
		goto fail;
	}
	// Peers use self-signed certificates, so no chain can vouch for them. The check of identity is
	// verify_fingerprint() after the handshake.
	tls_set_verify_client_trust_all(g_tls);
	err = tls_set_srtp(g_tls, kProfiles);
	if (err) {
		log_warning("dtls_srtp: failed to enable SRTP profile (%m)\n", err);
		goto fail;
	}
	menc_register(uacore_mencl(), &kMenc);
	log_debug("DTLS-SRTP ready with profiles %s\n", kProfiles);
	return 0;
fail:
	g_tls = static_cast<struct tls *>(mem_deref(g_tls));
	return err;
}

int dtls_srtp_module_close(void)
{
	// Unregistered before the context is dropped, because new sessions and handshakes read g_tls.
	menc_unregister(&kMenc);
	g_tls = static_cast<struct tls *>(mem_deref(g_tls));
	return 0;
}
