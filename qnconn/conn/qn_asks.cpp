// Replies bound to what the asker chose (qn_asks.h).
#include "qnconn/conn/qn_asks.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/rand.h>

uint64_t QN_AskStampNew(void)
{
    // OpenSSL's generator keeps a seeded state per thread: no lock and no system call a stamp.
    for (;;) {
        uint8_t b[8];
        if (RAND_bytes(b, sizeof(b)) != 1)
            abort(); // no random source: nothing to draw stamps from
        uint64_t v;
        memcpy(&v, b, sizeof(v));
        if (v != 0)
            return v;
    }
}

void QN_AskKeep(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs)
{
    QN_ASK &a = Ring->Asks[Ring->Next % QN_ASKS];
    Ring->Next = static_cast<uint8_t>((Ring->Next + 1) % QN_ASKS);
    a.Stamp = Stamp;
    a.SentMs = NowMs;
    a.Seq = static_cast<uint8_t>(Seq & 7);
    a.Live = 1;
}

bool QN_AskAnswered(QN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs)
{
    for (QN_ASK &a : Ring->Asks) {
        if (a.Live != 0 && a.Stamp == Stamp && a.Seq == (Seq & 7)) {
            a.Live = 0;
            *SentMs = a.SentMs;
            return true;
        }
    }
    return false;
}

void QN_FanAskKeep(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs, uint64_t Paths)
{
    QN_FAN_ASK &a = Ring->Asks[Ring->Next % QN_FAN_ASKS];
    Ring->Next = static_cast<uint8_t>((Ring->Next + 1) % QN_FAN_ASKS);
    a.Stamp = Stamp;
    a.Awaiting = Paths;
    a.SentMs = NowMs;
    a.Seq = static_cast<uint8_t>(Seq & 7);
}

bool QN_FanAskAnswered(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, unsigned Path, uint32_t *SentMs)
{
    if (Path >= 64)
        return false;
    const uint64_t bit = 1ULL << Path;
    for (QN_FAN_ASK &a : Ring->Asks) {
        if ((a.Awaiting & bit) != 0 && a.Stamp == Stamp && a.Seq == (Seq & 7)) {
            a.Awaiting &= ~bit;
            *SentMs = a.SentMs;
            return true;
        }
    }
    return false;
}
