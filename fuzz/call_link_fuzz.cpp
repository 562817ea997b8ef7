// Fuzzes what a call link or a typed text becomes: the link's scheme, its
// capture option, the cleaned dial target and the command line that carries
// it. A cleaned SIP target never carries URI headers or a maddr parameter, a
// dropped host leaves no host behind, and cleaning again what a UTF-8 link
// without percent escapes gave changes nothing: the dial field cleans what it
// shows once more.
#include <rovuzo/app/calls/dial_target.h>
#include <rovuzo/app/links/call_links.h>
#include <rovuzo/app/startup/program_command_line.h>
#include <rovuzo/core/support/ascii.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Well-formed UTF-8 (links arrive as text). Removing white space from other
// bytes can join two stray pieces into a new character.
bool utf8(std::string_view s)
{
	for (std::size_t i = 0; i < s.size();) {
		const auto b = static_cast<unsigned char>(s[i]);
		const std::size_t n = b < 0x80             ? 1
				      : (b & 0xE0) == 0xC0 ? 2
				      : (b & 0xF0) == 0xE0 ? 3
				      : (b & 0xF8) == 0xF0 ? 4
							   : 0;
		if (n == 0 || i + n > s.size())
			return false;
		for (std::size_t k = 1; k < n; ++k)
			if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
				return false;
		i += n;
	}
	return true;
}

void checkCleaned(std::string_view link, std::string_view domain)
{
	using namespace rovuzo;
	const CleanedCallLink cleaned = cleanCallLink(link, domain);
	const std::string t = asciiLowercased(cleaned.target);
	const bool sipTarget = t.starts_with("sip:") || t.starts_with("sips:") || t.find('@') != std::string::npos;
	if (sipTarget && t.find('?') != std::string::npos)
		std::abort();
	for (auto at = t.find(";maddr"); sipTarget && at != std::string::npos; at = t.find(";maddr", at + 1)) {
		const auto next = at + 6;
		if (next == t.size() || t[next] == '=' || t[next] == ';')
			std::abort();
	}
	if (cleaned.droppedHost && t.find('@') != std::string::npos)
		std::abort();
	// Percent-decoding can make stray bytes of UTF-8 text.
	if (utf8(link) && link.find('%') == std::string_view::npos &&
		sanitizeDialTarget(cleaned.target) != cleaned.target)
		std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace rovuzo;
	const std::string_view text(reinterpret_cast<const char *>(data), size);

	(void)linkScheme(text);
	(void)sipCaptureMode(text, SipCaptureContentMode::headers);
	checkCleaned(text, "office.example");
	checkCleaned(text, "");
	// The line's domain from the input too: up to the first newline.
	if (const auto nl = text.find('\n'); nl != std::string_view::npos)
		checkCleaned(text.substr(nl + 1), text.substr(0, nl));

	(void)sanitizeDialTarget(text);
	(void)unsafeCallTargetMessage(text);
	(void)looksLikePhoneNumber(text);
	(void)splitAtLinkParameterSeparators(text, std::nullopt, false);
	(void)splitAtLinkParameterSeparators(text, 1, true);

	// The command line: arguments separated by NUL bytes.
	std::vector<std::string> arguments{"rovuzo"};
	for (std::size_t start = 0; start <= size;) {
		const auto end = std::min(text.find('\0', start), text.size());
		arguments.emplace_back(text.substr(start, end - start));
		start = end + 1;
	}
	const ProgramCommandLine line = readProgramCommandLine(arguments);
	if (line.action == ProgramCommandLine::Action::usageError && line.error.empty())
		std::abort();
	return 0;
}
