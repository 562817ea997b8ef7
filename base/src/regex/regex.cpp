#include <base/errnum.h>
#include <base/regex.h>
#include <base/text.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kMaxEntries = 64;

inline unsigned char lower(unsigned char c)
{
	return static_cast<unsigned char>(ch_lower(static_cast<char>(c)));
}

// One character class, compiled into a 256-bit set indexed by the lowered
// character.
struct Class {
	uint64_t bits[4];
	bool neg;
	bool quote;
	size_t min;
	size_t max;

	bool has(unsigned char c) const
	{
		const unsigned char l = lower(c);
		const bool in = (bits[l >> 6] >> (l & 63)) & 1;
		return in != neg;
	}
};

void set_range(Class &c, unsigned char lo, unsigned char hi)
{
	for (unsigned v = lo; v <= hi; ++v)
		c.bits[v >> 6] |= uint64_t{1} << (v & 63);
}

// Parses a class whose '[' lies just before p. Returns the pattern position
// after its count, or null for a malformed class.
const char *parse_class(const char *p, Class &c)
{
	std::memset(c.bits, 0, sizeof(c.bits));
	c.neg = false;
	c.quote = false;

	if (*p == '^') {
		c.neg = true;
		++p;
	} else if (*p == '~') {
		c.neg = true;
		c.quote = true;
		++p;
	}

	unsigned entries = 0;
	int prev = -1; // last single character, while it may still start a range

	while (*p != ']') {
		if (*p == '\0')
			return nullptr;

		if (*p == '-' && prev >= 0 && p[1] != ']' && p[1] != '\0') {
			// x-y: the previous single character becomes the lower end
			++p;
			unsigned char hi;
			if (*p == '\\') {
				++p;
				if (*p == '\0')
					return nullptr;
			}
			hi = static_cast<unsigned char>(*p++);
			const unsigned char lo = lower(static_cast<unsigned char>(prev));
			hi = lower(hi);
			if (lo <= hi)
				set_range(c, lo, hi);
			prev = -1;
			continue;
		}

		if (*p == '\\') {
			++p;
			if (*p == '\0')
				return nullptr;
		}
		const unsigned char ch = static_cast<unsigned char>(*p++);

		// A range is counted as one entry: it replaces its lower end.
		if (++entries > kMaxEntries)
			return nullptr;

		// Peek: when a range follows, the entry is set by the range.
		if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
			prev = ch;
			continue;
		}
		set_range(c, lower(ch), lower(ch));
		prev = ch;
	}
	++p; // ']'

	switch (*p) {
	case '*':
		c.min = 0;
		c.max = SIZE_MAX;
		break;
	case '+':
		c.min = 1;
		c.max = SIZE_MAX;
		break;
	default:
		if (*p >= '1' && *p <= '9') {
			c.min = c.max = static_cast<size_t>(*p - '0');
			break;
		}
		return nullptr;
	}
	return p + 1;
}

enum class Attempt { match, fail, end };

// A pattern compiled once per search: literals (lowered) and classes in
// pattern order, so that attempts at each start position read no pattern
// text.
class Compiled {
public:
	struct Item {
		int32_t cls; // index into the classes, or -1 for a literal
		unsigned char ch;
	};

	// A malformed pattern leaves ok() false, whatever the text.
	explicit Compiled(const char *p)
	{
		const size_t len = std::strlen(p);
		if (len > kInline) {
			big_items_.resize(len);
			big_classes_.resize(len / 3 + 1);
			items_ = big_items_.data();
			classes_ = big_classes_.data();
		}
		while (*p) {
			if (*p == '[') {
				p = parse_class(p + 1, classes_[nclasses_]);
				if (!p)
					return;
				items_[n_++] = {static_cast<int32_t>(nclasses_++), 0};
				continue;
			}
			if (*p == '\\' && *++p == '\0')
				return;
			items_[n_++] = {-1, lower(static_cast<unsigned char>(*p))};
			++p;
		}
		ok_ = true;
	}

	bool ok() const { return ok_; }
	size_t size() const { return n_; }
	const Item &item(size_t i) const { return items_[i]; }
	const Class &cls(const Item &it) const { return classes_[it.cls]; }

private:
	static constexpr size_t kInline = 256;

	Item inline_items_[kInline];
	Class inline_classes_[kInline / 3 + 1]; // a class takes 3 bytes or more
	std::vector<Item> big_items_;
	std::vector<Class> big_classes_;
	Item *items_ = inline_items_;
	Class *classes_ = inline_classes_;
	size_t n_ = 0;
	size_t nclasses_ = 0;
	bool ok_ = false;
};

// One attempt at text position start. cap(index, pl) receives each class run.
// A literal that meets the end of the text ends the whole search.
template <typename Cap>
Attempt attempt(const char *text, size_t len, size_t start, const Compiled &pat, Cap &&cap)
{
	size_t pos = start;
	size_t idx = 0;

	for (size_t k = 0; k < pat.size(); ++k) {
		const Compiled::Item &it = pat.item(k);
		if (it.cls < 0) {
			if (pos >= len)
				return Attempt::end;
			if (lower(static_cast<unsigned char>(text[pos])) != it.ch)
				return Attempt::fail;
			++pos;
			continue;
		}

		const Class &c = pat.cls(it);
		const size_t run_start = pos;
		size_t run = 0;
		bool inq = false;

		while (pos < len && run < c.max) {
			const unsigned char ch = static_cast<unsigned char>(text[pos]);
			if (c.quote) {
				if (ch == '\\') {
					++pos;
					++run;
					if (pos < len && run < c.max) {
						++pos;
						++run;
					}
					continue;
				}
				if (ch == '"') {
					inq = !inq;
					++pos;
					++run;
					continue;
				}
				if (inq) {
					++pos;
					++run;
					continue;
				}
			}
			if (!c.has(ch))
				break;
			++pos;
			++run;
		}

		if (run < c.min)
			return Attempt::fail;

		struct pl v {
			text + run_start, run
		};
		if (c.quote && run >= 2 && text[run_start] == '"' && text[run_start + run - 1] == '"') {
			v.p += 1;
			v.l -= 2;
		}
		cap(idx++, v);
	}
	return Attempt::match;
}

template <typename CapFactory>
int search(const char *ptr, size_t len, const char *expr, CapFactory &&factory)
{
	if (!ptr || !expr)
		return RV_EINVAL;
	const Compiled pat(expr);
	if (!pat.ok())
		return RV_EINVAL;
	if (len == 0)
		return *expr ? RV_ENOENT : 0;

	for (size_t start = 0; start < len; ++start) {
		switch (factory(start, pat)) {
		case Attempt::match:
			return 0;
		case Attempt::end:
			return RV_ENOENT;
		case Attempt::fail:
			break;
		}
	}
	return RV_ENOENT;
}

} // namespace

int base_vregex(const char *ptr, size_t len, const char *expr, va_list ap)
{
	return search(ptr, len, expr, [&](size_t start, const Compiled &pat) {
		va_list aq;
		va_copy(aq, ap);
		const Attempt r = attempt(ptr, len, start, pat, [&](size_t, const struct pl &v) {
			struct pl *out = va_arg(aq, struct pl *);
			if (out)
				*out = v;
		});
		va_end(aq);
		return r;
	});
}

int base_regex(const char *ptr, size_t len, const char *expr, ...)
{
	va_list ap;
	va_start(ap, expr);
	const int err = base_vregex(ptr, len, expr, ap);
	va_end(ap);
	return err;
}

int base_regex_caps(const char *ptr, size_t len, const char *expr, struct pl *caps, size_t ncaps)
{
	return search(ptr, len, expr, [&](size_t start, const Compiled &pat) {
		return attempt(ptr, len, start, pat, [&](size_t i, const struct pl &v) {
			if (caps && i < ncaps)
				caps[i] = v;
		});
	});
}

bool base_regex_name_pattern(char (&buf)[BASE_REGEX_NAME_PATTERN_SIZE], const char *prefix, const char *name,
	size_t nlen, const char *suffix)
{
	const size_t plen = std::strlen(prefix);
	const size_t slen = std::strlen(suffix);
	if (plen + slen + 1 > BASE_REGEX_NAME_PATTERN_SIZE)
		return false;

	size_t pos = 0;
	std::memcpy(buf, prefix, plen);
	pos += plen;
	const size_t room = BASE_REGEX_NAME_PATTERN_SIZE - 1 - slen;
	for (size_t i = 0; i < nlen; ++i) {
		const char c = name[i];
		if (c == '\0')
			break;
		const bool esc = (c == '[' || c == '\\');
		if (pos + (esc ? 2 : 1) > room)
			break;
		if (esc)
			buf[pos++] = '\\';
		buf[pos++] = c;
	}
	std::memcpy(buf + pos, suffix, slen);
	pos += slen;
	buf[pos] = '\0';
	return true;
}
