// The incoming-call decryption's HPKE steps against published known-answer
// values (Auth mode, DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM):
// the KEM's shared secret and the key schedule, which takes the suite and
// key size as parameters.
#include <rovuzo/common/incoming_call_decryption.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>

namespace rovuzo {
namespace {

// "name: hex" lines up to the first "####" section; a value may start on the
// line after its name and continue on the next line.
std::map<std::string, std::string> readVectors(const std::string &path)
{
	std::ifstream in(path);
	EXPECT_TRUE(in) << path;
	std::map<std::string, std::string> values;
	std::string line, last;
	while (std::getline(in, line)) {
		if (line.rfind("####", 0) == 0)
			break;
		if (line.empty() || line[0] == '#')
			continue;
		const auto colon = line.find(':');
		std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
		if (colon != std::string::npos)
			last = line.substr(0, colon);
		for (char c : value)
			if (std::isxdigit(static_cast<unsigned char>(c)))
				values[last] += c;
	}
	return values;
}

RelayBytes bytes(const std::string &hex)
{
	RelayBytes out;
	for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return out;
}

std::string hex(const RelayBytes &b)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (auto v : b) {
		s += digits[v >> 4];
		s += digits[v & 15];
	}
	return s;
}

class HpkeKnownAnswer : public ::testing::Test {
protected:
	std::map<std::string, std::string> v =
		readVectors(ROVUZO_SOURCE_DIR "/common/tests/data/hpke-auth-p256-sha256-aes128gcm.txt");
};

TEST_F(HpkeKnownAnswer, KemSharedSecret)
{
	ASSERT_EQ(v["shared_secret"].size(), 64u) << "vectors not read";
	EXPECT_EQ(hex(relay::hpke::authDecap(bytes(v["enc"]), bytes(v["skRm"]), bytes(v["pkSm"]))), v["shared_secret"]);

	// The wrong sender key gives another secret.
	EXPECT_NE(hex(relay::hpke::authDecap(bytes(v["enc"]), bytes(v["skRm"]), bytes(v["pkEm"]))), v["shared_secret"]);
}

TEST_F(HpkeKnownAnswer, KeySchedule)
{
	// "HPKE" || kem 0x0010 || kdf 0x0001 || aead 0x0001 (AES-128-GCM).
	const RelayBytes suite = {'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x01};
	const auto ks = relay::hpke::keyScheduleAuth(suite, bytes(v["shared_secret"]), bytes(v["info"]), 16);
	EXPECT_EQ(hex(ks.keyScheduleContext), v["key_schedule_context"]);
	EXPECT_EQ(hex(ks.key), v["key"]);
	EXPECT_EQ(hex(ks.baseNonce), v["base_nonce"]);
	EXPECT_EQ(hex(ks.exporterSecret), v["exporter_secret"]);

	// The suite this system opens with differs only in its AEAD id.
	const RelayBytes ours = relay::hpke::hpkeSuiteID();
	ASSERT_EQ(ours.size(), suite.size());
	EXPECT_TRUE(std::equal(suite.begin(), suite.end() - 1, ours.begin()));
	EXPECT_EQ(ours.back(), 0x02);
}

} // namespace
} // namespace rovuzo
