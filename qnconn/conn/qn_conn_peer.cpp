// Who speaks for a connection (docs/trust.md, "Connections"). The active end asks and the passive
// end answers. Between ends that hold the connection's ESP keys every control message carries a
// MAC under them: an answer is believed only when it answers one of this end's requests (the stamp
// of a keep-alive, the count of any request), a request only when its sender's life and count are
// fresh. A new life of the asker is taken only with a cookie given since the last one was: a
// passive end answers a request of a life it does not know with its cookie (an echo, or a reply
// that answers nothing), so that the asker's next request carries it. Toward a peer that gives no
// MAC the stamps, the passive end's cookie and the rule of the arrival link stay.
#include "qnconn/conn/qn_conn_peer.h"

#include <string.h>

#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/conn/qn_wire_bytes.h"
#include "tessel/linux-uspace/qn_lock.h"

namespace {

// The cookie's second half, in the first 4 bytes of a trailer that gives no MAC.
uint32_t CookieHiOf(const QN_CTL_TRAILER &T)
{
    return qn_wire::Be32(T.Mac);
}

void CookieHiPut(QN_CTL_TRAILER *T, uint32_t Hi)
{
    qn_wire::PutBe32(T->Mac, Hi);
}

// Whether the connection holds a key to check a MAC with: an ESP context with a key in a slot.
bool HoldsKeys(QN_CONN *Conn)
{
    QN_CONN_CRYPTO *c = Conn->Crypto;
    return c != nullptr && QN_ConnCryptoIsEsp(c) && (QN_CtlSlotHeld(c, 0) || QN_CtlSlotHeld(c, 1));
}

// Whether the message gives a right MAC under either key slot (the working one first: the peer
// MACs with its own working key, which is this end's alternate for the time a key update takes).
bool MacRight(QN_CONN *Conn, const QN_CONN_MSG *M)
{
    if (!M->HasTrailer || !QN_CtlTrailerMacGiven(&M->Trailer) || M->Trailer.Kind != M->Kind || M->Canon == nullptr)
        return false;
    QN_CONN_CRYPTO *c = Conn->Crypto;
    if (c == nullptr || !QN_ConnCryptoIsEsp(c))
        return false;
    const uint8_t w = QN_CtlWorkSlot(c);
    return QN_CtlMacRight(c, w, Conn->Id, M->Canon, M->CanonLen, &M->Trailer) ||
           QN_CtlMacRight(c, static_cast<uint8_t>(w ^ 1U), Conn->Id, M->Canon, M->CanonLen, &M->Trailer);
}

// Whether the peer gives a MAC: learnt once, kept while the connection holds its keys (a
// connection whose keys went can check nothing and takes its peer as one that gives none).
bool PeerMacs(QN_CONN *Conn, bool Mac)
{
    if (Mac) {
        Conn->PeerMacs.store(1, std::memory_order_release);
        return true;
    }
    if (Conn->PeerMacs.load(std::memory_order_acquire) == 0)
        return false;
    if (HoldsKeys(Conn))
        return true;
    Conn->PeerMacs.store(0, std::memory_order_release);
    return false;
}

uint32_t IntervalSecs(const QN_CONN *Conn)
{
    return Conn->KeepaliveInterval != 0 ? Conn->KeepaliveInterval : 1U;
}

uint32_t TimeoutSecs(const QN_CONN *Conn)
{
    return Conn->KeepaliveTimeout != 0 ? Conn->KeepaliveTimeout : 2U * IntervalSecs(Conn);
}

// SlaLock held: the round trip the active end expects (ms): the smoothed one measured, else the
// configured one.
uint64_t RoundTripMs(const QN_CONN *Conn)
{
    const uint32_t srtt = Conn->SlaStats.ConnSmoothSRtt / 8U;
    return srtt != 0 ? srtt : (Conn->InitRtt != 0 ? Conn->InitRtt : QN_CONN_REASK_MIN_MS);
}

// SlaLock held: what the path's delay may vary by (ms): four times its smoothed jitter, at least
// QN_CONN_KA_GUARD_MIN_MS, at most a sixth of the time-out (three of them leave half of it).
uint64_t GuardMs(const QN_CONN *Conn)
{
    const uint64_t j = 4ULL * (Conn->SlaStats.ConnSmoothJitter / 8U);
    const uint64_t most = TimeoutSecs(Conn) * 1000ULL / 6U;
    return j < QN_CONN_KA_GUARD_MIN_MS ? QN_CONN_KA_GUARD_MIN_MS : j > most ? most : j;
}

// SlaLock held: how long an echo is waited for before its keep-alive is taken for lost: the round
// trip and a quarter, or four times its jitter if more, at least QN_CONN_REASK_MIN_MS.
uint64_t EchoWaitMs(const QN_CONN *Conn)
{
    const uint64_t r = RoundTripMs(Conn);
    const uint64_t j = 4ULL * (Conn->SlaStats.ConnSmoothJitter / 8U);
    const uint64_t w = r + (j > r / 4 ? j : r / 4);
    return w > QN_CONN_REASK_MIN_MS ? w : QN_CONN_REASK_MIN_MS;
}

// SlaLock held: the echo of the keep-alive of sequence 0 with Stamp was believed: the newest one
// echoed may be a newer one.
void KaEchoed(QN_CONN *Conn, uint64_t Stamp)
{
    for (const QN_CONN_KA_SEND &k : Conn->KaSends)
        if (k.AtMs != 0 && k.Stamp == Stamp && k.AtMs > Conn->KaEchoedMs)
            Conn->KaEchoedMs = k.AtMs;
}

// SlaLock held: QN_ConnKaAskAgainAt.
uint64_t KaAskAgainAt(const QN_CONN *Conn)
{
    // Nothing asked yet, or as many asks again as an interval takes.
    if (Conn->KaAskedMs == 0 || Conn->KaReasks >= QN_CONN_REASKS)
        return UINT64_MAX;
    const uint64_t e = Conn->KaEchoedMs; // 0: none yet
    // The keep-alives sent since the newest one echoed, the newest first (they go in time order).
    uint64_t after[QN_CONN_KA_SENDS];
    unsigned n = 0;
    for (unsigned i = 1; i <= QN_CONN_KA_SENDS; i++) {
        const QN_CONN_KA_SEND &k = Conn->KaSends[(Conn->KaSendNext + QN_CONN_KA_SENDS - i) % QN_CONN_KA_SENDS];
        if (k.AtMs == 0 || k.AtMs <= e)
            break;
        after[n++] = k.AtMs;
    }
    const uint64_t g = GuardMs(Conn);
    const uint64_t t = TimeoutSecs(Conn) * 1000ULL;
    uint64_t at = UINT64_MAX;
    // The newest one's echo is overdue, and fewer than QN_CONN_KA_AWAITED await theirs: past that,
    // a path that answers at all is longer than the round trip taken for it (the configured one
    // before an echo measured it), and each ask more would only push the stamps of those on their
    // way out of the ring that holds them.
    if (n > 0 && n < QN_CONN_KA_AWAITED)
        at = after[0] + (EchoWaitMs(Conn) << Conn->KaReasks);
    // Each one that may have been the last exchanged, with m < 3 keep-alives since: its next one
    // by its time-out less (3 - m) times the guard, so that the third leaves a guard before it.
    auto need = [&](uint64_t From, unsigned Since) {
        if (Since >= 3)
            return;
        const uint64_t by = From + t - (3 - Since) * g;
        if (by < at)
            at = by;
    };
    if (e != 0)
        need(e, n);
    for (unsigned j = 0; j < n && j < 3; j++)
        need(after[j], j);
    // Spaced from its last keep-alive.
    const uint64_t paced = Conn->KaAskedMs + g;
    return at < paced ? paced : at;
}

bool IsRequest(uint8_t Kind)
{
    return Kind == QN_CTL_KEEPALIVE || Kind == QN_CTL_PROBE_REQUEST || Kind == QN_CTL_PATH_REQUEST;
}

uint8_t RequestOf(uint8_t AnswerKind)
{
    return static_cast<uint8_t>(AnswerKind - 1U);
}

// SlaLock held: the request of Kind and Count is awaited; taken (once) when it is.
bool AskTaken(QN_CONN *Conn, uint8_t Kind, uint32_t Count)
{
    if (Count == 0)
        return false;
    for (QN_CONN_CTL_ASK &a : Conn->CtlAsks) {
        if (a.Count == Count && a.Kind == Kind) {
            a.Count = 0;
            return true;
        }
    }
    return false;
}

void Refuse(QN_CONN_RX_OUT *Out, QN_CONN_COUNTER Counter)
{
    Out->Belief = QN_CONN_REFUSED;
    Out->Counter = Counter;
    Out->Answer = false;
}

void AnswerWith(QN_CONN_RX_OUT *Out, const QN_CONN_MSG *M, bool Counted)
{
    Out->Answer = true;
    Out->AnswerCounted = Counted;
    Out->Trailer = M->HasTrailer;
    Out->Answers = M->HasTrailer ? M->Trailer.Count : 0;
}

// A passive end's MAC-right fresh requests of this second (by the 32-bit count of seconds): a
// budget of their own, which nothing else spends; true when one more is taken.
bool MacBudgetTake(QN_CONN *Conn)
{
    const uint32_t second = g_ConnSeconds.load(std::memory_order_acquire);
    QN_SpinGuard g(&Conn->SlaLock);
    if (Conn->MacSecond != second) {
        Conn->MacSecond = second;
        Conn->MacUsed = 0;
    }
    if (Conn->MacUsed >= QN_CONN_MAC_PER_SEC)
        return false;
    Conn->MacUsed++;
    return true;
}

// ---- the passive end ----

void PassiveRequest(QN_CONN *Conn, const QN_CONN_MSG *M, QN_CONN_RX_OUT *Out)
{
    const uint64_t now = QN_ConnNowMs();
    const bool keepalive = M->Kind == QN_CTL_KEEPALIVE;
    const bool mac = MacRight(Conn, M);
    if (PeerMacs(Conn, mac)) {
        // Its peer gives a MAC: nothing without a right one is its peer's.
        if (!mac) {
            Refuse(Out, QN_CONN_CNT_UNBELIEVED);
            return;
        }
        uint32_t fresh = 0;
        QN_CTL_FRESHNESS f;
        {
            QN_SpinGuard g(&Conn->SlaLock);
            const uint32_t epoch = QN_AskCookieEpoch(&Conn->KaCookie, M->Cookie, now);
            // A life is taken from the request that carried the cookie on: what it sent before was
            // not believed then and is not later (a replay of it would set the loss sample back).
            f = QN_CtlFreshTake(&Conn->CtlFresh, M->Trailer.Life, M->Trailer.Count, epoch);
        }
        if (f == QN_CTL_FRESH_REPLAY) {
            Refuse(Out, QN_CONN_CNT_UNBELIEVED);
            return;
        }
        if (f == QN_CTL_FRESH_ADOPTED) {
            // A new life of its peer: only a cookie given from now on takes another; the peer's
            // counts start anew, and its loss is measured from its next keep-alive.
            fresh = QN_AskCookieNew();
            QN_SpinGuard g(&Conn->SlaLock);
            Conn->KaCookie.PeriodMs = QN_AskCookiePeriodMs(IntervalSecs(Conn), TimeoutSecs(Conn));
            QN_CtlFreshSince(&Conn->CtlFresh, QN_AskCookieRenew(&Conn->KaCookie, now, fresh));
            Conn->KaCookie.Carried = 1;
            Conn->SlaStats.Flags = static_cast<uint16_t>(Conn->SlaStats.Flags | QN_CONN_SLA_NEED_RESET);
        }
        if (f == QN_CTL_FRESH_UNBOUND) {
            // Maybe a replay of an older life: answered so that a new life learns the cookie, from
            // the budget only a right MAC spends (a flood of cookie-less keep-alives in the active
            // end's exact source spends the connection's ceiling, never this); a request of a path
            // is answered with a reply that answers nothing.
            if (!MacBudgetTake(Conn)) {
                Refuse(Out, QN_CONN_CNT_LIMIT);
                return;
            }
            AnswerWith(Out, M, false);
            if (!keepalive) {
                Out->Challenge = true;
                Out->Answers = 0;
                Out->Belief = QN_CONN_FOR_NOTHING;
                return;
            }
            uint64_t since;
            {
                QN_SpinGuard g(&Conn->SlaLock);
                since = Conn->KaCookie.SinceMs;
            }
            Out->Belief = now < since + QN_ConnNotKnownMs(Conn) ? QN_CONN_ALIVE_ONLY : QN_CONN_FOR_NOTHING;
            return;
        }
        if (!MacBudgetTake(Conn)) {
            Refuse(Out, QN_CONN_CNT_LIMIT);
            return;
        }
        AnswerWith(Out, M, true);
        Out->Bound = true;
        Out->Belief = QN_CONN_BELIEVED;
        return;
    }
    if (!keepalive) {
        // A path message of a peer that gives no MAC: the stamp rules of its handler, within the
        // connection's ceiling. Once its peer carries the cookie of this end's echoes, which one
        // off the path never sees, a path change without it is not its peer's (a probe request
        // stays open: the peer that probes may have started anew, with no cookie yet).
        if (M->Kind == QN_CTL_PATH_REQUEST) {
            bool good, carries;
            {
                QN_SpinGuard g(&Conn->SlaLock);
                good = QN_AskCookieEpoch(&Conn->KaCookie, M->Cookie, now) != 0;
                carries = QN_AskCookieCarry(&Conn->KaCookie, now, QN_ConnNotKnownMs(Conn)) == QN_ASK_CARRIES;
            }
            if (carries && !good) {
                Refuse(Out, QN_CONN_CNT_UNBELIEVED);
                return;
            }
        }
        if (!QN_ConnKeepaliveAdmit(Conn)) {
            Refuse(Out, QN_CONN_CNT_LIMIT);
            return;
        }
        AnswerWith(Out, M, true);
        Out->Belief = QN_CONN_BELIEVED;
        return;
    }
    // A keep-alive of a peer that gives no MAC: the cookie of its echoes, which one off the path
    // never sees, is its peer's; what it learnt of its peer carrying it is kept until the
    // connection comes up again.
    bool good = false, admitted;
    QN_ASK_CARRY carry;
    {
        QN_SpinGuard g(&Conn->SlaLock);
        admitted = QN_AskCookieAdmit(&Conn->KaCookie, M->Cookie, now, &good);
        // This build carries the cookie's second half in its trailer: once its peer carried both,
        // a keep-alive with the first alone (an earlier build's form, or a guess of 32 bits) is
        // not its peer's until the connection comes up again.
        if (good) {
            const bool whole = M->HasTrailer && M->Trailer.Kind == M->Kind && !QN_CtlTrailerMacGiven(&M->Trailer) &&
                               CookieHiOf(M->Trailer) == QN_ConnCookieHi(Conn->Id, M->Cookie);
            if (whole)
                Conn->KaCookie.Whole = 1;
            else if (Conn->KaCookie.Whole != 0)
                good = admitted = false;
        }
        carry = QN_AskCookieCarry(&Conn->KaCookie, now, QN_ConnNotKnownMs(Conn));
        // A peer that came up with no trailer is an earlier build, which never carries the cookie:
        // its keep-alives, which carry no trailer either, are its own from the first (and counted
        // received, as its link counted them sent). This build's, which the window waits for,
        // always carry a trailer.
        if (carry == QN_ASK_CARRY_UNKNOWN && Conn->PeerUntrailed != 0 && !M->HasTrailer)
            carry = QN_ASK_CARRIES_NONE;
    }
    if (!admitted && !QN_ConnKeepaliveAdmit(Conn)) {
        Refuse(Out, QN_CONN_CNT_LIMIT);
        return;
    }
    QN_CONN_BELIEF b = QN_CONN_BELIEVED;
    if (!good)
        b = carry == QN_ASK_CARRIES         ? QN_CONN_FOR_NOTHING
            : carry == QN_ASK_CARRY_UNKNOWN ? QN_CONN_ALIVE_ONLY
                                            : QN_CONN_BELIEVED;
    // Without a MAC, only a link that is UP (its peer heard and receiving) speaks for its peer.
    if (!M->ArrivalUp)
        b = QN_CONN_FOR_NOTHING;
    AnswerWith(Out, M, b == QN_CONN_BELIEVED);
    Out->Belief = b;
}

// ---- the active end ----

void ActiveAnswer(QN_CONN *Conn, const QN_CONN_MSG *M, QN_CONN_RX_OUT *Out)
{
    const bool mac = MacRight(Conn, M);
    const bool macs = PeerMacs(Conn, mac);
    // A passive end that gives a MAC is believed only with it: what else comes with its stamp is
    // anyone's on the path, and spends no stamp.
    if (macs && !mac) {
        Refuse(Out, QN_CONN_CNT_UNBELIEVED);
        return;
    }
    // A challenge answers a request its peer took for nothing, received nowhere: one for each such
    // request this end sent (only a holder of the keys makes one, and a replay of it takes back no
    // more than were sent).
    if (mac && M->Trailer.Answers == 0 && M->Kind != QN_CTL_KEEPALIVE_ECHO && M->Trailer.Cookie != 0) {
        QN_SpinGuard g(&Conn->SlaLock);
        if (Conn->CtlUnheard != 0) {
            Conn->CtlUnheard--;
            Out->Unheard = true;
        }
    }
    if (M->Late && (!mac || M->Trailer.Answers == 0)) {
        Refuse(Out, QN_CONN_CNT_UNASKED);
        return;
    }
    if (mac && M->Trailer.Answers == 0) {
        // A challenge: a new life of this end asked without the cookie; it asks again carrying it.
        if (M->Kind == QN_CTL_KEEPALIVE_ECHO || M->Trailer.Cookie == 0) {
            Refuse(Out, QN_CONN_CNT_UNASKED);
            return;
        }
        bool again;
        {
            QN_SpinGuard g(&Conn->SlaLock);
            again = Conn->KaCookie.Peer != M->Trailer.Cookie;
            Conn->KaCookie.Peer = M->Trailer.Cookie;
        }
        Out->Belief = QN_CONN_FOR_NOTHING;
        Out->AskAgain = again;
        return;
    }
    if (M->Kind == QN_CTL_KEEPALIVE_ECHO) {
        uint32_t sentAt = 0;
        bool answered;
        {
            QN_SpinGuard g(&Conn->SlaLock);
            // Bound to a keep-alive this end sent and still awaits: its stamp, and its count once
            // its peer gives a MAC; each is taken once, and only by a believed echo.
            answered = QN_AskAnswered(&Conn->KaAsks, M->Seq, M->Stamp, &sentAt);
            if (answered && mac && !AskTaken(Conn, QN_CTL_KEEPALIVE, M->Trailer.Answers)) {
                QN_AskKeep(&Conn->KaAsks, M->Seq, M->Stamp, sentAt);
                answered = false;
            }
        }
        if (!answered) {
            Refuse(Out, QN_CONN_CNT_UNASKED);
            return;
        }
        {
            QN_SpinGuard g(&Conn->SlaLock);
            KaEchoed(Conn, M->Stamp);
        }
        // An echo that carried back the stamp came from one that saw the keep-alive: when it came
        // with this build's trailer, its peer answers with one.
        if (!macs && M->HasTrailer && M->Trailer.Kind == M->Kind) {
            QN_SpinGuard g(&Conn->SlaLock);
            Conn->PeerTrails = 1;
        }
        Out->SentMs = sentAt;
        Out->Bound = mac;
        Out->Belief = QN_CONN_BELIEVED;
        // Bound to this end's keep-alive like the rest of it (under the MAC where one is given):
        // its peer answered it without taking it, so it counts at neither end.
        Out->Untaken = M->HasTrailer && M->Trailer.Kind == M->Kind && QN_CtlTrailerUntaken(&M->Trailer);
        return;
    }
    // A probe or path-change reply: bound to its request by its count (the path stamp it carries is
    // the configuration's, the same in every reply to it, which anyone may know). A peer that gives
    // a MAC is believed only so; one that gives none but answers with a trailer, once an echo showed
    // it does, only with a count of a request this end still awaits (which one off the path can
    // only guess); before, and toward an earlier build, the stamp rule alone.
    bool trails, answers = false;
    {
        QN_SpinGuard g(&Conn->SlaLock);
        if (M->HasTrailer && M->Trailer.Kind == M->Kind)
            answers = AskTaken(Conn, RequestOf(M->Kind), M->Trailer.Answers);
        trails = Conn->PeerTrails != 0;
    }
    if ((mac || trails) && !answers) {
        Refuse(Out, QN_CONN_CNT_UNASKED);
        return;
    }
    Out->Bound = mac;
    Out->Belief = QN_CONN_BELIEVED;
}

} // namespace

void QN_ConnCtlRx(QN_CONN *Conn, const QN_CONN_MSG *M, QN_CONN_RX_OUT *Out)
{
    *Out = QN_CONN_RX_OUT{};
    const bool request = IsRequest(M->Kind);
    if (request != Conn->Passive) {
        // A request to the active end, an answer to the passive end: nobody asked it.
        Refuse(Out, QN_CONN_CNT_UNASKED);
        return;
    }
    if (request)
        PassiveRequest(Conn, M, Out);
    else
        ActiveAnswer(Conn, M, Out);
    // What is answered learns its cookie at the active end: the cookie the passive end gives in
    // its answers, which its next requests carry back.
    if (!Conn->Passive && Out->Belief == QN_CONN_BELIEVED && !M->Late) {
        const uint32_t cookie = M->HasTrailer && M->Trailer.Cookie != 0 ? M->Trailer.Cookie : M->Cookie;
        if (cookie != 0) {
            QN_SpinGuard g(&Conn->SlaLock);
            Conn->KaCookie.Peer = cookie;
            // A trailer without a MAC carries the cookie's second half where the MAC goes; every
            // answer that gives the cookie gives it, whatever its kind.
            Conn->KaCookie.PeerHi = M->HasTrailer && !QN_CtlTrailerMacGiven(&M->Trailer) ? CookieHiOf(M->Trailer) : 0;
        }
    }
}

uint32_t QN_ConnCookieOf(QN_CONN *Conn)
{
    const uint64_t now = QN_ConnNowMs();
    const uint32_t period = QN_AskCookiePeriodMs(IntervalSecs(Conn), TimeoutSecs(Conn));
    uint32_t fresh = 0;
    for (;;) {
        QN_SpinLock(&Conn->SlaLock);
        Conn->KaCookie.PeriodMs = period;
        if (!QN_AskCookieDue(&Conn->KaCookie, now) || fresh != 0) {
            const uint32_t c = QN_AskCookieTurn(&Conn->KaCookie, now, fresh);
            QN_SpinUnlock(&Conn->SlaLock);
            return c;
        }
        QN_SpinUnlock(&Conn->SlaLock);
        // Once a period: the new cookie is drawn outside the lock.
        fresh = QN_AskCookieNew();
    }
}

void QN_ConnTrailerMake(QN_CONN *Conn, uint8_t Kind, const uint8_t *Canon, uint32_t Len, uint32_t Answers,
                        QN_CTL_TRAILER *T, bool Untaken)
{
    *T = QN_CTL_TRAILER{};
    // Under the MAC with the rest of the head: only the passive end says it of its own answer.
    const uint8_t untaken = Conn->Passive && Untaken && Answers != 0 ? QN_CTL_F_UNTAKEN : 0;
    T->Flags = untaken;
    T->Kind = Kind;
    T->Life = Conn->CtlSender.Life.load(std::memory_order_acquire);
    T->Count = QN_CtlSenderNext(&Conn->CtlSender);
    T->Answers = Answers;
    uint32_t hi = 0;
    if (Conn->Passive) {
        T->Cookie = QN_ConnCookieOf(Conn);
        hi = T->Cookie != 0 ? QN_ConnCookieHi(Conn->Id, T->Cookie) : 0;
    } else {
        QN_SpinGuard g(&Conn->SlaLock);
        T->Cookie = Conn->KaCookie.Peer;
        hi = Conn->KaCookie.PeerHi;
        if (IsRequest(Kind)) {
            QN_CONN_CTL_ASK &a = Conn->CtlAsks[Conn->CtlAskNext % QN_CONN_CTL_ASKS];
            Conn->CtlAskNext = static_cast<uint8_t>((Conn->CtlAskNext + 1U) % QN_CONN_CTL_ASKS);
            a.Count = T->Count;
            a.Kind = Kind;
        }
    }
    // Without a MAC, the 8 bytes where it goes carry the cookie's second half.
    CookieHiPut(T, hi);
    QN_CONN_CRYPTO *c = Conn->Crypto;
    if (c == nullptr || !QN_ConnCryptoIsEsp(c))
        return;
    T->Flags = static_cast<uint8_t>(QN_CTL_F_MAC | untaken);
    if (!QN_CtlMacOf(c, QN_CtlWorkSlot(c), Conn->Id, Canon, Len, T, T->Mac)) {
        // No key in the working slot: the message goes without a MAC, as a keyless one does.
        T->Flags = untaken;
        memset(T->Mac, 0, sizeof(T->Mac));
        CookieHiPut(T, hi);
        return;
    }
    // A keyed request without a cookie, which its peer may challenge.
    if (!Conn->Passive && T->Cookie == 0 && (Kind == QN_CTL_PROBE_REQUEST || Kind == QN_CTL_PATH_REQUEST)) {
        QN_SpinGuard g(&Conn->SlaLock);
        if (Conn->CtlUnheard < 255)
            Conn->CtlUnheard++;
    }
}

void QN_ConnKaStart(QN_CONN *Conn, uint64_t NowMs)
{
    QN_SpinGuard g(&Conn->SlaLock);
    for (QN_CONN_KA_SEND &k : Conn->KaSends)
        k = QN_CONN_KA_SEND{};
    Conn->KaSendNext = 0;
    const uint64_t r = RoundTripMs(Conn);
    Conn->KaEchoedMs = NowMs > r ? NowMs - r : 0;
    Conn->KaAskedMs = NowMs;
    Conn->KaReasks = 0;
}

void QN_ConnKaAsked(QN_CONN *Conn, uint64_t NowMs, uint64_t Stamp, bool Again)
{
    QN_SpinGuard g(&Conn->SlaLock);
    QN_CONN_KA_SEND &k = Conn->KaSends[Conn->KaSendNext % QN_CONN_KA_SENDS];
    Conn->KaSendNext = static_cast<uint8_t>((Conn->KaSendNext + 1U) % QN_CONN_KA_SENDS);
    k.Stamp = Stamp;
    k.AtMs = NowMs != 0 ? NowMs : 1;
    Conn->KaAskedMs = NowMs;
    if (!Again)
        Conn->KaReasks = 0;
    else if (Conn->KaReasks < 255)
        Conn->KaReasks++;
}

uint64_t QN_ConnKaAskAgainAt(QN_CONN *Conn)
{
    QN_SpinGuard g(&Conn->SlaLock);
    return KaAskAgainAt(Conn);
}

bool QN_ConnKaAskAgainDue(QN_CONN *Conn, uint64_t NowMs)
{
    return NowMs >= QN_ConnKaAskAgainAt(Conn);
}

bool QN_ConnKaAskAgain(QN_CONN *Conn, uint64_t NowMs)
{
    if (Conn->Passive || QN_ConnStateOf(Conn) != QNCONN_STATE_UP || !QN_ConnKaAskAgainDue(Conn, NowMs))
        return false;
    return QN_ConnKeepaliveAskAgainSend(Conn, NowMs) == 0;
}

void QN_ConnHeard(QN_CONN *Conn)
{
    const uint8_t tick = g_ConnSecondTicks.load(std::memory_order_acquire);
    // Heard after this second's visit of the time-out's check (a millisecond or more after it):
    // the next second's check is the first to read it, and counts from there (qn_conn_state.cpp).
    // The clock is read only in the second of the visit, until a hearing comes late.
    const uint16_t tagged = static_cast<uint16_t>(0x100U | tick);
    const uint16_t was = Conn->KaHeardLate.load(std::memory_order_relaxed);
    uint16_t late = 0;
    if (Conn->KaCheckTick.load(std::memory_order_acquire) == tagged)
        late = was == tagged || QN_ConnNowMs() > Conn->KaCheckMs.load(std::memory_order_relaxed) ? tagged : 0;
    if (was != late)
        Conn->KaHeardLate.store(late, std::memory_order_release);
    if (Conn->KeepaliveRcvTicks.load(std::memory_order_relaxed) != tick)
        Conn->KeepaliveRcvTicks.store(tick, std::memory_order_release);
    if (Conn->KeepaliveTimedOut.load(std::memory_order_relaxed))
        Conn->KeepaliveTimedOut.store(false, std::memory_order_release);
}

uint32_t QN_ConnNotKnownMs(const QN_CONN *Conn)
{
    return (IntervalSecs(Conn) + TimeoutSecs(Conn)) * 1000U;
}

void QN_ConnPeerRestart(QN_CONN *Conn, uint64_t NowMs)
{
    QN_SpinGuard g(&Conn->SlaLock);
    QN_AskCookieRestart(&Conn->KaCookie, NowMs);
}
