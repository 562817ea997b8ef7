// Hand-written matchers for the per-line redaction rules. Each one gives the
// result of the equivalent case-insensitive regular expression (ICU syntax,
// no flags: `.` stops at line terminators, `$` matches at the end or before a
// final line terminator, `\s` is Unicode white space) without a regex engine on
// the logging path.
#include <rovuzo/core/diagnostics/privacy_internals.h>

#include "support/utf8_text.h"

#include <algorithm>
#include <utility>

namespace rovuzo::privacy_detail {

namespace {

using sv = std::string_view;
constexpr std::size_t npos = sv::npos;

inline unsigned char at(sv s, std::size_t i)
{
	return static_cast<unsigned char>(s[i]);
}

inline unsigned char lowerAscii(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Bytes of the line terminator at i: LF, VT, FF, CR, NEL, LS, PS.
std::size_t terminatorLen(sv s, std::size_t i)
{
	const unsigned char c = at(s, i);
	if (c < 0x80)
		return (c >= 0x0A && c <= 0x0D) ? 1 : 0;
	const std::size_t left = s.size() - i;
	if (c == 0xC2)
		return (left >= 2 && at(s, i + 1) == 0x85) ? 2 : 0;
	if (c == 0xE2)
		return (left >= 3 && at(s, i + 1) == 0x80 && (at(s, i + 2) == 0xA8 || at(s, i + 2) == 0xA9)) ? 3 : 0;
	return 0;
}

std::size_t firstTerminator(sv s, std::size_t i)
{
	while (i < s.size() && !terminatorLen(s, i))
		++i;
	return i;
}

bool dollarAt(sv s, std::size_t i)
{
	if (i == s.size())
		return true;
	if (at(s, i) == '\r' && i + 2 == s.size() && at(s, i + 1) == '\n')
		return true;
	const std::size_t t = terminatorLen(s, i);
	return t != 0 && i + t == s.size();
}

// Length of the line terminator (CR LF as one) that ends the text, or 0.
std::size_t finalTerminatorLen(sv s)
{
	const std::size_t n = s.size();
	if (n >= 2 && s[n - 2] == '\r' && s[n - 1] == '\n')
		return 2;
	for (std::size_t len = 1; len <= 3 && len <= n; ++len)
		if (terminatorLen(s, n - len) == len)
			return len;
	return 0;
}

std::size_t skipSpaces(sv s, std::size_t i)
{
	while (i < s.size()) {
		const std::size_t w = utf8::spaceLengthAt(s, i);
		if (!w)
			break;
		i += w;
	}
	return i;
}

std::size_t skipSpacesOnLine(sv s, std::size_t i)
{
	while (i < s.size()) {
		const std::size_t w = utf8::spaceLengthAt(s, i);
		if (!w || terminatorLen(s, i))
			break;
		i += w;
	}
	return i;
}

inline bool isWordByte(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Decoded {
	char32_t cp;
	bool valid;
};

// The code point that ends just before p (p > 0).
Decoded previousCodePoint(sv s, std::size_t p, std::size_t &start)
{
	std::size_t i = p - 1;
	while (i > 0 && p - i < 4 && (at(s, i) & 0xC0) == 0x80)
		--i;
	start = i;
	const unsigned char c = at(s, i);
	std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
	if (len != p - i) {
		start = p - 1;
		return {0, false};
	}
	char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
	for (std::size_t k = i + 1; k < p; ++k)
		cp = (cp << 6) | (at(s, k) & 0x3F);
	return {cp, true};
}

bool isCombiningMark(char32_t cp)
{
	return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
	       (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Word characters outside ASCII: letters, marks and digits of every script.
// Punctuation, symbols, spaces and invalid bytes are not.
bool isWordCodePoint(char32_t cp)
{
	if (cp < 0x80)
		return isWordByte(static_cast<unsigned char>(cp));
	if (cp <= 0xBF)
		return cp == 0xAA || cp == 0xB5 || cp == 0xBA;
	if (cp == 0xD7 || cp == 0xF7)
		return false;
	if (cp >= 0x2000 && cp <= 0x206F)
		return cp == 0x200C || cp == 0x200D || cp == 0x203F || cp == 0x2040 || cp == 0x2054;
	if ((cp >= 0x20A0 && cp <= 0x20CF) || (cp >= 0x2190 && cp <= 0x2BFF) || (cp >= 0x2E00 && cp <= 0x2E7F) ||
		(cp >= 0x3000 && cp <= 0x3004) || (cp >= 0x3008 && cp <= 0x3020) || cp == 0x3030 ||
		(cp >= 0xFE50 && cp <= 0xFE6F) || (cp >= 0xFF01 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
		(cp >= 0xFF5B && cp <= 0xFF65) || (cp >= 0xFFF0 && cp <= 0xFFFF) || (cp >= 0x1F000 && cp <= 0x1FAFF))
		return false;
	if (cp >= 0xFE30 && cp <= 0xFE4F)
		return cp == 0xFE33 || cp == 0xFE34 || (cp >= 0xFE4D && cp <= 0xFE4F);
	if (cp >= 0xFF3B && cp <= 0xFF40)
		return cp == 0xFF3F;
	return true;
}

// \b before a word character at p: the character before it (looking through
// combining marks to their base) is not a word character.
bool boundaryBefore(sv s, std::size_t p)
{
	while (p > 0) {
		const unsigned char c = at(s, p - 1);
		if (c < 0x80)
			return !isWordByte(c);
		std::size_t start;
		const Decoded d = previousCodePoint(s, p, start);
		if (!d.valid)
			return true;
		if (utf8::spaceLengthAt(s, start))
			return true;
		if (!isCombiningMark(d.cp))
			return !isWordCodePoint(d.cp);
		p = start;
	}
	return true;
}

// Matches a lower-case ASCII literal case-insensitively at i, with the Unicode
// case foldings that reach ASCII letters (long s and sharp s for "s"/"ss",
// Kelvin sign for "k"). Returns the end or npos.
std::size_t matchCI(sv s, std::size_t i, sv lit)
{
	const std::size_t n = s.size();
	for (std::size_t k = 0; k < lit.size(); ++k) {
		const unsigned char ch = static_cast<unsigned char>(lit[k]);
		if (i < n && lowerAscii(at(s, i)) == ch) {
			++i;
			continue;
		}
		if (i >= n || at(s, i) < 0x80)
			return npos;
		if (ch == 's') {
			if (k + 1 < lit.size() && lit[k + 1] == 's') {
				if (s.compare(i, 2, "\xC3\x9F") == 0) { // U+00DF
					i += 2;
					++k;
					continue;
				}
				if (s.compare(i, 3, "\xE1\xBA\x9E") == 0) { // U+1E9E
					i += 3;
					++k;
					continue;
				}
			}
			if (s.compare(i, 2, "\xC5\xBF") == 0) { // U+017F
				i += 2;
				continue;
			}
		} else if (ch == 'k' && s.compare(i, 3, "\xE2\x84\xAA") == 0) { // U+212A
			i += 3;
			continue;
		}
		return npos;
	}
	return i;
}

struct Match {
	std::size_t begin = 0;    // start of the match
	std::size_t keepEnd = 0;  // end of the kept prefix, where the marker goes
	std::size_t valueEnd = 0; // end of the hidden value
	std::size_t end = 0;      // end of the match; [valueEnd, end) is kept
};

// `\s*:\s*.*$` after a header name ending at i.
bool headerValue(sv s, std::size_t i, Match &m)
{
	i = skipSpaces(s, i);
	if (i >= s.size() || s[i] != ':')
		return false;
	const std::size_t afterColon = i + 1;
	std::size_t q = skipSpaces(s, afterColon);
	for (;;) {
		const std::size_t e = firstTerminator(s, q);
		if (dollarAt(s, e)) {
			m.keepEnd = q;
			m.valueEnd = m.end = e;
			return true;
		}
		if (q == afterColon)
			break;
		--q;
		while (q > afterColon && (at(s, q) & 0xC0) == 0x80)
			--q;
	}
	// A line terminator inside the line (a bare CR, say) leaves the pattern
	// without a match, which would keep the credential; hide the rest of the
	// line instead.
	m.keepEnd = skipSpacesOnLine(s, afterColon);
	m.valueEnd = m.end = std::max(m.keepEnd, s.size() - finalTerminatorLen(s));
	return true;
}

bool uriPasswordAt(sv s, std::size_t p, Match &m)
{
	if (!boundaryBefore(s, p))
		return false;
	std::size_t q = matchCI(s, p, "sip");
	if (q == npos)
		return false;
	const std::size_t n = s.size();
	std::size_t withS = matchCI(s, q, "s");
	if (withS != npos && withS < n && s[withS] == ':')
		q = withS + 1;
	else if (q < n && s[q] == ':')
		q = q + 1;
	else
		return false;
	std::size_t u = q;
	while (u < n && !utf8::spaceLengthAt(s, u) && s[u] != '<' && s[u] != '>' && s[u] != ':' && s[u] != '@')
		++u;
	if (u == q || u >= n || s[u] != ':')
		return false;
	std::size_t w = u + 1;
	while (w < n && !utf8::spaceLengthAt(s, w) && s[w] != '<' && s[w] != '>' && s[w] != '@')
		++w;
	if (w == u + 1 || w >= n || s[w] != '@')
		return false;
	m = {p, u + 1, w, w + 1};
	return true;
}

bool inlineKeyAt(sv s, std::size_t p, Match &m)
{
	if (!boundaryBefore(s, p))
		return false;
	const std::size_t q = matchCI(s, p, "inline:");
	if (q == npos)
		return false;
	std::size_t r = q;
	while (r < s.size() && !utf8::spaceLengthAt(s, r) && s[r] != ';')
		++r;
	if (r == q)
		return false;
	m = {p, q, r, r};
	return true;
}

// Keyword with an optional "-" or "_" between its two words.
std::size_t matchJoined(sv s, std::size_t p, sv first, sv second)
{
	std::size_t q = matchCI(s, p, first);
	if (q == npos)
		return npos;
	if (q < s.size() && (s[q] == '-' || s[q] == '_')) {
		const std::size_t r = matchCI(s, q + 1, second);
		if (r != npos)
			return r;
	}
	return matchCI(s, q, second);
}

std::size_t namedSecretKeyword(sv s, std::size_t p)
{
	std::size_t q;
	switch (lowerAscii(at(s, p))) {
	case 'p':
		if ((q = matchCI(s, p, "password")) != npos || (q = matchCI(s, p, "passwd")) != npos ||
			(q = matchCI(s, p, "pwd")) != npos)
			return q;
		return matchJoined(s, p, "private", "key");
	case 'i':
		return matchJoined(s, p, "ice", "pwd");
	case 'a':
		return matchJoined(s, p, "access", "token");
	case 'r':
		return matchJoined(s, p, "refresh", "token");
	default:
		return npos;
	}
}

bool namedSecretAt(sv s, std::size_t p, Match &m)
{
	if (!boundaryBefore(s, p))
		return false;
	std::size_t j = namedSecretKeyword(s, p);
	if (j == npos)
		return false;
	const std::size_t n = s.size();
	j = skipSpaces(s, j);
	if (j >= n || (s[j] != ':' && s[j] != '='))
		return false;
	const std::size_t v = skipSpaces(s, j + 1);
	if (v < n && (s[v] == '"' || s[v] == '\'')) {
		const std::size_t close = s.find(s[v], v + 1);
		if (close != npos) {
			m = {p, v, close + 1, close + 1};
			return true;
		}
	}
	std::size_t r = v;
	while (r < n && !utf8::spaceLengthAt(s, r) && s[r] != ',' && s[r] != ';')
		++r;
	if (r == v)
		return false;
	m = {p, v, r, r};
	return true;
}

bool isBearerTokenChar(sv s, std::size_t i, std::size_t &len)
{
	const unsigned char c = at(s, i);
	len = 1;
	if (isWordByte(c) && c != '_')
		return true;
	if (c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-')
		return true;
	// The class is case-insensitive, so it also takes the non-ASCII letters
	// that fold to ASCII ones.
	if (s.compare(i, 2, "\xC5\xBF") == 0) {
		len = 2;
		return true;
	}
	if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
		len = 3;
		return true;
	}
	return false;
}

bool bearerAt(sv s, std::size_t p, Match &m)
{
	if (!boundaryBefore(s, p))
		return false;
	std::size_t q = matchCI(s, p, "bearer");
	if (q == npos || q >= s.size() || !utf8::spaceLengthAt(s, q))
		return false;
	q = skipSpaces(s, q);
	std::size_t r = q, len = 0;
	while (r < s.size() && isBearerTokenChar(s, r, len))
		r += len;
	if (r == q)
		return false;
	m = {p, q, r, r};
	return true;
}

bool authorizationHeaderAt(sv s, std::size_t p, Match &m)
{
	std::size_t q = matchCI(s, p, "proxy-");
	if (q == npos)
		q = p;
	std::size_t e = matchCI(s, q, "authorization");
	if (e == npos)
		e = matchCI(s, q, "authentication-info");
	if (e == npos || !headerValue(s, e, m))
		return false;
	m.begin = p;
	return true;
}

bool authenticationChallengeHeaderAt(sv s, std::size_t p, Match &m)
{
	std::size_t e = npos;
	const std::size_t q = matchCI(s, p, "proxy-");
	if (q != npos) {
		e = matchCI(s, q, "www-authenticate");
		if (e == npos)
			e = matchCI(s, q, "authenticate");
	} else {
		e = matchCI(s, p, "www-authenticate");
	}
	if (e == npos || !headerValue(s, e, m))
		return false;
	m.begin = p;
	return true;
}

bool attributeAt(sv s, std::size_t p, sv name, Match &m)
{
	const std::size_t e = matchCI(s, p, name);
	if (e == npos || !headerValue(s, e, m))
		return false;
	m.begin = p;
	return true;
}

inline bool isKeyByte(unsigned char c)
{
	return isWordByte(c) || c == '-' || c == '.';
}

bool endsWithCI(sv text, sv suffix)
{
	if (text.size() < suffix.size())
		return false;
	const std::size_t off = text.size() - suffix.size();
	for (std::size_t i = 0; i < suffix.size(); ++i)
		if (lowerAscii(static_cast<unsigned char>(text[off + i])) != static_cast<unsigned char>(suffix[i]))
			return false;
	return true;
}

bool isSecretKey(sv key)
{
	// Compare without the separators, so that turn_password, ssl-private-key and
	// refreshToken all count.
	char buf[64];
	std::size_t len = 0;
	for (std::size_t i = key.size(); i > 0 && len < sizeof buf; --i) {
		const char c = key[i - 1];
		if (c != '_' && c != '-' && c != '.')
			buf[len++] = c;
	}
	// buf holds the end of the key backwards; put it in order.
	for (std::size_t i = 0; i < len / 2; ++i)
		std::swap(buf[i], buf[len - 1 - i]);
	const sv compact(buf, len);
	static constexpr sv kSuffixes[] = {"password", "passwd", "passphrase", "pwd", "secret", "token", "credential",
		"credentials", "privatekey", "stunpass"};
	for (sv suffix : kSuffixes)
		if (endsWithCI(compact, suffix))
			return true;
	// "pass" on its own or as the last word (auth_pass, uas_pass), but not in
	// words such as "bypass".
	if (!endsWithCI(key, "pass"))
		return false;
	return key.size() == 4 || key[key.size() - 5] == '_' || key[key.size() - 5] == '-' ||
	       key[key.size() - 5] == '.';
}

bool credentialParameterAt(sv s, std::size_t p, Match &m)
{
	const std::size_t n = s.size();
	if (!isKeyByte(at(s, p)) || (p > 0 && isKeyByte(at(s, p - 1))))
		return false;
	std::size_t k = p;
	while (k < n && isKeyByte(at(s, k)))
		++k;
	if (!isSecretKey(s.substr(p, k - p)))
		return false;

	// JSON member: "key": "value"
	if (p > 0 && s[p - 1] == '"' && k < n && s[k] == '"') {
		std::size_t j = skipSpaces(s, k + 1);
		if (j >= n || s[j] != ':')
			return false;
		j = skipSpaces(s, j + 1);
		if (j >= n || s[j] != '"')
			return false;
		std::size_t r = j + 1;
		while (r < n && s[r] != '"')
			r += (s[r] == '\\') ? 2 : 1;
		if (r >= n) {
			m = {p, j + 1, n, n};
			return n > j + 1;
		}
		if (r == j + 1)
			return false;
		m = {p, j + 1, r, r + 1};
		return true;
	}

	std::size_t j = skipSpacesOnLine(s, k);
	if (j >= n || (s[j] != ':' && s[j] != '='))
		return false;
	const char separator = s[j];
	const std::size_t v = skipSpacesOnLine(s, j + 1);
	if (v >= n)
		return false;

	// An INI line, "key = value": the value is the rest of the line.
	bool lineStart = separator == '=';
	for (std::size_t i = 0; i < p && lineStart; ++i)
		lineStart = s[i] == ' ' || s[i] == '\t';
	if (lineStart) {
		const std::size_t end = s.size() - finalTerminatorLen(s);
		if (end <= v)
			return false;
		m = {p, v, end, end};
		return true;
	}

	// A parameter or field: the value runs to white space or ";", with quoted
	// parts taken whole (as account lines are read); unlike the named-secret
	// rule, a comma inside the value does not end it.
	if (s[v] == '\'') {
		const std::size_t close = s.find('\'', v + 1);
		if (close != npos) {
			m = {p, v, close + 1, close + 1};
			return true;
		}
	}
	std::size_t r = v;
	while (r < n) {
		if (s[r] == '"') {
			const std::size_t close = s.find('"', r + 1);
			r = close == npos ? n : close + 1;
			continue;
		}
		if (s[r] == ';' || utf8::spaceLengthAt(s, r))
			break;
		// A comma ends the value only where a list goes on ("a=1, b=2").
		if (s[r] == ',' && (r + 1 == n || utf8::spaceLengthAt(s, r + 1)))
			break;
		++r;
	}
	if (r == v)
		return false;
	m = {p, v, r, r};
	return true;
}

bool findFrom(LinePattern pattern, sv s, std::size_t from, Match &m)
{
	const std::size_t n = s.size();
	for (std::size_t p = from; p < n; ++p) {
		const unsigned char c = lowerAscii(at(s, p));
		switch (pattern) {
		case LinePattern::uriPassword:
			if ((c == 's' || c == 0xC5) && uriPasswordAt(s, p, m)) // 0xC5: long s
				return true;
			break;
		case LinePattern::inlineKey:
			if (c == 'i' && inlineKeyAt(s, p, m))
				return true;
			break;
		case LinePattern::namedSecret:
			if ((c == 'p' || c == 'i' || c == 'a' || c == 'r') && namedSecretAt(s, p, m))
				return true;
			break;
		case LinePattern::bearer:
			if (c == 'b' && bearerAt(s, p, m))
				return true;
			break;
		case LinePattern::authorizationHeader:
			if ((c == 'a' || c == 'p') && authorizationHeaderAt(s, p, m))
				return true;
			break;
		case LinePattern::authenticationChallengeHeader:
			if ((c == 'w' || c == 'p') && authenticationChallengeHeaderAt(s, p, m))
				return true;
			break;
		case LinePattern::icePasswordAttribute:
			if (c == 'a' && attributeAt(s, p, "a=ice-pwd", m))
				return true;
			break;
		case LinePattern::keyManagementAttribute:
			if (c == 'a' && attributeAt(s, p, "a=key-mgmt", m))
				return true;
			break;
		case LinePattern::credentialParameter:
			if (isKeyByte(c) && credentialParameterAt(s, p, m))
				return true;
			break;
		}
	}
	return false;
}

constexpr sv kMarker = "[REDACTED]";

} // namespace

bool lineMatches(LinePattern pattern, std::string_view line)
{
	Match m;
	return findFrom(pattern, line, 0, m);
}

bool replaceInLine(LinePattern pattern, std::string_view line, std::string &out)
{
	Match m;
	if (!findFrom(pattern, line, 0, m))
		return false;
	std::string result;
	result.reserve(line.size() + kMarker.size());
	std::size_t copied = 0;
	do {
		result.append(line, copied, m.keepEnd - copied);
		result += kMarker;
		result.append(line, m.valueEnd, m.end - m.valueEnd);
		copied = m.end;
	} while (copied < line.size() && findFrom(pattern, line, copied, m));
	result.append(line, copied);
	out = std::move(result);
	return true;
}

} // namespace rovuzo::privacy_detail
