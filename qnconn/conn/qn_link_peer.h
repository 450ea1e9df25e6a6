// Who speaks for a link: the rule of docs/trust.md ("Links"), in one place. The receive paths of
// both wire versions parse a link message (QN_LINK_MSG), ask QN_LinkRx what it does, and send
// what it answers (QN_LINK_RX_OUT); each row of the table there names the principle it serves:
// - a responder takes a source as its peer only once it echoed a challenge sent there (return
//   routability, no state per source), or proved a key of the link (qn_link_keys.h: only the
//   peer site holds them), and a proof always beats no proof;
// - between ends that share the link's keys every message that moves state or a figure carries a
//   MAC under them (qn_ctl_auth.h), bound to what it answers (the initiator's stamp, the
//   responder's check nonce) or, for a request, fresh by its sender's life and count;
// - each source draws on allowances of its own;
// - what an end learnt of its peer (it proves, gives a MAC, carries the cookie) is kept while
//   this end holds the keys to check it; silence never undoes it;
// - nothing counts but what is believed.
#ifndef QNCONN_CONN_QN_LINK_PEER_H
#define QNCONN_CONN_QN_LINK_PEER_H

#include <stdint.h>

#include "qnconn/conn/qn_ctl_auth.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_keys.h"

// The top 16 bits of a challenge's nonce: the responder checks proofs. Its low 4 bits (n) name
// the initiator's proof candidate (QN_CONN_LINK_PROOF_PICK_MASK); the 44 bits between are the
// cookie of the source, the link and n (a challenge to a stranger) or random (a check of the
// peer).
#define QN_LINK_PROOF_TAG 0x514CULL
// Seconds a cookie secret of the challenges is used for new challenges; the one before it is
// still accepted, so a stranger's echo is good for 16 to 32 s.
#define QN_LINK_COOKIE_SECS 16
// Seconds a loss marker waits for the peer's echo of its check before the link goes DOWN.
#define QN_LINK_MARKER_SECS 2
// Allowances of one source at a responder: challenges (one per request, and one per echo whose
// proof is given but not right, asking for the next candidate) and proof or MAC checks (each one
// HMAC per key of the link). Far above what a rightful peer draws, even one that moved and tries
// its candidates in turn, and they refill within a second.
#define QN_LINK_SRC_CHALLENGES_PER_SEC 16
#define QN_LINK_SRC_CHALLENGE_BURST 32
#define QN_LINK_SRC_CHECKS_PER_SEC 16
#define QN_LINK_SRC_CHECK_BURST 32
#define QN_LINK_SRC_CHALLENGE 0
#define QN_LINK_SRC_CHECK 1
// Answers a responder gives its peer's requests a second: those believed by their MAC, those
// carrying its cookie (each far above the peer's one a second and a re-measurement's ten), and
// the others.
#define QN_LINK_MAC_REQ_PER_SEC 64
#define QN_LINK_COOKIE_REQ_PER_SEC 64
#define QN_LINK_REQ_PER_SEC 2048
// A responder's answers a second to its peer's requests whose MAC is right but whose life is not
// taken (the peer started anew, or a copy of an older life), and its challenges to strangers'
// requests whose MAC is right; an initiator's echoes a second to dummy requests carrying back the
// stamp of a request it awaits. Only a holder of the keys (or of the stamp) spends them.
#define QN_LINK_NEW_LIFE_REQ_PER_SEC 64
#define QN_LINK_KEYED_CHALLENGES_PER_SEC 64
#define QN_LINK_BOUND_PER_SEC 64
// Answers carrying the stamp of one kept request whose MAC is checked whatever the source's
// allowance holds: the reply and the challenge of each of the 16 candidates, with room for a copy.
#define QN_LINK_ASK_FREE_CHECKS 18

// This build's link flags: bytes 2-3 of the version-2 control header and of the version-1 link
// message, which earlier builds keep 0 and never read (a MAC covers them as sent). BINDS: the
// sender binds the challenges it sends to the stamp of the request they answer (carried in the
// trailer's answers and cookie words, under its MAC where it has keys), and carries that stamp
// back in its echo of one; in a request, it asks for such challenges.
#define QN_LINK_HDR_BINDS 0x0001U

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

// A link message, as the handler of its version parsed it.
typedef struct _QN_LINK_MSG {
    uint8_t Kind; // QN_CTL_LINK_REQUEST, _REPLY, _CHECK (a dummy request) or _ECHO (a dummy reply)
    uint8_t Version;
    uint8_t Seq;
    uint32_t PeerSent;   // the sender's count of datagrams sent on the link
    uint16_t CurLoss;    // the sender's real-time receive loss (1/8000)
    uint16_t SmoothLoss; // the sender's smoothed receive loss
    uint32_t Cookie;     // where earlier builds keep 0: the cookie a request carries back, a reply's
    uint16_t Flags;      // this build's link flags (QN_LINK_HDR_*), 0 from an earlier build
    uint64_t Stamp;      // the time stamp: a request's random stamp, a dummy message's nonce
    QN_LINK_PROOF Proof; // a dummy reply's
    bool HasTrailer;
    QN_CTL_TRAILER Trailer;
    const uint8_t *Canon; // the message as its sender built it (qn_ctl_auth.h)
    uint32_t CanonLen;
    uint32_t Bytes; // what it counts in the link's received bytes
} QN_LINK_MSG;

// One datagram to send in answer.
typedef struct _QN_LINK_ANSWER {
    uint8_t Kind;  // QN_CTL_LINK_REPLY, _CHECK or _ECHO
    bool ToSource; // to the message's source, which is not the link's peer (a challenge)
    uint8_t Seq;
    uint64_t Stamp; // the stamp it carries back, or the nonce it carries
    bool Trailer;   // with this build's trailer (never larger than what it answers)
    uint32_t Answers;
    // A challenge's, or the echo of one: the stamp of the request it answers, in the trailer's
    // answers and cookie words (0: none), under a MAC where the link has keys.
    uint64_t Bound;
    bool Proof; // an echo's proof and MAC, made with Key
    QN_LINK_PROOF ProofBytes;
    QN_LINK_KEY_REF Key;
    bool MacWith; // a bound challenge's MAC, made with Key
    // Left out of the link's sent count: the peer never takes it as received (an initiator's reply
    // to a request, a responder's echo of a dummy request or reply to a request it does not
    // believe, an initiator's echo of a check without its responder's MAC or whole cookie), so
    // anyone who draws it in the peer's name would make the peer read it as lost.
    bool Uncounted;
    // A reply to a request of the peer that this end answered without taking it: the reply says
    // so, and the peer takes its request back out of its sent count.
    bool Untaken;
} QN_LINK_ANSWER;

// What a link message did: the datagrams to send, a link notice, a re-measurement (two requests
// of sequence RemeasureSeq), whether it counts as received, and the counter of a refusal.
typedef enum {
    QN_LINK_TAKEN = 0,
    QN_LINK_NOT_PEER,   // rx_link_not_peer_drop
    QN_LINK_LIMIT,      // rx_link_req_limit_drop
    QN_LINK_UNASKED,    // rx_link_unasked_reply_drop
    QN_LINK_UNBELIEVED, // rx_link_unbelieved_drop: from the peer, but nothing shows it is its
} QN_LINK_RX_RESULT;

typedef struct _QN_LINK_RX_OUT {
    QN_LINK_ANSWER Answer[2];
    uint8_t Answers;
    int Notify; // -1: none
    uint32_t NotifyValue;
    bool Remeasure;
    uint8_t RemeasureSeq;
    bool Received;
    QN_LINK_RX_RESULT Result;
} QN_LINK_RX_OUT;

// What a link message from Ip:Port (port in host order) does to its link, and what to send.
void QN_LinkRx(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out);

// Counts what QN_LinkRx made of a message, either version: the drop counter its refusal names,
// or, for a message the link believed, its received control messages, packets and Bytes.
void QN_LinkRxCount(QN_LINK *Link, const QN_LINK_RX_OUT *Out, uint32_t Bytes);

// The cookie a message of Kind this end sends carries where earlier builds keep 0: a responder's
// reply and check its own, an initiator's request the one of the last reply it believed; none in
// anything else, nor in what goes to another than the link's peer (a challenge), which would give
// the cookie to whoever asks.
uint32_t QN_LinkCookieOut(QN_LINK *Link, uint8_t Kind, bool ToPeer);
// The trailer of a message of Kind this end sends, for its canonical form Msg (Len bytes): the
// sender's life and count, what it answers, the cookie, and a MAC under Key, or this end's MAC key
// when Key is null (none when the link has no keys here, or the message goes to another than the
// peer). Untaken: a reply to a request this end did not take (QN_CTL_F_UNTAKEN).
// Bound: the stamp a challenge, or the echo of one, carries back (QN_LINK_ANSWER), in the answers
// and cookie words; a challenge that carries one has its MAC too.
void QN_LinkTrailerMake(QN_LINK *Link, uint8_t Kind, const uint8_t *Msg, uint32_t Len, uint32_t Answers,
                        const QN_LINK_KEY_REF *Key, bool ToPeer, QN_CTL_TRAILER *T, bool Untaken = false,
                        uint64_t Bound = 0);
// The stamp a dummy request or dummy reply with this build's trailer carries back, as the link
// flags say (0: none).
uint64_t QN_LinkBoundOf(const QN_LINK_MSG *M);

// ---- the link's second ----

// True with the nonce when the peer is to be checked now (challenged at its own address and port):
// at most once a second (and once more in the second a loss marker comes), while its last echo ages
// or a loss marker waits; with AskProof (after its request) also while it has not proved a key of
// the link. Each check of a peer that has not proved asks for its next proof candidate.
bool QN_LinkPeerCheck(QN_LINK *Link, uint64_t *Nonce, bool AskProof, bool *Counted = nullptr);
// The link's second (link lock held): ages the peer's state; true when the link must go DOWN
// because its peer no longer receives or did not answer the check of its loss marker.
bool QN_LinkPeerPeriod(QN_LINK *Link);
// The link's keys, looked up once a second (not under the link lock): a responder or initiator
// that no longer holds any forgets what it learnt with them.
void QN_LinkKeysRefresh(QN_LINK *Link);
// A new peer at the link's add, update or change (link lock held).
void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite);
void QN_LinkPeerTaken(QN_LINK *Link, bool Proven, const QN_LINK_KEY_REF *Key, uint8_t Pick, bool Macs);

// ---- an initiator ----

// The stamp of a request of sequence Seq leaving now: random bits the link keeps, with the
// sequence and the send time, until the reply that carries them back.
uint64_t QN_LinkAskStamp(QN_LINK *Link, uint8_t Seq, uint32_t NowMs);
// A reply (link lock held): true with the send time when it carries the sequence and stamp of a
// request of this link still awaiting its reply, which it answers (once).
bool QN_LinkAskAnswered(QN_LINK *Link, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs);

// One datagram its peer took for nothing (it answered without taking it) out of the link's sent
// count, never below 0.
void QN_LinkSentTakeBack(QN_LINK *Link);

// The second half of a passive end's keep-alive cookie Lo of connection ConnId, which this build's
// answers without a MAC carry in their trailer where the MAC goes (a keyed hash under a secret of
// this process, never 0): a keep-alive carries back 64 bits nobody off the path can foresee, and
// nothing more is kept.
uint32_t QN_ConnCookieHi(uint32_t ConnId, uint32_t Lo);

// ---- tests ----

// The nonce a source draws from a link now, asking for its proof candidate Pick.
uint64_t QN_LinkCookie(const QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint8_t Pick = 0);
// Shifts the clock the cookie secrets are renewed by.
void QN_LinkCookieSkew(int64_t Ms);
// Of the proof's first 32-bit word only the top Bits bits are compared (the second word always
// whole), so that a search by guessing can be run against it; 0 restores the whole comparison.
void QN_LinkProofNarrow(unsigned Bits);

#endif
