// Who speaks for a connection: the rule of docs/trust.md ("Connections"), in one place. The
// receive paths of both wire versions parse a connection control message (QN_CONN_MSG), ask
// QN_ConnCtlRx what it is believed for and what to answer (QN_CONN_RX_OUT), and act on that; each
// row of the table there names the principle it serves:
// - a connection's identity is its own ESP keys, which only its two ends hold;
// - between ends that share them every keep-alive, echo, probe and path message carries a MAC under
//   them (qn_ctl_auth.h): an answer is believed only when it answers a request of this end (its
//   stamp and count), a request only when it is fresh by its sender's life and count; toward a peer
//   that gives no MAC (suites 0 and 1, an earlier build) the stamps, the cookie and the link rules
//   stay;
// - what a datagram draws is its own kind's: MAC-right fresh requests and cookie-carrying ones each
//   have a budget of their own that nothing else spends;
// - what an end learnt (its peer gives a MAC: while the connection holds its keys; carries the
//   cookie: until the connection goes DOWN and comes up again) is kept; silence never undoes it;
// - every window follows from the connection's interval and time-out;
// - nothing counts but what is believed.
#ifndef QNCONN_CONN_QN_CONN_PEER_H
#define QNCONN_CONN_QN_CONN_PEER_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_ctl_auth.h"

// Requests a passive end takes a second whose MAC is right and that are fresh: far above the one
// keep-alive a second, a re-measurement's ten and the re-asks of a lost echo.
#define QN_CONN_MAC_PER_SEC 64U
// Times an active end asks again for the echo of its keep-alives between two periodic ones.
#define QN_CONN_REASKS 3U
// The shortest wait for an echo before asking again (ms).
#define QN_CONN_REASK_MIN_MS 100U
// Keep-alives awaiting their echo past which an overdue one draws no ask again: two lost, then two
// more whose echoes are lost, and the one after.
#define QN_CONN_KA_AWAITED 5U
// The least of what the path's delay may vary by (ms), which every wait of the keep-alive schedule
// keeps in hand and its keep-alives are spaced by.
#define QN_CONN_KA_GUARD_MIN_MS 50U

// A connection control message, as the handler of its version parsed it.
typedef struct _QN_CONN_MSG {
    uint8_t Kind;    // QN_CTL_KEEPALIVE, _KEEPALIVE_ECHO, _PROBE_REQUEST, _PROBE_REPLY, _PATH_REQUEST, _PATH_REPLY
    uint8_t Seq;     // a keep-alive's sequence
    uint64_t Stamp;  // a keep-alive's stamp
    uint32_t Cookie; // a keep-alive's cookie field (where earlier builds keep 0)
    bool ArrivalUp;  // the link it came in over is UP
    bool HasTrailer;
    QN_CTL_TRAILER Trailer;
    const uint8_t *Canon; // the message as its sender built it (qn_ctl_auth.h)
    uint32_t CanonLen;
    bool Late; // an answer the state no longer waits for: believed only bound by its MAC, and it
               // teaches nothing
} QN_CONN_MSG;

typedef enum {
    QN_CONN_BELIEVED,    // its peer's: it moves what its kind moves
    QN_CONN_ALIVE_ONLY,  // a passive end's keep-alive that may be its peer's: liveness only
    QN_CONN_FOR_NOTHING, // answered, and believed for nothing
    QN_CONN_REFUSED,     // neither answered nor believed (Counter says why)
} QN_CONN_BELIEF;

typedef enum {
    QN_CONN_CNT_NONE,
    QN_CONN_CNT_LIMIT,      // rx_conn_ka_limit_drop (a keep-alive), rx_conn_probe_drop (a path message)
    QN_CONN_CNT_UNASKED,    // rx_conn_unasked_ka_drop (an echo), rx_conn_probe_drop (a reply)
    QN_CONN_CNT_UNBELIEVED, // rx_conn_unbelieved_drop
} QN_CONN_COUNTER;

typedef struct _QN_CONN_RX_OUT {
    QN_CONN_BELIEF Belief;
    QN_CONN_COUNTER Counter;
    bool Answer;        // send the echo or reply
    bool AnswerCounted; // it counts as sent (the peer will take it)
    bool Trailer;       // the answer carries a trailer (what it answers had one)
    uint32_t Answers;   // the trailer's count of the request it answers; 0 for a challenge
    bool Challenge;     // a passive end: the answer answers no request, it gives a new life of its
                        // peer the cookie it needs
    bool AskAgain;      // an active end: a challenge came; send the request again now
    bool Unheard;       // an active end: a challenge came (in time or late) for one of its keyed
                        // requests sent without a cookie: that request was not received, which its
                        // sent counts take back
    bool Bound;         // its MAC binds it to the peer (an answer: to a request of this end by its
                        // count), so it is the peer's where the state no longer waits for it: an
                        // active end counts such an answer to a superseded or repeated request as
                        // received, a passive end every answer to such a request as sent
    uint32_t SentMs;    // an echo believed: its keep-alive's send time
    bool Untaken;       // an active end: a believed echo says its keep-alive was answered without
                        // being taken; neither counts as received, and the keep-alive is taken
                        // back out of the sent counts (QN_ConnRequestUnheard)
} QN_CONN_RX_OUT;

// What a control message that reached its connection (over its route, in a state that takes its
// kind) is believed for, and what to answer. Inside a read section.
void QN_ConnCtlRx(QN_CONN *Conn, const QN_CONN_MSG *M, QN_CONN_RX_OUT *Out);

// The trailer of a message of Kind this end sends, over its canonical form Canon (Len bytes): this
// end's life and count, the count of the request it answers (Answers; 0 in a request or a
// challenge), the cookie (a request: the one it carries back; an answer: the passive end's own),
// and a MAC under the working key of the connection's ESP keys (none for suites 0 and 1). A
// request of an active end is kept until its answer. Untaken: an answer of the passive end to a
// request it did not take (QN_CTL_F_UNTAKEN). Inside a read section.
void QN_ConnTrailerMake(QN_CONN *Conn, uint8_t Kind, const uint8_t *Canon, uint32_t Len, uint32_t Answers,
                        QN_CTL_TRAILER *T, bool Untaken = false);

// The passive end's cookie: made for the period its interval and time-out ask for (qn_asks.h).
uint32_t QN_ConnCookieOf(QN_CONN *Conn);

// ---- keep-alives of an active end ----
//
// Each end goes DOWN once its time-out T passes without hearing its peer (qn_conn_state.cpp). So
// that two lost exchanges (two keep-alives, two echoes, or one of each) never take it there, the
// active end sees to it that after each keep-alive that may have been the last exchanged (the
// newest whose echo it believed, and every one since), three more leave before T is up, with the
// path's variation in hand: its peer then hears the third within T of the first, and it hears the
// third's echo within T of the first's. The periodic keep-alives give one an interval (I). It asks
// again once the echo of its newest keep-alive is overdue (the smoothed round trip and a quarter,
// then twice that and four times) while fewer than QN_CONN_KA_AWAITED await theirs, which rides
// out longer runs of loss where the round trip leaves the time, and at the latest when the rule
// above needs it; its asks are spaced by the path's variation, at most QN_CONN_REASKS between two
// periodic ones, each paced by its own clock (nothing it receives makes it ask). Where the round
// trip leaves no time to learn of a loss before the rule needs the next keep-alive (from about
// T - I on), the asks go whether or not the echoes come: up to two an interval, while the round
// trip stays that long.

// The active end came UP at NowMs: its peer's liveness and its own run from the probe exchange that
// brought it up, as from a keep-alive sent a round trip before whose echo it believed.
void QN_ConnKaStart(QN_CONN *Conn, uint64_t NowMs);
// A keep-alive of sequence 0 with Stamp left at NowMs (the connection clock). Again: one asked
// again.
void QN_ConnKaAsked(QN_CONN *Conn, uint64_t NowMs, uint64_t Stamp, bool Again);
// When a keep-alive is to be asked again next (the connection clock; UINT64_MAX: none): the
// schedule above, from what it sent and what it believed so far.
uint64_t QN_ConnKaAskAgainAt(QN_CONN *Conn);
// Whether a keep-alive is to be asked again at NowMs.
bool QN_ConnKaAskAgainDue(QN_CONN *Conn, uint64_t NowMs);
// Asks again when due (an UP active end); true when a keep-alive left.
bool QN_ConnKaAskAgain(QN_CONN *Conn, uint64_t NowMs);

// ---- liveness ----

// The peer was heard: a keep-alive or echo believed, or data whose ESP integrity check passed.
void QN_ConnHeard(QN_CONN *Conn);
// The not-known-yet window of a passive end (ms): whether its peer carries the cookie, or whether
// a new life of its peer is the one that asks, is not known yet for this long after the connection
// came up; an active end of this build carries it from its first keep-alive, and believes an echo
// within its time-out.
uint32_t QN_ConnNotKnownMs(const QN_CONN *Conn);
// The connection came up: what it learnt of whether its peer carries the cookie starts again (a
// peer that started anew carries none until it believes an answer); what it learnt of its MAC
// stays.
void QN_ConnPeerRestart(QN_CONN *Conn, uint64_t NowMs);

#endif
