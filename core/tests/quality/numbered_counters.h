// A counter snapshot whose counters are 1, 2, 3, ... in declaration order, so
// a test can tell every counter from every other.
#pragma once

#include <rovuzo/core/quality/audio_counters.h>

namespace rovuzo::testing_support {

inline AudioQualityCounterSnapshot numberedCounters()
{
	AudioQualityCounterSnapshot s;
	s.localReceiveFromRemote = {1, 2, 3, 4, 5, 6};
	s.remoteReportOfLocalTransmit = {7};
	s.localTransmitToRemote = {8, 9, 10, 11};
	s.localPlayout = {12, 13, 14, 15, 16};
	s.jitterBuffer = {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
	s.halCapture = {28, 29, 30, 31};
	s.halRender = {32, 33, 34, 35};
	s.captureConverter = {36, 37, 38, 39, 40};
	s.renderConverter = {41, 42, 43, 44, 45};
	s.bridgeBuffers = {46, 47, 48, 49, 50, 51, 52, 53};
	s.renderLimiter = {54, 55, 56};
	s.routeLifecycle = {57, 58, 59, 60, 61, 62, 63, 64, 65};
	s.receiverBuffers = {66, 67, 68, 69, 70, 71, 72, 73, 74, 75};
	s.concealment = {76, 77, 78, 79, 80, 81, 82};
	s.droppedDiagnosticTraceEvents = 83;
	return s;
}

} // namespace rovuzo::testing_support
