/*
 * Formats bytes as two uppercase hex digits each with single spaces between, so 31 and 2 give "1F
 * 02".
 */
#include <rovuzo/hid/report_bytes.h>

namespace rovuzo {

std::string hexString(const ReportBytes &bytes)
{
	static constexpr char kDigits[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(bytes.size() * 3);
	for (std::size_t i = 0; i < bytes.size(); ++i) {
		if (i > 0)
			out.push_back(' ');
		out.push_back(kDigits[bytes[i] >> 4]);
		out.push_back(kDigits[bytes[i] & 0x0F]);
	}
	return out;
}

} // namespace rovuzo
