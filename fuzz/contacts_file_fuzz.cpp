// Fuzzes the reader of contacts.json with file contents: any bytes load, are
// missing or fail to decode with a reason, and the contacts a file gave are
// written and read back unchanged.
#include <rovuzo/app/contacts/contacts_store.h>
#include <rovuzo/core/config/private_files.h>

#include "fuzz_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path &folder()
{
	static const fs::path dir = fuzz_temp_dir("contacts-fuzz");
	return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace rovuzo;
	const fs::path file = folder() / "contacts.json";
	private_files::writePrivately(std::string(reinterpret_cast<const char *>(data), size), file, true);

	const InternalContactsLoad load = loadInternalContactsFile(file);
	if (load.outcome == InternalContactsLoad::Outcome::missing)
		std::abort();
	if (load.outcome == InternalContactsLoad::Outcome::decodeFailed) {
		if (load.error.empty() || !load.contacts.empty())
			std::abort();
		return 0;
	}

	private_files::writePrivately(encodeInternalContactsFile(load.contacts), file, true);
	const InternalContactsLoad again = loadInternalContactsFile(file);
	if (again.outcome != InternalContactsLoad::Outcome::loaded || again.contacts.size() != load.contacts.size())
		std::abort();
	for (std::size_t i = 0; i < load.contacts.size(); ++i) {
		ContactRecord expected = load.contacts[i];
		expected.source = ContactSourceKind::internalContacts;
		if (!(again.contacts[i] == expected))
			std::abort();
	}
	return 0;
}
