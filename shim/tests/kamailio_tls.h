// Kamailio's TLS listener for test registrars: the certificate and key the
// listener presents, and the configuration that loads its TLS module with
// them. Kamailio asks no client certificate.
#pragma once

#include "engine_harness.h"

#include <fstream>
#include <string>

namespace engine_test {

// Whether Kamailio and its TLS module are installed.
inline bool kamailio_has_tls()
{
	return access("/usr/sbin/kamailio", X_OK) == 0 &&
	       std::filesystem::exists("/usr/lib/" ENGINE_TEST_MULTIARCH "/kamailio/modules/tls.so");
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
inline bool tcp_open(uint16_t port)
{
	const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool ok = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
	close(s);
	return ok;
}

// The parts of a Kamailio configuration that serve TLS.
struct KamailioTls {
	std::string core;    // global parameters, before the modules
	std::string modules; // after the other modules: the TLS module and its file
};

// Writes `cert_pem` and `key_pem` (PEM) and the TLS module's file into
// `dir` and returns the configuration lines that use them. The caller adds
// its own "listen=tls:…" line.
inline KamailioTls kamailio_tls(const TempDir &dir, const std::string &cert_pem, const std::string &key_pem)
{
	const std::string cert_file = dir.path() + "/tls-cert.pem", key_file = dir.path() + "/tls-key.pem";
	const std::string tls_cfg = dir.path() + "/tls.cfg";
	std::ofstream(cert_file) << cert_pem;
	std::ofstream(key_file) << key_pem;
	std::ofstream(tls_cfg) << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
				  "require_certificate = no\nprivate_key = "
			       << key_file << "\ncertificate = " << cert_file << "\n";
	return {"enable_tls=yes\n", "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" + tls_cfg + "\")\n"};
}

} // namespace engine_test
