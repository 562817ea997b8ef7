// dnsmasq on 127.0.0.1 serving a configuration the test gives whole
// (dnsmasq.conf lines; "conf-file=PATH" reads a file of records), on a port
// it holds: started again on another port while another process takes its
// port first (see spawned_peer.h). Nothing but that configuration is read.
#pragma once

#include "spawned_peer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testport {

class Dnsmasq {
public:
	static bool installed() { return testport::installed("dnsmasq"); }

	// Joins lines into a configuration.
	static std::string lines(const std::vector<std::string> &lines)
	{
		std::string conf;
		for (const auto &l : lines)
			conf += l + "\n";
		return conf;
	}

	// Starts it and waits (at most 10 s a start, `tries` starts) until it
	// holds its UDP and TCP port.
	explicit Dnsmasq(const std::string &config, int tries = 5)
	{
		char tmpl[] = "/tmp/rovuzo-dnsmasq-XXXXXX";
		if (!mkdtemp(tmpl)) {
			error_ = "dnsmasq: no folder for its configuration";
			return;
		}
		dir_ = tmpl;
		const std::string conf = dir_ + "/dnsmasq.conf";
		if (!(std::ofstream(conf) << config)) {
			error_ = "dnsmasq: could not write " + conf;
			return;
		}
		peer_ = std::make_unique<SpawnedPeer>(
			"dnsmasq",
			[conf](uint16_t port) {
				return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=" + conf,
					"--listen-address=127.0.0.1", "--port=" + std::to_string(port),
					"--pid-file=", "--user=root", "--group=root"};
			},
			SpawnedPeer::both, "", tries);
	}
	~Dnsmasq()
	{
		peer_.reset();
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}
	Dnsmasq(const Dnsmasq &) = delete;
	Dnsmasq &operator=(const Dnsmasq &) = delete;

	bool ready() const { return peer_ && peer_->ready(); }
	// Its port (after ready()).
	uint16_t port() const { return peer_ ? peer_->port() : 0; }
	// Why it is not ready.
	const std::string &error() const { return peer_ ? peer_->error() : error_; }
	// What it wrote so far.
	std::string log() const { return peer_ ? peer_->log() : ""; }

private:
	std::string dir_, error_;
	std::unique_ptr<SpawnedPeer> peer_;
};

} // namespace testport
