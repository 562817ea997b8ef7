// Fuzzes SIP digest authentication with outside text: the input is taken as
// a challenge header value (decoded, learned by a client state and answered)
// and as a credentials header value (decoded and checked against a fixed
// HA1). Views stay inside the input, and every header the client writes is
// exactly one line, whatever the challenge held.
#include "fuzz_check.h"
#include <base/errnum.h>
#include <base/httpauth.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/auth.h>
#include <base/sip/msg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *g_begin;
const char *g_end;

void inside(const struct pl &pl)
{
	if (!pl.l)
		return;
	if (!pl.p || pl.p < g_begin || pl.p + pl.l > g_end)
		std::abort();
}

int credentials(char **user, char **pass, const char *, void *)
{
	int err = str_dup(user, "alice");
	return err ? err : str_dup(pass, "secret");
}

void as_values(const std::string &text)
{
	g_begin = text.data();
	g_end = text.data() + text.size();
	const struct pl val = {text.data(), text.size()};

	struct httpauth_digest_challenge ch;
	if (!httpauth_digest_challenge_decode(&ch, &val)) {
		for (const struct pl *f : {&ch.realm, &ch.nonce, &ch.opaque, &ch.stale, &ch.algorithm, &ch.qop,
			     &ch.domain, &ch.charset, &ch.userhash})
			inside(*f);
		if (!ch.realm.p || !ch.nonce.p)
			std::abort();
	}

	struct httpauth_digest_response resp;
	if (!httpauth_digest_response_decode(&resp, &val)) {
		for (const struct pl *f : {&resp.realm, &resp.nonce, &resp.response, &resp.username, &resp.uri,
			     &resp.nc, &resp.cnonce, &resp.qop, &resp.algorithm, &resp.charset, &resp.userhash})
			inside(*f);
		static const uint8_t ha1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
		const struct pl met = PL("INVITE");
		const int err = httpauth_digest_response_auth(&resp, &met, ha1);
		if (err && err != RV_EAUTH)
			std::abort();
	}
}

void as_challenge(const std::string &text)
{
	if (text.find_first_of("\r\n", 0) != std::string::npos)
		return;
	const std::string msg = "SIP/2.0 401 Unauthorized\r\n"
				"Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKfuzz\r\n"
				"From: <sip:a@example.com>;tag=1\r\n"
				"To: <sip:a@example.com>;tag=2\r\n"
				"Call-ID: fuzz\r\n"
				"CSeq: 1 REGISTER\r\n"
				"WWW-Authenticate: " +
				text +
				"\r\n"
				"Content-Length: 0\r\n\r\n";
	struct mbuf *mb = mbuf_alloc(msg.size());
	if (!mb)
		return;
	fuzz_check(mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(msg.data()), msg.size()));
	mb->pos = 0;
	struct sip_msg *m = nullptr;
	if (!sip_msg_decode(&m, mb)) {
		struct sip_auth *auth = nullptr;
		if (!sip_auth_alloc(&auth, credentials, nullptr, false)) {
			if (!sip_auth_authenticate(auth, m)) {
				struct mbuf *out = mbuf_alloc(512);
				if (out && !sip_auth_encode(out, auth, "REGISTER", "sip:example.com")) {
					// Each header written is one line: its only line ends close it.
					const std::string s(reinterpret_cast<const char *>(out->buf), out->end);
					size_t start = 0;
					while (start < s.size()) {
						const size_t eol = s.find("\r\n", start);
						if (eol == std::string::npos)
							std::abort();
						const std::string line = s.substr(start, eol - start);
						if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
							std::abort();
						if (line.rfind("Authorization: Digest ", 0) != 0 &&
							line.rfind("Proxy-Authorization: Digest ", 0) != 0)
							std::abort();
						start = eol + 2;
					}
				}
				mem_deref(out);
			}
			mem_deref(auth);
		}
	}
	mem_deref(m);
	mem_deref(mb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	as_values(text);
	as_challenge(text);
	return 0;
}
