// Test certificates made at test time with OpenSSL, written to a private
// temporary folder that is removed afterwards.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace testcerts {

struct KeyCert {
	std::shared_ptr<EVP_PKEY> key;
	std::shared_ptr<X509> cert;
};

struct CertOpts {
	std::string cn;
	std::string san;         // e.g. "DNS:server.test,IP:127.0.0.1"; empty for none
	long not_before = -3600; // seconds from now
	long not_after = 86400;
	bool ca = false;
};

inline void add_ext(X509 *x, X509 *issuer, int nid, const std::string &value)
{
	X509V3_CTX ctx;
	X509V3_set_ctx_nodb(&ctx);
	X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
	X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
	if (!ext)
		std::abort();
	X509_add_ext(x, ext, -1);
	X509_EXTENSION_free(ext);
}

// Signed by issuer, or self-signed without one.
inline KeyCert make(const CertOpts &opts, const KeyCert *issuer = nullptr)
{
	static long serial = 1000;
	KeyCert kc;
	kc.key.reset(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
	kc.cert.reset(X509_new(), X509_free);
	X509 *x = kc.cert.get();
	X509_set_version(x, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
	X509_NAME *name = X509_get_subject_name(x);
	X509_NAME_add_entry_by_txt(
		name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(opts.cn.c_str()), -1, -1, 0);
	X509 *iss = issuer ? issuer->cert.get() : x;
	X509_set_issuer_name(x, X509_get_subject_name(iss));
	X509_gmtime_adj(X509_getm_notBefore(x), opts.not_before);
	X509_gmtime_adj(X509_getm_notAfter(x), opts.not_after);
	X509_set_pubkey(x, kc.key.get());
	if (opts.ca) {
		add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
		add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
	}
	if (!opts.san.empty())
		add_ext(x, iss, NID_subject_alt_name, opts.san);
	if (X509_sign(x, issuer ? issuer->key.get() : kc.key.get(), EVP_sha256()) <= 0)
		std::abort();
	return kc;
}

inline std::string pem(const KeyCert &kc, bool with_key, const KeyCert *chain = nullptr)
{
	BIO *b = BIO_new(BIO_s_mem());
	PEM_write_bio_X509(b, kc.cert.get());
	if (chain)
		PEM_write_bio_X509(b, chain->cert.get());
	if (with_key)
		PEM_write_bio_PrivateKey(b, kc.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
	char *p;
	const long n = BIO_get_mem_data(b, &p);
	std::string out(p, static_cast<size_t>(n));
	BIO_free(b);
	return out;
}

// The certificate's SHA-256 fingerprint as colon-separated upper-case pairs
// ("AB:CD:…"), the form a line's pinned certificate takes.
inline std::string sha256_fingerprint(const KeyCert &kc)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	if (X509_digest(kc.cert.get(), EVP_sha256(), md, &len) != 1)
		std::abort();
	std::string s;
	char pair[4];
	for (unsigned i = 0; i < len; ++i) {
		std::snprintf(pair, sizeof(pair), i ? ":%02X" : "%02X", md[i]);
		s += pair;
	}
	return s;
}

inline std::string key_pem_encrypted(const KeyCert &kc, const char *pass)
{
	BIO *b = BIO_new(BIO_s_mem());
	PEM_write_bio_PrivateKey(b, kc.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char *>(pass));
	char *p;
	const long n = BIO_get_mem_data(b, &p);
	std::string out(p, static_cast<size_t>(n));
	BIO_free(b);
	return out;
}

// A private folder removed with the object.
class TempDir {
public:
	TempDir()
	{
		char tmpl[] = "/tmp/rovuzo-tls-XXXXXX";
		if (!mkdtemp(tmpl))
			std::abort();
		path_ = tmpl;
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	std::string write(const std::string &name, const std::string &content) const
	{
		const std::string p = path_ + "/" + name;
		FILE *f = std::fopen(p.c_str(), "w");
		if (!f)
			std::abort();
		std::fwrite(content.data(), 1, content.size(), f);
		std::fclose(f);
		return p;
	}
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// A server's certificate files in a folder: "ca.pem", a CA named ca_name,
// and "server.pem", a certificate for cn (subjectAltName san) it signed,
// with its key.
struct ServerFiles {
	std::string ca, server;
};
inline ServerFiles write_server(
	const TempDir &dir, const std::string &ca_name, const std::string &cn, const std::string &san)
{
	const KeyCert ca = make({ca_name, "", -3600, 86400, true});
	return {dir.write("ca.pem", pem(ca, false)), dir.write("server.pem", pem(make({cn, san}, &ca), true))};
}

// "<cn>.pem" in dir: a self-signed certificate for cn with its key, as a
// client presents it.
inline std::string write_self_signed(const TempDir &dir, const std::string &cn)
{
	return dir.write(cn + ".pem", pem(make({cn, ""}), true));
}

} // namespace testcerts
