/*
 * Turns a failed registration into a text for the user when the cause is one of two it recognises.
 * registrationFailureText() tries a server that was not found, then a refused TLS certificate;
 * both tests combine the status code with a case-insensitive search for a fixed phrase in the
 * reason.
 */
#include <rovuzo/core/engine/sip_failure_text.h>

#include "support/utf8_text.h"

#include <algorithm>
#include <cstddef>

namespace rovuzo {

namespace {

char asciiLower(char c)
{
	// Only A to Z change, whatever the locale, so UTF-8 bytes pass through untouched.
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
	// The text is cut to the prefix's length first, so a match can only lie at the start.
	return text.size() >= prefix.size() && containsIgnoringCase(text.substr(0, prefix.size()), prefix);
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

// For example, "<sip:user@proxy:5070;lr>" loses its angles, scheme, parameters, user part and port
// in turn, leaving "proxy".
std::string proxyHost(std::string_view proxyText)
{
	std::string_view w = trimAngles(utf8::trimSpace(proxyText));
	if (hasPrefixIgnoringCase(w, "sips:"))
		w.remove_prefix(5);
	if (hasPrefixIgnoringCase(w, "sip:"))
		w.remove_prefix(4);
	// Parameters go before the user part, so an '@' inside a parameter is not taken for the
	// separator.
	if (auto semi = w.find(';'); semi != std::string_view::npos)
		w = w.substr(0, semi);
	if (auto at = w.rfind('@'); at != std::string_view::npos)
		w = w.substr(at + 1);
	// "[::1]:5061" gives "::1".
	if (w.starts_with('[')) {
		if (auto close = w.find(']'); close != std::string_view::npos)
			return std::string(w.substr(1, close - 1));
	}
	// A single colon separates host and port; several mean a bare IPv6 address, which is kept
	// whole.
	if (std::count(w.begin(), w.end(), ':') == 1)
		return std::string(w.substr(0, w.find(':')));
	return std::string(w);
}

std::string statusText(std::string_view domain, SipProxyMode proxyMode, std::string_view proxyText, bool customDNS)
{
	const std::string host = proxyHost(proxyText);
	std::string text;
	// A custom proxy whose text reduces to no host falls back to naming the domain.
	if (proxyMode == SipProxyMode::custom && !host.empty())
		text = "Proxy " + host + " not found. Check the line's proxy.";
	else
		text = "Server " + std::string(utf8::trimSpace(domain)) + " not found. Check the line's domain.";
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
	// Status 0 goes on to the origin check; 1 to 299 cannot be a refusal.
	if (statusCode != 0 && statusCode < 300)
		return false;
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

std::optional<std::string> registrationFailureText(
	int statusCode, std::string_view reason, const SipAccount &line, bool customDNS, SipFailureOrigin origin)
{
	// Tried first, and regardless of transport or origin.
	if (ServerNotFound::isNotFound(statusCode, reason))
		return ServerNotFound::statusText(line.domain, line.proxyMode, line.proxyHost, customDNS);
	if (TLSCertificateRefusal::isRefusal(statusCode, reason, line.transport, origin))
		return std::string(TLSCertificateRefusal::statusText);
	return std::nullopt;
}

} // namespace rovuzo
