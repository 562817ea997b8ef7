// Helpers of the user-agent tests: a group started on loopback from a
// configuration text, the events and log lines it reports, requests decoded
// from text, and a raw UDP peer.
#pragma once

#include "../../base/tests/free_port.h"
#include "../../base/tests/kamailio_peer.h"

#include <uacore/account.h>
#include <uacore/bevent.h>
#include <uacore/conf.h>
#include <uacore/log.h>
#include <uacore/reg.h>
#include <uacore/ua.h>
#include <uacore/uacore.h>

#include <base/errnum.h>
#include <base/main.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/msg.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uatest {

using testport::free_port;

// The text is copied while the handler runs, but ua is a bare pointer with no reference taken
// here: use it to tell agents apart, not to reach one that may be gone.
struct Event {
	enum ua_event ev;
	struct ua *ua;
	std::string text;
};

// One test's group: configuration, core, group, and what they report.
class Group : public ::testing::Test {
protected:
	// self_ is set before the log handler is registered, because log_h gets no argument and finds
	// the fixture through it.
	void SetUp() override
	{
		ASSERT_EQ(0, base_init());
		self_ = this;
		log_enable_stdout(false);
		log_level_set(LEVEL_DEBUG);
		log_register_handler(&lg_);
		ASSERT_EQ(0, bevent_register(event_h, this));
	}
	// Undoes start() from the agents down to the configuration. Both handlers stay registered
	// until that is done, so events and log lines of the shutdown are recorded too.
	void TearDown() override
	{
		ua_stop_all(true);
		ua_close();
		uacore_close();
		conf_close();
		bevent_unregister(event_h);
		log_unregister_handler(&lg_);
		log_level_set(LEVEL_INFO);
		log_enable_stdout(true);
		self_ = nullptr;
		base_close();
	}

	// Configures from text (loopback only, a name server that never
	// answers unless the text names one) and starts core and group.
	int start(const std::string &extra, const char *uuid = nullptr)
	{
		std::string text = "net_interface 127.0.0.1\nnet_af ipv4\n" + extra;
		// A plain substring search: the key anywhere in extra, even inside a comment, keeps the
		// default line out.
		if (extra.find("dns_server") == std::string::npos)
			text += "dns_server 127.0.0.1:9\n";
		int err = conf_configure_buf(reinterpret_cast<const uint8_t *>(text.data()), text.size());
		if (err)
			return err;
		// Has to come after parsing, which fills conf_config(), and before uacore_init(), which is
		// handed it.
		if (uuid)
			str_ncpy(conf_config()->sip.uuid, uuid, sizeof(conf_config()->sip.uuid));
		err = uacore_init(conf_config());
		if (err)
			return err;
		return ua_init(nullptr, true, true, true);
	}

	// A null ua matches every agent; the copies keep the order in which the events arrived.
	std::vector<Event> events_of(enum ua_event ev, const struct ua *ua = nullptr) const
	{
		std::vector<Event> v;
		for (const auto &e : events_)
			if (e.ev == ev && (!ua || e.ua == ua))
				v.push_back(e);
		return v;
	}
	size_t count(enum ua_event ev, const struct ua *ua = nullptr) const { return events_of(ev, ua).size(); }
	bool has_route_event(const struct ua *ua, const std::string &text) const
	{
		for (const auto &e : events_of(UA_EVENT_REG_ROUTE, ua))
			if (e.text == text)
				return true;
		return false;
	}
	// Matches any part of a line, unlike has_route_event(), which wants the whole text.
	bool logged(const std::string &part) const
	{
		for (const auto &l : lines_)
			if (l.find(part) != std::string::npos)
				return true;
		return false;
	}
	// Each text is followed by a blank, the last one too: "x" and "y" give "x y ".
	std::string route_events(const struct ua *ua) const
	{
		std::string s;
		for (const auto &e : events_of(UA_EVENT_REG_ROUTE, ua))
			s += e.text + " ";
		return s;
	}

	static struct reg_route_info route_info(const struct ua *ua)
	{
		struct reg_route_info info = {};
		// Filled in before the call so that the callee can tell the caller's layout; the call's
		// result is dropped, so a failure shows only in the fields.
		info.size = sizeof(info);
		(void)ua_registration_route_get_info(ua, &info);
		return info;
	}

	std::vector<Event> events_;
	std::vector<std::string> lines_;

private:
	static void event_h(enum ua_event ev, struct bevent *event, void *arg)
	{
		auto *self = static_cast<Group *>(arg);
		self->events_.push_back({ev, bevent_get_ua(event), bevent_get_text(event)});
	}
	static void log_h(uint32_t level, const char *msg)
	{
		(void)level;
		if (self_)
			self_->lines_.emplace_back(msg);
	}
	static inline Group *self_ = nullptr;
	struct log lg_ = {LE_INIT, log_h};
};

// A request decoded from text (CRLF line ends added), with the given
// transport and source.
struct Request {
	struct sip_msg *msg = nullptr;
	Request(const std::string &text, enum sip_transp tp = SIP_TRANSP_UDP, const char *src = "127.0.0.1:5999")
	{
		std::string wire;
		// The text must use bare "\n": a "\r\n" in it would become "\r\r\n".
		for (size_t i = 0; i < text.size(); ++i) {
			if (text[i] == '\n')
				wire += "\r\n";
			else
				wire += text[i];
		}
		struct mbuf *mb = mbuf_alloc(wire.size());
		(void)mbuf_write_str(mb, wire.c_str());
		mb->pos = 0;
		EXPECT_EQ(0, sip_msg_decode(&msg, mb)) << text;
		mem_deref(mb);
		if (msg) {
			msg->tp = tp;
			(void)sa_decode(&msg->src, src, strlen(src));
		}
	}
	~Request() { mem_deref(msg); }
	Request(const Request &) = delete;
	Request &operator=(const Request &) = delete;
};

// An empty to_tag leaves To without a tag, as outside a dialog. Branch, Call-ID and CSeq number
// are fixed, so two requests of the same method look like one transaction to a SIP stack.
inline std::string request_text(const std::string &method, const std::string &ruri, const std::string &to_tag = "")
{
	return method + " " + ruri +
	       " SIP/2.0\n"
	       "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK1\n"
	       "From: <sip:peer@127.0.0.1>;tag=1\n"
	       "To: <" +
	       ruri + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
	       "\n"
	       "Call-ID: c1@test\n"
	       "CSeq: 1 " +
	       method +
	       "\n"
	       "Max-Forwards: 70\n"
	       "Content-Length: 0\n\n";
}

// A raw UDP peer on loopback that records what it receives.
class RawPeer {
public:
	RawPeer()
	{
		// Port 0 lets the system pick a free port, which udp_local_get() then reads back for
		// port().
		struct sa local;
		(void)sa_set_str(&local, "127.0.0.1", 0);
		EXPECT_EQ(0, udp_listen(&us_, &local, recv_h, this));
		(void)udp_local_get(us_, &addr_);
	}
	~RawPeer() { mem_deref(us_); }
	RawPeer(const RawPeer &) = delete;
	RawPeer &operator=(const RawPeer &) = delete;

	int send(const struct sa *dst, const std::string &text)
	{
		std::string wire;
		for (char c : text) {
			if (c == '\n')
				wire += "\r\n";
			else
				wire += c;
		}
		struct mbuf *mb = mbuf_alloc(wire.size());
		(void)mbuf_write_str(mb, wire.c_str());
		mb->pos = 0;
		const int err = udp_send(us_, dst, mb);
		mem_deref(mb);
		return err;
	}
	uint16_t port() const { return sa_port(&addr_); }
	std::vector<std::string> received;

private:
	// One string per datagram, built from pointer and length, so zero bytes don't cut it short.
	static void recv_h(const struct sa *src, struct mbuf *mb, void *arg)
	{
		(void)src;
		static_cast<RawPeer *>(arg)->received.emplace_back(
			reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}
	struct udp_sock *us_ = nullptr;
	struct sa addr_ = {};
};

} // namespace uatest
