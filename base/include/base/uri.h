// URIs in the SIP style: scheme ":" [user [":" password] "@"] host [":" port]
// [path] [";" params] ["?" headers]. Every field of a decoded `uri` is a view
// into the decoded text, which must outlive it. A password is accepted and
// dropped.
#pragma once

#include <stdint.h>

#include <base/pl.h>

struct base_print_target;

struct uri {
	struct pl scheme;  // text before the first ':'
	struct pl user;    // user part before '@'; empty when none
	struct pl host;    // host; an IPv6 literal without its brackets
	int af;            // RV_AF_INET, RV_AF_INET6 for a numeric host, else 0
	uint16_t port;     // 0 when absent
	struct pl path;    // after host-port up to ';', '?' or blank
	struct pl params;  // parameter list with its leading ';'
	struct pl headers; // header list with its leading '?'
};

// Called for each parameter of a list by uri_params_apply(); a non-zero
// result stops the walk and is returned.
typedef int(uri_apply_h)(const struct pl *name, const struct pl *val, void *arg);

// 0; EINVAL for a missing argument; ENOENT when the text is not a URI.
[[nodiscard]] int uri_decode(struct uri *uri, const struct pl *pl);

// Prints the URI (never a password). 0 and nothing printed for a missing
// uri; EINVAL for a missing target, scheme or host; or the first print error.
[[nodiscard]] int uri_encode(struct base_print_target *pt, const struct uri *uri);

// Value of a parameter (empty for a flag); whole names only, without case.
// EINVAL, ENOENT.
[[nodiscard]] int uri_param_get(const struct pl *plist, const struct pl *pname, struct pl *pvalue);

// Calls the handler for every parameter in order. 0, the handler's first
// non-zero result, EINVAL for a missing list or handler, ENOENT for a list
// that does not parse to its end.
[[nodiscard]] int uri_params_apply(const struct pl *plist, uri_apply_h *ah, void *arg);

// Value (non-empty) of a header of the list. EINVAL, ENOENT.
[[nodiscard]] int uri_header_get(const struct pl *hlist, const struct pl *hname, struct pl *hvalue);

// Writes the unescaped bytes of a header value to the target. EINVAL for a
// missing argument or a byte that may not stand in a header value; EBADMSG
// for a '%' without two bytes after it; or the target's error.
[[nodiscard]] int uri_header_unescape(struct base_print_target *pt, const struct pl *hval);
