// HTTP message decoding and header look-up.
#include <base/decnum.h>
#include <base/errnum.h>
#include <base/hash.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <array>
#include <cstring>

namespace {

// Limits how long an input without a complete start line is waited for.
constexpr size_t kStartLineMax = 8192;
constexpr size_t kBodySize = 8192;

// Headers whose values split at commas outside double quotes.
constexpr const char *kCommaNames[] = {
	"Accept",
	"Accept-Charset",
	"Accept-Encoding",
	"Accept-Language",
	"Accept-Ranges",
	"Allow",
	"Cache-Control",
	"Connection",
	"Content-Encoding",
	"Content-Language",
	"Expect",
	"If-Match",
	"If-None-Match",
	"Pragma",
	"Sec-WebSocket-Extensions",
	"Sec-WebSocket-Protocol",
	"Sec-WebSocket-Version",
	"TE",
	"Trailer",
	"Transfer-Encoding",
	"Upgrade",
	"Vary",
	"Via",
	"Warning",
};
constexpr size_t kCommaCount = sizeof(kCommaNames) / sizeof(kCommaNames[0]);

// Ids of the comma-separated headers, to compare names only on an id match.
const std::array<int32_t, kCommaCount> &comma_ids()
{
	// Computed on the first call and kept, so decoding does not hash these names again for each
	// header.
	static const std::array<int32_t, kCommaCount> ids = [] {
		std::array<int32_t, kCommaCount> a{};
		for (size_t i = 0; i < kCommaCount; ++i) {
			const struct pl n = {kCommaNames[i], std::strlen(kCommaNames[i])};
			a[i] = http_hdr_id(&n);
		}
		return a;
	}();
	return ids;
}

bool comma_separated(const struct pl *name, int32_t id)
{
	const auto &ids = comma_ids();
	for (size_t i = 0; i < kCommaCount; ++i) {
		// Ids are short hashes that different names can share, so a match is confirmed by
		// comparing the name.
		if (ids[i] == id && pl_strcasecmp(name, kCommaNames[i]) == 0)
			return true;
	}
	return false;
}

void msg_destructor(void *data)
{
	auto *msg = static_cast<struct http_msg *>(data);
	// Headers go with the message. A header that someone else still references survives, but its
	// strings point into the buffer released next.
	list_flush(&msg->hdrl);
	mem_deref(msg->_mb);
	mem_deref(msg->mb);
}

void hdr_destructor(void *data)
{
	auto *hdr = static_cast<struct http_hdr *>(data);
	list_unlink(&hdr->le);
}

inline bool is_alpha(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Case-insensitive literal at p (n bytes available).
bool lit_ci(const char *p, size_t n, const char *lit)
{
	const size_t l = std::strlen(lit);
	if (n < l)
		return false;
	for (size_t i = 0; i < l; ++i) {
		char c = p[i];
		// Only the input is folded to lower case, so lit has to be given in lower case.
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c + ('a' - 'A'));
		if (c != lit[i])
			return false;
	}
	return true;
}

// "[a-z]+ [^? ]+[^ ]* HTTP/[0-9.]+" from the line's first character.
int decode_request_line(struct http_msg *msg, const char *p, size_t n)
{
	size_t i = 0;
	// "GET /a?b=1 HTTP/1.1" gives met "GET", path "/a", prm "?b=1" and ver "1.1". The strings are
	// slices of the input, not copies.
	while (i < n && is_alpha(p[i]))
		++i;
	if (!i || i >= n || p[i] != ' ')
		return RV_EBADMSG;
	msg->met = {p, i};

	const size_t ps = ++i;
	while (i < n && p[i] != '?' && p[i] != ' ')
		++i;
	if (i == ps)
		return RV_EBADMSG;
	msg->path = {p + ps, i - ps};

	// The parameters keep their leading '?'. Without one in the target the slice is empty.
	const size_t qs = i;
	while (i < n && p[i] != ' ')
		++i;
	msg->prm = {p + qs, i - qs};
	if (i >= n)
		return RV_EBADMSG;
	++i;

	if (!lit_ci(p + i, n - i, "http/"))
		return RV_EBADMSG;
	i += 5;
	const size_t vs = i;
	while (i < n && (is_digit(p[i]) || p[i] == '.'))
		++i;
	if (i == vs)
		return RV_EBADMSG;
	msg->ver = {p + vs, i - vs};
	return 0;
}

// "HTTP/[0-9.]+ [0-9]+[ ]*[^]*" from the line's first character.
int decode_status_line(struct http_msg *msg, const char *p, size_t n)
{
	if (!lit_ci(p, n, "http/"))
		return RV_EBADMSG;
	// Starts past the five characters of "http/". "HTTP/1.1 200 OK" gives ver "1.1", scode 200 and
	// reason "OK".
	size_t i = 5;
	const size_t vs = i;
	while (i < n && (is_digit(p[i]) || p[i] == '.'))
		++i;
	if (i == vs || i >= n || p[i] != ' ')
		return RV_EBADMSG;
	msg->ver = {p + vs, i - vs};

	const size_t cs = ++i;
	while (i < n && is_digit(p[i]))
		++i;
	if (i == cs)
		return RV_EBADMSG;
	const struct pl code = {p + cs, i - cs};
	msg->scode = static_cast<uint16_t>(pl_u32(&code));

	while (i < n && p[i] == ' ')
		++i;
	// The reason may be empty, for example when the line ends after the code.
	msg->reason = {p + i, n - i};
	return 0;
}

// Header scanner state.
struct Scan {
	const char *name_start = nullptr;
	struct pl name = PL_INIT; // set once the colon is seen
	int32_t id = HTTP_HDR_NONE;
	bool comma = false;
	// First byte of the current value, or of the current list element; null until one is found.
	const char *elem_start = nullptr;
	const char *last = nullptr; // just past the last byte that was not white space
	// Inside double quotes, where a comma does not split the value.
	bool quoted = false;
	// Set after a line feed until the next byte shows what follows: white space continues the
	// value, another line feed ends the headers, and other text starts a new header.
	int lf = 0;
};

int add_entry(struct http_msg *msg, const Scan &s)
{
	// A line that ended without a colon is not a header and fails the decode.
	if (!s.name.p)
		return RV_EBADMSG;

	auto *hdr = static_cast<struct http_hdr *>(mem_zalloc(sizeof(struct http_hdr), hdr_destructor));
	if (!hdr)
		return RV_ENOMEM;
	hdr->name = s.name;
	hdr->id = s.id;
	// An empty value still gets an entry, with length 0 and a valid pointer. In a comma-separated
	// header, "a,,b" makes three entries: "a", "" and "b".
	if (s.elem_start && s.last > s.elem_start)
		hdr->val = {s.elem_start, static_cast<size_t>(s.last - s.elem_start)};
	else
		hdr->val = {s.elem_start ? s.elem_start : s.name.p + s.name.l, 0};
	// Listed before the value is decoded, so on an error below the message's destructor frees the
	// entry.
	list_append(&msg->hdrl, &hdr->le, hdr);

	switch (hdr->id) {
	case HTTP_HDR_CONTENT_TYPE:
		// The name is checked as well because another header name can have the same id.
		if (pl_strcasecmp(&hdr->name, "Content-Type") == 0)
			return msg_ctype_decode(&msg->ctyp, &hdr->val);
		break;
	case HTTP_HDR_CONTENT_LENGTH:
		if (pl_strcasecmp(&hdr->name, "Content-Length") == 0)
			return pl_dec_u32(&hdr->val, &msg->clen);
		break;
	default:
		break;
	}
	return 0;
}

// Scans the header section from p to end. On success *endp is the byte
// after the final LF.
int decode_headers(struct http_msg *msg, const char *p, const char *end, const char **endp)
{
	Scan s;
	for (; p < end; ++p) {
		const char c = *p;
		switch (c) {
		case ' ':
		case '\t':
			// White space at the start of a line continues the header before it. Leaving s.last
			// alone keeps trailing blanks out of names and values.
			s.lf = 0;
			continue;
		case '\r':
			continue;
		case '\n':
			// No header has begun, so this line feed is the blank line of an empty header section.
			if (!s.name_start) {
				*endp = p + 1;
				return 0;
			}
			// The second line feed in a row ends the section. The last header is still pending and
			// is added here.
			if (s.lf) {
				const int err = add_entry(msg, s);
				if (err)
					return err;
				*endp = p + 1;
				return 0;
			}
			s.lf = 1;
			continue;
		default:
			break;
		}

		// Text at the start of a line shows that the previous header is complete, as it cannot be
		// continued any more.
		if (s.lf) {
			const int err = add_entry(msg, s);
			if (err)
				return err;
			s = Scan{};
		}

		if (!s.name_start)
			s.name_start = p;

		if (!s.name.p) {
			if (c == ':') {
				// A colon with no name before it is refused. Because s.last skips blanks, "Host :
				// x" still gives the name "Host".
				if (!s.last || s.last <= s.name_start)
					return RV_EBADMSG;
				s.name = {s.name_start, static_cast<size_t>(s.last - s.name_start)};
				s.id = http_hdr_id(&s.name);
				s.comma = comma_separated(&s.name, s.id);
				s.last = p + 1;
				s.elem_start = nullptr;
				continue;
			}
			s.last = p + 1;
			continue;
		}

		if (!s.comma) {
			// A value that is never split: the rest of the line at once.
			const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
			const char *le = nl ? nl : end;
			// Trailing blanks and the carriage return are cut off. The scan stops after p at the
			// latest, since *p itself is not white space.
			const char *q = le;
			while (q > p && (q[-1] == ' ' || q[-1] == '\t' || q[-1] == '\r'))
				--q;
			if (!s.elem_start)
				s.elem_start = p;
			// On a continuation line elem_start stays where it was, so the value spans both lines,
			// with the line break inside it.
			s.last = q;
			// The loop's increment then lands on the line feed, which is handled above. With no
			// line feed in the input the loop ends, and the caller waits for more.
			p = le - 1;
			continue;
		}

		// Each element becomes its own header entry under the same name: "Connection: keep-alive,
		// Upgrade" gives two entries. In '"a,b", c' the first comma is quoted, so the elements are
		// '"a,b"' and 'c'.
		if (c == ',' && !s.quoted) {
			const int err = add_entry(msg, s);
			if (err)
				return err;
			s.elem_start = nullptr;
			s.last = p + 1;
			continue;
		}

		if (!s.elem_start) {
			s.elem_start = p;
			s.quoted = (c == '"');
		} else if (c == '"') {
			s.quoted = !s.quoted;
		}
		s.last = p + 1;
	}
	// The blank line has not arrived yet.
	return RV_ENODATA;
}

} // namespace

int32_t http_hdr_id(const struct pl *name)
{
	if (!name || !name->p || !name->l)
		return HTTP_HDR_NONE;
	// Names starting with "X-" share no id of their own and have to be looked up by name.
	if (name->l > 1 && (name->p[0] == 'x' || name->p[0] == 'X') && name->p[1] == '-')
		return HTTP_HDR_NONE;
	// Keeps the low 12 bits, 0 to 4095, of a hash that ignores case, so spelling does not matter
	// but two names can collide.
	return static_cast<int32_t>(hash_joaat_ci(name->p, name->l) & 0xfff);
}

int http_msg_decode(struct http_msg **msgp, struct mbuf *mb, bool req)
{
	if (!msgp || !mb)
		return RV_EINVAL;

	// Parsing works on pointers into mb. The buffer must not be moved or rewritten while the
	// message is in use.
	const char *const start = reinterpret_cast<const char *>(mbuf_buf(mb));
	const size_t left = mbuf_get_left(mb);
	if (!start || !left)
		return RV_ENODATA;
	const char *const end = start + left;

	// Start line: "[\r\n]*[^\r\n]+[\r]*[\n]1" from the first byte.
	const char *p = start;
	// Blank lines before the start line are skipped.
	while (p < end && (*p == '\r' || *p == '\n'))
		++p;
	const char *const line = p;
	while (p < end && *p != '\r' && *p != '\n')
		++p;
	const char *const line_end = p;
	while (p < end && *p == '\r')
		++p;
	// Without a full start line the caller is asked for more input, until more than 8192 bytes
	// have come in and the message is refused.
	if (line_end == line || p >= end || *p != '\n')
		return left > kStartLineMax ? RV_EBADMSG : RV_ENODATA;
	++p;

	auto *msg = static_cast<struct http_msg *>(mem_zalloc(sizeof(struct http_msg), msg_destructor));
	if (!msg)
		return RV_ENOMEM;
	msg->mb = mbuf_alloc(kBodySize);
	if (!msg->mb) {
		mem_deref(msg);
		return RV_ENOMEM;
	}
	// This reference keeps the header bytes alive for the strings that point into them, even after
	// the caller releases its own.
	msg->_mb = static_cast<struct mbuf *>(mem_ref(mb));

	const size_t ll = static_cast<size_t>(line_end - line);
	int err = req ? decode_request_line(msg, line, ll) : decode_status_line(msg, line, ll);
	const char *body = nullptr;
	if (!err)
		err = decode_headers(msg, p, end, &body);
	// Includes RV_ENODATA for incomplete headers: the partial message is thrown away, and the next
	// call decodes from the start line again.
	if (err) {
		mem_deref(msg);
		return err;
	}

	// The position moves on success alone, to the first body byte, so after an error the caller
	// can retry with the same buffer.
	mb->pos += static_cast<size_t>(body - start);
	*msgp = msg;
	return 0;
}

const struct http_hdr *http_msg_hdr(const struct http_msg *msg, int32_t id)
{
	if (!msg)
		return nullptr;
	for (struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *hdr = static_cast<const struct http_hdr *>(le->data);
		// Gives the first entry in order of arrival. For a comma-separated header that is just its
		// first element.
		if (hdr->id == id)
			return hdr;
	}
	return nullptr;
}

bool http_msg_hdr_has_value(const struct http_msg *msg, int32_t id, const char *value)
{
	if (!msg || !value)
		return false;
	for (struct le *le = list_head(&msg->hdrl); le; le = le->next) {
		const auto *hdr = static_cast<const struct http_hdr *>(le->data);
		// Compares whole entries, which works for lists because the decoder has already split them
		// at the commas.
		if (hdr->id == id && pl_strcasecmp(&hdr->val, value) == 0)
			return true;
	}
	return false;
}
