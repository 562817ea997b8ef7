// How a call ended or failed, in the words the window shows. The engine's
// raw status and reason ("603 Decline", "Destination address required
// [39]") stay in the log, the journal and the call information; the window
// gets the plain words from here.
#pragma once

#include <string>
#include <string_view>

namespace rovuzo {

// True for a system error as the engine words it: text ending in its
// number in brackets ("Connection timed out [60]").
bool isEngineErrorText(std::string_view text);

// The reason text without the engine's error number (" [39]") and without
// a leading status code that repeats `statusCode`.
std::string endReasonWithoutCodes(int statusCode, std::string_view text);

// The words for a call's end or failure, first match:
// - an error of the engine itself (a system error, whose text ends in its
//   number, or one of the engine's fixed reasons): in words ("Address not
//   found", "No answer", "No common audio format", …);
// - a SIP status with words of its own ("Busy", "Declined", "Number not found", …);
// - the reason without codes; the fallback when that is empty.
std::string endReasonWords(int statusCode, std::string_view text, std::string_view fallback);

// What is known of how a call ended.
struct CallEndFacts {
	bool incoming = false;
	bool connected = false;
	bool endedByUs = false; // our BYE, or our own hang-up, decline or cancel
	bool farEndBye = false; // a BYE from the far end ended it
	int statusCode = 0;     // the engine's last status
	std::string text;       // the engine's reason text

	bool operator==(const CallEndFacts &) const = default;
};

// What ended the call, in words: we hung up (declined, cancelled), the far
// end hung up, the caller cancelled, a final error response with its status,
// a time-out, or a transport failure; only the last shows the engine's error
// text. The session layer ends a call the far end hung up or cancelled with
// a connection-reset error, which is therefore no failure by itself.
std::string callEndWords(const CallEndFacts &facts);

// Why the engine could not start a call, from its errno-style result.
std::string callStartFailureWords(int engineStatus);

} // namespace rovuzo
