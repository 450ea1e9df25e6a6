// The keys of a link: the key slots of the ESP connections over it whose far end is the link's
// peer site (their peer host is that site, or their path is this link alone), which both ends of
// the link hold and nobody else does. A connection through the peer to a site beyond it, or one of
// this end to a third site, has keys the link's peer does not hold, or that a third site holds:
// they prove nothing about who speaks for the link. With them the initiator proves to its
// responder, in the echo of a challenge, that it holds them, and both ends authenticate the link's
// control messages (qn_ctl_auth.h).
#ifndef QNCONN_CONN_QN_LINK_KEYS_H
#define QNCONN_CONN_QN_LINK_KEYS_H

#include <stdint.h>

#include "qnconn/conn/qn_ctl_auth.h"

// The first 8 bytes of the suite's HMAC (SHA-1, SHA-256 or SM3), under a key of the link, of
// "QNIR" (an initiator proves to its responder; nothing proves the other way), the challenge's
// nonce and the link id.
#define QN_CONN_LINK_PROOF_LEN 8
// The low bits of a challenge's nonce (n) choose which of its keys an initiator proves with: its
// key n mod count.
#define QN_CONN_LINK_PROOF_PICK_MASK 0xFULL
// Keys of a link an end looks at: more than a link carries.
#define QN_LINK_KEYS_MAX 16U

// One key: a slot of a connection's ESP context, named by the connection's id (which carries its
// net), so that a key whose connection is gone is found gone. The proofs and MACs below use the
// key the slot holds when they run; the stamp tells whether that is still the key the reference
// was made for: a renewal gives the other slot a newer key, and the key it held is gone.
typedef struct _QN_LINK_KEY_REF {
    uint32_t ConnId;
    uint8_t Slot;
    uint8_t Working;    // the slot the connection works with
    uint32_t Stamp = 0; // the key's stamp (host order, never 0 for a key) when the slot was read
} QN_LINK_KEY_REF;

// Whether two references name one key: the same slot holding the same key.
static inline bool QN_LinkKeySame(const QN_LINK_KEY_REF *A, const QN_LINK_KEY_REF *B)
{
    return A->ConnId == B->ConnId && A->Slot == B->Slot && A->Stamp == B->Stamp;
}
// The stamp of the key the slot holds now (0: its connection is gone). Takes its own read section.
uint32_t QN_LinkKeyStampNow(const QN_LINK_KEY_REF *K);

// The link's keys at this end in the order an initiator proves with them: by connection id, each
// connection's working slot before its other one, empty slots skipped; the first Max into Out.
// Walks the connection table.
uint32_t QN_LinkKeysWalk(uint8_t NetId, uint32_t LinkId, uint32_t PeerSiteId, QN_LINK_KEY_REF *Out, uint32_t Max);
// The proof for Nonce under one key, and whether Proof is it (NarrowBits, tests only, 0
// otherwise: of the proof's first 4 bytes only the top NarrowBits bits are compared). Inside a
// read section; false when the key is gone.
bool QN_LinkKeyProof(const QN_LINK_KEY_REF *K, uint32_t LinkId, uint64_t Nonce, uint8_t *Proof);
bool QN_LinkKeyProofRight(const QN_LINK_KEY_REF *K, uint32_t LinkId, uint64_t Nonce, const uint8_t *Proof,
                          unsigned NarrowBits = 0);
// A control message's MAC under one key (qn_ctl_auth.h), and whether T's is it. Inside a read
// section.
bool QN_LinkKeyMac(const QN_LINK_KEY_REF *K, uint32_t Id, const uint8_t *Msg, uint32_t Len, const QN_CTL_TRAILER *T,
                   uint8_t *Mac);
bool QN_LinkKeyMacRight(const QN_LINK_KEY_REF *K, uint32_t Id, const uint8_t *Msg, uint32_t Len,
                        const QN_CTL_TRAILER *T);

// Whether the link has keys at this end.
bool QN_ConnLinkKeyed(uint8_t NetId, uint32_t LinkId, uint32_t PeerSiteId);
// The proof for Nonce with this end's key n mod count (n the nonce's low 4 bits). False when the
// link has no keys here.
bool QN_ConnLinkProofMake(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, uint8_t *Proof, uint32_t PeerSiteId);
// True when one of the link's keys here made Proof, with that key's connection in *ConnId.
bool QN_ConnLinkProofCheck(uint8_t NetId, uint32_t LinkId, uint64_t Nonce, const uint8_t *Proof, uint32_t PeerSiteId,
                           uint32_t *ConnId = nullptr, unsigned NarrowBits = 0);

#endif
