// Replies bound to what the asker chose (qn_asks.h).
#include "qnconn/conn/qn_asks.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/rand.h>

namespace {

// Keeps an ask in its place; a periodic request (sequence 0) opens a new round of re-measures.
void Keep(QN_ASK &A, uint8_t &Drawn, uint8_t Seq, uint64_t Stamp, uint32_t NowMs)
{
    A.Stamp = Stamp;
    A.SentMs = NowMs;
    A.Seq = static_cast<uint8_t>(Seq & 7);
    A.Live = 1;
    if (A.Seq == 0)
        Drawn = 0;
}

// Sequences 0 to 4 may each draw one re-measure a round.
bool RemeasureDue(uint8_t &Drawn, uint8_t Seq)
{
    if (Seq >= 5)
        return false;
    const uint8_t bit = static_cast<uint8_t>(1U << (Seq + 1));
    if ((Drawn & bit) != 0)
        return false;
    Drawn |= bit;
    return true;
}

} // namespace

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
    Keep(a, Ring->Drawn, Seq, Stamp, NowMs);
}

bool QN_AskRemeasureDue(QN_ASK_RING *Ring, uint8_t Seq)
{
    return RemeasureDue(Ring->Drawn, Seq);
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

static_assert(QN_CONN_ASKS <= (1U << QN_CONN_ASK_BITS), "a place fits the stamp's low bits");

uint64_t QN_AskKeep(QN_CONN_ASK_RING *Ring, uint8_t Seq, uint64_t Random, uint32_t NowMs)
{
    const uint16_t at = static_cast<uint16_t>(Ring->Next % QN_CONN_ASKS);
    Ring->Next = static_cast<uint16_t>((at + 1U) % QN_CONN_ASKS);
    uint64_t drawn = Random & ~((1ULL << QN_CONN_ASK_BITS) - 1U);
    if (drawn == 0)
        drawn = 1ULL << 63;
    const uint64_t stamp = drawn | at;
    QN_ASK &a = Ring->Asks[at];
    Keep(a, Ring->Drawn, Seq, stamp, NowMs);
    return stamp;
}

void QN_AskKeepBack(QN_CONN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t SentMs)
{
    const uint64_t at = Stamp & ((1ULL << QN_CONN_ASK_BITS) - 1U);
    if (at >= QN_CONN_ASKS)
        return;
    QN_ASK &a = Ring->Asks[at];
    if (a.Stamp != Stamp)
        return; // its place was taken meanwhile
    a.SentMs = SentMs;
    a.Seq = static_cast<uint8_t>(Seq & 7);
    a.Live = 1;
}

bool QN_AskAnswered(QN_CONN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs)
{
    const uint64_t at = Stamp & ((1ULL << QN_CONN_ASK_BITS) - 1U);
    if (at >= QN_CONN_ASKS)
        return false;
    QN_ASK &a = Ring->Asks[at];
    if (a.Live == 0 || a.Stamp != Stamp || a.Seq != (Seq & 7))
        return false;
    a.Live = 0;
    *SentMs = a.SentMs;
    return true;
}

bool QN_AskRemeasureDue(QN_CONN_ASK_RING *Ring, uint8_t Seq)
{
    return RemeasureDue(Ring->Drawn, Seq);
}

void QN_FanAskKeep(QN_FAN_ASK_RING *Ring, uint8_t Seq, uint64_t Stamp, uint32_t NowMs, uint64_t Paths)
{
    QN_FAN_ASK &a = Ring->Asks[Ring->Next % QN_FAN_ASKS];
    Ring->Next = static_cast<uint8_t>((Ring->Next + 1) % QN_FAN_ASKS);
    a.Stamp = Stamp;
    a.Awaiting = Paths;
    a.Paths = Paths;
    a.SentMs = NowMs;
    a.Seq = static_cast<uint8_t>(Seq & 7);
}

bool QN_FanAskRemeasureDue(const QN_FAN_ASK_RING *Ring, uint8_t Seq, unsigned Path)
{
    if (Seq >= 5 || Path >= 64)
        return false;
    const uint64_t bit = 1ULL << Path;
    // From the newest request back to the last periodic one asked on the path.
    for (unsigned i = 1; i <= QN_FAN_ASKS; i++) {
        const QN_FAN_ASK &a = Ring->Asks[(Ring->Next + QN_FAN_ASKS - i) % QN_FAN_ASKS];
        if ((a.Paths & bit) == 0)
            continue;
        if (a.Seq == Seq + 1)
            return false;
        if (a.Seq == 0)
            break;
    }
    return true;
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

namespace {

uint32_t PeriodOf(const QN_ASK_COOKIE *C, uint64_t NowMs)
{
    const uint64_t p = C->PeriodMs != 0 ? C->PeriodMs : QN_COOKIE_SECS * 1000U;
    return static_cast<uint32_t>(NowMs / p);
}

} // namespace

bool QN_AskCookieDue(const QN_ASK_COOKIE *C, uint64_t NowMs)
{
    return C->Made == 0 || C->Period != PeriodOf(C, NowMs);
}

uint32_t QN_AskCookieNew(void)
{
    for (;;) {
        const uint64_t v = QN_AskStampNew();
        const uint32_t c = static_cast<uint32_t>(v ^ (v >> 32));
        if (c != 0)
            return c;
    }
}

uint32_t QN_AskCookieTurn(QN_ASK_COOKIE *C, uint64_t NowMs, uint32_t Fresh)
{
    if (!QN_AskCookieDue(C, NowMs))
        return C->Cur;
    const uint32_t period = PeriodOf(C, NowMs);
    // The one before stays good for the period that follows it, so that a request carrying the
    // last echo's cookie is never refused at a turn.
    C->Prev = C->Made != 0 && period - C->Period == 1 ? C->Cur : 0;
    C->PrevEpoch = C->Prev != 0 ? C->CurEpoch : 0;
    if (C->Made == 0)
        C->SinceMs = NowMs;
    C->Cur = Fresh;
    C->CurEpoch = ++C->Epochs;
    C->Period = period;
    C->Made = 1;
    return C->Cur;
}

bool QN_AskCookieAdmit(QN_ASK_COOKIE *C, uint32_t Value, uint64_t NowMs, bool *Good)
{
    *Good = false;
    if (Value == 0 || C->Made == 0)
        return false;
    // A cookie is good in its own period and the next; the one before Cur only in Cur's period.
    const uint32_t age = PeriodOf(C, NowMs) - C->Period;
    if (!((Value == C->Cur && age <= 1) || (Value == C->Prev && age == 0)))
        return false;
    *Good = true;
    C->Carried = 1;
    C->CarriedMs = NowMs;
    const uint32_t sec = static_cast<uint32_t>(NowMs / 1000U);
    if (C->BudgetSec != sec) {
        C->BudgetSec = sec;
        C->BudgetUsed = 0;
    }
    if (C->BudgetUsed >= QN_COOKIE_PER_SEC)
        return false;
    C->BudgetUsed++;
    return true;
}

QN_ASK_CARRY QN_AskCookieCarry(const QN_ASK_COOKIE *C, uint64_t NowMs, uint32_t WindowMs)
{
    // Once it carried it, it does until its connection comes up again: silence (its own, or a
    // path that loses its requests) never makes it an earlier build.
    if (C->Carried != 0)
        return QN_ASK_CARRIES;
    // An asker that never believed an echo carries nothing yet, whatever its build: only once it
    // had the time to carry it back does a request without it tell an earlier build.
    if (C->Made == 0 || NowMs < C->SinceMs + WindowMs)
        return QN_ASK_CARRY_UNKNOWN;
    return QN_ASK_CARRIES_NONE;
}

void QN_AskCookieRestart(QN_ASK_COOKIE *C, uint64_t NowMs)
{
    C->Carried = 0;
    C->Whole = 0;
    C->SinceMs = NowMs;
}

uint32_t QN_AskCookieEpoch(const QN_ASK_COOKIE *C, uint32_t Value, uint64_t NowMs)
{
    if (Value == 0 || C->Made == 0)
        return 0;
    const uint32_t age = PeriodOf(C, NowMs) - C->Period;
    if (Value == C->Cur && age <= 1)
        return C->CurEpoch;
    if (Value == C->Prev && age == 0)
        return C->PrevEpoch;
    return 0;
}

uint32_t QN_AskCookieRenew(QN_ASK_COOKIE *C, uint64_t NowMs, uint32_t Fresh)
{
    if (C->Made == 0) {
        (void)QN_AskCookieTurn(C, NowMs, Fresh);
        return C->CurEpoch;
    }
    // The one before stays good in this period, as at a turn.
    C->Prev = C->Cur;
    C->PrevEpoch = C->CurEpoch;
    C->Cur = Fresh;
    C->CurEpoch = ++C->Epochs;
    C->Period = PeriodOf(C, NowMs);
    return C->CurEpoch;
}

uint32_t QN_AskCookiePeriodMs(uint32_t IntervalSecs, uint32_t TimeoutSecs)
{
    const uint32_t need = (IntervalSecs + TimeoutSecs) * 1000U;
    return need > QN_COOKIE_SECS * 1000U ? need : QN_COOKIE_SECS * 1000U;
}
