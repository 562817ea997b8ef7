/*
 * Turns certain SIP registration failures into text that tells the user what to check.
 * registrationFailureText tries the two recognisers in turn, server not found and then TLS
 * certificate refusal, and returns nothing when neither matches. Both recognise a failure by its
 * status code and an English phrase in the reason, so a change in that wording would stop the
 * match. The helpers at the top do case folding and trimming on views without copying, so a view
 * must not outlive the text it came from.
 */
#include <rovuzo/core/sip_failure_text.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace rovuzo {

namespace {

char asciiLower(char c)
{
	// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through untouched, whatever
	// the locale.
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle)
{
	auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
		[](char a, char b) { return asciiLower(a) == asciiLower(b); });
	// Searching an empty text returns its end even for an empty needle, so that match needs its
	// own test.
	return it != text.end() || needle.empty();
}

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix)
{
	// The slice is exactly as long as the prefix, so the search can match only at its start. The
	// size test comes first because a shorter text cannot hold the prefix.
	return text.size() >= prefix.size() && containsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// White space and line breaks in UTF-8: ASCII ones, NEL, NBSP and the Unicode
// space separators, line and paragraph separators.
constexpr std::array<std::string_view, 24> kSpaces{
	" ", "\t", "\n", "\v", "\f", "\r",
	"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
	"\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
};
constexpr std::string_view kIdeographicSpace = "\u3000";

// Returns the length in bytes of one white space character at the start, 1 to 3, or 0 for none.
// That 0 is what ends the loop in trimSpace.
std::size_t leadingSpace(std::string_view s)
{
	for (auto sp : kSpaces)
		if (s.starts_with(sp))
			return sp.size();
	return s.starts_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::size_t trailingSpace(std::string_view s)
{
	for (auto sp : kSpaces)
		if (s.ends_with(sp))
			return sp.size();
	return s.ends_with(kIdeographicSpace) ? kIdeographicSpace.size() : 0;
}

std::string_view trimSpace(std::string_view s)
{
	while (std::size_t n = leadingSpace(s))
		s.remove_prefix(n);
	while (std::size_t n = trailingSpace(s))
		s.remove_suffix(n);
	return s;
}

std::string_view trimAngles(std::string_view s)
{
	while (!s.empty() && (s.front() == '<' || s.front() == '>'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == '<' || s.back() == '>'))
		s.remove_suffix(1);
	return s;
}

} // namespace

namespace ServerNotFound {

bool isNotFound(int statusCode, std::string_view reason)
{
	return statusCode == 500 && containsIgnoringCase(reason, "Destination address required");
}

// Reduces what was entered as a proxy to its bare host: "<sip:u@pbx:5060;lr>" loses the angles,
// the scheme, the parameters from ';', the user part and the port, leaving "pbx". Empty input
// gives an empty string.
std::string proxyHost(std::string_view proxyText)
{
	std::string_view w = trimAngles(trimSpace(proxyText));
	if (hasPrefixIgnoringCase(w, "sips:"))
		w.remove_prefix(5);
	if (hasPrefixIgnoringCase(w, "sip:"))
		w.remove_prefix(4);
	// Parameters go before the search for '@', so an '@' inside a parameter is not taken for the
	// end of the user part.
	if (auto semi = w.find(';'); semi != std::string_view::npos)
		w = w.substr(0, semi);
	if (auto at = w.rfind('@'); at != std::string_view::npos)
		w = w.substr(at + 1);
	// Brackets mark an IPv6 host, whose own colons must not be read as a port separator:
	// "[a::b]:5060" gives "a::b".
	if (w.starts_with('[')) {
		if (auto close = w.find(']'); close != std::string_view::npos)
			return std::string(w.substr(1, close - 1));
	}
	// Exactly one colon means host and port. An unbracketed IPv6 host has more, so it is kept
	// whole.
	if (std::count(w.begin(), w.end(), ':') == 1)
		return std::string(w.substr(0, w.find(':')));
	return std::string(w);
}

std::string statusText(std::string_view domain, SipProxyMode proxyMode, std::string_view proxyText,
	bool customDNS)
{
	const std::string host = proxyHost(proxyText);
	std::string text;
	// The proxy is named only in custom mode and when a host is left after parsing. Otherwise the
	// text falls back to the line's domain.
	if (proxyMode == SipProxyMode::custom && !host.empty())
		text = "Proxy " + host + " not found. Check the line's proxy.";
	else
		text = "Server " + std::string(trimSpace(domain)) + " not found. Check the line's domain.";
	if (customDNS)
		text += " Rovuzo uses the DNS servers set in Settings, Network.";
	return text;
}

} // namespace ServerNotFound

namespace TLSCertificateRefusal {

bool isRefusal(int statusCode, std::string_view reason, SipTransport transport, SipFailureOrigin origin)
{
	if (transport != SipTransport::tls)
		return false;
	// Code 0 goes on to the origin test. Every other code below 300 is ruled out.
	if (statusCode != 0 && statusCode < 300)
		return false;
	// The phrase counts only if it did not come from the server: 503 with "Permission denied"
	// matches for localError, but not for unknown or serverResponse.
	switch (origin) {
	case SipFailureOrigin::serverResponse:
		return false;
	case SipFailureOrigin::unknown:
		// Any status from 300 up may be a server's response with its own phrase.
		if (statusCode != 0)
			return false;
		break;
	case SipFailureOrigin::localError:
		break;
	}
	return containsIgnoringCase(reason, "Permission denied");
}

} // namespace TLSCertificateRefusal

std::optional<std::string> registrationFailureText(int statusCode, std::string_view reason,
	const SipAccount &line, bool customDNS, SipFailureOrigin origin)
{
	if (ServerNotFound::isNotFound(statusCode, reason))
		return ServerNotFound::statusText(line.domain, line.proxyMode, line.proxyHost, customDNS);
	if (TLSCertificateRefusal::isRefusal(statusCode, reason, line.transport, origin))
		return std::string(TLSCertificateRefusal::statusText);
	return std::nullopt;
}

} // namespace rovuzo
