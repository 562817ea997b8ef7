// An outside SDP parser for cross-checking what we encode.
#pragma once

#include <string>

bool outside_sdp_parser_available();
// True when the outside parser takes the description without error.
bool outside_sdp_accepts(const std::string &sdp, std::string *why, int *media_count);
