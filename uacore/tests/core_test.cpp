// The core's log and event bus (including handlers coming and going while
// other threads emit), the command registry, modules by name, and the
// core's start and stop.
#include <uacore/bevent.h>
#include <uacore/cmd.h>
#include <uacore/conf.h>
#include <uacore/contact.h>
#include <uacore/log.h>
#include <uacore/mediareg.h>
#include <uacore/module.h>
#include <uacore/net.h>
#include <uacore/uacore.h>

#include <base/conf.h>
#include <base/errnum.h>
#include <base/main.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Target of capture(), which gets no user argument from the log. It is null outside the Log
// fixture, and lines arriving then are dropped.
std::vector<std::pair<uint32_t, std::string>> *g_log;

void capture(uint32_t level, const char *msg)
{
	if (g_log)
		g_log->emplace_back(level, msg);
}

// Routes log lines into a vector for one test. Level, timestamps and console output are settings
// of the whole process, so TearDown puts them back for the tests that follow, after removing the
// handler that writes into the vector.
class Log : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_log = &lines_;
		log_enable_stdout(false);
		log_register_handler(&lg_);
	}
	void TearDown() override
	{
		log_unregister_handler(&lg_);
		log_level_set(LEVEL_INFO);
		log_enable_timestamps(false);
		log_enable_stdout(true);
		g_log = nullptr;
	}
	std::vector<std::pair<uint32_t, std::string>> lines_;
	struct log lg_ = {LE_INIT, capture};
};

TEST_F(Log, LevelsAndFormsReachHandlers)
{
	// Below the info level in force at this point, so it must not reach the handler.
	log_debug("dropped %d\n", 1);
	log_info("info %s %u\n", "x", 7u);
	// A leading 0 marks the plain form, whose arguments follow the format directly. The typed form
	// in the next test passes 1 and gives a size before the value.
	_warning(0, "plain %d\n", 5);
	log_error("error\n");
	log_level_set(LEVEL_WARN);
	log_info("dropped too\n");
	log_warning("kept\n");

	const std::vector<std::pair<uint32_t, std::string>> want = {
		{1, "info x 7\n"}, {2, "plain 5\n"}, {3, "error\n"}, {2, "kept\n"}};
	// Comparing whole vectors catches missing, extra and reordered lines as well as a wrong level.
	EXPECT_EQ(want, lines_);
}

TEST_F(Log, TimestampPrefixAndFormatErrors)
{
	log_enable_timestamps(true);
	log_info("stamped\n");
	// A size mismatch in the typed form drops the line.
	_info(1, "%u\n", static_cast<uint64_t>(8), static_cast<uint64_t>(1), static_cast<uint64_t>(0));
	ASSERT_EQ(1u, lines_.size());
	const std::string &l = lines_[0].second;
	// The prefix takes 13 characters, with the bar at index 12 and the message from index 13. The
	// length is asserted first because the checks below index into the string.
	ASSERT_GT(l.size(), 13u);
	EXPECT_EQ(':', l[2]);
	EXPECT_EQ('|', l[12]);
	EXPECT_EQ("stamped\n", l.substr(13));
}

// Handlers come and go on one thread while four threads log: no call ever
// reaches a handler after its removal returned.
struct LogCounter {
	static void h(uint32_t, const char *) { calls.fetch_add(1); }
	// Atomic because four logging threads may be inside the handler at once. Static because the
	// log passes no argument that could lead to an object.
	static inline std::atomic<uint64_t> calls{0};
};

TEST_F(Log, HandlersComeAndGoWhileThreadsLog)
{
	// Takes the fixture's own handler out, so the four threads do not all append to its plain
	// vector. TearDown removes it again, so removing an entry that is not registered has to be
	// harmless.
	log_unregister_handler(&lg_);
	std::atomic<uint64_t> lines{0};
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	// The threads use stop and lines by reference, so they have to be joined before this function
	// returns.
	for (int i = 0; i < 4; ++i)
		threads.emplace_back([&stop, &lines] {
			while (!stop.load()) {
				log_info("media thread line\n");
				lines.fetch_add(1);
				std::this_thread::sleep_for(std::chrono::microseconds(20));
			}
		});

	// Wait for the loggers to run, then keep cycling until some line has
	// reached a handler (a loaded machine may start the threads late).
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// Waits for the first logged line. The deadline is shared with the loop below, so both waits
	// together are bounded.
	while (lines.load() == 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	// Runs at least 300 rounds, and more while no handler has been called, until the deadline.
	for (int i = 0; i < 300 || (LogCounter::calls.load() == 0 && std::chrono::steady_clock::now() < deadline);
		++i) {
		// A fresh heap object in each round, so a call through a removed entry would touch freed
		// memory instead of an object that is still valid.
		auto *lg = new struct log;
		*lg = {LE_INIT, LogCounter::h};
		log_register_handler(lg);
		std::this_thread::yield();
		log_unregister_handler(lg);
		// Sampled after the removal returned. No other LogCounter handler is registered now, so an
		// increase by the second reading means a call arrived too late.
		const uint64_t after = LogCounter::calls.load();
		// Poison and free: a late call would crash or count.
		lg->h = nullptr;
		delete lg;
		std::this_thread::yield();
		EXPECT_EQ(after, LogCounter::calls.load());
	}
	// Must come before the joins, since the threads loop until they see it.
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_GT(lines.load(), 0u);
	// If no handler had ever been called, the equal counts above would prove nothing.
	EXPECT_GT(LogCounter::calls.load(), 0u);
}

// Names record which handlers ran and in what order. Texts are added by eh_a alone, so the two
// vectors need not have the same length.
struct Seen {
	std::vector<std::string> names;
	std::vector<std::string> texts;
};
Seen *g_seen;

// The argument has to be a C string, as it becomes part of the recorded name. This shows which
// registration of the handler was in force.
void eh_a(enum ua_event ev, struct bevent *event, void *arg)
{
	(void)ev;
	g_seen->names.push_back(std::string("a:") + static_cast<const char *>(arg));
	g_seen->texts.push_back(bevent_get_text(event));
}

// Setting stop ends the dispatch, and err becomes the return value of the emit call.
void eh_stop(enum ua_event ev, struct bevent *event, void *arg)
{
	(void)ev;
	(void)arg;
	g_seen->names.push_back("stop");
	event->stop = true;
	event->err = RV_EPERM;
}

void eh_b(enum ua_event ev, struct bevent *event, void *arg)
{
	(void)ev;
	(void)event;
	(void)arg;
	g_seen->names.push_back("b");
}

// Removes itself while it is running and also eh_b, which the test places behind it and which has
// not been called yet.
void eh_self_remove(enum ua_event ev, struct bevent *event, void *arg)
{
	(void)ev;
	(void)event;
	(void)arg;
	g_seen->names.push_back("self");
	bevent_unregister(eh_self_remove);
	bevent_unregister(eh_b);
}

class Bus : public ::testing::Test {
protected:
	void SetUp() override { g_seen = &seen_; }
	void TearDown() override
	{
		// Removes all four handlers whichever ones a test registered, so removing an unknown
		// handler must do nothing. This happens before g_seen is cleared, because the handlers
		// write through it without a check.
		for (bevent_h *h : {eh_a, eh_b, eh_stop, eh_self_remove})
			bevent_unregister(h);
		bevent_set_call_ops(nullptr);
		g_seen = nullptr;
	}
	Seen seen_;
	int ua_ = 0; // stands for a user agent object
};

TEST_F(Bus, RegistrationOrderDuplicatesAndStop)
{
	ASSERT_EQ(0, bevent_register(eh_a, const_cast<char *>("1")));
	ASSERT_EQ(0, bevent_register(eh_b, nullptr));
	ASSERT_EQ(0, bevent_register(eh_a, const_cast<char *>("2"))); // moved to the end
	EXPECT_EQ(RV_EINVAL, bevent_register(nullptr, nullptr));

	// An int passed off as a user agent: the bus may carry the pointer along but must not look
	// inside it.
	auto *ua = reinterpret_cast<struct ua *>(&ua_);
	EXPECT_EQ(0, bevent_ua_emit(UA_EVENT_REGISTER_OK, ua, "%u %s", 200u, "OK"));
	// eh_a appears once, behind eh_b and with its new argument, so registering again replaces the
	// earlier entry.
	EXPECT_EQ((std::vector<std::string>{"b", "a:2"}), seen_.names);
	EXPECT_EQ("200 OK", seen_.texts.back());

	ASSERT_EQ(0, bevent_register(eh_stop, nullptr));
	// Registering eh_a again moves it behind eh_stop, so "a:3" must be missing from the names
	// below.
	ASSERT_EQ(0, bevent_register(eh_a, const_cast<char *>("3")));
	seen_.names.clear();
	EXPECT_EQ(RV_EPERM, bevent_app_emit(UA_EVENT_EXIT, nullptr, nullptr));
	EXPECT_EQ((std::vector<std::string>{"b", "stop"}), seen_.names);

	// Emitters tied to an object refuse a null one, while the application event above was sent
	// without any.
	EXPECT_EQ(RV_EINVAL, bevent_ua_emit(UA_EVENT_CREATE, nullptr, "x"));
	EXPECT_EQ(RV_EINVAL, bevent_call_emit(UA_EVENT_CALL_CLOSED, nullptr, "x"));
	EXPECT_EQ(RV_EINVAL, bevent_sip_msg_emit(UA_EVENT_SIPSESS_CONN, nullptr, "x"));
}

TEST_F(Bus, HandlerMayRemoveItselfAndOthersDuringDispatch)
{
	ASSERT_EQ(0, bevent_register(eh_self_remove, nullptr));
	ASSERT_EQ(0, bevent_register(eh_b, nullptr));
	ASSERT_EQ(0, bevent_register(eh_a, const_cast<char *>("x")));
	EXPECT_EQ(0, bevent_app_emit(UA_EVENT_EXIT, nullptr, nullptr));
	// eh_b was registered when the event was emitted, yet it must not run once removed. eh_a
	// behind it still does.
	EXPECT_EQ((std::vector<std::string>{"self", "a:x"}), seen_.names);
	// A null format gives an empty text, not a null pointer; eh_a builds a string from it.
	EXPECT_EQ("", seen_.texts.back());
}

// A call event stops when a handler released the call from its user agent.
TEST_F(Bus, CallEventStopsWhenTheCallIsGone)
{
	// Static because the callbacks below are plain function pointers and a local struct's method,
	// neither of which can capture local variables.
	static int owner;
	static bool alive;
	// The first callback names the user agent of a call, the second tells whether that agent still
	// has the call. The test switches the second answer to false from inside a handler.
	static const struct bevent_call_ops ops = {
		[](const struct call *) { return reinterpret_cast<struct ua *>(&owner); },
		[](const struct ua *, const struct call *) { return alive; },
	};
	bevent_set_call_ops(&ops);
	alive = true;

	int call_obj = 0;
	auto *call = reinterpret_cast<struct call *>(&call_obj);
	struct Kill {
		static void h(enum ua_event, struct bevent *event, void *)
		{
			g_seen->names.push_back("kill");
			EXPECT_EQ(reinterpret_cast<struct ua *>(&owner), bevent_get_ua(event));
			EXPECT_NE(nullptr, bevent_get_call(event));
			alive = false;
		}
	};
	ASSERT_EQ(0, bevent_register(Kill::h, nullptr));
	ASSERT_EQ(0, bevent_register(eh_b, nullptr));
	// Stopping because the call is gone is no error: the result is 0, unlike the stop through
	// eh_stop, and eh_b does not run.
	EXPECT_EQ(0, bevent_call_emit(UA_EVENT_CALL_CLOSED, call, "%s", "bye"));
	EXPECT_EQ((std::vector<std::string>{"kill"}), seen_.names);
	// This handler is not in the fixture's list, so the test has to remove it itself.
	bevent_unregister(Kill::h);
}

TEST_F(Bus, ModuleEvents)
{
	ASSERT_EQ(0, bevent_register(eh_a, const_cast<char *>("m")));
	auto *ua = reinterpret_cast<struct ua *>(&ua_);

	// A missing module or event name drops the event silently; no handler is called.
	module_event(nullptr, "ev", ua, nullptr, "x");
	module_event("mod", nullptr, ua, nullptr, "x");
	EXPECT_TRUE(seen_.names.empty());

	module_event("netroam", "changed", ua, nullptr, "%d", 3);
	ASSERT_EQ(1u, seen_.texts.size());
	// Module, event and formatted text are joined with commas.
	EXPECT_EQ("netroam,changed,3", seen_.texts[0]);

	const std::string big(5000, 'z');
	module_event("m", "e", nullptr, nullptr, "%s", big.c_str());
	ASSERT_EQ(2u, seen_.texts.size());
	// The text is cut, not refused: 4095 characters, of which "m,e," takes 4 and the z's the other
	// 4091. A null user agent is accepted here.
	EXPECT_EQ(4095u, seen_.texts[1].size());
	EXPECT_EQ(0u, seen_.texts[1].rfind("m,e,zzz", 0));
}

// Events emitted on several threads while handlers come and go.
struct BusCounter {
	static void h(enum ua_event, struct bevent *, void *) { calls.fetch_add(1); }
	// Atomic because several emitting threads may run the handler at the same time.
	static inline std::atomic<uint64_t> calls{0};
};

TEST_F(Bus, HandlersComeAndGoWhileThreadsEmit)
{
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; ++i)
		threads.emplace_back([&stop] {
			while (!stop.load()) {
				(void)bevent_app_emit(UA_EVENT_MODULE, nullptr, "%s", "tick");
				std::this_thread::sleep_for(std::chrono::microseconds(20));
			}
		});
	for (int i = 0; i < 300; ++i) {
		ASSERT_EQ(0, bevent_register(BusCounter::h, nullptr));
		std::this_thread::yield();
		bevent_unregister(BusCounter::h);
		// The same check as for the log: once bevent_unregister has returned, the count must hold
		// still although the threads keep emitting.
		const uint64_t after = BusCounter::calls.load();
		std::this_thread::yield();
		EXPECT_EQ(after, BusCounter::calls.load());
	}
	stop = true;
	for (auto &t : threads)
		t.join();
}

// Gives table entries a handler that is not null, which matters for the key rules below.
int nop_cmd(struct base_print_target *, void *)
{
	return 0;
}

TEST(Commands, RegistrationRules)
{
	struct commands *cmds = nullptr;
	ASSERT_EQ(RV_EINVAL, cmd_init(nullptr));
	ASSERT_EQ(0, cmd_init(&cmds));

	// These arrays are static and are handed over by address; the same address later tells
	// cmd_unregister which one to remove.
	static const struct cmd a[] = {{"dial", 'd', CMD_PRM, "Dial", nop_cmd}, {"hangup", 'b', 0, "Hangup", nop_cmd}};
	static const struct cmd key_clash[] = {{"other", 'd', 0, "", nop_cmd}};
	static const struct cmd name_clash[] = {{"HANGUP", 0, 0, "", nop_cmd}};
	static const struct cmd slash[] = {{"search", '/', 0, "", nop_cmd}};
	static const struct cmd unhandled[] = {{"x", 'x', 0, "", nullptr}};
	static const struct cmd same_key_unhandled[] = {{"y", 'x', 0, "", nop_cmd}};

	EXPECT_EQ(0, cmd_register(cmds, a, 2));
	// The same array twice, like a key already in use, gives RV_EALREADY. A name clash gives
	// RV_EINVAL instead, and names ignore case: "HANGUP" collides with "hangup".
	EXPECT_EQ(RV_EALREADY, cmd_register(cmds, a, 2));
	EXPECT_EQ(RV_EALREADY, cmd_register(cmds, key_clash, 1));
	EXPECT_EQ(RV_EINVAL, cmd_register(cmds, name_clash, 1));
	// The slash cannot be used as a command key.
	EXPECT_EQ(RV_EINVAL, cmd_register(cmds, slash, 1));
	EXPECT_EQ(RV_EINVAL, cmd_register(cmds, a, 0));
	EXPECT_EQ(RV_EINVAL, cmd_register(nullptr, a, 2));
	EXPECT_EQ(0, cmd_register(cmds, unhandled, 1));
	// Entries without handler do not reserve their key.
	EXPECT_EQ(0, cmd_register(cmds, same_key_unhandled, 1));
	// Counts registered arrays, not commands: a, unhandled and same_key_unhandled make 3, although
	// they hold four entries. Removing a therefore leaves 2.
	EXPECT_EQ(3u, cmd_count(cmds));

	cmd_unregister(cmds, a);
	EXPECT_EQ(2u, cmd_count(cmds));
	// Removing a freed its keys, so the array refused earlier for using 'd' is now accepted.
	EXPECT_EQ(0, cmd_register(cmds, key_clash, 1));
	mem_deref(cmds);
}

// Compiled-in modules: the base list, and names that are not compiled in.
struct ModProbe {
	// The counters are shared by the three test modules, so they give totals and not counts for
	// one module.
	static inline int inits = 0;
	static inline int closes = 0;
	static inline int init_err = 0;
	static int init()
	{
		++inits;
		return init_err;
	}
	static int close()
	{
		++closes;
		return 0;
	}
};

TEST(Modules, ListFindAndClose)
{
	static const struct mod_export opus = {"opus", "audio codec", ModProbe::init, ModProbe::close};
	static const struct mod_export app = {"netroam", "application", ModProbe::init, ModProbe::close};
	static const struct mod_export failing = {"broken", "filter", ModProbe::init, ModProbe::close};
	ModProbe::inits = ModProbe::closes = 0;
	// Empties the module list, so the counts below start from nothing.
	mod_close();

	struct mod *m1 = nullptr, *m2 = nullptr, *m3 = nullptr;
	ASSERT_EQ(0, mod_add(&m1, &opus));
	ASSERT_EQ(0, mod_add(&m2, &app));
	// The search ignores case and any directory in front, but it needs the ".so" ending: plain
	// "opus" finds nothing.
	EXPECT_EQ(m1, mod_find("OPUS.so"));
	EXPECT_EQ(m1, mod_find("/any/dir/opus.so"));
	EXPECT_EQ(nullptr, mod_find("opus"));
	EXPECT_EQ(&opus, mod_export(m1));

	ModProbe::init_err = RV_EIO;
	EXPECT_EQ(RV_EIO, mod_add(&m3, &failing));
	ModProbe::init_err = 0;
	EXPECT_EQ(nullptr, m3);
	EXPECT_EQ(2u, list_count(mod_list()));
	// The module whose init failed was closed as well, so a close function must cope with an init
	// that did not finish.
	EXPECT_EQ(1, ModProbe::closes);

	// Unloads by type: the "application" module goes and the codec stays.
	module_app_unload();
	EXPECT_EQ(nullptr, mod_find("netroam.so"));
	EXPECT_EQ(m1, mod_find("opus.so"));

	mod_close();
	EXPECT_EQ(0u, list_count(mod_list()));
	// One close from the failed module, one from netroam and one from opus. The second mod_close
	// below finds an empty list and must be harmless.
	EXPECT_EQ(3, ModProbe::closes);
	mod_close();
}

// Every module the engine's configuration names is in the table, with its
// type, in the table's order.
TEST(Modules, CompiledTableHoldsEveryModuleInOrder)
{
	// Adding, removing or moving a module in the compiled table means changing this list too. A
	// null type is a real expectation, met only by a null type in the table.
	const std::pair<const char *, const char *> want[] = {
		{"coreaudio", "audio"},
		{"audiounit", "audio"},
		{"aufile", "ausrc"},
		{"ausine", "ausrc"},
		{"vumeter", "filter"},
		{"mixminus", "filter"},
		{"opus", "audio codec"},
		{"libg722", "codec"},
		{"g711", "audio codec"},
		{"srtp", "menc"},
		{"dtls_srtp", "menc"},
		{"stun", "mnat"},
		{"turn", "mnat"},
		{"ice", "mnat"},
		{"in_band_dtmf", "filter"},
		{"auresamp", "filter"},
		{"uuid", nullptr},
		{"netroam", "application"},
		{"webrtc_aec", "aufilt"},
	};
	size_t n = 0;
	// The table ends with a null pointer, and n follows along in the expected list.
	for (const struct mod_export *const *me = mod_table; *me; ++me, ++n) {
		// Has to stop the test, because a longer table would make the next lines read past the
		// expected list.
		ASSERT_LT(n, std::size(want)) << (*me)->name;
		EXPECT_STREQ(want[n].first, (*me)->name) << n;
		EXPECT_STREQ(want[n].second, (*me)->type) << want[n].first;
		EXPECT_NE(nullptr, (*me)->init) << want[n].first;
		// uuid is the one module expected to have no close function; for the others it must be
		// set.
		EXPECT_EQ(std::string("uuid") != want[n].first, (*me)->close != nullptr) << want[n].first;
	}
	// Catches a table that ends too early, which the loop alone would accept.
	EXPECT_EQ(std::size(want), n);
}

TEST(Modules, NamesOutsideTheCompiledTableAreRefused)
{
	struct Case {
		const char *name;
		int err;
	};
	// Empty and null names are invalid arguments. The others are well formed but unknown, and a
	// path in the name makes no difference.
	const Case cases[] = {
		{"", RV_EINVAL},
		{nullptr, RV_EINVAL},
		{"nosuchmodule", RV_ENOENT},
		{"nosuchmodule.so", RV_ENOENT},
		{"/tmp/evil.so", RV_ENOENT},
		{"../lib/x.so", RV_ENOENT},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.err, module_load("/tmp", c.name)) << (c.name ? c.name : "(null)");
	EXPECT_EQ(0u, list_count(mod_list()));
}

// The codec modules of the compiled-in table put their codecs into the
// core's list when loaded and take them out again when unloaded.
TEST(Modules, CompiledCodecModulesRegisterTheirCodecs)
{
	struct Case {
		const char *module;
		const char *codec;
		uint32_t srate;
		uint8_t ch;
	};
	// g711 appears twice because it brings two codecs, and its second row also uses the name with
	// the ".so" ending.
	const Case cases[] = {
		{"opus", "opus", 48000, 2},
		{"libg722", "G722", 16000, 1},
		{"g711", "PCMU", 8000, 1},
		{"g711.so", "PCMA", 8000, 1},
	};
	mod_close();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.module);
		// The directory plays no part: a compiled-in module loads even with a path like this one.
		ASSERT_EQ(0, module_load("/nowhere", c.module));
		EXPECT_NE(nullptr, aucodec_find(uacore_aucodecl(), c.codec, c.srate, c.ch));
		EXPECT_EQ(RV_EALREADY, module_load("/nowhere", c.module));
		module_unload(c.module);
		// Looks for the codec again after unloading; an entry left behind would refer to a module
		// that is no longer loaded.
		EXPECT_EQ(nullptr, aucodec_find(uacore_aucodecl(), c.codec, c.srate, c.ch));
	}
	EXPECT_EQ(0u, list_count(uacore_aucodecl()));
	EXPECT_EQ(0u, list_count(mod_list()));
}

TEST(Modules, ConfiguredLoadingGoesOnPastFailures)
{
	const std::string t = "module_path /tmp\nmodule nosuch.so\nmodule_app other.so\n";
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(t.data()), t.size()));
	// Neither module exists, yet the result is 0: a module that fails to load does not make the
	// whole step fail.
	EXPECT_EQ(0, conf_modules());
	EXPECT_EQ(0u, list_count(mod_list()));
	conf_close();
	// Without a current text there is nothing to read module names from, and that is an error.
	EXPECT_EQ(RV_EINVAL, conf_modules());
}

class Core : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(0, base_init()); }
	// Stops in reverse order of starting: the core first, as it was started with the record from
	// conf_config(), then the configuration, and the base library last. This also runs after a
	// failed or missing start, so uacore_close must accept that.
	void TearDown() override
	{
		uacore_close();
		conf_close();
		base_close();
	}
};

TEST_F(Core, StartsAndStopsTwice)
{
	const std::string t = "dns_server 127.0.0.1:53\n";
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(t.data()), t.size()));
	EXPECT_EQ(RV_EINVAL, uacore_init(nullptr));

	// The second round shows that a stop leaves nothing behind that would prevent or alter another
	// start.
	for (int round = 0; round < 2; ++round) {
		ASSERT_EQ(0, uacore_init(conf_config())) << round;
		EXPECT_NE(nullptr, uacore_network());
		EXPECT_NE(nullptr, net_dnsc(uacore_network()));
		EXPECT_NE(nullptr, uacore_contacts());
		EXPECT_NE(nullptr, uacore_player());
		ASSERT_NE(nullptr, uacore_message());
		EXPECT_TRUE(list_isempty(&uacore_message()->lsnrl));
		EXPECT_STREQ(conf_config()->audio.audio_path, play_path(uacore_player()));
		// One array of commands is registered by the start itself. The codec list is still empty
		// because no module has been loaded.
		EXPECT_EQ(1u, cmd_count(uacore_commands()));
		EXPECT_TRUE(list_isempty(uacore_aucodecl()));
		uacore_close();
		// After the stop the accessors must return null and not pointers to released objects.
		EXPECT_EQ(nullptr, uacore_network());
		EXPECT_EQ(nullptr, uacore_commands());
		EXPECT_EQ(nullptr, uacore_message());
	}

	// A second start without a stop replaces the objects.
	ASSERT_EQ(0, uacore_init(conf_config()));
	ASSERT_EQ(0, uacore_init(conf_config()));
}

TEST_F(Core, BadNameServerFailsTheStart)
{
	const std::string t = "dns_server not-an-address\n";
	// Reading the text does not check the address, so the mistake surfaces when the core starts.
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(t.data()), t.size()));
	EXPECT_NE(0, uacore_init(conf_config()));
	// A failed start must not leave a network object behind.
	EXPECT_EQ(nullptr, uacore_network());
}

} // namespace
