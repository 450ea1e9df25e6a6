// Who speaks for a link (docs/datapath.md, "Who speaks for a link"). A responder learns its peer
// from the source of the initiator's requests, so a new source is asked to echo a challenge whose
// nonce is a cookie of its own address and port (return routability, no state per source), and
// the keys of the link's connections decide between sources: only the initiator proves, only in
// answer to its own peer, and a proof always beats no proof.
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

uint64_t CookieUnder(const uint8_t *Key, const QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port)
{
    uint8_t in[sizeof(QN_INET_ADDR) + 6];
    memcpy(in, &Ip, sizeof(Ip));
    in[sizeof(Ip)] = static_cast<uint8_t>(Port >> 8);
    in[sizeof(Ip) + 1] = static_cast<uint8_t>(Port);
    memcpy(in + sizeof(Ip) + 2, &Link->IdWord, 4);
    return (QN_LINK_PROOF_TAG << 48) | (SipHash24(Key, in, sizeof(in)) & 0xFFFFFFFFFFFFULL);
}

bool CookieValid(const QN_LINK *Link, const QN_INET_ADDR &Ip, uint16_t Port, uint64_t Nonce)
{
    if ((Nonce >> 48) != QN_LINK_PROOF_TAG)
        return false;
    std::lock_guard<std::mutex> g(s_Cookie.Lock);
    CookieRoll();
    return CookieUnder(s_Cookie.Key[0], Link, Ip, Port) == Nonce ||
           CookieUnder(s_Cookie.Key[1], Link, Ip, Port) == Nonce;
}

// ---- the link's side ----

// Link lock held: takes one answer from a ceiling of this second; false when it is spent.
bool BudgetTake(QN_LINK *Link, int Which, uint16_t Ceiling, uint8_t Tick)
{
    QN_LINK_BUDGET &b = Link->Budget[Which];
    if (b.Tick != Tick) {
        b.Tick = Tick;
        b.Count = 0;
    }
    if (b.Count >= Ceiling)
        return false;
    b.Count++;
    return true;
}

// Link lock held: the current peer sent a request within the link's time-out. Only a request
// from the peer's own address and port (or the take of a source that just echoed) makes it heard,
// and only time makes it unheard: no datagram of another source, and no loss marker, moves it.
bool Heard(const QN_LINK *Link, uint8_t Tick)
{
    return Link->Heard != 0 && static_cast<uint8_t>(Tick - Link->HeardTick) < Link->KeepaliveTimeout;
}

// Whether connections with keys run over the link: the answer walks the connections, so it is
// kept for the second.
bool Keyed(QN_LINK *Link)
{
    const uint8_t tick = NowTick();
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->KeyedState != 0 && Link->KeyedTick == tick)
            return Link->KeyedState == 2;
    }
    const bool keyed = QN_ConnLinkKeyed(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link));
    std::lock_guard<std::mutex> lg(Link->Lock);
    Link->KeyedTick = tick;
    Link->KeyedState = keyed ? 2 : 1;
    return keyed;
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

// Link lock held: a source that did not prove may take the link only while its peer is not heard
// and, when the link is keyed, no proving peer has held it. Keys not looked at since an update
// count as keys.
bool OpenToUnproven(const QN_LINK *Link)
{
    return !Heard(Link, NowTick()) && !(Link->KeyedState != 1 && Link->EverProven != 0);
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

} // namespace

uint64_t QN_LinkCookie(const QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port)
{
    std::lock_guard<std::mutex> g(s_Cookie.Lock);
    CookieRoll();
    return CookieUnder(s_Cookie.Key[0], Link, *Ip, Port);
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
    // Without keys only the echo decides, and it can take a link only while its peer is not heard
    // and from where no other site's peer stands: anyone else is not asked.
    if (!Keyed(Link)) {
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            if (Heard(Link, NowTick()))
                return false;
        }
        if (OtherLinkSource(Link, *Ip, Port))
            return false;
    }
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (!BudgetTake(Link, QN_LINK_BUDGET_CHALLENGE, QN_LINK_CHALLENGES_PER_SEC, NowTick()))
            return false;
    }
    *Nonce = QN_LinkCookie(Link, Ip, Port);
    return true;
}

bool QN_LinkPeerAnswer(QN_LINK *Link, const QN_INET_ADDR *Ip, uint16_t Port, uint64_t Nonce, uint32_t Mac)
{
    if (!QN_LinkIsResponder(Link) || IsZero(*Ip) || !CookieValid(Link, *Ip, Port, Nonce))
        return false;
    const bool keyed = Keyed(Link);
    bool proven = false;
    if (keyed && Mac != 0) {
        bool check;
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            check = BudgetTake(Link, QN_LINK_BUDGET_PROOF, QN_LINK_PROOF_CHECKS_PER_SEC, NowTick());
        }
        // A proof that is wrong (or a peer's build that proves otherwise) counts as none.
        proven = check && QN_ConnLinkProofCheck(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), Nonce, Mac);
    }
    if (!proven) {
        {
            std::lock_guard<std::mutex> lg(Link->Lock);
            if (!OpenToUnproven(Link))
                return false;
        }
        if (OtherLinkSource(Link, *Ip, Port))
            return false;
    }
    // The rule is asked again under the locks of the change: a request of the peer between the
    // two keeps its link.
    return QN_LinkChangePeer(Link, Ip, Port, proven, proven ? nullptr : OpenToUnproven) == 0;
}

bool QN_LinkProofAsk(QN_LINK *Link, uint64_t *Nonce)
{
    if (!QN_LinkIsResponder(Link))
        return false;
    const uint8_t tick = NowTick();
    QN_INET_ADDR ip;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->PeerProven != 0 || IsZero(Link->PeerIp) || (Link->Asked != 0 && Link->AskTick == tick))
            return false;
        Link->Asked = 1;
        Link->AskTick = tick;
        ip = Link->PeerIp;
        port = Link->PeerSitePort;
    }
    if (!Keyed(Link))
        return false;
    *Nonce = QN_LinkCookie(Link, &ip, port);
    return true;
}

void QN_LinkProofAnswer(QN_LINK *Link, uint64_t Nonce, uint32_t Mac)
{
    if (!QN_LinkIsResponder(Link) || Mac == 0)
        return;
    QN_INET_ADDR ip;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (Link->PeerProven != 0)
            return;
        ip = Link->PeerIp;
        port = Link->PeerSitePort;
    }
    if (!CookieValid(Link, ip, port, Nonce))
        return;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        if (!BudgetTake(Link, QN_LINK_BUDGET_PROOF, QN_LINK_PROOF_CHECKS_PER_SEC, NowTick()))
            return;
    }
    if (!QN_ConnLinkProofCheck(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), Nonce, Mac))
        return;
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (Link->PeerSitePort != port || !Same(Link->PeerIp, ip))
        return; // the peer moved meanwhile
    Link->PeerProven = 1;
    Link->EverProven = 1;
}

bool QN_LinkProofFor(QN_LINK *Link, uint64_t Nonce, uint32_t *Mac)
{
    return !QN_LinkIsResponder(Link) && (Nonce >> 48) == QN_LINK_PROOF_TAG &&
           QN_ConnLinkProofMake(QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), Nonce, Mac);
}

void QN_LinkPeerStateReset(QN_LINK *Link, bool NewSite)
{
    if (NewSite) {
        Link->PeerProven = 0;
        Link->EverProven = 0;
        Link->Heard = 0;
    }
    Link->Asked = 0;
    Link->KeyedState = 0;
}

void QN_LinkPeerNoteHeard(QN_LINK *Link)
{
    Link->Heard = 1;
    Link->HeardTick = NowTick();
}

void QN_LinkPeerPeriod(QN_LINK *Link)
{
    // The tick wraps after 256 s: a peer silent past its time-out is forgotten before then.
    if (!Heard(Link, NowTick()))
        Link->Heard = 0;
}

void QN_LinkCookieSkew(int64_t Ms)
{
    s_CookieSkewMs.store(Ms);
}
