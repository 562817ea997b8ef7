#include "audio/audio_name_normal_form.h"

#include "support/utf8_text.h"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace rovuzo::audio_name {

namespace {

icu::UnicodeString withoutNonspacingMarks(const icu::UnicodeString &text)
{
	icu::UnicodeString out;
	for (int32_t i = 0; i < text.length();) {
		const UChar32 c = text.char32At(i);
		if (u_charType(c) != U_NON_SPACING_MARK)
			out.append(c);
		i += U16_LENGTH(c);
	}
	return out;
}

icu::UnicodeString trimmed(const icu::UnicodeString &text)
{
	int32_t start = 0;
	int32_t end = text.length();
	while (start < end) {
		const UChar32 c = text.char32At(start);
		if (!u_isUWhiteSpace(c))
			break;
		start += U16_LENGTH(c);
	}
	while (end > start) {
		const UChar32 c = text.char32At(end - 1);
		if (!u_isUWhiteSpace(c))
			break;
		end -= U16_LENGTH(c);
	}
	return icu::UnicodeString(text, start, end - start);
}

// Trimmed and ASCII lower-cased only: for when ICU cannot do the work (its
// normalisation data missing, or a text longer than its strings can hold).
std::string asciiNormalForm(std::string_view text)
{
	std::string out(utf8::trimSpace(text));
	for (char &ch : out)
		if (ch >= 'A' && ch <= 'Z')
			ch = static_cast<char>(ch - 'A' + 'a');
	return out;
}

} // namespace

std::string normalForm(std::string_view text)
{
	if (text.empty())
		return {};
	if (text.size() > static_cast<std::size_t>(INT32_MAX))
		return asciiNormalForm(text);

	UErrorCode status = U_ZERO_ERROR;
	const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
	const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
	if (U_FAILURE(status))
		return asciiNormalForm(text);

	// Fold case first: full folding can expand a character into a base letter
	// and a combining mark, which the decomposition step then exposes.
	icu::UnicodeString u =
		icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
	u.foldCase(U_FOLD_CASE_DEFAULT);
	u = nfd->normalize(u, status);
	u = withoutNonspacingMarks(u);
	u = nfc->normalize(u, status);
	if (U_FAILURE(status))
		return asciiNormalForm(text);
	u = trimmed(u);
	static const icu::Locale posix("en_US_POSIX");
	u.toLower(posix);

	std::string out;
	u.toUTF8String(out);
	return out;
}

std::string normalFormOrEmpty(const std::optional<std::string> &text)
{
	return text ? normalForm(*text) : std::string();
}

bool isBlank(std::string_view text)
{
	return utf8::trimSpace(text).empty();
}

} // namespace rovuzo::audio_name
