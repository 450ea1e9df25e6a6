// Who speaks for a link (docs/trust.md, "Links"). A responder learns its peer from the source of
// the initiator's requests, so a new source is asked to echo a challenge whose nonce is a cookie of
// its own address and port (return routability, no state per source); the peer it holds is asked
// the same way, with a random nonce each time, whether it still receives there, so that requests
// forged in its name keep nothing; and the keys of the link decide between sources: only the
// initiator proves, only with keys the responder holds too, and a proof always beats no proof.
// Between ends that share the keys every message that moves state or a figure is believed only
// with its MAC, bound to what it answers or fresh by its sender's life and count. An initiator
// believes a reply only when it carries back the random stamp of one of its requests.
#include "qnconn/conn/qn_link_peer.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "tessel/include/dpconf/qn_link_keepalive.h"
#include "tessel/common/link_quality.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

bool IsZero(const QN_INET_ADDR &A)
{
    return (A.All[0] | A.All[1] | A.All[2] | A.All[3]) == 0;
}

bool Same(const QN_INET_ADDR &A, const QN_INET_ADDR &B)
{
    return memcmp(&A, &B, sizeof(A)) == 0;
}

uint8_t NowTick()
{
    return g_ConnSecondTicks.load(std::memory_order_acquire);
}

// Which time round the tick is: what is kept for a second holds while both are as they were.
uint32_t NowSecond()
{
    return g_ConnSeconds.load(std::memory_order_acquire);
}

// ---- cookies ----

uint64_t Le64(const uint8_t *P)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | P[i];
    return v;
}

uint64_t Rotl(uint64_t X, int B)
{
    return (X << B) | (X >> (64 - B));
}

void SipRound(uint64_t &V0, uint64_t &V1, uint64_t &V2, uint64_t &V3)
{
    V0 += V1;
    V1 = Rotl(V1, 13);
    V1 ^= V0;
    V0 = Rotl(V0, 32);
    V2 += V3;
    V3 = Rotl(V3, 16);
    V3 ^= V2;
    V0 += V3;
    V3 = Rotl(V3, 21);
    V3 ^= V0;
    V2 += V1;
    V1 = Rotl(V1, 17);
    V1 ^= V2;
    V2 = Rotl(V2, 32);
}

// SipHash-2-4: a keyed function cheap enough for every forged echo.
uint64_t SipHash24(const uint8_t *Key, const uint8_t *In, size_t Len)
{
    const uint64_t k0 = Le64(Key), k1 = Le64(Key + 8);
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    const size_t whole = Len - Len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = Le64(In + i);
        v3 ^= m;
        SipRound(v0, v1, v2, v3);
        SipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(Len) << 56;
    for (size_t i = 0; i < Len % 8; i++)
        b |= static_cast<uint64_t>(In[whole + i]) << (8 * i);
    v3 ^= b;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

void RandomFill(uint8_t *Out, size_t Len)
{
    size_t got = 0;
    while (got < Len) {
        const ssize_t n = getrandom(Out + got, Len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::random_device rd; // the kernel's source by another road
            for (; got < Len; got++)
                Out[got] = static_cast<uint8_t>(rd());
        }
    }
}

// The cookie secrets: the current one and those before it, renewed every QN_LINK_COOKIE_SECS on
// the connections' clock (shifted by the tests' skew). A challenge's echo comes a round trip after
// it, and a link's time-out allows round trips up to the time-out: a link takes the echo of a
// secret up to as many periods old as its time-out spans (one at the least: 16 to 32 s), so the
// longest time-out the datapath takes needs 1 + 128 / 16 of them.
constexpr unsigned kCookieKeep = 1 + (QN_LINK_KEEPALIVE_TIMEOUT_MAX + QN_LINK_COOKIE_SECS - 1) / QN_LINK_COOKIE_SECS;
struct CookieSecrets {
    std::mutex Lock;
    uint8_t Key[kCookieKeep][16];
    uint64_t Since = 0;
    bool Ready = false;
};
CookieSecrets s_Cookie;
std::atomic<int64_t> s_CookieSkewMs{0};

// Lock held: renews the secrets when their time is over. Periods follow each other from the
// first one, whenever the secrets are used, so a cookie is good for one to two periods past the
// ones its link waits for.
void CookieRoll()
{
    const uint64_t now = QN_ConnNowMs() + static_cast<uint64_t>(s_CookieSkewMs.load());
    const uint64_t period = QN_LINK_COOKIE_SECS * 1000ULL;
    if (!s_Cookie.Ready || now - s_Cookie.Since >= kCookieKeep * period) {
        RandomFill(&s_Cookie.Key[0][0], sizeof(s_Cookie.Key));
        s_Cookie.Since = now;
        s_Cookie.Ready = true;
        return;
    }
    while (now - s_Cookie.Since >= period) {
        memmove(s_Cookie.Key[1], s_Cookie.Key[0], sizeof(s_Cookie.Key[0]) * (kCookieKeep - 1));
        RandomFill(s_Cookie.Key[0], sizeof(s_Cookie.Key[0]));
        s_Cookie.Since += period;
    }
}

// The secrets before the current one whose cookies a link takes: as many periods as its time-out
// spans, one at the least.
unsigned CookieSpan(const QN_LINK *Link)
{
    const unsigned t = Link->KeepaliveTimeout;
    const unsigned span = (t + QN_LINK_COOKIE_SECS - 1) / QN_LINK_COOKIE_SECS;
    return span < 1 ? 1 : span > kCookieKeep - 1 ? kCookieKeep - 1 : span;
}

// The tag, 44 bits of the keyed hash of the source, the link and the proof candidate it asks for,
// and that candidate: a source echoes only what was sent to it, and a challenge can ask again
// for the next candidate without anything kept.
uint64_t CookieUnder(const uint8_t *Key, const QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, uint8_t Pick)
{
    uint8_t in[sizeof(QN_INET_ADDR) + 7];
    memcpy(in, &Ip, sizeof(Ip));
    in[sizeof(Ip)] = static_cast<uint8_t>(Port >> 8);
    in[sizeof(Ip) + 1] = static_cast<uint8_t>(Port);
    memcpy(in + sizeof(Ip) + 2, &Link->IdWord, 4);
    in[sizeof(Ip) + 6] = Pick;
    const uint64_t mid = SipHash24(Key, in, sizeof(in)) & ((1ULL << 44) - 1);
    return (QN_LINK_PROOF_TAG << 48) | (mid << 4) | (Pick & QN_CONN_LINK_PROOF_PICK_MASK);
}

uint8_t PickOf(uint64_t Nonce)
{
    return static_cast<uint8_t>(Nonce & QN_CONN_LINK_PROOF_PICK_MASK);
}

bool CookieValid(const QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, uint64_t Nonce)
{
    if ((Nonce >> 48) != QN_LINK_PROOF_TAG)
        return false;
    std::lock_guard<std::mutex> g(s_Cookie.Lock);
    CookieRoll();
    const unsigned span = CookieSpan(Link);
    for (unsigned i = 0; i <= span; i++)
        if (CookieUnder(s_Cookie.Key[i], Link, Ip, Port, PickOf(Nonce)) == Nonce)
            return true;
    return false;
}

// The half of a responder's cookie that rides in the trailer: a keyed hash of the half in the
// control header, so that a request carries back 64 bits nobody off the path can foresee, and
// nothing more is kept.
uint32_t HalfOf(const uint8_t *In, size_t Len)
{
    static uint8_t key[16];
    static std::once_flag once;
    std::call_once(once, [] { RandomFill(key, sizeof(key)); });
    const uint64_t h = SipHash24(key, In, Len);
    const uint32_t hi = static_cast<uint32_t>(h ^ (h >> 32));
    return hi != 0 ? hi : 1;
}

uint32_t CookieHi(const QN_LINK *Link, uint32_t Lo)
{
    uint8_t in[8];
    memcpy(in, &Link->IdWord, 4);
    memcpy(in + 4, &Lo, 4);
    return HalfOf(in, sizeof(in));
}

// ---- the link's side ----

// A loss marker: none, waiting for the check that asks the peer about it, or checked in the second
// MarkerTick.
constexpr uint8_t kWaiting = 1;
constexpr uint8_t kChecked = 2;

std::atomic<unsigned> s_NarrowBits{0};

const QN_SRC_RATE kSrcRates[QN_SRC_KINDS] = {
    {QN_LINK_SRC_CHALLENGES_PER_SEC, QN_LINK_SRC_CHALLENGE_BURST},
    {QN_LINK_SRC_CHECKS_PER_SEC, QN_LINK_SRC_CHECK_BURST},
};
const uint16_t kPeerBudget[QN_LINK_BUDGETS] = {
    QN_LINK_MAC_REQ_PER_SEC,      QN_LINK_COOKIE_REQ_PER_SEC,       QN_LINK_REQ_PER_SEC,
    QN_LINK_NEW_LIFE_REQ_PER_SEC, QN_LINK_KEYED_CHALLENGES_PER_SEC, QN_LINK_BOUND_PER_SEC};

// Link lock held: takes one of the peer's answers of this second; false when that budget is spent.
bool BudgetTake(QN_LINK *Link, int Which)
{
    QN_LINK_BUDGET &b = Link->Budget[Which];
    const uint8_t tick = NowTick();
    const uint32_t second = NowSecond();
    if (b.Tick != tick || b.Second != second) {
        b.Tick = tick;
        b.Second = second;
        b.Count = 0;
    }
    if (b.Count >= kPeerBudget[Which])
        return false;
    b.Count++;
    return true;
}

bool BudgetTakeLocked(QN_LINK *Link, int Which)
{
    std::lock_guard<std::mutex> lg(Link->Lock);
    return BudgetTake(Link, Which);
}

// Link lock held: the link's clock for allowances, in milliseconds of whole seconds: the
// connection layer's 32-bit count of seconds, or where only its 8-bit tick moves (a test's clock)
// the tick's, as every other age of the link counts.
uint64_t ClockMs(QN_LINK *Link)
{
    const uint32_t secs = NowSecond();
    const uint8_t tick = NowTick();
    const uint32_t bySecs = secs - Link->ClockSecs;
    const uint32_t elapsed = bySecs != 0 ? bySecs : static_cast<uint8_t>(tick - Link->ClockTick);
    Link->ClockSecs = secs;
    Link->ClockTick = tick;
    Link->ClockAcc += elapsed;
    return Link->ClockAcc * 1000U;
}

// Link lock held: one allowance of the source's own.
bool SrcTake(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, unsigned Kind)
{
    return QN_SrcTake(&Link->Sources, &Ip, Port, Kind, kSrcRates, ClockMs(Link));
}

bool SrcTakeLocked(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, unsigned Kind)
{
    std::lock_guard<std::mutex> lg(Link->Lock);
    return SrcTake(Link, Ip, Port, Kind);
}

// The link's time-out and interval as ages count them: at least a second, and below the tick's
// wrap.
unsigned TimeoutOf(const QN_LINK *Link)
{
    const unsigned t = Link->KeepaliveTimeout;
    return t < 1 ? 1 : (t > 254 ? 254 : t);
}

// A responder's regular checks of a receiving peer go half the time-out apart (at least a second).
unsigned CheckSpacingOf(const QN_LINK *Link)
{
    const unsigned t = TimeoutOf(Link);
    return t / 2 > 1 ? t / 2 : 1;
}

unsigned IntervalOf(const QN_LINK *Link)
{
    const unsigned i = Link->KeepaliveInterval;
    return i < 1 ? 1 : (i > 254 ? 254 : i);
}

uint8_t Age(uint8_t Since, uint8_t Tick)
{
    return static_cast<uint8_t>(Tick - Since);
}

uint16_t Tagged(uint8_t Tick)
{
    return static_cast<uint16_t>(0x100U | Tick);
}

// Link lock held: 1 when the last hearing, in the second Since, came after that second's check of
// the time-out: the next second's check is the first to read it, and the time-out counts from
// there. Counted from the start of its second, it would take up to a second off the time-out
// (half of the shortest, 2 s), and no request asked again could reach the peer in time after two
// lost.
unsigned LateOf(const QN_LINK *Link, uint8_t Since)
{
    return Link->HeardLate == Tagged(Since) ? 1U : 0U;
}

// Link lock held: the peer was heard in the second Tick (what its time-out reads).
void HeardTicks(QN_LINK *Link, uint8_t Tick)
{
    Link->LastReplyRxTicks.store(Tick);
    Link->HeardLate = Link->Visit == Tagged(Tick) ? Tagged(Tick) : 0;
}

// Link lock held: the peer was heard (a request believed, or the echo of its check) within the
// time-out.
bool Heard(const QN_LINK *Link, uint8_t Tick)
{
    return Link->Heard != 0 && Age(Link->HeardTick, Tick) < TimeoutOf(Link) + LateOf(Link, Link->HeardTick);
}

// Link lock held: the peer echoed a check sent to its address and port within the time-out and a
// second: it receives there. A forger of its source cannot make this true.
bool Receives(const QN_LINK *Link, uint8_t Tick)
{
    return Link->Echoed != 0 && Age(Link->EchoTick, Tick) <= TimeoutOf(Link);
}

bool Live(const QN_LINK *Link, uint8_t Tick)
{
    return Heard(Link, Tick) && Receives(Link, Tick);
}

// ---- the keep-alive schedule (qn_link_peer.h) ----

// The round trip taken for a path not measured yet.
constexpr uint32_t kRttUnmeasuredMs = 1000;

uint64_t WindowMs(const QN_LINK *Link)
{
    return TimeoutOf(Link) * 1000ULL;
}

uint64_t RoundTripMs(const QN_LINK_SCHED &S)
{
    return S.RttMs != 0 ? S.RttMs : kRttUnmeasuredMs;
}

// What the path's delay may vary by: four times its mean deviation, at least
// QN_LINK_GUARD_MIN_MS, at most a sixth of the window (three of them leave half of it).
uint64_t GuardMs(const QN_LINK_SCHED &S, uint64_t Window)
{
    const uint64_t j = 4ULL * S.VarMs;
    const uint64_t most = Window / 6U;
    return j < QN_LINK_GUARD_MIN_MS ? QN_LINK_GUARD_MIN_MS : j > most ? most : j;
}

// How long an answer is waited for before its message is taken for lost: the round trip and a
// quarter, or four times its deviation if more, at least QN_LINK_REASK_MIN_MS.
uint64_t EchoWaitMs(const QN_LINK_SCHED &S)
{
    const uint64_t r = RoundTripMs(S);
    const uint64_t j = 4ULL * S.VarMs;
    const uint64_t w = r + (j > r / 4 ? j : r / 4);
    return w > QN_LINK_REASK_MIN_MS ? w : QN_LINK_REASK_MIN_MS;
}

// A round trip its answer measured (ms): smoothed as TCP's (an eighth of each sample, a quarter of
// each deviation), the deviation from nothing: it says what the delay varies by, which the first
// sample does not show (half of it, as TCP starts, would keep the guards of a steady path wide for
// tens of samples).
void RttSample(QN_LINK_SCHED &S, uint64_t Ms)
{
    const uint32_t m = Ms == 0 ? 1U : Ms > 0x7FFFFFFFULL ? 0x7FFFFFFFU : static_cast<uint32_t>(Ms);
    if (S.RttMs == 0) {
        S.RttMs = m;
        S.VarMs = 0;
        return;
    }
    const uint32_t d = m > S.RttMs ? m - S.RttMs : S.RttMs - m;
    S.VarMs = static_cast<uint32_t>((3ULL * S.VarMs + d) / 4);
    S.RttMs = static_cast<uint32_t>((7ULL * S.RttMs + m) / 8);
    if (S.RttMs == 0)
        S.RttMs = 1;
}

// The answer of one sent at AtMs was believed; Sample: its time is the path's round trip (a reply
// that answered its request only once the challenge it drew was echoed took two).
void Answered(QN_LINK_SCHED &S, uint64_t AtMs, uint64_t NowMs, bool Sample = true)
{
    if (Sample)
        RttSample(S, NowMs > AtMs ? NowMs - AtMs : 0);
    if (AtMs > S.EchoedMs)
        S.EchoedMs = AtMs;
}

// When to ask again (UINT64_MAX: not now), from the send times After of those sent since the newest
// answered (the newest first, N of them, at most QN_LINK_AWAITED) and the window Window the next
// answer must come within.
uint64_t SchedAt(const QN_LINK_SCHED &S, const uint64_t *After, unsigned N, uint64_t Window)
{
    if (S.AskedMs == 0 || S.Reasks >= QN_LINK_REASKS)
        return UINT64_MAX;
    const uint64_t g = GuardMs(S, Window);
    uint64_t at = UINT64_MAX;
    // The newest one's answer is overdue, and fewer than QN_LINK_AWAITED await theirs: past that,
    // a path that answers at all is longer than the round trip taken for it, and each ask more
    // would only crowd the places that hold what is on its way.
    if (N > 0 && N < QN_LINK_AWAITED)
        at = After[0] + (EchoWaitMs(S) << S.Reasks);
    // Each one that may have been the last exchanged, with m < 3 sent since: the next by the window
    // less (3 - m) guards and the grain the asks leave on, so that the third leaves a guard before
    // it.
    auto need = [&](uint64_t From, unsigned Since) {
        if (Since >= 3)
            return;
        const uint64_t keep = (3 - Since) * g + QN_LINK_ASK_GRAIN_MS;
        const uint64_t by = From + Window > keep ? From + Window - keep : 0;
        if (by < at)
            at = by;
    };
    if (S.EchoedMs != 0)
        need(S.EchoedMs, N);
    for (unsigned j = 0; j < N && j < 3; j++)
        need(After[j], j);
    // Spaced from the last one.
    const uint64_t paced = S.AskedMs + g;
    return at < paced ? paced : at;
}

// Link lock held: the send times of an initiator's requests since the newest answered.
unsigned ReqsAfter(const QN_LINK *Link, uint64_t *After)
{
    unsigned n = 0;
    for (unsigned i = 1; i <= QN_LINK_REQS && n < QN_LINK_AWAITED; i++) {
        const QN_LINK_REQ &r = Link->Reqs[(Link->ReqNext + QN_LINK_REQS - i) % QN_LINK_REQS];
        if (r.AtMs == 0 || r.AtMs <= Link->ReqSched.EchoedMs)
            break;
        After[n++] = r.AtMs;
    }
    return n;
}

// Link lock held: and of a responder's checks since the newest echoed.
unsigned ChecksAfter(const QN_LINK *Link, uint64_t *After)
{
    unsigned n = 0;
    for (unsigned i = 1; i <= QN_LINK_CHECKS && n < QN_LINK_AWAITED; i++) {
        const QN_LINK_CHK &c = Link->Checks[(Link->CheckNext + QN_LINK_CHECKS - i) % QN_LINK_CHECKS];
        if (c.AtMs == 0 || c.AtMs <= Link->CheckSched.EchoedMs)
            break;
        After[n++] = c.AtMs;
    }
    return n;
}

// Link lock held: when an UP initiator asks again.
uint64_t ReqAskAt(const QN_LINK *Link)
{
    if (QN_LinkStateOf(Link) != QN_LINK_STATE_UP)
        return UINT64_MAX;
    uint64_t after[QN_LINK_AWAITED];
    const unsigned n = ReqsAfter(Link, after);
    return SchedAt(Link->ReqSched, after, n, WindowMs(Link));
}

// Link lock held: the checks' echoes no longer fit the round trip they measured: one sent since
// the newest echoed is older than an older check's echo may be (CheckFresh). The path grew (a
// failover onto a longer one): checks a second apart, or asked again for, would each leave the one
// its echo answers behind the last two, and no echo would measure the path anew. Until one does,
// the checks go as on a path not measured yet.
bool ChecksOverdue(const QN_LINK *Link)
{
    if (Link->CheckSched.RttMs == 0)
        return false;
    uint64_t after[QN_LINK_AWAITED];
    const unsigned n = ChecksAfter(Link, after);
    if (n == 0)
        return false;
    const uint64_t now = QN_ConnNowMs();
    const uint64_t bound = std::min<uint64_t>(EchoWaitMs(Link->CheckSched) << QN_LINK_REASKS, WindowMs(Link));
    return now > after[n - 1] && now - after[n - 1] > bound;
}

// Link lock held: when a responder checks its UP peer again (heard, and it receives). Its first
// check after the peer took the link leaves at once: it measures the round trip, and the echo that
// took the link answered nothing this end timed.
uint64_t CheckAskAt(const QN_LINK *Link, uint8_t Tick)
{
    if (IsZero(Link->PeerIp) || QN_LinkStateOf(Link) != QN_LINK_STATE_UP || !Heard(Link, Tick) || Link->Echoed == 0)
        return UINT64_MAX;
    if (Link->CheckSched.AskedMs == 0)
        return 0;
    // Not measured yet: an ask again would leave the check its echo answers behind the last two,
    // whose echoes alone are taken until then (CheckFresh).
    if (Link->CheckSched.RttMs == 0 || ChecksOverdue(Link))
        return UINT64_MAX;
    uint64_t after[QN_LINK_AWAITED];
    const unsigned n = ChecksAfter(Link, after);
    return SchedAt(Link->CheckSched, after, n, WindowMs(Link));
}

// Link lock held: the seconds a loss marker's check waits for its echo: QN_LINK_MARKER_SECS, or
// the round trip the checks measured with its margin and the second's grain, within the time-out.
unsigned MarkerSecs(const QN_LINK *Link)
{
    unsigned secs = QN_LINK_MARKER_SECS;
    if (Link->CheckSched.RttMs != 0) {
        const uint64_t w = EchoWaitMs(Link->CheckSched) + QN_LINK_ASK_GRAIN_MS;
        const unsigned need = static_cast<unsigned>(1 + (w + 999) / 1000);
        if (need > secs)
            secs = need;
    }
    return std::min(secs, std::max(TimeoutOf(Link), static_cast<unsigned>(QN_LINK_MARKER_SECS)));
}

// Link lock held: how long a request kept may still be answered before a loss sample counts it
// lost: while the schedule would still ask again for it, within the time-out.
uint64_t AnswerHopeMs(const QN_LINK *Link)
{
    const uint64_t w = EchoWaitMs(Link->ReqSched) << QN_LINK_REASKS;
    return std::min<uint64_t>(w, WindowMs(Link));
}

// Link lock held: a peer that proved or gives a MAC is one whose word needs its keys.
bool PeerKeyed(const QN_LINK *Link)
{
    return Link->PeerProven != 0 || Link->PeerMacs != 0;
}

// Link lock held: what was learnt with keys is kept while this end holds one to check it with; a
// link that has none here (its last keyed connection deleted here, the peer site changed) can
// check nothing, and takes its peer as one that cannot prove.
void ForgetKeyed(QN_LINK *Link)
{
    Link->PeerProven = 0;
    Link->PeerMacs = 0;
    Link->PeerBinds = 0;
    Link->ProvePick = 0;
    Link->MacKeySet = 0;
    Link->Reprove = 0;
    QN_CtlFreshReset(&Link->Fresh);
}

// Link lock held: the peer showed a key this end holds (a right proof or MAC).
void KeyShown(QN_LINK *Link, const QN_LINK_KEY_REF &Key)
{
    // The key that checked it is the one its slot holds now, whatever stamp the second's list of
    // keys, read before a renewal, gave it.
    Link->MacKey = Key;
    Link->MacKey.Stamp = QN_LinkKeyStampNow(&Key);
    Link->MacKeySet = 1;
    Link->Reprove = 0;
}

// The link's keys now: looked up once a second.
uint32_t KeysOf(QN_LINK *Link, QN_LINK_KEY_REF *Out)
{
    QN_LinkKeysRefresh(Link);
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (Out != nullptr)
        memcpy(Out, Link->Keys, sizeof(Link->Keys));
    return Link->KeyCount;
}

bool SameSite(const QN_LINK *A, const QN_LINK *B)
{
    return A->PeerCustomerId == B->PeerCustomerId && A->PeerSiteId == B->PeerSiteId && A->PeerVpnId == B->PeerVpnId;
}

// Whether the source, address and port together, is the peer of a link to another site, or the
// configured peer of a link to another site that is not this link's own: such a host speaks for
// that site and takes no link of another without the proof. One site's links (two WANs, or one
// tunnel port behind a NAT) may share a source.
bool OtherLinkSource(QN_LINK *Self, const QN_INET_ADDR &Ip, uint16_t Port)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_LinkNetIdOf(Self));
    if (tbl == nullptr || tbl->Lock == nullptr)
        return false;
    std::lock_guard<std::mutex> g(*tbl->Lock);
    const bool ownConf = Self->ConfPort == Port && Same(Self->ConfIp, Ip);
    for (QN_LINK *l = tbl->LinkList.load(); l != nullptr; l = l->Next.load()) {
        if (l == Self || (l->Flags2.load() & QN_LINK_F2_DELETED) != 0 || SameSite(l, Self))
            continue;
        if ((l->PeerSitePort == Port && Same(l->PeerIp, Ip)) ||
            (!ownConf && l->ConfPort == Port && Same(l->ConfIp, Ip)))
            return true;
    }
    return false;
}

// Link lock (and, through QN_LinkChangePeer, table lock) held: whether X, which echoed its cookie
// without a right proof, takes the link now. Never from a peer that gives a MAC (while this end
// holds the keys: it comes back with its MAC wherever it moves, and its silence is no sign that it
// lost them). From a peer that proved without a MAC (an earlier build) only once it is no longer
// live and X stands at the configured address of the peer site: such a peer whose walk now proves
// with a key this end lacks, moved by its NAT to another port, gets its link back, and a host
// anywhere else takes nothing. From any other peer when the link has no peer, or its peer is not
// live (silent past the time-out, or its last echo older than that: forged requests keep nothing),
// or X stands at the configured address and the peer does not. Every host behind the peer site's
// NAT receives at that address too, on a port of its own: there the first that answered and still
// answers keeps the link.
bool OpenTo(const QN_LINK *Link, const QN_INET_ADDR *Ip)
{
    if (Link->PeerMacs != 0)
        return false;
    const bool atConf = !IsZero(Link->ConfIp) && Same(*Ip, Link->ConfIp);
    if (IsZero(Link->PeerIp) || !Live(Link, NowTick()))
        return Link->PeerProven == 0 || atConf;
    if (Link->PeerProven != 0)
        return false;
    return atConf && !Same(Link->PeerIp, Link->ConfIp);
}

// Link lock (and table lock) held: whether X, which echoed its cookie with a right proof but no
// right MAC, takes the link: not from a peer that gives a MAC. A proof is over the challenge's
// nonce alone, which a host on the path can have a site prove for it; a MAC over the echo is what
// this build's site gives with it.
bool OpenToUnmaced(const QN_LINK *Link, const QN_INET_ADDR *)
{
    return Link->PeerMacs == 0;
}

// The address the link sends to: a responder's learnt one, an initiator's from the host tables.
bool PeerAddrOf(QN_LINK *Link, QN_INET_ADDR *Out)
{
    if (QN_LinkIsResponder(Link)) {
        *Out = Link->PeerIp;
        return !IsZero(*Out);
    }
    QN_INET_ADDR local;
    uint16_t lp = 0, pp = 0;
    const int ret = QN_LinkFourTupleGet(Link, &local, &lp, Out, &pp);
    return (ret == 0 || ret == QN_ERR_NOLOCALIP) && !IsZero(*Out);
}

// An echo without a proof has its first word 0 (its packet count is the sender's own).
bool ProofGiven(const QN_LINK_PROOF *Proof)
{
    return (Proof->B[0] | Proof->B[1] | Proof->B[2] | Proof->B[3]) != 0;
}

enum class ProofIs { None, Unchecked, Wrong, Right };

// A proof check against the link's keys, from the source's own allowance; with a right proof, the
// key that made it. The first echo of one of this end's checks of the peer (Named: its nonce went
// only to the peer) is checked whatever that source's allowance holds: anyone can send in the
// peer's exact address and port, but only the peer, or a host that reads what passes, can name
// the nonce. No lock held.
ProofIs ProofOf(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, uint64_t Nonce, const QN_LINK_PROOF *Proof,
                QN_LINK_KEY_REF *Key, bool Named = false)
{
    if (!ProofGiven(Proof))
        return ProofIs::None;
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = KeysOf(Link, keys);
    if (n == 0)
        return ProofIs::None;
    if (!Named && !SrcTakeLocked(Link, Ip, Port, QN_LINK_SRC_CHECK))
        return ProofIs::Unchecked;
    QN_RcuReadGuard rg;
    for (uint32_t i = 0; i < n; i++) {
        if (QN_LinkKeyProofRight(&keys[i], QN_LinkIdOf(Link), Nonce, Proof->B, s_NarrowBits.load())) {
            *Key = keys[i];
            return ProofIs::Right;
        }
    }
    return ProofIs::Wrong;
}

// Whether a message's MAC is right under one of the link's keys (Prefer first), with the key that
// made it. No lock held.
//
// Anyone can send in the peer's exact address and port, so no allowance of that source may stand
// between the peer and the check of its own MAC: the key the peer works with (Prefer) is always
// tried, one HMAC as each ESP packet's check is; and so is every key for a message that names the
// life the peer's messages took with a count ahead of the last taken, which only the peer, or a
// host that reads its datagrams, knows. Only the search of the other keys for any other message
// draws on the source's allowance.
//
// Free: the message carries what only the peer can name (the stamp of a request this end awaits,
// a few times a stamp): every key is tried whatever the allowance holds.
bool MacOf(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, const QN_LINK_KEY_REF *Prefer,
           QN_LINK_KEY_REF *Key, bool Free = false)
{
    if (!M->HasTrailer || !QN_CtlTrailerMacGiven(&M->Trailer) || M->Trailer.Kind != M->Kind)
        return false;
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = KeysOf(Link, keys);
    if (n == 0)
        return false;
    const uint32_t id = QN_LinkIdOf(Link);
    if (Prefer != nullptr) {
        QN_RcuReadGuard rg;
        if (QN_LinkKeyMacRight(Prefer, id, M->Canon, M->CanonLen, &M->Trailer)) {
            *Key = *Prefer;
            return true;
        }
    }
    bool named;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        const QN_CTL_FRESH &f = Link->Fresh;
        const uint32_t ahead = M->Trailer.Count - f.Top;
        named = Free || (f.Taken != 0 && M->Trailer.Life == f.Life && ahead >= 1 && ahead <= 64);
        if (!named && !SrcTake(Link, Ip, Port, QN_LINK_SRC_CHECK))
            return false;
    }
    QN_RcuReadGuard rg;
    for (uint32_t i = 0; i < n; i++) {
        if (QN_LinkKeyMacRight(&keys[i], id, M->Canon, M->CanonLen, &M->Trailer)) {
            *Key = keys[i];
            return true;
        }
    }
    return false;
}

void Answer(QN_LINK_RX_OUT *Out, uint8_t Kind, bool ToSource, uint8_t Seq, uint64_t Stamp, const QN_LINK_MSG *M)
{
    QN_LINK_ANSWER &a = Out->Answer[Out->Answers++];
    a = QN_LINK_ANSWER{};
    a.Kind = Kind;
    a.ToSource = ToSource;
    a.Seq = Seq;
    a.Stamp = Stamp;
    // Never larger than what it answers.
    a.Trailer = M->HasTrailer;
    a.Answers = M->HasTrailer ? M->Trailer.Count : 0;
}

// Link lock held: the place of the kept request of sequence Seq and stamp Stamp still awaiting
// its reply, or with Answered also one answered already (-1: none). Looked at, not taken: what
// carries a stamp draws on budgets of its own.
// A place below QN_LINK_REQS is one of Reqs (sequence 0), one above one of Asks.
int AskAwaited(const QN_LINK *Link, uint8_t Seq, uint64_t Stamp, bool Answered = false)
{
    if (Stamp == 0)
        return -1;
    if ((Seq & 7) == 0) {
        for (int i = 0; i < static_cast<int>(QN_LINK_REQS); i++) {
            const QN_LINK_REQ &r = Link->Reqs[i];
            if ((r.Live != 0 || (Answered && r.AtMs != 0)) && r.Stamp == Stamp)
                return i;
        }
        return -1;
    }
    for (int i = 0; i < static_cast<int>(QN_ASKS); i++) {
        const QN_ASK &a = Link->Asks.Asks[i];
        if ((a.Live != 0 || Answered) && a.Stamp == Stamp && a.Seq == (Seq & 7))
            return static_cast<int>(QN_LINK_REQS) + i;
    }
    return -1;
}

// Link lock held: whether an answer carrying the stamp of kept request At has its MAC checked
// whatever its source's allowance holds: a few times a request (its reply, the challenge of each
// candidate, a copy), so that copies of other messages in the responder's exact source cannot keep
// its answers unchecked, nor a host on the path that reads the stamp make this end check without
// end.
bool AskFreeCheck(QN_LINK *Link, int At)
{
    if (At < 0)
        return false;
    uint8_t &n = At < static_cast<int>(QN_LINK_REQS) ? Link->Reqs[At].Checks
                                                     : Link->AskChecks[At - static_cast<int>(QN_LINK_REQS)];
    if (n >= QN_LINK_ASK_FREE_CHECKS)
        return false;
    n++;
    return true;
}

// Link lock held: a request of sequence 0 leaving now with Stamp (SentMs: as the latency reads
// it), periodic or asked again.
void ReqKeep(QN_LINK *Link, uint64_t Stamp, uint32_t SentMs, bool Again)
{
    QN_LINK_REQ &r = Link->Reqs[Link->ReqNext % QN_LINK_REQS];
    Link->ReqNext = static_cast<uint16_t>((Link->ReqNext + 1U) % QN_LINK_REQS);
    const uint64_t now = QN_ConnNowMs();
    r.Stamp = Stamp;
    r.AtMs = now != 0 ? now : 1;
    r.SentMs = SentMs;
    r.Tick = NowTick();
    r.Live = 1;
    r.Checks = 0;
    QN_LINK_SCHED &s = Link->ReqSched;
    s.AskedMs = r.AtMs;
    if (Again) {
        if (s.Reasks < 255)
            s.Reasks++;
        return;
    }
    // A periodic one: the re-measurement may be drawn behind it again (an ask again leaves it
    // drawn behind the last periodic one).
    s.Reasks = 0;
    Link->Asks.Drawn = 0;
}

// Link lock held: a reply of sequence Seq carrying Stamp answers a kept request (once): true with
// its send time as the latency reads it, and for sequence 0 the request's place.
bool AskTake(QN_LINK *Link, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs, QN_LINK_REQ **Req)
{
    *Req = nullptr;
    if ((Seq & 7) != 0)
        return QN_AskAnswered(&Link->Asks, Seq, Stamp, SentMs);
    if (Stamp == 0)
        return false;
    for (QN_LINK_REQ &r : Link->Reqs) {
        if (r.Live != 0 && r.Stamp == Stamp) {
            r.Live = 0;
            *SentMs = r.SentMs;
            *Req = &r;
            return true;
        }
    }
    return false;
}

// Link lock held: whether a request sent before AtMs (and after the last loss sample's) may still
// be answered: its reply may come after the one answering AtMs (a reply held up on the path, whose
// request was asked again), and a sample now would read it as lost.
bool OlderAwaited(const QN_LINK *Link, uint64_t AtMs, uint64_t NowMs, uint8_t Tick)
{
    const uint64_t hope = AnswerHopeMs(Link);
    const unsigned secs = static_cast<unsigned>(1 + (hope + 999) / 1000);
    for (const QN_LINK_REQ &r : Link->Reqs) {
        if (r.Live == 0 || r.AtMs >= AtMs || r.AtMs <= Link->LossFromMs)
            continue;
        // As the clock and the seconds both see it.
        if (NowMs - r.AtMs < hope && Age(r.Tick, Tick) < secs)
            return true;
    }
    return false;
}

// Link lock held: a challenge sent from the keyed budget, whose first echo has its proof checked
// beyond its source's allowance.
void BoundKeep(QN_LINK *Link, uint64_t Nonce)
{
    const uint8_t at = static_cast<uint8_t>(Link->BoundNext % QN_LINK_BOUND_CHALLENGES);
    Link->BoundNext = static_cast<uint8_t>((at + 1) % QN_LINK_BOUND_CHALLENGES);
    Link->BoundNonce[at] = Nonce;
    Link->BoundUsed = static_cast<uint16_t>(Link->BoundUsed & ~(1U << at));
}

// Link lock held: whether Nonce is such a challenge whose echo was not checked yet (then it is).
bool BoundTake(QN_LINK *Link, uint64_t Nonce)
{
    for (unsigned i = 0; i < QN_LINK_BOUND_CHALLENGES; i++) {
        if (Link->BoundNonce[i] == Nonce && Nonce != 0 && (Link->BoundUsed & (1U << i)) == 0) {
            Link->BoundUsed = static_cast<uint16_t>(Link->BoundUsed | (1U << i));
            return true;
        }
    }
    return false;
}

// Link lock held: whether a request with a right MAC of Life and Count is above every count of
// that life seen here with a right MAC (then Count is noted): a site's requests go out with rising
// counts, so a copy that a host once on the path kept (of a life this end took before, or of the
// current one, which a link just added here knows nothing of) is at or below what the site itself
// has shown since, and draws on no budget that only key holders spend.
bool CountAbove(QN_LINK *Link, uint32_t Life, uint32_t Count)
{
    for (unsigned i = 0; i < QN_LINK_LIVES; i++) {
        if (Link->LifeSeen[i] != Life || Life == 0)
            continue;
        if (static_cast<int32_t>(Count - Link->LifeTop[i]) <= 0)
            return false;
        Link->LifeTop[i] = Count;
        return true;
    }
    const uint8_t at = static_cast<uint8_t>(Link->LifeNext % QN_LINK_LIVES);
    Link->LifeNext = static_cast<uint8_t>((at + 1) % QN_LINK_LIVES);
    Link->LifeSeen[at] = Life;
    Link->LifeTop[at] = Count;
    return true;
}

// A challenge to the source of M (a request, or the echo of an earlier challenge): it carries the
// stamp of the request it answers, and that request's sequence, where M binds (this build), so
// that the initiator knows it answers its own request; nothing where M does not (an earlier build
// would not read it). Its MAC is made with Key where given (the key the request's MAC was right
// under, which its sender holds), else with the key of the link the challenge's candidate names
// (its own MAC key for the first): a sender that cannot check one is asked again with the next.
void Challenge(QN_LINK *Link, QN_LINK_RX_OUT *Out, uint64_t Nonce, const QN_LINK_MSG *M, uint64_t Stamp,
               const QN_LINK_KEY_REF *Key = nullptr)
{
    const bool binds = (M->Flags & QN_LINK_HDR_BINDS) != 0 && M->HasTrailer && Stamp != 0;
    Answer(Out, QN_CTL_LINK_CHECK, true, binds ? M->Seq : 0, Nonce, M);
    if (!binds)
        return;
    QN_LINK_ANSWER &a = Out->Answer[Out->Answers - 1];
    a.Bound = Stamp;
    if (Key != nullptr) {
        a.Key = *Key;
        a.MacWith = true;
        return;
    }
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = KeysOf(Link, keys);
    if (n == 0)
        return;
    const uint8_t pick = PickOf(Nonce);
    std::lock_guard<std::mutex> lg(Link->Lock);
    // A request whose MAC this end could not check may be a host on the path's, naming the stamp of
    // a request of the site's it read: while a peer that gives a MAC is live here, such a challenge
    // is bound to random bits instead, so that no site awaits them and none proves for it, while
    // its MAC still tells a site that this end binds (the live peer needs no challenge; the site,
    // moved, shows a MAC here with its request).
    if (Link->PeerMacs != 0 && Live(Link, NowTick()))
        a.Bound = QN_AskStampNew();
    a.Key = pick == 0 && Link->MacKeySet != 0 ? Link->MacKey : keys[pick % n];
    a.MacWith = true;
}

constexpr uint8_t kCheckCounted = 1, kCheckEchoed = 2, kCheckFree = 4;

// Link lock held: whether the peer counts a check of this end as received: by its MAC (the peer
// showed a key of the link), by the cookie it carries (it carries it back), or as an earlier
// build counts every check (it never sent a trailer). A peer of this build that holds none of
// them yet counts a check as nobody's, and a check counted here would read there as lost.
bool CheckCounts(const QN_LINK *Link)
{
    return Link->PeerMacs != 0 || Link->PeerCarries != 0 || Link->PeerTrailed == 0;
}

// A check of the peer: a random nonce with the tag and the candidate it asks for, kept with its
// send time for its echo (the link keeps those of the last QN_LINK_CHECKS, whose echoes may still
// be on their way).
uint64_t CheckNonceNew(QN_LINK *Link, uint8_t Pick)
{
    const uint64_t r = QN_AskStampNew();
    const uint64_t nonce =
        (QN_LINK_PROOF_TAG << 48) | ((r & ((1ULL << 44) - 1)) << 4) | (Pick & QN_CONN_LINK_PROOF_PICK_MASK);
    QN_LINK_CHK &c = Link->Checks[Link->CheckNext % QN_LINK_CHECKS];
    Link->CheckNext = static_cast<uint16_t>((Link->CheckNext + 1U) % QN_LINK_CHECKS);
    const uint64_t now = QN_ConnNowMs();
    c.Nonce = nonce;
    c.AtMs = now != 0 ? now : 1;
    c.Bits = CheckCounts(Link) ? kCheckCounted : 0;
    Link->CheckSched.AskedMs = c.AtMs;
    Link->LastCheckTick = NowTick();
    Link->LastCheckSet = 1;
    return nonce;
}

// Link lock held: whether the newest check counts as sent.
bool NewestCheckCounted(const QN_LINK *Link)
{
    return (Link->Checks[(Link->CheckNext + QN_LINK_CHECKS - 1) % QN_LINK_CHECKS].Bits & kCheckCounted) != 0;
}

// Link lock held: whether the echo of the kept check at At may still come now. The last two
// checks' within the time-out and a second, as ever; an older one's only within what the path's
// round trip, as the checks measured it, lets an echo take (the waits the schedule would still ask
// again for, within the time-out). Past that its echo is one held back by whoever received the
// check, who could otherwise keep a link it no longer receives at for as long as its bank of
// checks lasts; before the round trip is measured, no check is asked again for (CheckAskAt).
bool CheckFresh(const QN_LINK *Link, int At)
{
    const QN_LINK_CHK &c = Link->Checks[At];
    const uint64_t now = QN_ConnNowMs();
    const uint64_t age = now > c.AtMs ? now - c.AtMs : 0;
    const int newest = static_cast<int>((Link->CheckNext + QN_LINK_CHECKS - 1U) % QN_LINK_CHECKS);
    const int before = static_cast<int>((Link->CheckNext + QN_LINK_CHECKS - 2U) % QN_LINK_CHECKS);
    if (At == newest || At == before)
        return age <= WindowMs(Link) + 1000U;
    // A marker waits: "I hear nothing of you" is answered only by the echo of what was sent
    // after it came (or of the last two, as ever), not by one of a check sent before it.
    if (Link->Marker != 0 && c.AtMs < Link->MarkerAtMs)
        return false;
    // Never past the longest round trip the time-out allows: the time-out less the interval (a
    // round trip that long leaves the peer's requests no time to tell a loss).
    const unsigned t = TimeoutOf(Link), i = Link->KeepaliveInterval;
    const uint64_t longest = (t > i ? t - i : 1U) * 1000ULL;
    if (age >= longest)
        return false;
    // Not measured yet: while the peer is not known to receive, its checks go every second and
    // the echo of a longer round trip answers an older one; once it receives, the last two answer
    // (its regular checks go half the time-out apart until measured).
    if (Link->CheckSched.RttMs == 0)
        return Link->Echoed == 0;
    return age <= std::min<uint64_t>(EchoWaitMs(Link->CheckSched) << QN_LINK_REASKS, WindowMs(Link));
}

// Link lock held: the place of a kept check whose nonce is Nonce and whose echo may still come
// (-1: none).
int CheckFind(const QN_LINK *Link, uint64_t Nonce)
{
    if (Nonce == 0)
        return -1;
    for (int i = 0; i < static_cast<int>(QN_LINK_CHECKS); i++)
        if (Link->Checks[i].Nonce == Nonce)
            return CheckFresh(Link, i) ? i : -1;
    return -1;
}

// Link lock held: the kept checks and their schedule start anew (another source holds the link:
// nothing sent to the one before is its to echo).
void ChecksForget(QN_LINK *Link)
{
    memset(Link->Checks, 0, sizeof(Link->Checks));
    Link->CheckNext = 0;
    const uint32_t rtt = Link->CheckSched.RttMs, var = Link->CheckSched.VarMs;
    Link->CheckSched = QN_LINK_SCHED{};
    // The same site: its path's round trip is the best guess until measured anew.
    Link->CheckSched.RttMs = rtt;
    Link->CheckSched.VarMs = var;
    Link->LastCheckSet = 0;
    Link->Lapsed = 0;
    Link->Deaf = 0;
}

// Link lock held: the peer was heard now.
void HeardNow(QN_LINK *Link, uint8_t Tick)
{
    HeardTicks(Link, Tick);
    Link->LastRequestTxTicks.store(Tick);
    Link->Heard = 1;
    Link->HeardTick = Tick;
}

// Link lock held: the receive loss from the peer's count of what it sent, against what this end
// took from it; its first message after the link was DOWN (or from a new peer) sets the baseline.
// Life: the life the count is of, where the message named one (HasLife). A count below the
// baseline's of the same life is a message held up on the path, not a peer that started anew:
// no sample (the baseline taken anew from it would read what came between as lost), and, where it
// counts as received (Received), it is left out of the next sample's received, as its window did
// not send it.
// False for such a message.
bool LossSample(QN_LINK *Link, uint32_t PeerSent, bool HasLife = false, uint32_t Life = 0, bool Received = true)
{
    const uint32_t recv = Link->Stats.RecvPkts.load();
    if ((Link->MeasureBaseSet & 1) == 0) {
        Link->PeerSendBase = PeerSent;
        Link->RecvBase = recv;
        Link->BaseLife = HasLife ? Life : 0;
        Link->MeasureBaseSet |= 1;
        return true;
    }
    if (HasLife && Life != 0 && Life == Link->BaseLife && static_cast<int32_t>(PeerSent - Link->PeerSendBase) < 0) {
        if (Received)
            Link->RecvBase++;
        return false;
    }
    (void)QN_LossRate(PeerSent, &Link->PeerSendBase, recv, &Link->RecvBase, &Link->RcvLossRate,
                      &Link->RealTimeRcvLossRate);
    // A sample, or a baseline taken anew (the count went back: a peer that started anew).
    Link->BaseLife = HasLife ? Life : 0;
    return true;
}

// ---- a responder ----

void StrangerRequest(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    // Another site's peer takes nothing without the proof: without keys it is not even asked.
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = KeysOf(Link, keys);
    if (n == 0 && OtherLinkSource(Link, Ip, Port)) {
        Out->Result = QN_LINK_NOT_PEER;
        return;
    }
    // A request whose MAC is right under a key of the link comes from a holder of the keys (the
    // peer moved or started anew, or a host on the path sent a copy): its challenge draws on a
    // budget only such requests spend, not on the source's allowance, which anyone can spend in
    // its name or crowd out of the table. A copy of a request the link took already draws none.
    bool mac = false;
    QN_LINK_KEY_REF key = {};
    if (n != 0 && M->HasTrailer && QN_CtlTrailerMacGiven(&M->Trailer)) {
        QN_LINK_KEY_REF prefer;
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            prefer = Link->MacKeySet != 0 ? Link->MacKey : keys[0];
        }
        mac = MacOf(Link, Ip, Port, M, &prefer, &key);
    }
    const uint64_t nonce = QN_LinkCookie(Link, &Ip, Port, 0);
    bool keyed = mac;
    if (mac) {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (QN_CtlFreshPeek(&Link->Fresh, M->Trailer.Life, M->Trailer.Count, 0) == QN_CTL_FRESH_REPLAY) {
            Out->Result = QN_LINK_UNBELIEVED;
            return;
        }
        // A kept copy draws on its source's allowance, as any stranger's request does (its
        // challenge is still bound and MACed with the key its MAC was right under).
        if (!CountAbove(Link, M->Trailer.Life, M->Trailer.Count)) {
            keyed = false;
        } else if (!BudgetTake(Link, QN_LINK_BUDGET_KEYED_CHALLENGE)) {
            Out->Result = QN_LINK_LIMIT;
            return;
        } else {
            BoundKeep(Link, nonce);
        }
    }
    if (!keyed && !SrcTakeLocked(Link, Ip, Port, QN_LINK_SRC_CHALLENGE)) {
        Out->Result = QN_LINK_LIMIT;
        return;
    }
    Challenge(Link, Out, nonce, M, M->Stamp, mac ? &key : nullptr);
    Out->Result = QN_LINK_TAKEN;
}

void StrangerEcho(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    const uint64_t nonce = M->Stamp;
    if (!CookieValid(Link, Ip, Port, nonce)) {
        Out->Result = QN_LINK_NOT_PEER;
        return;
    }
    // The first echo of a challenge sent from the keyed budget has its proof checked whatever its
    // source's allowance holds: only the source it went to (or a host on the path) can name it.
    bool keyed;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        keyed = BoundTake(Link, nonce);
    }
    QN_LINK_KEY_REF key = {};
    const ProofIs proof = ProofOf(Link, Ip, Port, nonce, &M->Proof, &key, keyed);
    const bool proven = proof == ProofIs::Right;
    // A proof made with a key this end does not hold (one at the source's end only, a key not here
    // yet), or none to a bound challenge whose MAC its sender could not check (the key it was made
    // with is not there): the source, which just showed it receives here, is asked for its next
    // candidate, from the budget its first challenge came from. One challenge for this echo, no
    // larger.
    const bool unchecked = proof == ProofIs::None && QN_LinkBoundOf(M) != 0 && KeysOf(Link, nullptr) != 0;
    if ((proof == ProofIs::Wrong || unchecked) && PickOf(nonce) < QN_CONN_LINK_PROOF_PICK_MASK) {
        const uint64_t next = QN_LinkCookie(Link, &Ip, Port, static_cast<uint8_t>(PickOf(nonce) + 1));
        bool drawn;
        if (keyed) {
            std::lock_guard<std::mutex> lg(Link->Lock);
            drawn = BudgetTake(Link, QN_LINK_BUDGET_KEYED_CHALLENGE);
            if (drawn)
                BoundKeep(Link, next);
        } else {
            drawn = SrcTakeLocked(Link, Ip, Port, QN_LINK_SRC_CHALLENGE);
        }
        if (drawn)
            Challenge(Link, Out, next, M, QN_LinkBoundOf(M));
    }
    if (!proven && OtherLinkSource(Link, Ip, Port)) {
        Out->Result = Out->Answers != 0 ? QN_LINK_TAKEN : QN_LINK_NOT_PEER;
        return;
    }
    QN_LINK_KEY_REF mk = {};
    const bool macs = proven && MacOf(Link, Ip, Port, M, &key, &mk);
    // Decided under the locks of the change: a request or echo of the peer in between counts.
    const int ret = QN_LinkChangePeer(Link, &Ip, Port, proven, proven ? (macs ? nullptr : OpenToUnmaced) : OpenTo,
                                      proven ? &key : nullptr, PickOf(nonce), macs);
    if (ret == 0) {
        // The source that took the link is heard and receives: UP now. Its echo tells its build:
        // this build's checks are counted there only with what it holds.
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            Link->PeerTrailed = M->HasTrailer ? 1 : 0;
            if (QN_LinkStateOf(Link) != QN_LINK_STATE_UP)
                QN_LinkStateSet(Link, QN_LINK_STATE_UP);
        }
        // The request that drew the challenge is answered now, as taken by nobody (the peer takes
        // it back from its count), where the echo carries its stamp back: the site comes up in
        // this second instead of its next interval, and learns the cookie its requests carry.
        // Counted there as nobody's, the request is taken back, and the echo, which the site does
        // not count sent (a challenge is no check of its peer), is received nowhere here; an
        // earlier build's echo stands for its request, which it counted sent.
        const uint64_t stamp = QN_LinkBoundOf(M);
        if (stamp != 0) {
            Answer(Out, QN_CTL_LINK_REPLY, false, M->Seq, stamp, M);
            Out->Answer[Out->Answers - 1].Uncounted = true;
            Out->Answer[Out->Answers - 1].Untaken = true;
        }
        Out->Received = stamp == 0;
        Out->Result = QN_LINK_TAKEN;
    } else {
        Out->Result = Out->Answers != 0 ? QN_LINK_TAKEN : QN_LINK_NOT_PEER;
    }
}

// Link lock held: what a request of the peer does; true when it was believed.
bool PeerRequestLocked(QN_LINK *Link, const QN_LINK_MSG *M, bool Mac, const QN_LINK_KEY_REF *Key, uint32_t Epoch,
                       QN_LINK_RX_OUT *Out, bool *Askable)
{
    *Askable = false;
    const uint64_t now = QN_ConnNowMs();
    const bool mac = Mac;
    const uint32_t epoch = Epoch;
    QN_CTL_FRESHNESS fresh = QN_CTL_FRESH_UNBOUND;
    if (mac) {
        Link->PeerMacs = 1;
        fresh = QN_CtlFreshTake(&Link->Fresh, M->Trailer.Life, M->Trailer.Count, epoch);
        // The key the peer MACs with is one both hold: this end answers with it from now on. Not
        // the key of a copy of a request taken before: that may be a key the peer has left.
        if (fresh != QN_CTL_FRESH_REPLAY)
            KeyShown(Link, *Key);
        if (fresh == QN_CTL_FRESH_ADOPTED) {
            // A new life of the peer: only a cookie given from now on takes another; its count
            // starts anew.
            QN_CtlFreshSince(&Link->Fresh, QN_AskCookieRenew(&Link->Cookie, now, QN_AskCookieNew()));
            Link->MeasureBaseSet = static_cast<uint8_t>(Link->MeasureBaseSet & ~1U);
        }
    }
    if (epoch != 0)
        Link->PeerCarries = 1;
    if (M->HasTrailer)
        Link->PeerTrailed = 1;
    bool believed;
    if (Link->PeerMacs != 0)
        believed = mac && (fresh == QN_CTL_FRESH_TAKEN || fresh == QN_CTL_FRESH_ADOPTED);
    else if (Link->PeerCarries != 0)
        believed = epoch != 0;
    else
        believed = true;
    // A replay of a request already taken draws nothing; every other is answered within its
    // budget, so that a peer that started anew learns the cookie from the reply.
    if (mac && fresh == QN_CTL_FRESH_REPLAY) {
        Out->Result = QN_LINK_UNBELIEVED;
        return false;
    }
    // A right MAC of a life not taken yet (the peer started anew and has no cookie yet) is the
    // key holders' alone: a flood in the peer's exact source never spends it, nor do kept copies
    // of an earlier life's requests, which are below what that life showed.
    const bool above = mac && CountAbove(Link, M->Trailer.Life, M->Trailer.Count);
    const int budget = believed && mac ? QN_LINK_BUDGET_MAC
                       : above         ? QN_LINK_BUDGET_NEW_LIFE
                       : epoch != 0    ? QN_LINK_BUDGET_COOKIE
                                       : QN_LINK_BUDGET_PLAIN;
    if (!BudgetTake(Link, budget)) {
        Out->Result = QN_LINK_LIMIT;
        return false;
    }
    Answer(Out, QN_CTL_LINK_REPLY, false, M->Seq, M->Stamp, M);
    // A request whose MAC is right came from the peer's keys, fresh or not: its source is checked.
    *Askable = believed || mac;
    if (!believed) {
        // Its reply answers a stamp the peer most likely never sent, which the peer then never
        // takes: counted as sent, every forgery in the peer's name would read there as lost. Where
        // the peer did send it, the reply says so, and the peer takes its request back.
        Out->Answer[Out->Answers - 1].Uncounted = true;
        Out->Answer[Out->Answers - 1].Untaken = true;
        Out->Result = QN_LINK_UNBELIEVED;
        return false;
    }
    Out->Result = QN_LINK_TAKEN;
    Out->Received = true;
    const uint8_t tick = NowTick();
    HeardNow(Link, tick);
    // Believed while it no longer receives (its last echo older than the time-out): the peer's
    // requests reach this end, but nothing this end sends reaches it, or they are forged in its
    // name (a peer that gives no MAC). The link goes DOWN at its next second. Only a request heard
    // after the echoes stopped does it: a path that died both ways goes DOWN at its time-out from
    // what was heard last, whatever was heard last.
    if (Link->Lapsed != 0 && Link->Echoed == 0)
        Link->Deaf = 1;
    if (M->Seq == 0)
        LossSample(Link, M->PeerSent, M->HasTrailer, M->HasTrailer ? M->Trailer.Life : 0);
    // "I hear nothing of you" is checked before it is believed: a peer that still echoes what is
    // sent to it receives, whoever forged the marker in its name.
    if (M->CurLoss == QN_LINK_LOSS_ALL && M->SmoothLoss == QN_LINK_LOSS_ALL) {
        if (Link->Marker == 0) {
            Link->Marker = kWaiting;
            Link->MarkerAtMs = QN_ConnNowMs();
        }
    } else if (Link->Marker == 0 && Receives(Link, tick) && QN_LinkStateOf(Link) != QN_LINK_STATE_UP) {
        QN_LinkStateSet(Link, QN_LINK_STATE_UP);
    }
    return true;
}

void PeerRequest(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    const uint64_t now = QN_ConnNowMs();
    // Both halves of this end's cookie, the second in the trailer: only this build carries any.
    const bool carriedWhole = M->HasTrailer && M->Cookie != 0 && M->Trailer.Cookie == CookieHi(Link, M->Cookie);
    const uint32_t carried = carriedWhole ? M->Cookie : 0;
    uint32_t epoch;
    QN_LINK_KEY_REF prefer = {};
    bool hasPrefer;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        epoch = QN_AskCookieEpoch(&Link->Cookie, carried, now);
        // The cookie the peer holds, which only it could carry back (a forger off the path never
        // saw one), whether its MAC can be checked here or not: a key renewed here first leaves
        // its requests unbelieved, and its cookie as of the last reply it believed.
        if (epoch != 0)
            Link->PeerCarried = carried;
        hasPrefer = Link->MacKeySet != 0;
        prefer = Link->MacKey;
    }
    QN_LINK_KEY_REF key = {};
    const bool mac = MacOf(Link, Ip, Port, M, hasPrefer ? &prefer : nullptr, &key);
    bool askable;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        (void)PeerRequestLocked(Link, M, mac, &key, epoch, Out, &askable);
    }
    // The peer is asked whether it still receives, and for the proof of a key of the link.
    uint64_t nonce = 0;
    bool counted = true;
    if (askable && QN_LinkPeerCheck(Link, &nonce, true, &counted)) {
        Answer(Out, QN_CTL_LINK_CHECK, false, 0, nonce, M);
        Out->Answer[Out->Answers - 1].Trailer = true;
        Out->Answer[Out->Answers - 1].Uncounted = !counted;
    }
}

void PeerEcho(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    const uint64_t nonce = M->Stamp;
    bool check, named = false;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        const int at = CheckFind(Link, nonce);
        check = at >= 0;
        // The first echo of each check has its proof checked whatever its source's allowance
        // holds; every other draws on it.
        if (check) {
            named = (Link->Checks[at].Bits & kCheckFree) == 0;
            Link->Checks[at].Bits = static_cast<uint8_t>(Link->Checks[at].Bits | kCheckFree);
        }
    }
    // The echo of a challenge sent before this source was the peer can still show its proof.
    if (!check && !CookieValid(Link, Ip, Port, nonce)) {
        Out->Result = QN_LINK_UNBELIEVED;
        return;
    }
    QN_LINK_KEY_REF key = {};
    const ProofIs proof = ProofOf(Link, Ip, Port, nonce, &M->Proof, &key, named);
    QN_LINK_KEY_REF mk = {};
    bool macs = proof == ProofIs::Right && MacOf(Link, Ip, Port, M, &key, &mk);
    // An echo of a check without a proof (a site of this build gives none to a check whose MAC it
    // cannot check: the key this end MACs with went there first) shows the key by its MAC alone,
    // over the check's nonce as a proof is.
    bool macOnly = false;
    if (check && proof == ProofIs::None && M->HasTrailer) {
        QN_LINK_KEY_REF prefer = {};
        bool hasPrefer;
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            hasPrefer = Link->MacKeySet != 0;
            prefer = Link->MacKey;
        }
        macOnly = MacOf(Link, Ip, Port, M, hasPrefer ? &prefer : nullptr, &mk);
        macs = macOnly;
    }
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (Link->PeerSitePort != Port || !Same(Link->PeerIp, Ip)) {
        Out->Result = QN_LINK_NOT_PEER; // the peer moved meanwhile
        return;
    }
    if (proof == ProofIs::Right) {
        Link->PeerProven = 1;
        Link->ProvePick = PickOf(nonce);
        KeyShown(Link, key);
        if (macs)
            Link->PeerMacs = 1;
    } else if (macOnly) {
        KeyShown(Link, mk);
    }
    // A peer that proved, or gives a MAC, is believed only with a right proof or MAC: an echo
    // without one may be anyone's on the path.
    const bool believed = !PeerKeyed(Link) || proof == ProofIs::Right || macOnly;
    // A proven peer whose proof is not right asks for its next candidate (its end may have
    // deleted the key it proved with, or renewed it first), from its own allowance.
    if (proof == ProofIs::Wrong && Link->PeerProven != 0 && PickOf(nonce) < QN_CONN_LINK_PROOF_PICK_MASK &&
        SrcTake(Link, Ip, Port, QN_LINK_SRC_CHALLENGE)) {
        const uint64_t again = CheckNonceNew(Link, static_cast<uint8_t>(PickOf(nonce) + 1));
        Answer(Out, QN_CTL_LINK_CHECK, false, 0, again, M);
        Out->Answer[Out->Answers - 1].Trailer = true;
        Out->Answer[Out->Answers - 1].Uncounted = !NewestCheckCounted(Link);
    }
    if (!believed) {
        Out->Result = Out->Answers != 0 ? QN_LINK_TAKEN : QN_LINK_UNBELIEVED;
        return;
    }
    // The echo of a challenge answers what went out before this source was the peer, which no
    // count of the link holds: it shows a proof and nothing else, however often it comes.
    if (!check) {
        Out->Result = proof == ProofIs::Right ? QN_LINK_TAKEN : QN_LINK_UNBELIEVED;
        return;
    }
    // A check's echo is taken once: a copy again (a host on the path) moves nothing. (Its place
    // may have gone to a newer check meanwhile: then it answers nothing kept.)
    const int at = CheckFind(Link, nonce);
    if (at < 0 || (Link->Checks[at].Bits & kCheckEchoed) != 0) {
        Out->Result = QN_LINK_UNBELIEVED;
        return;
    }
    QN_LINK_CHK &c = Link->Checks[at];
    c.Bits = static_cast<uint8_t>(c.Bits | kCheckEchoed);
    // The peer echoed a check it did not count as this end's (bound by its MAC where it gives
    // one): the check is taken back from the sent count, and the echo received nowhere.
    bool received = true;
    if (M->HasTrailer && QN_CtlTrailerUntaken(&M->Trailer) && (Link->PeerMacs == 0 || macs)) {
        received = false;
        if ((c.Bits & kCheckCounted) != 0) {
            c.Bits = static_cast<uint8_t>(c.Bits & ~kCheckCounted);
            QN_LinkSentTakeBack(Link);
        }
    }
    Out->Result = QN_LINK_TAKEN;
    Out->Received = received;
    // Only the echo of a check says the peer receives now, and that it was there to answer. Its
    // round trip is the path's, for the schedule of the checks.
    const uint8_t tick = NowTick();
    Answered(Link->CheckSched, c.AtMs, QN_ConnNowMs());
    Link->CheckSched.Reasks = 0;
    Link->Lapsed = 0;
    Link->Deaf = 0;
    Link->Echoed = 1;
    Link->EchoTick = tick;
    Link->Marker = 0;
    HeardNow(Link, tick);
    if (QN_LinkStateOf(Link) != QN_LINK_STATE_UP)
        QN_LinkStateSet(Link, QN_LINK_STATE_UP);
}

// ---- an initiator ----

void InitiatorReply(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    QN_LINK_KEY_REF prefer = {}, key = {};
    bool hasPrefer, free;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        hasPrefer = Link->MacKeySet != 0;
        prefer = Link->MacKey;
        // A reply carrying the stamp of a request this end sent is what only the responder (or a
        // host on the path) can send: its MAC is checked whatever the allowance that copies of
        // other messages in the responder's exact source spend, also before the link knows the
        // responder's life or key (the link just added here), and also once a host on the path
        // answered the stamp first (the real reply still shows that the responder gives a MAC).
        free = AskFreeCheck(Link, AskAwaited(Link, M->Seq, M->Stamp, true));
    }
    const bool mac = MacOf(Link, Ip, Port, M, hasPrefer ? &prefer : nullptr, &key, free);
    const uint32_t now = static_cast<uint32_t>(QN_ConnNowMs());
    std::lock_guard<std::mutex> lg(Link->Lock);
    // A responder that gives a MAC is believed only with it: what else comes with its stamp is
    // anyone's on the path, and takes no stamp's place.
    if (Link->PeerMacs != 0 && !mac) {
        Out->Result = QN_LINK_UNBELIEVED;
        return;
    }
    // A right MAC shows the responder gives one, whether or not its stamp is still awaited: a host
    // on the path that answers every request first with the stamps it read would otherwise keep
    // the real replies, which come after it, from ever teaching it.
    if (mac) {
        Link->PeerMacs = 1;
        if ((M->Flags & QN_LINK_HDR_BINDS) != 0)
            Link->PeerBinds = 1;
    }
    uint32_t sentAt = 0;
    QN_LINK_REQ *req = nullptr;
    if (!AskTake(Link, M->Seq, M->Stamp, &sentAt, &req)) {
        // Neither its life nor its key is taken from it: a copy of a reply sent long ago carries a
        // count long past, below which nothing would be taken as seen, and maybe a key its
        // responder has left.
        Out->Result = QN_LINK_UNASKED;
        return;
    }
    // A reply bound to this end's request and by its MAC shows the key its responder works with,
    // and names its life: its checks count in that life, each once. Where the life is new here
    // (the link's first, or the responder started anew), every count of it below the reply's went
    // out before this end knew the life (a check echoed untaken, or one sent to the link before it
    // was added here), so a copy of it counts nowhere now.
    if (mac) {
        KeyShown(Link, key);
        (void)QN_CtlFreshTake(&Link->Fresh, M->Trailer.Life, M->Trailer.Count, UINT32_MAX);
    }
    if (M->Cookie != 0 && M->HasTrailer && M->Cookie != Link->PeerCookie) {
        Link->PeerCookiePrev = Link->PeerCookie;
        Link->PeerCookieHiPrev = Link->PeerCookieHi;
        Link->PeerCookie = M->Cookie;
        Link->PeerCookieHi = M->Trailer.Cookie;
    }
    Out->Result = QN_LINK_TAKEN;
    // Bound to this end's request like the rest of it: a responder that answered without taking
    // the request counted neither, so the request is taken back out of the sent count.
    if (M->HasTrailer && M->Trailer.Kind == QN_CTL_LINK_REPLY && QN_CtlTrailerUntaken(&M->Trailer)) {
        QN_LinkSentTakeBack(Link);
    } else {
        Out->Received = true;
    }
    const uint8_t tick = NowTick();
    HeardTicks(Link, tick);
    // Its round trip, for the schedule of the requests; and the loss figures, once no older
    // request that may still be answered awaits its reply: a reply held up behind the one to the
    // request asked again for it, sampled before it came, would read as lost.
    bool sampled = false;
    if (req != nullptr) {
        const uint64_t now64 = QN_ConnNowMs();
        Answered(Link->ReqSched, req->AtMs, now64, Out->Received);
        const uint32_t life = M->HasTrailer ? M->Trailer.Life : 0;
        if (Link->HighSet == 0 || !M->HasTrailer || life != Link->HighLife ||
            static_cast<int32_t>(M->PeerSent - Link->HighSent) > 0) {
            Link->HighSent = M->PeerSent;
            Link->HighLife = life;
            Link->HighCurLoss = M->CurLoss;
            Link->HighSmoothLoss = M->SmoothLoss;
            Link->HighSet = 1;
        }
        if (req->AtMs > Link->HighAtMs)
            Link->HighAtMs = req->AtMs;
        if (!OlderAwaited(Link, req->AtMs, now64, tick)) {
            sampled = LossSample(Link, Link->HighSent, M->HasTrailer, Link->HighLife, Out->Received);
            Link->LossFromMs = Link->HighAtMs;
            Link->HighSet = 0;
        }
    }
    const bool jump = QN_LatencyJitter(now, sentAt, &Link->Latency, &Link->RealTimeLatency, &Link->Jitter,
                                       &Link->RealTimeJitter) != 0;
    if (QN_LinkStateOf(Link) != QN_LINK_STATE_UP) {
        QN_LinkStateSet(Link, QN_LINK_STATE_UP);
        Link->ReportedLatency = Link->Latency;
        Link->Flags2.fetch_or(QN_LINK_F2_RENOTIFY_PENDING);
        Link->RenotifyInterval.store(10);
        Link->LastNotifyTicks.store(tick);
        Out->NotifyValue = Link->Latency / 8U;
        Link->LastNotifyValue.store(Out->NotifyValue);
        Out->Notify = QNC_NOTIFY_LINK_UP;
    } else {
        // Two requests of the next sequence once for the last periodic request, however many
        // replies show the jump.
        Out->Remeasure = M->Seq <= 4 && jump && QN_AskRemeasureDue(&Link->Asks, M->Seq);
        Out->RemeasureSeq = static_cast<uint8_t>((M->Seq + 1) & 7);
        if (M->Seq == 0 && Link->Thresh != 0) {
            const uint32_t lat = Link->Latency, rep = Link->ReportedLatency;
            const uint32_t diff = lat > rep ? lat - rep : rep - lat;
            if (diff * 100U > rep * Link->Thresh) {
                Link->ReportedLatency = Link->Latency;
                Out->NotifyValue = lat / 8U;
                Out->Notify = QNC_NOTIFY_LINK_SRTT;
            }
        }
    }
    if (sampled) {
        // The loss its responder reported last. Loss is counted in 1/8000: nothing above
        // everything.
        Link->RealTimeSndLossRate = std::min<uint16_t>(Link->HighCurLoss, QN_LINK_LOSS_ALL);
        Link->SndLossRate = std::min<uint16_t>(Link->HighSmoothLoss, QN_LINK_LOSS_ALL);
    }
}

void InitiatorCheck(QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    // A dummy request that carries back the stamp of a request this end awaits (its responder's
    // challenge to it: the site moved, or the responder started anew) or the responder's cookie
    // (its check) comes from one who receives what this end sends the responder's way: each is
    // answered from a budget of its own, which a flood in the responder's name, carrying neither,
    // does not spend; and its MAC, where it carries the stamp, is checked beyond the allowance.
    const uint64_t bound = QN_LinkBoundOf(M);
    int at;
    bool whole, cookieWhole, carries, free;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        at = AskAwaited(Link, M->Seq, bound);
        // The cookie of the last reply, or of the one before where the last reply was lost.
        const bool cur = Link->PeerCookie != 0 && M->Cookie == Link->PeerCookie;
        const bool prev = Link->PeerCookiePrev != 0 && M->Cookie == Link->PeerCookiePrev;
        carries = cur || prev;
        if (!BudgetTake(Link, at >= 0   ? QN_LINK_BUDGET_BOUND
                              : carries ? QN_LINK_BUDGET_COOKIE
                                        : QN_LINK_BUDGET_PLAIN)) {
            Out->Result = QN_LINK_LIMIT;
            return;
        }
        free = AskFreeCheck(Link, at);
        // Only a responder of this build gives a cookie, and its checks carry it whole; one of an
        // earlier build gives none and carries nothing, which shows only once a reply of its
        // came (the link is UP) without one.
        cookieWhole = M->HasTrailer && ((cur && M->Trailer.Cookie == Link->PeerCookieHi) ||
                                        (prev && M->Trailer.Cookie == Link->PeerCookieHiPrev));
        whole = Link->PeerCookie != 0 ? cookieWhole : QN_LinkStateOf(Link) == QN_LINK_STATE_UP;
    }
    bool mac = false;
    QN_LINK_KEY_REF macKey = {};
    if (M->HasTrailer && (M->Trailer.Flags & QN_CTL_F_MAC) != 0) {
        QN_LINK_KEY_REF prefer = {};
        bool hasPrefer;
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            hasPrefer = Link->MacKeySet != 0;
            prefer = Link->MacKey;
        }
        mac = MacOf(Link, Ip, Port, M, hasPrefer ? &prefer : nullptr, &macKey, free);
    }
    // A check bound by its MAC counts once in the life the responder's replies named: a copy
    // (a host on the path sending it again, at once or later) draws nothing and counts nowhere.
    bool macs, binds;
    QN_CTL_FRESHNESS fresh = QN_CTL_FRESH_UNBOUND;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (mac && (M->Flags & QN_LINK_HDR_BINDS) != 0)
            Link->PeerBinds = 1;
        macs = Link->PeerMacs != 0;
        binds = Link->PeerBinds != 0;
        if (mac)
            fresh = QN_CtlFreshTake(&Link->Fresh, M->Trailer.Life, M->Trailer.Count, 0);
    }
    if (fresh == QN_CTL_FRESH_REPLAY) {
        Out->Result = QN_LINK_UNBELIEVED;
        return;
    }
    // The answer: the proof of the candidate the nonce names, when it asks for one and the link
    // has keys here; the echo's MAC is made with the same key, and the echo of a challenge carries
    // its stamp back (the responder asks again for the next candidate with it, and answers the
    // request with it once the echo takes the link). Toward a responder that binds its challenges,
    // the proof goes only where the MAC is right and the dummy request carries a stamp this end
    // awaits or the responder's cookie: a challenge the responder sent to another source (a host
    // on the path that asked from an address of its own) gets none, so that no site proves for a
    // source that is not its own.
    Answer(Out, QN_CTL_LINK_ECHO, false, M->Seq, M->Stamp, M);
    QN_LINK_ANSWER &a = Out->Answer[Out->Answers - 1];
    if (at >= 0)
        a.Bound = bound;
    // A dummy request whose MAC is right is proved with the key of its MAC, which the responder
    // holds: whatever candidate it names, the proof is then one the responder can check.
    const bool provable = !binds || (mac && (at >= 0 || cookieWhole));
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = provable && (M->Stamp >> 48) == QN_LINK_PROOF_TAG ? KeysOf(Link, keys) : 0;
    if (n != 0) {
        const QN_LINK_KEY_REF &k = mac ? macKey : keys[(M->Stamp & QN_CONN_LINK_PROOF_PICK_MASK) % n];
        QN_RcuReadGuard rg;
        if (QN_LinkKeyProof(&k, QN_LinkIdOf(Link), M->Stamp, a.ProofBytes.B)) {
            a.Proof = true;
            a.Key = k;
        }
    }
    // The responder's checks are counted as it counts them sent: with its MAC, in the life a taken
    // reply of its named, each count once (a check before that reply, the link new here or the
    // responder started anew, waits for it: a copy of one this link was sent before it was added
    // here would count again); until it gives a MAC, also whole (a check forged in its exact
    // address and port carries neither, and counted it would hide the path's loss; an earlier
    // build's once its reply showed it). A challenge answers a request and is counted nowhere: the
    // responder sent it to a source that was not its peer. Its MAC is the responder's too where it
    // answers another's request (a host on the path hands it on in the responder's name), but it
    // never carries the cookie, which every check does.
    const bool macCounts = mac && carries && fresh == QN_CTL_FRESH_TAKEN;
    const bool counted = at < 0 && (macs ? macCounts : macCounts || whole);
    Out->Received = counted;
    // The echo counts as sent only where the responder will take it: the echo of a check it
    // sent. Counted, each check forged in its name would read there as lost. One it did send
    // but this end could not count (its key went here first, or no reply came yet) says so, and
    // the responder takes the check back.
    a.Uncounted = !counted;
    a.Untaken = !counted;
    Out->Result = QN_LINK_TAKEN;
}

// Link lock held: the candidate a check asks for. Each check of a peer that has not proved asks
// for the next, so it proves with another in turn; a proven peer is asked for the one it proved
// with.
uint8_t NextCheckPick(QN_LINK *Link)
{
    if (Link->PeerProven != 0 && Link->Reprove == 0)
        return Link->ProvePick;
    const uint8_t pick = Link->CheckPick;
    Link->CheckPick = static_cast<uint8_t>((pick + 1) & QN_CONN_LINK_PROOF_PICK_MASK);
    return pick;
}

} // namespace

uint64_t QN_LinkCookie(const QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint8_t Pick)
{
    std::lock_guard<std::mutex> g(s_Cookie.Lock);
    CookieRoll();
    return CookieUnder(s_Cookie.Key[0], Link, *Ip, Port, Pick);
}

void QN_LinkProofPut(uint8_t Version, uint8_t *Msg, const QN_LINK_PROOF *Proof)
{
    memcpy(Msg + (Version == 2 ? 12 : 4), Proof->B, 4);
    memcpy(Msg + (Version == 2 ? 4 : 20), Proof->B + 4, 4);
}

void QN_LinkProofGet(uint8_t Version, const uint8_t *Msg, QN_LINK_PROOF *Proof)
{
    memcpy(Proof->B, Msg + (Version == 2 ? 12 : 4), 4);
    memcpy(Proof->B + 4, Msg + (Version == 2 ? 4 : 20), 4);
}

bool QN_LinkIsFromPeer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port)
{
    if (Port != Link->PeerSitePort)
        return false;
    // Every packet asks: the stored address answers, and an initiator asks its host tables only
    // when that differs (an interface changed there since the add).
    if (Same(Link->PeerIp, *Ip) && !IsZero(*Ip))
        return true;
    if (QN_LinkIsResponder(Link))
        return false;
    QN_INET_ADDR peer;
    return PeerAddrOf(Link, &peer) && Same(peer, *Ip);
}

void QN_LinkRx(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, const QN_LINK_MSG *M, QN_LINK_RX_OUT *Out)
{
    *Out = QN_LINK_RX_OUT{};
    Out->Notify = -1;
    Out->Result = QN_LINK_NOT_PEER;
    if (IsZero(*Ip))
        return;
    const bool peer = QN_LinkIsFromPeer(Link, Ip, Port);
    if (QN_LinkIsResponder(Link)) {
        if (!peer) {
            if (M->Kind == QN_CTL_LINK_REQUEST)
                StrangerRequest(Link, *Ip, Port, M, Out);
            else if (M->Kind == QN_CTL_LINK_ECHO)
                StrangerEcho(Link, *Ip, Port, M, Out);
            return;
        }
        switch (M->Kind) {
        case QN_CTL_LINK_REQUEST:
            PeerRequest(Link, *Ip, Port, M, Out);
            break;
        case QN_CTL_LINK_ECHO:
            PeerEcho(Link, *Ip, Port, M, Out);
            break;
        case QN_CTL_LINK_CHECK:
            // A responder proves nothing: its echo carries no proof, and believes nothing.
            if (!BudgetTakeLocked(Link, QN_LINK_BUDGET_PLAIN)) {
                Out->Result = QN_LINK_LIMIT;
                break;
            }
            Answer(Out, QN_CTL_LINK_ECHO, false, M->Seq, M->Stamp, M);
            Out->Answer[Out->Answers - 1].Uncounted = true;
            Out->Result = QN_LINK_TAKEN;
            break;
        default:
            Out->Result = QN_LINK_UNASKED; // a responder sends no requests: a reply answers nothing
            break;
        }
        return;
    }
    if (!peer)
        return;
    switch (M->Kind) {
    case QN_CTL_LINK_REPLY:
        InitiatorReply(Link, *Ip, Port, M, Out);
        break;
    case QN_CTL_LINK_CHECK:
        InitiatorCheck(Link, *Ip, Port, M, Out);
        break;
    case QN_CTL_LINK_REQUEST:
        // An initiator answers, but its state follows only the replies to its own requests.
        if (!BudgetTakeLocked(Link, QN_LINK_BUDGET_PLAIN)) {
            Out->Result = QN_LINK_LIMIT;
            break;
        }
        Answer(Out, QN_CTL_LINK_REPLY, false, M->Seq, M->Stamp, M);
        Out->Answer[Out->Answers - 1].Uncounted = true;
        Out->Result = QN_LINK_TAKEN;
        break;
    default:
        Out->Result = QN_LINK_UNASKED; // an initiator sends no dummy requests: an echo answers nothing
        break;
    }
}

uint32_t QN_LinkCookieOut(QN_LINK *Link, uint8_t Kind, bool ToPeer)
{
    if (!ToPeer)
        return 0;
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (Kind == QN_CTL_LINK_REQUEST)
        return Link->PeerCookie;
    // A check carries a cookie its peer holds: its peer counts a check as this end's, answers it
    // from a budget of its own and proves for it only with one. That is the cookie the peer last
    // carried back, while it is good: the reply that turned the cookie may not have reached the
    // peer, or not been believed there (a key renewed here first), and replies to requests forged
    // in its name turn it too. Else the cookie of the last reply (the peer keeps the one before
    // for a lost reply).
    if (Kind == QN_CTL_LINK_CHECK) {
        if (Link->PeerCarried != 0 && QN_AskCookieEpoch(&Link->Cookie, Link->PeerCarried, QN_ConnNowMs()) != 0)
            return Link->PeerCarried;
        return Link->Cookie.Cur;
    }
    if (Kind != QN_CTL_LINK_REPLY)
        return 0;
    // The cookie is good for a period that outlasts the link's longest silence: its peer carries
    // it back after its interval, or after its time-out when every reply between is lost.
    const uint64_t now = QN_ConnNowMs();
    Link->Cookie.PeriodMs = QN_AskCookiePeriodMs(IntervalOf(Link), TimeoutOf(Link));
    if (!QN_AskCookieDue(&Link->Cookie, now))
        return Link->Cookie.Cur;
    return QN_AskCookieTurn(&Link->Cookie, now, QN_AskCookieNew());
}

uint64_t QN_LinkBoundOf(const QN_LINK_MSG *M)
{
    if ((M->Flags & QN_LINK_HDR_BINDS) == 0 || !M->HasTrailer ||
        (M->Kind != QN_CTL_LINK_CHECK && M->Kind != QN_CTL_LINK_ECHO))
        return 0;
    return static_cast<uint64_t>(M->Trailer.Cookie) << 32 | M->Trailer.Answers;
}

void QN_LinkTrailerMake(QN_LINK *Link, uint8_t Kind, const uint8_t *Msg, uint32_t Len, uint32_t Answers,
                        const QN_LINK_KEY_REF *Key, bool ToPeer, QN_CTL_TRAILER *T, bool Untaken, uint64_t Bound)
{
    *T = QN_CTL_TRAILER{};
    // Under the MAC with the rest of the head, and only of a reply or an echo to the peer.
    const uint8_t untaken =
        Untaken && ToPeer && (Kind == QN_CTL_LINK_REPLY || Kind == QN_CTL_LINK_ECHO) ? QN_CTL_F_UNTAKEN : 0;
    T->Flags = untaken;
    T->Kind = Kind;
    if (Link->Sender.Life.load() == 0)
        QN_CtlSenderStart(&Link->Sender);
    T->Life = Link->Sender.Life.load();
    T->Count = QN_CtlSenderNext(&Link->Sender);
    T->Answers = Answers;
    const uint32_t lo = Bound != 0 ? 0 : QN_LinkCookieOut(Link, Kind, ToPeer);
    if (Bound != 0) {
        // What it answers: the stamp of the request, in the answers and cookie words.
        T->Answers = static_cast<uint32_t>(Bound);
        T->Cookie = static_cast<uint32_t>(Bound >> 32);
    } else if (lo != 0) {
        if (Kind == QN_CTL_LINK_REQUEST) {
            std::lock_guard<std::mutex> lg(Link->Lock);
            T->Cookie = Link->PeerCookieHi;
        } else {
            T->Cookie = CookieHi(Link, lo);
        }
    }
    // A challenge to a source that is not the peer carries a MAC only with the stamp of the
    // request it answers: the site whose request it is then knows that its responder sent it;
    // any other challenge is believed by nothing.
    if (!ToPeer && Bound == 0)
        return;
    QN_LINK_KEY_REF key = {};
    bool have = Key != nullptr;
    if (have) {
        key = *Key;
    } else {
        QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
        const uint32_t n = KeysOf(Link, keys);
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->MacKeySet != 0) {
            key = Link->MacKey;
            have = true;
        } else if (n != 0) {
            // While the key its peer showed is gone here, an initiator's requests, and a
            // responder's checks, are MACed with each candidate in turn, so that one the peer holds
            // too comes within a few (a site that binds proves only for a check whose MAC it can
            // check, and with that MAC's key).
            const bool ask = Link->Reprove != 0 &&
                             (QN_LinkIsResponder(Link) ? Kind == QN_CTL_LINK_CHECK : Kind == QN_CTL_LINK_REQUEST);
            key = keys[ask ? Link->AskPick++ % n : 0];
            have = true;
        }
    }
    if (!have)
        return;
    T->Flags = static_cast<uint8_t>(QN_CTL_F_MAC | untaken);
    QN_RcuReadGuard rg;
    if (!QN_LinkKeyMac(&key, QN_LinkIdOf(Link), Msg, Len, T, T->Mac)) {
        // The key went meanwhile: the message goes without a MAC, as a keyless one does.
        T->Flags = untaken;
        memset(T->Mac, 0, sizeof(T->Mac));
    }
}

bool QN_LinkPeerCheck(QN_LINK *Link, uint64_t *Nonce, bool AskProof, bool *Counted)
{
    if (!QN_LinkIsResponder(Link))
        return false;
    const uint8_t tick = NowTick();
    // One check a second, and one more in the second a loss marker comes, so that its peer is
    // asked at once.
    auto allowed = [Link, tick]() {
        if (Link->Checked == 0 || Link->CheckTick != tick)
            return true;
        return Link->Checked < 2 && Link->Marker == kWaiting;
    };
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const bool keyed = AskProof && KeysOf(Link, keys) != 0;
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (IsZero(Link->PeerIp) || !allowed())
        return false;
    const unsigned half = CheckSpacingOf(Link);
    // On a path whose round trip is a second or more (or not measured yet), an echo of a check
    // sent a second ago cannot be back yet: a check goes only once the last one is half of the
    // time-out old too (so the echo of a round trip the time-out allows still answers one of the
    // last two), and the asks again between (QN_LinkPeerCheckAgain) see to three before the echo's
    // time-out.
    const bool aged = (Link->CheckSched.RttMs != 0 && Link->CheckSched.RttMs < 1000 && !ChecksOverdue(Link)) ||
                      Link->LastCheckSet == 0 || Age(Link->LastCheckTick, tick) >= half;
    const bool due = Link->Marker != 0 ||
                     (Heard(Link, tick) && (Link->Echoed == 0 || (Age(Link->EchoTick, tick) >= half && aged))) ||
                     (Link->Heard == 0 && Link->Echoed == 0);
    const bool proof = keyed && (Link->PeerProven == 0 || Link->Reprove != 0);
    if (!due && !proof)
        return false;
    Link->Checked = Link->Checked != 0 && Link->CheckTick == tick ? 2 : 1;
    Link->CheckTick = tick;
    // A marker's seconds run from the first check that asks about it.
    if (Link->Marker == kWaiting) {
        Link->Marker = kChecked;
        Link->MarkerTick = tick;
    }
    *Nonce = CheckNonceNew(Link, NextCheckPick(Link));
    // A regular check: the asks again start anew behind it.
    Link->CheckSched.Reasks = 0;
    if (Counted != nullptr)
        *Counted = NewestCheckCounted(Link);
    return true;
}

namespace {

// Link lock held: whether the peer's requests came on for longer after its last echo than a path
// that died both ways at once allows. The last check echoed went at k and the next at k2 (a check
// goes when a request is heard, so late requests draw late checks); had the path died before k2
// reached the peer, the peer's last request left before that and arrives within a round trip of
// k2, while k's echo came a round trip after k: the request is heard less than k2 - k after the
// echo, and the path's variation (four mean deviations, where they reach the tenth of a second the
// schedule runs on), in whole seconds. Where no later check is kept, the gap the schedule allows:
// half the time-out and a second.
bool HeardPastBothWays(const QN_LINK *Link)
{
    const uint64_t most = CheckSpacingOf(Link) + 1ULL;
    const uint64_t k = Link->CheckSched.EchoedMs;
    uint64_t k2 = 0;
    if (k != 0)
        for (uint32_t i = 0; i < QN_LINK_CHECKS; i++) {
            const uint64_t at = Link->Checks[i].AtMs;
            if (at > k && (k2 == 0 || at < k2))
                k2 = at;
        }
    uint64_t secs = most;
    if (k2 != 0) {
        const uint64_t vary = 4ULL * Link->CheckSched.VarMs;
        secs = (k2 - k + (vary >= 100 ? vary : 0) + 999) / 1000;
        if (secs > most)
            secs = most;
    }
    return Age(Link->EchoTick, Link->HeardTick) > secs;
}

} // namespace

bool QN_LinkPeerPeriod(QN_LINK *Link)
{
    // Every age is forgotten before the 8-bit tick wraps.
    const uint8_t tick = NowTick();
    const unsigned t = TimeoutOf(Link);
    bool down = false;
    if (Link->Heard != 0 && Age(Link->HeardTick, tick) >= t + LateOf(Link, Link->HeardTick))
        Link->Heard = 0;
    // Its last echo older than the time-out: the peer no longer receives, and a request believed
    // from now on takes the link DOWN (PeerRequestLocked). So do the requests believed since, when
    // the peer asked on for longer after its last echo than a path that died both ways allows:
    // then it still sends (or what it sent comes late) while nothing of this end's has reached it
    // for the time-out and a second. Requests that stopped with the echoes say the path died both
    // ways, and the time-out counts from the last.
    if (Link->Echoed != 0 && Age(Link->EchoTick, tick) > t) {
        Link->Echoed = 0;
        Link->Lapsed = QN_LinkIsResponder(Link) ? 1 : 0;
        if (Link->Lapsed != 0 && Link->Heard != 0 && HeardPastBothWays(Link))
            down = true;
    }
    if (Link->Deaf != 0) {
        Link->Deaf = 0;
        down = Link->Echoed == 0;
    }
    if (Link->Marker == kChecked && Age(Link->MarkerTick, tick) >= MarkerSecs(Link)) {
        Link->Marker = 0;
        Link->Echoed = 0;
        down = true;
    }
    if (Link->Checked != 0 && Age(Link->CheckTick, tick) > 1)
        Link->Checked = 0;
    if (Link->LastCheckSet != 0 && Age(Link->LastCheckTick, tick) > t)
        Link->LastCheckSet = 0;
    if (Link->Reprove != 0 && Age(Link->ReproveTick, tick) > t) {
        // A renewal gave the slot of the key the peer showed a newer one: the peer holds that
        // connection's keys as this end does (the controller renews both ends), and silence says
        // nothing of it; what it showed is kept. Only a key whose connection went here takes with
        // it what it showed.
        bool renewed = false;
        for (uint32_t i = 0; i < Link->KeyCount && !renewed; i++)
            renewed = Link->Keys[i].ConnId == Link->MacKey.ConnId;
        if (renewed)
            Link->Reprove = 0;
        else
            ForgetKeyed(Link);
    }
    return down;
}

void QN_LinkKeysRefresh(QN_LINK *Link)
{
    const uint8_t tick = NowTick();
    const uint32_t second = NowSecond();
    uint32_t site;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->KeysKnown != 0 && Link->KeysTick == tick && Link->KeysSecond == second)
            return;
        site = Link->PeerSiteId;
    }
    QN_LINK_KEY_REF keys[QN_LINK_KEYS_MAX];
    const uint32_t n = QN_LinkKeysWalk(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), site, keys, QN_LINK_KEYS_MAX);
    std::lock_guard<std::mutex> lg(Link->Lock);
    memcpy(Link->Keys, keys, sizeof(keys));
    Link->KeyCount = static_cast<uint8_t>(n);
    Link->KeysTick = tick;
    Link->KeysSecond = second;
    Link->KeysKnown = 1;
    // What the peer showed with a key lasts while this end holds that key: a peer that proved, or
    // gives a MAC, is believed only with a key, and a key this end no longer holds checks nothing.
    bool held = false;
    for (uint32_t i = 0; i < n && !held; i++)
        held = QN_LinkKeySame(&keys[i], &Link->MacKey);
    if (n == 0) {
        ForgetKeyed(Link);
    } else if (Link->MacKeySet != 0 && !held) {
        // Others remain: the peer may hold one of them too, and is asked for each in turn.
        Link->MacKeySet = 0;
        if (PeerKeyed(Link) && Link->Reprove == 0) {
            Link->Reprove = 1;
            Link->ReproveTick = tick;
        }
    }
}

void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite)
{
    if (NewSite) {
        ForgetKeyed(Link);
        Link->AskPick = 0;
        Link->PeerCarries = 0;
        Link->PeerCarried = 0;
        Link->PeerTrailed = 0;
        Link->Heard = 0;
        Link->Echoed = 0;
        Link->CheckPick = 0;
        Link->PeerCookie = 0;
        Link->PeerCookieHi = 0;
        Link->PeerCookiePrev = 0;
        Link->PeerCookieHiPrev = 0;
        ChecksForget(Link);
        Link->CheckSched = QN_LINK_SCHED{};
        memset(Link->LifeSeen, 0, sizeof(Link->LifeSeen));
    }
    Link->Marker = 0;
    Link->Checked = 0;
    Link->KeysKnown = 0;
    Link->Lapsed = 0;
    Link->Deaf = 0;
}

void QN_LinkPeerTaken(QN_LINK *Link, bool Proven, const QN_LINK_KEY_REF *Key, uint8_t Pick, bool Macs)
{
    // The new peer has just echoed from its address: it is heard and receives, and what the last
    // one proved says nothing of it.
    const uint8_t tick = NowTick();
    Link->PeerProven = Proven ? 1 : 0;
    Link->PeerMacs = Proven && Macs ? 1 : 0;
    Link->PeerCarries = 0;
    Link->PeerCarried = 0;
    Link->PeerTrailed = 0;
    Link->ProvePick = Pick;
    Link->MacKeySet = Proven && Key != nullptr ? 1 : 0;
    if (Link->MacKeySet != 0) {
        Link->MacKey = *Key;
        Link->MacKey.Stamp = QN_LinkKeyStampNow(Key);
    }
    Link->Reprove = 0;
    QN_CtlFreshReset(&Link->Fresh);
    // Whoever held the link before knows its cookie: the new peer's requests carry a new one.
    if (Link->Cookie.Made != 0)
        (void)QN_AskCookieRenew(&Link->Cookie, QN_ConnNowMs(), QN_AskCookieNew());
    HeardNow(Link, tick);
    Link->Echoed = 1;
    Link->EchoTick = tick;
    Link->Marker = 0;
    Link->Checked = 0;
    ChecksForget(Link);
    Link->CheckPick = 0;
    Link->MeasureBaseSet = static_cast<uint8_t>(Link->MeasureBaseSet & ~1U);
}

uint64_t QN_LinkAskStamp(QN_LINK *Link, uint8_t Seq, uint32_t NowMs)
{
    const uint64_t stamp = QN_AskStampNew();
    std::lock_guard<std::mutex> lg(Link->Lock);
    if ((Seq & 7) == 0) {
        ReqKeep(Link, stamp, NowMs, false);
    } else {
        Link->AskChecks[Link->Asks.Next % QN_ASKS] = 0;
        QN_AskKeep(&Link->Asks, Seq, stamp, NowMs);
    }
    return stamp;
}

bool QN_LinkAskAnswered(QN_LINK *Link, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs)
{
    QN_LINK_REQ *req = nullptr;
    return AskTake(Link, Seq, Stamp, SentMs, &req);
}

bool QN_LinkAskAgain(QN_LINK *Link, uint64_t NowMs, uint64_t *Stamp)
{
    if (QN_LinkIsResponder(Link))
        return false;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (NowMs < ReqAskAt(Link))
            return false;
    }
    // Drawn outside the lock; what came meanwhile is read again.
    const uint64_t stamp = QN_AskStampNew();
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (NowMs < ReqAskAt(Link))
        return false;
    ReqKeep(Link, stamp, static_cast<uint32_t>(NowMs), true);
    *Stamp = stamp;
    return true;
}

bool QN_LinkPeerCheckAgain(QN_LINK *Link, uint64_t NowMs, uint64_t *Nonce, bool *Counted)
{
    if (!QN_LinkIsResponder(Link))
        return false;
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (NowMs < CheckAskAt(Link, NowTick()))
        return false;
    *Nonce = CheckNonceNew(Link, NextCheckPick(Link));
    QN_LINK_SCHED &s = Link->CheckSched;
    if (s.Reasks < 255)
        s.Reasks++;
    if (Counted != nullptr)
        *Counted = NewestCheckCounted(Link);
    return true;
}

uint64_t QN_LinkAskAgainAt(QN_LINK *Link)
{
    std::lock_guard<std::mutex> lg(Link->Lock);
    return QN_LinkIsResponder(Link) ? CheckAskAt(Link, NowTick()) : ReqAskAt(Link);
}

bool QN_LinkUnheard(QN_LINK *Link, uint8_t Tick)
{
    const uint8_t rx = Link->LastReplyRxTicks.load();
    return Age(rx, Tick) >= TimeoutOf(Link) + LateOf(Link, rx);
}

void QN_LinkVisit(QN_LINK *Link, uint8_t Tick)
{
    Link->Visit = Tagged(Tick);
}

void QN_LinkCookieSkew(int64_t Ms)
{
    s_CookieSkewMs.store(Ms);
}

void QN_LinkProofNarrow(unsigned Bits)
{
    s_NarrowBits.store(Bits < 32 ? Bits : 0);
}

void QN_LinkRxCount(QN_LINK *Link, const QN_LINK_RX_OUT *Out, uint32_t Bytes)
{
    switch (Out->Result) {
    case QN_LINK_NOT_PEER:
        QN_CONN_STAT_INC(rx_link_not_peer_drop);
        break;
    case QN_LINK_LIMIT:
        QN_CONN_STAT_INC(rx_link_req_limit_drop);
        break;
    case QN_LINK_UNASKED:
        QN_CONN_STAT_INC(rx_link_unasked_reply_drop);
        break;
    case QN_LINK_UNBELIEVED:
        QN_CONN_STAT_INC(rx_link_unbelieved_drop);
        break;
    default:
        break;
    }
    // Only what the link believed is its peer's: the rest would read as datagrams it received.
    if (Out->Received) {
        Link->Stats.RecvCtrls.fetch_add(1, std::memory_order_relaxed);
        Link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
        Link->Stats.RecvBytes.fetch_add(Bytes, std::memory_order_relaxed);
        QN_CONN_STAT_INC(rx_link_ctrl_stats);
    }
}

void QN_LinkSentTakeBack(QN_LINK *Link)
{
    uint32_t n = Link->Stats.SendPkts.load(std::memory_order_relaxed);
    while (n != 0 && !Link->Stats.SendPkts.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
}

uint32_t QN_ConnCookieHi(uint32_t ConnId, uint32_t Lo)
{
    // Nine bytes, where a link's half hashes eight: the two never meet.
    uint8_t in[9];
    in[0] = 'C';
    memcpy(in + 1, &ConnId, 4);
    memcpy(in + 5, &Lo, 4);
    return HalfOf(in, sizeof(in));
}
