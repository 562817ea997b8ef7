/*
 * Checks the debug printer: level filter, colours, time stamps, a handler in place of the stream,
 * and output from several threads. The fixture points the printer at a temporary file, and a test
 * sets level and flags, prints, then reads the file back as one string. Level, flags, stream and
 * handler are shared by the whole process, so each test has to leave them usable for the next.
 */
#include <base/dbg.h>
#include <base/errnum.h>
#include <base/regex.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Captures the debug output in a temporary file.
class DbgOutput : public ::testing::Test {
protected:
	FILE *f = nullptr;

	void SetUp() override
	{
		f = std::tmpfile();
		ASSERT_NE(f, nullptr);
		dbg_set_stream(f);
	}
	void TearDown() override
	{
		// The stream is taken away before the file is closed, so that no later message goes to a
		// closed file.
		dbg_set_stream(nullptr);
		dbg_init(DBG_INFO, DBG_ANSI);
		std::fclose(f);
	}
	std::string text()
	{
		// Flushing and rewinding first makes each call return everything printed so far, so a test
		// may call it repeatedly.
		std::fflush(f);
		std::rewind(f);
		std::string s;
		char buf[512];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
			s.append(buf, n);
		return s;
	}
};

} // namespace

TEST_F(DbgOutput, LevelFilterAndPlainArguments)
{
	dbg_init(DBG_INFO, 0);
	dbg_printf(DBG_DEBUG, "hidden\n");
	dbg_printf(
		DBG_WARNING, "udp: send failed (%m) %zu bytes to %s\n", RV_ENETUNREACH, static_cast<size_t>(12), "x");
	dbg_printf(DBG_INFO, "note %d\n", 6);
	EXPECT_EQ(text(), "udp: send failed (Network is unreachable [51]) 12 bytes to x\nnote 6\n");
}

TEST_F(DbgOutput, Colours)
{
	dbg_init(DBG_DEBUG, DBG_ANSI);
	dbg_printf(DBG_WARNING, "w");
	dbg_printf(DBG_NOTICE, "n");
	dbg_printf(DBG_INFO, "i");
	dbg_printf(DBG_DEBUG, "d");
	dbg_printf(DBG_ERR, "e");
	// DEBUG is expected bare, and ERR with only the closing reset.
	EXPECT_EQ(text(), "\033[31mw\033[;m\033[33mn\033[;m\033[32mi\033[;mde\033[;m");
}

TEST_F(DbgOutput, TimeStamps)
{
	dbg_init(DBG_INFO, DBG_TIME);
	dbg_printf(DBG_INFO, "tick\n");
	const std::string out = text();
	struct pl ms;
	ASSERT_EQ(base_regex(out.data(), out.size(), "\\[[0-9]9\\] tick\n", &ms), 0) << out;
	// The digits start one character into the output, so the stamp and its bracket come before the
	// message.
	EXPECT_EQ(ms.p, out.data() + 1);
	EXPECT_LT(pl_u32(&ms), 10000u);
}

TEST_F(DbgOutput, HandlerTakesTheMessagesInsteadOfTheStream)
{
	struct Seen {
		std::vector<std::pair<int, std::string>> messages;
	} seen;
	dbg_init(DBG_INFO, DBG_ANSI | DBG_TIME);
	dbg_handler_set(
		[](int level, const char *text, void *arg) {
			static_cast<Seen *>(arg)->messages.emplace_back(level, text);
			// The handler may print again without deadlocking.
			if (level == DBG_WARNING)
				dbg_printf(DBG_INFO, "again\n");
		},
		&seen);
	dbg_printf(DBG_DEBUG, "hidden\n");
	dbg_printf(DBG_INFO, "aucodec: %s/%u/%u\n", "opus", 48000u, 1u);
	dbg_printf(DBG_WARNING, "udp: %m\n", RV_ENETUNREACH);
	const std::string longText(5000, 'x');
	dbg_printf(DBG_INFO, "%s", longText.c_str());
	// The handler holds a pointer to the local seen, so it must be removed before the test
	// returns.
	dbg_handler_set(nullptr, nullptr);
	dbg_printf(DBG_INFO, "to the stream\n");

	// The handler gets text without colour or time although both flags are set, and 5000
	// characters arrive as one message. "again" follows the warning because the handler stores a
	// message before it prints.
	const std::vector<std::pair<int, std::string>> want{{DBG_INFO, "aucodec: opus/48000/1\n"},
		{DBG_WARNING, "udp: Network is unreachable [51]\n"}, {DBG_INFO, "again\n"}, {DBG_INFO, longText}};
	EXPECT_EQ(seen.messages, want);
	EXPECT_NE(text().find("to the stream\n"), std::string::npos);
	EXPECT_EQ(text().find("aucodec"), std::string::npos);
}

TEST_F(DbgOutput, MessagesOfThreadsDoNotInterleave)
{
	dbg_init(DBG_INFO, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		// t is captured by value, as the loop changes it while the threads run.
		threads.emplace_back([t] {
			for (int i = 0; i < 200; ++i)
				dbg_printf(DBG_WARNING, "%s%d-%d%s\n", "<", t, i, ">");
		});
	}
	for (auto &th : threads)
		th.join();

	const std::string out = text();
	size_t lines = 0;
	size_t pos = 0;
	while (pos < out.size()) {
		const size_t nl = out.find('\n', pos);
		ASSERT_NE(nl, std::string::npos);
		struct pl t, i;
		ASSERT_EQ(base_regex(out.data() + pos, nl - pos, "<[0-9]1-[0-9]+>", &t, &i), 0);
		EXPECT_EQ(t.p, out.data() + pos + 1); // whole line, nothing mixed in
		++lines;
		pos = nl + 1;
	}
	EXPECT_EQ(lines, 800u);
}

TEST(Dbg, BacktracePrintsNothing)
{
	char buf[8] = "x";
	// The buffer starts as "x", so the empty string must come from the call.
	EXPECT_EQ(base_snprintf(buf, sizeof(buf), "%H", btrace_println, nullptr), 0);
	EXPECT_STREQ(buf, "");
}
