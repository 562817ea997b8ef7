// The registration client against a scripted registrar on loopback (a
// second stack that records every REGISTER and answers as each test says):
// Contact and headers, the granted interval and refresh point, digest
// challenges, failures and back-off, route holds, maintenance pause,
// un-REGISTER on release, the fallback interval and the outbound keepalive.
#include "http_testutil.h"
#include "kamailio_peer.h"
#include "sip_testutil.h"
#include "sipp_peer.h"
#include "test_support.h"

#include <base/errnum.h>
#include <base/md5.h>
#include <base/mem.h>
#include <base/sip/auth.h>
#include <base/sip/ctrans.h>
#include <base/sip/msg.h>
#include <base/sip/sip.h>
#include <base/sip/transp.h>
#include <base/sipreg.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Time that may pass between arming a timer and reading what is left of it
// on a loaded machine.
constexpr uint64_t kSlackMs = 1000;

// A pl is a pointer and a length without a closing zero, so the text is copied by length. A null
// pointer, as left by a header or parameter that was not there, becomes an empty string.
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// One REGISTER as the registrar saw it.
struct Rx {
	std::string contact; // first Contact value
	std::string via;     // topmost Via element
	std::string callid;
	std::string from_tag;
	// Tests compare this between requests: a REGISTER that follows another in the same dialog
	// carries the previous number plus one.
	uint32_t cseq = 0;
	// Set when an Authorization header is present, whether or not its credentials are right;
	// Registrar::check() decides that.
	bool authorized = false;
	std::string supported;
	std::string custom; // X-Test
	enum sip_transp tp = SIP_TRANSP_NONE;

	// The "expires" parameter of the Contact; -1 when absent.
	long contact_expires() const
	{
		// ";expires=" is 9 characters long, so p + 9 is the first digit, and stol stops at the
		// first character that is no digit: ";expires=600;audio" gives 600.
		const size_t p = contact.find(";expires=");
		return p == std::string::npos ? -1 : std::stol(contact.substr(p + 9));
	}
	// The Contact URI, angle brackets included.
	std::string contact_uri() const { return contact.substr(0, contact.find('>') + 1); }
};

// The scripted peer: a SIP stack of its own, listening on UDP and TCP. on_request() records a
// REGISTER in rx and then hands it to answer, so a test changes the behaviour by setting answer,
// even between two requests of one client. The answer function replies with ok(), challenge() or
// respond(), or keeps the message with hold() for a later answer_held(). It runs in the same event
// loop as the client under test, so nothing here is locked.
class Registrar {
public:
	// Answers one request; null answers 200 with the requested expiry.
	using Answer = std::function<void(Registrar &, const struct sip_msg *)>;

	Registrar()
	{
		struct sa local = loopback();
		EXPECT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "registrar", nullptr, nullptr));
		EXPECT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		EXPECT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_TCP, &local));
		// The bound addresses are read back because uri() prints them, port included, as the
		// registrar URI of the client.
		EXPECT_EQ(0, sip_transp_laddr(sip_, &udp, SIP_TRANSP_UDP, nullptr));
		EXPECT_EQ(0, sip_transp_laddr(sip_, &tcp, SIP_TRANSP_TCP, nullptr));
		// The listener gets this object as its argument, so the object must not move or be copied;
		// the deleted copy operations below keep to that.
		EXPECT_EQ(0, sip_listen(&lsnr_, sip_, true, on_request, this));
	}
	// Held messages, the challenge and the listener are let go before the stack they belong to is
	// closed and released.
	~Registrar()
	{
		release_held();
		mem_deref(challenge_);
		mem_deref(lsnr_);
		sip_close(sip_, true);
		mem_deref(sip_);
	}
	Registrar(const Registrar &) = delete;
	Registrar &operator=(const Registrar &) = delete;

	// UDP gets the UDP address and any other transport the TCP one; sip_transp_param() adds the
	// URI parameter that makes the client choose the transport.
	std::string uri(enum sip_transp tp = SIP_TRANSP_UDP) const
	{
		char buf[96];
		(void)base_snprintf(
			buf, sizeof(buf), "sip:%J%s", tp == SIP_TRANSP_UDP ? &udp : &tcp, sip_transp_param(tp));
		return buf;
	}

	// A raw response to msg: its Via lines (via_params appended to the top
	// one), From, To with a tag, Call-ID, CSeq, then extra lines.
	void respond(
		const struct sip_msg *msg, int code, const std::string &extra = "", const std::string &via_params = "")
	{
		std::string m = "SIP/2.0 " + std::to_string(code) + " Answer\r\n";
		// Via lines are copied in the order they came in, which the client needs to match the
		// response; only the first one gets via_params.
		bool top = true;
		for (le *e = msg->hdrl.head; e; e = e->next) {
			const auto *h = static_cast<const struct sip_hdr *>(e->data);
			if (h->id != SIP_HDR_VIA)
				continue;
			std::string v = str(h->val);
			if (top && !via_params.empty()) {
				// The registrar fills in rport itself.
				const size_t p = v.find(";rport");
				// ";rport" is 6 characters, so this matches the bare flag and leaves ";rport=5099"
				// alone. With via_params ";received=R;rport=5099", a Via ending in
				// ";branch=b1;rport" becomes ";branch=b1;received=R;rport=5099" instead of naming
				// rport twice.
				if (p != std::string::npos && (p + 6 == v.size() || v[p + 6] == ';'))
					v.erase(p, 6);
				v += via_params;
			}
			m += "Via: " + v + "\r\n";
			top = false;
		}
		m += "From: " + str(msg->from.val) + "\r\n";
		// A To that already has a tag, as in a refresh within the dialog, is sent back unchanged;
		// a second tag would make the header invalid.
		m += "To: " + str(msg->to.val) + (msg->to.tag.l ? "" : ";tag=reg1") + "\r\n";
		m += "Call-ID: " + str(msg->callid) + "\r\n";
		m += "CSeq: " + std::to_string(msg->cseq.num) + " " + str(msg->cseq.met) + "\r\n";
		// The extra text goes in as it is, so it must be empty or consist of whole header lines
		// that each end in CRLF; otherwise Content-Length would run into the last one.
		m += extra;
		m += "Content-Length: 0\r\n\r\n";
		struct mbuf *mb = siptest::to_mbuf(m);
		// The answer goes out on the socket and to the source address the request came from,
		// whatever the Via says. Tests can therefore put made-up received and rport values into
		// the Via and still reach the client.
		EXPECT_EQ(0, sip_send(sip_, msg->sock, msg->tp, &msg->src, mb));
		mem_deref(mb);
	}

	// 200 listing the request's Contact with the given expiry (requested
	// expiry when negative).
	void ok(const struct sip_msg *msg, long expires = -1, const std::string &extra = "")
	{
		const Rx r = record(msg);
		// For a request with ";expires=600", a negative argument grants 600 and an argument of 0
		// grants 0. The request's Contact must carry the parameter when no expiry is given, as
		// there is nothing else to take it from.
		const long e = expires < 0 ? r.contact_expires() : expires;
		respond(msg, 200, "Contact: " + r.contact_uri() + ";expires=" + std::to_string(e) + "\r\n" + extra);
	}

	// 401 with a fresh digest challenge.
	void challenge(const struct sip_msg *msg)
	{
		// One challenge is kept at a time: the old one goes first, and from here on check()
		// measures credentials against the new one.
		challenge_ = static_cast<struct sip_uas_auth *>(mem_deref(challenge_));
		ASSERT_EQ(0, sip_uas_auth_gen(&challenge_, msg, "reg.test"));
		char buf[256];
		// The printed challenge is passed to respond() as its extra header text. If printing
		// fails, the assertion returns early and the request stays unanswered.
		ASSERT_LT(0, base_snprintf(buf, sizeof(buf), "%H", sip_uas_auth_print, challenge_));
		respond(msg, 401, buf);
	}

	// Authenticates against the last challenge; true when the credentials
	// fit password.
	bool check(const struct sip_msg *msg)
	{
		// False as long as no challenge was issued, so an answer function may call check() first
		// and challenge() when it fails, without looking for an Authorization header itself.
		return challenge_ && sip_uas_auth_check(challenge_, msg, ha1, this) == 0;
	}

	// Keeps the request unanswered for a later answer_held().
	void hold(const struct sip_msg *msg)
	{
		// The message is the stack's and may go away when the handler returns, so a reference is
		// taken; answer_held() or release_held() gives it back. The cast is needed because the
		// count is kept with the object.
		held_.push_back(static_cast<struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg))));
	}
	void answer_held(const Answer &a)
	{
		std::vector<struct sip_msg *> h;
		// The list is emptied before the first answer, so an answer function that calls hold()
		// again adds to a new list and does not disturb this loop.
		h.swap(held_);
		for (struct sip_msg *m : h) {
			a(*this, m);
			mem_deref(m);
		}
	}
	// Drops the held requests without an answer, so for the client they remain unanswered.
	void release_held()
	{
		for (struct sip_msg *m : held_)
			mem_deref(m);
		held_.clear();
	}

	// Copies all text out of the message, so an Rx stays valid after the message is gone. It needs
	// no Registrar, which lets answer functions in the tests call it too.
	static Rx record(const struct sip_msg *msg)
	{
		Rx r;
		const struct sip_hdr *c = sip_msg_hdr(msg, SIP_HDR_CONTACT);
		r.contact = c ? str(c->val) : "";
		r.via = str(msg->via.val);
		r.callid = str(msg->callid);
		r.from_tag = str(msg->from.tag);
		r.cseq = msg->cseq.num;
		r.authorized = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION) != nullptr;
		const struct sip_hdr *s = sip_msg_hdr(msg, SIP_HDR_SUPPORTED);
		if (s) {
			// Supported is a comma list: one entry per element.
			for (le *e = msg->hdrl.head; e; e = e->next) {
				const auto *h = static_cast<const struct sip_hdr *>(e->data);
				if (h->id == SIP_HDR_SUPPORTED)
					r.supported += (r.supported.empty() ? "" : ",") + str(h->val);
			}
		}
		const struct sip_hdr *x = sip_msg_xhdr(msg, "X-Test");
		r.custom = x ? str(x->val) : "";
		r.tp = msg->tp;
		return r;
	}

	// In order of arrival. Tests clear it between cases, because wait_rx() counts from the start
	// of this list.
	std::vector<Rx> rx;
	Answer answer;
	// Read when credentials are checked, not when the challenge is issued.
	std::string password = "s3cret";
	struct sa udp, tcp;

private:
	static bool on_request(const struct sip_msg *msg, void *arg)
	{
		auto *r = static_cast<Registrar *>(arg);
		// pl_strcmp() returns 0 on a match, so this turns away other methods; returning false
		// tells the stack that the listener did not take the message.
		if (pl_strcmp(&msg->met, "REGISTER"))
			return false;
		// Recorded before it is answered, so an answer function finds its own request as the last
		// entry of rx.
		r->rx.push_back(record(msg));
		if (r->answer)
			r->answer(*r, msg);
		else
			r->ok(msg);
		return true;
	}

	// Supplies the digest secret MD5(user:realm:password) to sip_uas_auth_check(). One user is
	// known; another name ends with an error, which check() reports as false.
	static int ha1(uint8_t *out, const struct pl *user, const char *realm, void *arg)
	{
		auto *r = static_cast<Registrar *>(arg);
		if (pl_strcmp(user, "alice"))
			return RV_ENOENT;
		return md5_printf(out, "alice:%s:%s", realm, r->password.c_str());
	}

	struct sip *sip_ = nullptr;
	struct sip_listener *lsnr_ = nullptr;
	struct sip_uas_auth *challenge_ = nullptr;
	// Each entry owns one reference, taken in hold().
	std::vector<struct sip_msg *> held_;
};

// What the owner's response handler saw: (error, status or 0).
struct Owner {
	std::vector<std::pair<int, int>> calls;
	std::string password = "s3cret";
	int challenges = 0;
	// What challenge_h() returns: true makes the client drop the attempt instead of answering the
	// challenge.
	bool veto = false;

	static void resp_h(int err, const struct sip_msg *msg, void *arg)
	{
		// There is no message when the attempt ended without a response, for instance on a
		// transport error, so the status is 0 then. A SIP failure has it the other way round: (0,
		// 404).
		static_cast<Owner *>(arg)->calls.emplace_back(err, msg ? msg->scode : 0);
	}
	// The two results are or-ed, so a failure of either copy gives a non-zero code, though not
	// necessarily a meaningful one.
	static int auth_h(char **user, char **pass, const char *realm, void *arg)
	{
		(void)realm;
		auto *o = static_cast<Owner *>(arg);
		int err = str_dup(user, "alice");
		err |= str_dup(pass, o->password.c_str());
		return err;
	}
	static bool challenge_h(const struct sip_msg *msg, void *arg)
	{
		(void)msg;
		auto *o = static_cast<Owner *>(arg);
		++o->challenges;
		return o->veto;
	}
	// (-1, -1) stands for no call yet, which equals none of the outcomes the tests expect, so a
	// missing call shows up as a mismatch.
	std::pair<int, int> last() const { return calls.empty() ? std::make_pair(-1, -1) : calls.back(); }
};

struct Options {
	enum sip_transp tp = SIP_TRANSP_UDP;
	uint32_t expires = 600;
	// 0 leaves outbound out; with 1 the Contact carries reg-id=1 and the request a Supported
	// header.
	int regid = 0;
	const char *params = nullptr;
	// False passes no credentials handler at all, so a challenge becomes the final answer.
	bool auth = true;
	std::string uri; // registrar URI; empty: the scripted registrar's
};

// Runs the client stack and the scripted registrar in one poll loop. A test calls make() to create
// the client, scripts srv().answer, sends, and then drives the loop with the wait helpers until
// own_ or srv().rx shows the expected number of entries. Nothing moves unless the loop runs, so
// state read right after a call is what that call itself left.
class SipReg : public PollLoop {
protected:
	void SetUp() override
	{
		PollLoop::SetUp();
		struct sa local = loopback();
		ASSERT_EQ(0, sip_alloc(&sip_, nullptr, 16, 16, 16, "rovuzo-test", nullptr, nullptr));
		ASSERT_EQ(0, sip_ctrans_init(sip_, 16));
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_add_sock(sip_, SIP_TRANSP_TCP, false, &local));
		reg_srv_ = std::make_unique<Registrar>();
	}
	void TearDown() override
	{
		// The client goes first, while its stack and the registrar still exist, because releasing
		// a registered client starts an un-REGISTER. The forced close then ends what is still
		// under way, and the poll loop goes last because both stacks depend on it.
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		reg_srv_.reset();
		sip_close(sip_, true);
		sip_ = static_cast<struct sip *>(mem_deref(sip_));
		PollLoop::TearDown();
	}

	Registrar &srv() { return *reg_srv_; }

	// Flushes the transports and adds them again, as a network reset does.
	void reset_transports()
	{
		// Must add the same transports as SetUp(), or a client would find its transport missing
		// after the reset.
		struct sa local = loopback();
		sip_transp_flush(sip_);
		ASSERT_EQ(0, sip_transp_add(sip_, SIP_TRANSP_UDP, &local));
		ASSERT_EQ(0, sip_transp_add_sock(sip_, SIP_TRANSP_TCP, false, &local));
	}

	// Overwrites reg_ without releasing it, so a test that loops over cases must release the
	// previous client first. Both handlers get the address of own_; tests reset it by assignment,
	// which keeps that address valid.
	void make(const Options &o = {}, const char *fmt = nullptr, const char *arg = nullptr)
	{
		const std::string uri = o.uri.empty() ? srv().uri(o.tp) : o.uri;
		int err;
		// The format and its argument are variadic, so having no extra headers needs a call of its
		// own that ends in a null format.
		if (fmt)
			err = sipreg_alloc(&reg_, sip_, uri.c_str(), "sip:alice@reg.test", "Alice",
				"sip:alice@reg.test", o.expires, "alice", nullptr, 0, o.regid,
				o.auth ? Owner::auth_h : nullptr, &own_, false, Owner::resp_h, &own_, o.params, fmt,
				arg);
		else
			err = sipreg_alloc(&reg_, sip_, uri.c_str(), "sip:alice@reg.test", "Alice",
				"sip:alice@reg.test", o.expires, "alice", nullptr, 0, o.regid,
				o.auth ? Owner::auth_h : nullptr, &own_, false, Owner::resp_h, &own_, o.params,
				nullptr);
		ASSERT_EQ(0, err);
	}

	// Sends and waits for the next response-handler call.
	void send_and_wait()
	{
		// The count is taken before sending, so a handler call made from within sipreg_send()
		// itself is not missed.
		const size_t n = own_.calls.size();
		ASSERT_EQ(0, sipreg_send(reg_));
		ASSERT_TRUE(run_until([&] { return own_.calls.size() > n; }));
	}

	// n is the total since own_ was last cleared, not the number of further calls.
	bool wait_calls(size_t n, uint64_t ms = 5000)
	{
		return run_until([&] { return own_.calls.size() >= n; }, ms);
	}

	bool wait_rx(size_t n, uint64_t ms = 5000)
	{
		return run_until([&] { return srv().rx.size() >= n; }, ms);
	}

	// Prints the client's local address in the form used in Contact and Via. For a connection,
	// read it after sending, when the address in use is known.
	std::string laddr_text() const
	{
		char buf[80];
		(void)base_snprintf(buf, sizeof(buf), "%J", sipreg_laddr(reg_));
		return buf;
	}

	struct sip *sip_ = nullptr;
	struct sipreg *reg_ = nullptr;
	std::unique_ptr<Registrar> reg_srv_;
	Owner own_;
};

} // namespace

TEST(SipRegDelays, BackoffAndHoldDelays)
{
	// The rows fit a ceiling of 60 s that doubles per failure up to 1800 s, of which (500 + r %
	// 501) / 1000 is waited, so half to all of it. For n = 1 and r = 65535, r % 501 is 405 and the
	// wait 60 * 905 = 54300 ms. For n = 5 the ceiling is 960 s; for n = 6 doubling would give 1920
	// s, so the cap applies.
	const struct {
		uint32_t n;
		uint16_t r;
		uint64_t ms;
	} backoff[] = {
		{1, 0, 30000}, {1, 500, 60000}, {1, 501, 30000}, {1, 65535, 60 * 905}, {2, 0, 60000}, {2, 500, 120000},
		{5, 0, 480000}, {5, 500, 960000}, {6, 0, 900000}, {6, 500, 1800000}, {7, 500, 1800000},
		{UINT32_MAX, 500, 1800000}, {0, 0, 30000}, // no failure counted yet: treated as the first
	};
	for (const auto &c : backoff)
		EXPECT_EQ(c.ms, sipreg_backoff_ms(c.n, c.r)) << c.n << "/" << c.r;

	// The rows fit the hold, capped at 1800000 ms, plus 200 ms, plus r % 1001. A hold of 7000 with
	// r = 1000 gives 8200, and r = 1001 wraps back to 7200. The largest 64-bit hold gives 1800200,
	// which shows that the cap comes before the addition, as it would overflow otherwise.
	const struct {
		uint64_t hold;
		uint16_t r;
		uint64_t ms;
	} hold[] = {
		{7000, 0, 7200},
		{7000, 1000, 8200},
		{7000, 1001, 7200},
		{0, 0, 200},
		{1800000, 1000, 1801200},
		{UINT64_MAX, 0, 1800200},
	};
	for (const auto &c : hold)
		EXPECT_EQ(c.ms, sipreg_hold_delay_ms(c.hold, c.r)) << c.hold << "/" << c.r;
}

TEST_F(SipReg, MissingArgumentsAndMissingClient)
{
	const std::string uri = srv().uri();
	const char *u = uri.c_str();
	const char *aor = "sip:alice@reg.test";
	struct sipreg *r = nullptr;
	const struct {
		const char *name;
		// False passes a null pointer for the result or the stack; the other null arguments stand
		// in the table itself.
		bool out;
		bool sip;
		const char *reg_uri, *to, *from, *cuser;
	} cases[] = {
		{"out", false, true, u, aor, aor, "alice"},
		{"stack", true, false, u, aor, aor, "alice"},
		{"registrar", true, true, nullptr, aor, aor, "alice"},
		{"to", true, true, u, nullptr, aor, "alice"},
		{"from", true, true, u, aor, nullptr, "alice"},
		{"contact user", true, true, u, aor, aor, nullptr},
		// Text that would end a header line or a bracketed URI.
		{"registrar with a line end", true, true, "sip:reg.test\r\nX-Evil: 1", aor, aor, "alice"},
		{"to closing its brackets", true, true, u, "sip:alice@reg.test>;tag=x", aor, "alice"},
		{"from with a line end", true, true, u, aor, "sip:alice@reg.test\nX-Evil: 1", "alice"},
		{"contact user with a line end", true, true, u, aor, aor, "alice\r\nX-Evil: 1"},
		{"contact user closing the URI", true, true, u, aor, aor, "alice@x>"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(RV_EINVAL, sipreg_alloc(c.out ? &r : nullptr, c.sip ? sip_ : nullptr, c.reg_uri, c.to,
					     nullptr, c.from, 600, c.cuser, nullptr, 0, 0, nullptr, nullptr, false,
					     nullptr, nullptr, nullptr, nullptr))
			<< c.name;
		// A refused call must leave the result pointer alone, so one null r can serve all the
		// cases.
		EXPECT_EQ(nullptr, r) << c.name;
	}
	// The extra Contact parameters go into a header line too, so a line end in them is refused as
	// well.
	EXPECT_EQ(RV_EINVAL, sipreg_alloc(&r, sip_, u, aor, nullptr, aor, 600, "alice", nullptr, 0, 0, nullptr, nullptr,
				     false, nullptr, nullptr, "audio\r\nX-Evil: 1", nullptr));
	EXPECT_EQ(nullptr, r);

	EXPECT_EQ(RV_EINVAL, sipreg_send(nullptr));
	EXPECT_EQ(RV_EINVAL, sipreg_retry_now(nullptr));
	EXPECT_EQ(RV_EINVAL, sipreg_maintenance_pause(nullptr));
	EXPECT_EQ(RV_EINVAL, sipreg_maintenance_resume(nullptr));
	EXPECT_EQ(RV_EINVAL, sipreg_abandon(nullptr));
	EXPECT_EQ(RV_EINVAL, sipreg_set_rwait(nullptr, 50));
	EXPECT_EQ(RV_EINVAL, sipreg_set_fbregint(nullptr, 5));
	EXPECT_EQ(RV_EINVAL, sipreg_set_challenge_handler(nullptr, nullptr, nullptr));
	// Functions without a result just have to return on null; the queries below report the idle
	// value: false, 0 or null.
	sipreg_unregister(nullptr);
	sipreg_forget_binding(nullptr);
	sipreg_incfailc(nullptr);
	sipreg_set_srcport(nullptr, 5000);
	EXPECT_FALSE(sipreg_request_pending(nullptr));
	EXPECT_EQ(0u, sipreg_request_generation(nullptr));
	EXPECT_FALSE(sipreg_retry_scheduled(nullptr));
	EXPECT_EQ(0u, sipreg_retry_in_ms(nullptr));
	EXPECT_FALSE(sipreg_registered(nullptr));
	EXPECT_FALSE(sipreg_failed(nullptr));
	EXPECT_EQ(0u, sipreg_proxy_expires(nullptr));
	EXPECT_EQ(nullptr, sipreg_laddr(nullptr));
	EXPECT_EQ(nullptr, sipreg_bound_laddr(nullptr));
	EXPECT_EQ(0u, sipreg_contact_listings(nullptr));
	EXPECT_EQ(nullptr, sipreg_route_binding(nullptr));

	// A fresh client: nothing sent, nothing scheduled.
	make();
	settle(50);
	EXPECT_TRUE(srv().rx.empty());
	EXPECT_FALSE(sipreg_retry_scheduled(reg_));
	EXPECT_NE(nullptr, sipreg_laddr(reg_));
	// The local address is known from the start, but a bound address exists only once a registrar
	// has accepted one.
	EXPECT_EQ(nullptr, sipreg_bound_laddr(reg_));

	// The accepted range is 5 to 95 percent, both ends included.
	const struct {
		uint32_t percent;
		int err;
	} rwait[] = {{4, RV_EINVAL}, {5, 0}, {50, 0}, {95, 0}, {96, RV_EINVAL}};
	for (const auto &c : rwait)
		EXPECT_EQ(c.err, sipreg_set_rwait(reg_, c.percent)) << c.percent;
}

TEST_F(SipReg, RegisterCarriesContactAndHeaders)
{
	const struct {
		const char *name;
		enum sip_transp tp;
		int regid;
		const char *params;
		const char *fmt;
		const char *fmtarg;
		// The order is fixed: URI parameters inside the brackets, then expires, then the caller's
		// parameters, then reg-id.
		const char *contact_tail; // after "<sip:alice@ADDR"
		const char *supported;
		const char *custom;
	} cases[] = {
		{"plain udp", SIP_TRANSP_UDP, 0, nullptr, nullptr, nullptr, ">;expires=600", "", ""},
		{"tcp with outbound", SIP_TRANSP_TCP, 1, "+sip.instance=\"<urn:uuid:1>\"", nullptr, nullptr,
			";transport=tcp>;expires=600;+sip.instance=\"<urn:uuid:1>\";reg-id=1", "gruu, outbound, path",
			""},
		{"extra headers", SIP_TRANSP_UDP, 0, "audio", "X-Test: %s\r\n", "hello", ">;expires=600;audio", "",
			"hello"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv().rx.clear();
		own_.calls.clear();
		Options o;
		o.tp = c.tp;
		o.regid = c.regid;
		o.params = c.params;
		make(o, c.fmt, c.fmtarg);

		// The generation grows with a REGISTER that goes out, so comparing it before and after
		// shows a new request without counting packets.
		const uint64_t before = sipreg_request_generation(reg_);
		send_and_wait();
		ASSERT_EQ(1u, srv().rx.size());
		const Rx r = srv().rx[0];
		EXPECT_EQ(c.tp, r.tp);
		// The address is read after the exchange: over TCP the Contact must name the local end of
		// the connection in use.
		EXPECT_EQ("<sip:alice@" + laddr_text() + c.contact_tail, r.contact);
		EXPECT_EQ(c.supported, r.supported);
		EXPECT_EQ(c.custom, r.custom);
		EXPECT_NE(std::string::npos, r.via.find(laddr_text())) << r.via;
		EXPECT_GT(sipreg_request_generation(reg_), before);
		EXPECT_EQ(std::make_pair(0, 200), own_.last());
		EXPECT_TRUE(sipreg_registered(reg_));
		EXPECT_NE(nullptr, sipreg_route_binding(reg_));

		// A refresh stays in the dialog: same Call-ID and tag, next CSeq.
		const uint64_t g1 = sipreg_request_generation(reg_);
		// Sends at once instead of waiting for the refresh timer, which is 540 s away here.
		ASSERT_EQ(0, sipreg_retry_now(reg_));
		ASSERT_TRUE(wait_calls(2));
		ASSERT_EQ(2u, srv().rx.size());
		EXPECT_EQ(r.callid, srv().rx[1].callid);
		EXPECT_EQ(r.from_tag, srv().rx[1].from_tag);
		EXPECT_EQ(r.cseq + 1, srv().rx[1].cseq);
		EXPECT_GT(sipreg_request_generation(reg_), g1);
		// Releasing a registered client sends an un-REGISTER. Waiting for it here keeps it out of
		// the next case, which clears rx and expects to find its own first REGISTER there.
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		ASSERT_TRUE(wait_rx(3)); // the un-REGISTER
	}
}

TEST_F(SipReg, GrantedIntervalDecidesTheRefresh)
{
	// contact: the Contact lines of the 200 (%s: the request's Contact URI).
	const struct {
		const char *name;
		std::string contacts;
		std::string extra;
		std::string via_params;
		// Percent of the granted interval after which to refresh; 0 leaves the client at its
		// default of 90.
		uint32_t rwait;
		bool registered;
		// The expiry of the first Contact that matches ours wins, then the Expires header, then
		// 3600. When no Contact matches, the requested 600 stands and the Expires header is not
		// used.
		uint32_t granted;
		// Counts the Contacts that match the client's own, so of the three in "two listings" the
		// one for bob is left out. A match needs the same transport, and the address may also be
		// the one the registrar reported in received and rport.
		uint32_t listings;
	} cases[] = {
		{"contact expires", "Contact: %s;expires=3600\r\n", "", "", 0, true, 3600, 1},
		{"expires header", "Contact: %s\r\n", "Expires: 1800\r\n", "", 0, true, 1800, 1},
		{"neither", "Contact: %s\r\n", "", "", 0, true, 3600, 1},
		{"no matching contact", "Contact: <sip:bob@192.0.2.1:5060>;expires=30\r\n", "Expires: 100\r\n", "", 0,
			true, 600, 0},
		{"other transport", "Contact: <sip:alice@%a;transport=tcp>;expires=30\r\n", "", "", 0, true, 600, 0},
		{"rwait 50", "Contact: %s;expires=3600\r\n", "", "", 50, true, 3600, 1},
		{"two listings", "Contact: %s;expires=120\r\nContact: <sip:bob@%a>\r\nContact: %s;expires=9\r\n", "",
			"", 0, true, 120, 2},
		{"seen through received and rport", "Contact: <sip:alice@192.0.2.7:5099>;expires=300\r\n", "",
			";received=192.0.2.7;rport=5099", 0, true, 300, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv().rx.clear();
		own_.calls.clear();
		make();
		if (c.rwait) {
			ASSERT_EQ(0, sipreg_set_rwait(reg_, c.rwait));
		}
		srv().answer = [&](Registrar &s, const struct sip_msg *msg) {
			const Rx r = Registrar::record(msg);
			// "<sip:alice@" is 11 characters and the closing bracket 1, hence size - 12.
			// "<sip:alice@HOST:5070>" has 21 characters, so 9 are taken from position 11:
			// "HOST:5070". This relies on a UDP Contact, which has no transport parameter inside
			// the brackets.
			const std::string addr = r.contact_uri().substr(11, r.contact_uri().size() - 12);
			std::string lines = c.contacts;
			for (size_t p; (p = lines.find("%s")) != std::string::npos;)
				lines.replace(p, 2, r.contact_uri());
			for (size_t p; (p = lines.find("%a")) != std::string::npos;)
				lines.replace(p, 2, addr);
			s.respond(msg, 200, lines + c.extra, c.via_params);
		};
		send_and_wait();
		EXPECT_EQ(c.registered, sipreg_registered(reg_));
		EXPECT_EQ(c.granted, sipreg_proxy_expires(reg_));
		EXPECT_EQ(c.listings, sipreg_contact_listings(reg_));
		EXPECT_FALSE(sipreg_failed(reg_));
		ASSERT_NE(nullptr, sipreg_bound_laddr(reg_));
		EXPECT_TRUE(sa_cmp(sipreg_bound_laddr(reg_), sipreg_laddr(reg_), SA_ALL));
		// Seconds times percent times 10 gives milliseconds: 3600 * 90 * 10 = 3240000, and with
		// rwait 50 it is 1800000.
		const uint64_t expect = (uint64_t)c.granted * (c.rwait ? c.rwait : 90) * 10;
		EXPECT_LE(sipreg_retry_in_ms(reg_), expect);
		// The timer has been running since the answer, so less may be left than was set. The slack
		// is added on the left because subtracting it from an unsigned value could wrap for small
		// ones.
		EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, expect);
		// The function refers to this case's data, so it is removed before the case ends. The
		// un-REGISTER then gets the default 200.
		srv().answer = nullptr;
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		ASSERT_TRUE(wait_rx(2));
	}
}

TEST_F(SipReg, ZeroGrantBacksOffLikeAFailure)
{
	// A registrar that grants 0 seconds to every REGISTER asking for 600.
	make();
	// A 200 that grants 0 s leaves no binding: the owner hears of a success, yet the client must
	// count a failure, or it would refresh without any delay.
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 0); };
	send_and_wait();
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	EXPECT_FALSE(sipreg_registered(reg_));
	EXPECT_EQ(0u, sipreg_proxy_expires(reg_));
	EXPECT_TRUE(sipreg_failed(reg_));
	EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 30000u);
	EXPECT_LE(sipreg_retry_in_ms(reg_), 60000u);

	// Nothing more is sent for a while.
	settle(2000);
	EXPECT_EQ(1u, srv().rx.size());

	// The next zero grant backs off further; a real grant clears it.
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(2));
	// The second failure in a row doubles the window from 30 to 60 s to 60 to 120 s.
	EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 60000u);
	EXPECT_LE(sipreg_retry_in_ms(reg_), 120000u);
	srv().answer = nullptr;
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(3));
	EXPECT_TRUE(sipreg_registered(reg_));
	EXPECT_FALSE(sipreg_failed(reg_));
	EXPECT_EQ(600u, sipreg_proxy_expires(reg_));
	EXPECT_EQ(3u, srv().rx.size());
}

TEST_F(SipReg, HugeGrantDoesNotWrapTheRefresh)
{
	// 5000000 s at 90 % is beyond 32 bits of milliseconds: the refresh
	// waits as long as it can instead of wrapping to a short delay.
	make();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 5000000); };
	send_and_wait();
	EXPECT_EQ(5000000u, sipreg_proxy_expires(reg_));
	// 5000000 * 90 * 10 is 4500000000 ms, above the 32-bit limit of 4294967295. Cut to 32 bits it
	// would be 205032704 ms, a refresh after about 57 hours instead of 50 days.
	EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, (uint64_t)UINT32_MAX);
}

TEST_F(SipReg, RefreshFiresAtTheReRegisterPoint)
{
	make();
	ASSERT_EQ(0, sipreg_set_rwait(reg_, 50));
	// 1 s at 50 percent puts the refresh at 500 ms. The clock below starts after the answer was
	// handled, so a little less than 500 may be measured; the upper limit leaves room for a slow
	// machine.
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 1); };
	send_and_wait();
	EXPECT_TRUE(sipreg_registered(reg_));
	const uint64_t t0 = tmr_jiffies();
	const uint64_t g0 = sipreg_request_generation(reg_);
	ASSERT_TRUE(wait_rx(2, 3000));
	const uint64_t elapsed = tmr_jiffies() - t0;
	EXPECT_GE(elapsed, 400u);
	EXPECT_LE(elapsed, 1500u);
	EXPECT_EQ(srv().rx[0].callid, srv().rx[1].callid);
	ASSERT_TRUE(wait_calls(2));
	EXPECT_GT(sipreg_request_generation(reg_), g0);
	EXPECT_TRUE(sipreg_registered(reg_));
}

TEST_F(SipReg, DigestChallengeIsAnswered)
{
	make();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) {
		// The first REGISTER carries no credentials and is challenged; the 403 would show up as
		// the final status if the client's digest were wrong.
		if (!sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION))
			s.challenge(msg);
		else if (s.check(msg))
			s.ok(msg);
		else
			s.respond(msg, 403);
	};
	send_and_wait();
	ASSERT_EQ(2u, srv().rx.size());
	EXPECT_FALSE(srv().rx[0].authorized);
	EXPECT_TRUE(srv().rx[1].authorized);
	EXPECT_EQ(srv().rx[0].callid, srv().rx[1].callid);
	EXPECT_EQ(srv().rx[0].cseq + 1, srv().rx[1].cseq);
	// The challenge itself is not reported; the final answer is.
	ASSERT_EQ(1u, own_.calls.size());
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	EXPECT_TRUE(sipreg_registered(reg_));
	EXPECT_FALSE(sipreg_failed(reg_));

	// Refreshes carry the credentials at once.
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(2));
	// An authorized request shows that the client kept the challenge's data: without it, the
	// refresh would go out bare and cost another round trip.
	EXPECT_TRUE(srv().rx.back().authorized);
}

TEST_F(SipReg, ChallengeOutcomes)
{
	const struct {
		const char *name;
		std::string password;
		bool auth;
		bool hook;
		bool veto;
		// REGISTERs seen in all: 1 when the first challenge is final, 2 when the client answered
		// it.
		size_t registers;
		// A veto is reported with an error and the 401 together, while an ordinary refusal has
		// error 0. It counts as no failure and leaves no timer, so nothing is sent until the owner
		// asks.
		std::pair<int, int> outcome;
		bool failed;
		bool scheduled;
	} cases[] = {
		{"wrong password challenged twice", "wrong", true, false, false, 2, {0, 401}, true, true},
		{"vetoed by the challenge handler", "s3cret", true, true, true, 1, {RV_ECANCELED, 401}, false, false},
		{"challenge handler lets it pass", "s3cret", true, true, false, 2, {0, 200}, false, true},
		{"no credentials", "s3cret", false, false, false, 1, {0, 401}, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv().rx.clear();
		own_ = Owner{};
		own_.password = c.password;
		own_.veto = c.veto;
		Options o;
		o.auth = c.auth;
		make(o);
		if (c.hook) {
			ASSERT_EQ(0, sipreg_set_challenge_handler(reg_, Owner::challenge_h, &own_));
		}
		srv().answer = [](Registrar &s, const struct sip_msg *msg) {
			// A request without credentials or with wrong ones gets a fresh challenge. With the
			// wrong password the second 401 has to end the attempt, or the two sides would go on
			// forever.
			if (s.check(msg))
				s.ok(msg);
			else
				s.challenge(msg);
		};
		send_and_wait();
		// Gives a surplus REGISTER or a second report the time to appear before the counts are
		// checked.
		settle(50);
		EXPECT_EQ(c.registers, srv().rx.size());
		ASSERT_EQ(1u, own_.calls.size());
		EXPECT_EQ(c.outcome, own_.last());
		EXPECT_EQ(c.failed, sipreg_failed(reg_));
		EXPECT_EQ(c.scheduled, sipreg_retry_scheduled(reg_));
		if (c.hook) {
			EXPECT_EQ(1, own_.challenges);
		}
		if (c.failed) {
			// First failure: 30 to 60 s.
			EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 30000u);
			EXPECT_LE(sipreg_retry_in_ms(reg_), 60000u);
		}
		srv().answer = nullptr;
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		settle(30);
	}
}

TEST_F(SipReg, FinalFailuresBackOff)
{
	const struct {
		const char *name;
		int code;
		std::string extra;
	} cases[] = {
		{"forbidden", 403, ""},
		{"not found", 404, ""},
		{"interval too brief without Min-Expires", 423, ""},
		{"server error", 500, ""},
		{"unavailable", 503, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A registrar of its own: a 5xx puts its address on hold.
		reg_srv_ = std::make_unique<Registrar>();
		own_ = Owner{};
		make();
		srv().answer = [&](Registrar &s, const struct sip_msg *msg) { s.respond(msg, c.code, c.extra); };
		send_and_wait();
		// The error is 0 because a response did arrive; the failure lies in the status alone.
		EXPECT_EQ(std::make_pair(0, c.code), own_.last());
		EXPECT_TRUE(sipreg_failed(reg_));
		EXPECT_FALSE(sipreg_registered(reg_));
		EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 30000u);
		EXPECT_LE(sipreg_retry_in_ms(reg_), 60000u);

		// A 5xx also holds the registrar's address, so an immediate retry would be refused there;
		// the growing back-off is checked with the 4xx codes.
		if (c.code < 500) {
			// The second failure in a row: 60 to 120 s.
			ASSERT_EQ(0, sipreg_retry_now(reg_));
			ASSERT_TRUE(wait_calls(2));
			EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 60000u);
			EXPECT_LE(sipreg_retry_in_ms(reg_), 120000u);

			// Success clears the failures.
			srv().answer = nullptr;
			ASSERT_EQ(0, sipreg_retry_now(reg_));
			ASSERT_TRUE(wait_calls(3));
			EXPECT_FALSE(sipreg_failed(reg_));
			EXPECT_TRUE(sipreg_registered(reg_));
		}
		srv().answer = nullptr;
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		settle(30);
	}
}

TEST_F(SipReg, IntervalTooBriefIsRetriedWithTheMinimum)
{
	make();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) {
		// The first REGISTER asks for 600 and is refused with a minimum of 1800; the second asks
		// for 1800, which is no longer below the limit, and is granted. The 423 is settled inside
		// the client, so the owner gets one report.
		if (Registrar::record(msg).contact_expires() < 1800)
			s.respond(msg, 423, "Min-Expires: 1800\r\n");
		else
			s.ok(msg);
	};
	send_and_wait();
	ASSERT_EQ(2u, srv().rx.size());
	EXPECT_EQ(600, srv().rx[0].contact_expires());
	EXPECT_EQ(1800, srv().rx[1].contact_expires());
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	EXPECT_EQ(1800u, sipreg_proxy_expires(reg_));
	EXPECT_FALSE(sipreg_failed(reg_));
}

TEST_F(SipReg, TransportErrorBacksOffAndRouteHoldIsWaitedOut)
{
	// Nothing listens on this TCP port.
	const uint16_t port = httptest::free_port();
	Options o;
	o.uri = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp";
	make(o);
	send_and_wait();
	EXPECT_NE(0, own_.last().first);
	EXPECT_EQ(0, own_.last().second);
	EXPECT_TRUE(sipreg_failed(reg_));
	EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 30000u);
	EXPECT_LE(sipreg_retry_in_ms(reg_), 60000u);

	// The target is now held: a retry is refused before anything is sent
	// and waits for the hold without counting a second failure (which would
	// wait 60 to 120 s).
	const int err = sipreg_retry_now(reg_);
	EXPECT_TRUE(err == RV_EAGAIN || err == RV_EBUSY) << err;
	// The refusal is returned and also passed to the owner's handler, with the same code, before
	// sipreg_retry_now() returns.
	EXPECT_EQ(std::make_pair(err, 0), own_.last());
	EXPECT_TRUE(sipreg_retry_scheduled(reg_));
	// The hold delay adds at least 200 ms to what is left of the hold; 150 allows for the time
	// since the timer was set.
	EXPECT_GE(sipreg_retry_in_ms(reg_), 150u);
	EXPECT_LT(sipreg_retry_in_ms(reg_), 60000u);
	EXPECT_FALSE(sipreg_request_pending(reg_));
}

// A transport reset takes the connection a REGISTER in flight left on: that
// REGISTER is given up, so a retry or a pause goes ahead at once. One that
// left over UDP goes on over the new socket and still waits for its answer.
TEST_F(SipReg, TransportResetGivesUpARegisterLeftOnAConnection)
{
	const struct {
		enum sip_transp tp;
		// What sipreg_retry_now() returns after the reset: 0 when the old REGISTER was given up
		// and a new one is sent, RV_EALREADY when the old one is still awaited.
		int after_reset;
	} cases[] = {{SIP_TRANSP_TCP, 0}, {SIP_TRANSP_UDP, RV_EALREADY}};
	for (const auto &c : cases) {
		SCOPED_TRACE(sip_transp_name(c.tp));
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		own_.calls.clear();
		srv().rx.clear();
		Options o;
		o.tp = c.tp;
		make(o);
		// Keeps the REGISTER in flight, so that the reset hits a request still waiting for its
		// answer.
		srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.hold(msg); };
		ASSERT_EQ(0, sipreg_send(reg_));
		ASSERT_TRUE(wait_rx(1));
		EXPECT_EQ(RV_EALREADY, sipreg_retry_now(reg_));

		reset_transports();
		srv().answer = nullptr;
		EXPECT_EQ(c.after_reset, sipreg_retry_now(reg_));
		// On TCP the new REGISTER gets the 200. On UDP no new one was sent and the held copy is
		// not answered: the 200 answers the client's retransmission, which meets the default
		// answer by now.
		ASSERT_TRUE(wait_calls(1));
		EXPECT_EQ(std::make_pair(0, 200), own_.last());
		EXPECT_TRUE(sipreg_registered(reg_));
		EXPECT_FALSE(sipreg_failed(reg_));
		// The number is checked for TCP alone; on UDP it depends on how often the request was
		// resent.
		if (c.tp != SIP_TRANSP_UDP) {
			EXPECT_EQ(2u, srv().rx.size());
			EXPECT_EQ(c.tp, srv().rx.back().tp);
		}

		// A refresh in flight over the connection: a pause after a reset
		// finds nothing pending.
		srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.hold(msg); };
		const size_t n = srv().rx.size();
		ASSERT_EQ(0, sipreg_retry_now(reg_));
		ASSERT_TRUE(wait_rx(n + 1));
		reset_transports();
		if (c.tp != SIP_TRANSP_UDP) {
			EXPECT_EQ(0, sipreg_maintenance_pause(reg_));
			EXPECT_FALSE(sipreg_request_pending(reg_));
			EXPECT_EQ(0, sipreg_maintenance_resume(reg_));
			// The given-up refresh left nothing scheduled, so resume has no remaining time to wait
			// and sends at once.
			EXPECT_TRUE(sipreg_request_pending(reg_));
		} else {
			EXPECT_EQ(RV_EALREADY, sipreg_maintenance_pause(reg_));
		}
		srv().release_held();
		settle(100);
		EXPECT_EQ(1u, own_.calls.size()) << "a given-up REGISTER reports nothing";
	}
}

TEST_F(SipReg, MaintenancePauseAndResume)
{
	make();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.hold(msg); };
	ASSERT_EQ(0, sipreg_send(reg_));
	ASSERT_TRUE(wait_rx(1));
	EXPECT_TRUE(sipreg_request_pending(reg_));
	EXPECT_EQ(RV_EALREADY, sipreg_maintenance_pause(reg_));
	EXPECT_EQ(RV_EALREADY, sipreg_maintenance_resume(reg_));

	// Granted 10 s: refresh due in 9 s.
	srv().answer_held([](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 10); });
	ASSERT_TRUE(wait_calls(1));
	srv().answer = nullptr;
	ASSERT_GT(sipreg_retry_in_ms(reg_), 8800u);

	ASSERT_EQ(0, sipreg_maintenance_pause(reg_));
	EXPECT_FALSE(sipreg_retry_scheduled(reg_));
	// Pausing twice is no error, and one resume below undoes both.
	EXPECT_EQ(0, sipreg_maintenance_pause(reg_));
	EXPECT_EQ(RV_EBUSY, sipreg_send(reg_));
	EXPECT_EQ(RV_EBUSY, sipreg_retry_now(reg_));
	// The pause stops the timer but not the clock: 300 ms of the 9000 pass here, so about 8700
	// must be left after the resume. A client that restarted the full or the saved delay would
	// exceed the 8750 checked below.
	settle(300);
	ASSERT_EQ(0, sipreg_maintenance_resume(reg_));
	EXPECT_TRUE(sipreg_retry_scheduled(reg_));
	EXPECT_LE(sipreg_retry_in_ms(reg_), 8750u);
	EXPECT_GE(sipreg_retry_in_ms(reg_), 8500u);
	EXPECT_EQ(1u, srv().rx.size());
	EXPECT_EQ(0, sipreg_maintenance_resume(reg_)); // not paused: no change

	// An overdue refresh is sent at resume.
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 1); };
	// 1 s at 5 percent makes the refresh due after 50 ms, so the 150 ms spent paused carry it past
	// its time.
	ASSERT_EQ(0, sipreg_set_rwait(reg_, 5));
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(2));
	ASSERT_LE(sipreg_retry_in_ms(reg_), 50u);
	ASSERT_EQ(0, sipreg_maintenance_pause(reg_));
	settle(150);
	EXPECT_FALSE(sipreg_request_pending(reg_));
	const size_t before = srv().rx.size();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 600); };
	ASSERT_EQ(0, sipreg_maintenance_resume(reg_));
	EXPECT_TRUE(sipreg_request_pending(reg_));
	ASSERT_TRUE(wait_rx(before + 1));

	// Nothing was due (timer stopped by a veto): resume sends too.
	ASSERT_TRUE(wait_calls(3));
	// Back to the default before the next step; the current answer grants 600 s, so no refresh
	// gets in the way.
	ASSERT_EQ(0, sipreg_set_rwait(reg_, 90));
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.challenge(msg); };
	own_.veto = true;
	ASSERT_EQ(0, sipreg_set_challenge_handler(reg_, Owner::challenge_h, &own_));
	sipreg_forget_binding(reg_); // the hook is asked only while not registered
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(4));
	EXPECT_EQ(RV_ECANCELED, own_.last().first);
	EXPECT_FALSE(sipreg_retry_scheduled(reg_));
	// The veto left no timer, so there is no due time to remember, and resume must not take that
	// for nothing to do.
	ASSERT_EQ(0, sipreg_maintenance_pause(reg_));
	const size_t n = srv().rx.size();
	ASSERT_EQ(0, sipreg_maintenance_resume(reg_));
	EXPECT_TRUE(wait_rx(n + 1));
}

TEST_F(SipReg, RetryNowAndAbandonWhileARequestIsInFlight)
{
	make();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.hold(msg); };
	ASSERT_EQ(0, sipreg_send(reg_));
	ASSERT_TRUE(wait_rx(1));
	// An unchanged generation, together with one recorded request, shows that the refused calls
	// sent nothing.
	const uint64_t g = sipreg_request_generation(reg_);
	EXPECT_EQ(RV_EALREADY, sipreg_retry_now(reg_));
	// A request in flight has to finish first: its answer could still create a binding that nobody
	// would remove.
	EXPECT_EQ(RV_EBUSY, sipreg_abandon(reg_));
	settle(100);
	EXPECT_EQ(1u, srv().rx.size());
	EXPECT_EQ(g, sipreg_request_generation(reg_));
	EXPECT_TRUE(own_.calls.empty());

	srv().answer_held([](Registrar &s, const struct sip_msg *msg) { s.ok(msg); });
	ASSERT_TRUE(wait_calls(1));
	EXPECT_TRUE(sipreg_registered(reg_));

	// Abandoned: no timer, no un-REGISTER, no more retries.
	ASSERT_EQ(0, sipreg_abandon(reg_));
	EXPECT_FALSE(sipreg_registered(reg_));
	EXPECT_FALSE(sipreg_retry_scheduled(reg_));
	// Abandoning is final: sending, pausing and resuming all report RV_ECANCELED, and the object
	// is good for nothing but its release.
	EXPECT_EQ(RV_ECANCELED, sipreg_retry_now(reg_));
	EXPECT_EQ(RV_ECANCELED, sipreg_maintenance_pause(reg_));
	EXPECT_EQ(RV_ECANCELED, sipreg_maintenance_resume(reg_));
	reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
	settle(100);
	EXPECT_EQ(1u, srv().rx.size());
}

TEST_F(SipReg, ReleaseSendsOneUnregisterWhenRegistered)
{
	const struct {
		const char *name;
		// Null skips the registration altogether; the others run on a registered client and decide
		// whether a binding is left to remove.
		std::function<void(struct sipreg *)> before; // after a successful registration
		size_t unregisters;
	} cases[] = {
		{"registered", [](struct sipreg *) {}, 1},
		{"never registered", nullptr, 0},
		{"binding forgotten", [](struct sipreg *r) { sipreg_forget_binding(r); }, 0},
		{"abandoned", [](struct sipreg *r) { EXPECT_EQ(0, sipreg_abandon(r)); }, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv().rx.clear();
		own_ = Owner{};
		// A client holds one reference to the stack until it is really gone. The count coming back
		// to this value therefore shows that the object has ended, including the un-REGISTER it
		// may have stayed alive for.
		const uint32_t refs = mem_nrefs(sip_);
		make();
		EXPECT_EQ(refs + 1, mem_nrefs(sip_));
		if (c.before) {
			send_and_wait();
			c.before(reg_);
		}
		const size_t sent = srv().rx.size();
		const size_t calls = own_.calls.size();
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		ASSERT_TRUE(run_until([&] { return mem_nrefs(sip_) == refs; }, 2000));
		settle(50);
		ASSERT_EQ(sent + c.unregisters, srv().rx.size());
		if (c.unregisters) {
			// An expiry of 0 is what makes a REGISTER remove the binding.
			EXPECT_EQ(0, srv().rx.back().contact_expires());
		}
		EXPECT_EQ(calls, own_.calls.size()); // the owner hears nothing more
	}
}

TEST_F(SipReg, ReleaseDuringARegistrationWaitsForItThenUnregisters)
{
	const uint32_t refs = mem_nrefs(sip_);
	make();
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.hold(msg); };
	ASSERT_EQ(0, sipreg_send(reg_));
	ASSERT_TRUE(wait_rx(1));
	reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
	settle(50);
	// The owner has let go, but the request may still create a binding, so the client stays until
	// the answer tells it whether there is something to remove.
	EXPECT_EQ(refs + 1, mem_nrefs(sip_)); // still alive for its REGISTER
	EXPECT_EQ(1u, srv().rx.size());

	// Set before the held request is answered, so that the un-REGISTER it triggers gets a plain
	// 200 instead of being held as well.
	srv().answer = nullptr;
	srv().answer_held([](Registrar &s, const struct sip_msg *msg) { s.ok(msg); });
	ASSERT_TRUE(run_until([&] { return mem_nrefs(sip_) == refs; }, 2000));
	ASSERT_EQ(2u, srv().rx.size());
	EXPECT_EQ(0, srv().rx[1].contact_expires());
	EXPECT_TRUE(own_.calls.empty());
}

TEST_F(SipReg, UnregisterNamesTheBoundContact)
{
	Options o;
	o.tp = SIP_TRANSP_TCP;
	make(o);
	send_and_wait();
	ASSERT_TRUE(sipreg_registered(reg_));
	// Copied, because the address belongs to the client and is gone once the un-REGISTER has
	// succeeded.
	const struct sa bound = *sipreg_bound_laddr(reg_);
	char btext[80];
	(void)base_snprintf(btext, sizeof(btext), "%J", &bound);

	// The local address changes: a fixed source port for connections.
	const uint16_t srcport = sa_port(&bound) == 40001 ? 40002 : 40001;
	sipreg_set_srcport(reg_, srcport);
	// Returns nothing, so whether it sent is read from the pending state. Unlike a release, it
	// keeps the client, and the owner hears the outcome.
	sipreg_unregister(reg_);
	EXPECT_TRUE(sipreg_request_pending(reg_));
	ASSERT_TRUE(wait_rx(2));
	const Rx r = srv().rx[1];
	// The registrar finds the binding by its Contact, so that must name the old address although
	// the request leaves from the new port, which shows in the Via. With the new address, the old
	// binding would stay until it expired.
	EXPECT_EQ(std::string("<sip:alice@") + btext + ";transport=tcp>;expires=0", r.contact);
	EXPECT_EQ(srcport, sa_port(sipreg_laddr(reg_)));
	EXPECT_NE(std::string::npos, r.via.find(":" + std::to_string(srcport))) << r.via;

	ASSERT_TRUE(wait_calls(2));
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	EXPECT_FALSE(sipreg_registered(reg_));
	EXPECT_EQ(nullptr, sipreg_bound_laddr(reg_));
	EXPECT_EQ(0u, sipreg_contact_listings(reg_));
	EXPECT_FALSE(sipreg_retry_scheduled(reg_));
}

TEST_F(SipReg, FallbackIntervalWhileUnregistered)
{
	const struct {
		const char *name;
		// Seconds between REGISTERs of a client that asks for expiry 0; with 0 there is no repeat.
		uint32_t fbregint;
		int code;
		bool repeats;
	} cases[] = {
		{"fallback set", 1, 200, true},
		{"cleared by a 4xx", 1, 404, false},
		{"no fallback", 0, 200, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv().rx.clear();
		own_ = Owner{};
		Options o;
		// Asking for 0 makes a 200 with 0 the expected answer, so there is no back-off as there is
		// when 600 was asked for.
		o.expires = 0;
		make(o);
		ASSERT_EQ(0, sipreg_set_fbregint(reg_, c.fbregint));
		srv().answer = [&](Registrar &s, const struct sip_msg *msg) {
			if (c.code == 200)
				s.ok(msg);
			else
				s.respond(msg, c.code);
		};
		send_and_wait();
		EXPECT_EQ(0, srv().rx[0].contact_expires());
		EXPECT_EQ(c.repeats, sipreg_retry_scheduled(reg_));
		if (c.repeats) {
			// kSlackMs equals the whole interval of 1000 ms and would make this check pass for any
			// value, hence the smaller allowance of 500.
			EXPECT_GE(sipreg_retry_in_ms(reg_) + 500, 1000u);
			EXPECT_LE(sipreg_retry_in_ms(reg_), 1000u);
			ASSERT_TRUE(wait_rx(2, 2500));
			EXPECT_EQ(0, srv().rx[1].contact_expires());
		}
		srv().answer = nullptr;
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		settle(30);
	}
}

TEST_F(SipReg, ForgottenBindingKeepsRefreshing)
{
	make();
	send_and_wait();
	ASSERT_TRUE(sipreg_registered(reg_));
	sipreg_forget_binding(reg_);
	EXPECT_FALSE(sipreg_registered(reg_));
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(2));
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	// Once forgotten, a binding is not taken up again by a successful refresh, though the
	// refreshing goes on: 600 * 90 * 10 = 540000 ms to the next one.
	EXPECT_FALSE(sipreg_registered(reg_));
	EXPECT_TRUE(sipreg_retry_scheduled(reg_));
	EXPECT_GT(sipreg_retry_in_ms(reg_), 500000u);
}

TEST_F(SipReg, IncrementedFailureCountStartsInBackoff)
{
	make();
	EXPECT_FALSE(sipreg_failed(reg_));
	// Counts a failure that did not come from a request, so the 404 below is the second one and
	// falls into the 60 to 120 s window.
	sipreg_incfailc(reg_);
	EXPECT_TRUE(sipreg_failed(reg_));
	srv().answer = [](Registrar &s, const struct sip_msg *msg) { s.respond(msg, 404); };
	send_and_wait();
	// Failure number two.
	EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 60000u);
	EXPECT_LE(sipreg_retry_in_ms(reg_), 120000u);
}

TEST_F(SipReg, OutboundKeepaliveFailure)
{
	const struct {
		const char *name;
		// The client watches the connection for the registration only when the 200 requires
		// outbound; without it, losing the connection goes unreported.
		const char *require;
		// A paused client must still tell its owner about the loss, but may not schedule a retry.
		bool paused;
		bool told;
	} cases[] = {
		{"running", "Require: outbound\r\nFlow-Timer: 30\r\n", false, true},
		{"paused", "Require: outbound\r\n", true, true},
		{"not required", "", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		srv().rx.clear();
		own_ = Owner{};
		Options o;
		o.tp = SIP_TRANSP_TCP;
		o.regid = 1;
		make(o);
		srv().answer = [&](Registrar &s, const struct sip_msg *msg) { s.ok(msg, 600, c.require); };
		send_and_wait();
		ASSERT_TRUE(sipreg_registered(reg_));
		if (c.paused) {
			ASSERT_EQ(0, sipreg_maintenance_pause(reg_));
		}

		// The flow dies under the registration.
		struct sa local = loopback();
		// Takes the client's TCP connection away without any SIP message; the result 1 confirms
		// that there was one to retire.
		EXPECT_EQ(1u, sip_transp_retire_laddr(sip_, &local));
		// run_until() returns false on a time-out, so one line covers both outcomes: a report
		// within 300 ms, or none in all that time.
		EXPECT_EQ(c.told, run_until([&] { return own_.calls.size() > 1; }, 300));
		if (c.told) {
			EXPECT_EQ(std::make_pair((int)RV_ENETRESET, 0), own_.last());
			EXPECT_TRUE(sipreg_failed(reg_));
			EXPECT_EQ(!c.paused, sipreg_retry_scheduled(reg_));
			if (!c.paused) {
				EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 30000u);
				EXPECT_LE(sipreg_retry_in_ms(reg_), 60000u);
			}
		} else {
			EXPECT_FALSE(sipreg_failed(reg_));
		}
		srv().answer = nullptr;
		reg_ = static_cast<struct sipreg *>(mem_deref(reg_));
		settle(50);
	}
}

namespace {

// Kamailio as a real registrar: UDP on 127.0.0.1, contacts kept in memory,
// digest with one password for every user.
std::string registrar_config(uint16_t port)
{
	// Takes the port as a parameter so that the peer can build the configuration for the port it
	// is started on. The realm is the domain of the To header, here reg.test, and the password
	// must stay the same as the default in Owner.
	return "listen=udp:127.0.0.1:" + std::to_string(port) +
	       "\n"
	       "loadmodule \"tm.so\"\n"
	       "loadmodule \"sl.so\"\n"
	       "loadmodule \"pv.so\"\n"
	       "loadmodule \"textops.so\"\n"
	       "loadmodule \"usrloc.so\"\n"
	       "loadmodule \"registrar.so\"\n"
	       "loadmodule \"auth.so\"\n"
	       "modparam(\"usrloc\", \"db_mode\", 0)\n"
	       "request_route {\n"
	       "  if (is_method(\"REGISTER\")) {\n"
	       "    if (!pv_www_authenticate(\"$td\", \"s3cret\", \"0\")) {\n"
	       "      www_challenge(\"$td\", \"0\");\n"
	       "      exit;\n"
	       "    }\n"
	       "    if (!save(\"location\")) { sl_reply_error(); }\n"
	       "    exit;\n"
	       "  }\n"
	       "  sl_send_reply(\"405\", \"Method Not Allowed\");\n"
	       "}\n";
}

} // namespace

TEST_F(SipReg, KamailioRegistrar)
{
	// Skips the test rather than failing it where the program is missing.
	if (!kamailio::installed())
		GTEST_SKIP() << "peer missing: kamailio is not installed";
	kamailio::Peer kam(registrar_config);
	ASSERT_TRUE(kam.ready()) << "kamailio did not start: " << kam.error() << kam.log();
	const uint16_t port = kam.port();

	Options o;
	o.uri = "sip:127.0.0.1:" + std::to_string(port);

	// Right password: challenged, answered, registered for the asked time.
	make(o);
	send_and_wait();
	ASSERT_EQ(std::make_pair(0, 200), own_.last()) << kam.log();
	EXPECT_TRUE(sipreg_registered(reg_));
	EXPECT_EQ(600u, sipreg_proxy_expires(reg_));
	// This registrar lists all bindings of the user in its 200, so a count of 1 shows that the
	// client recognises its own Contact in a real answer.
	EXPECT_EQ(1u, sipreg_contact_listings(reg_));
	EXPECT_LE(sipreg_retry_in_ms(reg_), 540000u);
	EXPECT_GE(sipreg_retry_in_ms(reg_), 539000u);
	EXPECT_FALSE(sipreg_failed(reg_));

	// A refresh keeps the one binding.
	ASSERT_EQ(0, sipreg_retry_now(reg_));
	ASSERT_TRUE(wait_calls(2));
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	// A refresh with a changed Contact would add a second binding and raise this count.
	EXPECT_EQ(1u, sipreg_contact_listings(reg_));

	// Un-REGISTER: the registrar lists nothing any more.
	sipreg_unregister(reg_);
	ASSERT_TRUE(wait_calls(3));
	EXPECT_EQ(std::make_pair(0, 200), own_.last());
	EXPECT_FALSE(sipreg_registered(reg_));
	// With the binding gone, the granted time and the bound address have to be cleared too.
	EXPECT_EQ(0u, sipreg_proxy_expires(reg_));
	EXPECT_EQ(nullptr, sipreg_bound_laddr(reg_));
	reg_ = static_cast<struct sipreg *>(mem_deref(reg_));

	// Wrong password: the second challenge ends the attempt with a back-off.
	own_ = Owner{};
	own_.password = "wrong";
	make(o);
	send_and_wait();
	// One report for two 401 answers: the first is met with credentials, and the second, after the
	// wrong password, is final.
	EXPECT_EQ(std::make_pair(0, 401), own_.last());
	EXPECT_TRUE(sipreg_failed(reg_));
	EXPECT_FALSE(sipreg_registered(reg_));
	EXPECT_GE(sipreg_retry_in_ms(reg_) + kSlackMs, 30000u);
	EXPECT_LE(sipreg_retry_in_ms(reg_), 60000u);
}
