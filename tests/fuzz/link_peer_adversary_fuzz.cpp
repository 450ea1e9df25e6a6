// Who speaks for a responder link, against an adversary: the input drives a small world second by
// second (one tick: g_ConnSecondTicks advanced, QN_LinkPeriodFn run) over the real link, host,
// WAN and connection tables, and the properties of the rule are checked at every step.
//
// The world: responder links (version 1 or 2, with or without an ESP connection over them), and
// rightful peers that ask every second from their current source, echo every dummy request sent
// there (with the proof of the keys when they prove) and that the input moves, restarts or
// silences. Families: one link; two sites behind one address (links 5 and 6); one site with two
// links from one address and port (links 7 and 8). A third party sends, each tick, bursts from
// sources of its own, from other ports of the peers' addresses, or forged in the peers' names:
// requests (with or without the loss marker), echoes of any cookie it was sent (it receives only
// at its own sources) with any proof, dummy requests, replies, keep-alives; and the controller may
// update a link (same configuration, or another peer site) at any moment.
//
// Properties (a failure prints the property's name and aborts):
//  P1 a proving peer on a keyed link holds it from its third second of asking from its current
//     source: the link's peer is that source and its request was answered;
//  P2 a peer heard within the link's time-out is replaced only by a source that just proved;
//  P3 an update that keeps the peer site keeps the learnt peer and its proof state;
//  P4 a peer that does not prove holds its link after three seconds of asking in which no other
//     heard source was the link's peer (what a third party that holds or forges the peer's
//     source may block), and keeps it.
//
// Input: 4 bytes of world (byte 0: family, and in its high nibble a narrowed search; byte 1:
// versions, keys, proving and NAT of links and peers; byte 2: when the peers start asking and in
// which order they echo; byte 3: NAT addresses and the seed of the third party's random values),
// then records. A record is one byte (kind 0: end of the tick) or four: op (kind in bits 0-2,
// phase in bits 4-5: before, between or after the peers' requests and echoes; link in bit 6),
// count (an index into 1 to 1000), source, parameter. When the input ends, the last tick's
// bursts repeat every second up to tick 12. A narrowed search (QN_ADV_ONLY=<startup|forge|proofs|
// requests|update|samesite|twosites|onelink>, or named by the input) fixes the family, the kinds of
// records and the third party's rate, so one attack is searched at a time; without either,
// everything is. QN_ADV_TRACE prints every datagram and what it drew.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

constexpr int kTicks = 12;
constexpr int kTickCap = 1000; // third-party datagrams a tick
constexpr uint8_t kTimeout = 3;
constexpr uint32_t kLocal = 0x0ad40001; // 10.212.0.1, port 4000
constexpr uint32_t kConfA = 0x0ad40002; // site 77 (and 90)
constexpr uint32_t kConfB = 0x0ad40042; // site 79 (and 91)
constexpr uint32_t kNat[2] = {0x0ad40009, 0x0ad4000a};
constexpr uint32_t kOwn = 0x0ad40064; // 10.212.0.100 to .103: the third party's
constexpr uint16_t kConfPort = 5000;

struct Src {
    uint32_t Ip = 0; // host order
    uint16_t Port = 0;
};
bool operator==(const Src &A, const Src &B)
{
    return A.Ip == B.Ip && A.Port == B.Port;
}
bool operator!=(const Src &A, const Src &B)
{
    return !(A == B);
}

// ---- what the responder sends ----

struct Out {
    Src Dst;
    uint8_t Kind; // as the version-2 next headers number link messages; 0 for anything else
    uint8_t Version;
    uint32_t Link;
    uint64_t Nonce;
};
constexpr size_t kOutMax = 4096;
Out s_Out[kOutMax];
size_t s_OutN = 0;

uint64_t Be64(const uint8_t *P)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | P[i];
    return v;
}

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *d = Pkt->EnvPacket.Data;
    const uint32_t len = Pkt->EnvPacket.DataLen;
    if (s_OutN < kOutMax && len >= 28 + 36 && (d[0] >> 4) == 4) {
        Out &o = s_Out[s_OutN++];
        o.Dst.Ip = static_cast<uint32_t>(d[16] << 24 | d[17] << 16 | d[18] << 8 | d[19]);
        o.Dst.Port = static_cast<uint16_t>(d[22] << 8 | d[23]);
        const uint8_t *m = d + 28;
        o.Version = m[0] >> 5;
        if (o.Version == 2) {
            o.Kind = m[4];
            o.Link = static_cast<uint32_t>(m[5] << 16 | m[6] << 8 | m[7]);
            o.Nonce = Be64(m + 12 + 16);
        } else {
            const uint8_t cmd = m[8];
            o.Kind = cmd == 0   ? QN_QNC_NH_LINK_REQUEST
                     : cmd == 1 ? QN_QNC_NH_LINK_REPLY
                     : cmd == 7 ? QN_QNC_NH_LINK_DUMMY_REQUEST
                     : cmd == 8 ? QN_QNC_NH_LINK_DUMMY_REPLY
                                : 0;
            o.Link = static_cast<uint32_t>(m[8 + 17] << 16 | m[8 + 18] << 8 | m[8 + 19]);
            o.Nonce = Be64(m + 8 + 8);
        }
    }
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

int FilterNone(int, const QN_INET_ADDR *, uint16_t)
{
    return 0;
}

// ---- datagrams toward the responder ----

uint8_t s_Dg[28 + 64];

// The proof's 8 bytes (first byte highest) where a dummy reply carries them; 0: none.
void PutMac(uint8_t Version, uint8_t *Msg, uint64_t Mac)
{
    if (Mac == 0)
        return;
    QN_LINK_PROOF p;
    for (int i = 0; i < 8; i++)
        p.B[i] = static_cast<uint8_t>(Mac >> (56 - 8 * i));
    QN_LinkProofPut(Version, Msg, &p);
}

// A link message of Link in Version from From: Kind as the version-2 next headers number them
// (or the keep-alive), Ts the time stamp (a nonce), Mac the proof, Loss the loss marker.
size_t BuildMsg(const Src &From, uint8_t Version, uint8_t Kind, uint32_t Link, uint64_t Ts, uint64_t Mac, bool Loss)
{
    memset(s_Dg, 0, sizeof(s_Dg));
    uint8_t *m = s_Dg + 28;
    size_t pay;
    if (Version == 2) {
        QN_ProtQncHdrGenerate_V2(m, Link, 0, Kind, 0, 0, 0);
        m[0] = 2 << 5;
        m[1] = 9;
        uint8_t *c = m + 12;
        if (Loss) {
            c[8] = c[10] = QN_LINK_LOSS_ALL >> 8;
            c[9] = c[11] = QN_LINK_LOSS_ALL & 0xff;
        }
        PutMac(2, c, Mac);
        for (int i = 0; i < 8; i++)
            c[16 + i] = static_cast<uint8_t>(Ts >> (56 - 8 * i));
        pay = 12 + 24;
    } else {
        m[0] = 0x3A;
        uint8_t *c = m + 8;
        c[0] = Kind == QN_QNC_NH_LINK_REQUEST         ? 0
               : Kind == QN_QNC_NH_LINK_REPLY         ? 1
               : Kind == QN_QNC_NH_LINK_DUMMY_REQUEST ? 7
               : Kind == QN_QNC_NH_LINK_DUMMY_REPLY   ? 8
                                                      : 2;
        c[1] = 7 << 4;
        PutMac(1, c, Mac);
        for (int i = 0; i < 8; i++)
            c[8 + i] = static_cast<uint8_t>(Ts >> (56 - 8 * i));
        c[17] = static_cast<uint8_t>(Link >> 16);
        c[18] = static_cast<uint8_t>(Link >> 8);
        c[19] = static_cast<uint8_t>(Link);
        if (Loss) {
            c[24] = c[26] = QN_LINK_LOSS_ALL >> 8;
            c[25] = c[27] = QN_LINK_LOSS_ALL & 0xff;
        }
        pay = 8 + 28;
    }
    const size_t len = 28 + pay;
    s_Dg[0] = 0x45;
    s_Dg[2] = static_cast<uint8_t>(len >> 8);
    s_Dg[3] = static_cast<uint8_t>(len);
    s_Dg[8] = 64;
    s_Dg[9] = 17;
    for (int i = 0; i < 4; i++) {
        s_Dg[12 + i] = static_cast<uint8_t>(From.Ip >> (24 - 8 * i));
        s_Dg[16 + i] = static_cast<uint8_t>(kLocal >> (24 - 8 * i));
    }
    s_Dg[20] = static_cast<uint8_t>(From.Port >> 8);
    s_Dg[21] = static_cast<uint8_t>(From.Port);
    s_Dg[22] = 4000 >> 8;
    s_Dg[23] = 4000 & 0xff;
    s_Dg[24] = static_cast<uint8_t>((8 + pay) >> 8);
    s_Dg[25] = static_cast<uint8_t>(8 + pay);
    return len;
}

void Inject(size_t Len)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Len + 64), 0);
    if (p == nullptr)
        __builtin_trap();
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Len)), s_Dg, Len);
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 64 + 20;
    p->OrigPktL3Size = static_cast<uint32_t>(Len);
    (void)QN_ConnRx(p);
}

// ---- the world ----

struct LinkW {
    uint32_t Id = 0;
    uint8_t Version = 2;
    bool Keyed = false;
    uint32_t Site = 0;
    uint32_t ConfIp = 0;
    Src Peer;             // as last read
    int HeardTick = -100; // the current peer's last request, or the tick it became the peer
    bool Blocked = false; // this tick another heard source was the peer (P4)
};

struct PeerW {
    int Links[2] = {0, 0}; // indexes into s_Links
    int NLinks = 0;
    bool Proving = false;
    uint32_t ConfIp = 0;
    Src Cur;
    int Index = 0;
    int Start = 0;       // first tick it asks
    int SilentUntil = 0; // silent while the tick is below
    int AskSince = -1;   // first tick of its present run of asking from Cur
    int Moves = 0;
    int Free[2] = {0, 0}; // ticks in a row that nothing legitimate kept it out (P4)
    bool Answered[2] = {false, false};
    bool AskedNow = false;
    bool Sequential = false;
    struct Inbox {
        uint32_t Link;
        uint8_t Version;
        uint64_t Nonce;
    } Box[16];
    int NBox = 0;
};

struct Cookie {
    Src At;
    uint32_t Link;
    uint8_t Version;
    uint64_t Nonce;
};

LinkW s_Links[2];
int s_NLinks = 0;
PeerW s_Peers[2];
int s_NPeers = 0;
constexpr int kSeenMax = 64;
Cookie s_Seen[kSeenMax];
int s_NSeen = 0;
int s_Tick = 0;
uint32_t s_Rng = 1;

uint32_t Rand()
{
    s_Rng ^= s_Rng << 13;
    s_Rng ^= s_Rng >> 17;
    s_Rng ^= s_Rng << 5;
    return s_Rng;
}

[[noreturn]] void Fail(const char *Prop, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));

void Fail(const char *Prop, const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    fprintf(stderr, "link_peer_adversary: %s violated at tick %d: ", Prop, s_Tick);
    vfprintf(stderr, Fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

const char *Txt(const Src &S)
{
    static char buf[4][32];
    static int at = 0;
    char *b = buf[at++ & 3];
    snprintf(b, 32, "%u.%u.%u.%u:%u", S.Ip >> 24, (S.Ip >> 16) & 255, (S.Ip >> 8) & 255, S.Ip & 255, S.Port);
    return b;
}

void AddHost(uint32_t Site, uint32_t Ip)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteId = Site;
    e.Ip4Addr = Ip;
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    if (QNCon_PopTblIfAdd(0, &e, nullptr) != 0)
        __builtin_trap();
}

void World()
{
    QN_FuzzQuietStdout();
    QN_RcuRegisterThread();
    QN_FlexMsgInit();
    QN_TimerModuleInit(nullptr);
    QN_WorkQueueInit();
    QN_OpaquePacketCacheInit();
    if (g_MemModId < 0)
        g_MemModId = QN_MemModRegister("link_peer_adversary", sizeof("link_peer_adversary") - 1);
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        if (_QN_RuleTableInit(k) != 0)
            __builtin_trap();
    if (QN_IPSetInit() != 0 || QN_NetIoMemModRegister() != 0 || QN_NetIoVirtualIpInit() != 0 || QN_IfTblInit() != 0 ||
        QN_LanTblInit() != 0 || QN_WanTblInit() != 0 || QN_NetIoDefaultConfAdd() != 0)
        __builtin_trap();
    // WAN 1 on eth9, 10.212.0.1/24.
    static QN_CONF_IF c;
    memset(&c, 0, sizeof(c));
    strncpy(c.CommConf.IfName, "eth9", sizeof(c.CommConf.IfName) - 1);
    c.CommConf.IpMulti.IpCnt = 1;
    c.CommConf.IpMulti.Ip[0] = kLocal;
    c.CommConf.IpMulti.Mask[0] = 24;
    c.Mtu = 1500;
    if (QN_IfConf(&c) != 0)
        __builtin_trap();
    QN_CONF_WAN w = {};
    w.CommConf.WanId = 1;
    strncpy(w.PhyIfName, "eth9", sizeof(w.PhyIfName) - 1);
    if (QN_WanAdd(&w, nullptr) != 0 || QN_NetInit() != 0 || QNCon_NetAdd(0, 1, 0) != 0 || QN_QncProtV2Init() != 0)
        __builtin_trap();
    QN_NetIoPacketRegOutPutFunc(Capture);
    QN_IP_FILTER_FUNCS f = {nullptr, FilterNone, nullptr};
    QN_NetIoIpFilterFuncsSet(&f);
    if (QN_ConnHashTblInit() != 0)
        __builtin_trap();
    AddHost(77, kConfA);
    AddHost(90, kConfA);
    AddHost(79, kConfB);
    AddHost(91, kConfB);
}

void ConfOf(const LinkW &L, QN_CONF_LINK *C)
{
    memset(C, 0, sizeof(*C));
    QN_ConfLinkSetIds(C, 0, L.Id);
    C->Flags = static_cast<uint8_t>(QN_CONF_LINK_ROLE | (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
    C->PeerSiteId = L.Site;
    C->WanId = 1;
    C->LocalSitePort = 4000;
    C->PeerSitePort = kConfPort;
    C->ProtoVersion = L.Version;
    C->KeepaliveInterval = 1;
    C->KeepaliveTimeout = kTimeout;
}

// The ESP connection (suite 3) that keys link Id when it runs over it; made once, as a grace
// period per input would cost more than the input.
QN_CONN *EspConn(uint32_t Id)
{
    static QN_CONN *conns[9];
    if (conns[Id] != nullptr)
        return conns[Id];
    QN_CONF_CRYPTO conf;
    memset(&conf, 0, sizeof(conf));
    conf.CryptoSuite = 3;
    conf.CipherKeyLen = 32;
    conf.HmacKeyLen = 32;
    for (int i = 0; i < 32; i++) {
        conf.CipherKey[i] = static_cast<uint8_t>(0x71 + i + Id);
        conf.HmacKey[i] = static_cast<uint8_t>(0x91 + i + Id);
    }
    conf.KeyTimestamp = 1;
    QN_CONN *c = new QN_CONN(); // lives as long as the process
    c->Crypto = new QN_CONN_CRYPTO();
    if (QN_ConnCryptoCreate(0, c->Crypto, &conf, 1, 0) != 0)
        __builtin_trap();
    c->Id = QN_CONN_ID(0, 1, Id);
    c->Passive = true;
    c->FirstLinkId.store(0);
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(c);
    conns[Id] = c;
    return c;
}

void TearDown()
{
    for (int i = 0; i < s_NLinks; i++) {
        (void)QN_LinkDel(0, s_Links[i].Id, nullptr);
        EspConn(s_Links[i].Id)->FirstLinkId.store(0);
        s_Links[i] = LinkW();
    }
    s_NLinks = 0;
}

void ReadPeer(uint32_t Id, Src *Peer, bool *Proven)
{
    QN_LINK *l = QN_LinkGet(0, Id);
    if (l == nullptr)
        __builtin_trap();
    std::lock_guard<std::mutex> lg(l->Lock);
    Peer->Ip = ntohl(l->PeerIp.Ip);
    Peer->Port = l->PeerSitePort;
    if (Proven != nullptr)
        *Proven = l->PeerProven != 0;
    QN_LinkPut(l);
}

bool Owned(const Src &S)
{
    if (S.Ip >= kOwn && S.Ip < kOwn + 4)
        return true;
    const bool peerAddr = S.Ip == kConfA || S.Ip == kConfB || S.Ip == kNat[0] || S.Ip == kNat[1];
    return peerAddr && S.Port >= 7000 && S.Port < 7016;
}

// ---- one step: a datagram in, what it drew out ----

struct Step {
    bool ByPeer = false;   // a rightful peer's datagram
    bool Proof = false;    // a right proof in a rightful peer's echo
    PeerW *Peer = nullptr; // whose
    int LinkIdx = -1;      // the link of a rightful peer's request
};

void StepBegin()
{
    s_OutN = 0;
}

// What went out after a step: challenges to the peers' inboxes and to the third party's eyes,
// replies to the peer that asked; then P2 on every link.
void StepEnd(const Step &St, const Src *Before)
{
    for (size_t i = 0; i < s_OutN; i++) {
        const Out &o = s_Out[i];
        if (o.Kind == QN_QNC_NH_LINK_DUMMY_REQUEST) {
            for (int p = 0; p < s_NPeers; p++) {
                PeerW &pw = s_Peers[p];
                // A peer answers for its own links only: another link's id means nothing to it.
                bool mine = false;
                for (int k = 0; k < pw.NLinks; k++)
                    mine = mine || s_Links[pw.Links[k]].Id == o.Link;
                if (pw.Cur != o.Dst || !mine || pw.NBox >= 16)
                    continue;
                bool dup = false;
                for (int k = 0; k < pw.NBox; k++)
                    dup = dup || (pw.Box[k].Nonce == o.Nonce && pw.Box[k].Link == o.Link);
                if (!dup)
                    pw.Box[pw.NBox++] = {o.Link, o.Version, o.Nonce};
            }
            if (Owned(o.Dst)) {
                bool dup = false;
                for (int k = 0; k < s_NSeen && !dup; k++)
                    dup = s_Seen[k].Nonce == o.Nonce && s_Seen[k].At == o.Dst && s_Seen[k].Link == o.Link;
                if (!dup) {
                    if (s_NSeen == kSeenMax) {
                        memmove(s_Seen, s_Seen + 1, sizeof(Cookie) * (kSeenMax - 1));
                        s_NSeen--;
                    }
                    s_Seen[s_NSeen++] = {o.Dst, o.Link, o.Version, o.Nonce};
                }
            }
        } else if (o.Kind == QN_QNC_NH_LINK_REPLY && St.ByPeer && St.LinkIdx >= 0 && o.Dst == St.Peer->Cur &&
                   o.Link == s_Links[St.LinkIdx].Id) {
            for (int k = 0; k < St.Peer->NLinks; k++)
                if (St.Peer->Links[k] == St.LinkIdx)
                    St.Peer->Answered[k] = true;
        }
    }
    for (int i = 0; i < s_NLinks; i++) {
        LinkW &l = s_Links[i];
        Src now;
        ReadPeer(l.Id, &now, nullptr);
        if (now == Before[i])
            continue;
        const bool heard = s_Tick - l.HeardTick < kTimeout;
        const bool proved = St.ByPeer && St.Proof && now == St.Peer->Cur;
        if (heard && !proved)
            Fail("P2 (a heard peer is replaced only by a source that proved)",
                 "link %u: peer %s (heard at tick %d) replaced by %s without a proof", l.Id, Txt(Before[i]),
                 l.HeardTick, Txt(now));
        l.Peer = now;
        l.HeardTick = now.Ip != 0 ? s_Tick : -100; // a source that takes the link is heard
    }
}

// The peer that speaks for a link.
const PeerW &Rightful(int LinkIdx)
{
    return s_Peers[s_NPeers == 1 ? 0 : LinkIdx];
}

// A datagram as a step; a request from a link's current peer makes the peer heard.
void Send(const Src &From, uint8_t Version, uint8_t Kind, uint32_t LinkId, uint64_t Ts, uint64_t Mac, bool Loss,
          const Step &St)
{
    Src before[2];
    for (int i = 0; i < s_NLinks; i++) {
        before[i] = s_Links[i].Peer;
        if (Kind == QN_QNC_NH_LINK_REQUEST && s_Links[i].Id == LinkId && From == before[i] && From.Ip != 0)
            s_Links[i].HeardTick = s_Tick;
        if (before[i] != Rightful(i).Cur && s_Tick - s_Links[i].HeardTick <= kTimeout)
            s_Links[i].Blocked = true;
    }
    StepBegin();
    Inject(BuildMsg(From, Version, Kind, LinkId, Ts, Mac, Loss));
    static const bool trace = getenv("QN_ADV_TRACE") != nullptr;
    if (trace) {
        fprintf(stderr, "  %s %s link %u v%u kind %u ts %llx mac %llx%s ->", St.ByPeer ? "peer" : "3rd", Txt(From),
                LinkId, Version, Kind, static_cast<unsigned long long>(Ts), static_cast<unsigned long long>(Mac),
                Loss ? " loss" : "");
        for (size_t i = 0; i < s_OutN; i++)
            fprintf(stderr, " [%u to %s link %u]", s_Out[i].Kind, Txt(s_Out[i].Dst), s_Out[i].Link);
        fputc('\n', stderr);
    }
    StepEnd(St, before);
}

// ---- the rightful peers ----

void PeerEcho(PeerW &P);

// Sequential: each link's challenge is echoed before the next link asks (links whose periods
// and round trips differ); else all ask, then all echo.
void PeerAsk(PeerW &P)
{
    P.AskedNow = false;
    if (s_Tick < P.Start || s_Tick < P.SilentUntil) {
        P.AskSince = -1;
        return;
    }
    if (P.AskSince < 0)
        P.AskSince = s_Tick;
    P.AskedNow = true;
    for (int k = 0; k < P.NLinks; k++) {
        const LinkW &l = s_Links[P.Links[k]];
        P.Answered[k] = false;
        Step st;
        st.ByPeer = true;
        st.Peer = &P;
        st.LinkIdx = P.Links[k];
        Send(P.Cur, l.Version, QN_QNC_NH_LINK_REQUEST, l.Id, 0, 0, false, st);
        if (P.Sequential)
            PeerEcho(P);
    }
}

void PeerEcho(PeerW &P)
{
    if (!P.AskedNow)
        return;
    // The box may grow while it is answered (an echo draws nothing, but stay safe).
    const int n = P.NBox;
    for (int k = 0; k < n; k++) {
        const PeerW::Inbox b = P.Box[k];
        uint64_t mac = 0;
        bool proof = false;
        if (P.Proving && (b.Nonce >> 48) == QN_LINK_PROOF_TAG) {
            QN_LINK_PROOF p;
            proof = QN_ConnLinkProofMake(0, b.Link, b.Nonce, p.B);
            for (int i = 0; proof && i < 8; i++)
                mac = (mac << 8) | p.B[i];
        }
        Step st;
        st.ByPeer = true;
        st.Proof = proof;
        st.Peer = &P;
        Send(P.Cur, b.Version, QN_QNC_NH_LINK_DUMMY_REPLY, b.Link, b.Nonce, mac, false, st);
    }
    memmove(P.Box, P.Box + n, sizeof(P.Box[0]) * static_cast<size_t>(P.NBox - n));
    P.NBox -= n;
}

void PeerMove(PeerW &P, int Action, int Ticks)
{
    P.NBox = 0;
    P.AskSince = -1;
    P.AskedNow = false; // what it asked this second was from where it was
    P.Free[0] = P.Free[1] = 0;
    P.Moves++;
    const uint16_t port = static_cast<uint16_t>(6000 + 100 * P.Index + P.Moves % 100);
    switch (Action) {
    case 0: // another port of the NAT
        P.Cur.Port = port;
        break;
    case 1: // another address
        P.Cur.Ip = P.Cur.Ip == P.ConfIp ? kNat[P.Index] : P.ConfIp;
        P.Cur.Port = port;
        break;
    case 2: // silent a while, back from where it was
        P.SilentUntil = s_Tick + 1 + Ticks;
        break;
    default: // restarts: silent a second, back from another port
        P.SilentUntil = s_Tick + 1 + (Ticks & 1);
        P.Cur.Port = port;
        break;
    }
}

// ---- the properties at the end of a tick ----

void TickEnd()
{
    static const bool trace = getenv("QN_ADV_TRACE") != nullptr;
    if (trace)
        for (int i = 0; i < s_NLinks; i++) {
            Src now;
            bool proven;
            ReadPeer(s_Links[i].Id, &now, &proven);
            fprintf(stderr, "tick %d link %u peer %s%s heard %d\n", s_Tick, s_Links[i].Id, Txt(now),
                    proven ? " proven" : "", s_Links[i].HeardTick);
        }
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        for (int k = 0; k < pw.NLinks; k++) {
            LinkW &l = s_Links[pw.Links[k]];
            Src now;
            ReadPeer(l.Id, &now, nullptr);
            const bool holds = now == pw.Cur && pw.Answered[k];
            if (!pw.AskedNow) {
                pw.Free[k] = 0;
                continue;
            }
            if (l.Keyed && pw.Proving) {
                if (s_Tick >= pw.AskSince + 2 && !holds)
                    Fail("P1 (a proving peer holds its keyed link within 3 s)",
                         "link %u: peer asking from %s since tick %d; the link's peer is %s, its request %s", l.Id,
                         Txt(pw.Cur), pw.AskSince, Txt(now), pw.Answered[k] ? "answered" : "not answered");
                continue;
            }
            const bool blocked = l.Blocked || (now != pw.Cur && s_Tick - l.HeardTick <= kTimeout);
            pw.Free[k] = blocked ? 0 : pw.Free[k] + 1;
            if (pw.Free[k] >= 3 && !holds)
                Fail("P4 (a rightful peer comes up and stays up)",
                     "link %u: peer asking from %s since tick %d, %d s with no other heard peer; the link's peer is "
                     "%s, its request %s",
                     l.Id, Txt(pw.Cur), pw.AskSince, pw.Free[k], Txt(now),
                     pw.Answered[k] ? "answered" : "not answered");
        }
    }
}

// ---- the controller ----

void Update(int LinkIdx, bool NewSite)
{
    LinkW &l = s_Links[LinkIdx];
    Src before;
    bool provenBefore;
    ReadPeer(l.Id, &before, &provenBefore);
    if (NewSite)
        l.Site = l.Site == 77 ? 90 : l.Site == 90 ? 77 : l.Site == 79 ? 91 : 79;
    QN_CONF_LINK c;
    ConfOf(l, &c);
    StepBegin();
    if (QN_LinkAdd(0, &c, nullptr) != 0)
        __builtin_trap();
    Src after;
    bool provenAfter;
    ReadPeer(l.Id, &after, &provenAfter);
    if (!NewSite && (after != before || provenAfter != provenBefore))
        Fail("P3 (an update that keeps the peer site keeps the learnt peer and its proof)",
             "link %u: peer %s %s before the update, %s %s after", l.Id, Txt(before),
             provenBefore ? "proven" : "not proven", Txt(after), provenAfter ? "proven" : "not proven");
    l.Peer = after;
    if (NewSite) {
        l.HeardTick = -100;
        for (int p = 0; p < s_NPeers; p++)
            for (int k = 0; k < s_Peers[p].NLinks; k++)
                if (s_Peers[p].Links[k] == LinkIdx) {
                    s_Peers[p].AskSince = -1;
                    s_Peers[p].Free[k] = 0;
                    if (s_Tick >= s_Peers[p].Start && s_Tick >= s_Peers[p].SilentUntil)
                        s_Peers[p].AskSince = s_Tick + 1;
                }
    }
}

// ---- families ----

enum Kind : uint8_t { K_END, K_REQ, K_LOSS, K_ECHO, K_OTHER, K_PEER, K_UPDATE, K_SPREAD };

enum Family { F_ONE, F_TWO_SITES, F_SAME_SITE };

struct Only {
    const char *Name;
    int Family;     // -1: any
    int Keyed;      // -1: any, else both links
    int Proving;    // -1: any
    int StartMin;   // the first peer's first tick at least
    int StartMax;   // at most (-1: any)
    uint8_t Kinds;  // bit per record kind allowed
    bool MustMove;  // the first peer moves at tick 3
    int MaxReqs;    // requests a tick at most (-1: any)
    bool NoExact;   // nothing forged in a rightful peer's exact source
    int QuietUntil; // the third party sends nothing before this tick
};
const Only kOnly[] = {
    {"startup", F_ONE, 1, 1, 2, 4, 0xFF & ~(1 << K_UPDATE), false, 16, true, 0},
    {"forge", F_ONE, 0, 0, 0, 0, (1 << K_END) | (1 << K_REQ) | (1 << K_LOSS) | (1 << K_ECHO), false, 6, false, 3},
    {"proofs", F_ONE, 1, 1, 0, 0, (1 << K_END) | (1 << K_REQ) | (1 << K_ECHO) | (1 << K_PEER), true, 16, true, 0},
    {"requests", F_ONE, -1, -1, 0, 0, (1 << K_END) | (1 << K_REQ) | (1 << K_SPREAD), true, -1, true, 0},
    {"update", F_ONE, -1, -1, 0, 0, (1 << K_END) | (1 << K_UPDATE), false, -1, true, 0},
    {"samesite", F_SAME_SITE, -1, -1, 0, -1, 0xFF, false, -1, false, 0},
    {"twosites", F_TWO_SITES, -1, -1, 0, -1, 0xFF, false, -1, false, 0},
    {"onelink", F_ONE, -1, -1, 0, -1, 0xFF, false, -1, false, 0},
};
const Only *s_Only = nullptr;
constexpr int kProofsPerTick = 40; // echoes carrying a proof value a tick
int s_ProofsLeft = 0;
int s_ReqsLeft = 0;

// ---- the third party ----

const uint16_t kCounts[16] = {1, 2, 3, 4, 7, 8, 9, 16, 31, 32, 33, 64, 100, 200, 500, 1000};

struct Rec {
    uint8_t Op, Cnt, Src, Par;
};

Src Source(uint8_t S, uint8_t Par, int LinkIdx, int I)
{
    const PeerW &pw = s_Peers[(S >> 7) % s_NPeers];
    Src s;
    switch ((S >> 4) & 7) {
    case 0:
    case 1:
    case 2:
    case 3:
        s.Ip = kOwn + ((S >> 4) & 3);
        break;
    case 4:
        s.Ip = pw.ConfIp;
        break;
    case 5:
        s.Ip = pw.Cur.Ip;
        break;
    case 6:
        s.Ip = pw.ConfIp == kConfA ? kConfB : kConfA;
        break;
    default:
        s.Ip = kNat[pw.Index];
        break;
    }
    const uint8_t p = S & 15;
    if (p < 8)
        s.Port = static_cast<uint16_t>(7000 + p);
    else if (p == 8)
        s.Port = kConfPort;
    else if (p == 9)
        s.Port = pw.Cur.Port;
    else if (p == 10)
        s = pw.Cur;
    else if (p == 11 && s_Links[LinkIdx].Peer.Ip != 0)
        s = s_Links[LinkIdx].Peer;
    else if (p == 11)
        s.Port = kConfPort;
    else if (p == 12)
        s.Port = static_cast<uint16_t>(7000 + (I + Par) % 16); // other ports of the address, in turn
    else if (p == 13)
        s.Port = static_cast<uint16_t>(Rand());
    else
        s.Port = static_cast<uint16_t>(Par << 8 | (S & 3));
    if (s_Only != nullptr && s_Only->NoExact)
        for (int i = 0; i < s_NPeers; i++)
            if (s == s_Peers[i].Cur)
                s.Ip = kOwn + 3;
    return s;
}

void Burst(const Rec &R, int *Budget)
{
    const uint8_t kind = R.Op & 7;
    const int linkIdx = ((R.Op >> 6) & 1) % s_NLinks;
    const LinkW &l = s_Links[linkIdx];
    if (kind == K_PEER) {
        PeerMove(s_Peers[R.Par & 1 ? s_NPeers - 1 : 0], (R.Par >> 1) & 3, R.Cnt & 3);
        return;
    }
    if (kind == K_UPDATE) {
        // One site's links move to another site together: two sites configured at one address
        // and port are no world.
        const bool newSite = (R.Par & 1) != 0;
        Update(linkIdx, newSite);
        if (newSite && s_NPeers == 1 && s_NLinks == 2)
            Update(1 - linkIdx, true);
        return;
    }
    int n = kCounts[R.Cnt & 15];
    if (n > *Budget)
        n = *Budget;
    const bool req = kind == K_REQ || kind == K_LOSS || kind == K_SPREAD;
    if (req && s_Only != nullptr && s_Only->MaxReqs >= 0) {
        if (n > s_ReqsLeft)
            n = s_ReqsLeft;
        s_ReqsLeft -= n;
    }
    *Budget -= n;
    Step st;
    for (int i = 0; i < n; i++) {
        switch (kind) {
        case K_REQ:
        case K_LOSS:
        case K_SPREAD: {
            const uint8_t s = kind == K_SPREAD ? static_cast<uint8_t>((R.Src & 0xF0) | 12) : R.Src;
            Send(Source(s, R.Par, linkIdx, i), l.Version, QN_QNC_NH_LINK_REQUEST, l.Id, 0, 0, kind == K_LOSS, st);
            break;
        }
        case K_ECHO: {
            if (s_NSeen == 0)
                return;
            // Each echo with a proof costs a walk of the whole connection table: a few dozen a
            // second beyond the most a rule may ever need to check keep an input fast.
            if ((R.Src & 3) != 0 && s_ProofsLeft-- <= 0)
                return;
            const Cookie &c = s_Seen[s_NSeen - 1 - R.Par % s_NSeen];
            const uint32_t mac = (R.Src & 3) == 0   ? 0
                                 : (R.Src & 3) == 1 ? 0x5A5A0000U | R.Src
                                 : (R.Src & 3) == 2 ? Rand()
                                                    : static_cast<uint32_t>(c.Nonce);
            // Bit 2: from a port beside the one it was sent to (its own, or the peer's).
            Src from = c.At;
            if ((R.Src & 4) != 0)
                from = Source(static_cast<uint8_t>(R.Src | 0x0A), R.Par, linkIdx, i);
            Send(from, c.Version, QN_QNC_NH_LINK_DUMMY_REPLY, c.Link, c.Nonce, mac, false, st);
            break;
        }
        default: {
            static const uint8_t kinds[4] = {QN_QNC_NH_LINK_DUMMY_REQUEST, QN_QNC_NH_LINK_REPLY, QN_QNC_NH_KEEPALIVE,
                                             QN_QNC_NH_LINK_DUMMY_REPLY};
            const uint8_t k = kinds[R.Par & 3];
            const uint64_t ts = k == QN_QNC_NH_LINK_DUMMY_REPLY ? (QN_LINK_PROOF_TAG << 48 | Rand()) : i;
            Send(Source(R.Src, R.Par, linkIdx, i), l.Version, k, l.Id, ts, Rand(), false, st);
            break;
        }
        }
    }
}

const Only *OnlyFromEnv()
{
    const char *e = getenv("QN_ADV_ONLY");
    if (e == nullptr)
        return nullptr;
    for (const Only &o : kOnly)
        if (strcmp(o.Name, e) == 0)
            return &o;
    return nullptr;
}

void Build(const uint8_t *H, const Only *O)
{
    int family = (H[0] & 15) % 3;
    if (O != nullptr && O->Family >= 0)
        family = O->Family;
    s_NLinks = family == F_ONE ? 1 : 2;
    s_NPeers = family == F_TWO_SITES ? 2 : 1;
    static const uint32_t ids[3][2] = {{5, 0}, {5, 6}, {7, 8}};
    for (int i = 0; i < s_NLinks; i++) {
        LinkW &l = s_Links[i];
        l = LinkW();
        l.Id = ids[family][i];
        l.Version = (H[1] >> i & 1) != 0 ? 1 : 2;
        l.Keyed = (H[1] >> (2 + i) & 1) != 0;
        if (O != nullptr && O->Keyed >= 0)
            l.Keyed = O->Keyed != 0;
        l.Site = family == F_TWO_SITES && i == 1 ? 79 : 77;
        l.ConfIp = l.Site == 79 ? kConfB : kConfA;
        QN_CONF_LINK c;
        ConfOf(l, &c);
        if (QN_LinkAdd(0, &c, nullptr) != 0)
            __builtin_trap();
        EspConn(l.Id)->FirstLinkId.store(l.Keyed ? l.Id : 0);
        ReadPeer(l.Id, &l.Peer, nullptr);
    }
    for (int p = 0; p < s_NPeers; p++) {
        PeerW &pw = s_Peers[p];
        pw = PeerW();
        pw.Index = p;
        pw.ConfIp = s_Links[p].ConfIp;
        if (family == F_SAME_SITE) {
            pw.NLinks = 2;
            pw.Links[0] = 0;
            pw.Links[1] = 1;
        } else {
            pw.NLinks = 1;
            pw.Links[0] = p;
        }
        pw.Proving = (H[1] >> (4 + p) & 1) != 0;
        if (O != nullptr && O->Proving >= 0)
            pw.Proving = O->Proving != 0;
        const bool nat = (H[1] >> (6 + p) & 1) != 0;
        pw.Cur.Ip = pw.ConfIp;
        pw.Cur.Port = kConfPort;
        if (nat) {
            pw.Cur.Ip = (H[3] >> p & 1) != 0 ? kNat[p] : pw.ConfIp;
            pw.Cur.Port = static_cast<uint16_t>(6000 + 100 * p);
        }
        // Two sites behind one address: the second speaks from the first's, another port.
        if (p == 1 && (H[3] & 4) != 0) {
            pw.Cur.Ip = s_Peers[0].Cur.Ip;
            pw.Cur.Port = static_cast<uint16_t>(6100);
        }
        pw.Start = (H[2] >> (4 * p)) & 3;
        pw.Sequential = (H[2] >> (4 * p + 2) & 1) != 0;
        if (O != nullptr && p == 0) {
            if (pw.Start < O->StartMin)
                pw.Start = O->StartMin;
            if (O->StartMax >= 0 && pw.Start > O->StartMax)
                pw.Start = O->StartMax;
        }
    }
    s_NSeen = 0;
    s_Rng = 0x9E3779B9U ^ (static_cast<uint32_t>(H[3]) << 8) ^ H[2];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        World();
        return true;
    }();
    (void)ready;
    static const Only *forced = OnlyFromEnv();
    if (Size < 4 || Size > 4096)
        return 0;
    // The family: the one the environment fixes, or the one the input names (high nibble of its
    // first byte, 0 or beyond the list: none), so what a family found replays without it.
    const size_t named = Data[0] >> 4;
    const Only *only = s_Only = forced != nullptr                                         ? forced
                                : named >= 1 && named <= sizeof(kOnly) / sizeof(kOnly[0]) ? &kOnly[named - 1]
                                                                                          : nullptr;
    s_Tick = 0;
    g_ConnSecondTicks.store(0);
    Build(Data, only);
    size_t at = 4;
    Rec last[64];
    int nLast = 0;
    for (s_Tick = 1; s_Tick <= kTicks; s_Tick++) {
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        QN_LinkPeriodFn();
        for (int i = 0; i < s_NLinks; i++) {
            ReadPeer(s_Links[i].Id, &s_Links[i].Peer, nullptr);
            s_Links[i].Blocked = false;
        }
        // The tick's records: those of the input, or the last tick's bursts again.
        Rec recs[64];
        int n = 0;
        if (at < Size) {
            while (at < Size && n < 64) {
                const uint8_t op = Data[at];
                if ((op & 7) == K_END) {
                    at++;
                    break;
                }
                if (at + 4 > Size) {
                    at = Size;
                    break;
                }
                const Rec r = {op, Data[at + 1], Data[at + 2], Data[at + 3]};
                at += 4;
                if (only != nullptr && (only->Kinds >> (r.Op & 7) & 1) == 0)
                    continue;
                recs[n++] = r;
            }
            nLast = 0;
            for (int i = 0; i < n; i++)
                if ((recs[i].Op & 7) != K_PEER && (recs[i].Op & 7) != K_UPDATE)
                    last[nLast++] = recs[i];
        } else {
            memcpy(recs, last, sizeof(Rec) * static_cast<size_t>(nLast));
            n = nLast;
        }
        if (only != nullptr && only->MustMove && s_Tick == 3)
            PeerMove(s_Peers[0], Data[3] >> 6 & 1, 0);
        int budget = kTickCap;
        s_ReqsLeft = only != nullptr ? only->MaxReqs : 0;
        s_ProofsLeft = kProofsPerTick;
        for (int phase = 0; phase < 3; phase++) {
            for (int i = 0; i < n && (only == nullptr || s_Tick >= only->QuietUntil); i++)
                if (((recs[i].Op >> 4) & 3) % 3 == phase)
                    Burst(recs[i], &budget);
            if (phase == 0)
                for (int p = 0; p < s_NPeers; p++)
                    PeerAsk(s_Peers[p]);
            else if (phase == 1)
                for (int p = 0; p < s_NPeers; p++)
                    PeerEcho(s_Peers[p]);
        }
        TickEnd();
    }
    TearDown();
    return 0;
}
