/*
 * Checks what was typed or linked as a call target and turns it into a number or URI to dial.
 * invalidCallTargetMessage and sanitizeDialTarget both trim the text and branch on its scheme, on
 * an "@" and on whether it looks like a phone number; the first explains a refusal, the second
 * gives the cleaned target. resolveDialURI builds on the cleaning and asks the account to complete
 * targets that have no host. In the checks that return optional text, nullopt means no objection.
 * unsafeCallTargetMessage stands apart: callers must run it themselves.
 */
#include <rovuzo/app/calls/dial_target.h>

#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace rovuzo {

namespace {

// One decoded code point and its byte length; invalid bytes read as themselves.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i)
{
	// The index must be inside the text. The returned length is at least 1, so the scanning loops
	// always advance, and cont tests the bounds first, so a sequence cut off at the end is never
	// read past it.
	const auto b = static_cast<unsigned char>(s[i]);
	auto cont = [&](std::size_t k) {
		return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
	};
	auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
	if (b < 0x80)
		return {b, 1};
	// The lead byte gives the high bits and each following byte six more: 0xC3 0xA9 is (3 << 6) |
	// 0x29, which is U+00E9.
	if ((b & 0xE0) == 0xC0 && cont(1))
		return {(static_cast<char32_t>(b & 0x1F) << 6) | bits(1), 2};
	if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
		return {(static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
	if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
		return {(static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
	return {b, 1};
}

bool isSpace(char32_t c)
{
	// Besides ASCII blanks this takes in Unicode ones such as the no-break space U+00A0, which
	// pasted numbers often carry.
	return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
	       (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decimal digits of the common scripts.
bool isDigit(char32_t c)
{
	// Each entry is the zero of ten consecutive digits, so a range test is enough: 0x0663 falls
	// between 0x0660 and 0x0669.
	static constexpr char32_t zeros[] = {U'0', 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66,
		0x0BE6, 0x0C66, 0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10};
	return std::any_of(std::begin(zeros), std::end(zeros), [c](char32_t z) { return c >= z && c <= z + 9; });
}

// ASCII letters, and any other non-ASCII character that is not a space, a
// digit or general punctuation.
bool isLetter(char32_t c)
{
	if (c < 0x80)
		return std::isalpha(static_cast<int>(c)) != 0;
	if (isSpace(c) || isDigit(c))
		return false;
	// Leaves out symbols and punctuation, so a number written with a typographic dash such as
	// U+2013 can still pass as a phone number.
	if (c < 0xC0 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F))
		return false;
	return true;
}

std::string_view trim(std::string_view s)
{
	std::size_t start = 0;
	while (start < s.size()) {
		auto [c, n] = decode(s, start);
		if (!isSpace(c))
			break;
		start += n;
	}
	// Code points are decoded forwards only, so the end is found by remembering the position after
	// the last non-blank one. Inner blanks stay. The result is a view into the argument, empty
	// when the text is all blanks.
	std::size_t end = start;
	for (std::size_t i = start; i < s.size();) {
		auto [c, n] = decode(s, i);
		i += n;
		if (!isSpace(c))
			end = i;
	}
	return s.substr(start, end - start);
}

// Percent-decoding; nullopt when the text holds an invalid escape.
std::optional<std::string> percentDecode(std::string_view s)
{
	std::string out;
	for (std::size_t i = 0; i < s.size(); ++i) {
		if (s[i] != '%') {
			out += s[i];
			continue;
		}
		// Both characters after "%" must exist and be hex digits. This also keeps stoi below from
		// throwing.
		if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
			!std::isxdigit(static_cast<unsigned char>(s[i + 2])))
			return std::nullopt;
		out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
		i += 2;
	}
	return out;
}

bool hasSpace(std::string_view s)
{
	for (std::size_t i = 0; i < s.size();) {
		auto [c, n] = decode(s, i);
		if (isSpace(c))
			return true;
		i += n;
	}
	return false;
}

std::optional<std::string> angleBracketProblem(std::string_view s)
{
	const auto open = std::count(s.begin(), s.end(), '<');
	const auto close = std::count(s.begin(), s.end(), '>');
	if (open == 0 && close == 0)
		return std::nullopt;
	// Equal counts are not enough: in ">a<" the closing sign comes first, which is refused as
	// unpaired.
	if (open != close || s.find('>') < s.find('<'))
		return "a \"<\" or \">\" without its partner";
	// Properly paired brackets are refused too, with advice to leave them out.
	return "write it without \"<\" and \">\"";
}

bool isHostNameCharacter(char ch)
{
	return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '.' || ch == '_';
}

std::optional<std::string> hostPortProblem(std::string_view hostPort)
{
	std::string_view host = hostPort;
	std::optional<std::string_view> port;
	// Brackets mark an IPv6 address, whose own colons would otherwise be taken for the port
	// separator. "[::1]:5060" splits into host "::1" and port "5060".
	if (hostPort.starts_with('[')) {
		const std::size_t close = hostPort.find(']');
		if (close == std::string_view::npos)
			return "the \"[\" of the host has no \"]\"";
		host = hostPort.substr(1, close - 1);
		const std::string_view after = hostPort.substr(close + 1);
		if (!after.empty() && after.front() != ':')
			return "the host holds characters a host name cannot";
		if (!after.empty())
			port = after.substr(1);
		// Tests the characters only, not whether they form a well-built address.
		if (host.empty() || !std::all_of(host.begin(), host.end(), [](char ch) {
			    return std::isxdigit(static_cast<unsigned char>(ch)) != 0 || ch == ':' || ch == '.';
		    }))
			return "the host holds characters a host name cannot";
	} else {
		// Splits at the first colon, so any further colon lands in the port and fails the digit
		// test below.
		if (const std::size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
			host = hostPort.substr(0, colon);
			port = hostPort.substr(colon + 1);
		}
		if (host.empty())
			return "it has no host";
		// The emptiness test above must come first, because front() needs at least one character.
		if (!std::all_of(host.begin(), host.end(), isHostNameCharacter) || host.front() == '.' ||
			host.find("..") != std::string_view::npos)
			return "the host holds characters a host name cannot";
	}
	if (port) {
		int value = 0;
		// The limit of five digits keeps the value at 99999 or less, so the sum cannot overflow.
		// An empty port, as in "host:", is refused as well.
		const bool digits =
			!port->empty() && port->size() <= 5 &&
			std::all_of(port->begin(), port->end(), [](char ch) { return ch >= '0' && ch <= '9'; });
		if (digits)
			for (char ch : *port)
				value = value * 10 + (ch - '0');
		if (!digits || value < 1 || value > 65535)
			return "the port must be a number from 1 to 65535";
	}
	return std::nullopt;
}

// A "sip:", "sips:" or user@host address as typed.
std::optional<std::string> sipAddressProblem(std::string_view address)
{
	if (hasSpace(address))
		return "it holds blanks";
	if (auto angle = angleBracketProblem(address))
		return angle;
	std::string_view rest = address;
	if (startsWithIgnoringAsciiCase(rest, "sip:"))
		rest.remove_prefix(4);
	else if (startsWithIgnoringAsciiCase(rest, "sips:"))
		rest.remove_prefix(5);
	// Cuts off the headers before the "@" signs are counted, so one inside a header value does no
	// harm.
	rest = rest.substr(0, rest.find('?'));
	const auto ats = std::count(rest.begin(), rest.end(), '@');
	if (ats > 1)
		return "it holds more than one \"@\"";
	// Without an "@" the whole rest is taken as the host, so "sip:host:5060" is accepted.
	std::string_view hostPart = rest;
	if (ats == 1) {
		const std::size_t at = rest.find('@');
		if (at == 0)
			return "nothing before the \"@\"";
		if (rest.substr(0, at).find('"') != std::string_view::npos)
			return "the user part holds a quote";
		hostPart = rest.substr(at + 1);
	}
	// Parameters are cut only after the user part is gone; a ";" in the user part therefore does
	// not shorten the host.
	return hostPortProblem(hostPart.substr(0, hostPart.find(';')));
}

} // namespace

std::optional<std::string> invalidCallTargetMessage(std::string_view target)
{
	const std::string_view t = trim(target);
	// Blank text gets no message from this check; dialFieldRefusal lets it through too.
	if (t.empty())
		return std::nullopt;
	const auto notSip = [](std::string why) { return "Not a valid SIP address: " + why; };
	std::optional<std::string_view> sip;
	// Declared outside the branch because sip may be a view into it and is read after the branch
	// ends.
	std::string linked;
	if (startsWithIgnoringAsciiCase(t, "callto:")) {
		linked = cleanLinkBody(t.substr(7));
		// Without an "@" the link is treated as a phone number, for which sanitizeDialTarget keeps
		// only the dialable characters.
		if (linked.find('@') == std::string::npos)
			return std::nullopt;
		sip = linked;
	} else if (startsWithIgnoringAsciiCase(t, "tel:")) {
		// Letters count only in the number, not in its parameters.
		std::string_view number = t.substr(4);
		number = number.substr(0, number.find_first_of(";?"));
		const std::string body = cleanLinkBody(number);
		if (std::any_of(body.begin(), body.end(),
			    [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); }))
			return std::string("Not a valid phone number: a tel: number holds no letters");
		return std::nullopt;
	} else if (t.find('@') != std::string_view::npos || startsWithIgnoringAsciiCase(t, "sip:") ||
		   startsWithIgnoringAsciiCase(t, "sips:")) {
		sip = t;
	}
	if (sip) {
		if (auto why = sipAddressProblem(*sip))
			return notSip(*why);
		return std::nullopt;
	}
	// Must come before the blank test: "555 0100" is a fine number, while "bob smith" is refused
	// as a user name.
	if (looksLikePhoneNumber(t))
		return std::nullopt;
	// A user name, dialled at the line's domain.
	if (hasSpace(t))
		return notSip("it holds blanks");
	if (t.find_first_of("<>\"") != std::string_view::npos)
		return notSip("a user name holds no \"<\", \">\" or quote");
	return std::nullopt;
}

std::string cleanLinkBody(std::string_view body)
{
	// The order of steps matters. Blanks go first, then escapes are decoded, then parameters are
	// cut, so an encoded separator cuts as well. "//555%20123;x=1" becomes "//555 123;x=1", then
	// "//555 123", then "555 123".
	std::string text = normalizeSipTarget(body);
	// One invalid escape leaves the whole text undecoded rather than half decoded.
	if (auto decoded = percentDecode(text))
		text = *decoded;
	// Empty pieces are dropped, so a leading separator is skipped. Text of separators alone gives
	// no piece and is kept as it is.
	auto pieces = splitAtLinkParameterSeparators(text, std::nullopt, false);
	if (!pieces.empty())
		text = pieces.front();
	if (text.starts_with("//"))
		text.erase(0, 2);
	return text;
}

std::string normalizeSipTarget(std::string_view text)
{
	std::string out;
	for (std::size_t i = 0; i < text.size();) {
		// Removes blanks everywhere, not just at the ends, and copies other characters byte for
		// byte, so UTF-8 names stay intact.
		auto [c, n] = decode(text, i);
		if (!isSpace(c))
			out.append(text.substr(i, n));
		i += n;
	}
	return out;
}

std::string normalizePhoneNumber(std::string_view text)
{
	std::string out;
	for (char ch : text) {
		// A "+" is kept only before the first kept character, so "(+49) 30" gives "+4930" while
		// "00+1" gives "001". Only ASCII digits are kept; those of other scripts are dropped.
		if ((ch >= '0' && ch <= '9') || ch == '*' || ch == '#')
			out += ch;
		else if (ch == '+' && out.empty())
			out += ch;
	}
	return out;
}

bool isIPv4AddressLiteral(std::string_view text)
{
	std::string reduced;
	for (char ch : text)
		if ((ch >= '0' && ch <= '9') || ch == '.')
			reduced += ch;
	std::vector<std::string> pieces{""};
	for (char ch : reduced) {
		if (ch == '.')
			pieces.emplace_back();
		else
			pieces.back() += ch;
	}
	if (pieces.size() != 4)
		return false;
	// The length test comes before stoi, so the conversion sees one to three digits and cannot
	// throw.
	for (const auto &p : pieces)
		if (p.empty() || p.size() > 3 || std::stoi(p) > 255)
			return false;
	return true;
}

bool looksLikePhoneNumber(std::string_view text)
{
	bool digit = false;
	for (std::size_t i = 0; i < text.size();) {
		auto [c, n] = decode(text, i);
		i += n;
		if (isLetter(c))
			return false;
		digit = digit || isDigit(c);
	}
	return digit && !isIPv4AddressLiteral(text);
}

std::vector<std::string> splitAtLinkParameterSeparators(
	std::string_view text, std::optional<std::size_t> maxSplits, bool keepEmpty)
{
	// Starts with one empty piece so that back() is valid from the first character on.
	std::vector<std::string> pieces{""};
	std::size_t splits = 0;
	for (char ch : text) {
		// Once the limit is reached, separators are ordinary text: "a;b?c" with a limit of 1 gives
		// "a" and "b?c".
		if ((ch == ';' || ch == '?' || ch == '#') && (!maxSplits || splits < *maxSplits)) {
			pieces.emplace_back();
			++splits;
		} else {
			pieces.back() += ch;
		}
	}
	// This can leave no pieces at all, so callers that drop empty ones must check before using the
	// first. Dropped pieces still count towards the limit.
	if (!keepEmpty)
		std::erase_if(pieces, [](const std::string &p) { return p.empty(); });
	return pieces;
}

std::string sanitizeDialTarget(std::string_view target)
{
	const std::string_view t = trim(target);
	if (t.empty())
		return {};
	if (startsWithIgnoringAsciiCase(t, "callto:")) {
		const std::string body = cleanLinkBody(t.substr(7));
		return body.find('@') != std::string::npos ? normalizeSipTarget(body) : normalizePhoneNumber(body);
	}
	if (t.find('@') != std::string_view::npos)
		return normalizeSipTarget(t);
	if (startsWithIgnoringAsciiCase(t, "sip:") || startsWithIgnoringAsciiCase(t, "sips:"))
		return normalizeSipTarget(t);
	if (startsWithIgnoringAsciiCase(t, "tel:"))
		return normalizePhoneNumber(cleanLinkBody(t.substr(4)));
	if (looksLikePhoneNumber(t))
		return normalizePhoneNumber(t);
	// A plain user name is only trimmed; blanks inside it remain.
	return std::string(t);
}

std::string resolveDialURI(std::string_view target, const SipAccount &account)
{
	const std::string_view t = trim(target);
	if (startsWithIgnoringAsciiCase(t, "sip:") || startsWithIgnoringAsciiCase(t, "sips:"))
		return normalizeSipTarget(t);
	if (startsWithIgnoringAsciiCase(t, "tel:"))
		return account.callURI(sanitizeDialTarget(t));
	if (startsWithIgnoringAsciiCase(t, "callto:")) {
		const std::string cleaned = sanitizeDialTarget(t);
		// An address from a link has its own host and needs only the scheme; a number goes to the
		// account to be completed.
		if (cleaned.find('@') != std::string::npos)
			return "sip:" + normalizeSipTarget(cleaned);
		return account.callURI(cleaned);
	}
	if (t.find('@') != std::string_view::npos)
		return "sip:" + normalizeSipTarget(t);
	// The trimmed text goes to the account uncleaned, so a phone number still holds its
	// punctuation at this point.
	return account.callURI(t);
}

std::optional<std::string> unsafeCallTargetMessage(std::string_view target)
{
	// Trimming comes first, so a trailing line break is tolerated while one inside the text is
	// refused.
	const std::string_view trimmedTarget = trimWhitespaceAndNewlines(target);
	if (trimmedTarget.starts_with('-'))
		return "Call target refused: it must not begin with \"-\"";
	// Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall below 0x20.
	for (unsigned char ch : trimmedTarget)
		if (ch < 0x20 || ch == 0x7f)
			return "Call target refused: it holds control characters";
	return std::nullopt;
}

} // namespace rovuzo
