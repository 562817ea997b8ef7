// SIP client transactions: one outgoing request from its first
// transmission to its final response. Retransmits over UDP (timers A and
// E), times out (B and F), absorbs retransmitted responses (D and K), sends
// the ACK for a non-2xx final response to an INVITE and the CANCEL for an
// INVITE on request.
//
// A transaction holds the only reference to itself and drops it when it
// ends, after its last handler call. The owner that kept the pointer may
// abort it earlier with mem_deref() (no handler call follows) and must
// forget the pointer once the response handler reported a final response
// or an error.
#pragma once

#include <stdint.h>

#include <base/sip/sip.h>
#include <base/sip/transp.h>

struct sa;
struct mbuf;
struct sip;
struct sip_msg;
struct sip_ctrans;
struct sip_route_binding;

// Transaction timing, milliseconds.
enum : uint32_t {
	SIP_T1 = 500,
	SIP_T2 = 4000,
	SIP_T4 = 5000,
	SIP_TIMEOUT = 64 * SIP_T1,
};

// A response (err 0) or a failure (no message) of a transaction.
typedef void(sip_resp_h)(int err, const struct sip_msg *msg, void *arg);

// The connection a flow ran on.
struct sip_flow_key {
	enum sip_transp tp;
	uint64_t conn_id;
};

// Registers the response listener (ahead of every other response listener)
// and makes the client-transaction table with size buckets. EINVAL for a
// missing stack or a size that is 0 or not a power of two; ENOMEM.
[[nodiscard]] int sip_ctrans_init(struct sip *sip, uint32_t size);

// Creates and sends a transaction. met, branch and host are reference
// counted strings (mem_* allocated) and mb the encoded request; the
// transaction keeps references to them and to the binding. host and
// binding may be null. sender is the TLS identity of a request connh is
// still to write (0: read from mb, see sip_transp_send). connh is the
// transport handler relayed to the owner, resph the response handler (null:
// none).
// EINVAL for a missing stack, destination, method, branch or buffer;
// ENOMEM; the send error (nothing is reported through the handler then).
[[nodiscard]] int sip_ctrans_request(struct sip_ctrans **ctp, struct sip *sip, enum sip_transp tp, const struct sa *dst,
	char *met, char *branch, char *host, struct mbuf *mb, uint64_t reqid, uint64_t policy_id, uint64_t sender,
	enum sip_route_source source, struct sip_route_binding *binding, bool bound_flow, sip_transp_h *connh,
	sip_resp_h *resph, void *arg);

// Sends CANCEL for an INVITE in Proceeding and restarts its time-out.
// EINVAL for none; 0 without effect for a non-INVITE; EPROTO before a
// provisional response or after the final one; the CANCEL's send error.
[[nodiscard]] int sip_ctrans_cancel(struct sip_ctrans *ct);

// The owner wanted to cancel before any provisional response arrived. An
// INVITE whose flow is already retired then ends at once (ENETRESET).
// Returns ct.
struct sip_ctrans *sip_ctrans_cancel_unsent(struct sip_ctrans *ct);

// Whether the transaction's connection was retired (false for none).
bool sip_ctrans_flow_retired(const struct sip_ctrans *ct);

// Marks flow-retired every INVITE before Completed that last went out on
// the key's connection (an id of 0 marks nothing).
void sip_ctrans_retire_mark(struct sip *sip, const struct sip_flow_key *key);

// Ends the non-INVITEs on the key's connection with err; INVITEs are marked
// and end early when a cancel was asked for, else time out with ENETRESET.
void sip_ctrans_retire_flow(struct sip *sip, const struct sip_flow_key *key, int err);
