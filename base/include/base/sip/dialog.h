// SIP dialogs: what every request inside one dialog repeats (Call-ID, tags,
// route set, remote target, CSeq numbers and the pre-encoded Route, To and
// From lines), plus the route context that keeps in-dialog requests on the
// path the dialog was set up over (route binding, route snapshot, route
// source, fixed source port).
//
// A dialog is reference counted (mem_deref() releases it with everything it
// owns). Functions return 0 or an error number (<base/errnum.h>); a failed
// call leaves the dialog as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <base/sip/addr.h>
#include <base/uri.h>

struct mbuf;
struct sip;
struct sip_msg;
struct sip_dialog;
struct sip_route_binding;
struct sip_route_snapshot; // the request engine's saved target walk (reference counted)

// Creation.

// Client dialog before any response: remote target uri, To to_uri, From
// [from_name] <from_uri> with a fresh local tag, one Route line per entry of
// routes ("<route;lr>"; null routes or a count of 0: none). EINVAL for a
// missing out, uri, to_uri or from_uri, for a URI or route holding CR, LF,
// '<' or '>', and for a display name holding CR, LF or an unescaped '"'
// (nothing is made); ENOMEM; EIO when no random number
// could be drawn; the URI decoder's error when the next hop does not parse.
[[nodiscard]] int sip_dialog_alloc(struct sip_dialog **dlgp, const char *uri, const char *to_uri, const char *from_name,
	const char *from_uri, const char *const *routes, uint32_t routec);

// Server dialog from a received request (established at once). EINVAL for a
// missing argument or a response; EBADMSG without Contact or Call-ID, or
// when the Contact does not parse; ENOMEM; EIO.
[[nodiscard]] int sip_dialog_accept(struct sip_dialog **dlgp, const struct sip_msg *msg);

// Completes a client dialog from the first tagged response (or, for
// subscriptions, a request): route set from Record-Route (reversed for a
// response), peer address and tag, remote target from Contact. EINVAL for a
// missing argument or a dialog that already has a remote tag; EBADMSG
// without a parsable Contact; ENOMEM.
[[nodiscard]] int sip_dialog_create(struct sip_dialog *dlg, const struct sip_msg *msg);

// Remote target refresh: new peer address and tag, new remote target; the
// route set stays. EINVAL; EBADMSG without a parsable Contact; ENOMEM.
[[nodiscard]] int sip_dialog_update(struct sip_dialog *dlg, const struct sip_msg *msg);

// Confirms an early client dialog with the 2xx to its INVITE: as an update,
// but the route set is taken anew from the response's Record-Route
// (reversed). EINVAL; EBADMSG without a parsable Contact; ENOMEM.
[[nodiscard]] int sip_dialog_confirm(struct sip_dialog *dlg, const struct sip_msg *msg);

// A client dialog of another fork of dlg's INVITE, made from that fork's
// 2xx: the same Call-ID, local tag, From line and local CSeq, the
// response's peer, tag, Contact and Record-Route. EINVAL; EBADMSG without a
// parsable Contact; ENOMEM.
[[nodiscard]] int sip_dialog_fork(struct sip_dialog **dlgp, const struct sip_dialog *dlg, const struct sip_msg *msg);

// Requests.

// Appends the Route, To and From lines, Call-ID and CSeq of a request.
// INVITE records its number as the INVITE CSeq; ACK uses cseq and leaves the
// local CSeq alone; every other method takes the local CSeq, which then
// advances. EINVAL for a missing argument or a method that is not a token;
// otherwise the first write error (the numbers are then unchanged).
[[nodiscard]] int sip_dialog_encode(struct mbuf *mb, struct sip_dialog *dlg, uint32_t cseq, const char *met);

// True for a request whose CSeq is not below the highest seen from the peer
// (equal is valid); that number is then kept. False otherwise.
bool sip_dialog_rseq_valid(struct sip_dialog *dlg, const struct sip_msg *msg);

// Comparison.

// Call-ID, local tag and remote tag all match the message.
bool sip_dialog_cmp(const struct sip_dialog *dlg, const struct sip_msg *msg);
// Call-ID and local tag only (early dialogs, forked responses).
bool sip_dialog_cmp_half(const struct sip_dialog *dlg, const struct sip_msg *msg);

// Accessors; a missing dialog gives null, 0, false or -1.

const char *sip_dialog_uri(const struct sip_dialog *dlg);
const char *sip_dialog_ltag(const struct sip_dialog *dlg);
// Null until the dialog is established.
const char *sip_dialog_rtag(const struct sip_dialog *dlg);
const char *sip_dialog_callid(const struct sip_dialog *dlg);
// The next hop: first entry of the route set, else the remote target.
const struct uri *sip_dialog_route(const struct sip_dialog *dlg);
uint32_t sip_dialog_hash(const struct sip_dialog *dlg);
uint32_t sip_dialog_lseq(const struct sip_dialog *dlg);
uint32_t sip_dialog_lseqinv(const struct sip_dialog *dlg);
bool sip_dialog_established(const struct sip_dialog *dlg);
enum sip_transp sip_dialog_tp(const struct sip_dialog *dlg);
uint16_t sip_dialog_srcport(const struct sip_dialog *dlg);
struct sip_route_binding *sip_dialog_route_binding(const struct sip_dialog *dlg);
struct sip_route_snapshot *sip_dialog_route_snapshot(const struct sip_dialog *dlg);
uint32_t sip_dialog_route_source(const struct sip_dialog *dlg);

// Setters.

// EINVAL for a missing argument or an empty Call-ID or one holding CR or LF;
// ENOMEM (the old Call-ID then stays).
[[nodiscard]] int sip_dialog_set_callid(struct sip_dialog *dlg, const char *callid);
void sip_dialog_set_srcport(struct sip_dialog *dlg, uint32_t port);
void sip_dialog_set_route_source(struct sip_dialog *dlg, uint32_t source);
// Holds a new reference (null clears) and drops the old one. EINVAL without
// a dialog.
[[nodiscard]] int sip_dialog_set_route_binding(struct sip_dialog *dlg, struct sip_route_binding *binding);
[[nodiscard]] int sip_dialog_set_route_snapshot(struct sip_dialog *dlg, struct sip_route_snapshot *snapshot);
// Binds the dialog to the flow a received message came on (role
// established-dialog, the next hop's host as host and target). EINVAL;
// EBADMSG when the next hop has no host; otherwise the binding's error, the
// old binding then kept.
[[nodiscard]] int sip_dialog_set_route_binding_from_msg(
	struct sip_dialog *dlg, struct sip *sip, const struct sip_msg *msg);
