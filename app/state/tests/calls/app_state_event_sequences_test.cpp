// Random sequences of engine reports and user actions, in the orders a racing
// engine produces: ends for calls never announced, two ends for one call,
// reports after the end, an incoming call for an id already live, events for
// a line removed meanwhile, stack restarts, odd texts and codes. After every
// step the calls list, the conference graph, the journal and the commands
// sent must agree with what the reports and actions so far allow.
#include "fake_app_services.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace rovuzo {
namespace {

using testing_support::StateHarness;
using namespace std::chrono_literals;

// Engine-side line ids. mapLines ties 7 and 8 to accounts a and b; 99 is mapped to nothing, so a
// report carrying it concerns a line the app does not know.
constexpr int kSeqAccA = 7;
constexpr int kSeqAccB = 8;
constexpr int kSeqUnknownAcc = 99;
constexpr std::chrono::seconds kSeqLateWindow{30};

const std::vector<std::string> &sequenceTexts()
{
	// The vector is static and const because Run::text hands out references that a step keeps
	// while it draws more texts. The explicit length 10 keeps the bytes after the NUL; a plain
	// literal would stop at "nul".
	static const std::vector<std::string> texts = {
		"",
		"OK",
		"  Normal call clearing \r\n",
		std::string("nul\0inside", 10),
		"\x01\x02\x1b[31mred\x7f",
		"\xff\xfe\xc3\x28 broken utf-8 \xe2\x82",
		"%s%n%x{}",
		"sip:bob@b.example",
		"\"Bob\" <sip:bob@b.example>;tag=1",
		std::string(70000, 'x'),
		"RINGING",
		"Call completed elsewhere",
	};
	return texts;
}

// Besides the two int limits, the list holds both sides of the edges 99/100, 299/300 and 699/700,
// where a check on the status class could go wrong by one.
const int kSequenceCodes[] = {INT_MIN, -1, 0, 1, 99, 100, 180, 183, 200, 202, 299, 300, 404, 408, 480, 486, 487, 488,
	500, 600, 603, 699, 700, 1000, INT_MAX};

// What the reports and actions so far make of each call id.
struct SequenceModel {
	std::set<int> live;
	std::map<int, MonoTime> endedAt;  // the last end reported for the id
	std::map<int, MonoTime> hungUpAt; // the last local hang-up sent for the id

	// A new announcement revives an id at once, even inside the late window. An old hungUpAt entry
	// may stay: goesOn looks at live first, and ended erases the entry while hungUp overwrites it.
	void announced(int id)
	{
		live.insert(id);
		endedAt.erase(id);
	}
	// A report that keeps a call going: ignored for an id not listed that
	// ended or was hung up within the late window, else it lists the call.
	void goesOn(int id, MonoTime now)
	{
		// With an end at 10 s, a report at 40 s is ignored (30 <= 30) and one at 41 s lists the
		// call again.
		if (live.contains(id) || within(endedAt, id, now) || within(hungUpAt, id, now))
			return;
		live.insert(id);
	}
	void ended(int id, MonoTime now)
	{
		// A second end inside the window must not move endedAt, so the window runs from the first
		// one. When the id is off the list only through a local hang-up, the engine's end is still
		// recorded: with a hang-up at 0 s and the end at 20 s, a report at 45 s is still late (25
		// s).
		if (!live.contains(id) && within(endedAt, id, now))
			return;
		live.erase(id);
		hungUpAt.erase(id);
		endedAt[id] = now;
	}
	void hungUp(int id, MonoTime now)
	{
		live.erase(id);
		hungUpAt[id] = now;
	}

	static bool within(const std::map<int, MonoTime> &times, int id, MonoTime now)
	{
		auto it = times.find(id);
		return it != times.end() && now - it->second <= kSeqLateWindow;
	}
};

class EventSequences : public ::testing::Test {
protected:
	static constexpr int kSequences = 600;
	static constexpr int kSteps = 48;
	// A fixed seed repeats the same draws from run to run. std::mt19937 is fixed by the standard,
	// but uniform_int_distribution is not, so another standard library may produce other steps
	// from this seed.
	static constexpr std::uint32_t kSeed = 20240611;

	// One sequence with its own generator, model and app. startRun gives the engine a handler that
	// refers to this object, so a Run must not be moved once started.
	struct Run {
		std::mt19937 rng;
		std::vector<std::string> steps;
		SequenceModel model;
		std::unique_ptr<StateHarness> h;
		std::size_t commandsSeen = 0;
		std::size_t journalSeen = 0;
		std::vector<std::pair<int, MonoTime>> hangupsSent;

		int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
		bool chance(int percent) { return pick(1, 100) <= percent; }
		int callId() { return pick(1, 4); }
		const std::string &text()
		{
			return sequenceTexts()[pick(0, static_cast<int>(sequenceTexts().size()) - 1)];
		}
		int code() { return kSequenceCodes[pick(0, static_cast<int>(std::size(kSequenceCodes)) - 1)]; }
		// Works out to 59.5 % for line a (0.85 * 0.7), 25.5 % for line b and 15 % for the unknown
		// line.
		int acc() { return chance(85) ? (chance(70) ? kSeqAccA : kSeqAccB) : kSeqUnknownAcc; }
		MonoTime now() const { return h->clock->monotonicNow(); }
	};

	static std::string shown(const std::string &s)
	{
		std::string out;
		// Going through unsigned char keeps bytes from 0x80 up out of the negative range, so 0xff
		// prints as two hex digits and fits buf. The 70000-byte text shows as 40 characters and
		// its size.
		for (unsigned char c : s.substr(0, 40)) {
			if (c < 0x20 || c >= 0x7f) {
				char buf[8];
				std::snprintf(buf, sizeof buf, "\\x%02x", c);
				out += buf;
			} else {
				out += static_cast<char>(c);
			}
		}
		if (s.size() > 40)
			out += "...(" + std::to_string(s.size()) + " bytes)";
		return "\"" + out + "\"";
	}

	static void startRun(Run &r)
	{
		r.h = std::make_unique<StateHarness>();
		StateHarness &h = *r.h;
		// Hang-ups are taken with the time they were sent: a timer that fires
		// inside a long advance sends its hang-up before the advance ends.
		h.engine->setCommandHandler([&r, &h](const FakeSipEngine::Command &c) {
			if (c.name == "requestTerminatingSessionCount")
				h.engine->resolveTerminatingSessionCount(0);
			if (c.name == "hangup")
				r.hangupsSent.emplace_back(c.args["callId"].get<int>(), h.clock->monotonicNow());
		});
		std::string config = "[accounts]\norder=a,b\nselected=a\n[account.a]\ndomain=a.example\nusername=ann\n"
				     "name=Work\n[account.b]\ndomain=b.example\nusername=bob\n";
		h.start(config);
		h.main->drain();
		h.state->sessionEndWaitLog = [](const std::string &) {};
		h.state->quitWaitSleep = [](std::chrono::milliseconds) {};
		const bool autoHang = r.chance(30);
		const int policy = r.pick(0, 2);
		const bool dnd = r.chance(10);
		const int rejectDelay = r.pick(0, 2);
		h.state->updateSettings([&](AppSettings &s) {
			s.autoHangEnabled = autoHang;
			s.autoHangSeconds = 5;
			s.incomingCallPolicy = policy == 0   ? IncomingCallPolicy::manual
					       : policy == 1 ? IncomingCallPolicy::autoAnswer
							     : IncomingCallPolicy::autoReject;
			s.autoAnswerDelaySeconds = 1;
			s.autoRejectDelaySeconds = rejectDelay;
			s.doNotDisturb = dnd;
			s.autoAnswerWhileBusy = true;
		});
		r.steps.push_back(std::string("settings autoHang=") + (autoHang ? "1" : "0") +
				  " policy=" + std::to_string(policy) + " dnd=" + (dnd ? "1" : "0") +
				  " rejectDelay=" + std::to_string(rejectDelay));
		mapLines(h);
		h.main->drain();
		r.commandsSeen = h.engine->commands().size();
		r.journalSeen = h.journal->events.size();
	}

	static void mapLines(StateHarness &h)
	{
		h.mapAccount(kSeqAccA, "a");
		h.mapAccount(kSeqAccB, "b");
	}

	// One random step; returns the call id a user action named, if any.
	static std::optional<int> step(Run &r)
	{
		// A step tells the model about a report before delivering it, because hang-ups the report
		// sets off are applied later, in check. An incoming call that is rejected at once is thus
		// first listed, then removed.
		StateHarness &h = *r.h;
		AppState &s = *h.state;
		const int id = r.callId();
		std::ostringstream d;
		std::optional<int> actedOn;
		switch (r.pick(0, 25)) {
		case 0:
		case 1: {
			const int acc = r.acc();
			const std::string &target = r.text();
			d << "callCreated id=" << id << " acc=" << acc << " target=" << shown(target);
			r.model.announced(id);
			h.deliver(sip_event::callCreated{id, acc, target,
				{"OP-" + std::to_string(r.pick(0, 3)), "UUID-" + std::to_string(r.pick(0, 1000000))}});
			break;
		}
		case 2:
		case 3: {
			const int acc = r.acc();
			const std::string &uri = r.text();
			const std::string &name = r.text();
			const std::string &number = r.text();
			d << "incomingCall id=" << id << " acc=" << acc << " uri=" << shown(uri)
			  << " name=" << shown(name) << " number=" << shown(number);
			r.model.announced(id);
			h.deliver(sip_event::incomingCall{id, acc, uri, name, number, r.text(), r.chance(50)});
			break;
		}
		case 4:
		case 5:
		case 6:
		case 7: {
			const int engineState = r.chance(80) ? r.pick(0, 6) : (r.chance(50) ? r.pick(-3, 12) : INT_MIN);
			const int status = r.code();
			const std::string &text = r.text();
			// The conditional yields a temporary string in both cases; binding it to the const
			// reference keeps it alive to the end of the case.
			const std::string &label = r.chance(50) ? std::string("RINGING") : r.text();
			d << "callState id=" << id << " state=" << engineState << " status=" << status
			  << " text=" << shown(text) << " label=" << shown(label);
			// The app's own mapping decides what counts as an end, also for odd numbers. The label
			// and status are drawn apart from the state and the model ignores them, so neither may
			// list or drop a call.
			if (callStateFromEngineState(engineState) == CallState::disconnected)
				r.model.ended(id, r.now());
			else
				r.model.goesOn(id, r.now());
			h.deliver(sip_event::callState{id, engineState, label, status, text});
			break;
		}
		case 8:
		case 9: {
			const bool audio = r.chance(70);
			const int media = r.pick(-1, 4);
			d << "callMedia id=" << id << " hasAudio=" << audio << " media=" << media;
			r.model.goesOn(id, r.now());
			h.deliver(sip_event::callMedia{id, audio, media});
			break;
		}
		case 10: {
			const int phase = r.pick(1, 8);
			const int status = r.code();
			d << "callNetwork id=" << id << " phase=" << phase << " status=" << status;
			// The model is left alone: network, transfer and end-info reports must neither list a
			// call nor end it. A hang-up the app sends in answer still reaches the model through
			// the command handler.
			h.deliver(sip_event::callNetwork{id, static_cast<SipCallNetworkPhase>(phase), status});
			break;
		}
		case 11: {
			const int status = r.code();
			const bool final = r.chance(50);
			const std::string &text = r.text();
			d << "callTransferStatus id=" << id << " status=" << status << " final=" << final
			  << " text=" << shown(text);
			h.deliver(sip_event::callTransferStatus{id, status, text, final});
			break;
		}
		case 12: {
			SipCallEndInfo info;
			info.initiator = r.chance(50) ? SipHangupInitiator::local : SipHangupInitiator::remote;
			info.method = r.text();
			if (r.chance(50))
				info.q850Cause = r.code();
			if (r.chance(50))
				info.q850Text = r.text();
			if (r.chance(30))
				info.asteriskHangupCauseCode = r.code();
			d << "callEndInfo id=" << id << " method=" << shown(info.method);
			h.deliver(sip_event::callEndInfo{id, info});
			break;
		}
		case 13: {
			const int acc = r.acc();
			const int status = r.code();
			const std::string &text = r.text();
			if (r.chance(50)) {
				d << "registration acc=" << acc << " status=" << status << " reason=" << shown(text);
				h.deliver(sip_event::registration{acc, status, text});
			} else {
				d << "callPlacementFailed acc=" << acc << " status=" << status
				  << " target=" << shown(text);
				h.deliver(sip_event::callPlacementFailed{
					acc, text, status, {"OP-1", "UUID-F" + std::to_string(r.pick(0, 1000000))}});
			}
			break;
		}
		case 14: {
			d << "answer id=" << id;
			actedOn = id;
			s.answer(id, "answer");
			break;
		}
		case 15: {
			d << "decline id=" << id;
			actedOn = id;
			// The model does not assume that a decline, end or hang-up takes effect. In such a
			// step the call leaves the live set only when a hangup command for it reaches the
			// engine.
			s.decline(id, "decline");
			break;
		}
		case 16: {
			d << "endCall id=" << id;
			actedOn = id;
			s.endCall(id, "hangup");
			break;
		}
		case 17: {
			d << "hangUp id=" << id;
			actedOn = id;
			s.hangUp(id, "hangup");
			break;
		}
		case 18: {
			d << "toggleHold id=" << id;
			actedOn = id;
			s.toggleHold(id);
			break;
		}
		case 19: {
			// The second id may equal the first, so a call can be merged with or transferred to
			// itself. actedOn stays empty for both actions, since they name two calls and check's
			// rule is about one.
			const int other = r.callId();
			if (r.chance(50)) {
				d << "merge id=" << id << " with=" << other;
				s.merge(id, other);
			} else if (r.chance(50)) {
				d << "unmerge id=" << id;
				actedOn = id;
				s.unmerge(id);
			} else {
				d << "attendedTransfer id=" << id << " to=" << other;
				s.attendedTransfer(id, other);
			}
			break;
		}
		case 20: {
			if (r.chance(50)) {
				const std::string &target = r.text();
				d << "blindTransfer id=" << id << " to=" << shown(target);
				actedOn = id;
				s.blindTransfer(id, target);
			} else {
				d << "toggleMute id=" << id;
				actedOn = id;
				s.toggleMute(id);
			}
			break;
		}
		case 21: {
			const std::string digits =
				r.chance(80) ? std::string(1, "0123456789*#"[r.pick(0, 11)]) : r.text();
			d << "sendDTMF " << shown(digits);
			s.sendDTMF(digits);
			break;
		}
		case 22: {
			// Focus one of the listed calls, as the windows do.
			const auto list = s.callList();
			// pick needs lo <= hi; with an empty list it would be asked for 0 to -1.
			if (list.empty()) {
				d << "focus none";
				s.setFocusedCallId(std::nullopt);
			} else {
				const int target = list[r.pick(0, static_cast<int>(list.size()) - 1)].id();
				d << "focus id=" << target;
				s.setFocusedCallId(target);
			}
			break;
		}
		case 23: {
			// A line removed meanwhile: the engine forgets its mapping, so
			// its reports are stale; then it comes back.
			if (r.chance(50)) {
				d << "line b unmapped";
				h.engine->setAccountMappingGeneration(kSeqAccB, std::nullopt);
				s.accountIdByEngineAccId.erase(kSeqAccB);
				s.engineAccIdByAccountId.erase("b");
			} else {
				d << "lines mapped";
				mapLines(h);
			}
			break;
		}
		case 24: {
			d << "forceRestartSipStack";
			if (s.forceRestartSipStack("network-recovery:x")) {
				d << " (restarted)";
				h.main->drain();
				mapLines(h);
				// A restart that took place forgets the late windows too, so a report for an id
				// that ended a second before may list it again. A refused restart changes nothing
				// in the model.
				r.model = SequenceModel{};
			}
			break;
		}
		default: {
			// Short advances fall around the 1 s delay; the long ones, up to 40 s, can pass the 30
			// s late window in one step.
			const int ms = r.chance(70) ? r.pick(0, 1500) : r.pick(1, 40) * 1000;
			d << "advance " << ms << "ms";
			h.main->advance(std::chrono::milliseconds(ms));
			break;
		}
		}
		r.steps.push_back(d.str());
		h.main->drain();
		return actedOn;
	}

	static std::vector<int> callIdsOf(const FakeSipEngine::Command &c)
	{
		std::vector<int> ids;
		for (const char *key : {"callId", "to", "with", "from"})
			if (c.args.contains(key) && c.args[key].is_number_integer())
				ids.push_back(c.args[key].get<int>());
		return ids;
	}

	// Takes the step's commands into the model (a hang-up sent ends the call
	// locally) and checks every promise; returns a description of the first
	// broken one, empty when all hold.
	static std::string check(Run &r, std::optional<int> actedOn, const std::set<int> &liveBefore)
	{
		StateHarness &h = *r.h;
		// Must come before the comparison with model.live, or a call just hung up would count as
		// missing from the list.
		for (const auto &[id, at] : r.hangupsSent)
			r.model.hungUp(id, at);
		r.hangupsSent.clear();
		const auto commands = h.engine->commands();
		for (std::size_t i = r.commandsSeen; i < commands.size(); ++i) {
			const auto &c = commands[i];
			// If answer(2) is called while just call 3 is live, a command naming 3 breaks the
			// rule. liveBefore is used because the hang-ups applied above have already changed
			// model.live.
			if (actedOn && !liveBefore.contains(*actedOn))
				for (int named : callIdsOf(c))
					if (named != *actedOn && liveBefore.contains(named))
						return "an action on ended call " + std::to_string(*actedOn) +
						       " sent " + c.text();
		}
		r.commandsSeen = commands.size();

		const auto list = h.state->callList();
		std::set<int> listed;
		for (const auto &c : list)
			if (!listed.insert(c.id()).second)
				return "call " + std::to_string(c.id()) + " listed twice";
		for (const auto &c : list)
			if (c.state == CallState::disconnected)
				return "call " + std::to_string(c.id()) + " listed as disconnected";
		if (listed != r.model.live) {
			std::string out = "listed calls [";
			for (int id : listed)
				out += " " + std::to_string(id);
			out += " ] but live [";
			for (int id : r.model.live)
				out += " " + std::to_string(id);
			return out + " ]";
		}
		for (const auto &[id, peers] : h.state->conferencePeersByCallId.get()) {
			if (!listed.contains(id) && !peers.empty())
				return "conference keeps call " + std::to_string(id) + " that is not listed";
			for (int peer : peers)
				if (!listed.contains(peer))
					return "conference pairs call " + std::to_string(id) + " with unlisted " +
					       std::to_string(peer);
		}
		if (auto focused = h.state->focusedCallId(); focused && !listed.contains(*focused))
			return "focus on unlisted call " + std::to_string(*focused);

		// A call's journal record ends with its one end: nothing is added to
		// it afterwards.
		std::set<std::string> ended;
		// The whole journal is read again after each step, keyed by callUUID because call ids are
		// reused. A second disconnected event for a UUID is itself reported, since the first has
		// put the UUID into ended.
		for (const auto &e : h.journal->events) {
			const std::string what = std::string(text(e.kind())) + " of callUUID " + e.callUUID() +
						 " (call " + std::to_string(e.callId.value_or(-1)) + ")";
			if (ended.contains(e.callUUID()))
				return "journal has " + what + " after its end";
			if (e.kind() == CallJournalEventKind::callState && e.state == "disconnected")
				ended.insert(e.callUUID());
		}
		return {};
	}

	static std::string input(const Run &r, int sequence)
	{
		std::string out =
			"seed=" + std::to_string(kSeed) + " sequence=" + std::to_string(sequence) + " steps:\n";
		for (std::size_t i = 0; i < r.steps.size(); ++i)
			out += "  " + std::to_string(i) + ": " + r.steps[i] + "\n";
		return out;
	}
};

TEST_F(EventSequences, EveryOrderKeepsTheCallsListJournalAndCommandsConsistent)
{
	std::mt19937 seeds(kSeed);
	int failures = 0;
	for (int sequence = 0; sequence < kSequences && failures < 3; ++sequence) {
		Run r;
		// Each sequence has a seed of its own from seeds, so one that stops early does not shift
		// the draws of the next. To replay sequence n alone, take the seed after n earlier ones.
		r.rng.seed(seeds());
		startRun(r);
		for (int i = 0; i < kSteps; ++i) {
			const std::set<int> liveBefore = r.model.live;
			const auto actedOn = step(r);
			const std::string broken = check(r, actedOn, liveBefore);
			if (!broken.empty()) {
				ADD_FAILURE() << broken << "\n" << input(r, sequence);
				++failures;
				break;
			}
		}
	}
}

} // namespace
} // namespace rovuzo
