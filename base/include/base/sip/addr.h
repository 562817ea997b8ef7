// SIP header values that hold an address (To, From, Contact, Refer-To, ...),
// CSeq and RAck values, and the Contact header printer.
//
// Decoded values are views into the text they were decoded from.
#pragma once

#include <stdint.h>

#include <base/pl.h>
#include <base/sa.h>
#include <base/uri.h>

struct base_print_target;

// SIP transport kinds; -1 means none.
enum sip_transp : int {
	SIP_TRANSP_NONE = -1,
	SIP_TRANSP_UDP = 0,
	SIP_TRANSP_TCP = 1,
	SIP_TRANSP_TLS = 2,
	SIP_TRANSP_WS = 3,
	SIP_TRANSP_WSS = 4,
	SIP_TRANSPC = 5,
};

// A decoded name-addr or addr-spec.
struct sip_addr {
	struct pl dname;  // display name without quotes; unset (null) when absent
	struct pl auri;   // address URI text, without angle brackets
	struct uri uri;   // decoded address URI
	struct pl params; // from the first ';' after the address; unset when absent
};

struct sip_cseq {
	struct pl met;
	uint32_t num;
};

struct sip_rack {
	struct pl met;
	uint32_t rel_seq; // RSeq being acknowledged
	uint32_t cseq;    // CSeq of the acknowledged response
};

// What the Contact header of an outgoing message is printed from. All
// members are borrowed.
struct sip_contact {
	const char *uri;        // full URI (holds a ':') or a user part
	const struct sa *laddr; // local address, used with a user part
	enum sip_transp tp;
};

// 0; EINVAL for a missing argument; EBADMSG when the value is neither a
// name-addr nor an addr-spec; the URI decoder's error (addr then cleared).
[[nodiscard]] int sip_addr_decode(struct sip_addr *addr, const struct pl *pl);

// "<number> <method>". 0; EINVAL; ENOENT when malformed.
[[nodiscard]] int sip_cseq_decode(struct sip_cseq *cseq, const struct pl *pl);

// "<rseq> <cseq> <method>". 0; EINVAL; ENOENT when malformed.
[[nodiscard]] int sip_rack_decode(struct sip_rack *rack, const struct pl *pl);

// Fills the contact (nothing when it is missing) and returns it.
struct sip_contact *sip_contact_set(
	struct sip_contact *contact, const char *uri, const struct sa *addr, enum sip_transp tp);

// %H print function (arg: const struct sip_contact *): the whole
// "Contact: <...>\r\n" line. 0 and nothing printed for a missing contact.
[[nodiscard]] int sip_contact_print(struct base_print_target *pt, const void *contact);
