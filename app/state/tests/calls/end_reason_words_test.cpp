#include <rovuzo/app/calls/end_reason_words.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

TEST(EndReasonWords, NoRawCodeOrErrorNumberReachesTheWindow)
{
	const struct {
		int status;
		const char *text;
		const char *want;
	} cases[] = {
		{603, "603 Decline", "Declined"},
		{603, "Decline", "Declined"},
		{486, "Busy Here", "Busy"},
		{600, "Busy Everywhere", "Busy"},
		{404, "Not Found", "Number not found"},
		{480, "Temporarily Unavailable", "Not available"},
		{408, "Request Timeout", "No answer"},
		{488, "Not Acceptable Here", "No common audio format"},
		{401, "Unauthorized", "Not authorised: check the line's user name and password"},
		{503, "Service Unavailable", "Service unavailable"},
		// Statuses without words of their own keep their reason, without the code.
		{482, "482 Loop Detected", "Loop Detected"},
		{499, "499", "fallback"},
		// The engine's own errors, with or without a status.
		{0, "Destination address required [39]", "Address not found"},
		{500, "Destination address required [39]", "Address not found"},
		{0, "Connection timed out [60]", "No answer"},
		{0, "Connection refused [61]", "Connection refused"},
		{0, "Network is unreachable [51]", "Network unreachable"},
		{0, "Permission denied [13]", "Server certificate not trusted"},
		{0, "No common audio or video codecs", "No common audio format"},
		{701, "rtp stream error", "Audio connection lost"},
		{0, "Some other failure [99]", "Some other failure"},
		// Words without a number are not taken for a system error.
		{0, "Registration timed out; recovery continues", "Registration timed out; recovery continues"},
		{0, "  ", "fallback"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(endReasonWords(c.status, c.text, "fallback"), c.want) << c.status << " \"" << c.text << "\"";
}

TEST(EndReasonWords, CallStartFailures)
{
	const struct {
		int status;
		const char *want;
	} cases[] = {
		{2, "The line is not set up in the SIP engine"},
		{16, "Too many calls at once"},
		{22, "The address cannot be called"},
		{35, "The SIP engine is not running"},
		{99, "The SIP engine refused the call"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(callStartFailureWords(c.status), c.want) << c.status;
}

} // namespace
} // namespace rovuzo
