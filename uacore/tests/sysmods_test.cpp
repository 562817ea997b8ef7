// The instance identifier module (its file in the configuration directory)
// and the roaming module, whose address checks run in a network namespace
// of their own with a dummy interface the test changes.
#include <uacore/cmd.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/module.h>
#include <uacore/net.h>
#include <uacore/sysmods.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/main.h>
#include <base/tmr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

bool looks_like_uuid(const std::string &s)
{
	if (s.size() != 36)
		return false;
	for (size_t i = 0; i < s.size(); ++i) {
		const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		if (dash != (s[i] == '-') || (!dash && !std::isxdigit((unsigned char)s[i])) ||
			std::isupper((unsigned char)s[i]))
			return false;
	}
	return true;
}

class InstanceUuid : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/rvz-uuid-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir_ = tmpl;
		ASSERT_EQ(0, conf_path_set(dir_.c_str()));
		conf_config()->sip.uuid[0] = '\0';
		log_enable_stdout(false);
	}
	void TearDown() override
	{
		log_enable_stdout(true);
		(void)conf_path_set(nullptr);
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}
	fs::path file() const { return dir_ / "uuid"; }
	fs::path dir_;
};

TEST_F(InstanceUuid, ValidFileKeptOthersReplaced)
{
	const std::string valid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
	struct Case {
		const char *what;
		std::string content; // none: no file
		bool kept;
	};
	const Case cases[] = {
		{"no file", "", false},
		{"valid", valid, true},
		{"upper-case digit", "0A1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false},
		{"trailing line end", valid + "\n", false},
		{"35 bytes", valid.substr(1), false},
		{"dash misplaced", "0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9", false},
		{"not hexadecimal", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fs::remove(file());
		if (!c.content.empty())
			std::ofstream(file(), std::ios::binary) << c.content;
		const auto before = c.kept ? fs::last_write_time(file()) : fs::file_time_type{};
		ASSERT_EQ(0, uuid_module_init());
		const std::string now = read_file(file());
		EXPECT_TRUE(looks_like_uuid(now)) << now;
		EXPECT_EQ(now, conf_config()->sip.uuid);
		if (c.kept) {
			EXPECT_EQ(valid, now);
			EXPECT_EQ(before, fs::last_write_time(file()));
		} else {
			EXPECT_NE(c.content, now);
		}
		if (c.content.empty()) {
			// A new file is the user's alone.
			struct stat st;
			ASSERT_EQ(0, ::stat(file().c_str(), &st));
			EXPECT_EQ(0600u, st.st_mode & 0777u);
		}
	}
	// A second start finds the value the first one wrote.
	const std::string first = conf_config()->sip.uuid;
	ASSERT_EQ(0, uuid_module_init());
	EXPECT_EQ(first, conf_config()->sip.uuid);
}

TEST_F(InstanceUuid, WhatCannotBeReplacedFailsTheInit)
{
	// A directory of that name: the creation error.
	fs::create_directory(file());
	EXPECT_EQ(RV_EISDIR, uuid_module_init());
	EXPECT_STREQ("", conf_config()->sip.uuid);
	fs::remove(file());

	// A symbolic link is neither read nor followed when writing.
	const fs::path target = dir_ / "elsewhere";
	std::ofstream(target) << "keep";
	fs::create_symlink(target, file());
	EXPECT_NE(0, uuid_module_init());
	EXPECT_EQ("keep", read_file(target));
	fs::remove(file());

	// A configuration directory whose file path would pass 255 characters.
	const std::string longdir = "/tmp/" + std::string(251, 'd');
	ASSERT_EQ(0, conf_path_set(longdir.c_str()));
	EXPECT_EQ(RV_ENOMEM, uuid_module_init());
}

// Runs the NetRoamInside cases in a network namespace of their own.
TEST(NetRoam, InANetworkNamespace)
{
	if (geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
		GTEST_SKIP() << "environment missing: root with unshare and ip";
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	self[n] = '\0';
	const std::string cmd = std::string("RV_NETROAM_INSIDE=1 unshare -n '") + self +
				"' --gtest_filter='NetRoamInside.*' --gtest_brief=1 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, p);
	std::string out;
	char buf[512];
	size_t k;
	while ((k = std::fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, k);
	const int st = pclose(p);
	for (size_t at; (at = out.find("[  SKIPPED ]")) != std::string::npos;)
		out.replace(at, 12, "[ inner skip ]");
	ASSERT_TRUE(WIFEXITED(st)) << out;
	EXPECT_EQ(0, WEXITSTATUS(st)) << out;
	EXPECT_NE(std::string::npos, out.find("PASSED")) << out;
}

bool sh(const std::string &cmd)
{
	return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

void stop_loop(void *)
{
	base_cancel();
}

void run_for(uint64_t ms)
{
	struct tmr t;
	tmr_init(&t);
	tmr_start(&t, ms, stop_loop, nullptr);
	(void)base_main(nullptr);
	tmr_cancel(&t);
}

class NetRoamInside : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!std::getenv("RV_NETROAM_INSIDE"))
			GTEST_SKIP() << "runs elsewhere: inside the namespace NetRoam.InANetworkNamespace makes";
		(void)sh("ip link del rvzr0");
		ASSERT_TRUE(sh("ip link add rvzr0 type veth peer name rvzr1 && ip link set rvzr0 up && "
			       "ip addr add 198.51.100.7/24 dev rvzr0"));
		ASSERT_EQ(0, base_init());
		log_enable_stdout(false);
		const std::string text = "net_af ipv4\ndns_server 127.0.0.1:9\nnetroam_interval 0\n";
		ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
		ASSERT_EQ(0, uacore_init(conf_config()));
		started_ = true;
	}
	void TearDown() override
	{
		if (!started_)
			return;
		(void)netroam_module_close();
		ua_close();
		uacore_close();
		log_enable_stdout(true);
		base_close();
	}
	static netroam_state state()
	{
		netroam_state st{};
		netroam_state_get(&st);
		return st;
	}
	static bool known(const char *addr)
	{
		struct sa want;
		if (sa_set_str(&want, addr, 0))
			return false;
		return net_laddr_apply(
			uacore_network(),
			[](const char *, const struct sa *sa, void *arg) {
				return sa_cmp(sa, static_cast<const struct sa *>(arg), SA_ADDR);
			},
			&want);
	}
	bool started_ = false;
};

TEST_F(NetRoamInside, ChangesSettleThenOneResetWithBackoffOnFailure)
{
	const size_t cmds = cmd_count(uacore_commands());
	ASSERT_EQ(0, netroam_module_init());
	EXPECT_EQ(cmds + 1, cmd_count(uacore_commands()));
	// Interval 0: nothing is scheduled until asked.
	EXPECT_EQ(0u, state().next_check_ms);
	ASSERT_TRUE(known("198.51.100.7"));

	// An address comes and goes within a second: each check that sees a
	// change looks again 1000 ms later.
	ASSERT_TRUE(sh("ip addr add 198.51.100.8/24 dev rvzr0"));
	netroam_check();
	EXPECT_TRUE(known("198.51.100.8"));
	EXPECT_TRUE(state().changed);
	EXPECT_EQ(1000u, state().next_check_ms);
	ASSERT_TRUE(sh("ip addr del 198.51.100.8/24 dev rvzr0"));
	netroam_check();
	EXPECT_FALSE(known("198.51.100.8"));
	EXPECT_EQ(1000u, state().next_check_ms);

	// Stable now: the scheduled check tries the reset, which fails without
	// a SIP stack, and retries after 2, then 4, then 8 seconds.
	run_for(1300);
	EXPECT_EQ(1u, state().failc);
	EXPECT_EQ(2000u, state().next_check_ms);
	netroam_check();
	EXPECT_EQ(2u, state().failc);
	EXPECT_EQ(4000u, state().next_check_ms);
	netroam_check();
	EXPECT_EQ(3u, state().failc);
	EXPECT_EQ(8000u, state().next_check_ms);
	EXPECT_TRUE(state().changed);

	// With a SIP stack the reset succeeds: nothing more is pending.
	ASSERT_EQ(0, ua_init(nullptr, true, false, false));
	netroam_check();
	EXPECT_FALSE(state().changed);
	EXPECT_EQ(0u, state().failc);
	EXPECT_EQ(0u, state().next_check_ms);

	ASSERT_EQ(0, netroam_module_close());
	EXPECT_EQ(cmds, cmd_count(uacore_commands()));
}

TEST_F(NetRoamInside, PeriodicChecksAndTheBackoffCap)
{
	const std::string text = "net_af ipv4\ndns_server 127.0.0.1:9\nnetroam_interval 5\n";
	ASSERT_EQ(0, conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
	ASSERT_EQ(0, netroam_module_init());
	EXPECT_EQ(5000u, state().next_check_ms);
	ASSERT_TRUE(sh("ip addr add 198.51.100.9/24 dev rvzr0"));
	netroam_check();
	EXPECT_EQ(1000u, state().next_check_ms);
	// Failures back off 2, 4, then the interval (5 s) caps them.
	const uint64_t want[] = {2000, 4000, 5000, 5000};
	for (uint64_t w : want) {
		netroam_check();
		EXPECT_EQ(w, state().next_check_ms);
	}
	// Nothing changed, nothing pending: back to the interval.
	ASSERT_EQ(0, ua_init(nullptr, true, false, false));
	netroam_check();
	EXPECT_FALSE(state().changed);
	EXPECT_EQ(5000u, state().next_check_ms);
	netroam_check();
	EXPECT_EQ(5000u, state().next_check_ms);
}

} // namespace
