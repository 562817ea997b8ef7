// Character counting for the length limit.
#include <rovuzo/core/diagnostics/privacy_internals.h>

#include "support/utf8_text.h"

#include <algorithm>
#include <cstring>

namespace rovuzo::privacy_detail {

namespace {

using sv = std::string_view;

// One decoded step: the code point and the number of bytes it took. decode gives a length of at
// least 1 even for ill-formed input, so the loops that add it to an index move forward.
struct CodePoint {
	char32_t value;
	std::size_t length;
};

// An ill-formed byte decodes as U+FFFD on its own.
CodePoint decode(sv s, std::size_t i)
{
	const utf8::Character c = utf8::decodeAt(s, i);
	return c.length ? CodePoint{c.codePoint, c.length} : CodePoint{0xFFFD, 1};
}

// Both ends are inclusive; a single code point is written with first equal to last.
struct Range {
	char32_t first, last;
};

// Binary search for the last range that starts at or below cp, then a check against its end. The
// table must be sorted and free of overlaps. In kMarks, 0x05C0 lands on {0x05BF, 0x05BF} and fails
// because it lies past the end. The test against ranges covers a cp below the first entry, where r
// - 1 would point before the array.
bool inRanges(char32_t cp, const Range *ranges, std::size_t count)
{
	const Range *end = ranges + count;
	const Range *r = std::upper_bound(ranges, end, cp, [](char32_t v, const Range &x) { return v < x.first; });
	return r != ranges && cp <= (r - 1)->last;
}

// Takes the length from the array type, so a table can grow without a separate count to update.
template <std::size_t N>
bool inRanges(char32_t cp, const Range (&ranges)[N])
{
	return inRanges(cp, ranges, N);
}

// Marks that never start a character: combining marks, spacing marks of the
// Indic and South-East Asian scripts, variation selectors, emoji modifiers and
// tags. Sorted.
constexpr Range kMarks[] = {
	{0x0300, 0x036F},
	{0x0483, 0x0489},
	{0x0591, 0x05BD},
	{0x05BF, 0x05BF},
	{0x05C1, 0x05C2},
	{0x05C4, 0x05C5},
	{0x05C7, 0x05C7},
	{0x0610, 0x061A},
	{0x064B, 0x065F},
	{0x0670, 0x0670},
	{0x06D6, 0x06DC},
	{0x06DF, 0x06E4},
	{0x06E7, 0x06E8},
	{0x06EA, 0x06ED},
	{0x0711, 0x0711},
	{0x0730, 0x074A},
	{0x07A6, 0x07B0},
	{0x07EB, 0x07F3},
	{0x0816, 0x082D},
	{0x0859, 0x085B},
	{0x08D3, 0x08E1},
	{0x08E3, 0x0903},
	{0x093A, 0x093C},
	{0x093E, 0x094F},
	{0x0951, 0x0957},
	{0x0962, 0x0963},
	{0x0981, 0x0983},
	{0x09BC, 0x09BC},
	{0x09BE, 0x09CD},
	{0x09D7, 0x09D7},
	{0x09E2, 0x09E3},
	{0x0A01, 0x0A03},
	{0x0A3C, 0x0A51},
	{0x0A70, 0x0A71},
	{0x0A75, 0x0A75},
	{0x0A81, 0x0A83},
	{0x0ABC, 0x0ABC},
	{0x0ABE, 0x0ACD},
	{0x0AE2, 0x0AE3},
	{0x0B01, 0x0B03},
	{0x0B3C, 0x0B3C},
	{0x0B3E, 0x0B57},
	{0x0B62, 0x0B63},
	{0x0B82, 0x0B82},
	{0x0BBE, 0x0BCD},
	{0x0BD7, 0x0BD7},
	{0x0C00, 0x0C04},
	{0x0C3E, 0x0C56},
	{0x0C62, 0x0C63},
	{0x0C81, 0x0C83},
	{0x0CBC, 0x0CBC},
	{0x0CBE, 0x0CD6},
	{0x0CE2, 0x0CE3},
	{0x0D00, 0x0D03},
	{0x0D3B, 0x0D3C},
	{0x0D3E, 0x0D4D},
	{0x0D57, 0x0D57},
	{0x0D62, 0x0D63},
	{0x0D81, 0x0D83},
	{0x0DCA, 0x0DDF},
	{0x0DF2, 0x0DF3},
	{0x0E31, 0x0E31},
	{0x0E33, 0x0E3A},
	{0x0E47, 0x0E4E},
	{0x0EB1, 0x0EB1},
	{0x0EB3, 0x0EBC},
	{0x0EC8, 0x0ECD},
	{0x0F18, 0x0F19},
	{0x0F35, 0x0F35},
	{0x0F37, 0x0F37},
	{0x0F39, 0x0F39},
	{0x0F3E, 0x0F3F},
	{0x0F71, 0x0F84},
	{0x0F86, 0x0F87},
	{0x0F8D, 0x0FBC},
	{0x0FC6, 0x0FC6},
	{0x102B, 0x103E},
	{0x1056, 0x1059},
	{0x105E, 0x1060},
	{0x1071, 0x1074},
	{0x1082, 0x108D},
	{0x109D, 0x109D},
	{0x135D, 0x135F},
	{0x1712, 0x1714},
	{0x1732, 0x1734},
	{0x1752, 0x1753},
	{0x1772, 0x1773},
	{0x17B4, 0x17D3},
	{0x17DD, 0x17DD},
	{0x180B, 0x180D},
	{0x18A9, 0x18A9},
	{0x1920, 0x193B},
	{0x1A17, 0x1A1B},
	{0x1AB0, 0x1AFF},
	{0x1B00, 0x1B04},
	{0x1B34, 0x1B44},
	{0x1B6B, 0x1B73},
	{0x1DC0, 0x1DFF},
	{0x200C, 0x200C},
	{0x20D0, 0x20F0},
	{0x2CEF, 0x2CF1},
	{0x2D7F, 0x2D7F},
	{0x2DE0, 0x2DFF},
	{0x302A, 0x302F},
	{0x3099, 0x309A},
	{0xA66F, 0xA672},
	{0xA674, 0xA67D},
	{0xA69E, 0xA69F},
	{0xA6F0, 0xA6F1},
	{0xA802, 0xA802},
	{0xA806, 0xA806},
	{0xA80B, 0xA80B},
	{0xA823, 0xA827},
	{0xA880, 0xA881},
	{0xA8B4, 0xA8C5},
	{0xAAEB, 0xAAEF},
	{0xABE3, 0xABEA},
	{0xABEC, 0xABED},
	{0xFB1E, 0xFB1E},
	{0xFE00, 0xFE0F},
	{0xFE20, 0xFE2F},
	{0xFF9E, 0xFF9F},
	{0x1F3FB, 0x1F3FF},
	{0xE0020, 0xE007F},
	{0xE0100, 0xE01EF},
};

// Format and other control characters that stand alone. Sorted.
constexpr Range kControls[] = {
	{0x0000, 0x001F},
	{0x007F, 0x009F},
	{0x00AD, 0x00AD},
	{0x061C, 0x061C},
	{0x180E, 0x180E},
	{0x200B, 0x200B},
	{0x200E, 0x200F},
	{0x2028, 0x202E},
	{0x2060, 0x206F},
	{0xFEFF, 0xFEFF},
	{0xFFF0, 0xFFFB},
	{0xE0000, 0xE001F},
	{0xE0080, 0xE00FF},
	{0xE01F0, 0xE0FFF},
};

// Pictographs that ZWJ sequences join. Sorted.
constexpr Range kPictographs[] = {
	{0x00A9, 0x00A9},
	{0x00AE, 0x00AE},
	{0x203C, 0x203C},
	{0x2049, 0x2049},
	{0x2122, 0x2122},
	{0x2139, 0x2139},
	{0x2194, 0x2199},
	{0x21A9, 0x21AA},
	{0x231A, 0x231B},
	{0x2328, 0x2328},
	{0x2388, 0x2388},
	{0x23CF, 0x23CF},
	{0x23E9, 0x23F3},
	{0x23F8, 0x23FA},
	{0x24C2, 0x24C2},
	{0x25AA, 0x25AB},
	{0x25B6, 0x25B6},
	{0x25C0, 0x25C0},
	{0x25FB, 0x25FE},
	{0x2600, 0x27BF},
	{0x2934, 0x2935},
	{0x2B05, 0x2B07},
	{0x2B1B, 0x2B1C},
	{0x2B50, 0x2B50},
	{0x2B55, 0x2B55},
	{0x3030, 0x3030},
	{0x303D, 0x303D},
	{0x3297, 0x3297},
	{0x3299, 0x3299},
	{0x1F000, 0x1F1E5},
	{0x1F200, 0x1F3FA},
	{0x1F400, 0x1FAFF},
	{0x1FC00, 0x1FFFD},
};

// The classes that clusterEnd decides joins by. l, v and t are the leading, vowel and trailing
// Hangul jamo; lv and lvt are precomposed syllables without and with a trailing consonant.
enum class Kind { other, cr, lf, control, mark, zwj, regional, pictograph, l, v, t, lv, lvt };

// CR and LF must be picked out before the table lookups, because kControls covers them too and
// would turn them into plain controls, which breaks the CR LF pairing. ZWJ has its own kind since
// it can also link pictographs.
Kind kindOf(char32_t cp)
{
	if (cp < 0x80) {
		if (cp == '\r')
			return Kind::cr;
		if (cp == '\n')
			return Kind::lf;
		return (cp < 0x20 || cp == 0x7F) ? Kind::control : Kind::other;
	}
	if (cp == 0x200D)
		return Kind::zwj;
	if (cp >= 0x1F1E6 && cp <= 0x1F1FF)
		return Kind::regional;
	if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0xA960 && cp <= 0xA97C))
		return Kind::l;
	if ((cp >= 0x1160 && cp <= 0x11A7) || (cp >= 0xD7B0 && cp <= 0xD7C6))
		return Kind::v;
	if ((cp >= 0x11A8 && cp <= 0x11FF) || (cp >= 0xD7CB && cp <= 0xD7FB))
		return Kind::t;
	// Precomposed syllables come in blocks of 28, and the first of each block has no trailing
	// consonant. 0xAC00 gives remainder 0 and is lv, 0xAC01 gives 1 and is lvt, and 0xAC1C, 28
	// further on, is lv again.
	if (cp >= 0xAC00 && cp <= 0xD7A3)
		return (cp - 0xAC00) % 28 == 0 ? Kind::lv : Kind::lvt;
	if (inRanges(cp, kMarks))
		return Kind::mark;
	if (inRanges(cp, kControls))
		return Kind::control;
	if (inRanges(cp, kPictographs))
		return Kind::pictograph;
	return Kind::other;
}

// Indic conjuncts: a consonant, a virama (linker), then another consonant
// stay one character.
bool isLinker(char32_t cp)
{
	// Each of these also lies in kMarks, so kindOf reports it as a mark. clusterEnd relies on
	// that: it joins the linker as a mark first and then notes the link.
	return cp == 0x094D || cp == 0x09CD || cp == 0x0ACD || cp == 0x0B4D || cp == 0x0C4D || cp == 0x0D4D;
}

// Sorted for inRanges. None of these may appear in the tables kindOf searches, as clusterEnd looks
// for a following consonant only under Kind::other.
constexpr Range kConjunctConsonants[] = {
	{0x0915, 0x0939},
	{0x0958, 0x095F},
	{0x0978, 0x097F},
	{0x0995, 0x09B9},
	{0x09DC, 0x09DF},
	{0x09F0, 0x09F1},
	{0x0A95, 0x0AB9},
	{0x0AF9, 0x0AF9},
	{0x0B15, 0x0B39},
	{0x0B5C, 0x0B5F},
	{0x0B71, 0x0B71},
	{0x0C15, 0x0C39},
	{0x0C58, 0x0C5A},
	{0x0D15, 0x0D3A},
};

// End of the extended grapheme cluster that starts at i.
std::size_t clusterEnd(sv s, std::size_t i)
{
	// i must be below the size of s, since the first code point is decoded unconditionally. The
	// result is greater than i, which the callers need to finish.
	const std::size_t n = s.size();
	const CodePoint first = decode(s, i);
	std::size_t j = i + first.length;
	Kind prev = kindOf(first.value);
	// CR LF counts as one character, while a CR before anything else stands alone. LF and controls
	// end at once, so even a combining mark after them starts a new character.
	if (prev == Kind::cr)
		return (j < n && s[j] == '\n') ? j + 1 : j;
	if (prev == Kind::lf || prev == Kind::control)
		return j;
	// Flags are pairs of regional indicators. The second joins while the count is odd; a third
	// sees a count of 2 and starts the next character, so four in a row make two characters.
	int regionals = prev == Kind::regional ? 1 : 0;
	// 1: inside pictograph + marks, 2: just after a ZWJ that follows them.
	int emoji = prev == Kind::pictograph ? 1 : 0;
	// 1: after a conjunct consonant (and marks), 2: after a linker following one.
	int conjunct = inRanges(first.value, kConjunctConsonants) ? 1 : 0;
	// Extends the cluster one code point at a time. prev and the three counters describe what has
	// been joined so far, and the first code point that does not join ends the cluster.
	while (j < n) {
		const unsigned char b = static_cast<unsigned char>(s[j]);
		if (b < 0x80)
			break; // no ASCII character joins what came before
		const CodePoint cp = decode(s, j);
		const Kind k = kindOf(cp.value);
		bool join = false;
		switch (k) {
		case Kind::cr:
		case Kind::lf:
		case Kind::control:
			break;
		// Marks and ZWJ attach to whatever base got this far, whether or not the pair makes sense
		// in a script.
		case Kind::mark:
		case Kind::zwj:
			join = true;
			break;
		// A pictograph joins only through a ZWJ: 0x1F468, 0x200D, 0x1F469 takes emoji from 1 to 2
		// and back to 1, giving one character. Without the ZWJ they are two.
		case Kind::pictograph:
			join = prev == Kind::zwj && emoji == 2;
			break;
		case Kind::regional:
			join = prev == Kind::regional && regionals % 2 == 1;
			break;
		// Hangul jamo combine in the order leading, vowel, trailing, so 0x1112, 0x1161, 0x11AB is
		// one character. A leading jamo after a trailing one starts the next.
		case Kind::l:
			join = prev == Kind::l;
			break;
		case Kind::v:
			join = prev == Kind::l || prev == Kind::lv || prev == Kind::v;
			break;
		case Kind::t:
			join = prev == Kind::lv || prev == Kind::v || prev == Kind::lvt || prev == Kind::t;
			break;
		case Kind::lv:
		case Kind::lvt:
			join = prev == Kind::l;
			break;
		// 0x0915, 0x094D, 0x0937 stays one character: the consonant sets conjunct to 1, the linker
		// raises it to 2, and the second consonant joins.
		case Kind::other:
			join = conjunct == 2 && inRanges(cp.value, kConjunctConsonants);
			break;
		}
		if (!join)
			break;
		// Kind::other gets here only as a joined consonant, so the chain may go on from 1. Other
		// marks and ZWJ leave conjunct as it is, so they may stand between linker and consonant.
		if (k == Kind::other)
			conjunct = 1;
		else if (k == Kind::mark && isLinker(cp.value) && conjunct != 0)
			conjunct = 2;
		else if (k != Kind::mark && k != Kind::zwj)
			conjunct = 0;
		// Only a ZWJ directly after the pictograph and its marks arms the next join. A mark or a
		// second ZWJ after that ZWJ resets the state to 0.
		if (k == Kind::pictograph)
			emoji = 1;
		else if (k == Kind::mark && emoji == 1)
			emoji = 1;
		else if (k == Kind::zwj && emoji == 1)
			emoji = 2;
		else
			emoji = 0;
		regionals = k == Kind::regional ? regionals + 1 : 0;
		prev = k;
		j += cp.length;
	}
	return j;
}

} // namespace

// Walks the text cluster by cluster, so the cost grows with its length. Empty text gives 0, and
// "a", CR LF, "b" gives 3.
std::size_t characterCount(std::string_view text)
{
	std::size_t count = 0;
	for (std::size_t i = 0; i < text.size(); i = clusterEnd(text, i))
		++count;
	return count;
}

// Steps over count clusters with the same rules as characterCount, so a cut here does not split a
// character. For "e", U+0301, "x" and a count of 1 it returns 3 bytes. A text with fewer
// characters gives its full size.
std::size_t prefixBytesForCharacters(std::string_view text, std::size_t count)
{
	std::size_t i = 0;
	for (std::size_t c = 0; c < count && i < text.size(); ++c)
		i = clusterEnd(text, i);
	return i;
}

} // namespace rovuzo::privacy_detail
