// A SIP capture a call link asked for, kept for the next call to its target.
#pragma once

#include <rovuzo/core/diagnostics/sip_trace_frame.h>

#include <string>

namespace rovuzo {

struct CallLinkCapture {
	std::string target;
	SipCapturePolicy policy;
};

} // namespace rovuzo
