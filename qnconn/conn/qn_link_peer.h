// What each end of a link believes: the state tables of docs/datapath.md ("Who speaks for a
// link"), in one place. The receive paths of both wire versions ask it what a link message does:
// a responder takes a source as its peer only once it echoed a challenge sent there (or proved the
// keys), and an initiator takes a reply only when it carries back the stamp of its own request.
#ifndef QNCONN_CONN_QN_LINK_PEER_H
#define QNCONN_CONN_QN_LINK_PEER_H

#include <stdint.h>

#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_keys.h"

// The top 16 bits of a challenge's nonce: the responder checks proofs. Its low 4 bits (n) name
// the initiator's proof candidate (QN_CONN_LINK_PROOF_PICK_MASK); the 44 bits between are the
// cookie of the source, the link and n.
#define QN_LINK_PROOF_TAG 0x514CULL
// Ceilings a second per link of the challenges a responder sends to sources that are not its peer
// and of the proofs it checks: each is one datagram's answer or one HMAC per keyed connection, and
// they sit far above what a rightful peer and a third party of up to 1,000 datagrams a second
// need, so no such third party can spend them.
#define QN_LINK_CHALLENGES_PER_SEC 4096
#define QN_LINK_PROOF_CHECKS_PER_SEC 4096
// Seconds a cookie secret is used for new challenges; the one before it is still accepted, so an
// echo is good for 16 to 32 s.
#define QN_LINK_COOKIE_SECS 16
// Seconds a loss marker waits for the peer's echo of its check before the link goes DOWN.
#define QN_LINK_MARKER_SECS 2

// The proof in an echo: 8 bytes, all of which must be right.
typedef struct _QN_LINK_PROOF {
    uint8_t B[QN_CONN_LINK_PROOF_LEN];
} QN_LINK_PROOF;

// Where a dummy reply carries the proof: bytes 0-3 where earlier builds put theirs (12-15 of the
// version-2 control header, 4-7 of the version-1 link message), bytes 4-7 in its packet count
// (4-7 of the control header, 20-23 of the link message), which no receiver of an echo reads.
// Msg: the version-2 control header or the version-1 link message.
void QN_LinkProofPut(uint8_t Version, uint8_t *Msg, const QN_LINK_PROOF *Proof);
void QN_LinkProofGet(uint8_t Version, const uint8_t *Msg, QN_LINK_PROOF *Proof);

// True when the outer source (port in host order) is the link's peer.
bool QN_LinkIsFromPeer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port);

// ---- a responder ----

// A link request from a source that is not the peer: true with the nonce (the source's cookie,
// asking for its first proof candidate) when the source is challenged; false when it is not
// (counted by the caller).
bool QN_LinkPeerChallenge(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t *Nonce);
// An echo from a source that is not the peer, with its nonce and the proof it carries: true when
// the source became the peer. *Again (0: none) is the nonce of one more challenge to send the
// source, asking for its next candidate, when its proof was given but is not one of this end's
// keys.
bool QN_LinkPeerAnswer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t Nonce, const QN_LINK_PROOF *Proof,
                       uint64_t *Again);
// An echo of the peer: with its cookie the peer receives (a loss marker's check ends); with the
// right proof as well, it is proven. A proven peer's wrong proof answers with the nonce of one more
// check (for its next candidate) to send it, else 0; once it has no right one left, or gives none,
// it is proven no more and no proving peer holds the link.
uint64_t QN_LinkPeerEcho(QN_LINK *Link, uint64_t Nonce, const QN_LINK_PROOF *Proof);
// A request of the peer, answered: the peer is heard; the link is UP when the peer receives, and
// a loss marker (AllLost) is checked before it takes the link DOWN.
void QN_LinkPeerRequest(QN_LINK *Link, bool AllLost);
// True with the nonce when the peer is to be checked now (challenged at its own address and port):
// at most once a second, while its last echo ages or a loss marker waits; with AskProof (after its
// request) also while it has not proved the keys of the link's connections. Each check asks for
// the next of the peer's proof candidates.
bool QN_LinkPeerCheck(QN_LINK *Link, uint64_t *Nonce, bool AskProof);
// The link's second (link lock held): ages the peer's state; true when the link must go DOWN
// because its peer no longer receives or did not answer the check of its loss marker.
bool QN_LinkPeerPeriod(QN_LINK *Link);
// A new peer at the link's add, update or change (link lock held).
void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite);
void QN_LinkPeerTaken(QN_LINK *Link, bool Proven, uint32_t ProofConnId);

// ---- an initiator ----

// The stamp of a request of sequence Seq leaving now: random bits the link keeps, with the
// sequence and the send time, until the reply that carries them back.
uint64_t QN_LinkAskStamp(QN_LINK *Link, uint8_t Seq, uint32_t NowMs);
// A reply (link lock held): true with the send time when it carries the sequence and stamp of a
// request of this link still awaiting its reply, which it answers (once).
bool QN_LinkAskAnswered(QN_LINK *Link, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs);
// The proof to put into the echo of the peer's dummy request carrying Nonce: true only on an
// initiator whose connections hold keys, for a nonce that asks for it, made with the candidate the
// nonce names. A responder proves nothing.
bool QN_LinkProofFor(QN_LINK *Link, uint64_t Nonce, QN_LINK_PROOF *Proof);

// ---- tests ----

// The nonce a source draws from a link now, asking for its proof candidate Pick.
uint64_t QN_LinkCookie(const QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint8_t Pick = 0);
// Shifts the clock the cookie secrets are renewed by.
void QN_LinkCookieSkew(int64_t Ms);
// Of the proof's first 32-bit word only the top Bits bits are compared (the second word always
// whole), so that a search by guessing can be run against it; 0 restores the whole comparison.
void QN_LinkProofNarrow(unsigned Bits);

#endif
