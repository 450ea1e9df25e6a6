// The keys of a link: the keys of the ESP connections over it, with which its initiator proves to
// its responder that the answer to a challenge comes from a holder of them.
#ifndef QNCONN_CONN_QN_LINK_KEYS_H
#define QNCONN_CONN_QN_LINK_KEYS_H

#include <stdint.h>

// The proof, in the answer to a link's challenge, that the answer comes from a holder of the keys
// of an ESP connection over the link (its first link or one of its path): the first 8 bytes of the
// HMAC, with the suite's own HMAC (SHA-1, SHA-256 or SM3) under one of the connection's keys, of
// "QNIR" (an initiator proves to its responder; nothing proves the other way), the challenge's
// nonce and the link id.
#define QN_CONN_LINK_PROOF_LEN 8
// The low bits of a challenge's nonce (n) choose which of its keys an initiator proves with: its
// candidate n mod count. A responder that does not hold one asks again with n + 1.
#define QN_CONN_LINK_PROOF_PICK_MASK 0xFULL
// Whether an ESP connection (every ESP suite holds keys) runs over the link (net, link id); with
// Holds, also whether the connection ConnId is one of them.
bool QN_ConnLinkKeyed(uint8_t NetId, uint32_t LinkId, uint32_t ConnId = 0, bool *Holds = nullptr);
// The proof for Nonce with the initiator's candidate n mod count. The candidates are the keys of
// the ESP connections over the link: first those of the connections whose far end is the link's
// peer site (PeerSiteId: their peer host, or a path of this link alone), whose keys the responder
// holds, then the others (a connection through the responder to a site beyond it); by connection
// id within each; each connection's working key before its other slot's, empty slots skipped.
// False when no such connection holds a key.
bool QN_ConnLinkProofMake(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, uint8_t *Proof, uint32_t PeerSiteId = 0);
// True when one of those connections' keys (either slot) made Proof, with that connection's id in
// *ConnId. NarrowBits (tests only, 0 otherwise): of the proof's first 4 bytes only the top
// NarrowBits bits are compared, the last 4 always whole.
bool QN_ConnLinkProofCheck(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, const uint8_t *Proof,
                           uint32_t *ConnId = nullptr, unsigned NarrowBits = 0);

#endif
