// Content types and header parameters shared by the SIP and HTTP codecs.
// Results are views into the parsed text.
#pragma once

#include <base/pl.h>

// A decoded Content-Type value.
struct msg_ctype {
	struct pl type;    // before the '/'
	struct pl subtype; // after the '/'
	struct pl params;  // the rest, from the first ';' (leading blanks kept)
};

// 0; EINVAL for a missing argument; EBADMSG when the value is not a
// content type (leading white space is allowed, other leading text is not).
[[nodiscard]] int msg_ctype_decode(struct msg_ctype *ctype, const struct pl *pl);

// True when type and subtype match, without case; parameters are ignored.
// False for any missing argument.
bool msg_ctype_cmp(const struct msg_ctype *ctype, const char *type, const char *subtype);

// Finds parameter name (flag or name=value) in the list. The view runs from
// its ';' to the end of the name. 0; EINVAL; ENOENT.
[[nodiscard]] int msg_param_exists(const struct pl *pl, const char *name, struct pl *val);

// Value of name=value (blanks allowed around '='; a quoted value comes
// without its quotes). 0; EINVAL; ENOENT when absent or a flag only.
[[nodiscard]] int msg_param_decode(const struct pl *pl, const char *name, struct pl *val);
