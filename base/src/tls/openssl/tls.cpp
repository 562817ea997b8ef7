/*
 * Manages OpenSSL contexts, their certificates and the rules by which a peer's certificate is
 * accepted. tls_alloc() creates the main context, the setters then load trust and identity into
 * it, and tls_add_certf() adds further contexts chosen by the host name a client asks for.
 * Verification is set up per connection before its handshake. OpenSSL then calls the verify
 * handlers here, which find the connection data through one ex data index and there read pins and
 * record refusals.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/list.h>
#include <base/mem.h>
#include <base/pl.h>
#include <base/rand.h>
#include <base/sa.h>
#include <base/tls.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>

#include "tls_int.h"

// A certificate for one host with its own context. It is linked into the list of its tls object
// and its destructor unlinks it, so releasing it also removes it. owner is only compared, never
// followed.
struct tls_cert {
	struct le le;
	SSL_CTX *ctx;
	char *host;
	const void *owner; // who added it (tls_rm_certf)
};

namespace {

constexpr long kValidBefore = 31536000; // 365 days
constexpr long kValidAfter = 315360000; // 3650 days
const unsigned char kSidCtx[] = "rovuzo";

// Keeps a write to a closed connection from ending the process; the write fails with an error
// instead. It installs itself again because some systems reset a handler once it has run.
void sigpipe_handler(int sig)
{
	(void)sig;
	(void)std::signal(SIGPIPE, sigpipe_handler);
}

int password_cb(char *buf, int size, int rwflag, void *userdata)
{
	(void)rwflag;
	const struct tls *tls = static_cast<const struct tls *>(userdata);
	dbg_printf(DBG_NOTICE, "tls: password callback\n");
	if (!tls || !tls->pass || size <= 0)
		return 0;
	const size_t len = std::strlen(tls->pass);
	// The terminator is copied too, so a password needs len + 1 bytes. One that does not fit gives
	// 0 rather than a shortened password, and loading the key then fails.
	if (len >= static_cast<size_t>(size))
		return 0;
	std::memcpy(buf, tls->pass, len + 1);
	return static_cast<int>(len);
}

// Never prompts: a key read without a password must not be encrypted.
int no_password_cb(char *, int, int, void *)
{
	return 0;
}

// Context initialiser shared by tls_alloc() and tls_add_certf().
int ctx_init(SSL_CTX **ctxp, int method, const char *keyfile, const char *pwd, struct tls *tls)
{
	SSL_CTX *ctx;

	switch (method) {
	case TLS_METHOD_DTLS:
		ctx = SSL_CTX_new(DTLS_method());
		break;
	case TLS_METHOD_TLS:
		ctx = SSL_CTX_new(TLS_method());
		if (ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
			SSL_CTX_free(ctx);
			ctx = nullptr;
		}
		break;
	default:
		dbg_printf(DBG_WARNING, "tls: tls method %d not supported\n", method);
		return RV_ENOSYS;
	}
	if (!ctx) {
		ERR_clear_error();
		return RV_ENOMEM;
	}

	if (keyfile) {
		// The callback must be in place before the key is read. It takes the password from the tls
		// object, so a password without such an object cannot be used.
		if (pwd && tls) {
			tls->pass = static_cast<char *>(mem_deref(tls->pass));
			if (str_dup(&tls->pass, pwd)) {
				SSL_CTX_free(ctx);
				return RV_ENOMEM;
			}
			SSL_CTX_set_default_passwd_cb(ctx, password_cb);
			SSL_CTX_set_default_passwd_cb_userdata(ctx, tls);
		} else {
			SSL_CTX_set_default_passwd_cb(ctx, no_password_cb);
		}

		int r = SSL_CTX_use_certificate_chain_file(ctx, keyfile);
		if (r <= 0) {
			dbg_printf(DBG_WARNING, "tls: Can't read certificate file: %s (%d)\n", keyfile, r);
			ERR_clear_error();
			SSL_CTX_free(ctx);
			return RV_EINVAL;
		}
		// The same PEM file supplies the chain and the key. With the certificate loaded first,
		// OpenSSL also checks here that the key belongs to it.
		r = SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM);
		if (r <= 0) {
			dbg_printf(DBG_WARNING, "tls: Can't read key file: %s (%d)\n", keyfile, r);
			ERR_clear_error();
			SSL_CTX_free(ctx);
			return RV_EINVAL;
		}
	}

	*ctxp = ctx;
	return 0;
}

void tls_destructor(void *arg)
{
	struct tls *tls = static_cast<struct tls *>(arg);

	if (tls->ctx) {
		// Freeing the context drops its cached sessions and would call the remove callback on an
		// object already being torn down, so both callbacks are taken off first.
		SSL_CTX_sess_set_new_cb(tls->ctx, nullptr);
		SSL_CTX_sess_set_remove_cb(tls->ctx, nullptr);
		SSL_CTX_free(tls->ctx);
	}
	X509_free(tls->cert);
	hash_flush(tls->reuse_ht);
	mem_deref(tls->reuse_ht);
	// Overwrites the password before its memory is given back.
	if (tls->pass)
		mem_secclean(tls->pass, std::strlen(tls->pass));
	mem_deref(tls->pass);
	list_flush(&tls->certs);
}

void cert_destructor(void *arg)
{
	struct tls_cert *uc = static_cast<struct tls_cert *>(arg);
	list_unlink(&uc->le);
	// Drops this entry's reference only; connections that sni_handler() moved to the context hold
	// their own.
	SSL_CTX_free(uc->ctx);
	mem_deref(uc->host);
}

void log_verify_error(const char *fn, X509_STORE_CTX *ctx)
{
	const int err = X509_STORE_CTX_get_error(ctx);
	dbg_printf(DBG_WARNING, "tls: %s: err          = %d\n", fn, err);
	dbg_printf(DBG_WARNING, "tls: %s: error_string = %s\n", fn, X509_verify_cert_error_string(err));
	dbg_printf(DBG_WARNING, "tls: %s: depth        = %d\n", fn, X509_STORE_CTX_get_error_depth(ctx));
}

// The system's verdict on a chain for a host name: the system CA store
// (OpenSSL's default paths), server purpose, the host name checked, nothing
// fetched from the network.
bool system_trust(X509 *leaf, STACK_OF(X509) * untrusted, const char *host)
{
	bool ok = false;
	X509_STORE *store = X509_STORE_new();
	STACK_OF(X509) *chain = sk_X509_new_null();
	X509_STORE_CTX *vctx = X509_STORE_CTX_new();

	if (!store || !chain || !vctx)
		goto out;
	if (X509_STORE_set_default_paths(store) != 1)
		goto out;

	for (int i = 0; untrusted && i < sk_X509_num(untrusted); ++i) {
		X509 *c = sk_X509_value(untrusted, i);
		// The leaf is passed on its own, so its copy is left out. The stack only borrows the
		// certificates, which is why the stack alone is freed below.
		if (X509_cmp(c, leaf) == 0)
			continue;
		if (!sk_X509_push(chain, c))
			goto out;
	}

	if (X509_STORE_CTX_init(vctx, store, leaf, chain) != 1)
		goto out;
	{
		// The block ends the scope of param before the out label, since C++ does not let a goto
		// jump past an initialisation into its scope.
		X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(vctx);
		X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
		if (X509_VERIFY_PARAM_set1_host(param, host, 0) != 1)
			goto out;
		if (X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER) != 1)
			goto out;
	}
	ok = X509_verify_cert(vctx) == 1;

out:
	X509_STORE_CTX_free(vctx);
	sk_X509_free(chain);
	X509_STORE_free(store);
	// Leftover entries in the error queue would mislead the next SSL_get_error() of the handshake
	// in which this runs.
	ERR_clear_error();
	return ok;
}

// A certificate without subjectAltName whose subject common name is the
// expected IP address.
bool cn_is_expected_ip(X509 *leaf, X509_STORE_CTX *ctx)
{
	// A certificate with any subjectAltName is judged by that alone, so the common name is not
	// consulted.
	if (!leaf || X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0)
		return false;

	char *ipasc = X509_VERIFY_PARAM_get1_ip_asc(X509_STORE_CTX_get0_param(ctx));
	if (!ipasc)
		return false;
	struct sa expected;
	const bool have = sa_set_str(&expected, ipasc, 0) == 0;
	OPENSSL_free(ipasc);
	if (!have)
		return false;

	const X509_NAME *name = X509_get_subject_name(leaf);
	bool match = false;
	for (int i = -1; !match;) {
		i = X509_NAME_get_index_by_NID(name, NID_commonName, i);
		if (i < 0)
			break;
		const ASN1_STRING *d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
		unsigned char *utf8 = nullptr;
		const int len = ASN1_STRING_to_UTF8(&utf8, d);
		if (len < 0)
			continue;
		struct sa cn;
		// The length test refuses a name with a zero byte inside, of which only the front part
		// would be compared. Both sides are parsed as addresses, so different spellings of one
		// address match.
		if (std::strlen(reinterpret_cast<char *>(utf8)) == static_cast<size_t>(len) &&
			sa_set_str(&cn, reinterpret_cast<char *>(utf8), 0) == 0 && sa_cmp(&expected, &cn, SA_ADDR))
			match = true;
		OPENSSL_free(utf8);
	}
	ERR_clear_error();
	return match;
}

// The connection data of a pinned connection, or null.
struct tls_conn_d *pinned_conn(SSL *ssl)
{
	if (!ssl)
		return nullptr;
	auto *d = static_cast<struct tls_conn_d *>(SSL_get_ex_data(ssl, tls_detail::conn_index()));
	return d && d->pin_count ? d : nullptr;
}

// True if the SHA-256 digest of the whole leaf certificate equals at least one of the connection's
// pins.
bool leaf_matches_pin(const struct tls_conn_d *d, X509 *leaf)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	if (!leaf || X509_digest(leaf, EVP_sha256(), md, &len) != 1 || len != 32) {
		ERR_clear_error();
		return false;
	}
	for (size_t i = 0; i < d->pin_count; ++i)
		if (CRYPTO_memcmp(d->pins[i], md, 32) == 0)
			return true;
	return false;
}

// Errors that only say no trusted authority vouches for the chain.
bool untrusted_issuer(int err)
{
	switch (err) {
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
		return true;
	default:
		return false;
	}
}

// Keeps the digest of the peer's own certificate on the connection whose
// verification is being refused.
void note_refusal(SSL *ssl, X509_STORE_CTX *ctx)
{
	auto *d = ssl ? static_cast<struct tls_conn_d *>(SSL_get_ex_data(ssl, tls_detail::conn_index())) : nullptr;
	X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
	unsigned int len = 0;
	if (!d || !leaf)
		return;
	// refused is set only once the full digest is stored, so a reader that sees the flag can use
	// the digest.
	if (X509_digest(leaf, EVP_sha256(), d->refused_sha256, &len) != 1 || len != sizeof(d->refused_sha256)) {
		ERR_clear_error();
		return;
	}
	d->refused = true;
}

int reject_unpinned(SSL *ssl, X509_STORE_CTX *ctx)
{
	note_refusal(ssl, ctx);
	dbg_printf(DBG_WARNING, "tls: peer certificate does not match the pinned SHA-256 fingerprint\n");
	// Replaces the current error, so the connection's verify result names the rejected
	// certificate.
	X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
	log_verify_error("tls_verify_handler", ctx);
	return 0;
}

// OpenSSL calls this for each problem in the chain and for each certificate that passes; 1 goes on
// and 0 ends the handshake. A pin is checked first. Without one, an unknown issuer gets a second
// opinion from the system store, and an address mismatch gets a look at the common name.
int tls_verify_handler(int ok, X509_STORE_CTX *ctx)
{
	const int err = X509_STORE_CTX_get_error(ctx);
	SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
	struct tls_conn_d *pinned = pinned_conn(ssl);

	if (ok) {
		if (err)
			log_verify_error("tls_verify_handler", ctx);
		// A pin binds the certificate even when an authority vouches for it.
		if (pinned && X509_STORE_CTX_get_error_depth(ctx) == 0 &&
			!leaf_matches_pin(pinned, X509_STORE_CTX_get0_cert(ctx)))
			return reject_unpinned(ssl, ctx);
		return 1;
	}
	if (err == X509_V_OK) {
		note_refusal(ssl, ctx);
		return 0;
	}

	if (pinned && untrusted_issuer(err)) {
		if (!leaf_matches_pin(pinned, X509_STORE_CTX_get0_cert(ctx)))
			return reject_unpinned(ssl, ctx);
		// One chain can raise several issuer errors in a row; the flag keeps the message to one
		// per connection.
		if (!pinned->pin_trusted) {
			const char *name = X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl), 0);
			dbg_printf(DBG_WARNING,
				"tls: peer certificate%s%s accepted on its pinned SHA-256 fingerprint: no trusted "
				"authority vouches for it\n",
				name ? " of " : "", name ? name : "");
			pinned->pin_trusted = true;
		}
		// The error must be cleared as well, since tls_peer_verified_host() later requires a
		// verify result of X509_V_OK.
		X509_STORE_CTX_set_error(ctx, X509_V_OK);
		return 1;
	}

	switch (err) {
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
		const char *host = ssl ? X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl), 0) : nullptr;
		X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
		// Only a client that knows which host it wants can ask the system store. A server, or a
		// connection made to a bare address, stays with the refusal.
		if (ssl && !SSL_is_server(ssl) && host && *host && leaf &&
			system_trust(leaf, X509_STORE_CTX_get0_untrusted(ctx), host)) {
			X509_STORE_CTX_set_error(ctx, X509_V_OK);
			return 1;
		}
		break;
	}
	case X509_V_ERR_IP_ADDRESS_MISMATCH:
		if (cn_is_expected_ip(X509_STORE_CTX_get0_cert(ctx), ctx)) {
			X509_STORE_CTX_set_error(ctx, X509_V_OK);
			return 1;
		}
		break;
	default:
		break;
	}

	note_refusal(ssl, ctx);
	log_verify_error("tls_verify_handler", ctx);
	return 0;
}

// Leaves the decision to the handler set on the connection, whose answer replaces OpenSSL's. If
// the connection data or handler cannot be found, OpenSSL's own verdict stands.
int tls_verify_handler_ud(int ok, X509_STORE_CTX *ctx)
{
	if (X509_STORE_CTX_get_error(ctx))
		log_verify_error("tls_verify_handler_ud", ctx);

	SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
	if (!ssl) {
		dbg_printf(DBG_WARNING, "tls: X509_STORE_CTX_get_ex_data (SSL*) failed\n");
		return ok;
	}
	const struct tls_conn_d *d =
		static_cast<const struct tls_conn_d *>(SSL_get_ex_data(ssl, tls_detail::conn_index()));
	if (!d || !d->verifyh) {
		dbg_printf(DBG_WARNING, "tls: SSL_get_app_data (struct tls_conn_d) failed\n");
		return ok;
	}
	return d->verifyh(ok, d->verifyarg);
}

// Accepts whatever certificate the client sends. It is still received, so tls_peer_fingerprint()
// can be used to compare it afterwards.
int verify_trust_all(int ok, X509_STORE_CTX *ctx)
{
	(void)ok;
	(void)ctx;
	return 1;
}

bool is_numeric_host(const char *host)
{
	struct sa sa;
	if (sa_set_str(&sa, host, 0))
		return false;
	return sa_af(&sa) == AF_INET || sa_af(&sa) == AF_INET6;
}

// Picks the certificate during a server handshake. A client that sends no name keeps the main
// certificate. One that names a host is matched against the added certificates only, and the
// handshake ends with an alert if none fits.
int sni_handler(SSL *ssl, int *al, void *arg)
{
	const struct tls *tls = static_cast<const struct tls *>(arg);

	if (!SSL_is_server(ssl))
		return SSL_TLSEXT_ERR_OK;

	const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
	if (!name || !*name)
		return SSL_TLSEXT_ERR_OK;

	struct tls_cert *uc = tls_cert_for_sni(tls, name);
	if (!uc) {
		*al = SSL_AD_UNRECOGNIZED_NAME;
		return SSL_TLSEXT_ERR_ALERT_FATAL;
	}
	if (!SSL_set_SSL_CTX(ssl, uc->ctx)) {
		ERR_clear_error();
		*al = SSL_AD_INTERNAL_ERROR;
		return SSL_TLSEXT_ERR_ALERT_FATAL;
	}
	return SSL_TLSEXT_ERR_OK;
}

// Tries each common name in turn, comparing whole names without regard to case. A wildcard is not
// expanded, and a name with an embedded zero byte never matches.
bool cn_matches(X509 *x, const char *sni)
{
	const X509_NAME *name = X509_get_subject_name(x);
	for (int i = -1;;) {
		i = X509_NAME_get_index_by_NID(name, NID_commonName, i);
		if (i < 0)
			return false;
		const ASN1_STRING *d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
		unsigned char *utf8 = nullptr;
		const int len = ASN1_STRING_to_UTF8(&utf8, d);
		if (len < 0)
			continue;
		const bool eq = std::strlen(reinterpret_cast<char *>(utf8)) == static_cast<size_t>(len) &&
				str_casecmp(reinterpret_cast<char *>(utf8), sni) == 0;
		OPENSSL_free(utf8);
		if (eq)
			return true;
	}
}

bool san_matches(X509 *x, const char *sni)
{
	GENERAL_NAMES *gs = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
	if (!gs)
		return false;

	bool match = false;
	const size_t sni_len = std::strlen(sni);
	for (int i = 0; i < sk_GENERAL_NAME_num(gs) && !match; ++i) {
		const GENERAL_NAME *g = sk_GENERAL_NAME_value(gs, i);
		if (g->type == GEN_IPADD) {
			unsigned char addr[16];
			int alen = 0;
			if (inet_pton(AF_INET, sni, addr) == 1)
				alen = 4;
			else if (inet_pton(AF_INET6, sni, addr) == 1)
				alen = 16;
			else
				break; // not an address: the rest of this certificate's names is skipped
			// Addresses are compared in binary form, so both length and bytes must agree: 4 bytes
			// for IPv4 and 16 for IPv6.
			match = ASN1_STRING_length(g->d.iPAddress) == alen &&
				std::memcmp(ASN1_STRING_get0_data(g->d.iPAddress), addr, static_cast<size_t>(alen)) ==
					0;
		} else if (g->type == GEN_DNS) {
			// The length comes from the ASN.1 string and is compared first, so a name that merely
			// begins with the requested one does not match.
			const size_t dlen = static_cast<size_t>(ASN1_STRING_length(g->d.dNSName));
			const char *dns = reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName));
			// Host names compare without regard to case.
			match = dlen == sni_len && strncasecmp(dns, sni, dlen) == 0;
		}
	}
	GENERAL_NAMES_free(gs);
	return match;
}

} // namespace

namespace tls_detail {

// The static is set once, even with several threads, so the whole process shares one index. It is
// negative if OpenSSL could not provide one.
int conn_index(void)
{
	static const int idx = SSL_get_ex_new_index(0, const_cast<char *>("tls verify ud"), nullptr, nullptr, nullptr);
	return idx;
}

// SSL_SESS_CACHE_OFF is 0, so the flags simply add up: session ids give the server bit 2, reuse
// gives the client bit 1, and both together give 3.
long cache_mode(const struct tls *tls)
{
	long mode = SSL_SESS_CACHE_OFF;
	if (tls->resumption & TLS_RESUMPTION_IDS)
		mode |= SSL_SESS_CACHE_SERVER;
	if (tls->reuse)
		mode |= SSL_SESS_CACHE_CLIENT;
	return mode;
}

} // namespace tls_detail

int openssl_init(void)
{
	(void)std::signal(SIGPIPE, sigpipe_handler);
	return 0;
}

// Builds the object step by step. From the allocation on, each failure goes to out, where
// releasing the object frees what exists so far; *tlsp is written only on success.
int tls_alloc(struct tls **tlsp, enum tls_method method, const char *keyfile, const char *pwd)
{
	if (!tlsp)
		return RV_EINVAL;
	if (method != TLS_METHOD_TLS && method != TLS_METHOD_DTLS) {
		dbg_printf(DBG_WARNING, "tls: tls method %d not supported\n", static_cast<int>(method));
		return RV_ENOSYS;
	}

	struct tls *tls = static_cast<struct tls *>(mem_zalloc(sizeof(*tls), tls_destructor));
	if (!tls)
		return RV_ENOMEM;
	list_init(&tls->certs);
	tls->method = method;
	tls->resumption = TLS_RESUMPTION_IDS | TLS_RESUMPTION_TICKETS; // OpenSSL's defaults

	int err = ctx_init(&tls->ctx, method, keyfile, pwd, tls);
	if (err)
		goto out;

	// Session resumption with peer verification needs a session id context.
	if (SSL_CTX_set_session_id_context(tls->ctx, kSidCtx, sizeof(kSidCtx) - 1) != 1) {
		ERR_clear_error();
		err = RV_ENOMEM;
		goto out;
	}

	tls->verify_server = true;

	err = hash_alloc(&tls->reuse_ht, 256);
	if (err)
		goto out;

	// Creates the index now, so a failure shows here and not inside a verify callback.
	if (tls_detail::conn_index() < 0) {
		ERR_clear_error();
		err = RV_ENOMEM;
		goto out;
	}

out:
	if (err)
		mem_deref(tls);
	else
		*tlsp = tls;
	return err;
}

int tls_add_cafile_path(struct tls *tls, const char *cafile, const char *capath)
{
	if (!tls || (!str_len(cafile) && !str_len(capath)))
		return RV_EINVAL;

	if (str_len(capath)) {
		struct stat st;
		// OpenSSL accepts a directory that does not exist and searches it only later, so the path
		// is checked here.
		if (stat(capath, &st) != 0 || !S_ISDIR(st.st_mode))
			return RV_ENOTDIR;
	}

	if (SSL_CTX_load_verify_locations(
		    tls->ctx, str_len(cafile) ? cafile : nullptr, str_len(capath) ? capath : nullptr) != 1) {
		ERR_clear_error();
		return RV_ENOENT;
	}
	return 0;
}

// Takes OpenSSL's short purpose names, such as "sslserver", and applies the purpose to the main
// context. Unknown names give RV_EINVAL.
int tls_set_verify_purpose(struct tls *tls, const char *purpose)
{
	if (!tls || !purpose)
		return RV_EINVAL;

	const int idx = X509_PURPOSE_get_by_sname(purpose);
	if (idx < 0) {
		ERR_clear_error();
		return RV_EINVAL;
	}
	const X509_PURPOSE *xp = X509_PURPOSE_get0(idx);
	if (!xp || SSL_CTX_set_purpose(tls->ctx, X509_PURPOSE_get_id(xp)) != 1) {
		ERR_clear_error();
		return RV_EINVAL;
	}
	return 0;
}

// Creates a key on the named curve and a certificate signed with that same key, then loads both. A
// missing or unknown curve gives RV_ENOTSUP.
int tls_set_selfsigned_ec(struct tls *tls, const char *cn, const char *curve_n)
{
	if (!tls || !cn)
		return RV_EINVAL;

	EVP_PKEY *key = curve_n ? EVP_EC_gen(curve_n) : nullptr;
	if (!key) {
		ERR_clear_error();
		return RV_ENOTSUP;
	}

	int err = RV_ENOMEM;
	X509 *x = X509_new();
	X509_NAME *name = X509_NAME_new();
	uint32_t serial;

	if (!x || !name)
		goto out;
	err = rand_u32(&serial);
	if (err)
		goto out;
	err = RV_ENOMEM;
	// Version numbers count from 0, so 2 means X.509 version 3.
	if (X509_set_version(x, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(serial)) != 1)
		goto out;
	if (X509_NAME_add_entry_by_txt(
		    name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0) != 1)
		goto out;
	if (X509_set_subject_name(x, name) != 1 || X509_set_issuer_name(x, name) != 1)
		goto out;
	// Valid from 365 days ago, which tolerates a peer whose clock is behind, until 3650 days from
	// now.
	if (!X509_gmtime_adj(X509_getm_notBefore(x), -kValidBefore) ||
		!X509_gmtime_adj(X509_getm_notAfter(x), kValidAfter))
		goto out;
	if (X509_set_pubkey(x, key) != 1 || X509_sign(x, key, EVP_sha256()) <= 0)
		goto out;
	if (SSL_CTX_use_certificate(tls->ctx, x) != 1 || SSL_CTX_use_PrivateKey(tls->ctx, key) != 1)
		goto out;

	X509_free(tls->cert);
	// The context took references of its own. Ours moves to tls->cert, and x is cleared so that
	// the cleanup below does not free it.
	tls->cert = x;
	x = nullptr;
	err = 0;

out:
	if (err)
		ERR_clear_error();
	X509_NAME_free(name);
	X509_free(x);
	EVP_PKEY_free(key);
	return err;
}

int tls_set_certificate_pem(struct tls *tls, const char *cert, size_t len_cert, const char *key, size_t len_key)
{
	if (!tls || !cert || !len_cert || (key && !len_key))
		return RV_EINVAL;
	// BIO_new_mem_buf() takes an int length, so larger sizes could not be passed on.
	if (len_cert > INT32_MAX || len_key > INT32_MAX)
		return RV_EINVAL;

	int err = RV_ENOMEM;
	X509 *x = nullptr;
	EVP_PKEY *pkey = nullptr;
	BIO *kbio = nullptr;
	BIO *bio = BIO_new_mem_buf(cert, static_cast<int>(len_cert));
	if (!bio)
		goto out;
	x = PEM_read_bio_X509(bio, nullptr, no_password_cb, nullptr);
	if (!x)
		goto out;

	// Without a separate key the certificate text is searched for one. It gets a new BIO because
	// the first has already been read past the certificate, and the key may stand before it.
	kbio = key ? BIO_new_mem_buf(key, static_cast<int>(len_key))
		   : BIO_new_mem_buf(cert, static_cast<int>(len_cert));
	if (!kbio)
		goto out;
	pkey = PEM_read_bio_PrivateKey(kbio, nullptr, no_password_cb, nullptr);
	if (!pkey)
		goto out;

	if (SSL_CTX_use_certificate(tls->ctx, x) != 1)
		goto out;
	if (SSL_CTX_use_PrivateKey(tls->ctx, pkey) != 1) {
		dbg_printf(DBG_WARNING, "tls: set_certificate_pem: use_PrivateKey failed\n");
		goto out;
	}

	X509_free(tls->cert);
	tls->cert = x;
	x = nullptr;
	err = 0;

out:
	if (err)
		ERR_clear_error();
	EVP_PKEY_free(pkey);
	X509_free(x);
	BIO_free(kbio);
	BIO_free(bio);
	return err;
}

int tls_set_certificate(struct tls *tls, const char *pem, size_t len)
{
	return tls_set_certificate_pem(tls, pem, len, nullptr, 0);
}

// Asks clients for a certificate and accepts any. A client may also send none, since
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not set.
void tls_set_verify_client_trust_all(struct tls *tls)
{
	if (!tls)
		return;
	SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, verify_trust_all);
	SSL_CTX_set_verify_depth(tls->ctx, 0);
}

// Changes only a flag that tls_set_verify_server() and tls_set_verify_ip() read, so connections
// already set up keep their verify mode.
void tls_disable_verify_server(struct tls *tls)
{
	if (tls)
		tls->verify_server = false;
}

void tls_enable_verify_client(struct tls *tls, bool enable)
{
	if (tls)
		tls->verify_client = enable;
}

int tls_set_resumption(struct tls *tls, int mode)
{
	if (!tls)
		return RV_EINVAL;

	tls->resumption = mode;
	long r = SSL_CTX_set_session_cache_mode(tls->ctx, tls_detail::cache_mode(tls));
	if (mode & TLS_RESUMPTION_TICKETS) {
		r |= static_cast<long>(SSL_CTX_clear_options(tls->ctx, SSL_OP_NO_TICKET));
		r |= SSL_CTX_set_num_tickets(tls->ctx, 2);
	} else {
		r |= static_cast<long>(SSL_CTX_set_options(tls->ctx, SSL_OP_NO_TICKET));
		// SSL_OP_NO_TICKET alone is not enough: under TLS 1.3 the server would still send tickets
		// that refer to its session cache, so their number is set to 0 too.
		r |= SSL_CTX_set_num_tickets(tls->ctx, 0);
	}

	if (!r) {
		ERR_clear_error();
		return RV_EFAULT;
	}
	return 0;
}

// Adds a certificate for SNI from a PEM file that also holds its unencrypted key. Without an owner
// there is no duplicate check, and tls_rm_certf() cannot remove the entry.
int tls_add_certf(struct tls *tls, const char *certf, const char *host, const void *owner)
{
	if (!tls || !certf)
		return RV_EINVAL;
	// An owner's certificate for a host is loaded once, however often the
	// transports are built again.
	if (owner) {
		for (struct le *le = list_head(&tls->certs); le; le = le->next) {
			const auto *have = static_cast<const struct tls_cert *>(le->data);
			if (have->owner == owner && !str_casecmp(have->host ? have->host : "", host ? host : ""))
				return 0;
		}
	}

	struct tls_cert *uc = static_cast<struct tls_cert *>(mem_zalloc(sizeof(*uc), cert_destructor));
	if (!uc)
		return RV_ENOMEM;

	int err = 0;
	if (host && str_dup(&uc->host, host)) {
		err = RV_ENOMEM;
		goto out;
	}
	err = ctx_init(&uc->ctx, TLS_METHOD_TLS, certf, nullptr, nullptr);
	if (err)
		goto out;
	if (SSL_CTX_set_session_id_context(uc->ctx, kSidCtx, sizeof(kSidCtx) - 1) != 1) {
		ERR_clear_error();
		err = RV_ENOMEM;
		goto out;
	}
	// Because the store itself is shared, authorities added later with tls_add_cafile_path() count
	// for this context as well.
	SSL_CTX_set1_cert_store(uc->ctx, SSL_CTX_get_cert_store(tls->ctx)); // shares the trust store
	uc->owner = owner;

	list_append(&tls->certs, &uc->le, uc);
	// The first entry switches name-based selection on.
	if (list_count(&tls->certs) == 1)
		tls_enable_sni(tls);

out:
	if (err)
		mem_deref(uc);
	return err;
}

void tls_rm_certf(struct tls *tls, const void *owner)
{
	if (!tls || !owner || list_isempty(&tls->certs))
		return;

	struct le *le = list_head(&tls->certs);
	while (le) {
		struct tls_cert *uc = static_cast<struct tls_cert *>(le->data);
		// The link is part of the entry, so the next one must be fetched before the entry is
		// released.
		le = le->next;
		if (uc->owner == owner)
			mem_deref(uc);
	}
	// As before the first entry: a named request gets the main certificate.
	if (list_isempty(&tls->certs))
		SSL_CTX_set_tlsext_servername_callback(tls->ctx, nullptr);
}

// Installs sni_handler() on the main context. While no certificates are added, it refuses each
// client that sends a name, which is why tls_rm_certf() removes it with the last entry.
void tls_enable_sni(struct tls *tls)
{
	if (!tls)
		return;
	SSL_CTX_set_tlsext_servername_callback(tls->ctx, sni_handler);
	SSL_CTX_set_tlsext_servername_arg(tls->ctx, tls);
}

// Returns the first certificate in list order whose common name or subjectAltName fits, or null.
// Without a name it returns the first entry. The result is borrowed and lives as long as its list
// entry.
struct tls_cert *tls_cert_for_sni(const struct tls *tls, const char *sni)
{
	if (!tls || list_isempty(&tls->certs))
		return nullptr;

	struct le *le = list_head(&tls->certs);
	if (!sni || !*sni)
		return static_cast<struct tls_cert *>(le->data);

	struct tls_cert *found = nullptr;
	for (; le && !found; le = le->next) {
		struct tls_cert *uc = static_cast<struct tls_cert *>(le->data);
		X509 *x = SSL_CTX_get0_certificate(uc->ctx);
		if (!x)
			continue;
		if (cn_matches(x, sni) || san_matches(x, sni))
			found = uc;
	}
	ERR_clear_error();
	return found;
}

const struct list *tls_certs(const struct tls *tls)
{
	return tls ? &tls->certs : nullptr;
}

struct x509_st *tls_cert_x509(struct tls_cert *hc)
{
	return hc ? SSL_CTX_get0_certificate(hc->ctx) : nullptr;
}

struct ssl_ctx_st *tls_cert_ctx(struct tls_cert *hc)
{
	return hc ? hc->ctx : nullptr;
}

// Returns a borrowed context without taking a reference; it must not be freed by the caller.
struct ssl_ctx_st *tls_ssl_ctx(const struct tls *tls)
{
	return tls ? tls->ctx : nullptr;
}

void tls_flush_error(void)
{
	// Printing also empties the error queue, so SSL_get_error() has to be called before this. The
	// callback returns 1 to be given the next entry.
	ERR_print_errors_cb(
		[](const char *str, size_t len, void *) {
			dbg_printf(DBG_WARNING, "tls: %b", str, len);
			return 1;
		},
		nullptr);
}

// Must be called before the handshake it should affect. A client without a certificate is still
// let in, as nothing here demands one. A negative depth keeps the current limit.
int tls_set_verify_client_handler(struct tls_conn_d *tc, int depth, tls_verify_h *verifyh, void *arg)
{
	if (!tc || !tc->ssl)
		return RV_EINVAL;

	if (verifyh) {
		tc->verifyh = verifyh;
		tc->verifyarg = arg;
		// OpenSSL stores the bare pointer, so tc must live as long as the handshake can call the
		// handler.
		SSL_set_ex_data(tc->ssl, tls_detail::conn_index(), tc);
		SSL_set_verify(tc->ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, tls_verify_handler_ud);
	} else {
		SSL_set_verify(tc->ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, tls_verify_handler);
	}
	if (depth >= 0)
		SSL_set_verify_depth(tc->ssl, depth);
	return 0;
}

// Prepares a client connection to check the server against host. For a numeric host no name is
// sent or compared; only the chain is verified unless tls_set_verify_ip() adds the address.
int tls_set_verify_server(struct tls_conn_d *tc, const char *host)
{
	if (!tc || !tc->ssl || !tc->tls || !host || !*host)
		return RV_EINVAL;

	const bool numeric = is_numeric_host(host);

	if (tc->tls->verify_server) {
		if (!numeric) {
			SSL_set_hostflags(tc->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
			if (SSL_set1_host(tc->ssl, host) != 1) {
				dbg_printf(DBG_WARNING, "tls: SSL_set1_host error\n");
				ERR_clear_error();
				return RV_EPROTO;
			}
			if (SSL_set_tlsext_host_name(tc->ssl, host) != 1) {
				dbg_printf(DBG_WARNING, "tls: SSL_set_tlsext_host_name error\n");
				ERR_clear_error();
				return RV_EPROTO;
			}
		}
		SSL_set_verify(tc->ssl, SSL_VERIFY_PEER, tls_verify_handler);
		return 0;
	}

	// The name is sent even when verification is off, because the server may need it to choose its
	// certificate.
	if (!numeric && SSL_set_tlsext_host_name(tc->ssl, host) != 1) {
		dbg_printf(DBG_WARNING, "tls: SSL_set_tlsext_host_name error\n");
		ERR_clear_error();
		return RV_EPROTO;
	}
	return 0;
}

int tls_set_verify_ip(struct tls_conn_d *tc, const char *ip)
{
	if (!tc || !tc->ssl || !tc->tls || !ip || !*ip)
		return RV_EINVAL;
	// With verification switched off this succeeds without setting an address or changing the
	// verify mode.
	if (!tc->tls->verify_server)
		return 0;

	if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tc->ssl), ip) != 1) {
		dbg_printf(DBG_WARNING, "tls: X509_VERIFY_PARAM_set1_ip_asc error\n");
		ERR_clear_error();
		return RV_EINVAL;
	}
	SSL_set_verify(tc->ssl, SSL_VERIFY_PEER, tls_verify_handler);
	return 0;
}

// pins holds count digests of 32 bytes back to back, so 3 pins take 96 bytes. They are copied. A
// count of 0 removes the pins but leaves the verify mode as it was.
int tls_set_pinned_sha256(struct tls_conn_d *tc, const uint8_t *pins, size_t count)
{
	if (!tc || !tc->ssl || (count && !pins))
		return RV_EINVAL;
	if (count > TLS_PIN_MAX)
		return RV_E2BIG;
	if (count)
		std::memcpy(tc->pins, pins, count * 32);
	tc->pin_count = static_cast<uint8_t>(count);
	tc->pin_trusted = false;
	if (count) {
		SSL_set_ex_data(tc->ssl, tls_detail::conn_index(), tc);
		// Adds peer verification to the flags already set. It also replaces a handler set through
		// tls_set_verify_client_handler(), which would not look at the pins.
		SSL_set_verify(tc->ssl, SSL_get_verify_mode(tc->ssl) | SSL_VERIFY_PEER, tls_verify_handler);
	}
	return 0;
}

int tls_verify_client(struct tls_conn_d *tc)
{
	if (!tc || !tc->ssl || !tc->tls)
		return RV_EINVAL;
	if (tc->tls->verify_client)
		SSL_set_verify(tc->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
			tls_verify_handler);
	return 0;
}

// True only if verification was on, succeeded, and was made for this very host name. A certificate
// accepted by its pin counts, because the handler clears the error in that case.
bool tls_peer_verified_host(const struct tls_conn_d *tc, const char *host)
{
	if (!tc || !tc->ssl || !host || !*host)
		return false;
	if (!(SSL_get_verify_mode(tc->ssl) & SSL_VERIFY_PEER))
		return false;
	if (SSL_get_verify_result(tc->ssl) != X509_V_OK)
		return false;
	// The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
	// tested separately.
	if (!SSL_get0_peer_certificate(tc->ssl))
		return false;
	const char *expected = X509_VERIFY_PARAM_get0_host(SSL_get0_param(tc->ssl), 0);
	return expected && str_casecmp(expected, host) == 0;
}

// Asks an already connected client for a certificate. This exists only in TLS 1.3 and needs a
// client that announced support for it; otherwise RV_EFAULT is returned.
int tls_verify_client_post_handshake(struct tls_conn_d *tc)
{
	if (!tc || !tc->ssl)
		return RV_EINVAL;

	ERR_clear_error();
	int r = SSL_verify_client_post_handshake(tc->ssl);
	if (r != 1) {
		dbg_printf(DBG_WARNING, "tls: SSL_verify_client_post_handshake error: %m, ssl_err=%d\n", RV_EFAULT,
			SSL_get_error(tc->ssl, r));
		ERR_clear_error();
		return RV_EFAULT;
	}

	r = SSL_do_handshake(tc->ssl);
	if (r <= 0) {
		const int ssl_err = SSL_get_error(tc->ssl, r);
		// The request may still be waiting to go out, or more input may be needed. That is no
		// failure; the exchange continues with later reads and writes, so a return of 0 does not
		// mean that a certificate has arrived.
		if (r < 0 && (ssl_err == SSL_ERROR_WANT_READ || ssl_err == SSL_ERROR_WANT_WRITE)) {
			ERR_clear_error();
			return 0;
		}
		dbg_printf(DBG_WARNING, "tls: SSL_do_handshake error: %m, ssl_err=%d\n", RV_EIO, ssl_err);
		ERR_clear_error();
		return RV_EIO;
	}
	return 0;
}
