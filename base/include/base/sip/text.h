// Checks on caller text that becomes part of a SIP header line. A value
// holding CR or LF could end the line and start headers of the caller's
// own; a '<' or '>' in a URI written between angle brackets could end the
// URI early. Every call that builds header lines from caller data refuses
// such text with EINVAL before anything is encoded.
#pragma once

// Text for a header value: present and free of CR and LF.
bool sip_text_safe(const char *s);

// A URI written inside angle brackets: safe text without '<' or '>'.
bool sip_uri_text_safe(const char *s);

// A display name written between double quotes: safe text in which every
// '"' and '\' is escaped with a backslash.
bool sip_display_name_safe(const char *s);

// A method name: one or more token characters (letters, digits and
// -.!%*_+`'~).
bool sip_token_safe(const char *s);
