// Fuzzes account lines: any line either decodes or fails with an error and
// leaves nothing; a decoded account answers every getter and gives
// credentials.
#include <uacore/account.h>
#include <uacore/log.h>

#include <base/mem.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = (log_enable_stdout(false), log_level_set(LEVEL_ERROR), true);
	(void)quiet;

	const std::string line(reinterpret_cast<const char *>(data), size);
	struct account *acc = nullptr;
	const int err = account_alloc(&acc, line.c_str());
	if (err) {
		if (acc)
			std::abort();
		return 0;
	}
	if (!acc || !account_aor(acc) || !account_luri(acc))
		std::abort();
	if (account_rwait(acc) > 95 || (account_rwait(acc) && account_rwait(acc) < 5))
		std::abort();
	char *user = nullptr, *pass = nullptr;
	if (!account_auth(acc, &user, &pass)) {
		mem_deref(user);
		mem_deref(pass);
	}
	(void)account_outbound(acc, 0);
	(void)account_outbound(acc, 1);
	mem_deref(acc);
	return 0;
}
