// HTTP message decoding, header look-up and the chunked decoder.
#include <base/errnum.h>
#include <base/http.h>
#include <base/mbuf.h>
#include <base/mem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A field that was not set has a null pointer and comes out as "", the same as an empty one, so
// the tables need a single notation for both.
std::string str(const struct pl &pl)
{
	return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// The caller releases the buffer. The extra byte keeps the allocation above zero for empty text,
// and the position is set back because writing moved it to the end.
struct mbuf *buf_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size() + 1);
	EXPECT_EQ(0, mbuf_write_mem(mb, s.data(), s.size()));
	mb->pos = 0;
	return mb;
}

// Decodes text; keeps buffer and message for inspection.
struct Decoded {
	struct mbuf *mb = nullptr;
	struct http_msg *msg = nullptr;
	int err = 0;

	Decoded(const std::string &text, bool req)
	{
		mb = buf_of(text);
		err = http_msg_decode(&msg, mb, req);
	}
	~Decoded()
	{
		mem_deref(msg);
		mem_deref(mb);
	}
	// Lists the entries in list order as "name=value". A header split at its commas appears once
	// for each value.
	std::vector<std::string> headers() const
	{
		std::vector<std::string> v;
		for (struct le *le = list_head(&msg->hdrl); le; le = le->next) {
			const auto *h = static_cast<const struct http_hdr *>(le->data);
			v.push_back(str(h->name) + "=" + str(h->val));
		}
		return v;
	}
};

} // namespace

TEST(HttpHdrId, KnownIdsAndExtensions)
{
	// Letter case does not matter. Names beginning with "x-" and the empty name give
	// HTTP_HDR_NONE, yet other unknown names get an id too, so a different result does not prove
	// that the header is a known one.
	struct {
		const char *name;
		int32_t id;
	} cases[] = {
		{"Content-Type", HTTP_HDR_CONTENT_TYPE},
		{"content-length", HTTP_HDR_CONTENT_LENGTH},
		{"CONNECTION", HTTP_HDR_CONNECTION},
		{"Transfer-Encoding", HTTP_HDR_TRANSFER_ENCODING},
		{"Upgrade", HTTP_HDR_UPGRADE},
		{"Sec-WebSocket-Protocol", HTTP_HDR_SEC_WEBSOCKET_PROTOCOL},
		{"Sec-WebSocket-Version", HTTP_HDR_SEC_WEBSOCKET_VERSION},
		{"Sec-WebSocket-Extensions", HTTP_HDR_SEC_WEBSOCKET_EXTENSIONS},
		{"X-Custom", HTTP_HDR_NONE},
		{"x-other", HTTP_HDR_NONE},
		{"", HTTP_HDR_NONE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const struct pl n = {c.name, strlen(c.name)};
		EXPECT_EQ(c.id, http_hdr_id(&n));
	}
	// One-byte names are hashed like any other (no compact forms).
	const struct pl x = PL("x");
	EXPECT_NE(HTTP_HDR_NONE, http_hdr_id(&x));
}

TEST(HttpMsgDecode, StatusLines)
{
	// RV_ENODATA means that the text may still become valid with more bytes; RV_EBADMSG means that
	// it cannot. Empty lines before the start line, bare line feeds and extra spaces before the
	// reason are accepted. scode has 16 bits, so 70000 is stored as 70000 - 65536 = 4464.
	struct {
		const char *text;
		int err;
		const char *ver;
		uint16_t scode;
		const char *reason;
	} cases[] = {
		{"HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "1.1", 101, "Switching Protocols"},
		{"HTTP/1.1 200\r\n\r\n", 0, "1.1", 200, ""},
		{"HTTP/1.0 404   Not Found\n\n", 0, "1.0", 404, "Not Found"},
		{"\r\n\r\nhttp/1.1 204 No Content\r\n\r\n", 0, "1.1", 204, "No Content"},
		{"HTTP/1.1 70000 Big\r\n\r\n", 0, "1.1", 4464, "Big"},
		{"HTTP/1.1 abc Bad\r\n\r\n", RV_EBADMSG, "", 0, ""},
		{"HTTP/ 200 OK\r\n\r\n", RV_EBADMSG, "", 0, ""},
		{"FTP/1.1 200 OK\r\n\r\n", RV_EBADMSG, "", 0, ""},
		{"HTTP/1.1 200 OK\r\n", RV_ENODATA, "", 0, ""},
		{"HTTP/1.1 200 OK", RV_ENODATA, "", 0, ""},
		{"\r\n\r\n", RV_ENODATA, "", 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Decoded d(c.text, false);
		ASSERT_EQ(c.err, d.err);
		if (c.err)
			continue;
		EXPECT_EQ(c.ver, str(d.msg->ver));
		EXPECT_EQ(c.scode, d.msg->scode);
		EXPECT_EQ(c.reason, str(d.msg->reason));
		// Without a body the decoder has to stop right behind the blank line, which is the end of
		// the buffer here.
		EXPECT_EQ(d.mb->end, d.mb->pos);
	}
}

TEST(HttpMsgDecode, RequestLines)
{
	// The path ends at the question mark, and prm keeps that mark: "/?" gives "/" and "?". The
	// method keeps its letter case but takes no digits, and a second space before the path is an
	// error.
	struct {
		const char *text;
		int err;
		const char *met, *path, *prm, *ver;
	} cases[] = {
		{"GET /index.html HTTP/1.1\r\n\r\n", 0, "GET", "/index.html", "", "1.1"},
		{"GET /a/b?x=1&y=2 HTTP/1.1\r\n\r\n", 0, "GET", "/a/b", "?x=1&y=2", "1.1"},
		{"post /? HTTP/1.0\r\n\r\n", 0, "post", "/", "?", "1.0"},
		{"GET ?x HTTP/1.1\r\n\r\n", RV_EBADMSG, "", "", "", ""},
		{"G3T / HTTP/1.1\r\n\r\n", RV_EBADMSG, "", "", "", ""},
		{"GET / FTP/1.1\r\n\r\n", RV_EBADMSG, "", "", "", ""},
		{"GET /\r\n\r\n", RV_EBADMSG, "", "", "", ""},
		{"GET  / HTTP/1.1\r\n\r\n", RV_EBADMSG, "", "", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Decoded d(c.text, true);
		ASSERT_EQ(c.err, d.err);
		if (c.err)
			continue;
		EXPECT_EQ(c.met, str(d.msg->met));
		EXPECT_EQ(c.path, str(d.msg->path));
		EXPECT_EQ(c.prm, str(d.msg->prm));
		EXPECT_EQ(c.ver, str(d.msg->ver));
	}

	// A response is not a request, nor the other way round.
	EXPECT_EQ(RV_EBADMSG, Decoded("HTTP/1.1 200 OK\r\n\r\n", true).err);
	EXPECT_EQ(RV_EBADMSG, Decoded("GET / HTTP/1.1\r\n\r\n", false).err);
}

TEST(HttpMsgDecode, LongStartLineWithoutEnd)
{
	// An unfinished start line is worth waiting for only up to a limit. At 5 + 8000 bytes the
	// decoder still asks for more; at 5 + 9000 it gives up, so a peer cannot make the buffer grow
	// without end.
	EXPECT_EQ(RV_ENODATA, Decoded("GET /" + std::string(8000, 'a'), true).err);
	EXPECT_EQ(RV_EBADMSG, Decoded("GET /" + std::string(9000, 'a'), true).err);
}

TEST(HttpMsgDecode, HeaderSection)
{
	// Connection and Accept are split at commas outside quotes, while Server stays whole. Space
	// around name and value is dropped, a folded line keeps its line break inside the value, and
	// an empty value still makes an entry. A Content-Type without a slash fails the whole message.
	struct {
		const char *text;
		int err;
		std::vector<std::string> hdrs;
	} cases[] = {
		{"HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n\r\n", 0,
			{"Connection=keep-alive", "Connection=Upgrade"}},
		{"HTTP/1.1 200 OK\r\nServer: a, b\r\n\r\n", 0, {"Server=a, b"}},
		{"HTTP/1.1 200 OK\r\nAccept: \"a,b\", c\r\n\r\n", 0, {"Accept=\"a,b\"", "Accept=c"}},
		{"HTTP/1.1 200 OK\r\nX-A: 1  \r\nx-b :2\r\n\r\n", 0, {"X-A=1", "x-b=2"}},
		{"HTTP/1.1 200 OK\r\nFolded: one\r\n two\r\n\r\n", 0, {"Folded=one\r\n two"}},
		{"HTTP/1.1 200 OK\nA: 1\n\n", 0, {"A=1"}},
		{"HTTP/1.1 200 OK\r\nEmpty:\r\n\r\n", 0, {"Empty="}},
		{"HTTP/1.1 200 OK\r\nA: 1\r\n", RV_ENODATA, {}},
		{"HTTP/1.1 200 OK\r\nA: 1", RV_ENODATA, {}},
		{"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", RV_EBADMSG, {}},
		{"HTTP/1.1 200 OK\r\n: novalue\r\n\r\n", RV_EBADMSG, {}},
		{"HTTP/1.1 200 OK\r\nContent-Type: nonsense\r\n\r\n", RV_EBADMSG, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Decoded d(c.text, false);
		ASSERT_EQ(c.err, d.err);
		if (!c.err) {
			EXPECT_EQ(c.hdrs, d.headers());
		}
	}
}

TEST(HttpMsgDecode, BodyPositionContentTypeAndLength)
{
	Decoded d("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
		  "Content-Length: 5\r\n\r\nhello",
		false);
	ASSERT_EQ(0, d.err);
	EXPECT_EQ(5u, d.msg->clen);
	EXPECT_TRUE(msg_ctype_cmp(&d.msg->ctyp, "text", "plain"));
	// The position is left at the first byte of the body.
	EXPECT_EQ(5u, mbuf_get_left(d.mb));
	EXPECT_EQ("hello", std::string(reinterpret_cast<char *>(mbuf_buf(d.mb)), 5));
	// _mb is the buffer that was decoded. mb is a separate one for the body and is still empty, as
	// decoding does not move the body there.
	EXPECT_EQ(d.mb, d.msg->_mb);
	EXPECT_EQ(0u, mbuf_get_left(d.msg->mb));
}

TEST(HttpMsgDecode, ContentLengthIsCheckedDecimal)
{
	// clen has 32 bits, so 4294967295 is the largest value. One and two more must be refused
	// instead of wrapping to 0 and 1, since a wrong length would shift the start of the next
	// message. Signs, inner spaces and an empty value are refused as well.
	const struct {
		const char *value;
		int err;
		uint32_t clen;
	} cases[] = {
		{"0", 0, 0},
		{"4294967295", 0, 4294967295u},
		{"007", 0, 7},
		{"4294967296", RV_EBADMSG, 0},
		{"4294967297", RV_EBADMSG, 0},
		{"99999999999999999999999", RV_EBADMSG, 0},
		{"12x", RV_EBADMSG, 0},
		{"ten", RV_EBADMSG, 0},
		{"-1", RV_EBADMSG, 0},
		{"+5", RV_EBADMSG, 0},
		{"1 2", RV_EBADMSG, 0},
		{"", RV_EBADMSG, 0},
	};
	for (const auto &tc : cases) {
		Decoded d(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + tc.value + "\r\n\r\n", false);
		EXPECT_EQ(tc.err, d.err) << "'" << tc.value << "'";
		// The check above does not stop the test, so msg may be null here even where success was
		// expected.
		if (!tc.err && d.msg) {
			EXPECT_EQ(tc.clen, d.msg->clen) << "'" << tc.value << "'";
		}
		if (tc.err) {
			EXPECT_EQ(nullptr, d.msg) << "'" << tc.value << "'";
		}
	}
}

TEST(HttpMsgDecode, NothingReturnedOnFailureAndMissingArguments)
{
	struct mbuf *mb = buf_of("HTTP/1.1 200 OK\r\nA: 1\r\n");
	struct http_msg *msg = nullptr;
	EXPECT_EQ(RV_ENODATA, http_msg_decode(&msg, mb, false));
	EXPECT_EQ(nullptr, msg);
	// The position is back at the start, so a caller can append what arrives next and decode the
	// whole buffer again.
	EXPECT_EQ(0u, mb->pos);
	EXPECT_EQ(RV_EINVAL, http_msg_decode(nullptr, mb, false));
	EXPECT_EQ(RV_EINVAL, http_msg_decode(&msg, nullptr, false));
	mem_deref(mb);
}

TEST(HttpMsgHdr, LookupAndValues)
{
	Decoded d("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
		  "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: abc\r\n\r\n",
		false);
	ASSERT_EQ(0, d.err);
	const struct http_hdr *h = http_msg_hdr(d.msg, HTTP_HDR_CONNECTION);
	ASSERT_NE(nullptr, h);
	// The look-up returns the first of the two Connection entries.
	EXPECT_EQ("keep-alive", str(h->val));
	// Goes through all entries with this id, here finding the second, and compares whole values
	// without regard to case. That is why "websock" does not match below.
	EXPECT_TRUE(http_msg_hdr_has_value(d.msg, HTTP_HDR_CONNECTION, "upgrade"));
	EXPECT_TRUE(http_msg_hdr_has_value(d.msg, HTTP_HDR_UPGRADE, "websocket"));
	EXPECT_FALSE(http_msg_hdr_has_value(d.msg, HTTP_HDR_UPGRADE, "websock"));
	EXPECT_EQ(nullptr, http_msg_hdr(d.msg, HTTP_HDR_CONTENT_TYPE));
	EXPECT_EQ(nullptr, http_msg_hdr(nullptr, HTTP_HDR_CONNECTION));
	EXPECT_FALSE(http_msg_hdr_has_value(d.msg, HTTP_HDR_UPGRADE, nullptr));

	// Releasing an entry unlinks it.
	struct http_hdr *first = static_cast<struct http_hdr *>(list_head(&d.msg->hdrl)->data);
	mem_deref(first);
	// There were four entries, as Connection counts twice. The released one has left the list, so
	// releasing the message later does not touch it again.
	EXPECT_EQ(3u, list_count(&d.msg->hdrl));
	EXPECT_EQ(nullptr, http_msg_hdr(d.msg, HTTP_HDR_UPGRADE));
}

namespace {

// Feeds text to the chunk decoder in pieces of the given size; returns the
// chunk sizes and the data bytes, or the error.
struct ChunkRun {
	std::vector<size_t> sizes;
	std::string data;
	int err = 0;
};

// Plays the part of a reader on a socket: the decoder handles the size lines, and this loop takes
// the data bytes itself. Both st and want outlive a piece, so a chunk may be cut anywhere. With
// pieces of 3, "5\r\nhello" sets want to 5, "hel" leaves 2 and "lo" leaves 0.
ChunkRun run_chunks(const std::string &text, size_t piece)
{
	ChunkRun r;
	struct http_chunk st = {};
	size_t want = 0;
	for (size_t off = 0; off < text.size(); off += piece) {
		struct mbuf *mb = buf_of(text.substr(off, piece));
		while (mbuf_get_left(mb)) {
			// Data must not reach the decoder, which would read it as a size line. The line end
			// after the data is left for the decoder's next call.
			if (want) {
				const size_t n = std::min(want, mbuf_get_left(mb));
				r.data.append(reinterpret_cast<char *>(mbuf_buf(mb)), n);
				mb->pos += n;
				want -= n;
				continue;
			}
			size_t sz = 0;
			const int err = http_chunk_decode(&st, mb, &sz);
			if (err == RV_ENODATA)
				break; // everything read is kept in the state
			if (err) {
				r.err = err;
				mem_deref(mb);
				return r;
			}
			r.sizes.push_back(sz);
			// Size 0 is the last chunk. It is reported only after the trailer lines and the blank
			// line have been read.
			if (!sz) {
				mem_deref(mb);
				return r;
			}
			want = sz;
		}
		mem_deref(mb);
	}
	// The text ran out before the last chunk was complete.
	r.err = RV_ENODATA;
	return r;
}

} // namespace

TEST(HttpChunk, Decoding)
{
	// Sizes are hexadecimal: 1a is 26 and A is 10. Extensions and trailers are skipped. The last
	// case is 16 to the power of 16, one more than 64 bits can hold, and must fail instead of
	// wrapping to 0, which would look like the last chunk.
	struct {
		const char *text;
		int err;
		std::vector<size_t> sizes;
		const char *data;
	} cases[] = {
		{"5\r\nhello\r\n0\r\n\r\n", 0, {5, 0}, "hello"},
		{"1a;name=val\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", 0, {26, 0}, "abcdefghijklmnopqrstuvwxyz"},
		{"3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\n", 0, {3, 2, 0}, "abcde"},
		{"A\r\n0123456789\r\n0\n\n", 0, {10, 0}, "0123456789"},
		{"0\r\n\r\n", 0, {0}, ""},
		{";ext\r\n", RV_EPROTO, {}, ""},
		{"1g\r\n", RV_EPROTO, {}, ""},
		{"5\r\nhello\r\n0\r\nTrailer: x\r\n", RV_ENODATA, {5}, "hello"},
		{"10000000000000000\r\n", RV_EPROTO, {}, ""},
	};
	for (const auto &c : cases) {
		// Byte by byte, in threes and all at once: where the input is cut must not change the
		// result.
		for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
			SCOPED_TRACE(std::string(c.text) + " piece " + std::to_string(piece));
			const ChunkRun r = run_chunks(c.text, piece);
			EXPECT_EQ(c.err, r.err);
			EXPECT_EQ(c.sizes, r.sizes);
			EXPECT_EQ(c.data, r.data);
		}
	}

	struct http_chunk st = {};
	size_t sz;
	struct mbuf *mb = buf_of("1\r\n");
	EXPECT_EQ(RV_EINVAL, http_chunk_decode(nullptr, mb, &sz));
	EXPECT_EQ(RV_EINVAL, http_chunk_decode(&st, nullptr, &sz));
	EXPECT_EQ(RV_EINVAL, http_chunk_decode(&st, mb, nullptr));
	mem_deref(mb);
}
