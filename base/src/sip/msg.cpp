/*
 * Parses SIP messages in place and answers queries about their headers. sip_msg_decode splits the
 * start line, allocates the message with its header storage, and runs a one-pass scanner that cuts
 * the header section into elements. Each finished element goes into a hash table by header id, and
 * the values the stack needs itself are decoded into message fields at the same moment. Names and
 * values are views into the caller's buffer, which the message holds a reference to, so those
 * bytes must stay unchanged while the message lives. The lookup functions walk one hash bucket and
 * filter by id.
 */
#include <base/errnum.h>
#include <base/hash.h>
#include <base/mem.h>
#include <base/msg.h>
#include <base/rand.h>
#include <base/regex.h>
#include <base/sip/msg.h>
#include <base/text.h>

#include "../uri/hostport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

constexpr uint32_t kBuckets = 32;
// Limits how much text may pile up without a line feed: up to this length sip_msg_decode asks for
// more data, beyond it the input is rejected.
constexpr size_t kStartLineMax = 8192;

// The id hash at compile time (same as hash_joaat_ci over signed bytes).
constexpr uint32_t joaat_ci(std::string_view s)
{
	uint32_t h = 0;
	for (char c : s) {
		// Bytes from 0x80 up are sign-extended before they are added, so this has to stay in step
		// with the runtime hash, which gives unknown headers their ids.
		h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch_lower(c))));
		h += h << 10;
		h ^= h >> 6;
	}
	h += h << 3;
	h ^= h >> 11;
	h += h << 15;
	return h;
}

struct Known {
	enum sip_hdrid id;
	const char *name;
};

// Every header with an id of its own in enum sip_hdrid.
constexpr Known kKnownList[] = {
	{SIP_HDR_ACCEPT, "Accept"},
	{SIP_HDR_ACCEPT_CONTACT, "Accept-Contact"},
	{SIP_HDR_ACCEPT_ENCODING, "Accept-Encoding"},
	{SIP_HDR_ACCEPT_LANGUAGE, "Accept-Language"},
	{SIP_HDR_ACCEPT_RESOURCE_PRIORITY, "Accept-Resource-Priority"},
	{SIP_HDR_ALERT_INFO, "Alert-Info"},
	{SIP_HDR_ALLOW, "Allow"},
	{SIP_HDR_ALLOW_EVENTS, "Allow-Events"},
	{SIP_HDR_ANSWER_MODE, "Answer-Mode"},
	{SIP_HDR_AUTHENTICATION_INFO, "Authentication-Info"},
	{SIP_HDR_AUTHORIZATION, "Authorization"},
	{SIP_HDR_CALL_ID, "Call-ID"},
	{SIP_HDR_CALL_INFO, "Call-Info"},
	{SIP_HDR_CONTACT, "Contact"},
	{SIP_HDR_CONTENT_DISPOSITION, "Content-Disposition"},
	{SIP_HDR_CONTENT_ENCODING, "Content-Encoding"},
	{SIP_HDR_CONTENT_LANGUAGE, "Content-Language"},
	{SIP_HDR_CONTENT_LENGTH, "Content-Length"},
	{SIP_HDR_CONTENT_TYPE, "Content-Type"},
	{SIP_HDR_CSEQ, "CSeq"},
	{SIP_HDR_DATE, "Date"},
	{SIP_HDR_ENCRYPTION, "Encryption"},
	{SIP_HDR_ERROR_INFO, "Error-Info"},
	{SIP_HDR_EVENT, "Event"},
	{SIP_HDR_EXPIRES, "Expires"},
	{SIP_HDR_FLOW_TIMER, "Flow-Timer"},
	{SIP_HDR_FROM, "From"},
	{SIP_HDR_HISTORY_INFO, "History-Info"},
	{SIP_HDR_IDENTITY, "Identity"},
	{SIP_HDR_IDENTITY_INFO, "Identity-Info"},
	{SIP_HDR_IN_REPLY_TO, "In-Reply-To"},
	{SIP_HDR_JOIN, "Join"},
	{SIP_HDR_MAX_BREADTH, "Max-Breadth"},
	{SIP_HDR_MAX_FORWARDS, "Max-Forwards"},
	{SIP_HDR_MIME_VERSION, "MIME-Version"},
	{SIP_HDR_MIN_EXPIRES, "Min-Expires"},
	{SIP_HDR_MIN_SE, "Min-SE"},
	{SIP_HDR_ORGANIZATION, "Organization"},
	{SIP_HDR_P_ACCESS_NETWORK_INFO, "P-Access-Network-Info"},
	{SIP_HDR_P_ANSWER_STATE, "P-Answer-State"},
	{SIP_HDR_P_ASSERTED_IDENTITY, "P-Asserted-Identity"},
	{SIP_HDR_P_ASSOCIATED_URI, "P-Associated-URI"},
	{SIP_HDR_P_CALLED_PARTY_ID, "P-Called-Party-ID"},
	{SIP_HDR_P_CHARGING_FUNCTION_ADDRESSES, "P-Charging-Function-Addresses"},
	{SIP_HDR_P_CHARGING_VECTOR, "P-Charging-Vector"},
	{SIP_HDR_P_DCS_BILLING_INFO, "P-DCS-Billing-Info"},
	{SIP_HDR_P_DCS_LAES, "P-DCS-LAES"},
	{SIP_HDR_P_DCS_OSPS, "P-DCS-OSPS"},
	{SIP_HDR_P_DCS_REDIRECT, "P-DCS-Redirect"},
	{SIP_HDR_P_DCS_TRACE_PARTY_ID, "P-DCS-Trace-Party-ID"},
	{SIP_HDR_P_EARLY_MEDIA, "P-Early-Media"},
	{SIP_HDR_P_MEDIA_AUTHORIZATION, "P-Media-Authorization"},
	{SIP_HDR_P_PREFERRED_IDENTITY, "P-Preferred-Identity"},
	{SIP_HDR_P_PROFILE_KEY, "P-Profile-Key"},
	{SIP_HDR_P_REFUSED_URI_LIST, "P-Refused-URI-List"},
	{SIP_HDR_P_SERVED_USER, "P-Served-User"},
	{SIP_HDR_P_USER_DATABASE, "P-User-Database"},
	{SIP_HDR_P_VISITED_NETWORK_ID, "P-Visited-Network-ID"},
	{SIP_HDR_PATH, "Path"},
	{SIP_HDR_PERMISSION_MISSING, "Permission-Missing"},
	{SIP_HDR_PRIORITY, "Priority"},
	{SIP_HDR_PRIV_ANSWER_MODE, "Priv-Answer-Mode"},
	{SIP_HDR_PRIVACY, "Privacy"},
	{SIP_HDR_PROXY_AUTHENTICATE, "Proxy-Authenticate"},
	{SIP_HDR_PROXY_AUTHORIZATION, "Proxy-Authorization"},
	{SIP_HDR_PROXY_REQUIRE, "Proxy-Require"},
	{SIP_HDR_RACK, "RAck"},
	{SIP_HDR_REASON, "Reason"},
	{SIP_HDR_RECORD_ROUTE, "Record-Route"},
	{SIP_HDR_REFER_SUB, "Refer-Sub"},
	{SIP_HDR_REFER_TO, "Refer-To"},
	{SIP_HDR_REFERRED_BY, "Referred-By"},
	{SIP_HDR_REJECT_CONTACT, "Reject-Contact"},
	{SIP_HDR_REPLACES, "Replaces"},
	{SIP_HDR_REPLY_TO, "Reply-To"},
	{SIP_HDR_REQUEST_DISPOSITION, "Request-Disposition"},
	{SIP_HDR_REQUIRE, "Require"},
	{SIP_HDR_RESOURCE_PRIORITY, "Resource-Priority"},
	{SIP_HDR_RESPONSE_KEY, "Response-Key"},
	{SIP_HDR_RETRY_AFTER, "Retry-After"},
	{SIP_HDR_ROUTE, "Route"},
	{SIP_HDR_RSEQ, "RSeq"},
	{SIP_HDR_SECURITY_CLIENT, "Security-Client"},
	{SIP_HDR_SECURITY_SERVER, "Security-Server"},
	{SIP_HDR_SECURITY_VERIFY, "Security-Verify"},
	{SIP_HDR_SERVER, "Server"},
	{SIP_HDR_SERVICE_ROUTE, "Service-Route"},
	{SIP_HDR_SESSION_EXPIRES, "Session-Expires"},
	{SIP_HDR_SIP_ETAG, "SIP-ETag"},
	{SIP_HDR_SIP_IF_MATCH, "SIP-If-Match"},
	{SIP_HDR_SUBJECT, "Subject"},
	{SIP_HDR_SUBSCRIPTION_STATE, "Subscription-State"},
	{SIP_HDR_SUPPORTED, "Supported"},
	{SIP_HDR_TARGET_DIALOG, "Target-Dialog"},
	{SIP_HDR_TIMESTAMP, "Timestamp"},
	{SIP_HDR_TO, "To"},
	{SIP_HDR_TRIGGER_CONSENT, "Trigger-Consent"},
	{SIP_HDR_UNSUPPORTED, "Unsupported"},
	{SIP_HDR_USER_AGENT, "User-Agent"},
	{SIP_HDR_VIA, "Via"},
	{SIP_HDR_WARNING, "Warning"},
	{SIP_HDR_WWW_AUTHENTICATE, "WWW-Authenticate"},
};

// Proves at compile time that each enum value is the low 12 bits of its name's hash. hdr_id can
// then cast a hash straight to an id, and ids can index tables of 4096 entries.
constexpr bool known_ids_match()
{
	for (const Known &k : kKnownList) {
		if (static_cast<uint32_t>(k.id) != (joaat_ci(k.name) & 0xfff))
			return false;
	}
	return true;
}
static_assert(known_ids_match(), "header id table out of step with the hash");

// Name of the well-known header owning each 12-bit id, or null.
constexpr std::array<const char *, 4096> kKnownById = [] {
	std::array<const char *, 4096> t{};
	for (const Known &k : kKnownList)
		t[static_cast<size_t>(k.id)] = k.name;
	return t;
}();

// Two headers with the same id would land in one slot of kKnownById, leaving fewer filled slots
// than list entries.
constexpr bool known_ids_unique()
{
	size_t n = 0;
	for (const char *s : kKnownById)
		n += s != nullptr;
	return n == std::size(kKnownList);
}
static_assert(known_ids_unique(), "two well-known headers share an id");

// Headers whose values are split at commas outside double quotes.
constexpr enum sip_hdrid kCommaHeaders[] = {
	SIP_HDR_ACCEPT,
	SIP_HDR_ACCEPT_CONTACT,
	SIP_HDR_ACCEPT_ENCODING,
	SIP_HDR_ACCEPT_LANGUAGE,
	SIP_HDR_ACCEPT_RESOURCE_PRIORITY,
	SIP_HDR_ALERT_INFO,
	SIP_HDR_ALLOW,
	SIP_HDR_ALLOW_EVENTS,
	SIP_HDR_AUTHENTICATION_INFO,
	SIP_HDR_CALL_INFO,
	SIP_HDR_CONTACT,
	SIP_HDR_CONTENT_ENCODING,
	SIP_HDR_CONTENT_LANGUAGE,
	SIP_HDR_ERROR_INFO,
	SIP_HDR_HISTORY_INFO,
	SIP_HDR_IN_REPLY_TO,
	SIP_HDR_P_ASSERTED_IDENTITY,
	SIP_HDR_P_ASSOCIATED_URI,
	SIP_HDR_P_EARLY_MEDIA,
	SIP_HDR_P_MEDIA_AUTHORIZATION,
	SIP_HDR_P_PREFERRED_IDENTITY,
	SIP_HDR_P_REFUSED_URI_LIST,
	SIP_HDR_P_VISITED_NETWORK_ID,
	SIP_HDR_PATH,
	SIP_HDR_PERMISSION_MISSING,
	SIP_HDR_PROXY_REQUIRE,
	SIP_HDR_REASON,
	SIP_HDR_RECORD_ROUTE,
	SIP_HDR_REJECT_CONTACT,
	SIP_HDR_REQUEST_DISPOSITION,
	SIP_HDR_REQUIRE,
	SIP_HDR_RESOURCE_PRIORITY,
	SIP_HDR_ROUTE,
	SIP_HDR_SECURITY_CLIENT,
	SIP_HDR_SECURITY_SERVER,
	SIP_HDR_SECURITY_VERIFY,
	SIP_HDR_SERVICE_ROUTE,
	SIP_HDR_SUPPORTED,
	SIP_HDR_TRIGGER_CONSENT,
	SIP_HDR_UNSUPPORTED,
	SIP_HDR_VIA,
	SIP_HDR_WARNING,
};
// Adding or removing a header above needs this count changed as well.
static_assert(std::size(kCommaHeaders) == 42);

constexpr std::array<bool, 4096> kCommaById = [] {
	std::array<bool, 4096> t{};
	for (enum sip_hdrid id : kCommaHeaders)
		t[static_cast<size_t>(id)] = true;
	return t;
}();

// Compact one-letter forms, indexed by the lower-case letter.
constexpr std::array<enum sip_hdrid, 26> kCompact = [] {
	std::array<enum sip_hdrid, 26> t{};
	// Letters without a compact form, such as 'g' or 'z', keep SIP_HDR_NONE, so hdr_id treats them
	// as unknown headers.
	for (auto &v : t)
		v = SIP_HDR_NONE;
	t['a' - 'a'] = SIP_HDR_ACCEPT_CONTACT;
	t['b' - 'a'] = SIP_HDR_REFERRED_BY;
	t['c' - 'a'] = SIP_HDR_CONTENT_TYPE;
	t['d' - 'a'] = SIP_HDR_REQUEST_DISPOSITION;
	t['e' - 'a'] = SIP_HDR_CONTENT_ENCODING;
	t['f' - 'a'] = SIP_HDR_FROM;
	t['i' - 'a'] = SIP_HDR_CALL_ID;
	t['j' - 'a'] = SIP_HDR_REJECT_CONTACT;
	t['k' - 'a'] = SIP_HDR_SUPPORTED;
	t['l' - 'a'] = SIP_HDR_CONTENT_LENGTH;
	t['m' - 'a'] = SIP_HDR_CONTACT;
	t['n' - 'a'] = SIP_HDR_IDENTITY_INFO;
	t['o' - 'a'] = SIP_HDR_EVENT;
	t['r' - 'a'] = SIP_HDR_REFER_TO;
	t['s' - 'a'] = SIP_HDR_SUBJECT;
	t['t' - 'a'] = SIP_HDR_TO;
	t['u' - 'a'] = SIP_HDR_ALLOW_EVENTS;
	t['v' - 'a'] = SIP_HDR_VIA;
	t['x' - 'a'] = SIP_HDR_SESSION_EXPIRES;
	t['y' - 'a'] = SIP_HDR_IDENTITY;
	return t;
}();

// The known name is null-terminated while p is not. The check for an early end keeps the loop
// inside a shorter known name, and the last test rejects a longer one: "Allow" does not equal the
// first five bytes of "Allow-Events".
bool eq_ci(const char *known, const char *p, size_t l)
{
	for (size_t i = 0; i < l; ++i) {
		if (!known[i] || ch_lower(known[i]) != ch_lower(p[i]))
			return false;
	}
	return known[l] == '\0';
}

// Maps a header name to its id without regard to case. One letter is looked up as a compact form,
// names starting with "X-" have no id, and the rest get 12 bits of their hash. An unknown name
// whose slot is free keeps that hash as its id, so two unknown names may share one; sip_msg_xhdr
// compares the names for that reason.
enum sip_hdrid hdr_id(const char *p, size_t l)
{
	if (!p || !l)
		return SIP_HDR_NONE;
	if (l == 1) {
		const char c = ch_lower(p[0]);
		return (c >= 'a' && c <= 'z') ? kCompact[static_cast<size_t>(c - 'a')] : SIP_HDR_NONE;
	}
	if ((p[0] == 'x' || p[0] == 'X') && p[1] == '-')
		return SIP_HDR_NONE;

	const uint32_t h = hash_joaat_ci(p, l) & 0xfff;

	// The hash alone does not tell a well-known header from a stranger
	// whose name happens to hash alike: confirm the name.
	const char *known = kKnownById[h];
	if (known && !eq_ci(known, p, l))
		return SIP_HDR_NONE;
	return static_cast<enum sip_hdrid>(h);
}

inline uint32_t bucket_key(enum sip_hdrid id)
{
	return static_cast<uint32_t>(id);
}

// A message and its headers share one allocation: the message, the store
// below, the header table and a first run of header entries sized from the
// text. Entries beyond it go to further runs chained from the store.
struct HdrStore {
	// When next reaches end the run is used up, and hdr_take starts another.
	struct sip_hdr *next; // free entries of the current run
	struct sip_hdr *end;
	void *runs; // further runs (mem objects, each referencing the previous)
};

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. The parts that share the
// message's allocation each start at such an offset.
constexpr size_t align8(size_t n)
{
	return (n + 7) & ~size_t{7};
}

constexpr size_t kStoreOff = align8(sizeof(struct sip_msg));
constexpr size_t kHashOff = kStoreOff + align8(sizeof(HdrStore));

inline HdrStore *store_of(struct sip_msg *msg)
{
	return reinterpret_cast<HdrStore *>(reinterpret_cast<char *>(msg) + kStoreOff);
}

// The first pointer in a run refers to the run before it, so releasing the newest run releases the
// whole chain.
void run_destructor(void *arg)
{
	mem_deref(*static_cast<void **>(arg));
}

void msg_destructor(void *arg)
{
	auto *msg = static_cast<struct sip_msg *>(arg);
	// The entries go with the memory; nothing else links them.
	mem_deref(store_of(msg)->runs);
	mem_deref(msg->sock);
	mem_deref(msg->mb);
}

// Lays out message, store, hash table and header entries in one block. The number of entries is
// guessed at one per 24 bytes of text, within 8 to 64: 1200 bytes give 50, 100 bytes give 8, and
// 4800 bytes give 64.
struct sip_msg *msg_alloc(size_t text_len)
{
	const size_t hash_size = align8(hash_embed_size(kBuckets));
	const size_t first = std::clamp<size_t>(text_len / 24, 8, 64);
	const size_t hdr_off = kHashOff + hash_size;
	auto *mem = static_cast<char *>(mem_alloc(hdr_off + first * sizeof(struct sip_hdr), msg_destructor));
	if (!mem)
		return nullptr;
	auto *msg = reinterpret_cast<struct sip_msg *>(mem);
	// The destructor reads sock and mb, so they must be null before any early failure releases the
	// message. The block is not zeroed as a whole; hdr_take clears each entry as it hands it out.
	std::memset(static_cast<void *>(msg), 0, sizeof(*msg));
	msg->hdrht = hash_embed(mem + kHashOff, kBuckets);
	HdrStore *st = store_of(msg);
	st->next = reinterpret_cast<struct sip_hdr *>(mem + hdr_off);
	st->end = st->next + first;
	st->runs = nullptr;
	return msg;
}

// Hands out the next free entry, zeroed. A full run is never resized but followed by a new one of
// 64 entries, since the hash table and lists point into the existing entries. If that allocation
// fails, the store is unchanged and null is returned.
struct sip_hdr *hdr_take(struct sip_msg *msg)
{
	HdrStore *st = store_of(msg);
	if (st->next == st->end) {
		constexpr size_t kRun = 64;
		constexpr size_t head = align8(sizeof(void *));
		auto *mem = static_cast<char *>(mem_alloc(head + kRun * sizeof(struct sip_hdr), run_destructor));
		if (!mem)
			return nullptr;
		*reinterpret_cast<void **>(mem) = st->runs;
		st->runs = mem;
		st->next = reinterpret_cast<struct sip_hdr *>(mem + head);
		st->end = st->next + kRun;
	}
	struct sip_hdr *hdr = st->next++;
	std::memset(static_cast<void *>(hdr), 0, sizeof(*hdr));
	return hdr;
}

inline bool is_ws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Value bytes that leave the scanner's state as it is (apart from the end
// of the value): everything but white space, comma, quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
	std::array<bool, 256> t{};
	for (auto &v : t)
		v = true;
	for (unsigned char c : {' ', '\t', '\r', '\n', ',', '"', '\\'})
		t[c] = false;
	return t;
}();

// Hand-made forms of two patterns of the pattern matcher, with its search
// rules (every start position, greedy runs, letters without case; a literal
// that meets the end of the text ends the search).

enum class Try { match, fail, end };

// Matches one literal, which c must give in lower case, and moves pos only on a match. Otherwise r
// tells a wrong byte (fail) from the end of the text (end).
inline bool lit(const char *t, size_t len, size_t &pos, char c, Try &r)
{
	if (pos >= len) {
		r = Try::end;
		return false;
	}
	if (ch_lower(t[pos]) != c) {
		r = Try::fail;
		return false;
	}
	++pos;
	return true;
}

inline void skip_ws(const char *t, size_t len, size_t &pos)
{
	while (pos < len && is_ws(t[pos]))
		++pos;
}

// msg_param_decode(): ";[ \t\r\n]*NAME[ \t\r\n]*=[ \t\r\n]*[~ \t\r\n;]+"
// with NAME in lower case.
Try param_at(const char *t, size_t len, size_t pos, std::string_view name, struct pl *val)
{
	Try r = Try::match;
	if (!lit(t, len, pos, ';', r))
		return r;
	skip_ws(t, len, pos);
	for (char c : name) {
		if (!lit(t, len, pos, c, r))
			return r;
	}
	skip_ws(t, len, pos);
	if (!lit(t, len, pos, '=', r))
		return r;
	skip_ws(t, len, pos);

	const size_t start = pos;
	// Inside double quotes white space and ';' belong to the value, and a backslash takes the next
	// byte with it. In ;a="x;y";b=1 the value of a is therefore x;y, once the outer quotes are
	// removed below.
	bool inq = false;
	while (pos < len) {
		const char c = t[pos];
		if (c == '\\') {
			pos += pos + 1 < len ? 2 : 1;
			continue;
		}
		if (c == '"') {
			inq = !inq;
			++pos;
			continue;
		}
		if (!inq && (is_ws(c) || c == ';'))
			break;
		++pos;
	}
	// The pattern needs at least one value byte, so ";tag=" followed by nothing or by another ';'
	// does not match here. A quoted empty value "" does match, and gives an empty view.
	if (pos == start)
		return Try::fail;
	struct pl v = {t + start, pos - start};
	if (v.l >= 2 && v.p[0] == '"' && v.p[v.l - 1] == '"') {
		++v.p;
		v.l -= 2;
	}
	*val = v;
	return Try::match;
}

// Finds the first parameter with this name by trying each ';' in turn. RV_ENOENT covers both a
// missing parameter and a list without text; val is written only on a match.
int param_value(const struct pl *list, std::string_view name, struct pl *val)
{
	if (!list->p)
		return RV_ENOENT;
	for (size_t i = 0; i < list->l; ++i) {
		if (list->p[i] != ';')
			continue; // the pattern starts with a literal ';'
		switch (param_at(list->p, list->l, i, name, val)) {
		case Try::match:
			return 0;
		// The text ran out while it still matched, and none of the bytes passed after this ';' was
		// another ';', so no later start can succeed.
		case Try::end:
			return RV_ENOENT;
		case Try::fail:
			break;
		}
	}
	return RV_ENOENT;
}

// "SIP[ \t\r\n]*/[ \t\r\n]*2.0[ \t\r\n]*/[ \t\r\n]*[A-Z]+[ \t\r\n]*[^; \t\r\n]+[ \t\r\n]*[^]*":
// transport, sent-by, parameters.
Try via_at(const char *t, size_t len, size_t pos, struct pl caps[3])
{
	Try r = Try::match;
	if (!lit(t, len, pos, 's', r) || !lit(t, len, pos, 'i', r) || !lit(t, len, pos, 'p', r))
		return r;
	skip_ws(t, len, pos);
	if (!lit(t, len, pos, '/', r))
		return r;
	skip_ws(t, len, pos);
	if (!lit(t, len, pos, '2', r) || !lit(t, len, pos, '.', r) || !lit(t, len, pos, '0', r))
		return r;
	skip_ws(t, len, pos);
	if (!lit(t, len, pos, '/', r))
		return r;
	skip_ws(t, len, pos);

	// From "SIP/2.0/UDP host:5060;branch=x" the three captures are "UDP", "host:5060" and
	// ";branch=x". The parameters keep their leading ';', which param_value needs to find the
	// first one.
	const size_t tstart = pos;
	while (pos < len && ch_lower(t[pos]) >= 'a' && ch_lower(t[pos]) <= 'z')
		++pos;
	if (pos == tstart)
		return Try::fail;
	caps[0] = {t + tstart, pos - tstart};
	skip_ws(t, len, pos);

	const size_t sstart = pos;
	while (pos < len && t[pos] != ';' && !is_ws(t[pos]))
		++pos;
	if (pos == sstart)
		return Try::fail;
	caps[1] = {t + sstart, pos - sstart};
	skip_ws(t, len, pos);
	caps[2] = {t + pos, len - pos};
	return Try::match;
}

// Tries each start position, so text before "SIP" is skipped. The captures are meaningful only
// when 0 is returned.
int via_match(const struct pl *v, struct pl caps[3])
{
	for (size_t i = 0; i < v->l; ++i) {
		switch (via_at(v->p, v->l, i, caps)) {
		case Try::match:
			return 0;
		case Try::end:
			return RV_ENOENT;
		case Try::fail:
			break;
		}
	}
	return RV_ENOENT;
}

int decode_taddr(struct sip_taddr *t, const struct pl *v)
{
	int err = sip_addr_decode(&t->addr, v);
	if (err)
		return err;
	// A missing tag is normal, for instance in the To of a first request, and leaves an empty view
	// instead of an error.
	if (param_value(&t->addr.params, "tag", &t->tag))
		t->tag = PL_INIT;
	t->val = *v;
	return 0;
}

// Header section scanner state.
struct Scan {
	struct sip_msg *msg;
	const char *name_start = nullptr;
	const char *name_end = nullptr;
	struct pl name = PL_INIT;
	bool have_name = false;
	enum sip_hdrid id = SIP_HDR_NONE;
	bool comma = false;
	bool split = false;
	const char *elem_start = nullptr;
	const char *val_start = nullptr;
	const char *last = nullptr; // past the last value byte that is not white space
	bool quote = false;
	bool esc = false;
	bool via_done = false;

	// via_done is deliberately not reset, as it covers the whole message and not one header line.
	void next_header()
	{
		name_start = name_end = nullptr;
		name = PL_INIT;
		have_name = false;
		id = SIP_HDR_NONE;
		comma = split = false;
		elem_start = val_start = last = nullptr;
		quote = esc = false;
	}
};

struct sip_hdr *hdr_new(const Scan &sc, const struct pl &val)
{
	struct sip_hdr *hdr = hdr_take(sc.msg);
	if (!hdr)
		return nullptr;
	hdr->name = sc.name;
	hdr->val = val;
	hdr->id = sc.id;
	return hdr;
}

// Stores the values kept as message fields. It runs for each element, so a header that comes again
// overwrites the earlier value; Via is the exception, where the first one stays.
int part_decode(Scan &sc, const struct pl &v)
{
	struct sip_msg *msg = sc.msg;

	switch (sc.id) {
	case SIP_HDR_VIA:
		// The topmost Via is the one added by the last hop, so only that one fills msg->via. The
		// others remain reachable as header entries.
		if (sc.via_done)
			return 0;
		sc.via_done = true;
		if (int err = sip_via_decode(&msg->via, &v)) {
			// A Via of an older peer without branch is accepted: its
			// transactions are matched on the whole request instead.
			if (err != RV_ENOENT || msg->via.val.p != v.p)
				return err;
			msg->via.branch = PL_INIT;
		}
		return 0;
	case SIP_HDR_TO:
		return decode_taddr(&msg->to, &v);
	case SIP_HDR_FROM:
		return decode_taddr(&msg->from, &v);
	case SIP_HDR_CSEQ:
		return sip_cseq_decode(&msg->cseq, &v);
	case SIP_HDR_RACK:
		return sip_rack_decode(&msg->rack, &v);
	case SIP_HDR_RSEQ:
		msg->rel_seq = pl_u32(&v);
		return 0;
	case SIP_HDR_CONTENT_TYPE:
		return msg_ctype_decode(&msg->ctyp, &v);
	case SIP_HDR_CALL_ID:
		msg->callid = v;
		return 0;
	case SIP_HDR_MAX_FORWARDS:
		msg->maxfwd = v;
		return 0;
	case SIP_HDR_EXPIRES:
		msg->expires = v;
		return 0;
	case SIP_HDR_CONTENT_LENGTH:
		msg->clen = v;
		return 0;
	default:
		return 0;
	}
}

// Completes the current element at byte at; ending says the header line
// ends here. An empty element is an empty view at that byte.
int complete(Scan &sc, bool ending, const char *at)
{
	if (!sc.have_name)
		return RV_EBADMSG;

	struct sip_msg *msg = sc.msg;
	// last stands after the final byte that is not white space, so the view drops trailing blanks
	// and line ends.
	const struct pl v = sc.elem_start ? pl{sc.elem_start, static_cast<size_t>(sc.last - sc.elem_start)} : pl{at, 0};
	const bool each = sc.id == SIP_HDR_VIA || sc.id == SIP_HDR_ROUTE;

	struct sip_hdr *hdr = hdr_new(sc, v);
	if (!hdr)
		return RV_ENOMEM;
	// The hash table gets one entry per element, while the message list gets one per header line,
	// except for Via and Route. "Allow: INVITE, ACK" gives the entries "INVITE" and "ACK" in the
	// table and one entry "INVITE, ACK" in the list.
	hash_append(msg->hdrht, bucket_key(sc.id), &hdr->he, hdr);
	if (each || (ending && !sc.split))
		list_append(&msg->hdrl, &hdr->le, hdr);

	// This second entry goes only into the list. In the hash table it would be found and counted
	// beside its own elements.
	if (ending && sc.split && !each) {
		const struct pl whole =
			sc.val_start ? pl{sc.val_start, static_cast<size_t>(sc.last - sc.val_start)} : pl{at, 0};
		struct sip_hdr *all = hdr_new(sc, whole);
		if (!all)
			return RV_ENOMEM;
		list_append(&msg->hdrl, &all->le, all);
	}

	// A request with a value that does not parse is still framed, so
	// that it can be answered.
	const int err = part_decode(sc, v);
	// Out of memory is excluded because it says nothing about the message. A response with an
	// unreadable value fails to decode, since it needs no answer.
	if (err && err != RV_ENOMEM && msg->req) {
		msg->bad = true;
		return 0;
	}
	return err;
}

// Start line: token SP token SP rest, optional CRs, LF, from the first byte.
// Returns the length including the LF; 0 when no LF has arrived yet, and
// SIZE_MAX when the line is complete but does not fit.
size_t start_line(const char *s, size_t len, struct pl tok[3])
{
	const void *lf = len ? std::memchr(s, '\n', len) : nullptr;
	if (!lf)
		return 0;
	// The line ends with white space, its LF, so the token loops below cannot run past it.
	const size_t line = static_cast<size_t>(static_cast<const char *>(lf) - s) + 1;

	size_t i = 0;
	for (int t = 0; t < 2; ++t) {
		const size_t b = i;
		while (i < line && !is_ws(s[i]))
			++i;
		// Exactly one space must follow each of the first two tokens. Two spaces in a row make the
		// second token empty and the line invalid, and so does a status line that ends right after
		// its code.
		if (i == b || s[i] != ' ')
			return SIZE_MAX;
		tok[t] = {s + b, i - b};
		++i;
	}
	const size_t b = i;
	while (s[i] != '\r' && s[i] != '\n')
		++i;
	// For "INVITE sip:a@b SIP/2.0" with CR LF the tokens are "INVITE", "sip:a@b" and "SIP/2.0",
	// and the returned length is 24. In a response this third token is the reason phrase, which
	// may hold spaces or be empty.
	tok[2] = {s + b, i - b};
	while (s[i] == '\r')
		++i;
	return s[i] == '\n' ? line : SIZE_MAX;
}

// "SIP/" digits "." digits: a protocol version, though not necessarily ours.
bool sip_version(const struct pl &v)
{
	// Seven bytes is the shortest form, as in "SIP/2.0". Longer numbers such as "SIP/10.25" pass
	// too, but digits are needed on both sides of the dot and nothing may follow.
	if (v.l < 7 || std::memcmp(v.p, "SIP/", 4) != 0)
		return false;
	size_t i = 4, d = 0;
	while (i < v.l && v.p[i] >= '0' && v.p[i] <= '9')
		++i, ++d;
	if (!d || i >= v.l || v.p[i] != '.')
		return false;
	++i;
	d = 0;
	while (i < v.l && v.p[i] >= '0' && v.p[i] <= '9')
		++i, ++d;
	return d && i == v.l;
}

// Exactly three digits, 100 to 699.
bool status_code(const struct pl &v, uint16_t &code)
{
	if (v.l != 3)
		return false;
	unsigned n = 0;
	for (size_t i = 0; i < 3; ++i) {
		if (v.p[i] < '0' || v.p[i] > '9')
			return false;
		n = n * 10 + static_cast<unsigned>(v.p[i] - '0');
	}
	if (n < 100 || n > 699)
		return false;
	code = static_cast<uint16_t>(n);
	return true;
}

// A request line with white space inside the Request-URI or after the
// version: a method, and SIP/2.0 as the last word, whose place in the line
// goes to ver.
bool bad_request_line(const struct pl tok[3], struct pl &ver)
{
	// A line that starts with a version is a response, whatever its reason phrase ends with.
	if (sip_version(tok[0]))
		return false;
	struct pl rest = tok[2];
	while (rest.l && is_ws(rest.p[rest.l - 1]))
		--rest.l;
	constexpr size_t n = 7;
	// The version must stand as a word of its own. In "INVITE sip:a b SIP/2.0" the third token is
	// "b SIP/2.0" and the line is accepted as a bad request, but "b xSIP/2.0" is not.
	if (rest.l < n || std::memcmp(rest.p + rest.l - n, "SIP/2.0", n) != 0 ||
		(rest.l != n && !is_ws(rest.p[rest.l - n - 1])))
		return false;
	ver = {rest.p + rest.l - n, n};
	return true;
}

// Classifies the start line, then scans the header section byte by byte. On success used is the
// number of bytes up to and including the empty line; RV_ENODATA means that the empty line has not
// arrived.
int decode(struct sip_msg *msg, const char *buf, size_t len, const struct pl tok[3], size_t *used)
{
	// A request of another SIP version decodes, so that it can be
	// answered 505; a response must be SIP/2.0.
	if (pl_strcmp(&tok[2], "SIP/2.0") == 0 || (sip_version(tok[2]) && !sip_version(tok[0]))) {
		msg->req = true;
		msg->met = tok[0];
		msg->ruri = tok[1];
		msg->ver = tok[2];
		// a Request-URI that is no URI (one in angle brackets among
		// them) makes a bad request
		if (!msg->ruri.l || !std::isalpha(static_cast<unsigned char>(msg->ruri.p[0])) ||
			uri_decode(&msg->uri, &msg->ruri))
			msg->bad = true;
	} else if (struct pl ver{}; bad_request_line(tok, ver)) {
		msg->req = true;
		msg->bad = true;
		msg->met = tok[0];
		msg->ruri = tok[1];
		msg->ver = ver;
	} else {
		if (pl_strcmp(&tok[0], "SIP/2.0") != 0 || !status_code(tok[1], msg->scode))
			return RV_EBADMSG;
		msg->ver = tok[0];
		msg->reason = tok[2];
	}

	Scan sc;
	sc.msg = msg;
	// Set while the last line feed has been followed by nothing but CRs. The next byte then
	// decides: a blank folds the line, another LF ends the section, and any other byte starts a
	// new header.
	unsigned lf = 0;

	for (size_t i = 0; i < len; ++i) {
		const char *p = buf + i;
		const char c = *p;

		switch (c) {
		case ' ':
		case '\t':
			lf = 0; // a folded continuation when after a line end
			sc.esc = false;
			continue;
		case '\r':
			// CR never changes lf, so lines ending in CR LF and in a bare LF are handled alike.
			sc.esc = false;
			continue;
		case '\n':
			sc.esc = false;
			if (!lf) {
				lf = 1;
				continue;
			}
			// The empty line: end of the header section. A section
			// without any header line is no message.
			if (!sc.name_start)
				return RV_EBADMSG;
			if (int err = complete(sc, true, p))
				return err;
			*used = i + 1;
			return 0;
		default:
			break;
		}

		// A header line is completed only when the first byte of the next one shows that it was
		// not folded. With no header open, the section began with an empty line, which is
		// rejected.
		if (lf) {
			if (!sc.name_start)
				return RV_EBADMSG;
			if (int err = complete(sc, true, p))
				return err;
			sc.next_header();
			lf = 0;
		}

		if (!sc.have_name) {
			if (!sc.name_start)
				sc.name_start = p;
			if (c != ':') {
				// the rest of a run of name bytes
				size_t j = i + 1;
				while (j < len && buf[j] != ':' && !is_ws(buf[j]))
					++j;
				// The end moves with each run of name bytes, so blanks between name and colon are
				// left out: "Subject : x" has the name "Subject".
				sc.name_end = buf + j;
				// The loop's own increment then lands on the byte at j.
				i = j - 1;
				continue;
			}
			// A line that starts with a colon has no name.
			if (!sc.name_end)
				return RV_EBADMSG;
			sc.name = {sc.name_start, static_cast<size_t>(sc.name_end - sc.name_start)};
			sc.id = hdr_id(sc.name.p, sc.name.l);
			sc.comma = sc.id != SIP_HDR_NONE && kCommaById[static_cast<size_t>(sc.id)];
			sc.have_name = true;
			continue;
		}

		// For the headers in kCommaHeaders, a comma outside quotes ends one element and opens the
		// next, as if each had its own header line. In other headers it is an ordinary value byte.
		if (c == ',' && sc.comma && !sc.quote) {
			if (int err = complete(sc, false, p))
				return err;
			sc.split = true;
			// The next element starts at its first byte that is not white space. If another comma
			// or the line end comes first, complete records an empty element.
			sc.elem_start = nullptr;
			if (!sc.val_start)
				sc.val_start = p;
			sc.last = p + 1; // the whole value keeps its commas
			continue;
		}

		// The escape flag must be clear, because the byte after a backslash has to go through the
		// slower path below to reset it.
		if (sc.elem_start && !sc.esc && kPlain[static_cast<unsigned char>(c)]) {
			// Inside a value: skip the run of bytes that change no state.
			size_t j = i + 1;
			while (j < len && kPlain[static_cast<unsigned char>(buf[j])])
				++j;
			sc.last = buf + j;
			i = j - 1;
			continue;
		}

		if (!sc.elem_start) {
			sc.elem_start = p;
			if (!sc.val_start)
				sc.val_start = p;
			// A quote as the very first byte opens a quoted string here, because the branches
			// below are skipped for that byte.
			sc.quote = c == '"';
			sc.esc = false;
		} else if (sc.esc) {
			sc.esc = false;
		} else if (sc.quote && c == '\\') {
			sc.esc = true;
		} else if (c == '"') {
			sc.quote = !sc.quote;
		}
		sc.last = p + 1;
	}

	// Nothing is kept between attempts: the caller must decode again from the start line once more
	// bytes are there.
	return RV_ENODATA;
}

// Message tags come from a small per-thread store of random bytes, filled
// by one draw from the generator for many messages.
int draw_tag(uint64_t *tag)
{
	constexpr size_t kStore = 256;
	thread_local uint8_t store[kStore];
	thread_local size_t left = 0;

	// One fill of 256 bytes serves 32 tags. If the draw fails, left stays too small and the next
	// call tries again.
	if (left < sizeof(*tag)) {
		if (int err = rand_bytes(store, kStore))
			return err;
		left = kStore;
	}
	left -= sizeof(*tag);
	// Bytes are taken from the end of the store and wiped once copied, so a tag is neither handed
	// out twice nor left in memory here.
	std::memcpy(tag, store + left, sizeof(*tag));
	mem_secclean(store + left, sizeof(*tag));
	return 0;
}

// Goes through the headers with this id in message order, or backwards without fwd. With no
// handler the first hit is returned; otherwise the walk stops at the entry for which the handler
// returns true, and null means that none did.
const struct sip_hdr *walk(const struct sip_msg *msg, bool fwd, enum sip_hdrid id, sip_hdr_h *h, void *arg)
{
	if (!msg)
		return nullptr;
	const struct list *bucket = hash_list(msg->hdrht, bucket_key(id));
	if (!bucket)
		return nullptr;
	for (const struct le *le = fwd ? bucket->head : bucket->tail; le; le = fwd ? le->next : le->prev) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		// With 4096 possible ids and 32 buckets, a bucket may also hold headers of other ids.
		if (hdr->id != id)
			continue;
		if (!h || h(hdr, msg, arg))
			return hdr;
	}
	return nullptr;
}

} // namespace

enum sip_hdrid sip_hdr_id(const struct pl *name)
{
	return name ? hdr_id(name->p, name->l) : SIP_HDR_NONE;
}

// Decodes one message from the buffer's read position. RV_ENODATA asks for more bytes and
// RV_EBADMSG says that more would not help; msgp and the read position change only on success.
int sip_msg_decode(struct sip_msg **msgp, struct mbuf *mb)
{
	if (!msgp || !mb)
		return RV_EINVAL;

	const char *buf = reinterpret_cast<const char *>(mbuf_buf(mb));
	const size_t len = buf ? mbuf_get_left(mb) : 0;

	struct pl tok[3];
	const size_t slen = start_line(buf, len, tok);
	if (!slen)
		return len <= kStartLineMax ? RV_ENODATA : RV_EBADMSG;
	if (slen == SIZE_MAX)
		return RV_EBADMSG;

	// The size guess is based on everything after the start line, which may include a body.
	struct sip_msg *msg = msg_alloc(len - slen);
	if (!msg)
		return RV_ENOMEM;
	msg->tp = SIP_TRANSP_NONE;

	int err = draw_tag(&msg->tag);
	if (err) {
		mem_deref(msg);
		return err;
	}
	// This reference keeps the text behind all the header views alive, and the destructor gives it
	// back.
	msg->mb = static_cast<struct mbuf *>(mem_ref(mb));

	size_t used = 0;
	err = decode(msg, buf + slen, len - slen, tok, &used);
	if (err) {
		mem_deref(msg);
		return err;
	}

	// The read position now stands at the first body byte, just after the empty line.
	mb->pos += slen + used;
	*msgp = msg;
	return 0;
}

const struct sip_hdr *sip_msg_hdr(const struct sip_msg *msg, enum sip_hdrid id)
{
	return walk(msg, true, id, nullptr, nullptr);
}

const struct sip_hdr *sip_msg_hdr_apply(const struct sip_msg *msg, bool fwd, enum sip_hdrid id, sip_hdr_h *h, void *arg)
{
	return walk(msg, fwd, id, h, arg);
}

// Finds a header by its text, for names without an id of their own. The id only selects the
// bucket; length and letters decide, so a header sent in compact form is not found under its long
// name.
const struct sip_hdr *sip_msg_xhdr(const struct sip_msg *msg, const char *name)
{
	if (!msg || !name)
		return nullptr;

	const size_t nlen = std::strlen(name);
	const struct list *bucket = hash_list(msg->hdrht, bucket_key(hdr_id(name, nlen)));
	for (const struct le *le = bucket ? bucket->head : nullptr; le; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->name.l == nlen && pl_strcasecmp(&hdr->name, name) == 0)
			return hdr;
	}
	return nullptr;
}

// Counts elements, not header lines: a single "Allow: INVITE, ACK" counts as 2.
uint32_t sip_msg_hdr_count(const struct sip_msg *msg, enum sip_hdrid id)
{
	if (!msg)
		return 0;
	const struct list *bucket = hash_list(msg->hdrht, bucket_key(id));
	uint32_t n = 0;
	for (const struct le *le = bucket ? bucket->head : nullptr; le; le = le->next)
		n += static_cast<const struct sip_hdr *>(le->data)->id == id;
	return n;
}

// Compares whole elements without regard to case, so a value with parameters does not equal the
// bare word.
bool sip_msg_hdr_has_value(const struct sip_msg *msg, enum sip_hdrid id, const char *value)
{
	if (!msg || !value)
		return false;
	const struct list *bucket = hash_list(msg->hdrht, bucket_key(id));
	for (const struct le *le = bucket ? bucket->head : nullptr; le; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->id == id && pl_strcasecmp(&hdr->val, value) == 0)
			return true;
	}
	return false;
}

// Reads the body length strictly. RV_ENOENT means there is no such header, while RV_EBADMSG covers
// an empty value, a byte that is no digit, a number above 4294967295 and repeated headers that
// disagree.
int sip_msg_clen(const struct sip_msg *msg, size_t *lenp)
{
	if (!msg || !lenp)
		return RV_EINVAL;

	bool found = false;
	uint64_t len = 0;
	const struct list *bucket = hash_list(msg->hdrht, bucket_key(SIP_HDR_CONTENT_LENGTH));
	for (const struct le *le = bucket ? bucket->head : nullptr; le; le = le->next) {
		const auto *hdr = static_cast<const struct sip_hdr *>(le->data);
		if (hdr->id != SIP_HDR_CONTENT_LENGTH)
			continue;
		if (!hdr->val.l)
			return RV_EBADMSG;
		uint64_t v = 0;
		for (size_t i = 0; i < hdr->val.l; ++i) {
			const char c = hdr->val.p[i];
			if (c < '0' || c > '9')
				return RV_EBADMSG;
			v = v * 10 + static_cast<uint64_t>(c - '0');
			// Checking after each digit keeps v small enough that the next multiplication cannot
			// overflow 64 bits.
			if (v > UINT32_MAX)
				return RV_EBADMSG;
		}
		// Numbers are compared, not texts, so "10" and "010" agree.
		if (found && v != len)
			return RV_EBADMSG;
		found = true;
		len = v;
	}
	if (!found)
		return RV_ENOENT;
	*lenp = static_cast<size_t>(len);
	return 0;
}

// Decodes a single Via value. A transport other than the five named ones is no error and gives
// SIP_TRANSP_NONE.
int sip_via_decode(struct sip_via *via, const struct pl *pl)
{
	if (!via || !pl)
		return RV_EINVAL;
	if (!pl->p)
		return RV_ENOENT;

	struct pl caps[3];
	int err = via_match(pl, caps);
	if (err)
		return err;
	const struct pl &tp = caps[0], &sentby = caps[1], &params = caps[2];

	if (pl_strcmp(&tp, "UDP") == 0)
		via->tp = SIP_TRANSP_UDP;
	else if (pl_strcmp(&tp, "TCP") == 0)
		via->tp = SIP_TRANSP_TCP;
	else if (pl_strcmp(&tp, "TLS") == 0)
		via->tp = SIP_TRANSP_TLS;
	else if (pl_strcmp(&tp, "WS") == 0)
		via->tp = SIP_TRANSP_WS;
	else if (pl_strcmp(&tp, "WSS") == 0)
		via->tp = SIP_TRANSP_WSS;
	else
		via->tp = SIP_TRANSP_NONE;

	struct pl host, port = PL_INIT;
	if (!base_detail::split_hostport(&sentby, &host, &port))
		return RV_ENOENT;

	// A host name leaves an empty IPv4 address. Only digits and dots, or a
	// colon, can make a numeric one.
	bool colon = false, dotted = host.l > 0;
	for (size_t i = 0; i < host.l; ++i) {
		colon = colon || host.p[i] == ':';
		dotted = dotted && ((host.p[i] >= '0' && host.p[i] <= '9') || host.p[i] == '.');
	}
	if (!(colon || dotted) || sa_set(&via->addr, &host, 0))
		sa_init(&via->addr, AF_INET);
	if (pl_isset(&port))
		sa_set_port(&via->addr, static_cast<uint16_t>(pl_u32(&port)));

	via->sentby = sentby;
	via->params = params;
	// val must be set before the branch lookup, since part_decode uses it to recognise a Via that
	// lacks only its branch.
	via->val = *pl;

	// Without a branch this returns RV_ENOENT although all the other fields are filled in.
	return param_value(&via->params, "branch", &via->branch);
}
