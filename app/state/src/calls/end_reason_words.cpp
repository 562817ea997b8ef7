/*
 * Puts into plain words how a call ended or why it could not start. callEndWords first settles who
 * ended the call and the cases that depend on whether it was connected, then leaves the rest to
 * endReasonWords. That one tries known engine texts, then the SIP status, then the given text
 * without its codes, and last the fallback. isEngineErrorText, which looks for a number in
 * brackets at the end, steers both, so a change to it shifts which wording wins.
 */
#include <rovuzo/app/calls/end_reason_words.h>

#include <rovuzo/core/support/ascii.h>
#include <rovuzo/core/support/text_trim.h>

#include <cctype>
#include <optional>

namespace rovuzo {

namespace {

bool allDigits(std::string_view s)
{
	// Empty text is not a number; this is what makes isEngineErrorText refuse "x[]".
	if (s.empty())
		return false;
	for (char c : s)
		if (!std::isdigit(static_cast<unsigned char>(c)))
			return false;
	return true;
}

// The engine's own errors, by words of their texts: system errors (which
// carry their number) and the engine's fixed reasons.
std::optional<std::string> engineErrorWords(std::string_view text)
{
	struct Words {
		std::string_view says, words;
	};
	static const Words systemErrors[] = {
		{"destination address required", "Address not found"},
		{"timed out", "No answer"},
		{"connection refused", "Connection refused"},
		{"connection reset", "Connection lost"},
		{"permission denied", "Server certificate not trusted"},
		{"network is unreachable", "Network unreachable"},
		{"host is unreachable", "Server unreachable"},
		{"no route to host", "Server unreachable"},
	};
	static const Words engineReasons[] = {
		{"no common audio or video codecs", "No common audio format"},
		{"wrong address family", "No common network address type"},
		{"rtp stream error", "Audio connection lost"},
		{"audio-device-error", "Audio device failed"},
	};
	// The table phrases are lower case, so the text must be lowered too. They match anywhere in
	// it, and the first hit in table order wins.
	const std::string t = asciiLowercased(text);
	// System phrases count only when the text carries its error number, so a server's own "timed
	// out" text is not mistaken for one. The engine reasons below are looked for in any text.
	if (isEngineErrorText(text))
		for (const auto &e : systemErrors)
			if (t.find(e.says) != std::string::npos)
				return std::string(e.words);
	for (const auto &e : engineReasons)
		if (t.find(e.says) != std::string::npos)
			return std::string(e.words);
	return std::nullopt;
}

std::optional<std::string_view> statusWords(int status)
{
	switch (status) {
	case 401:
	case 407:
		return "Not authorised: check the line's user name and password";
	case 403:
		return "Call not allowed";
	case 404:
	case 604:
		return "Number not found";
	case 408:
		return "No answer";
	case 410:
		return "Number no longer in use";
	case 480:
		return "Not available";
	case 484:
		return "Incomplete number";
	case 486:
	case 600:
		return "Busy";
	case 487:
		return "Call cancelled";
	case 488:
	case 606:
		return "No common audio format";
	case 500:
		return "Server error";
	case 502:
	case 503:
		return "Service unavailable";
	case 504:
		return "Server did not answer";
	case 603:
		return "Declined";
	default:
		// No words of its own; endReasonWords then turns to the text.
		return std::nullopt;
	}
}

} // namespace

bool isEngineErrorText(std::string_view text)
{
	text = trimWhitespaceAndNewlines(text);
	// The shortest match is "[1]", three characters.
	if (text.size() < 3 || text.back() != ']')
		return false;
	const auto open = text.rfind('[');
	// The length leaves out the closing bracket: in "x [111]" the bracket opens at 2, and 7 - 2 -
	// 2 takes the three digits.
	return open != std::string_view::npos && allDigits(text.substr(open + 1, text.size() - open - 2));
}

std::string endReasonWithoutCodes(int statusCode, std::string_view text)
{
	std::string_view t = trimWhitespaceAndNewlines(text);
	if (isEngineErrorText(t))
		t = trimWhitespaceAndNewlines(t.substr(0, t.rfind('[')));
	if (statusCode > 0) {
		const std::string code = std::to_string(statusCode);
		// The code is cut only as a whole word: with status 486, "486 Busy Here" becomes "Busy
		// Here", but "4860" stays.
		if (t.starts_with(code) && (t.size() == code.size() || t[code.size()] == ' '))
			t = trimWhitespaceAndNewlines(t.substr(code.size()));
	}
	return std::string(t);
}

std::string endReasonWords(int statusCode, std::string_view text, std::string_view fallback)
{
	// The engine's text goes before the status because it names the cause more closely.
	if (auto words = engineErrorWords(text))
		return *words;
	if (auto words = statusWords(statusCode))
		return std::string(*words);
	std::string plain = endReasonWithoutCodes(statusCode, text);
	// A bare number tells the user nothing, so it is replaced like empty text.
	if (plain.empty() || allDigits(plain))
		return std::string(fallback);
	return plain;
}

std::string callEndWords(const CallEndFacts &f)
{
	if (f.endedByUs) {
		if (!f.connected)
			return f.incoming ? "You declined the call" : "You cancelled the call";
		return "You hung up";
	}
	if (f.farEndBye)
		return "The other side hung up";
	const std::string lower = asciiLowercased(f.text);
	const bool systemError = isEngineErrorText(f.text);
	const bool reset = systemError && lower.find("connection reset") != std::string::npos;
	// Must precede the status tests, or a caller giving up would read as "Call cancelled (487)". A
	// reset connection before the answer is taken the same way.
	if (f.incoming && !f.connected && (f.statusCode == 487 || reset))
		return "The caller cancelled";
	if (f.statusCode == 408 || (systemError && lower.find("timed out") != std::string::npos))
		return f.connected ? "The connection timed out" : "No answer in time";
	// Keeps the code behind the words for support: 486 with no text gives "Busy (486)".
	if (f.statusCode >= 300 && f.statusCode <= 699) {
		const std::string words = endReasonWords(f.statusCode, f.text, "Call failed");
		return words + " (" + std::to_string(f.statusCode) + ")";
	}
	// Unlike endReasonWords, this keeps the engine's own text with its number.
	if (systemError)
		return "Transport failure: " + std::string(trimWhitespaceAndNewlines(f.text));
	return endReasonWords(f.statusCode, f.text, "Call ended");
}

std::string callStartFailureWords(int engineStatus)
{
	switch (engineStatus) {
	case 2:
		return "The line is not set up in the SIP engine";
	case 12:
		return "Out of memory";
	case 16:
		return "Too many calls at once";
	case 22:
		return "The address cannot be called";
	case 35:
		return "The SIP engine is not running";
	// Statuses without their own wording share this general one.
	default:
		return "The SIP engine refused the call";
	}
}

} // namespace rovuzo
