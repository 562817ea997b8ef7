// Fuzzes what the diagnostics keep of text from the network: free-text
// redaction stays within its length, and a captured SIP message keeps no
// credential header's value and, without carriage returns, is stored the
// same when captured again.
#include <rovuzo/core/diagnostics/privacy.h>
#include <rovuzo/core/diagnostics/privacy_internals.h>
#include <rovuzo/core/diagnostics/sip_trace_frame.h>
#include <rovuzo/core/support/ascii.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view trimmed(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// Every credential header of the stored headers reads "<Name>: <redacted>".
void checkHeaders(std::string_view stored)
{
	static constexpr std::array<std::string_view, 4> credentials = {
		"Authorization", "Proxy-Authorization", "Authentication-Info", "Proxy-Authentication-Info"};
	std::size_t start = 0;
	while (start <= stored.size()) {
		const auto end = std::min(stored.find('\n', start), stored.size());
		const std::string_view line = stored.substr(start, end - start);
		if (line.empty())
			return;
		const auto colon = line.find(':');
		if (colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t')
			for (std::string_view name : credentials)
				if (rovuzo::equalsIgnoringAsciiCase(trimmed(line.substr(0, colon)), name) &&
					line != std::string(name) + ": <redacted>")
					std::abort();
		start = end + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace rovuzo;
	const std::string_view text(reinterpret_cast<const char *>(data), size);

	const std::string redacted = SipDiagnosticPrivacy::redact(text);
	if (privacy_detail::characterCount(redacted) >
		SipDiagnosticPrivacy::maximumCharacters + SipDiagnosticPrivacy::truncationMarker.size())
		std::abort();

	for (const auto mode : {SipCaptureContentMode::headers, SipCaptureContentMode::full}) {
		const std::string stored = redactCapturedMessage(text, mode);
		checkHeaders(stored);
		// Without carriage returns (which only CR LF pairs lose) the stored
		// text is what it stores again.
		if (text.find('\r') == std::string_view::npos && redactCapturedMessage(stored, mode) != stored)
			std::abort();
	}
	return 0;
}
