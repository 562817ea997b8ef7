// Second opinion on our SDP: sofia-sip's SDP parser (test-only link).
#include "sdp_outside.h"

#if ROVUZO_HAVE_SOFIA_SDP
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

// Runs a description through sofia-sip in strict mode and hands back the verdict, the error text
// and the media line count. Without ROVUZO_HAVE_SOFIA_SDP stubs take over and refuse all input, so
// ask for availability before reading false as a verdict.
bool outside_sdp_parser_available()
{
	return true;
}

bool outside_sdp_accepts(const std::string &sdp, std::string *why, int *media_count)
{
	auto *home = static_cast<su_home_t *>(su_home_new(sizeof(su_home_t)));
	sdp_parser_t *p = sdp_parse(home, sdp.data(), (issize_t)sdp.size(), sdp_f_strict);
	const char *err = sdp_parsing_error(p);
	const sdp_session_t *s = sdp_session(p);
	bool ok = !err && s;
	if (why && err)
		*why = err;
	if (ok && media_count) {
		int n = 0;
		for (const sdp_media_t *m = s->sdp_media; m; m = m->m_next)
			++n;
		*media_count = n;
	}
	// The error text and the session belong to the parser, so both are read before this.
	sdp_parser_free(p);
	su_home_unref(home);
	return ok;
}
#else
bool outside_sdp_parser_available()
{
	return false;
}

bool outside_sdp_accepts(const std::string &, std::string *, int *)
{
	return false;
}
#endif
