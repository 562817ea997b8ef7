/*
 * Parses links that ask for a call and reduces them to a target that can be dialled. A link is
 * split into scheme, body and query; the query selects the SIP capture mode and the body supplies
 * the target. cleanCallLink keeps a host only if it matches the line's domain, and its flags tell
 * the caller what was left out.
 */
#include <rovuzo/app/links/call_links.h>

#include <rovuzo/app/calls/dial_target.h>
#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/text_trim.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace rovuzo {

namespace {

std::string lower(std::string_view s)
{
	std::string out(s);
	std::transform(out.begin(), out.end(), out.begin(),
		[](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
	return out;
}

// Empty pieces are kept and empty input gives one empty piece, so the result always has a front
// element.
std::vector<std::string_view> split(std::string_view s, char sep)
{
	std::vector<std::string_view> out;
	std::size_t start = 0;
	while (true) {
		const auto at = s.find(sep, start);
		out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
		if (at == std::string_view::npos)
			return out;
		start = at + 1;
	}
}

// The two views point into the link passed to parts, so that text must outlive this struct. The
// scheme is a copy of its own.
struct LinkParts {
	std::string scheme;
	std::string_view body;  // between the scheme's ":" and the query or fragment
	std::string_view query; // without "?"
};

std::optional<LinkParts> parts(std::string_view link)
{
	link = trimWhitespaceAndNewlines(link);
	auto scheme = linkScheme(link);
	if (!scheme)
		return std::nullopt;
	// Lowering works byte by byte, so the returned scheme is as long as its spelling in the link.
	// The extra 1 skips the colon.
	std::string_view rest = link.substr(scheme->size() + 1);
	// The fragment is cut first, so a "?" behind "#" does not start a query.
	rest = rest.substr(0, rest.find('#'));
	LinkParts p{*scheme, rest, {}};
	if (const auto q = rest.find('?'); q != std::string_view::npos) {
		p.body = rest.substr(0, q);
		p.query = rest.substr(q + 1);
	}
	return p;
}

bool isCaptureItem(std::string_view item)
{
	// The name is decoded before the comparison, so "%73ipcapture" is recognised too.
	const std::string name = lower(hexEscapesDecoded(item.substr(0, item.find('=')), '%'));
	return name == "sipcapture" || name == "sip_capture";
}

std::string_view withoutPort(std::string_view host)
{
	// Colons inside brackets belong to the address: "[::1]:5060" gives "[::1]", where a cut at the
	// first colon would leave "[".
	if (host.starts_with('[')) {
		const auto close = host.find(']');
		return close == std::string_view::npos ? host : host.substr(0, close + 1);
	}
	return host.substr(0, host.find(':'));
}

} // namespace

// Requires a letter first, then letters, digits, "+", "-" or "." up to the colon. The result is in
// lower case, as isCallLinkScheme expects.
std::optional<std::string> linkScheme(std::string_view link)
{
	const auto colon = link.find(':');
	if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(link[0])))
		return std::nullopt;
	for (char ch : link.substr(0, colon))
		if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
			return std::nullopt;
	return lower(link.substr(0, colon));
}

bool isCallLinkScheme(std::string_view lowerCasedScheme)
{
	return std::find(callLinkSchemes.begin(), callLinkSchemes.end(), lowerCasedScheme) != callLinkSchemes.end();
}

// The first capture item decides and later ones are not read. A missing or unfamiliar value gives
// the default mode, while a link without such an item gives none.
std::optional<SipCaptureContentMode> sipCaptureMode(std::string_view link, SipCaptureContentMode defaultMode)
{
	const auto p = parts(link);
	if (!p || p->query.empty())
		return std::nullopt;
	for (std::string_view item : split(p->query, '&')) {
		if (!isCaptureItem(item))
			continue;
		const auto eq = item.find('=');
		const std::string value = lower(trimWhitespaceAndNewlines(hexEscapesDecoded(
			eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), '%')));
		if (value.starts_with("headers"))
			return SipCaptureContentMode::headers;
		if (value.starts_with("full"))
			return SipCaptureContentMode::full;
		return defaultMode;
	}
	return std::nullopt;
}

CleanedCallLink cleanCallLink(std::string_view link, std::string_view lineDomain)
{
	CleanedCallLink out;
	const auto p = parts(link);
	// A link of another kind returns with no target and no flags set.
	if (!p || !isCallLinkScheme(p->scheme))
		return out;
	// Capture items are instructions to this app, so they do not count as dropped headers.
	if (!p->query.empty())
		for (std::string_view item : split(p->query, '&'))
			if (!item.empty() && !isCaptureItem(item))
				out.droppedHeaders = true;

	const std::string body = hexEscapesDecoded(p->body, '%');
	if (p->scheme == "tel" || (p->scheme == "callto" && body.find('@') == std::string::npos)) {
		// A number, whatever else the body holds: decoded once, its first piece.
		out.target = normalizePhoneNumber(cleanLinkBody(p->body));
		return out;
	}

	// sip, sips and callto with an address: user@host;params. An encoded "?"
	// starts URI headers all the same once decoded.
	std::string_view address = body;
	if (const auto q = address.find('?'); q != std::string_view::npos) {
		// A lone "?" with nothing behind it drops nothing and leaves the flag as it was.
		out.droppedHeaders = out.droppedHeaders || q + 1 < address.size();
		address = address.substr(0, q);
	}
	if (address.starts_with("//"))
		address.remove_prefix(2);
	const auto pieces = split(address, ';');
	const std::string_view userHost = pieces.front();
	std::string params;
	for (std::size_t i = 1; i < pieces.size(); ++i) {
		if (pieces[i].empty())
			continue;
		// Named as the target will read once its white space is gone.
		if (lower(normalizeSipTarget(pieces[i].substr(0, pieces[i].find('=')))) == "maddr") {
			out.droppedMaddr = true;
			continue;
		}
		params += ";" + std::string(pieces[i]);
	}
	const auto at = userHost.find('@');
	const std::string_view user = at == std::string_view::npos ? std::string_view() : userHost.substr(0, at);
	const std::string_view host = at == std::string_view::npos ? userHost : userHost.substr(at + 1);
	const std::string domain = lower(withoutPort(trimWhitespaceAndNewlines(lineDomain)));

	// Ports are ignored in the match, but the target keeps the port the link had. With line domain
	// "pbx", "sip:100@pbx;maddr=x" leads to "sip:100@pbx" with droppedMaddr set.
	if (!domain.empty() && lower(withoutPort(host)) == domain) {
		const std::string scheme = p->scheme == "sips" ? "sips:" : "sip:";
		out.target = sanitizeDialTarget(scheme + std::string(userHost) + params);
		return out;
	}
	out.droppedHost = !host.empty();
	if (at == std::string_view::npos) {
		// A bare "sip:100" names a number more often than a host.
		if (!host.empty() && looksLikePhoneNumber(host)) {
			out.droppedHost = false;
			out.target = normalizePhoneNumber(host);
		}
		return out;
	}
	// For a foreign host only the user part is dialled and the parameters go with the host:
	// "sip:100@other" passes on "100" with droppedHost set.
	out.target = sanitizeDialTarget(user);
	return out;
}

} // namespace rovuzo
