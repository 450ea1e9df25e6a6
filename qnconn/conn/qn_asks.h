// Replies bound to what the asker chose: a request carries a stamp of 64 random bits that the
// asker keeps (with the request's sequence and send time) until the reply that carries them back.
// A reply that carries none of them answers nothing this end sent, whoever sent it: nobody off the
// path can foresee a stamp, and each is taken once. No state grows per sender: an asker keeps its
// last QN_ASKS requests.
#ifndef QNCONN_CONN_QN_ASKS_H
#define QNCONN_CONN_QN_ASKS_H

#include <stdint.h>

// A second's periodic request and a re-measurement's two requests of each sequence from 1 to 5
// (an asker that draws one asks QN_AskRemeasureDue first), with room to spare.
#define QN_ASKS 16

typedef struct _QN_ASK {
    uint64_t Stamp;
    uint32_t SentMs;
    uint8_t Seq;
    uint8_t Live;
} QN_ASK;

// The requests an asker keeps; its owner's lock guards it.
typedef struct _QN_ASK_RING {
    QN_ASK Asks[QN_ASKS];
    uint8_t Next;
    uint8_t Drawn; // the sequences re-measured since the last periodic request (bit by sequence)
} QN_ASK_RING;

// 64 bits nobody off the path can foresee, never 0.
uint64_t QN_AskStampNew(void);
// Keeps a request of sequence Seq (3 bits) sent at NowMs with Stamp; the oldest kept gives way.
void QN_AskKeep(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs);
// A reply: true with the send time when it carries the sequence and stamp of a kept request,
// which it answers (once).
bool QN_AskAnswered(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs);
// A reply of sequence Seq (0 to 4) showed a latency jump: true when the two requests of sequence
// Seq + 1 are still to be drawn for the last periodic request (they are then marked drawn). Each reply that shows the
// jump would otherwise draw two, the second reply of a sequence two more: up to 62 requests behind one periodic one
// instead of 10, which pushed the asker's own requests out of its ring before their replies came.
bool QN_AskRemeasureDue(QN_ASK_RING *Ring, uint8_t Seq);

// A connection's requests (its keep-alives and their re-measurements): as many as can await their
// answer on the longest round trip its time-out allows, 128 s at an interval of 1 s. An interval
// sends a periodic keep-alive, at most three asks again and a re-measurement's ten; 130 intervals
// leave room for the phases of the two ends' seconds. 1,820 requests of 16 bytes: 29 KB a
// connection. A request's place in the ring is in the low QN_CONN_ASK_BITS bits of its stamp, so
// that a reply is checked at that place alone (the other 53 bits are drawn, never all 0): an echo
// costs the same whatever the ring holds, a forged one included.
#define QN_CONN_ASK_INTERVALS 130U
#define QN_CONN_ASKS (QN_CONN_ASK_INTERVALS * 14U)
#define QN_CONN_ASK_BITS 11U

typedef struct _QN_CONN_ASK_RING {
    QN_ASK Asks[QN_CONN_ASKS];
    uint16_t Next;
    uint8_t Drawn; // as QN_ASK_RING's
} QN_CONN_ASK_RING;

// Keeps a request of sequence Seq sent at NowMs at the next place (the oldest kept gives way), and
// gives its stamp: Random (QN_AskStampNew, drawn outside the owner's lock) with the place in it.
uint64_t QN_AskKeep(QN_CONN_ASK_RING *Ring, uint8_t Seq, uint64_t Random, uint32_t NowMs);
// Puts back a request just answered (QN_AskAnswered) whose reply was then not believed.
void QN_AskKeepBack(QN_CONN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t SentMs);
bool QN_AskAnswered(QN_CONN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs);
bool QN_AskRemeasureDue(QN_CONN_ASK_RING *Ring, uint8_t Seq);

// A request sent alike on several paths (up to 64, one bit each), each of which answers it: the
// simulated-user keep-alive of a connection's engine tunnels. A path's answer is believed once.
#define QN_FAN_ASKS 32

typedef struct _QN_FAN_ASK {
    uint64_t Stamp;
    uint64_t Awaiting; // the paths whose answer is still to come
    uint64_t Paths;    // the paths it went out on
    uint32_t SentMs;
    uint8_t Seq;
} QN_FAN_ASK;

typedef struct _QN_FAN_ASK_RING {
    QN_FAN_ASK Asks[QN_FAN_ASKS];
    uint8_t Next;
} QN_FAN_ASK_RING;

// Keeps a request of sequence Seq sent at NowMs with Stamp on the paths of Paths; the oldest kept
// gives way.
void QN_FanAskKeep(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs, uint64_t Paths);
// An answer on Path (0-63): true with the send time when it carries the sequence and stamp of a
// kept request still awaiting that path's answer, which it answers (once).
bool QN_FanAskAnswered(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, unsigned Path, uint32_t *SentMs);
// As QN_AskRemeasureDue, for the re-measurement of one path (0-63): true when no request of
// sequence Seq + 1 went out on it since the last periodic request it was asked.
bool QN_FanAskRemeasureDue(const QN_FAN_ASK_RING *Ring, uint8_t Seq, unsigned Path);

// A cookie of the answering end, for a request/echo pair whose requests it cannot check (a
// passive end's keep-alives: the wire gives them nothing a third party cannot forge). It puts 32
// bits nobody off the path can foresee into every echo, renewed every QN_COOKIE_SECS seconds; the
// asker carries back the cookie of the last echo it believed in each request. A request carrying
// the cookie comes from one who receives what this end sends to the asker: under a flood in the
// asker's name it is answered first, from a budget of its own that the flood does not spend; and
// while the asker carries it, a request without it is not the asker's (an asker of an earlier
// build, which carries none, is never expected to).
#define QN_COOKIE_SECS 16
// Requests carrying the cookie taken a second: far above what an asker sends (its periodic one and
// a re-measurement's ten), and what an answer to them can draw toward it stays bounded.
#define QN_COOKIE_PER_SEC 64

typedef struct _QN_ASK_COOKIE {
    // The answering end's: this period's cookie and the one before, the period, and the requests
    // carrying them taken in the current second. Each cookie made has an epoch, one more than the
    // one before (from 1), so that an end can tell a cookie given since some moment from an older
    // one. PeriodMs: how long a cookie is made for (0: QN_COOKIE_SECS); it follows from the
    // interval and time-out of what it serves, so that a cookie carried back after the longest
    // silence its owner rides out is still good.
    uint32_t Cur, Prev;
    uint32_t CurEpoch, PrevEpoch, Epochs;
    uint32_t PeriodMs;
    uint32_t Period;
    uint32_t BudgetSec;
    uint16_t BudgetUsed;
    uint8_t Made;
    uint8_t Carried; // a request carrying the cookie was taken, the last at CarriedMs
    uint64_t CarriedMs;
    // Since when the asker could carry it: the first cookie made, or the connection's start.
    uint64_t SinceMs;
    // The asker's: the cookie of the last echo it believed (0: none yet), and its second half where
    // the echo's trailer carried one (0: none).
    uint32_t Peer;
    uint32_t PeerHi;
    // The answering end's: its asker carried both halves since the connection came up; a request
    // carrying one half only is not its asker's from then on.
    uint8_t Whole;
} QN_ASK_COOKIE;

// The answering end: whether the cookie of an echo sent at NowMs is to be renewed first (none made
// yet, or its period is over). Its owner's lock guards the record.
bool QN_AskCookieDue(const QN_ASK_COOKIE *C, uint64_t NowMs);
// 32 bits for a cookie, never 0; drawn outside the owner's lock (the random generator may reseed).
uint32_t QN_AskCookieNew(void);
// Renews the cookie with Fresh for the period of NowMs when it is due (the one of the period before
// stays good), and gives the cookie of NowMs's period.
uint32_t QN_AskCookieTurn(QN_ASK_COOKIE *C, uint64_t NowMs, uint32_t Fresh);
// The answering end: Good when Value is its cookie of this period or of the one before; true when
// it is and the second's budget of such requests is not spent (one is taken).
bool QN_AskCookieAdmit(QN_ASK_COOKIE *C, uint32_t Value, uint64_t NowMs, bool *Good);
// The answering end, of its asker: it carries the cookie (a request carrying it was taken since the
// asker could first carry it: kept until QN_AskCookieRestart); it is not known yet (no cookie made,
// or less than WindowMs since the asker could first carry it): a request without the cookie may be
// its own, sent before it believed an echo, or a third party's; or it carries none (an asker of an
// earlier build).
typedef enum { QN_ASK_CARRIES, QN_ASK_CARRY_UNKNOWN, QN_ASK_CARRIES_NONE } QN_ASK_CARRY;
QN_ASK_CARRY QN_AskCookieCarry(const QN_ASK_COOKIE *C, uint64_t NowMs, uint32_t WindowMs);
// The answering end: its asker starts anew (its connection came up), and may not carry the cookie
// until it believes an echo again.
void QN_AskCookieRestart(QN_ASK_COOKIE *C, uint64_t NowMs);
// The answering end: the epoch of Value when it is its cookie of this period or of the one before,
// else 0.
uint32_t QN_AskCookieEpoch(const QN_ASK_COOKIE *C, uint32_t Value, uint64_t NowMs);
// Makes a new cookie at once (the current one becomes the one before), and gives its epoch.
uint32_t QN_AskCookieRenew(QN_ASK_COOKIE *C, uint64_t NowMs, uint32_t Fresh);
// The period a cookie is made for, from the interval and time-out (seconds) of what it serves: a
// cookie stays good for one to two periods, and its asker carries it back at most an interval
// after the last answer it believed, or the time-out after it when every answer between is lost.
uint32_t QN_AskCookiePeriodMs(uint32_t IntervalSecs, uint32_t TimeoutSecs);

#endif
