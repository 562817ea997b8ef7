// One ICE agent of the tests: a UDP socket (optionally inside a network
// namespace), a session with one component, candidates exchanged as SDP
// candidate lines, and what arrived as application data.
#pragma once

#include <base/fmt.h>
#include <base/ice.h>
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sa.h>
#include <base/udp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat_peers.h"
#include "test_support.h"

// Holds a UDP socket and an ICE session with one component on it, so that a test can run two such
// agents against each other. The constructor opens the socket, reads back its bound address and
// creates the session. Local candidates come next, then learn(), which copies what the peer has at
// that moment, then the connectivity checks. Their result arrives in on_chk, after which
// send_selected() has a pair to use. Both callbacks get the agent's address as argument, so an
// agent must not move.
struct IceAgent {
	enum : int { ICE_LAYER = 10 };

	IceAgent(const std::string &name, int role, uint64_t tb, const char *bind = "127.0.0.1",
		const natpeer::NetNs *ns = nullptr)
	    : ufrag("uf" + name), pwd("password-of-" + name + "-0123456789")
	{
		struct sa local;
		EXPECT_EQ(0, sa_set_str(&local, bind, 0));
		{
			// A socket stays in the network namespace it was created in, so the thread has to be
			// inside just for this call.
			natpeer::NetNs::Enter in(ns);
			EXPECT_TRUE(in.ok());
			EXPECT_EQ(0, udp_listen(us.out(), &local, on_app, this));
		}
		EXPECT_EQ(0, udp_local_get(us, &addr));
		EXPECT_EQ(0, icem_alloc(icem.out(), role, 17, ICE_LAYER, tb, ufrag.c_str(), pwd.c_str(), on_chk, this));
		icem_set_name(icem, name.c_str());
		struct ice_conf conf = *icem_conf(icem);
		conf.rc = 4;
		EXPECT_EQ(0, icem_set_conf(icem, &conf));
		EXPECT_EQ(0, icem_comp_add(icem, 1, us));
		ok = us.p && icem.p;
	}

	void add_host() { EXPECT_EQ(0, icem_lcand_add_base(icem, ICE_CAND_TYPE_HOST, 1, 65535, nullptr, 17, &addr)); }

	struct ice_cand *host() const { return icem_cand_find(icem_lcandl(icem), 1, &addr); }

	// Takes the peer's credentials and candidates through SDP texts.
	void learn(const IceAgent &peer)
	{
		EXPECT_EQ(0, icem_sdp_decode(icem, "ice-ufrag", peer.ufrag.c_str()));
		EXPECT_EQ(0, icem_sdp_decode(icem, "ice-pwd", peer.pwd.c_str()));
		for (struct le *le = list_head(icem_lcandl(peer.icem)); le; le = le->next) {
			char line[256];
			ASSERT_GT(base_snprintf(line, sizeof(line), "%H", ice_cand_encode, le->data), 0);
			EXPECT_EQ(0, icem_sdp_decode(icem, "candidate", line)) << line;
		}
	}

	// Sends text over the selected pair (through the relay for a relayed
	// local candidate).
	int send_selected(const std::string &text)
	{
		struct ice_candpair *cp = icem_comp_selected(icem_comp_find(icem, 1));
		if (!cp)
			return RV_ENOENT;
		// A relayed pair needs 4 free bytes before the text for a TURN channel header: "ping" is
		// then written at offset 4.
		const size_t presz = cp->lcand->type == ICE_CAND_TYPE_RELAY ? 4 : 0;
		struct mbuf *mb = mbuf_alloc(presz + text.size() + 4);
		mb->pos = presz;
		mb->end = presz;
		EXPECT_EQ(0, mbuf_write_mem(mb, text.data(), text.size()));
		mb->pos = presz;
		const int err = udp_send(us, &cp->rcand->addr, mb);
		mem_deref(mb);
		return err;
	}

	static void on_chk(int err, bool controlling, void *arg)
	{
		auto *a = static_cast<IceAgent *>(arg);
		a->chk_calls++;
		a->chk_err = err;
		a->chk_controlling = controlling;
	}

	static void on_app(const struct sa *, struct mbuf *mb, void *arg)
	{
		static_cast<IceAgent *>(arg)->rx.emplace_back(
			reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
	}

	std::string ufrag;
	std::string pwd;
	Ref<struct udp_sock> us;
	struct sa addr = {};
	// Declared after the socket, so it is released first on destruction.
	Ref<struct icem> icem;
	bool ok = false;
	int chk_calls = 0;
	// Starts at -1 so that 0 can come only from the handler.
	int chk_err = -1;
	bool chk_controlling = false;
	std::vector<std::string> rx;
};
