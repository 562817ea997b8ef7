// SIP message decoding: ours against oSIP2 (osip_message_parse) and
// sofia-sip (msg_make with the default SIP class) on the same corpus of
// typical messages, each reading the same fields: topmost Via branch, From
// and To tags, CSeq, Call-ID, the first Contact URI and Content-Length.
// Prints time and heap allocations per message as ratios.
#include "bench_check.h"
#include <base/mbuf.h>
#include <base/mem.h>
#include <base/sip/msg.h>

#include <osipparser2/osip_parser.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_parser.h>
#include <sofia-sip/url.h>

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Heap allocation counter: malloc and friends forward to the next
// definition (the C library's) and only count. While dlsym itself needs
// memory, a small static arena serves it.
namespace {

// Counts calls to malloc, calloc and realloc for the whole process; free is not counted. Relaxed
// order is enough because only the total is read and no other data depends on it.
std::atomic<uint64_t> g_allocs{0};

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);

// These stay null until resolve() runs, and the wrappers use that as their test. They need no
// constructor, which matters because malloc can be called before the dynamic initialisation of
// this program's globals.
malloc_fn g_malloc;
calloc_fn g_calloc;
realloc_fn g_realloc;
free_fn g_free;

// Aligned to 16 bytes because its blocks stand in for malloc results. Space is handed out from the
// front and not reclaimed.
alignas(16) char g_arena[8192];
size_t g_arena_used;
bool g_resolving;

// realloc and free use this to recognise blocks that the C library did not allocate and must not
// be given.
bool in_arena(const void *p)
{
	return p >= g_arena && p < g_arena + sizeof(g_arena);
}

// Rounds each size up to a multiple of 16 so that the next block stays aligned: 1 and 16 take 16
// bytes, 17 takes 32. Returns null when the rest of the arena is too small, as malloc would.
void *arena_alloc(size_t n)
{
	n = (n + 15) & ~size_t{15};
	if (g_arena_used + n > sizeof(g_arena))
		return nullptr;
	void *p = g_arena + g_arena_used;
	g_arena_used += n;
	return p;
}

// RTLD_NEXT finds the definition that comes after this program's own in the search order, so the
// wrappers do not find themselves.
void resolve()
{
	// Has to be set before the first dlsym. If dlsym allocates, the wrapper sees the flag and uses
	// the arena; without it the wrapper would call resolve() again and recurse without end.
	g_resolving = true;
	g_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
	g_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
	g_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
	g_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
	g_resolving = false;
	// With any of the four missing, the wrappers would later call through a null pointer, so the
	// program stops here.
	if (!g_malloc || !g_calloc || !g_realloc || !g_free)
		std::abort();
}

} // namespace

extern "C" {

// Having the C library's name and linkage, this takes over allocation for the program and for the
// shared libraries it loads, so the parsers are counted without being changed.
void *malloc(size_t n)
{
	if (!g_malloc) {
		// Only a request made from inside resolve() gets here with the flag set. It is served from
		// the arena and not counted.
		if (g_resolving)
			return arena_alloc(n);
		resolve();
	}
	g_allocs.fetch_add(1, std::memory_order_relaxed);
	return g_malloc(n);
}

void *calloc(size_t n, size_t size)
{
	if (!g_calloc) {
		if (g_resolving) {
			// The block is cleared explicitly since callers of calloc rely on zeroed memory,
			// whatever the allocator behind it.
			void *p = arena_alloc(n * size);
			if (p)
				std::memset(p, 0, n * size);
			return p;
		}
		resolve();
	}
	g_allocs.fetch_add(1, std::memory_order_relaxed);
	return g_calloc(n, size);
}

// A null pointer is not in the arena, so it is passed on and behaves like malloc, as the standard
// asks.
void *realloc(void *p, size_t n)
{
	if (!g_realloc)
		resolve();
	// The C library does not know arena blocks and could not resize one. The data moves to a new
	// block instead, which malloc counts; the old arena space is simply left behind.
	if (in_arena(p)) {
		void *q = malloc(n);
		if (q)
			std::memcpy(q, p, n);
		return q;
	}
	g_allocs.fetch_add(1, std::memory_order_relaxed);
	return g_realloc(p, n);
}

void free(void *p)
{
	// Arena blocks have to be dropped here, as the C library's free would treat them as corrupt
	// pointers.
	if (!p || in_arena(p))
		return;
	if (!g_free)
		resolve();
	g_free(p);
}

} // extern "C"

namespace {

// Lets the headers below be written with plain newlines: "a\n" becomes "a\r\n". Text that already
// has CRLF would end up with a doubled CR, so it must not be passed through here.
std::string crlf(const std::string &s)
{
	std::string out;
	for (char c : s) {
		if (c == '\n')
			out += '\r';
		out += c;
	}
	return out;
}

// Message with its body: Content-Length is filled in.
std::string with_body(const std::string &head, const std::string &body)
{
	// Only the head is converted, because the bodies are already written with CRLF. The head has
	// to end in a newline, or Content-Length would run into its last header. An empty body gives
	// Content-Length: 0.
	return crlf(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Five messages: a REGISTER, an INVITE with SDP, the 200 to it, a NOTIFY with an XML body and the
// 200 to the REGISTER. A new one needs at least a Via, From, To, CSeq, Call-ID and Contact, since
// the parsers below abort when one of these is absent.
std::vector<std::string> make_corpus()
{
	std::vector<std::string> c;

	// The To header has no tag here, nor in the INVITE, so these two also check that the parsers
	// treat a missing tag alike.
	c.push_back(with_body(
		"REGISTER sip:registrar.example.com SIP/2.0\n"
		"Via: SIP/2.0/TCP 198.51.100.23:52814;rport;branch=z9hG4bKPj5d8b0c1e6a7f4e7fa3a0c2b5d9e1f307;alias\n"
		"Max-Forwards: 70\n"
		"From: \"Alice Example\" <sip:alice@example.com>;tag=6e0a3b9c4f8d4c1aa1b2c3d4e5f60718\n"
		"To: \"Alice Example\" <sip:alice@example.com>\n"
		"Call-ID: 3f1c8a2e-7b5d-4e9a-9c0f-1a2b3c4d5e6f\n"
		"CSeq: 48213 REGISTER\n"
		"User-Agent: Rovuzo/1.0 (x86_64/Linux)\n"
		"Contact: <sip:alice@198.51.100.23:52814;transport=tcp;ob>;reg-id=1;"
		"+sip.instance=\"<urn:uuid:1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d>\";expires=600\n"
		"Expires: 600\n"
		"Allow: INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, MESSAGE, OPTIONS, INFO, SUBSCRIBE, UPDATE, PRACK\n"
		"Supported: gruu, outbound, path, replaces, 100rel, timer\n"
		"Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"6523c9f50000a1b2c3d4e5f6\", "
		"uri=\"sip:registrar.example.com\", response=\"1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f\", algorithm=MD5, "
		"cnonce=\"0123456789abcdef\", qop=auth, nc=00000002\n",
		""));

	const std::string sdp =
		"v=0\r\n"
		"o=- 3896419502 3896419502 IN IP4 198.51.100.23\r\n"
		"s=Rovuzo\r\n"
		"c=IN IP4 198.51.100.23\r\n"
		"t=0 0\r\n"
		"m=audio 40000 RTP/AVP 111 9 0 8 101\r\n"
		"a=rtpmap:111 opus/48000/2\r\n"
		"a=fmtp:111 useinbandfec=1;stereo=0;maxplaybackrate=48000\r\n"
		"a=rtpmap:9 G722/8000\r\n"
		"a=rtpmap:0 PCMU/8000\r\n"
		"a=rtpmap:8 PCMA/8000\r\n"
		"a=rtpmap:101 telephone-event/8000\r\n"
		"a=fmtp:101 0-16\r\n"
		"a=ptime:20\r\n"
		"a=sendrecv\r\n"
		"a=rtcp:40001\r\n"
		"a=ice-ufrag:8hhY\r\n"
		"a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
		"a=candidate:1 1 UDP 2130706431 198.51.100.23 40000 typ host\r\n"
		"a=candidate:2 1 UDP 1694498815 203.0.113.7 61234 typ srflx raddr 198.51.100.23 rport 40000\r\n";

	// Three Via headers, of which only the topmost is read: the expected branch is
	// z9hG4bK2d4790.1, not that of the client at the bottom.
	c.push_back(with_body(
		"INVITE sip:bob@biloxi.example.com SIP/2.0\n"
		"Via: SIP/2.0/TLS proxy2.example.net:5061;branch=z9hG4bK2d4790.1\n"
		"Via: SIP/2.0/TLS proxy1.example.com:5061;branch=z9hG4bK721e418c4.1;received=192.0.2.111\n"
		"Via: SIP/2.0/TLS 198.51.100.23:52815;rport=52815;branch=z9hG4bKPj0c4b5a3e6f;alias\n"
		"Record-Route: <sip:proxy2.example.net;transport=tls;lr>\n"
		"Record-Route: <sip:proxy1.example.com;transport=tls;lr>\n"
		"Max-Forwards: 68\n"
		"From: \"Alice Example\" <sip:alice@example.com>;tag=9fxced76sl\n"
		"To: <sip:bob@biloxi.example.com>\n"
		"Call-ID: 8a7b6c5d-4e3f-2a1b-0c9d-8e7f6a5b4c3d\n"
		"CSeq: 1 INVITE\n"
		"Contact: <sip:alice@198.51.100.23:52815;transport=tls;ob>\n"
		"Allow: INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, MESSAGE, OPTIONS, INFO, SUBSCRIBE, UPDATE, PRACK\n"
		"Supported: replaces, 100rel, timer, norefersub\n"
		"Session-Expires: 1800\n"
		"Min-SE: 90\n"
		"User-Agent: Rovuzo/1.0 (x86_64/Linux)\n"
		"P-Asserted-Identity: \"Alice Example\" <sip:alice@example.com>\n"
		"Content-Type: application/sdp\n",
		sdp));

	// Answers the INVITE above with the same Via list and the same SDP, but with a To tag, so both
	// tags are filled.
	c.push_back(
		with_body("SIP/2.0 200 OK\n"
			  "Via: SIP/2.0/TLS proxy2.example.net:5061;branch=z9hG4bK2d4790.1\n"
			  "Via: SIP/2.0/TLS proxy1.example.com:5061;branch=z9hG4bK721e418c4.1;received=192.0.2.111\n"
			  "Via: SIP/2.0/TLS 198.51.100.23:52815;rport=52815;branch=z9hG4bKPj0c4b5a3e6f;alias\n"
			  "Record-Route: <sip:proxy2.example.net;transport=tls;lr>\n"
			  "Record-Route: <sip:proxy1.example.com;transport=tls;lr>\n"
			  "From: \"Alice Example\" <sip:alice@example.com>;tag=9fxced76sl\n"
			  "To: <sip:bob@biloxi.example.com>;tag=314159\n"
			  "Call-ID: 8a7b6c5d-4e3f-2a1b-0c9d-8e7f6a5b4c3d\n"
			  "CSeq: 1 INVITE\n"
			  "Contact: \"Bob\" <sip:bob@192.0.2.4:5061;transport=tls>\n"
			  "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE\n"
			  "Supported: replaces, timer\n"
			  "Require: timer\n"
			  "Session-Expires: 1800;refresher=uac\n"
			  "Server: ExampleSwitch 4.2\n"
			  "Content-Type: application/sdp\n",
			sdp));

	std::string xml = "<?xml version=\"1.0\"?>\r\n"
			  "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"7\" state=\"full\" "
			  "entity=\"sip:carol@example.com\">\r\n";
	// Ten dialog entries bring this body to about three kilobytes, the largest in the corpus,
	// which shows whether a parser's cost grows with a body it need not interpret.
	for (int i = 0; i < 10; ++i) {
		xml += "  <dialog id=\"as7d900as8-" + std::to_string(i) +
		       "\" call-id=\"a84b4c76e66710\" local-tag=\"1928301774\" remote-tag=\"456887766\" "
		       "direction=\"initiator\">\r\n"
		       "    <state>confirmed</state>\r\n"
		       "    <local><identity display=\"Carol\">sip:carol@example.com</identity></local>\r\n"
		       "    <remote><identity>sip:dave@example.org</identity></remote>\r\n"
		       "  </dialog>\r\n";
	}
	xml += "</dialog-info>\r\n";

	c.push_back(with_body("NOTIFY sip:alice@198.51.100.23:52814;transport=tcp;ob SIP/2.0\n"
			      "Via: SIP/2.0/TCP 192.0.2.10:5060;branch=z9hG4bK-524287-1---a7f2e1d09c8b\n"
			      "Max-Forwards: 70\n"
			      "From: <sip:carol@example.com>;tag=b4c2a1f0\n"
			      "To: <sip:alice@example.com>;tag=6e0a3b9c\n"
			      "Call-ID: 55d3c1a0-9f8e-4d7c-b6a5-4f3e2d1c0b9a\n"
			      "CSeq: 1207 NOTIFY\n"
			      "Contact: <sip:192.0.2.10:5060;transport=tcp>\n"
			      "Event: dialog\n"
			      "Subscription-State: active;expires=3580\n"
			      "Content-Type: application/dialog-info+xml\n",
		xml));

	c.push_back(with_body("SIP/2.0 200 OK\n"
			      "Via: SIP/2.0/TCP 198.51.100.23:52814;rport=52814;received=203.0.113.7;"
			      "branch=z9hG4bKPj5d8b0c1e6a7f4e7fa3a0c2b5d9e1f307;alias\n"
			      "From: \"Alice Example\" <sip:alice@example.com>;tag=6e0a3b9c4f8d4c1aa1b2c3d4e5f60718\n"
			      "To: \"Alice Example\" <sip:alice@example.com>;tag=as5e3c2a1b\n"
			      "Call-ID: 3f1c8a2e-7b5d-4e9a-9c0f-1a2b3c4d5e6f\n"
			      "CSeq: 48213 REGISTER\n"
			      "Contact: <sip:alice@198.51.100.23:52814;transport=tcp;ob>;reg-id=1;"
			      "+sip.instance=\"<urn:uuid:1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d>\";expires=600, "
			      "<sip:alice@192.0.2.77:5060>;expires=120\n"
			      "Path: <sip:edge.example.com;lr;ob>\n"
			      "Service-Route: <sip:core.example.com;lr;orig>\n"
			      "Require: outbound\n"
			      "Supported: outbound, path, gruu\n"
			      "Date: Mon, 02 Sep 2024 10:00:00 GMT\n"
			      "Server: ExampleRegistrar 3.1\n",
		""));

	return c;
}

// The fields every parser reads, for checking that all agree.
struct Fields {
	// Owned strings, because what the parsers hand out no longer exists once their message is
	// released.
	std::string branch, ftag, ttag, callid, cuser, chost, cmet;
	uint32_t cseq = 0;
	size_t clen = 0;

	// Compares member by member, so a new member is covered by the agreement check in main without
	// further code.
	bool operator==(const Fields &) const = default;
};

// The text is a pointer with a length and need not end in a zero byte, so the length decides. A
// null pointer gives an empty string.
std::string s(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// Maps null to an empty string, so a tag that oSIP2 or sofia-sip reports as null equals one that
// our decoder leaves unset.
std::string s(const char *p)
{
	return p ? std::string(p) : std::string();
}

// Ours: decode, then the fields (the Contact URI through the address
// decoder, Content-Length through the framing reader).
struct Ours {
	// One buffer per corpus message at the same index, owned here and released in the destructor.
	std::vector<struct mbuf *> mbs;

	explicit Ours(const std::vector<std::string> &corpus)
	{
		// Copying happens once at construction, so parse() measures decoding and not the filling
		// of buffers.
		for (const auto &m : corpus) {
			struct mbuf *mb = mbuf_alloc(m.size());
			bench_check(mbuf_write_mem(mb, m.data(), m.size()));
			mbs.push_back(mb);
		}
	}
	~Ours()
	{
		for (auto *mb : mbs)
			mem_deref(mb);
	}

	// Decodes message i and passes its fields to use while the message still exists. The callback
	// must not keep the arguments: msg is released right after it returns. Any failure aborts, as
	// a parser that skips work would make the comparison meaningless.
	template <typename F>
	void parse(size_t i, F &&use)
	{
		struct mbuf *mb = mbs[i];
		// The buffer is decoded again in each round, so reading has to restart at its beginning.
		mb->pos = 0;
		struct sip_msg *msg = nullptr;
		if (sip_msg_decode(&msg, mb))
			std::abort();
		// The fields from the Via, From, To and CSeq come ready with the decoded message; the
		// Contact is only a raw header value and needs this further step, which is therefore part
		// of the measured work.
		struct sip_addr contact {};
		const struct sip_hdr *ch = sip_msg_hdr(msg, SIP_HDR_CONTACT);
		if (!ch || sip_addr_decode(&contact, &ch->val))
			std::abort();
		size_t clen = 0;
		if (sip_msg_clen(msg, &clen))
			std::abort();
		// The other two parsers pass their values in this same order, and the lambdas in the
		// fields() methods depend on it.
		use(msg->via.branch, msg->from.tag, msg->to.tag, msg->cseq.num, msg->cseq.met, msg->callid,
			contact.uri.user, contact.uri.host, clen);
		mem_deref(msg);
	}

	Fields fields(size_t i)
	{
		Fields f;
		parse(i, [&](const pl &br, const pl &ft, const pl &tt, uint32_t cs, const pl &met, const pl &cid,
				 const pl &cu, const pl &chost, size_t clen) {
			// The initialisers follow the member order of Fields, not the argument order: the
			// method comes after the contact host, and the CSeq number after the method.
			f = {s(br), s(ft), s(tt), s(cid), s(cu), s(chost), s(met), cs, clen};
		});
		return f;
	}
};

struct Osip {
	// Only a reference, so the vector has to outlive this object; the static one from corpus()
	// does.
	const std::vector<std::string> &corpus;

	template <typename F>
	void parse(size_t i, F &&use)
	{
		osip_message_t *m = nullptr;
		// The message has to be initialised before it can be parsed, and a failed first call keeps
		// the second from running.
		if (osip_message_init(&m) || osip_message_parse(m, corpus[i].data(), corpus[i].size()))
			std::abort();
		osip_via_t *via = nullptr;
		osip_generic_param_t *branch = nullptr, *ftag = nullptr, *ttag = nullptr;
		osip_contact_t *contact = nullptr;
		// The result is the position found, or negative when there is no such header, so zero is a
		// success here.
		if (osip_message_get_via(m, 0, &via) < 0 || !via)
			std::abort();
		// The three lookups are not checked, because a parameter may be missing. The pointers
		// start as null and then stay so, which the call to use below turns into null values.
		osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch);
		osip_from_get_tag(m->from, &ftag);
		osip_to_get_tag(m->to, &ttag);
		if (osip_message_get_contact(m, 0, &contact) < 0 || !contact || !contact->url || !m->cseq ||
			!m->call_id)
			std::abort();
		osip_content_length_t *cl = osip_message_get_content_length(m);
		// oSIP2 keeps numbers as text, so converting this and the CSeq number belongs to reading
		// the same fields as the others. A missing header counts as 0.
		const size_t clen = cl && cl->value ? std::strtoul(cl->value, nullptr, 10) : 0;
		use(branch ? branch->gvalue : nullptr, ftag ? ftag->gvalue : nullptr, ttag ? ttag->gvalue : nullptr,
			static_cast<uint32_t>(std::strtoul(m->cseq->number, nullptr, 10)), m->cseq->method,
			osip_call_id_get_number(m->call_id), contact->url->username, contact->url->host, clen);
		osip_message_free(m);
	}

	Fields fields(size_t i)
	{
		Fields f;
		parse(i, [&](const char *br, const char *ft, const char *tt, uint32_t cs, const char *met,
				 const char *cid, const char *cu, const char *ch, size_t clen) {
			f = {s(br), s(ft), s(tt), s(cid), s(cu), s(ch), s(met), cs, clen};
		});
		return f;
	}
};

struct Sofia {
	const std::vector<std::string> &corpus;

	template <typename F>
	void parse(size_t i, F &&use)
	{
		// Makes and parses the message in one step with sofia-sip's default SIP class.
		msg_t *msg =
			msg_make(sip_default_mclass(), 0, corpus[i].data(), static_cast<ssize_t>(corpus[i].size()));
		if (!msg)
			std::abort();
		// A view into msg rather than a separate object, so it ends with msg_destroy and needs no
		// release of its own.
		sip_t *sip = sip_object(msg);
		// A header that could not be parsed may just be absent from the structure while the
		// message exists, so each pointer used below is checked first. Content-Length may be
		// missing and then counts as 0.
		if (!sip || !sip->sip_via || !sip->sip_from || !sip->sip_to || !sip->sip_cseq || !sip->sip_call_id ||
			!sip->sip_contact)
			std::abort();
		const size_t clen = sip->sip_content_length ? sip->sip_content_length->l_length : 0;
		use(sip->sip_via->v_branch, sip->sip_from->a_tag, sip->sip_to->a_tag, sip->sip_cseq->cs_seq,
			sip->sip_cseq->cs_method_name, sip->sip_call_id->i_id, sip->sip_contact->m_url->url_user,
			sip->sip_contact->m_url->url_host, clen);
		msg_destroy(msg);
	}

	Fields fields(size_t i)
	{
		Fields f;
		parse(i, [&](const char *br, const char *ft, const char *tt, uint32_t cs, const char *met,
				 const char *cid, const char *cu, const char *ch, size_t clen) {
			f = {s(br), s(ft), s(tt), s(cid), s(cu), s(ch), s(met), cs, clen};
		});
		return f;
	}
};

// Built once and shared by the benchmarks, the agreement check and the reporter. The parsers are
// constructed from it, so it exists before any allocation is counted.
const std::vector<std::string> &corpus()
{
	static const std::vector<std::string> c = make_corpus();
	return c;
}

// Allocations per message, counted outside the timed loops.
std::map<std::string, double> g_allocs_per_msg;

// Takes the difference of the process-wide counter around 20 passes over the corpus. With five
// messages that is 100 parses, so 350 allocations give 3.5 per message. The callback ignores its
// arguments and adds none.
template <typename P>
double count_allocs(P &p)
{
	constexpr int kRounds = 20;
	const uint64_t before = g_allocs.load();
	for (int r = 0; r < kRounds; ++r) {
		for (size_t i = 0; i < corpus().size(); ++i)
			p.parse(i, [](auto &&...) {});
	}
	return static_cast<double>(g_allocs.load() - before) / (kRounds * static_cast<double>(corpus().size()));
}

template <typename P>
void run(benchmark::State &state, P &p, const char *name)
{
	const size_t n = corpus().size();
	// Counted before the timed loop and stored by name for the reporter. The library may call a
	// benchmark more than once, and each call simply overwrites the entry.
	g_allocs_per_msg[name] = count_allocs(p);

	size_t bytes = 0;
	for (const auto &m : corpus())
		bytes += m.size();

	for (auto _ : state) {
		for (size_t i = 0; i < n; ++i) {
			// Marking each field as used keeps the compiler from dropping the work of reading it.
			p.parse(i, [](auto &&...args) { (benchmark::DoNotOptimize(args), ...); });
		}
	}
	// An iteration covers the whole corpus, so items are messages and the byte count is the corpus
	// size times the iterations.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	state.counters["allocs/msg"] = g_allocs_per_msg[name];
}

void BM_SipMsgDecode(benchmark::State &state)
{
	// Built before run() starts, so the copies into buffers count neither as time nor as
	// allocations per message.
	Ours p(corpus());
	run(state, p, "ours");
}

void BM_OsipMessageParse(benchmark::State &state)
{
	Osip p{corpus()};
	run(state, p, "osip");
}

void BM_SofiaMsgMake(benchmark::State &state)
{
	Sofia p{corpus()};
	run(state, p, "sofia");
}

BENCHMARK(BM_SipMsgDecode);
BENCHMARK(BM_OsipMessageParse);
BENCHMARK(BM_SofiaMsgMake);

// Gathers the runs while the table is printed, because the summary needs all three benchmarks and
// can only be made once they are done.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto &r : runs)
			medians_.add(r);
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		const double n = static_cast<double>(corpus().size());
		// The median time is for one iteration over the corpus; dividing by its size gives seconds
		// per message. With 10 us for five messages that is 2 us, printed as 500000 messages/s.
		const double ours = medians_.time("BM_SipMsgDecode") / n;
		const double a_ours = g_allocs_per_msg["ours"];
		std::printf("SIP message decode of %zu messages (%zu..%zu bytes), fields read by all three, medians of "
			    "%zu runs:\n",
			corpus().size(), min_size(), max_size(), medians_.runs("BM_SipMsgDecode"));
		// The first string has to match the registered benchmark name and the second the name
		// passed to run(), or the lookups find nothing.
		for (const auto &[bm, key, label] :
			{std::tuple{"BM_OsipMessageParse", "osip", "oSIP2 osip_message_parse"},
				std::tuple{"BM_SofiaMsgMake", "sofia", "sofia-sip msg_make"}}) {
			const double theirs = medians_.time(bm) / n;
			// A benchmark left out by a filter has no time, and its comparison is dropped instead
			// of dividing by zero.
			if (ours <= 0 || theirs <= 0)
				continue;
			// The two ratios are inverses: with 2 us for ours and 6 us for theirs, the speed ratio
			// is 3.000 and the time ratio 0.333. The allocation ratio is printed as 0 when theirs
			// has no allocations.
			std::printf(
				"  vs %s: messages/s %.0f vs %.0f, speed ratio %.3f (ours / theirs), time ratio %.3f; "
				"allocations/message %.1f vs %.1f, ratio %.3f\n",
				label, 1.0 / ours, 1.0 / theirs, theirs / ours, ours / theirs, a_ours,
				g_allocs_per_msg[key],
				g_allocs_per_msg[key] > 0 ? a_ours / g_allocs_per_msg[key] : 0.0);
		}
	}

private:
	static size_t min_size()
	{
		// Starts at the largest value so that the first message always replaces it.
		size_t m = SIZE_MAX;
		for (const auto &c : corpus())
			m = std::min(m, c.size());
		return m;
	}
	static size_t max_size()
	{
		size_t m = 0;
		for (const auto &c : corpus())
			m = std::max(m, c.size());
		return m;
	}

	bench::Medians medians_;
};

} // namespace

int main(int argc, char **argv)
{
	// oSIP2 sets up its parser tables here, which has to happen before the first
	// osip_message_parse.
	parser_init();

	// All three must read the same values before any of them is timed.
	{
		Ours o(corpus());
		Osip os{corpus()};
		Sofia so{corpus()};
		for (size_t i = 0; i < corpus().size(); ++i) {
			const Fields a = o.fields(i), b = os.fields(i), c = so.fields(i);
			// Ours is compared with each of the others, which also settles that those two agree.
			// On a mismatch the three readings are printed and nothing is timed, since the parsers
			// would not be doing the same work.
			if (!(a == b) || !(a == c)) {
				std::fprintf(stderr,
					"message %zu: parsers disagree\n  ours: %s %s %s %u %s %s %s@%s %zu\n"
					"  osip: %s %s %s %u %s %s %s@%s %zu\n  sofia: %s %s %s %u %s %s %s@%s %zu\n",
					i, a.branch.c_str(), a.ftag.c_str(), a.ttag.c_str(), a.cseq, a.cmet.c_str(),
					a.callid.c_str(), a.cuser.c_str(), a.chost.c_str(), a.clen, b.branch.c_str(),
					b.ftag.c_str(), b.ttag.c_str(), b.cseq, b.cmet.c_str(), b.callid.c_str(),
					b.cuser.c_str(), b.chost.c_str(), b.clen, c.branch.c_str(), c.ftag.c_str(),
					c.ttag.c_str(), c.cseq, c.cmet.c_str(), c.callid.c_str(), c.cuser.c_str(),
					c.chost.c_str(), c.clen);
				return 1;
			}
		}
	}

	// The list carries one entry past the real arguments, so argc leaves it out. The vector must
	// stay alive while argv points into it.
	std::vector<char *> args = bench::withRepetitions(argc, argv);
	argc = static_cast<int>(args.size()) - 1;
	argv = args.data();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
