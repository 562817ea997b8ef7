// SDP bodies compared line by line and answers pinned to an agreed
// transport (ports, connection and RTCP lines of an earlier body).
#include "call_int.h"

#include <base/mbuf.h>
#include <base/mem.h>
#include <base/pl.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::string_view>;

// Spans the buffer from its first byte to its end whatever the read position, so a comparison does
// not depend on who read the body before. The view borrows the buffer, as do the lines cut from
// it; null gives an empty view.
std::string_view body_view(const struct mbuf *mb)
{
	if (!mb)
		return {};
	return {reinterpret_cast<const char *>(mb->buf), mb->end};
}

// Lines end at CR or LF; empty runs between them are not lines.
Lines split_lines(std::string_view s)
{
	Lines out;
	size_t i = 0;
	while (i < s.size()) {
		size_t j = i;
		while (j < s.size() && s[j] != '\r' && s[j] != '\n')
			++j;
		if (j > i)
			out.push_back(s.substr(i, j - i));
		// With "v=0\r\ns=-" the first pass takes "v=0" and moves to i = 4, the LF; that run is
		// empty and skipped, and i = 5 starts "s=-".
		i = j + 1;
	}
	return out;
}

// The line without its n-th space-separated field (0-based, after the
// "x=" prefix for field 0).
std::string without_field(std::string_view line, unsigned n)
{
	std::string out;
	unsigned field = 0;
	size_t start = 0;
	for (size_t i = 0; i <= line.size(); ++i) {
		if (i == line.size() || line[i] == ' ') {
			// Kept fields each get a space after them, the last one too: "m=audio 4000 RTP/AVP 0"
			// without field 1 gives "m=audio RTP/AVP 0 ". That suits comparing two such results,
			// not sending one.
			if (field != n) {
				out.append(line.substr(start, i - start));
				out.push_back(' ');
			}
			++field;
			start = i + 1;
		}
	}
	return out;
}

std::string_view field_of(std::string_view line, unsigned n)
{
	unsigned field = 0;
	size_t start = 0;
	for (size_t i = 0; i <= line.size(); ++i) {
		if (i == line.size() || line[i] == ' ') {
			if (field == n)
				return line.substr(start, i - start);
			++field;
			start = i + 1;
		}
	}
	return {};
}

bool starts(std::string_view l, std::string_view p)
{
	return l.substr(0, p.size()) == p;
}

// With blind set, bodies that differ only in media transport count as equal: the port of m= lines
// is left out, and c= and a=rtcp: lines inside media sections are dropped. A c= line before the
// first m= still has to match. Lines are compared by index, so a changed order makes bodies
// differ.
bool lines_equal(const Lines &a, const Lines &b, bool blind)
{
	auto keep = [blind](const Lines &in) {
		Lines out;
		bool in_media = false;
		for (auto l : in) {
			if (starts(l, "m="))
				in_media = true;
			else if (blind && in_media && (starts(l, "c=") || starts(l, "a=rtcp:")))
				continue;
			out.push_back(l);
		}
		return out;
	};
	const Lines x = keep(a);
	const Lines y = keep(b);
	if (x.size() != y.size())
		return false;
	for (size_t i = 0; i < x.size(); ++i) {
		const auto l = x[i];
		const auto r = y[i];
		if (starts(l, "o=") && starts(r, "o=")) {
			// The third field is the session version.
			if (without_field(l, 2) != without_field(r, 2))
				return false;
		} else if (blind && starts(l, "m=") && starts(r, "m=")) {
			if (without_field(l, 1) != without_field(r, 1))
				return false;
		} else if (l != r) {
			return false;
		}
	}
	return true;
}

struct Section {
	std::string_view port;
	std::string_view c;    // last "c=" line of the section
	std::string_view rtcp; // last "a=rtcp:" line
};

// Up to 4 media sections; false for more.
bool sections_of(const Lines &lines, std::vector<Section> &out)
{
	out.clear();
	for (auto l : lines) {
		if (starts(l, "m=")) {
			if (out.size() == 4)
				return false;
			out.push_back({field_of(l, 1), {}, {}});
		} else if (!out.empty() && starts(l, "c=")) {
			out.back().c = l;
		} else if (!out.empty() && starts(l, "a=rtcp:")) {
			out.back().rtcp = l;
		}
	}
	return true;
}

bool is_dir_attr(std::string_view l)
{
	return l == "a=sendrecv" || l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive";
}

} // namespace

bool call_sdp_equal(const struct mbuf *a, const struct mbuf *b, bool blind)
{
	// A missing body equals nothing, not even another missing one.
	if (!a || !b)
		return false;
	return lines_equal(split_lines(body_view(a)), split_lines(body_view(b)), blind);
}

// Gives 0 for a null body or one without an m= line, the same value as a first medium with port 0.
uint16_t call_sdp_first_port(const struct mbuf *mb)
{
	for (auto l : split_lines(body_view(mb))) {
		if (starts(l, "m=")) {
			const auto p = field_of(l, 1);
			struct pl pl = {p.data(), p.size()};
			return static_cast<uint16_t>(pl_u32(&pl));
		}
	}
	return 0;
}

// Rebuilds n with the ports, c= lines and a=rtcp: lines of o, matching media sections by position.
// Returns null when the two cannot be paired: no media, more than 4 sections, differing counts, or
// a missing port. The caller owns the returned buffer.
struct mbuf *call_sdp_pin(const struct mbuf *n, const struct mbuf *o)
{
	const Lines nl = split_lines(body_view(n));
	const Lines ol = split_lines(body_view(o));
	std::vector<Section> ns, os;
	if (!sections_of(nl, ns) || !sections_of(ol, os))
		return nullptr;
	if (ns.empty() || ns.size() != os.size())
		return nullptr;
	for (size_t i = 0; i < ns.size(); ++i) {
		if (ns[i].port.empty() || os[i].port.empty())
			return nullptr;
		// A c= line in n is replaced by the one from o, so both sections need one or neither;
		// otherwise an empty line would be written or the agreed address lost.
		if (ns[i].c.empty() != os[i].c.empty())
			return nullptr;
	}

	std::string out;
	int sec = -1;
	bool rtcp_written = false;
	for (auto l : nl) {
		if (starts(l, "m=")) {
			++sec;
			rtcp_written = false;
			// sections_of counted the same m= lines and both counts agree, so sec stays inside os
			// and ns.
			const auto &O = os[static_cast<size_t>(sec)];
			// Keep the fields, take the agreed port.
			unsigned field = 0;
			size_t start = 0;
			std::string m;
			for (size_t i = 0; i <= l.size(); ++i) {
				if (i == l.size() || l[i] == ' ') {
					if (field)
						m.push_back(' ');
					m.append(field == 1 ? O.port : l.substr(start, i - start));
					++field;
					start = i + 1;
				}
			}
			out.append(m);
		} else if (sec < 0) {
			out.append(l);
		} else {
			const auto &N = ns[static_cast<size_t>(sec)];
			const auto &O = os[static_cast<size_t>(sec)];
			if (starts(l, "c=")) {
				out.append(O.c);
			} else if (starts(l, "a=rtcp:")) {
				// Skips the CRLF below as well, so dropping the line leaves no blank one behind.
				if (O.rtcp.empty())
					continue;
				out.append(O.rtcp);
				rtcp_written = true;
			} else if (is_dir_attr(l) && N.rtcp.empty() && !O.rtcp.empty() && !rtcp_written) {
				// n has no RTCP line of its own here, so the agreed one goes in just before the
				// direction attribute, once per section.
				out.append(O.rtcp);
				out.append("\r\n");
				out.append(l);
				rtcp_written = true;
			} else {
				out.append(l);
			}
		}
		out.append("\r\n");
	}

	struct mbuf *mb = mbuf_alloc(out.size() + 1);
	if (!mb)
		return nullptr;
	if (mbuf_write_mem(mb, out.data(), out.size())) {
		mem_deref(mb);
		return nullptr;
	}
	mb->pos = 0;
	return mb;
}
