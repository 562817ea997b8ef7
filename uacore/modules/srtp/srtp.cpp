// The "srtp" media-encryption module: keys in SDP crypto attributes, SRTP
// on a stream's sockets through UDP helpers at layer 10.
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/mediasec.h>
#include <uacore/uacore.h>

#include <base/base64.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/rand.h>
#include <base/rtp.h>
#include <base/sa.h>
#include <base/sdp.h>
#include <base/srtp.h>
#include <base/tmr.h>
#include <base/udp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Negotiates SRTP keys for a media stream through SDP and encrypts and decrypts its packets as
// they pass the UDP sockets. media_handler creates the media state on its first call and then
// weighs the session's mode, the remote profile and the crypto attributes of both sides to choose
// SRTP, plain RTP or the end of the call. Usable remote keys go through crypto_handler, which
// builds the two SRTP contexts and writes our own attribute in reply. send_handler and
// recv_handler use these contexts under one mutex per direction, steered by atomic flags that the
// negotiation sets.
enum class Mode { optional, mandatory, offer, accept };

constexpr int kLayer = 10;
constexpr size_t kKeyMaterial = 44;
constexpr const char *kDefaultSuite = "AES_CM_128_HMAC_SHA1_80";

struct sdes_sess {
	menc_event_h *eventh;
	menc_error_h *errorh;
	void *arg;
	Mode mode;
	bool offerer;
};

// Holds a mutex and atomics, so it is constructed in place over reference-counted memory and its
// destructor is run by hand in media_destructor. The null defaults let a half-built object be
// released at any step of media_first.
struct sdes_media {
	struct sdes_sess *sess = nullptr;
	uint8_t key_tx[SRTP_MAX_KEY_MATERIAL] = {};
	uint8_t key_rx[SRTP_MAX_KEY_MATERIAL] = {};
	std::mutex tx_mtx;
	std::mutex rx_mtx;
	struct srtp *tx = nullptr; // under tx_mtx
	struct srtp *rx = nullptr; // under rx_mtx
	std::atomic<bool> use_srtp{false};
	std::atomic<bool> got_sdp{false};
	std::atomic<bool> ending{false};
	bool answered_once = false;
	struct tmr tmr = {};
	// Points at a string constant (the default or a name in kSuites), so it is not owned and
	// outlives the attribute text it was matched against.
	const char *suite = kDefaultSuite;
	struct udp_sock *rtpsock = nullptr;
	struct udp_sock *rtcpsock = nullptr;
	struct udp_helper *uh_rtp = nullptr;
	struct udp_helper *uh_rtcp = nullptr;
	struct sdp_media *sdpm = nullptr;
	const struct stream *strm = nullptr;
};

struct suite_row {
	const char *name;
	int suite;
};

// The suites taken from a peer, with the transform's numbers.
const suite_row kSuites[] = {
	{"AES_CM_128_HMAC_SHA1_32", SRTP_AES_CM_128_HMAC_SHA1_32},
	{"AES_CM_128_HMAC_SHA1_80", SRTP_AES_CM_128_HMAC_SHA1_80},
	{"AEAD_AES_128_GCM", SRTP_AES_128_GCM},
	{"AEAD_AES_256_GCM", SRTP_AES_256_GCM},
};

// The match ignores case, and the row returned is static, so callers may keep its name pointer.
const suite_row *suite_find(const struct pl *name)
{
	for (const auto &r : kSuites) {
		if (!pl_strcasecmp(name, r.name))
			return &r;
	}
	return nullptr;
}

const suite_row *suite_find(const char *name)
{
	struct pl pl;
	pl_set_str(&pl, name);
	return suite_find(&pl);
}

size_t key_len_of(const char *suite)
{
	const suite_row *r = suite_find(suite);
	return r ? srtp_suite_keylen(r->suite) : 0;
}

const char *media_name(const struct sdes_media *st)
{
	return sdp_media_name(st->sdpm);
}

// Waits for a packet that is being encrypted to finish; packets that arrive while the lock is held
// are dropped by send_handler, not queued.
void drop_tx(struct sdes_media *st)
{
	std::lock_guard g(st->tx_mtx);
	st->tx = static_cast<struct srtp *>(mem_deref(st->tx));
}

void drop_rx(struct sdes_media *st)
{
	std::lock_guard g(st->rx_mtx);
	st->rx = static_cast<struct srtp *>(mem_deref(st->rx));
}

// The timer and the helpers go first, since both carry st as their argument; the sockets and
// contexts they rely on follow. The key bytes are wiped before the memory is given back.
void media_destructor(void *arg)
{
	auto *st = static_cast<struct sdes_media *>(arg);
	tmr_cancel(&st->tmr);
	mem_deref(st->uh_rtp);
	mem_deref(st->uh_rtcp);
	mem_deref(st->rtpsock);
	mem_deref(st->rtcpsock);
	mem_deref(st->sdpm);
	drop_tx(st);
	drop_rx(st);
	mem_secclean(st->key_tx, sizeof(st->key_tx));
	mem_secclean(st->key_rx, sizeof(st->key_rx));
	mem_deref(st->sess);
	st->~sdes_media();
}

// Looks at the top two bits of the first byte, the RTP version, which must be 2. For example 0x80
// and 0x90 both give 0x80 and match, while a STUN request starting with 0x00 gives 0 and passes
// through the handlers untouched.
bool is_rtp_or_rtcp(const struct mbuf *mb)
{
	return mbuf_get_left(mb) >= 1 && (mbuf_buf(mb)[0] & 0xc0) == 0x80;
}

// Returning true takes the packet off the socket's path, so it is not sent; false lets it go on,
// encrypted in place or, when SRTP is off, as it was.
bool send_handler(int *err, struct sa *dst, struct mbuf *mb, void *arg)
{
	auto *st = static_cast<struct sdes_media *>(arg);
	(void)dst;
	if (st->ending)
		return true;
	if (!st->use_srtp || !is_rtp_or_rtcp(mb))
		return false;
	// The sending thread never waits here: while a context is being replaced, the packet is
	// dropped.
	std::unique_lock lk(st->tx_mtx, std::try_to_lock);
	if (!lk.owns_lock()) {
		*err = 1;
		return true;
	}
	// SRTP is on but has no context, as in the middle of a re-key. The packet is held back so that
	// it does not leave unencrypted.
	if (!st->tx) {
		log_warning("srtp: srtp_tx not ready\n");
		*err = RV_EBUSY;
		return true;
	}
	const bool rtcp = rtp_is_rtcp_packet(mb);
	const size_t len = mbuf_get_left(mb);
	const int e = rtcp ? srtcp_encrypt(st->tx, mb) : srtp_encrypt(st->tx, mb);
	if (e) {
		log_warning("srtp: failed to encrypt %s-packet with %zu bytes (%m)\n", rtcp ? "RTCP" : "RTP", len, e);
		*err = e;
		return true;
	}
	return false;
}

bool recv_handler(struct sa *src, struct mbuf *mb, void *arg)
{
	auto *st = static_cast<struct sdes_media *>(arg);
	(void)src;
	// Until a remote port is known, it is not settled whether packets should be plain or
	// encrypted, so everything that arrives is dropped.
	if (!st->got_sdp || st->ending)
		return true;
	if (!st->use_srtp || !is_rtp_or_rtcp(mb))
		return false;
	std::unique_lock lk(st->rx_mtx, std::try_to_lock);
	if (!lk.owns_lock())
		return true;
	if (!st->rx) {
		log_warning("srtp: srtp_rx not ready (%m)\n", RV_EBUSY);
		return true;
	}
	const bool rtcp = rtp_is_rtcp_packet(mb);
	const size_t len = mbuf_get_left(mb);
	const int e = rtcp ? srtcp_decrypt(st->rx, mb) : srtp_decrypt(st->rx, mb);
	if (e) {
		log_warning(rtcp ? "srtp: failed to decrypt RTCP packet with %zu bytes (%m)\n"
				 : "srtp: failed to decrypt RTP packet with %zu bytes (%m)\n",
			len, e);
		return true;
	}
	return false;
}

// Our attribute: the first bytes of the TX key material for the suite.
int write_attr(struct sdes_media *st, uint32_t tag)
{
	// key_tx holds 44 random bytes whatever the suite, and only the length the suite needs is
	// published. The buffer has room for all of them: 44 bytes make 60 base64 characters.
	const size_t len = key_len_of(st->suite);
	char key[64];
	size_t olen = sizeof(key);
	int err = base64_encode(st->key_tx, len, key, &olen);
	if (!err)
		err = sdes_encode_crypto(st->sdpm, tag, st->suite, key, olen);
	mem_secclean(key, sizeof(key));
	return err;
}

int new_tx_key(struct sdes_media *st)
{
	return rand_bytes(st->key_tx, kKeyMaterial);
}

bool has_local_crypto(const struct sdes_media *st)
{
	return sdp_media_lattr_apply(
		       st->sdpm, "crypto", [](const char *, const char *, void *) { return true; }, nullptr) != nullptr;
}

bool has_remote_crypto(const struct sdes_media *st)
{
	return sdp_media_rattr(st->sdpm, "crypto") != nullptr;
}

// One remote attribute; true when taken.
bool crypto_handler(const char *name, const char *value, void *arg)
{
	// Returning false makes the walk over the remote attributes try the next one, so an unknown
	// suite or an undecodable key does not end the search. On acceptance our own attribute is
	// written with the tag of the one taken, which ties the answer to that offer line.
	auto *st = static_cast<struct sdes_media *>(arg);
	(void)name;
	struct crypto c;
	if (sdes_decode_crypto(&c, value))
		return false;
	if (pl_strcmp(&c.key_method, "inline"))
		return false;
	const suite_row *row = suite_find(&c.suite);
	if (!row)
		return false;

	{
		// A receive context is bound to its suite, so a change of suite drops it here and it is
		// made again further down.
		std::lock_guard g(st->rx_mtx);
		if (st->rx && std::strcmp(row->name, st->suite)) {
			log_info("srtp (%s-rx): cipher suite changed from %s to %r\n", media_name(st), st->suite,
				&c.suite);
			st->rx = static_cast<struct srtp *>(mem_deref(st->rx));
		}
	}
	st->suite = row->name;

	uint8_t key[SRTP_MAX_KEY_MATERIAL];
	size_t olen = sizeof(key);
	if (c.key_info.l > 64 || base64_decode(c.key_info.p, c.key_info.l, key, &olen)) {
		mem_secclean(key, sizeof(key));
		return false;
	}
	const size_t want = srtp_suite_keylen(row->suite);
	// olen went in as the buffer's capacity and came back as the decoded length; only an exact
	// match with the suite's key length builds contexts.
	if (olen == want) {
		{
			std::lock_guard g(st->rx_mtx);
			// The receive context is dropped only when the key differs. A repeated offer with the
			// same key keeps it, and with it the rollover and replay state of the running stream.
			if (st->rx && mem_seccmp(st->key_rx, key, want)) {
				log_info("srtp: %s: re-keying in progress\n", media_name(st));
				st->rx = static_cast<struct srtp *>(mem_deref(st->rx));
			}
			std::memcpy(st->key_rx, key, want);
		}
		mem_secclean(key, sizeof(key));
		{
			// An existing send context is kept across new offers, so its packet index runs on
			// under the same key; it is made anew only after drop_tx.
			std::lock_guard g(st->tx_mtx);
			if (!st->tx) {
				const int err = srtp_alloc(&st->tx, row->suite, st->key_tx, want, 0);
				if (err) {
					log_warning("srtp: srtp_alloc TX failed (%m)\n", err);
					return false;
				}
			}
		}
		{
			std::lock_guard g(st->rx_mtx);
			if (!st->rx) {
				const int err = srtp_alloc(&st->rx, row->suite, st->key_rx, want, 0);
				if (err) {
					log_warning("srtp: srtp_alloc RX failed (%m)\n", err);
					return false;
				}
			}
		}
		// Set last, once both contexts exist, so that the packet handlers do not start to demand
		// SRTP before it can work.
		st->use_srtp = true;
		log_info("srtp: %s: SRTP is Enabled (cryptosuite=%s)\n", media_name(st), st->suite);
		if (st->sess->eventh) {
			char buf[64];
			if (base_snprintf(buf, sizeof(buf), "%s,%s", media_name(st), st->suite) < 0)
				log_warning("srtp: failed to print secure event arguments\n");
			else
				st->sess->eventh(0, buf, const_cast<struct stream *>(st->strm), st->sess->arg);
		}
	} else {
		mem_secclean(key, sizeof(key));
		log_warning("srtp: %s: %s: srtp keylen is %u (should be %zu)\n", media_name(st), st->suite,
			static_cast<unsigned>(olen), want);
	}

	(void)write_attr(st, c.tag);
	return true;
}

bool try_remote_keys(struct sdes_media *st)
{
	if (sdp_media_rattr_apply(st->sdpm, "crypto", crypto_handler, st))
		return true;
	log_warning("srtp: no valid a=crypto attribute from remote peer\n");
	return false;
}

// Runs from a zero-delay timer, so the error reaches the session's handler after media_handler has
// returned to its caller.
void ending_timeout(void *arg)
{
	auto *st = static_cast<struct sdes_media *>(arg);
	if (st->sess->errorh)
		st->sess->errorh(RV_EPROTO, st->sess->arg);
}

// The contexts go before the flag: in between, packets are dropped for want of a context instead
// of slipping out plain while SRTP still counts as on. The new key keeps a later return to SRTP
// from starting a fresh context on the old key, which would repeat its keystream.
void srtp_off(struct sdes_media *st)
{
	drop_tx(st);
	drop_rx(st);
	st->use_srtp = false;
	(void)new_tx_key(st);
	log_info("srtp: %s: SRTP is Disabled (plain RTP)\n", media_name(st));
}

void sess_destructor(void *) {}

// The mode is a template argument because the table's handlers share one signature with no room
// for it; each mode gets its own function. Optional mode stores no error handler, as it does not
// end a call over missing keys.
template <Mode M>
int sess_alloc(struct menc_sess **sessp, struct sdp_session *sdp, bool offerer, menc_event_h *eventh,
	menc_error_h *errorh, void *arg)
{
	(void)sdp;
	if (!sessp)
		return RV_EINVAL;
	auto *s = static_cast<struct sdes_sess *>(mem_zalloc(sizeof(struct sdes_sess), sess_destructor));
	if (!s)
		return RV_ENOMEM;
	s->eventh = eventh;
	s->errorh = M == Mode::optional ? nullptr : errorh;
	s->arg = arg;
	s->mode = M;
	s->offerer = offerer;
	*sessp = reinterpret_cast<struct menc_sess *>(s);
	return 0;
}

int media_first(struct sdes_media **stp, struct sdes_sess *sess, struct udp_sock *rtpsock, struct udp_sock *rtcpsock,
	struct sdp_media *sdpm, const struct stream *strm)
{
	void *mem = mem_zalloc(sizeof(struct sdes_media), media_destructor);
	if (!mem)
		return RV_ENOMEM;
	// Construction must come before anything that can fail, because the error path below releases
	// st through media_destructor.
	auto *st = new (mem) sdes_media;
	tmr_init(&st->tmr);
	st->sess = static_cast<struct sdes_sess *>(mem_ref(sess));
	st->sdpm = static_cast<struct sdp_media *>(mem_ref(sdpm));
	st->strm = strm;
	int err = 0;
	// The alternative profiles let a remote description with another RTP profile still match this
	// media line.
	if (!std::strcmp(sdp_media_proto(sdpm), "RTP/AVP") || sess->mode == Mode::offer)
		err = sdp_media_set_alt_protos(sdpm, 4, "RTP/AVP", "RTP/AVPF", "RTP/SAVP", "RTP/SAVPF");
	if (!err && rtpsock) {
		st->rtpsock = static_cast<struct udp_sock *>(mem_ref(rtpsock));
		err = udp_register_helper(&st->uh_rtp, rtpsock, kLayer, send_handler, recv_handler, st);
	}
	// When RTP and RTCP share one socket, a single helper serves both, since the handlers tell the
	// two apart packet by packet.
	if (!err && rtcpsock && rtcpsock != rtpsock) {
		st->rtcpsock = static_cast<struct udp_sock *>(mem_ref(rtcpsock));
		err = udp_register_helper(&st->uh_rtcp, rtcpsock, kLayer, send_handler, recv_handler, st);
	}
	if (!err)
		err = new_tx_key(st);
	if (err) {
		mem_deref(st);
		return err;
	}
	*stp = st;
	return 0;
}

// Called again for every SDP step of the same media; only the first call, with *mp null, creates
// the state. A non-zero remote port marks that a remote description has been applied.
int media_handler(struct menc_media **mp, struct menc_sess *msess, struct rtp_sock *rtp, struct udp_sock *rtpsock,
	struct udp_sock *rtcpsock, const struct sa *raddr_rtp, const struct sa *raddr_rtcp, struct sdp_media *sdpm,
	const struct stream *strm)
{
	(void)rtp;
	(void)raddr_rtp;
	(void)raddr_rtcp;
	if (!mp || !msess || !sdpm)
		return RV_EINVAL;
	auto *sess = reinterpret_cast<struct sdes_sess *>(msess);
	auto *st = reinterpret_cast<struct sdes_media *>(*mp);
	if (!st) {
		const int err = media_first(&st, sess, rtpsock, rtcpsock, sdpm, strm);
		if (err)
			return err;
		*mp = reinterpret_cast<struct menc_media *>(st);
	}

	const bool remote_port = sdp_media_rport(sdpm) != 0;
	if (remote_port)
		st->got_sdp = true;

	// Optional mode does not fail for want of keys: it takes the remote ones if it can, and
	// otherwise leaves its own attribute with tag 1 in the SDP.
	if (sess->mode == Mode::optional) {
		if (has_remote_crypto(st)) {
			if (!try_remote_keys(st))
				return write_attr(st, 1);
			return 0;
		}
		return write_attr(st, 1);
	}

	if (remote_port) {
		const char *proto = sdp_media_proto(sdpm);
		const bool secure = !str_casecmp(proto, "RTP/SAVP") || !str_casecmp(proto, "RTP/SAVPF");
		// Read before try_remote_keys, which may itself write the local attribute and would make
		// this true.
		const bool local = has_local_crypto(st);
		const bool first_answer = !sess->offerer && !st->answered_once;
		st->answered_once = true;
		if (has_remote_crypto(st)) {
			// Keys count if the profile is secure, if we have published keys, or if this is our
			// first answer. An RTP/AVP answer with keys to our offer without any meets none of
			// these and is ignored.
			if (secure || local || first_answer) {
				// An attribute with a key of the wrong length also counts as taken, so the flag is
				// checked too.
				if (try_remote_keys(st) && st->use_srtp)
					return 0;
			} else {
				log_info("srtp: %s: keys in an answer to a plain offer ignored\n", media_name(st));
			}
		}
		// A secure description that brings no new usable keys keeps running on the contexts
		// already in place.
		if (secure && st->use_srtp)
			return 0;
		if (secure) {
			log_warning("srtp: %s: %s without usable keys, ending the call\n", media_name(st), proto);
			// From here both packet handlers swallow everything, so no media flows while the error
			// is on its way.
			st->ending = true;
			tmr_start(&st->tmr, 0, ending_timeout, st);
			return 0;
		}
		if (st->use_srtp)
			srtp_off(st);
		sdp_media_del_lattr(sdpm, "crypto");
		return 0;
	}

	// No remote side yet, so this prepares an offer. Accept mode offers no keys, and an attribute
	// already written stays as it is.
	if (sess->mode == Mode::accept || has_local_crypto(st))
		return 0;
	return write_attr(st, 1);
}

// Replaces only our sending key. Walking the remote attributes again rebuilds the send context and
// publishes the new key, while the receive context survives because the remote key has not
// changed.
int txrekey_handler(struct menc_media *m)
{
	auto *st = reinterpret_cast<struct sdes_media *>(m);
	if (!st)
		return RV_EINVAL;
	drop_tx(st);
	int err = new_tx_key(st);
	if (err)
		return err;
	if ((st->sess->mode == Mode::optional || st->use_srtp) && has_remote_crypto(st)) {
		if (!sdp_media_rattr_apply(st->sdpm, "crypto", crypto_handler, st))
			log_warning("srtp: no valid a=crypto attribute from remote peer\n");
	}
	return 0;
}

// The rows differ in name, profile and mode only. Their names repeat srtp_menc_ids by hand, and
// srtp_module_close counts down from the last index, 4, so a new row touches all three places.
struct menc kMencs[5] = {
	{LE_INIT, "srtp", "RTP/AVP", false, sess_alloc<Mode::optional>, media_handler, txrekey_handler},
	{LE_INIT, "srtp-mand", "RTP/SAVP", false, sess_alloc<Mode::mandatory>, media_handler, txrekey_handler},
	{LE_INIT, "srtp-mandf", "RTP/SAVPF", false, sess_alloc<Mode::mandatory>, media_handler, txrekey_handler},
	{LE_INIT, "srtp-offer", "RTP/SAVP", false, sess_alloc<Mode::offer>, media_handler, txrekey_handler},
	{LE_INIT, "srtp-accept", "RTP/AVP", false, sess_alloc<Mode::accept>, media_handler, txrekey_handler},
};

} // namespace

const char *const srtp_menc_ids[5] = {"srtp", "srtp-mand", "srtp-mandf", "srtp-offer", "srtp-accept"};

bool srtp_menc_is_sdes(const char *id)
{
	if (!id)
		return false;
	for (const char *s : srtp_menc_ids) {
		if (!str_casecmp(id, s))
			return true;
	}
	return false;
}

int srtp_module_init(void)
{
	for (auto &m : kMencs)
		menc_register(uacore_mencl(), &m);
	return 0;
}

int srtp_module_close(void)
{
	for (int i = 4; i >= 0; --i)
		menc_unregister(&kMencs[i]);
	return 0;
}
