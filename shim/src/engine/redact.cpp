// Redaction of SIP messages and log lines before they leave the engine:
// credentials, media keys and DTMF digits become "<redacted>". Output goes to
// a caller buffer; a piece that does not fit ends the output, so no secret is
// ever emitted in part.
#include <shim/engine_shim.h>

#include <base/text.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

constexpr std::string_view kRedacted = "<redacted>";

constexpr std::string_view kHeaders[] = {
	"Authorization",
	"Proxy-Authorization",
	"Authentication-Info",
	"Proxy-Authentication-Info",
	"WWW-Authenticate",
	"Proxy-Authenticate",
};

struct BodyPrefix {
	std::string_view prefix;
	int keep;
};
constexpr BodyPrefix kBodyPrefixes[] = {
	{"a=crypto:", 2},
	{"a=key-mgmt:", 1},
	{"a=ice-pwd:", 0},
};

constexpr std::string_view kLogPatterns[] = {
	"DTMF digit: '",
	"DTMF digit end: '",
	"DTMF event: '",
	"INFO DTMF: '",
};

bool blank(char c)
{
	return c == ' ' || c == '\t';
}

// Secrets that may appear anywhere in a line: password parameters of account
// lines, the password of a URI's user part, and credential headers, key and
// ICE password attributes quoted inside a log line.
constexpr std::string_view kSecretParams[] = {
	"auth_pass=",
	"uas_pass=",
	"stunpass=",
	"turnpass=",
	"password=",
};
constexpr std::string_view kUriSchemes[] = {"sips:", "sip:", "stuns:", "stun:", "turns:", "turn:"};
constexpr std::string_view kInlineHeaders[] = {"Authorization:", "Authentication-Info:", "Authenticate:"};

bool value_end(char c)
{
	return c == ';' || c == '>' || c == ',' || c == '"' || c == '&' || c == ' ' || c == '\t' || c == '\r' ||
	       c == '\n';
}

bool word_start(std::string_view s, size_t i)
{
	return i == 0 || !(isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_' || s[i - 1] == '-');
}

// Hands the text to sink in pieces with every secret value replaced.
template <typename Sink>
void scrub(std::string_view s, Sink &&sink)
{
	size_t from = 0;
	size_t i = 0;
	auto replace = [&](size_t start, size_t end, std::string_view sep) {
		sink(s.substr(from, start - from));
		sink(sep);
		sink(kRedacted);
		from = end;
		i = end;
	};
	while (i < s.size()) {
		std::string_view at = s.substr(i);
		bool done = false;
		for (const auto &p : kSecretParams) {
			if (str_istarts_with(at, p) && word_start(s, i)) {
				size_t v = i + p.size(), e = v;
				while (e < s.size() && !value_end(s[e]))
					++e;
				replace(v, e, "");
				done = true;
				break;
			}
		}
		if (done)
			continue;
		for (const auto &scheme : kUriSchemes) {
			if (!str_istarts_with(at, scheme) || !word_start(s, i))
				continue;
			size_t u = i + scheme.size(), e = u, colon = std::string_view::npos;
			while (e < s.size() && s[e] != '@' && !value_end(s[e]) && s[e] != '<') {
				if (s[e] == ':' && colon == std::string_view::npos)
					colon = e;
				++e;
			}
			if (e < s.size() && s[e] == '@' && colon != std::string_view::npos) {
				replace(colon + 1, e, "");
				done = true;
			} else {
				i = u;
				done = true;
				break;
			}
			break;
		}
		if (done)
			continue;
		for (const auto &h : kInlineHeaders) {
			if (str_istarts_with(at, h)) {
				size_t e = i + h.size();
				while (e < s.size() && s[e] != '\r' && s[e] != '\n')
					++e;
				replace(i + h.size(), e, " ");
				done = true;
				break;
			}
		}
		if (done)
			continue;
		for (const auto &bp : kBodyPrefixes) {
			if (!str_istarts_with(at, bp.prefix))
				continue;
			size_t k = i + bp.prefix.size();
			for (int f = 0; f < bp.keep; ++f) {
				while (k < s.size() && blank(s[k]))
					++k;
				while (k < s.size() && !blank(s[k]) && s[k] != '\r' && s[k] != '\n')
					++k;
			}
			size_t e = k;
			while (e < s.size() && s[e] != '\r' && s[e] != '\n')
				++e;
			if (e > k)
				replace(k, e, bp.keep > 0 ? " " : "");
			else
				i = e;
			done = true;
			break;
		}
		if (!done)
			++i;
	}
	sink(s.substr(from));
}

size_t scrubbed_size(std::string_view s)
{
	size_t n = 0;
	scrub(s, [&](std::string_view piece) { n += piece.size(); });
	return n;
}

// Appends pieces while the whole line fits; remembers the room left.
class Out {
public:
	Out(char *buf, size_t size) : buf_(buf), size_(size) {}
	// Room for n more bytes plus the terminating NUL.
	bool fits(size_t n) const { return len_ + n + 1 <= size_; }
	void put(std::string_view s)
	{
		memcpy(buf_ + len_, s.data(), s.size());
		len_ += s.size();
	}
	// Copies what fits of s, leaving room for the NUL.
	void put_cut(std::string_view s)
	{
		size_t room = size_ - 1 - len_;
		size_t n = s.size() < room ? s.size() : room;
		memcpy(buf_ + len_, s.data(), n);
		len_ += n;
	}
	size_t finish()
	{
		buf_[len_] = '\0';
		return len_;
	}

private:
	char *buf_;
	size_t size_;
	size_t len_ = 0;
};

// The listed spelling when the line is one of the redacted headers.
const std::string_view *redacted_header(std::string_view line)
{
	for (const auto &name : kHeaders) {
		if (!str_istarts_with(line, name) || line.size() == name.size())
			continue;
		size_t i = name.size();
		while (i < line.size() && blank(line[i]))
			++i;
		if (i < line.size() && line[i] == ':')
			return &name;
	}
	return nullptr;
}

// Writes one line (pieces joined, then "\n") when all of it fits.
template <typename... Pieces>
bool emit(Out &out, Pieces... pieces)
{
	size_t n = (std::string_view(pieces).size() + ... + 1);
	if (!out.fits(n))
		return false;
	(out.put(std::string_view(pieces)), ...);
	out.put("\n");
	return true;
}

// Writes an ordinary line with its secrets replaced, when all of it fits.
bool emit_scrubbed(Out &out, std::string_view line)
{
	if (!out.fits(scrubbed_size(line) + 1))
		return false;
	scrub(line, [&](std::string_view piece) { out.put(piece); });
	out.put("\n");
	return true;
}

bool emit_body_line(Out &out, std::string_view line)
{
	for (const auto &bp : kBodyPrefixes) {
		if (!str_istarts_with(line, bp.prefix))
			continue;
		size_t i = bp.prefix.size();
		for (int f = 0; f < bp.keep; ++f) {
			while (i < line.size() && blank(line[i]))
				++i;
			while (i < line.size() && !blank(line[i]))
				++i;
		}
		size_t kept = i;
		while (i < line.size() && blank(line[i]))
			++i;
		if (bp.keep > 0 && i < line.size())
			return emit(out, line.substr(0, kept), " ", kRedacted);
		return emit(out, line.substr(0, bp.prefix.size()), kRedacted);
	}
	if (str_istarts_with(line, "Signal")) {
		size_t i = 6;
		while (i < line.size() && blank(line[i]))
			++i;
		if (i < line.size() && line[i] == '=')
			return emit(out, line.substr(0, i + 1), kRedacted);
	}
	return emit_scrubbed(out, line);
}

} // namespace

size_t engine_redact_sip_message(const uint8_t *message, size_t length, int keep_body, char *out, size_t out_size)
{
	if (!out || out_size == 0)
		return 0;
	Out o(out, out_size);
	if (!message || length == 0)
		return o.finish();

	std::string_view rest(reinterpret_cast<const char *>(message), length);
	bool in_body = false;
	bool dropping = false;
	while (!rest.empty()) {
		size_t nl = rest.find('\n');
		std::string_view line = rest.substr(0, nl);
		rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);

		if (in_body) {
			if (!emit_body_line(o, line))
				break;
			continue;
		}
		if (line.empty()) {
			if (!keep_body || !emit(o, ""))
				break;
			in_body = true;
			continue;
		}
		if (dropping && blank(line[0]))
			continue;
		dropping = false;
		if (const auto *name = redacted_header(line)) {
			if (!emit(o, *name, ": ", kRedacted))
				break;
			dropping = true;
			continue;
		}
		if (!emit_scrubbed(o, line))
			break;
	}
	return o.finish();
}

size_t engine_redact_log_line(const char *line, char *out, size_t out_size)
{
	if (!out || out_size == 0)
		return 0;
	Out o(out, out_size);
	if (!line)
		return o.finish();
	std::string_view s(line);
	auto put_cut = [&](std::string_view piece) { o.put_cut(piece); };
	for (const auto &pattern : kLogPatterns) {
		for (size_t pos = s.find(pattern); pos != std::string_view::npos; pos = s.find(pattern, pos + 1)) {
			size_t digit = pos + pattern.size();
			if (digit + 1 >= s.size() || s[digit + 1] != '\'')
				continue;
			std::string_view head = s.substr(0, digit);
			std::string_view tail = s.substr(digit + 1);
			size_t total = scrubbed_size(head) + kRedacted.size() + scrubbed_size(tail);
			scrub(head, put_cut);
			if (o.fits(total - scrubbed_size(head))) {
				o.put(kRedacted);
				scrub(tail, put_cut);
			}
			return o.finish();
		}
	}
	scrub(s, put_cut);
	return o.finish();
}
