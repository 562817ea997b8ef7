// Fuzzes the vCard reader with contact files: any bytes read into cards
// without a crash, and no more cards than the text has room for (a card is
// at least "BEGIN:VCARD", a line break and "END:VCARD").
#include <rovuzo/platform/vcard.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto cards = rovuzo::parseVCards(std::string_view(reinterpret_cast<const char *>(data), size));
	if (cards.size() > size / 20)
		std::abort();
	return 0;
}
