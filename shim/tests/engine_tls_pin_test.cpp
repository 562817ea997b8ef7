// Accounts whose TLS registrar presents a self-signed certificate: the
// account's pinned fingerprint is the only way in, checked against Kamailio;
// a refused registration reports the fingerprint the registrar presented,
// and a line whose pin is changed afterwards is tried again at once.
#include "../../base/tests/tls_testcerts.h"
#include "engine_harness.h"
#include "kamailio_tls.h"

#include <base/errnum.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace engine_test;

namespace {

// Kamailio registering every user over UDP and TLS (TLS on port() + 1)
// with the given certificate. When another process has taken its port,
// ready() starts it again on another, so port() is known only after
// ready().
class TlsRegistrar {
public:
	TlsRegistrar(const TempDir &dir, const testcerts::KeyCert &cert)
	    : dir_(dir.path()), tls_(kamailio_tls(dir, testcerts::pem(cert, false), testcerts::pem(cert, true))),
	      log_(dir.path() + "/kamailio.log")
	{
		start(testport::pick(2));
	}
	static bool installed() { return kamailio_has_tls(); }
	bool ready()
	{
		port_ = testport::start_on_free_port(
			"Kamailio", port_, 2,
			[&](uint16_t port) {
				if (port != port_)
					start(port);
				const auto listening = [&] {
					return testport::bound_by(proc_->pid(), port) &&
					       testport::bound_by(proc_->pid(), static_cast<uint16_t>(port + 1), true);
				};
				const bool up = testport::await_listening(*proc_, listening);
				return testport::outcome(up, log());
			},
			error_);
		return port_ != 0;
	}
	std::string log() const { return error_ + "\n" + read_file(log_); }
	uint16_t port() const { return port_; }

private:
	void start(uint16_t port)
	{
		port_ = port;
		const std::string cfg = dir_ + "/kamailio.cfg";
		std::ofstream(cfg)
			<< "#!KAMAILIO\ndebug=1\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
			<< tls_.core << "listen=udp:127.0.0.1:" << port << "\nlisten=tls:127.0.0.1:" << port + 1
			<< "\nmpath=\"/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/\"\n"
			   "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
			   "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule "
			   "\"registrar.so\"\n"
			<< tls_.modules
			<< "request_route {\n"
			   "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_reply_error(); exit; }\n"
			   "  sl_send_reply(\"404\", \"Not Here\");\n"
			   "}\n";
		proc_ = std::make_unique<Process>(
			std::vector<std::string>{"/usr/sbin/kamailio", "-f", cfg, "-DD", "-E", "-m", "32", "-M", "8",
				"-P", dir_ + "/kamailio.pid", "-Y", dir_},
			log_);
	}

	std::string dir_;
	KamailioTls tls_;
	std::string log_, error_;
	uint16_t port_ = 0;
	std::unique_ptr<Process> proc_;
};

class EngineTlsPin : public ::testing::Test {
protected:
	void SetUp() override
	{
		Recorder::get().clear();
		engine_set_environment_reader([](const char *, char *, size_t, void *) { return 0; }, nullptr);
		engine_start_config c = start_config(dir.path());
		c.sip_port = free_sip_port();
		ASSERT_EQ(start_engine(c), 0);
	}
	void TearDown() override
	{
		engine_stop();
		engine_set_environment_reader(nullptr, nullptr);
	}

	// The first final registration report of the account.
	std::optional<Registration> outcome(int32_t acc)
	{
		auto &r = Recorder::get();
		std::optional<Registration> got;
		r.wait(
			[&] {
				for (auto &g : r.regs)
					if (g.acc == acc && g.status >= 200) {
						got = g;
						return true;
					}
				return false;
			},
			15000);
		return got;
	}

	// The modification reports of the account so far.
	std::vector<Modification> mods(int32_t acc)
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		std::vector<Modification> out;
		for (const auto &m : r.mods)
			if (m.acc == acc)
				out.push_back(m);
		return out;
	}
	// Waits for the account's n-th modification report.
	std::optional<Modification> modification(int32_t acc, size_t n)
	{
		Recorder::get().wait(
			[&] {
				size_t k = 0;
				for (const auto &m : Recorder::get().mods)
					k += m.acc == acc;
				return k >= n;
			},
			15000);
		const auto all = mods(acc);
		return all.size() >= n ? std::optional(all[n - 1]) : std::nullopt;
	}

	TempDir dir;
};

TEST_F(EngineTlsPin, OnlyThePinnedCertificateRegisters)
{
	if (!TlsRegistrar::installed())
		GTEST_SKIP() << "peer missing: kamailio with its TLS module";
	const auto self = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	const auto other = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	TempDir kdir;
	TlsRegistrar k(kdir, self);
	ASSERT_TRUE(k.ready()) << k.log();
	const uint16_t port = k.port();
	// TLS from the description's transport: it goes inside the URI.
	auto line = [&](const char *user) {
		return "<sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(port + 1) + ">;regint=60";
	};
	const std::string carol = line("carol");
	engine_account_config acc{};
	acc.address = carol.c_str();
	acc.transport = 2;
	int32_t id = -1;
	acc.tls_fingerprint = "AB:CD";
	EXPECT_EQ(engine_register_account(&acc, &id), RV_EINVAL);
	EXPECT_EQ(id, -1);

	// Refused before any connection stands, so none can be shared: no pin,
	// then the pin of another certificate; then the right one.
	const std::string wrong = testcerts::sha256_fingerprint(other), right = testcerts::sha256_fingerprint(self);
	const struct {
		const char *user;
		const char *pin;
		bool registers;
	} cases[] = {
		{"dave", nullptr, false},
		{"erin", wrong.c_str(), false},
		{"carol", right.c_str(), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.user);
		const std::string address = line(c.user);
		acc.address = address.c_str();
		acc.tls_fingerprint = c.pin;
		ASSERT_EQ(engine_register_account(&acc, &id), 0) << Recorder::get().all_logs();
		const auto reg = outcome(id);
		ASSERT_TRUE(reg) << Recorder::get().all_logs() << k.log();
		if (c.registers) {
			EXPECT_EQ(reg->status, 200) << reg->reason << Recorder::get().all_logs() << k.log();
			EXPECT_EQ(reg->certificate, "");
		} else {
			EXPECT_NE(reg->status, 200);
			EXPECT_EQ(reg->origin, 1);
			EXPECT_NE(reg->reason.find("Permission denied"), std::string::npos) << reg->reason;
			// The failure names the certificate the registrar presented.
			EXPECT_EQ(reg->certificate, right);
		}
	}
	EXPECT_NE(Recorder::get().all_logs().find("account: sip:carol@127.0.0.1:" + std::to_string(port + 1) +
						  ": TLS servers must present the pinned certificate"),
		std::string::npos);
}

// A refused certificate holds the line's route back for 30 minutes; an
// attempt the hold stops reports that certificate again. A line changed
// with the same pin stays held (the change is refused with EAGAIN);
// a changed pin lifts the hold of that line only, so it registers at once
// while the other refused line stays held.
TEST_F(EngineTlsPin, AChangedPinIsTriedAtOnceAndAnUnchangedOneStaysHeld)
{
	if (!TlsRegistrar::installed())
		GTEST_SKIP() << "peer missing: kamailio with its TLS module";
	const auto self = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	const auto other = testcerts::make({"registrar.test", "IP:127.0.0.1", -3600, 86400, false});
	TempDir kdir;
	TlsRegistrar k(kdir, self);
	ASSERT_TRUE(k.ready()) << k.log();
	const uint16_t port = k.port();
	const std::string wrong = testcerts::sha256_fingerprint(other), right = testcerts::sha256_fingerprint(self);
	auto line = [&](const char *user) {
		return "<sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(port + 1) + ">;regint=60";
	};
	const std::string gina = line("gina"), hank = line("hank");
	engine_account_config acc{};
	acc.transport = 2;
	acc.tls_fingerprint = wrong.c_str();
	int32_t g = -1, h = -1;
	acc.address = gina.c_str();
	ASSERT_EQ(engine_register_account(&acc, &g), 0);
	ASSERT_TRUE(outcome(g)) << Recorder::get().all_logs();
	acc.address = hank.c_str();
	ASSERT_EQ(engine_register_account(&acc, &h), 0);
	ASSERT_TRUE(outcome(h)) << Recorder::get().all_logs();
	const auto lifted = [] {
		return Recorder::get().all_logs().find("certificate pin changed") != std::string::npos;
	};

	// A registration attempt the hold stops meets no server: its failure
	// still names the certificate refused before, for the user to pin.
	size_t seen = 0;
	{
		auto &r = Recorder::get();
		std::lock_guard<std::mutex> l(r.mu);
		seen = r.regs.size();
	}
	ASSERT_EQ(engine_refresh_account_route(g), 0);
	std::optional<Registration> stopped;
	Recorder::get().wait(
		[&] {
			const auto &regs = Recorder::get().regs;
			for (size_t i = seen; i < regs.size() && !stopped; ++i)
				if (regs[i].acc == g && regs[i].status >= 200)
					stopped = regs[i];
			return stopped.has_value();
		},
		15000);
	ASSERT_TRUE(stopped) << Recorder::get().all_logs();
	EXPECT_NE(stopped->reason.find("Resource temporarily unavailable"), std::string::npos) << stopped->reason;
	EXPECT_EQ(stopped->certificate, right);

	// The same pin with another display name: held, so the changed line
	// cannot even start registering.
	acc.address = gina.c_str();
	acc.display_name = "Gina";
	EXPECT_EQ(engine_modify_account(g, &acc), RV_EAGAIN);
	EXPECT_FALSE(lifted());

	// The registrar's own certificate pinned: registered at once.
	acc.tls_fingerprint = right.c_str();
	ASSERT_EQ(engine_modify_account(g, &acc), 0) << Recorder::get().all_logs();
	auto registered = modification(g, 1);
	ASSERT_TRUE(registered) << Recorder::get().all_logs() << k.log();
	EXPECT_EQ(registered->result, 0) << Recorder::get().all_logs() << k.log();
	EXPECT_NE(Recorder::get().all_logs().find("account modification: certificate pin changed acc_id=" +
						  std::to_string(g) + " security holds lifted=1"),
		std::string::npos)
		<< Recorder::get().all_logs();

	// hank's route is still held.
	acc.address = hank.c_str();
	acc.tls_fingerprint = wrong.c_str();
	acc.display_name = "Hank";
	EXPECT_EQ(engine_modify_account(h, &acc), RV_EAGAIN);
	EXPECT_TRUE(mods(h).empty());
}

} // namespace
