// Checks on caller text bound for header lines.
#include <base/sip/text.h>

#include <cstring>

bool sip_text_safe(const char *s)
{
	return s && !std::strpbrk(s, "\r\n");
}

bool sip_uri_text_safe(const char *s)
{
	return s && !std::strpbrk(s, "\r\n<>");
}

bool sip_display_name_safe(const char *s)
{
	if (!sip_text_safe(s))
		return false;
	for (; *s; ++s) {
		if (*s == '"')
			return false;
		// A backslash escapes the character after it, and ++s steps over that one. In a\"b the
		// quote passes because the backslash covers it; a bare quote, or a backslash with nothing
		// after it, is refused.
		if (*s == '\\' && !*++s)
			return false;
	}
	return true;
}

bool sip_token_safe(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; ++s) {
		const char c = *s;
		const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
		if (!alnum && !std::strchr("-.!%*_+`'~", c))
			return false;
	}
	return true;
}
