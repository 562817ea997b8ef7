/*
 * Pins the words shown when a call ends, cannot start or meets an engine error. Each test is a
 * table of status codes, reason texts or facts about the call, passed to one function and compared
 * with the exact sentence. The functions differ in how much they keep: endReasonWords drops codes
 * and error numbers, while callEndWords leaves some of them in for diagnosis.
 */
#include <rovuzo/app/calls/end_reason_words.h>

#include <gtest/gtest.h>

namespace rovuzo {
namespace {

// The text can outweigh the status: "Destination address required [39]" gives the same words with
// 0 and with 500. A known status needs no particular wording, so 603 reads "Declined" with or
// without the code in its text.
TEST(EndReasonWords, NoRawCodeOrErrorNumberReachesTheWindow)
{
	// For a status without words of its own, a leading code is stripped: "482 Loop Detected" keeps
	// its reason, but "499" has nothing left and takes the fallback, as a blank text does.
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

// What ended a call; the session layer ends calls the far end hung up or
// cancelled with a connection reset.
TEST(EndReasonWords, WhatEndedTheCall)
{
	// Shared by several rows because the same text means different things: a hang-up, a
	// cancellation or a real transport failure, depending on the facts beside it.
	constexpr const char *reset = "Connection reset by peer [54]";
	const struct {
		const char *name;
		// The four flags are, in order: incoming, connected, ended by us, and BYE received from
		// the far end. After them come the status and the reason text.
		CallEndFacts facts;
		const char *want;
	} cases[] = {
		{"far-end BYE", {false, true, false, true, 200, reset}, "The other side hung up"},
		{"far-end BYE on an incoming call", {true, true, false, true, 0, reset}, "The other side hung up"},
		{"caller's CANCEL", {true, false, false, false, 0, reset}, "The caller cancelled"},
		{"caller's CANCEL with 487", {true, false, false, false, 487, "Request Terminated"},
			"The caller cancelled"},
		{"our hang-up", {false, true, true, false, 200, ""}, "You hung up"},
		{"our hang-up beats the reset", {true, true, true, false, 0, reset}, "You hung up"},
		{"our decline", {true, false, true, false, 486, "Busy Here"}, "You declined the call"},
		{"our cancel", {false, false, true, false, 487, "Request Terminated"}, "You cancelled the call"},
		{"busy", {false, false, false, false, 486, "486 Busy Here"}, "Busy (486)"},
		{"bad request URI", {false, false, false, false, 400, "Bad Request URI"}, "Bad Request URI (400)"},
		{"an error without words", {false, false, false, false, 499, ""}, "Call failed (499)"},
		{"a reset of a connected call without BYE", {false, true, false, false, 0, reset},
			"Transport failure: Connection reset by peer [54]"},
		{"a reset of an outgoing call", {false, false, false, false, 0, reset},
			"Transport failure: Connection reset by peer [54]"},
		{"connection refused", {false, false, false, false, 0, "Connection refused [61]"},
			"Transport failure: Connection refused [61]"},
		{"no answer", {false, false, false, false, 408, "Request Timeout"}, "No answer in time"},
		{"no answer from the engine's timer", {false, false, false, false, 0, "Connection timed out [60]"},
			"No answer in time"},
		{"a connected call timed out", {false, true, false, false, 0, "Connection timed out [60]"},
			"The connection timed out"},
		{"a plain end", {false, true, false, false, 200, ""}, "Call ended"},
	};
	// Our own action is considered first, so a reset that follows our hang-up still reads "You
	// hung up". A reset or a 487 means a cancelling caller only on an incoming call that never
	// connected; on an outgoing call the reset is reported as a transport failure. A timeout
	// likewise reads differently before and after the call connected.
	for (const auto &c : cases)
		EXPECT_EQ(callEndWords(c.facts), c.want) << c.name;
}

// These codes come from starting a call and are not SIP statuses. One without words of its own,
// such as 99, gets the general refusal, so the user sees a sentence and no number.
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
