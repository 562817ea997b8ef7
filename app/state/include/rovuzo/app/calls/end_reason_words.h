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

// Why the engine could not start a call, from its errno-style result.
std::string callStartFailureWords(int engineStatus);

} // namespace rovuzo
