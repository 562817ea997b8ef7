/*
 * Turns a failed registration into a sentence for the user. The engine's shared wording is asked
 * first, and the cases here fill in what it leaves open, from the status code or from the engine's
 * own error text. Who produced the failure matters: a code counts only if the engine did not make
 * it up, and error text only if it did not come from a server. No match gives nullopt, and the
 * caller then shows the raw status.
 */
#include <rovuzo/app/accounts/registration_failure_texts.h>

#include <rovuzo/app/calls/end_reason_words.h>

#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/text_trim.h>

namespace rovuzo {

namespace {

// Only reason is lowercased, so words must be given in lower case or it will never match.
bool contains(std::string_view reason, std::string_view words)
{
	return asciiLowercased(reason).find(words) != std::string::npos;
}

// A status the engine did not make up itself.
bool fromServer(SipFailureOrigin origin)
{
	return origin != SipFailureOrigin::localError;
}

// A system error as the engine words it (a server's reason phrase, or the
// application's own text, proves nothing).
bool engineSays(SipFailureOrigin origin, std::string_view reason, std::string_view words)
{
	return origin != SipFailureOrigin::serverResponse && isEngineErrorText(reason) && contains(reason, words);
}

} // namespace

std::string registrationLineName(const SipAccount &line)
{
	std::string name(trimWhitespaceAndNewlines(line.name));
	if (name.empty())
		name = std::string(trimWhitespaceAndNewlines(line.domain));
	return name.empty() ? std::string("this line") : name;
}

std::string registrationServerText(const SipAccount &line)
{
	if (line.proxyMode == SipProxyMode::custom) {
		std::string_view p = trimWhitespaceAndNewlines(line.proxyHost);
		// Brackets are taken off one at a time from either end, so an unpaired one goes too.
		while (!p.empty() && (p.front() == '<' || p.back() == '>'))
			p = p.front() == '<' ? p.substr(1) : p.substr(0, p.size() - 1);
		for (std::string_view scheme : {"sips:", "sip:"})
			if (asciiLowercased(p.substr(0, scheme.size())) == scheme)
				p.remove_prefix(scheme.size());
		if (auto semi = p.find(';'); semi != std::string_view::npos)
			p = p.substr(0, semi);
		// Searching from the end drops the whole user part even if it contains an "@" itself.
		if (auto at = p.rfind('@'); at != std::string_view::npos)
			p = p.substr(at + 1);
		if (!p.empty())
			return std::string(p);
	}
	return std::string(trimWhitespaceAndNewlines(line.domain));
}

std::optional<std::string> registrationFailureWords(
	const SipAccount &line, int statusCode, std::string_view reason, SipFailureOrigin origin, bool customDNS)
{
	if (auto text = registrationFailureText(statusCode, reason, line, customDNS, origin))
		return text;
	const std::string over = " over " + std::string(label(line.transport));
	// Must stand before the next test, which would otherwise blame a wrong password when none is
	// stored.
	if ((statusCode == 401 || statusCode == 407) && fromServer(origin) && line.password.empty())
		return "No password is stored for " + registrationLineName(line) + ". Enter it in Settings, Accounts.";
	if ((statusCode == 401 || statusCode == 407) && fromServer(origin))
		return "Wrong user name or password for " + registrationLineName(line);
	if (statusCode == 403 && fromServer(origin))
		return registrationServerText(line) + " refused " + registrationLineName(line) +
		       ". Check the user name and password.";
	if ((statusCode == 408 && fromServer(origin)) || engineSays(origin, reason, "timed out"))
		return "No answer from " + registrationServerText(line) + over;
	if (engineSays(origin, reason, "connection refused"))
		return registrationServerText(line) + " refused the connection" + over;
	if (engineSays(origin, reason, "message too long"))
		return "The settings of " + registrationLineName(line) +
		       " make its registration too long to send. Shorten its display name, user name or domain.";
	return std::nullopt;
}

std::string keyringReadFailureWords(const SipAccount &line, std::string_view why)
{
	return "Rovuzo could not read the password of " + registrationLineName(line) + " from the keyring (" +
	       std::string(why) + ")";
}

} // namespace rovuzo
