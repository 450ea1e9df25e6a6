// Who speaks for a link (docs/datapath.md, "Who speaks for a link"). A responder learns its peer
// from the source of the initiator's requests, so a new source is asked to echo a challenge whose
// nonce is a cookie of its own address and port (return routability, no state per source); the
// peer it holds is asked the same way whether it still receives there, so that requests forged in
// its name keep nothing; and the keys of the link's connections decide between sources: only the
// initiator proves, only in answer to its own peer, and a proof always beats no proof. An
// initiator believes a reply only when it carries back the random stamp of one of its requests.
#include "qnconn/conn/qn_link_peer.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <random>

#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_net.h"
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

// The cookie secrets: the current one and the one before, renewed every QN_LINK_COOKIE_SECS
// on the monotonic clock (shifted by the tests' skew).
struct CookieSecrets {
    std::mutex Lock;
    uint8_t Key[2][16];
    uint64_t Since = 0;
    bool Ready = false;
};
CookieSecrets s_Cookie;
std::atomic<int64_t> s_CookieSkewMs{0};

// Lock held: renews the secrets when their time is over. Periods follow each other from the
// first one, whenever the secrets are used, so a cookie is good for one to two periods.
void CookieRoll()
{
    const uint64_t now = QN_GetCurrentMsecs() + static_cast<uint64_t>(s_CookieSkewMs.load());
    const uint64_t period = QN_LINK_COOKIE_SECS * 1000ULL;
    if (!s_Cookie.Ready || now - s_Cookie.Since >= 2 * period) {
        RandomFill(&s_Cookie.Key[0][0], sizeof(s_Cookie.Key));
        s_Cookie.Since = now;
        s_Cookie.Ready = true;
    } else if (now - s_Cookie.Since >= period) {
        memcpy(s_Cookie.Key[1], s_Cookie.Key[0], sizeof(s_Cookie.Key[0]));
        RandomFill(s_Cookie.Key[0], sizeof(s_Cookie.Key[0]));
        s_Cookie.Since += period;
    }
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
    return CookieUnder(s_Cookie.Key[0], Link, Ip, Port, PickOf(Nonce)) == Nonce ||
           CookieUnder(s_Cookie.Key[1], Link, Ip, Port, PickOf(Nonce)) == Nonce;
}

// ---- the link's side ----

// A loss marker: none, waiting for the check that asks the peer about it, or checked in the second
// MarkerTick.
constexpr uint8_t kWaiting = 1;
constexpr uint8_t kChecked = 2;

std::atomic<unsigned> s_NarrowBits{0};

// Link lock held: takes one answer from a ceiling of this second; false when it is spent.
bool BudgetTake(QN_LINK *Link, int Which, uint16_t Ceiling, uint8_t Tick)
{
    QN_LINK_BUDGET &b = Link->Budget[Which];
    const uint32_t second = NowSecond();
    if (b.Tick != Tick || b.Second != second) {
        b.Tick = Tick;
        b.Second = second;
        b.Count = 0;
    }
    if (b.Count >= Ceiling)
        return false;
    b.Count++;
    return true;
}

// The link's time-out as ages count it: at least a second, and below the tick's wrap.
unsigned TimeoutOf(const QN_LINK *Link)
{
    const unsigned t = Link->KeepaliveTimeout;
    return t < 1 ? 1 : (t > 254 ? 254 : t);
}

uint8_t Age(uint8_t Since, uint8_t Tick)
{
    return static_cast<uint8_t>(Tick - Since);
}

// Link lock held: the peer sent a request from its own address and port within the time-out.
bool Heard(const QN_LINK *Link, uint8_t Tick)
{
    return Link->Heard != 0 && Age(Link->HeardTick, Tick) < TimeoutOf(Link);
}

// Link lock held: the peer echoed a challenge sent to its address and port within the time-out
// and a second: it receives there. A forger of its source cannot make this true.
bool Receives(const QN_LINK *Link, uint8_t Tick)
{
    return Link->Echoed != 0 && Age(Link->EchoTick, Tick) <= TimeoutOf(Link);
}

bool Live(const QN_LINK *Link, uint8_t Tick)
{
    return Heard(Link, Tick) && Receives(Link, Tick);
}

// Whether connections with keys run over the link, and whether the connection whose keys made the
// last right proof is still one of them: the answer walks the connections, so it is kept for the
// second (the tick alone would take it back 256 s later). What a proof showed lasts as long as
// its keys: once that connection is gone, the peer is no longer proven and no proving peer has
// held the link. A live proven peer while other keys still run keeps both for the time-out at
// most, while its checks look for another of its candidates: a source that did not prove (a host
// behind its NAT at the configured address) takes nothing meanwhile.
bool Keyed(QN_LINK *Link)
{
    const uint8_t tick = NowTick();
    const uint32_t second = NowSecond();
    bool proved;
    uint32_t proofConn;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->KeyedState != 0 && Link->KeyedTick == tick && Link->KeyedSecond == second)
            return Link->KeyedState == 2;
        proved = Link->PeerProven != 0 || Link->EverProven != 0;
        proofConn = Link->ProofConnId;
    }
    bool holds = false;
    const bool keyed = QN_ConnLinkKeyed(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), proofConn, proved ? &holds : nullptr);
    std::lock_guard<std::mutex> lg(Link->Lock);
    Link->KeyedTick = tick;
    Link->KeyedSecond = second;
    Link->KeyedState = keyed ? 2 : 1;
    if (proved && !holds && Link->ProofConnId == proofConn) {
        if (keyed && Link->PeerProven != 0 && proofConn != 0 && Live(Link, tick)) {
            Link->Reprove = 1;
            Link->ReproveTick = tick;
            Link->ProofConnId = 0;
        } else if (!(keyed && Link->Reprove != 0 && Age(Link->ReproveTick, tick) <= TimeoutOf(Link))) {
            Link->PeerProven = 0;
            Link->EverProven = 0;
            Link->ProofConnId = 0;
            Link->Reprove = 0;
        }
    }
    return keyed;
}

// Link lock held: keys not looked at since an update count as keys.
bool KeyedKnown(const QN_LINK *Link)
{
    return Link->KeyedState != 1;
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

// Link lock held: the peer proved the keys, and keys still run over the link.
bool PeerProven(const QN_LINK *Link)
{
    return Link->PeerProven != 0 && KeyedKnown(Link);
}

// Link lock held: whether a source that did not prove could ever take the link from its peer:
// never once a proving peer has held a keyed link, nor from a proven peer.
bool OpenToUnprovenAtAll(const QN_LINK *Link)
{
    if (KeyedKnown(Link) && Link->EverProven != 0)
        return false;
    return IsZero(Link->PeerIp) || !PeerProven(Link);
}

// Link lock (and, through QN_LinkChangePeer, table lock) held: whether X, which echoed its cookie
// without a right proof, takes the link now: the link has no peer, or its peer is not live (silent
// past the time-out, or its last echo older than that: forged requests keep nothing), or X stands
// at the configured address of the peer site and the peer does not. Every host behind the peer
// site's NAT receives at that address too, on a port of its own: there the first that answered
// and still answers keeps the link.
bool OpenTo(const QN_LINK *Link, const QN_INET_ADDR *Ip)
{
    if (!OpenToUnprovenAtAll(Link))
        return false;
    if (IsZero(Link->PeerIp) || !Live(Link, NowTick()))
        return true;
    return !IsZero(Link->ConfIp) && Same(*Ip, Link->ConfIp) && !Same(Link->PeerIp, Link->ConfIp);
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
    return Proof != nullptr && (Proof->B[0] | Proof->B[1] | Proof->B[2] | Proof->B[3]) != 0;
}

enum class ProofIs { None, Unchecked, Wrong, Right };

// Link lock held at neither end: one proof check from this second's ceiling; with a right proof,
// the connection whose keys made it.
ProofIs ProofOf(QN_LINK *Link, uint64_t Nonce, const QN_LINK_PROOF *Proof, uint32_t *ConnId)
{
    if (!ProofGiven(Proof))
        return ProofIs::None;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (!BudgetTake(Link, QN_LINK_BUDGET_PROOF, QN_LINK_PROOF_CHECKS_PER_SEC, NowTick()))
            return ProofIs::Unchecked;
    }
    return QN_ConnLinkProofCheck(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), Nonce, Proof->B, ConnId, s_NarrowBits.load())
               ? ProofIs::Right
               : ProofIs::Wrong;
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

bool QN_LinkPeerChallenge(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t *Nonce)
{
    if (!QN_LinkIsResponder(Link) || IsZero(*Ip))
        return false;
    // Another site's peer takes nothing without the proof: without keys it is not even asked.
    const bool keyed = Keyed(Link);
    const bool other = OtherLinkSource(Link, *Ip, Port);
    if (!keyed && other)
        return false;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (!BudgetTake(Link, QN_LINK_BUDGET_CHALLENGE, QN_LINK_CHALLENGES_PER_SEC, NowTick()))
            return false;
    }
    *Nonce = QN_LinkCookie(Link, Ip, Port);
    return true;
}

bool QN_LinkPeerAnswer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t Nonce, const QN_LINK_PROOF *Proof,
                       uint64_t *Again)
{
    *Again = 0;
    if (!QN_LinkIsResponder(Link) || IsZero(*Ip) || !CookieValid(Link, *Ip, Port, Nonce))
        return false;
    const bool keyed = Keyed(Link);
    uint32_t conn = 0;
    const ProofIs proof = keyed ? ProofOf(Link, Nonce, Proof, &conn) : ProofIs::None;
    const bool proven = proof == ProofIs::Right;
    // A proof made with keys this end does not hold (a connection through it to a site beyond, a
    // key not here yet): the source, which just showed it receives here, is asked for its next
    // candidate. One challenge for this echo, no larger, and nothing kept.
    bool again = false;
    if (proof == ProofIs::Wrong && PickOf(Nonce) < QN_CONN_LINK_PROOF_PICK_MASK) {
        std::lock_guard<std::mutex> lg(Link->Lock);
        again = BudgetTake(Link, QN_LINK_BUDGET_CHALLENGE, QN_LINK_CHALLENGES_PER_SEC, NowTick());
    }
    if (again)
        *Again = QN_LinkCookie(Link, Ip, Port, static_cast<uint8_t>(PickOf(Nonce) + 1));
    if (!proven && OtherLinkSource(Link, *Ip, Port))
        return false;
    // Decided under the locks of the change: a request or echo of the peer in between counts.
    return QN_LinkChangePeer(Link, Ip, Port, proven, proven ? nullptr : OpenTo, conn) == 0;
}

uint64_t QN_LinkPeerEcho(QN_LINK *Link, uint64_t Nonce, const QN_LINK_PROOF *Proof)
{
    if (!QN_LinkIsResponder(Link))
        return 0;
    QN_INET_ADDR ip;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        ip = Link->PeerIp;
        port = Link->PeerSitePort;
    }
    if (IsZero(ip) || !CookieValid(Link, ip, port, Nonce))
        return 0;
    uint32_t conn = 0;
    const bool keyed = Keyed(Link);
    const ProofIs proof = keyed ? ProofOf(Link, Nonce, Proof, &conn) : ProofIs::None;
    bool again = false;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->PeerSitePort != port || !Same(Link->PeerIp, ip))
            return 0; // the peer moved meanwhile
        if (proof == ProofIs::Right) {
            Link->PeerProven = 1;
            Link->EverProven = 1;
            Link->ProofConnId = conn;
            Link->Reprove = 0;
        } else if (keyed && Link->PeerProven != 0 && proof != ProofIs::Unchecked) {
            // A proven peer whose proof is not right asks for its next candidate; once it has none
            // left (or gives none) it no longer holds the keys that proved here (its end deleted
            // or renewed them first): it is proven no more, and no proving peer holds the link, so
            // that where it comes from next it is taken as a peer that cannot prove would be.
            if (proof == ProofIs::Wrong && PickOf(Nonce) < QN_CONN_LINK_PROOF_PICK_MASK) {
                again = BudgetTake(Link, QN_LINK_BUDGET_CHALLENGE, QN_LINK_CHALLENGES_PER_SEC, NowTick());
            } else {
                Link->PeerProven = 0;
                Link->EverProven = 0;
                Link->ProofConnId = 0;
                Link->Reprove = 0;
            }
        }
        // Only the echo of the last check says the peer receives now: a cookie of a period before
        // (still good for a proof) may have been echoed long ago.
        if (Nonce == Link->CheckNonce) {
            const uint8_t tick = NowTick();
            Link->Echoed = 1;
            Link->EchoTick = tick;
            Link->Marker = 0;
            if (Heard(Link, tick) && QN_LinkStateOf(Link) != QN_LINK_STATE_UP)
                QN_LinkStateSet(Link, QN_LINK_STATE_UP);
        }
    }
    return again ? QN_LinkCookie(Link, &ip, port, static_cast<uint8_t>(PickOf(Nonce) + 1)) : 0;
}

void QN_LinkPeerRequest(QN_LINK *Link, bool AllLost)
{
    std::lock_guard<std::mutex> lg(Link->Lock);
    const uint8_t tick = NowTick();
    Link->LastReplyRxTicks.store(tick);
    Link->LastRequestTxTicks.store(tick);
    Link->Heard = 1;
    Link->HeardTick = tick;
    // "I hear nothing of you" is checked before it is believed: a peer that still echoes what is
    // sent to it receives, whoever forged the marker in its name.
    if (AllLost) {
        if (Link->Marker == 0)
            Link->Marker = kWaiting;
        return;
    }
    if (Link->Marker == 0 && Receives(Link, tick) && QN_LinkStateOf(Link) != QN_LINK_STATE_UP)
        QN_LinkStateSet(Link, QN_LINK_STATE_UP);
}

bool QN_LinkPeerCheck(QN_LINK *Link, uint64_t *Nonce, bool AskProof)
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
    // After the peer's request its keys are looked at first (once a second): a proving connection
    // gone leaves the peer to prove again.
    const bool keyed = AskProof && Keyed(Link);
    bool due, proof;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (IsZero(Link->PeerIp) || !allowed())
            return false;
        const unsigned half = TimeoutOf(Link) / 2 > 1 ? TimeoutOf(Link) / 2 : 1;
        due = Link->Marker != 0 || (Heard(Link, tick) && (Link->Echoed == 0 || Age(Link->EchoTick, tick) >= half));
        proof = keyed && (Link->PeerProven == 0 || Link->Reprove != 0);
    }
    if (!due && !proof)
        return false;
    QN_INET_ADDR ip;
    uint16_t port;
    uint8_t pick;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (IsZero(Link->PeerIp) || !allowed())
            return false;
        Link->Checked = Link->Checked != 0 && Link->CheckTick == tick ? 2 : 1;
        Link->CheckTick = tick;
        // A marker's seconds run from the first check that asks about it.
        if (Link->Marker == kWaiting) {
            Link->Marker = kChecked;
            Link->MarkerTick = tick;
        }
        ip = Link->PeerIp;
        port = Link->PeerSitePort;
        // Each check of a peer that has not proved asks for the next candidate, so it proves with
        // another in turn; a proven peer is asked for its first, and a wrong answer draws the
        // rest in one chain (QN_LinkPeerEcho), which tells whether it still holds the keys.
        if (Link->PeerProven != 0) {
            pick = 0;
        } else {
            pick = Link->CheckPick;
            Link->CheckPick = static_cast<uint8_t>((pick + 1) & QN_CONN_LINK_PROOF_PICK_MASK);
        }
    }
    *Nonce = QN_LinkCookie(Link, &ip, port, pick);
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (Link->PeerSitePort == port && Same(Link->PeerIp, ip))
        Link->CheckNonce = *Nonce;
    return true;
}

bool QN_LinkPeerPeriod(QN_LINK *Link)
{
    // Every age is forgotten before the 8-bit tick wraps.
    const uint8_t tick = NowTick();
    const unsigned t = TimeoutOf(Link);
    bool down = false;
    if (Link->Heard != 0 && Age(Link->HeardTick, tick) >= t)
        Link->Heard = 0;
    if (Link->Echoed != 0 && Age(Link->EchoTick, tick) > t) {
        Link->Echoed = 0;
        down = QN_LinkIsResponder(Link);
    }
    if (Link->Marker == kChecked && Age(Link->MarkerTick, tick) >= QN_LINK_MARKER_SECS) {
        Link->Marker = 0;
        Link->Echoed = 0;
        down = true;
    }
    if (Link->Checked != 0 && Age(Link->CheckTick, tick) > 1)
        Link->Checked = 0;
    return down;
}

void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite)
{
    if (NewSite) {
        Link->PeerProven = 0;
        Link->EverProven = 0;
        Link->ProofConnId = 0;
        Link->Reprove = 0;
        Link->Heard = 0;
        Link->Echoed = 0;
        Link->CheckPick = 0;
    }
    Link->Marker = 0;
    Link->Checked = 0;
    Link->KeyedState = 0;
}

void QN_LinkPeerTaken(QN_LINK *Link, bool Proven, uint32_t ProofConnId)
{
    // The new peer has just echoed from its address (or the caller vouches for it): it is heard
    // and receives.
    const uint8_t tick = NowTick();
    Link->PeerProven = Proven ? 1 : 0;
    Link->Reprove = 0;
    if (Proven) {
        Link->EverProven = 1;
        Link->ProofConnId = ProofConnId;
    }
    Link->Heard = 1;
    Link->HeardTick = tick;
    Link->Echoed = 1;
    Link->EchoTick = tick;
    Link->Marker = 0;
    Link->Checked = 0;
    Link->CheckNonce = 0;
    Link->CheckPick = 0;
}

uint64_t QN_LinkAskStamp(QN_LINK *Link, uint8_t Seq, uint32_t NowMs)
{
    const uint64_t stamp = QN_AskStampNew();
    std::lock_guard<std::mutex> lg(Link->Lock);
    QN_AskKeep(&Link->Asks, Seq, stamp, NowMs);
    return stamp;
}

bool QN_LinkAskAnswered(QN_LINK *Link, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs)
{
    return QN_AskAnswered(&Link->Asks, Seq, Stamp, SentMs);
}

bool QN_LinkProofFor(QN_LINK *Link, uint64_t Nonce, QN_LINK_PROOF *Proof)
{
    if (QN_LinkIsResponder(Link) || (Nonce >> 48) != QN_LINK_PROOF_TAG)
        return false;
    // The connections that end at the link's peer site come first: the responder holds their keys.
    uint32_t site;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        site = Link->PeerSiteId;
    }
    return QN_ConnLinkProofMake(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), Nonce, Proof->B, site);
}

void QN_LinkCookieSkew(int64_t Ms)
{
    s_CookieSkewMs.store(Ms);
}

void QN_LinkProofNarrow(unsigned Bits)
{
    s_NarrowBits.store(Bits < 32 ? Bits : 0);
}
