// Fuzzes what the capture store reads back from disk: the input up to its
// first NUL byte is a capture's manifest file, the rest its frames file. The
// exports and an append over them never crash; a manifest that reads is
// exported as it reads, and no more frames are exported than the file has
// lines.
#include <rovuzo/core/config/private_files.h>
#include <rovuzo/core/diagnostics/sip_capture_store.h>

#include "fuzz_files.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
constexpr std::string_view callUUID = "2F1C9A4E-7B3D-4C8A-9E21-5D6F0A1B2C3D";

rovuzo::SipCaptureStore &store()
{
	static rovuzo::SipCaptureStore *s = new rovuzo::SipCaptureStore(
		fuzz_temp_dir("capture-fuzz") / "SipCaptures", rovuzo::Clock::system(), [](std::string_view) {});
	return *s;
}

std::size_t lineCount(std::string_view text)
{
	return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace rovuzo;
	namespace pf = private_files;
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	const std::size_t nul = input.find('\0');
	const std::string_view manifestText = input.substr(0, nul);
	const std::string_view framesText = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

	SipCaptureStore &s = store();
	const auto dir = s.captureDirectory(callUUID);
	if (!dir)
		std::abort();
	pf::prepareDirectory(*dir);
	pf::writePrivately(manifestText, *dir / std::string(SipCaptureStore::manifestFileName), true);
	if (nul != std::string_view::npos)
		pf::writePrivately(framesText, *dir / std::string(SipCaptureStore::messagesFileName), true);

	const auto manifest = s.manifest(callUUID);
	const auto jsonl = s.exportJSONL(callUUID);
	(void)s.exportText(callUUID);
	if (manifest.has_value() != jsonl.has_value())
		std::abort();
	if (jsonl) {
		const std::string_view lines(*jsonl);
		const std::string_view first = lines.substr(0, lines.find('\n'));
		const Json head = json::parse(first);
		if (head.at("recordType") != "capture-manifest" ||
			!(SipCaptureManifest::fromJson(head.at("payload")) == *manifest))
			std::abort();
		if (lineCount(lines) - 1 > (framesText.empty() ? 0 : lineCount(framesText)))
			std::abort();
	}

	// An append adopts what is on disk.
	SipTraceFrame frame;
	frame.timestamp = WallTime(std::chrono::seconds(1'800'000'000));
	frame.callId = 3;
	frame.method = "INVITE";
	frame.message = "INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: fuzz\r\n\r\n";
	(void)s.append(frame, callUUID, SipCapturePolicy{SipCaptureContentMode::headers});
	(void)s.finalize(callUUID);
	s.flush();
	s.deleteCapture(callUUID);
	return 0;
}
