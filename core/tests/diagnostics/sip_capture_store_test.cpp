/*
 * Exercises a store that records SIP calls on disk, one folder per call UUID holding manifest.json
 * (state and counts) and sip-messages.jsonl (one JSON object per frame). Frames pass from append()
 * to a background queue that writes them, so tests call flush() or manifest() before they look at
 * the files, and collect write failures through an error sink. The fixture's manual clock supplies
 * creation and end times, while the pacing of manifest writes is measured in real time. One test
 * also starts a second copy of this program, which writes a capture until it is killed, and then
 * checks that the capture can be taken up again.
 */
#include <rovuzo/core/diagnostics/sip_capture_store.h>

#include <rovuzo/core/support/iso8601.h>

#include "config/private_files_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rovuzo;
using rovuzo::testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char *kCall = "6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F";

// Dereferences the parse result unchecked, so pass only valid ISO 8601 literals. Fractions survive
// here; the tests use them to see what the store drops.
WallTime at(const char *iso)
{
	return *parseIso8601(iso);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty one.
// frameCountOnDisk() and the polling loops rely on that.
std::string readFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path &p, std::string_view data)
{
	std::ofstream out(p, std::ios::binary | std::ios::trunc);
	out << data;
}

// Builds an outgoing frame whose message holds two secrets, "secret" in a header and "hunter2" in
// the SDP body, so that tests can look for either after storage. The CRLF line ends matter too,
// since the stored text is expected to have plain LF.
SipTraceFrame invite(WallTime t, bool truncated = false)
{
	return SipTraceFrame{.timestamp = t,
		.callId = 3,
		.sipCallId = "a84b4c76e66710@pc33.example.com",
		.tx = true,
		.transport = 2,
		.srcAddress = "10.0.0.1:5061",
		.dstAddress = "192.0.2.7:5061",
		.method = "INVITE",
		.cseq = "1 INVITE",
		.message = "INVITE sip:bob@example.com SIP/2.0\r\n"
			   "Authorization: Digest response=\"secret\"\r\n"
			   "Content-Type: application/sdp\r\n\r\n"
			   "v=0\r\nm=audio 4000 RTP/AVP 0\r\na=ice-pwd:hunter2\r\n",
		.truncated = truncated};
}

// Leaves method and cseq unset, which makes a stored response distinguishable from an invite by
// its missing "method" key. Transport 7 is expected to be exported as a bare number, unlike the 2
// of invite(), which becomes TLS.
SipTraceFrame response(WallTime t)
{
	return SipTraceFrame{.timestamp = t,
		.callId = 3,
		.sipCallId = "a84b4c76e66710@pc33.example.com",
		.tx = false,
		.transport = 7,
		.srcAddress = "192.0.2.7:5061",
		.dstAddress = "10.0.0.1:5061",
		.statusCode = 180,
		.reason = "Ringing",
		.message = "SIP/2.0 180 Ringing\r\nCSeq: 1 INVITE\r\n\r\n"};
}

// Reads the manifest file itself rather than asking the store, because store.manifest() can be
// ahead of the count on disk. Gives -1 while the file is missing or empty, so a poll can simply
// try again.
std::int64_t frameCountOnDisk(const fs::path &folder)
{
	const std::string text = readFile(folder / "manifest.json");
	if (text.empty())
		return -1;
	return SipCaptureManifest::fromJson(json::parse(text)).frameCount;
}

// Takes only lines ended by a newline: "a\nb" gives just "a". A half-written last record is
// therefore not counted as a frame.
std::vector<std::string> linesOf(const std::string &text)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
		lines.push_back(text.substr(start, lf - start));
	return lines;
}

std::vector<std::string> linesOfFile(const fs::path &file)
{
	return linesOf(readFile(file));
}

// Members are destroyed in reverse order, so the store must stay last: its destructor still writes
// pending data and may call the sink, which uses the mutex and the error list.
class CaptureStoreTest : public ::testing::Test {
protected:
	// The .600 shows that the store cuts times to whole seconds: createdAt is expected as
	// 07:23:49, where rounding would give 07:23:50.
	CaptureStoreTest() { clock.setWall(at("2026-12-13T07:23:49.600Z")); }

	fs::path captures() const { return dir.path() / "SipCaptures"; }
	fs::path folder() const { return captures() / kCall; }

	// Collects what the store reports (on its queue).
	SipCaptureStore::ErrorSink sink()
	{
		// The sink runs on the store's queue while the test thread may be reading the list, hence
		// the lock here and in reported(). The line is copied, so nothing depends on how long the
		// view stays valid.
		return [this](std::string_view line) {
			std::lock_guard lock(errorsMutex);
			errors.emplace_back(line);
		};
	}
	std::vector<std::string> reported()
	{
		// Returns a copy made under the lock, so the caller can inspect it while further errors
		// arrive.
		std::lock_guard lock(errorsMutex);
		return errors;
	}

	TempDir dir;
	ManualClock clock;
	std::mutex errorsMutex;
	std::vector<std::string> errors;
	SipCaptureStore store{captures(), clock, sink()};
};

TEST_F(CaptureStoreTest, BeginWritesArmedManifestAndKeepsTheFirstOne)
{
	auto m = store.beginCapture(kCall, 3, "outgoing", "sip:bob@example.com/x", {SipCaptureContentMode::headers});
	ASSERT_TRUE(m);
	EXPECT_EQ(m->state, SipCaptureState::armed);
	EXPECT_EQ(m->createdAt, at("2026-12-13T07:23:49Z"));
	EXPECT_EQ(m->updatedAt, m->createdAt);
	EXPECT_FALSE(m->startedAt);
	EXPECT_EQ(m->frameCount, 0);

	// Compared byte for byte: keys are in alphabetical order, slashes are written as \/, and
	// fields without a value such as startedAt and sipCallId are left out rather than written as
	// null.
	EXPECT_EQ(readFile(folder() / "manifest.json"),
		R"({"callId":3,"callUUID":"6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F","contentMode":"headers",)"
		R"("createdAt":"2026-12-13T07:23:49Z","direction":"outgoing","frameCount":0,)"
		R"("remoteURI":"sip:bob@example.com\/x","state":"armed","truncatedFrameCount":0,)"
		R"("updatedAt":"2026-12-13T07:23:49Z"})");
	// Folder and file are for the owner alone, since they hold call data.
	EXPECT_EQ(testing_support::modeOf(folder()), 0700u);
	EXPECT_EQ(testing_support::modeOf(folder() / "manifest.json"), 0600u);

	// The second begin differs in call id, direction, remote, mode and time, so any field it
	// overwrote would make the comparison with the first manifest fail.
	clock.advance(std::chrono::seconds(5));
	auto again = store.beginCapture(kCall, 9, "incoming", std::nullopt, {SipCaptureContentMode::full});
	EXPECT_EQ(again, m);
	EXPECT_EQ(store.manifest(kCall), m);
}

TEST_F(CaptureStoreTest, AppendWithoutBeginCreatesActiveCapture)
{
	// The frame is stamped 07:24:00.900 while the clock stands at 07:23:49.600. This tells the two
	// sources apart: createdAt comes from the clock, startedAt and updatedAt from the frame, all
	// cut to whole seconds.
	auto m = store.append(invite(at("2026-12-13T07:24:00.900Z")), kCall, {SipCaptureContentMode::full}, "outgoing",
		"sip:bob@example.com");
	ASSERT_TRUE(m);
	EXPECT_EQ(m->state, SipCaptureState::active);
	EXPECT_EQ(m->frameCount, 1);
	EXPECT_EQ(m->contentMode, SipCaptureContentMode::full);
	EXPECT_EQ(m->createdAt, at("2026-12-13T07:23:49Z"));
	EXPECT_EQ(m->startedAt, at("2026-12-13T07:24:00Z"));
	EXPECT_EQ(m->updatedAt, at("2026-12-13T07:24:00Z"));
	EXPECT_EQ(m->callId, 3);
	EXPECT_EQ(m->sipCallId, "a84b4c76e66710@pc33.example.com");
	// manifest() waits until the frames handed over are written, which is why the messages file
	// can be read directly below.
	EXPECT_EQ(store.manifest(kCall), m);

	// Redaction keeps the header and attribute names and replaces their values. Line ends become
	// LF and the newline at the end of the message is dropped, so the only raw newline is the one
	// that ends the record.
	EXPECT_EQ(readFile(folder() / "sip-messages.jsonl"),
		R"({"callId":3,"cseq":"1 INVITE","dstAddress":"192.0.2.7:5061","message":)"
		R"("INVITE sip:bob@example.com SIP\/2.0\nAuthorization: <redacted>\nContent-Type: application\/sdp\n\nv=0\nm=audio 4000 RTP\/AVP 0\na=ice-pwd:<redacted>",)"
		R"("method":"INVITE","sipCallId":"a84b4c76e66710@pc33.example.com","srcAddress":"10.0.0.1:5061",)"
		R"("timestamp":"2026-12-13T07:24:00Z","transport":2,"truncated":false,"tx":true})"
		"\n");
	EXPECT_EQ(testing_support::modeOf(folder() / "sip-messages.jsonl"), 0600u);
}

// The content mode is fixed when the capture begins. Here it begins in headers mode and the append
// asks for full, yet the SDP must not reach the disk; otherwise one caller's policy could widen
// what another had agreed to store.
TEST_F(CaptureStoreTest, HeadersModeCaptureStoresNoBodyWhateverTheAppendPolicy)
{
	ASSERT_TRUE(
		store.beginCapture(kCall, std::nullopt, std::nullopt, std::nullopt, SipCapturePolicy::safeDefault()));
	auto m = store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {SipCaptureContentMode::full});
	ASSERT_TRUE(m);
	const std::string stored = readFile(folder() / "sip-messages.jsonl");
	EXPECT_EQ(stored.find("v=0"), std::string::npos);
	EXPECT_EQ(stored.find("hunter2"), std::string::npos);
	EXPECT_EQ(stored.find("secret"), std::string::npos);
	// Identity fields left open at begin are taken from the first frame and arguments.
	EXPECT_EQ(m->callId, 3);
	EXPECT_EQ(m->sipCallId, "a84b4c76e66710@pc33.example.com");
}

TEST_F(CaptureStoreTest, CountsFinalizeAndTextExport)
{
	ASSERT_TRUE(store.beginCapture(kCall, 3, "outgoing", "sip:bob@example.com", SipCapturePolicy::safeDefault()));
	ASSERT_TRUE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:01Z")), kCall, {}));
	// The only frame marked truncated, so truncatedFrameCount must be 1 while frameCount is 3.
	auto m = store.append(invite(at("2026-12-13T07:24:02Z"), true), kCall, {});
	ASSERT_TRUE(m);
	EXPECT_EQ(m->frameCount, 3);
	EXPECT_EQ(m->truncatedFrameCount, 1);
	store.flush();
	const std::string lines = readFile(folder() / "sip-messages.jsonl");
	EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
	EXPECT_EQ(lines.back(), '\n');

	clock.setWall(at("2026-12-13T07:30:00Z"));
	auto done = store.finalize(kCall);
	ASSERT_TRUE(done);
	EXPECT_EQ(done->state, SipCaptureState::completed);
	EXPECT_EQ(done->endedAt, at("2026-12-13T07:30:00Z"));
	// Finalizing twice is allowed: the end time of the first call stays at 07:30, and only
	// updatedAt moves on to 07:31.
	clock.setWall(at("2026-12-13T07:31:00Z"));
	done = store.finalize(kCall);
	EXPECT_EQ(done->endedAt, at("2026-12-13T07:30:00Z"));
	EXPECT_EQ(done->updatedAt, at("2026-12-13T07:31:00Z"));

	// Frames are separated by a rule of 72 hyphens and a blank line, while the last rule ends with
	// a single newline. That is why the block for frame 1 ends in two newlines and frame 3 in one.
	const std::string hyphens(72, '-');
	const std::string headerBlock = "Frame 1 2026-12-13 07:24:00 +0000 TX TLS INVITE\n"
					"CSeq: 1 INVITE\n"
					"Call-ID: a84b4c76e66710@pc33.example.com\n"
					"From: 10.0.0.1:5061\n"
					"To: 192.0.2.7:5061\n"
					"\n"
					"INVITE sip:bob@example.com SIP/2.0\n"
					"Authorization: <redacted>\n"
					"Content-Type: application/sdp\n"
					"\n" +
					hyphens + "\n\n";
	// Frame 2 has no CSeq line in its heading because response() leaves that field unset; the CSeq
	// seen further down belongs to the message text. From and To show the source and destination
	// addresses, not the SIP headers of those names. "Truncated: yes" appears just for frame 3.
	EXPECT_EQ(*store.exportText(kCall), "SIP Capture 6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F\n"
					    "Mode: Headers\n"
					    "State: completed\n"
					    "Call ID: 3\n"
					    "SIP Call-ID: a84b4c76e66710@pc33.example.com\n"
					    "Direction: outgoing\n"
					    "Remote: sip:bob@example.com\n"
					    "Created: 2026-12-13 07:23:49 +0000\n"
					    "Started: 2026-12-13 07:24:00 +0000\n"
					    "Ended: 2026-12-13 07:30:00 +0000\n"
					    "Frames: 3\n"
					    "Truncated frames: 1\n"
					    "\n" + headerBlock +
						    "Frame 2 2026-12-13 07:24:01 +0000 RX Transport 7 180\n"
						    "Call-ID: a84b4c76e66710@pc33.example.com\n"
						    "From: 192.0.2.7:5061\n"
						    "To: 10.0.0.1:5061\n"
						    "\n"
						    "SIP/2.0 180 Ringing\n"
						    "CSeq: 1 INVITE\n"
						    "\n" +
						    hyphens + "\n\n" +
						    "Frame 3 2026-12-13 07:24:02 +0000 TX TLS INVITE\n"
						    "CSeq: 1 INVITE\n"
						    "Call-ID: a84b4c76e66710@pc33.example.com\n"
						    "From: 10.0.0.1:5061\n"
						    "To: 192.0.2.7:5061\n"
						    "Truncated: yes\n"
						    "\n"
						    "INVITE sip:bob@example.com SIP/2.0\n"
						    "Authorization: <redacted>\n"
						    "Content-Type: application/sdp\n"
						    "\n" +
						    hyphens + "\n");

	// Appending after completion makes the capture active again and keeps the end time.
	auto reopened = store.append(response(at("2026-12-13T07:32:00Z")), kCall, {});
	ASSERT_TRUE(reopened);
	EXPECT_EQ(reopened->state, SipCaptureState::active);
	EXPECT_EQ(reopened->endedAt, at("2026-12-13T07:30:00Z"));
}

TEST_F(CaptureStoreTest, ExportsOfCaptureWithoutFrames)
{
	ASSERT_TRUE(store.beginCapture(kCall, std::nullopt, std::nullopt, std::nullopt, {SipCaptureContentMode::full}));
	// Identity, start and end lines are left out when the manifest has no value for them, instead
	// of being printed empty.
	EXPECT_EQ(*store.exportText(kCall), "SIP Capture 6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F\n"
					    "Mode: Full + SDP\n"
					    "State: armed\n"
					    "Created: 2026-12-13 07:23:49 +0000\n"
					    "Frames: 0\n");
	// Without frames the export is the manifest record alone, with no newline after it.
	EXPECT_EQ(*store.exportJSONL(kCall),
		R"({"payload":{"callUUID":"6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F","contentMode":"full",)"
		R"("createdAt":"2026-12-13T07:23:49Z","frameCount":0,"state":"armed","truncatedFrameCount":0,)"
		R"("updatedAt":"2026-12-13T07:23:49Z"},"recordType":"capture-manifest"})");
	// With no messages file yet, the manifest is the next best thing to show.
	EXPECT_EQ(store.revealURL(kCall), folder() / "manifest.json");
}

TEST_F(CaptureStoreTest, JsonLinesExportSkipsDamagedLines)
{
	ASSERT_TRUE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	{
		// Adds three lines behind the store's back: broken JSON, an empty line, and a well-formed
		// record whose timestamp has a fraction (07:24:01.5Z). None may appear in an export, and
		// the manifest's count stays at the two frames that went through append().
		std::ofstream out(folder() / "sip-messages.jsonl", std::ios::app | std::ios::binary);
		out << "{not json\n\n"
		    << R"({"timestamp":"2026-12-13T07:24:01.5Z","tx":true,"transport":0,"srcAddress":"a","dstAddress":"b","truncated":false,"message":""})"
		    << "\n";
	}
	ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:01Z")), kCall, {}));

	const std::string out = *store.exportJSONL(kCall);
	EXPECT_NE(out.back(), '\n');
	std::vector<Json> records;
	std::size_t start = 0;
	// Splits by hand because the last record has no newline and linesOf() would drop it. The break
	// on a missing newline is what ends the loop; a trailing newline would instead lead to parsing
	// an empty string, which throws.
	while (start <= out.size()) {
		const std::size_t lf = out.find('\n', start);
		records.push_back(
			json::parse(out.substr(start, lf == std::string::npos ? std::string::npos : lf - start)));
		if (lf == std::string::npos)
			break;
		start = lf + 1;
	}
	ASSERT_EQ(records.size(), 3u);
	EXPECT_EQ(records[0]["recordType"], "capture-manifest");
	EXPECT_EQ(records[0]["payload"]["frameCount"], 2);
	EXPECT_EQ(records[1]["recordType"], "sip-frame");
	EXPECT_EQ(records[1]["payload"]["method"], "INVITE");
	EXPECT_FALSE(records[1]["payload"].contains("id"));
	EXPECT_EQ(records[2]["payload"]["statusCode"], 180);
	EXPECT_EQ(out.find("\\/") != std::string::npos, true); // "SIP\/2.0" in the messages
	// Text export numbers the frames that could be read, so the response is frame 2 although
	// damaged lines lie between it and the invite.
	EXPECT_NE(store.exportText(kCall)->find("Frame 2 2026-12-13 07:24:01 +0000 RX"), std::string::npos);
}

TEST_F(CaptureStoreTest, UnreadableManifestBlocksTheCapture)
{
	ASSERT_TRUE(store.beginCapture(kCall, 1, std::nullopt, std::nullopt, {}));
	std::string fractional = readFile(folder() / "manifest.json");
	// Swaps in a fractional time for createdAt and updatedAt alike, which the manifest reader
	// rejects. The new text no longer contains the searched one, so the loop ends. The local "at"
	// hides the helper of that name inside the loop only.
	for (std::size_t at; (at = fractional.find("07:23:49Z")) != std::string::npos;)
		fractional.replace(at, 9, "07:23:49.250Z");
	writeFile(folder() / "manifest.json", fractional);
	// The store must notice the changed file and refuse every operation from here on, rather than
	// start a new capture over one it cannot read.
	EXPECT_FALSE(store.manifest(kCall));
	EXPECT_FALSE(store.beginCapture(kCall, 1, std::nullopt, std::nullopt, {}));
	EXPECT_FALSE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	EXPECT_FALSE(store.finalize(kCall));
	EXPECT_FALSE(store.exportText(kCall));
	EXPECT_FALSE(store.exportJSONL(kCall));
	EXPECT_EQ(readFile(folder() / "manifest.json"), fractional); // never rewritten
	EXPECT_FALSE(fs::exists(folder() / "sip-messages.jsonl"));

	// Valid JSON is not enough either: this object lacks required fields and spells the mode in
	// capitals.
	writeFile(folder() / "manifest.json", R"({"callUUID":"x","contentMode":"HEADERS"})");
	EXPECT_FALSE(store.manifest(kCall));
}

// Four threads append eight frames each to one capture. A lost update would leave the count below
// 32, and a torn write would show as a wrong number of newlines.
TEST_F(CaptureStoreTest, AppendsFromSeveralThreadsAreSerialised)
{
	constexpr int threads = 4, each = 8;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
		workers.emplace_back([this] {
			for (int i = 0; i < each; ++i)
				EXPECT_TRUE(store.append(response(at("2026-12-13T07:24:00Z")), kCall, {}));
		});
	for (auto &w : workers)
		w.join();
	// Asking for the manifest first also waits for the queue, so the line count below sees all 32
	// frames.
	EXPECT_EQ(store.manifest(kCall)->frameCount, threads * each);
	const std::string lines = readFile(folder() / "sip-messages.jsonl");
	EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), threads * each);
}

// Ending a capture that was never begun must not leave a folder behind, or later calls would find
// a capture with nothing in it.
TEST_F(CaptureStoreTest, FinalizeWithoutCaptureCreatesNothing)
{
	EXPECT_FALSE(store.finalize(kCall));
	EXPECT_FALSE(fs::exists(folder()));
	EXPECT_FALSE(store.manifest(kCall));
	EXPECT_FALSE(store.exportText(kCall));
	EXPECT_FALSE(store.exportJSONL(kCall));
	EXPECT_FALSE(store.revealURL(kCall));
}

// revealURL() picks the most useful path that exists: the messages file, else the manifest, else
// the folder, else nothing. The files are removed one step at a time to reach the later choices.
TEST_F(CaptureStoreTest, RevealDeleteAndClear)
{
	ASSERT_TRUE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	EXPECT_EQ(store.revealURL(kCall), folder() / "sip-messages.jsonl");
	fs::remove(folder() / "sip-messages.jsonl");
	fs::remove(folder() / "manifest.json");
	EXPECT_EQ(store.revealURL(kCall), folder());

	store.deleteCapture(kCall);
	EXPECT_FALSE(fs::exists(folder()));
	EXPECT_FALSE(store.revealURL(kCall));
	store.deleteCapture(kCall); // unknown: nothing happens

	const std::string other = "00000000-0000-4000-8000-000000000001";
	ASSERT_TRUE(store.beginCapture(other, std::nullopt, std::nullopt, std::nullopt, {}));
	// Clearing empties the captures folder but keeps the folder itself.
	store.clearAll();
	EXPECT_TRUE(fs::is_directory(captures()));
	EXPECT_TRUE(fs::is_empty(captures()));
}

TEST_F(CaptureStoreTest, CallUuidMustBeCanonical)
{
	// Something outside the captures folder that a bad id could reach.
	fs::create_directories(dir.path() / "x");
	writeFile(dir.path() / "x" / "keep", "keep");
	// Created up front so that is_empty() at the end has a folder to look at; it throws on a path
	// that does not exist.
	fs::create_directories(captures());

	// The id becomes a path component, so these are forms that would lead elsewhere. "../x" climbs
	// out, an absolute path replaces the left side of operator/, and "" or "." would name the
	// captures folder itself. The rest are near misses of the 8-4-4-4-12 hex form: no hyphens,
	// braces, a suffix, the non-hex letter G, a leading space.
	const std::string refused[] = {
		"../x",
		(dir.path() / "x").string(),
		"",
		".",
		"..",
		"6F1C2B1E8D1A4C559E0B3A7D2C4B5E6F",
		"{6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F}",
		"6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F/..",
		"6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6G",
		" 6F1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E6F",
	};
	for (const std::string &id : refused) {
		SCOPED_TRACE(id);
		EXPECT_FALSE(SipCaptureStore::isValidCallUUID(id));
		EXPECT_FALSE(store.captureDirectory(id));
		EXPECT_FALSE(store.beginCapture(id, 1, std::nullopt, std::nullopt, {}));
		EXPECT_FALSE(store.append(invite(at("2026-12-13T07:24:00Z")), id, {}));
		EXPECT_FALSE(store.finalize(id));
		EXPECT_FALSE(store.manifest(id));
		EXPECT_FALSE(store.revealURL(id));
		EXPECT_FALSE(store.exportText(id));
		EXPECT_FALSE(store.exportJSONL(id));
		// Returns nothing to check, so its effect is judged after the loop by the untouched "keep"
		// file and the still empty captures folder.
		store.deleteCapture(id);
	}
	EXPECT_EQ(readFile(dir.path() / "x" / "keep"), "keep");
	EXPECT_TRUE(fs::is_empty(captures()));

	// Lower-case hex digits are accepted as well as upper-case ones.
	EXPECT_TRUE(SipCaptureStore::isValidCallUUID("6f1c2b1e-8d1a-4c55-9e0b-3a7d2c4b5e6f"));
	EXPECT_EQ(store.captureDirectory(kCall), folder());
}

TEST_F(CaptureStoreTest, SymlinkedCaptureFolderIsNeitherFollowedNorEmptied)
{
	const fs::path outside = dir.path() / "outside";
	fs::create_directories(outside);
	writeFile(outside / "keep", "keep");
	writeFile(outside / "manifest.json", "{}");
	fs::create_directories(captures());
	// Puts a link where the capture's folder belongs. Everything that would read or write through
	// it must fail, and the files in "outside" must stay as they are.
	fs::create_directory_symlink(outside, folder());

	EXPECT_FALSE(store.beginCapture(kCall, 1, std::nullopt, std::nullopt, {}));
	EXPECT_FALSE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	EXPECT_FALSE(store.manifest(kCall));
	EXPECT_FALSE(store.finalize(kCall));
	EXPECT_FALSE(store.revealURL(kCall));
	EXPECT_FALSE(fs::exists(outside / "sip-messages.jsonl"));
	EXPECT_EQ(readFile(outside / "manifest.json"), "{}");

	store.deleteCapture(kCall);
	// symlink_status() looks at the link itself; plain exists() would follow it and answer for the
	// target.
	EXPECT_FALSE(fs::exists(fs::symlink_status(folder())));
	EXPECT_EQ(readFile(outside / "keep"), "keep");

	// A link in place of the whole captures folder is removed by clearAll, not followed.
	fs::remove_all(captures());
	fs::create_directory_symlink(outside, captures());
	store.clearAll();
	EXPECT_FALSE(fs::is_symlink(captures()));
	EXPECT_TRUE(fs::is_directory(captures()));
	EXPECT_EQ(readFile(outside / "keep"), "keep");
}

TEST_F(CaptureStoreTest, SymlinkedMessagesFileIsRefusedAndReported)
{
	ASSERT_TRUE(store.beginCapture(kCall, 1, std::nullopt, std::nullopt, {}));
	const fs::path target = dir.path() / "target";
	// The target exists and is empty, so a write that followed the link would show up as content.
	writeFile(target, "");
	fs::create_symlink(target, folder() / "sip-messages.jsonl");
	// The caller does not wait for the write; its failure is reported to the
	// sink and to the next append.
	EXPECT_TRUE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	store.flush();
	const auto lines = reported();
	ASSERT_EQ(lines.size(), 1u);
	// rfind with position 0 tests for a prefix without searching the rest of the line. The prefix
	// ends at "error=", as the text after it depends on the failure.
	EXPECT_EQ(lines[0].rfind(std::string("SIP capture write failed callUUID=") + kCall + " error=", 0), 0u)
		<< lines[0];
	// This append is refused because of the earlier failure, and its own frame is not stored. The
	// count is still 0, since neither frame reached the disk.
	EXPECT_FALSE(store.append(invite(at("2026-12-13T07:24:01Z")), kCall, {}));
	EXPECT_EQ(readFile(target), "");
	EXPECT_EQ(store.manifest(kCall)->frameCount, 0);
}

// A write that fails in the middle of a capture (its file closed to make room
// for others, then replaced by a link) loses only that frame: the manifest
// counts the frames on disk and the capture goes on.
TEST_F(CaptureStoreTest, FailedWriteMidCaptureIsReportedAndCountsStayTrue)
{
	ASSERT_TRUE(store.append(invite(at("2026-12-13T07:24:00Z")), kCall, {}));
	ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:01Z")), kCall, {}));
	store.flush();
	// Writing to maxOpenFiles other captures pushes the first one's file out of the set kept open.
	// Its next append must then open the path again and meets the link; with the file still open,
	// the swap would go unnoticed. The ids differ in their last twelve digits, zero-padded so that
	// they stay canonical.
	for (std::size_t n = 0; n < SipCaptureStore::maxOpenFiles; ++n) {
		char id[40];
		std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", n);
		ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:02Z")), id, {})) << id;
	}
	store.flush();
	const fs::path messages = folder() / "sip-messages.jsonl";
	fs::rename(messages, dir.path() / "aside");
	// The link points to a file that does not exist, so the check below also shows that opening it
	// did not create one.
	fs::create_symlink(dir.path() / "target", messages);

	EXPECT_TRUE(store.append(response(at("2026-12-13T07:24:03Z")), kCall, {}));
	store.flush();
	ASSERT_EQ(reported().size(), 1u);
	EXPECT_NE(reported()[0].find(kCall), std::string::npos) << reported()[0];
	EXPECT_FALSE(fs::exists(dir.path() / "target"));
	// Hands back the failure of the frame before it. Both frames are lost, so the count stays at
	// 2.
	EXPECT_FALSE(store.append(response(at("2026-12-13T07:24:04Z")), kCall, {}));
	EXPECT_EQ(store.manifest(kCall)->frameCount, 2);

	fs::remove(messages);
	fs::rename(dir.path() / "aside", messages);
	// Once the real file is back the capture resumes: 2 frames on disk plus this one gives 3, in
	// the manifest as in the file. The refused append adds no second report.
	const auto next = store.append(response(at("2026-12-13T07:24:05Z")), kCall, {});
	ASSERT_TRUE(next);
	EXPECT_EQ(next->frameCount, 3);
	store.flush();
	EXPECT_EQ(reported().size(), 1u);
	EXPECT_EQ(linesOfFile(messages).size(), 3u);
}

// Appends return while the queue is stuck (here in the error sink), in the
// order given; past maxPendingBytes waiting for the disk an append is refused.
TEST_F(CaptureStoreTest, AppendsDoNotWaitForTheDiskAndKeepTheirOrder)
{
	std::mutex m;
	std::condition_variable cv;
	bool stuck = false, release = false;
	// The mutex, condition variable and flags are declared before this store, so they outlive it
	// and the queue that blocks on them.
	SipCaptureStore stalled(captures(), clock, [&](std::string_view) {
		std::unique_lock lock(m);
		stuck = true;
		cv.notify_all();
		cv.wait(lock, [&] { return release; });
	});
	// A first capture whose write fails holds the queue in the sink.
	const std::string blocker = "00000000-0000-4000-8000-000000000009";
	ASSERT_TRUE(stalled.beginCapture(blocker, 1, std::nullopt, std::nullopt, {}));
	fs::create_symlink(dir.path() / "nowhere", captures() / blocker / "sip-messages.jsonl");
	ASSERT_TRUE(stalled.beginCapture(kCall, 3, "outgoing", std::nullopt, {SipCaptureContentMode::full}));
	ASSERT_TRUE(stalled.append(response(at("2026-12-13T07:24:00Z")), blocker, {}));
	{
		std::unique_lock lock(m);
		// The frames below may be handed over only once the queue is known to be blocked;
		// otherwise some could be written early and the check for an empty file would fail.
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stuck; }));
	}

	constexpr int kFrames = 40;
	for (int i = 0; i < kFrames; ++i) {
		SipTraceFrame f = invite(at("2026-12-13T07:24:01Z"));
		f.cseq = std::to_string(i + 1) + " INVITE";
		const auto manifest = stalled.append(f, kCall, {});
		ASSERT_TRUE(manifest) << i;
		// The returned manifest already counts frames that are accepted but not yet written.
		EXPECT_EQ(manifest->frameCount, i + 1);
	}
	EXPECT_EQ(readFile(folder() / "sip-messages.jsonl"), "");

	SipTraceFrame big = response(at("2026-12-13T07:24:02Z"));
	// Each message is 1 MiB, so the limit shifted right by 20 gives how many would fit if nothing
	// else were waiting. The 40 small frames and the JSON around each message use up part of that
	// room, hence one fewer: a limit of 8 MiB would take 7. The bound of 64 keeps the loop finite
	// should no append be refused.
	big.message.assign(1u << 20, 'x');
	int accepted = 0;
	while (stalled.append(big, kCall, {}) && accepted < 64)
		++accepted;
	EXPECT_EQ(accepted, int(SipCaptureStore::maxPendingBytes >> 20) - 1);

	{
		// Set under the mutex so that the sink cannot miss the wake-up between testing the flag
		// and going to sleep.
		std::lock_guard lock(m);
		release = true;
	}
	cv.notify_all();
	stalled.flush();
	const auto lines = linesOfFile(folder() / "sip-messages.jsonl");
	// The refused append that ended the loop above has left no line, so the accepted frames
	// account for the whole file.
	ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFrames + accepted));
	for (int i = 0; i < kFrames; ++i)
		EXPECT_EQ(json::parse(lines[static_cast<std::size_t>(i)])["cseq"], std::to_string(i + 1) + " INVITE")
			<< i;
	EXPECT_EQ(frameCountOnDisk(folder()), kFrames + accepted);
}

// The end of a capture is written with every frame before it, and the file
// closed; appending afterwards takes the capture up again.
TEST_F(CaptureStoreTest, FinalizeWritesTheEndAfterTheFramesBeforeIt)
{
	ASSERT_TRUE(store.beginCapture(kCall, 3, "incoming", std::nullopt, {}));
	for (int i = 0; i < 5; ++i)
		ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:00Z")), kCall, {}));
	clock.setWall(at("2026-12-13T07:30:00Z"));
	const auto done = store.finalize(kCall);
	ASSERT_TRUE(done);
	EXPECT_EQ(done->frameCount, 5);
	store.flush();
	// Compares the whole manifest on disk with the one finalize() returned, so the state and end
	// time must have been written as well as the count.
	const auto onDisk = SipCaptureManifest::fromJson(json::parse(readFile(folder() / "manifest.json")));
	EXPECT_EQ(onDisk, *done);
	EXPECT_EQ(linesOfFile(folder() / "sip-messages.jsonl").size(), 5u);

	const auto again = store.append(response(at("2026-12-13T07:31:00Z")), kCall, {});
	ASSERT_TRUE(again);
	EXPECT_EQ(again->frameCount, 6);
	EXPECT_EQ(again->state, SipCaptureState::active);
	EXPECT_TRUE(reported().empty());
}

} // namespace

namespace {

// Polls every 10 ms for up to 10 s of real time; the fixture's manual clock would not advance
// while waiting. The condition is tested before the deadline, so one that already holds succeeds
// at once.
bool waitFor(const std::function<bool()> &done)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

} // namespace

// Frames go to disk as they come; the manifest follows at most once a
// second, and at once when the capture begins or ends, on flush() and when
// the store goes away.
TEST_F(CaptureStoreTest, ManifestRewrittenAtMostOnceASecondAndAtTheEnd)
{
	// Taken before the first append, so the measured time is never shorter than the time since the
	// first manifest write. If it is under the interval, the deferred write cannot be due and the
	// count on disk must still be 1; on a slow machine that check is skipped.
	const auto first = std::chrono::steady_clock::now();
	ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:00Z")), kCall, {}));
	// A new capture's manifest is written with its first frame.
	EXPECT_TRUE(waitFor([&] { return frameCountOnDisk(folder()) == 1; }));

	for (int i = 0; i < 20; ++i)
		ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:01Z")), kCall, {}));
	EXPECT_EQ(store.manifest(kCall)->frameCount, 21); // after the frames handed over
	const bool quick = std::chrono::steady_clock::now() - first < SipCaptureStore::manifestInterval;
	if (quick) {
		EXPECT_EQ(frameCountOnDisk(folder()), 1);
	}
	// The messages file is ahead of the manifest here, 21 lines against a count of 1. That is the
	// order to keep: a manifest may count too few frames after a crash, but never frames that are
	// not on disk.
	EXPECT_EQ(linesOfFile(folder() / "sip-messages.jsonl").size(), 21u);

	// The deferred write comes a second after the last one.
	EXPECT_TRUE(waitFor([&] { return frameCountOnDisk(folder()) == 21; }));

	ASSERT_TRUE(store.append(response(at("2026-12-13T07:24:02Z")), kCall, {}));
	ASSERT_TRUE(store.finalize(kCall));
	store.flush();
	const auto done = SipCaptureManifest::fromJson(json::parse(readFile(folder() / "manifest.json")));
	EXPECT_EQ(done.frameCount, 22);
	EXPECT_EQ(done.state, SipCaptureState::completed);

	// flush() writes a pending count at once.
	const std::string other = "00000000-0000-4000-8000-000000000002";
	ASSERT_TRUE(store.append(response(at("2026-12-13T07:25:00Z")), other, {}));
	EXPECT_TRUE(waitFor([&] { return frameCountOnDisk(captures() / other) == 1; }));
	ASSERT_TRUE(store.append(response(at("2026-12-13T07:25:00Z")), other, {}));
	store.flush();
	EXPECT_EQ(frameCountOnDisk(captures() / other), 2);

	// A store that goes away writes what was handed over and its last count.
	const std::string third = "00000000-0000-4000-8000-000000000003";
	{
		// The inner scope ends the store's life without flush() or finalize(), so the destructor
		// alone must bring the files up to date.
		SipCaptureStore brief(captures(), clock, sink());
		for (int i = 0; i < 3; ++i)
			ASSERT_TRUE(brief.append(response(at("2026-12-13T07:25:00Z")), third, {}));
	}
	EXPECT_EQ(frameCountOnDisk(captures() / third), 3);
	EXPECT_EQ(linesOfFile(captures() / third / "sip-messages.jsonl").size(), 3u);
	EXPECT_TRUE(reported().empty());

	// Nor does one whose capture lost its folder meanwhile make it again; it
	// reports the loss.
	{
		SipCaptureStore brief(captures(), clock, sink());
		ASSERT_TRUE(brief.append(response(at("2026-12-13T07:26:00Z")), third, {}));
		ASSERT_TRUE(brief.append(response(at("2026-12-13T07:26:00Z")), third, {}));
		ASSERT_TRUE(brief.manifest(third)); // the frames are written, the last count waits
		fs::remove_all(captures() / third);
	}
	EXPECT_FALSE(fs::exists(captures() / third));
	EXPECT_FALSE(reported().empty());
}

// The writer of the kill test runs in a fresh copy of this program, started
// with "<pipe fd>:<captures folder>" in kKillWriterVariable: a fork of the
// threaded test process could stop on a lock another thread held at the fork.
constexpr const char *kKillWriterVariable = "ROVUZO_TEST_CAPTURE_KILL_WRITER";

// Writes 26 frames, tells the parent through the pipe, then waits to be killed. The parent's
// checks depend on the sequence: five responses, a sixth response, then twenty invites, so
// "method" first appears at index 6.
[[noreturn]] void writeCaptureUntilKilled(int ready, const fs::path &captures)
{
	SipCaptureStore writer(captures);
	for (int i = 0; i < 5; ++i)
		writer.append(response(at("2026-12-13T07:24:00Z")), kCall, {});
	// The first append wrote the manifest, the deferred write a second later
	// the next four (waited for: a loaded machine runs it late); a full
	// interval after that, the sixth writes it again.
	for (int tries = 0; tries < 1000; ++tries) {
		// An absent or empty manifest makes the parser throw, which here just means trying again.
		// A thousand tries of 10 ms allow at least 10 s.
		try {
			if (SipCaptureManifest::fromJson(json::parse(readFile(captures / kCall / "manifest.json")))
					.frameCount == 5)
				break;
		} catch (const std::exception &) {
			// not written yet, or caught mid-write
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	std::this_thread::sleep_for(SipCaptureStore::manifestInterval + std::chrono::milliseconds(200));
	writer.append(response(at("2026-12-13T07:24:01Z")), kCall, {});
	for (int i = 0; i < 20; ++i)
		writer.append(invite(at("2026-12-13T07:24:02Z")), kCall, {});
	// Handed over, not yet written: a flush puts the frames on disk.
	writer.flush();
	// Sent only after the flush, so the parent cannot kill this process before the frames are on
	// disk.
	const char byte = 1;
	(void)!::write(ready, &byte, 1);
	// pause() returns whenever a signal handler has run, so it is called again each time.
	for (;;)
		::pause();
}

// Runs during static initialisation, before main(), so a copy started with the variable set
// becomes the writer and reaches no test. An ordinary run finds it unset and carries on. The value
// is split at its first colon: "7:/tmp/a" gives descriptor 7 and the path /tmp/a, and later colons
// stay in the path.
[[maybe_unused]] const bool killWriter = [] {
	if (const char *v = std::getenv(kKillWriterVariable)) {
		const std::string text(v);
		const auto colon = text.find(':');
		writeCaptureUntilKilled(std::stoi(text.substr(0, colon)), text.substr(colon + 1));
	}
	return false;
}();

// A writer killed in the middle of a capture leaves a valid manifest whose
// frames are all on disk, and the capture goes on from there.
TEST_F(CaptureStoreTest, WriterKilledMidCaptureLeavesCountedFramesIntact)
{
	int ready[2];
	ASSERT_EQ(0, ::pipe(ready));
	// Made before the fork: the child only calls exec.
	std::string variable =
		std::string(kKillWriterVariable) + "=" + std::to_string(ready[1]) + ":" + captures().string();
	// Holds pointers into the existing environment and into "variable", which must therefore live
	// until the exec. The closing null is required by execle().
	std::vector<char *> env;
	for (char **e = environ; *e; ++e)
		env.push_back(*e);
	env.push_back(variable.data());
	env.push_back(nullptr);
	const pid_t child = ::fork();
	ASSERT_NE(-1, child);
	if (child == 0) {
		::close(ready[0]);
		::execle("/proc/self/exe", "capture-kill-writer", static_cast<char *>(nullptr), env.data());
		::_exit(127);
	}
	::close(ready[1]);
	// The parent has closed its own write end, so a child that dies early closes the pipe: poll()
	// returns at once and read() yields 0 bytes, instead of the test waiting the full 60 s.
	pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
	const bool signalled = ::poll(&wait, 1, 60000) == 1;
	char byte = 0;
	const bool wrote = signalled && ::read(ready[0], &byte, 1) == 1;
	::close(ready[0]);
	// The child is killed before the result is examined, so it is also ended and reaped when it
	// never reported. Killing one that has already exited still succeeds, as it has not been
	// waited for yet.
	ASSERT_EQ(0, ::kill(child, SIGKILL));
	if (!wrote) {
		::waitpid(child, nullptr, 0);
		FAIL() << "the writer did not flush its frames within 60 s";
	}
	int status = 0;
	ASSERT_EQ(child, ::waitpid(child, &status, 0));
	// Confirms that the signal ended the child; a failed exec would show as a normal exit with
	// code 127.
	ASSERT_TRUE(WIFSIGNALED(status));

	const auto m = SipCaptureManifest::fromJson(json::parse(readFile(folder() / "manifest.json")));
	// Six is the lower bound because the writer waited out a full interval before its sixth frame.
	// The count may be higher, but not above the number of lines in the file.
	EXPECT_GE(m.frameCount, 6);
	const auto lines = linesOf(readFile(folder() / "sip-messages.jsonl"));
	ASSERT_GE(lines.size(), static_cast<std::size_t>(m.frameCount));
	EXPECT_EQ(lines.size(), 26u);
	for (std::int64_t i = 0; i < m.frameCount; ++i) {
		const Json frame = json::parse(lines[static_cast<std::size_t>(i)]);
		// Checks content and order together: indexes 0 to 5 are responses without a method, and
		// from 6 on they are invites.
		EXPECT_EQ(frame.contains("method") && frame["method"].is_string(), i >= 6) << i;
	}

	// The fixture's store meets this capture for the first time here, so it has to continue from
	// the count in the manifest the killed writer left.
	const auto next = store.append(response(at("2026-12-13T07:24:03Z")), kCall, {});
	ASSERT_TRUE(next);
	EXPECT_EQ(next->frameCount, m.frameCount + 1);
}

// What a run killed during its calls leaves: manifests still armed or active
// that count fewer frames than the messages file holds.
TEST_F(CaptureStoreTest, CapturesAnEarlierRunLeftOpenAreClosedWithTheFramesOnDisk)
{
	constexpr const char *kActive = "0A1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E60";
	constexpr const char *kDone = "0B1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E61";
	constexpr const char *kHeld = "0C1C2B1E-8D1A-4C55-9E0B-3A7D2C4B5E62";
	{
		SipCaptureStore earlier(captures(), clock);
		for (const char *id : {kCall, kActive, kDone})
			ASSERT_TRUE(earlier.beginCapture(id, 3, "outgoing", "sip:bob@example.com", {}));
		// Kept from before any frame was appended: state armed, count 0. Written back later, it
		// stands for a manifest that had not caught up with its two frames.
		const std::string armed = readFile(folder() / "manifest.json");
		ASSERT_TRUE(earlier.append(invite(at("2026-12-13T07:23:50Z"), true), kCall, {}));
		ASSERT_TRUE(earlier.append(response(at("2026-12-13T07:23:52Z")), kCall, {}));
		ASSERT_TRUE(earlier.append(response(at("2026-12-13T07:23:53Z")), kActive, {}));
		ASSERT_TRUE(earlier.finalize(kDone));
		// Writes the pending counts now, so that the store's destructor has none left with which
		// to overwrite the manifest put back below.
		earlier.flush();
		// As the kill left it: the count of the first frames not yet written.
		writeFile(folder() / "manifest.json", armed);
		// A record cut off in mid-write, with no newline. It must not be counted, so the expected
		// number of frames is 2 and not 3.
		std::ofstream(folder() / "sip-messages.jsonl", std::ios::app) << "{\"cut";
	}
	// Begun by the store under test, so it is still in use and must stay armed although it looks
	// like the ones left behind.
	ASSERT_TRUE(store.beginCapture(kHeld, 4, "incoming", std::nullopt, {}));
	// Moves the clock to 07:28:49, well past the last frames, so an end time taken from the clock
	// would differ from the expected 07:23:52.
	clock.advance(std::chrono::minutes(5));

	const auto closed = store.closeInterrupted();
	std::map<std::string, SipCaptureManifest> byCall;
	for (const auto &m : closed)
		byCall[m.callUUID] = m;
	ASSERT_EQ(byCall.size(), 2u) << "the completed capture and the one of this run stay as they are";
	const struct {
		const char *callUUID;
		std::int64_t frames, truncated;
		const char *started, *ended;
	} cases[] = {
		{kCall, 2, 1, "2026-12-13T07:23:50Z", "2026-12-13T07:23:52Z"},
		{kActive, 1, 0, "2026-12-13T07:23:53Z", "2026-12-13T07:23:53Z"},
	};
	// Counts and times must come from the messages file: the first capture's manifest said 0
	// frames, yet 2 frames with 1 truncated are expected. The second holds a single frame, so it
	// starts and ends at the same moment.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.callUUID);
		ASSERT_TRUE(byCall.count(c.callUUID));
		const auto onDisk =
			SipCaptureManifest::fromJson(json::parse(readFile(captures() / c.callUUID / "manifest.json")));
		EXPECT_EQ(onDisk, byCall[c.callUUID]);
		EXPECT_EQ(onDisk.state, SipCaptureState::interrupted);
		EXPECT_EQ(onDisk.frameCount, c.frames);
		EXPECT_EQ(onDisk.truncatedFrameCount, c.truncated);
		EXPECT_EQ(onDisk.startedAt, at(c.started));
		EXPECT_EQ(onDisk.endedAt, at(c.ended)) << "ends with its last frame, not at the next start";
	}
	EXPECT_EQ(store.manifest(kDone)->state, SipCaptureState::completed);
	EXPECT_EQ(store.manifest(kHeld)->state, SipCaptureState::armed);
	EXPECT_TRUE(store.closeInterrupted().empty()) << "closed once";
	EXPECT_TRUE(reported().empty());
}
