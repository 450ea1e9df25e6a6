// Replies bound to what the asker chose: a request carries a stamp of 64 random bits that the
// asker keeps (with the request's sequence and send time) until the reply that carries them back.
// A reply that carries none of them answers nothing this end sent, whoever sent it: nobody off the
// path can foresee a stamp, and each is taken once. No state grows per sender: an asker keeps its
// last QN_ASKS requests.
#ifndef QNCONN_CONN_QN_ASKS_H
#define QNCONN_CONN_QN_ASKS_H

#include <stdint.h>

// A second's periodic request and a re-measurement's two requests of each sequence from 1 to 5,
// with room to spare.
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
} QN_ASK_RING;

// 64 bits nobody off the path can foresee, never 0.
uint64_t QN_AskStampNew(void);
// Keeps a request of sequence Seq (3 bits) sent at NowMs with Stamp; the oldest kept gives way.
void QN_AskKeep(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs);
// A reply: true with the send time when it carries the sequence and stamp of a kept request,
// which it answers (once).
bool QN_AskAnswered(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs);

// A request sent alike on several paths (up to 64, one bit each), each of which answers it: the
// simulated-user keep-alive of a connection's engine tunnels. A path's answer is believed once.
#define QN_FAN_ASKS 32

typedef struct _QN_FAN_ASK {
    uint64_t Stamp;
    uint64_t Awaiting; // the paths whose answer is still to come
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

#endif
