// System name-server discovery: the resolv.conf reader, and the resolver
// state read inside a private mount namespace with a resolv.conf of the
// test's own.
#include <base/dbg.h>
#include <base/dns.h>
#include <base/errnum.h>
#include <base/fmt.h>
#include <base/sa.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Marks a process as the namespace child. run_in_namespace sets it on the command line, and the
// initialiser of child_ran looks for it.
constexpr const char *CHILD_ENV = "ROVUZO_DNS_NS_CHILD";

// Joins addresses with single spaces, each with its port. A slot that holds neither IPv4 nor IPv6
// becomes "-", so a slot that was counted but not filled stays visible.
std::string show(const struct sa *srvv, uint32_t n)
{
	std::string s;
	for (uint32_t i = 0; i < n; i++) {
		char buf[80];
		if (sa_af(&srvv[i]) == AF_INET || sa_af(&srvv[i]) == AF_INET6)
			EXPECT_GE(base_snprintf(buf, sizeof(buf), "%J", &srvv[i]), 0);
		else
			std::snprintf(buf, sizeof(buf), "-");
		s += (i ? " " : "") + std::string(buf);
	}
	return s;
}

// Run before main() when the binary is started as the namespace child:
// prints what the resolver state gives and exits.
[[maybe_unused]] const bool child_ran = [] {
	if (!std::getenv(CHILD_ENV))
		return false;
	std::array<struct sa, 4> srv{};
	// n carries the number of slots in and the number of servers out, so it has to be set again
	// before each call.
	uint32_t n = 2;
	int err = get_resolv_dns(srv.data(), &n);
	std::printf("two slots: %d %u %s\n", err, n, show(srv.data(), n).c_str());
	n = 4;
	err = get_resolv_dns(srv.data(), &n);
	std::printf("four slots: %d %u %s\n", err, n, show(srv.data(), n).c_str());
	n = 0;
	err = get_resolv_dns(srv.data(), &n);
	std::printf("no slots: %d %u\n", err, n);
	n = 4;
	err = dns_srv_get(nullptr, 0, srv.data(), &n);
	std::printf("system: %d %u %s\n", err, n, show(srv.data(), n).c_str());
	// _Exit does not flush stdio buffers, so without this the parent would read nothing from the
	// pipe.
	std::fflush(stdout);
	std::_Exit(0);
}();

class TempFile {
public:
	explicit TempFile(const std::string &text)
	{
		char tmpl[] = "/tmp/dns_ns_testXXXXXX";
		const int fd = mkstemp(tmpl);
		// Copied after mkstemp, which replaces the X characters in place with the name it chose.
		path_ = tmpl;
		if (fd >= 0) {
			if (write(fd, text.data(), text.size()) < 0)
				path_.clear();
			close(fd);
		}
	}
	~TempFile() { unlink(path_.c_str()); }
	const char *path() const { return path_.c_str(); }

private:
	std::string path_;
};

TEST(DnsNs, ResolvConfReader)
{
	const std::string long_line = "search " + std::string(200, 'd') + " nameserver 10.0.0.9\n";
	struct Case {
		const char *what;
		std::string text;
		uint32_t slots;
		int err;
		std::string servers;
	};
	// In the last row the bad address gives an error but still counts: two entries come back, and
	// the second is unset. Comment lines and other keywords add nothing.
	const Case cases[] = {
		{"plain", "nameserver 10.0.0.1\nnameserver ::1\n", 4, 0, "10.0.0.1:53 [::1]:53"},
		{"three servers, two slots", "nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n", 2, 0,
			"10.0.0.1:53 10.0.0.2:53"},
		{"comments and other lines",
			"# nameserver 10.9.9.9\n; nameserver 10.8.8.8\ndomain example.com\noptions ndots:1\n"
			"nameserver 10.0.0.1\n",
			4, 0, "10.0.0.1:53"},
		{"zone is outside the pattern", "nameserver fe80::1%en0\n", 4, 0, "[fe80::1]:53"},
		{"long lines read in pieces", long_line + "nameserver 10.0.0.2\n", 4, 0, "10.0.0.9:53 10.0.0.2:53"},
		{"no servers", "search example.com\n", 4, 0, ""},
		{"bad address counts", "nameserver 10.0.0.1\nnameserver 1.2.3.999\n", 4, RV_EINVAL, "10.0.0.1:53 -"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TempFile f(c.text);
		std::vector<struct sa> srv(c.slots);
		uint32_t n = c.slots;
		// Set up before the call so that the message about the bad address is captured.
		DbgCapture dbg;
		EXPECT_EQ(c.err, get_resolv_conf_dns(f.path(), srv.data(), &n));
		EXPECT_EQ(c.servers, show(srv.data(), n));
		if (c.err) {
			EXPECT_NE(std::string::npos, dbg.text().find("ns: sa_set: 1.2.3.999 ("));
		}
	}
}

TEST(DnsNs, ArgumentsAndMissingFile)
{
	struct sa srv[2];
	uint32_t n = 2;
	EXPECT_EQ(RV_ENOENT, get_resolv_conf_dns("/nonexistent/resolv.conf", srv, &n));
	EXPECT_EQ(RV_EINVAL, get_resolv_conf_dns(nullptr, nullptr, &n));
	// Zero slots are an error for this reader, whereas get_resolv_dns accepts them, as the child's
	// "no slots" line shows.
	n = 0;
	EXPECT_EQ(RV_EINVAL, get_resolv_conf_dns(nullptr, srv, &n));
	EXPECT_EQ(RV_EINVAL, dns_srv_get(nullptr, 0, srv, nullptr));
	EXPECT_EQ(RV_EINVAL, get_resolv_dns(nullptr, &n));
	n = 2;
	EXPECT_EQ(RV_ENOENT, get_darwin_dns(srv, &n));
}

// Runs this binary in a private mount namespace where /etc/resolv.conf is
// the given text; returns what the child printed.
std::string run_in_namespace(const std::string &text, int *status)
{
	// Must live until the child has ended, because the child's /etc/resolv.conf is this very file,
	// bind-mounted.
	TempFile f(text);
	char exe[4096];
	const ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (len <= 0)
		return "";
	// readlink does not terminate the string; the size passed above left room for this byte.
	exe[len] = '\0';

	// The variable passes through unshare and sh to the final exec. Making the mounts private
	// first keeps the bind mount from spreading to the rest of the system.
	const std::string cmd = std::string(CHILD_ENV) +
				"=1 unshare -m sh -c 'mount --make-rprivate / && mount --bind " + f.path() +
				" /etc/resolv.conf && exec " + exe + "' 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return "";
	std::string out;
	char buf[256];
	while (std::fgets(buf, sizeof(buf), p))
		out += buf;
	*status = pclose(p);
	return out;
}

TEST(DnsNs, ResolverStateInPrivateNamespace)
{
	if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
		GTEST_SKIP() << "environment missing: root for mount namespaces";

	// Stays -1 if the child could not be started, so the check below fails instead of passing on
	// empty output.
	int status = -1;
	const std::string out = run_in_namespace(
		"# test servers\nnameserver 127.0.0.53\nnameserver ::1\nnameserver 127.0.0.54\n", &status);
	ASSERT_EQ(0, status) << out;
	EXPECT_NE(std::string::npos, out.find("two slots: 0 2 127.0.0.53:53 [::1]:53\n")) << out;
	EXPECT_NE(std::string::npos, out.find("four slots: 0 3 127.0.0.53:53 [::1]:53 127.0.0.54:53\n")) << out;
	EXPECT_NE(std::string::npos, out.find("no slots: 0 0\n")) << out;
	EXPECT_NE(std::string::npos, out.find("system: 0 3 127.0.0.53:53 [::1]:53 127.0.0.54:53\n")) << out;
}

} // namespace
