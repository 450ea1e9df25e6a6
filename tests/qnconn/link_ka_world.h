// The two ends of link 5 over a path of a given round trip, on a driven clock, shared by the
// keep-alive loss and break tests: the site's initiator (net 1) and this end's responder (net 0),
// each with its second at a phase of its own and its tenth-of-a-second run (the asks again) on
// that phase's grain, the datagrams held for the delay of their direction. The path may add
// jitter, let a host on it read what passes, carry datagrams a third party injects, and move the
// site's NAT port.
#ifndef QN_TESTS_LINK_KA_WORLD_H
#define QN_TESTS_LINK_KA_WORLD_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/conn/qn_prot_v2_link.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/dp_world.h"

namespace qnlinkka {

inline uint64_t s_NowMs = 1000000;

inline uint64_t Clock(void)
{
    return s_NowMs;
}

inline std::vector<std::vector<uint8_t>> s_Sent; // IP datagrams handed to the WAN

inline int Capture(QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *d = Pkt->EnvPacket.Data;
    s_Sent.emplace_back(d, d + Pkt->EnvPacket.DataLen);
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

inline void Notice(uint8_t, uint16_t, const void *, uint32_t) {}

inline uint32_t HostIp(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1);
    return ntohl(a.s_addr);
}

inline QN_OPAQUE_PACKET *Received(const std::vector<uint8_t> &Ip)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 64), 0);
    EXPECT_NE(p, nullptr);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 64 + 20;
    p->OrigPktL3Size = static_cast<uint32_t>(Ip.size());
    return p;
}

// An IPv4 datagram from 10.212.0.2:5000 to 10.212.0.1:4000 carrying Payload.
inline std::vector<uint8_t> Datagram(const std::vector<uint8_t> &Payload)
{
    std::vector<uint8_t> d(28, 0);
    d[0] = 0x45;
    const uint16_t len = static_cast<uint16_t>(28 + Payload.size());
    d[2] = static_cast<uint8_t>(len >> 8);
    d[3] = static_cast<uint8_t>(len);
    d[8] = 64;
    d[9] = 17;
    const uint8_t src[4] = {10, 212, 0, 2}, dst[4] = {10, 212, 0, 1};
    memcpy(&d[12], src, 4);
    memcpy(&d[16], dst, 4);
    d[20] = 5000 >> 8;
    d[21] = 5000 & 0xff;
    d[22] = 4000 >> 8;
    d[23] = 4000 & 0xff;
    const uint16_t udpLen = static_cast<uint16_t>(8 + Payload.size());
    d[24] = static_cast<uint8_t>(udpLen >> 8);
    d[25] = static_cast<uint8_t>(udpLen);
    d.insert(d.end(), Payload.begin(), Payload.end());
    return d;
}

// Offsets in a captured datagram: IP 20, UDP 8, then the tunnel header.
inline const size_t kQnc = 28;

inline bool IsV2(const std::vector<uint8_t> &D)
{
    return (D[kQnc] >> 5) == 2;
}

inline size_t NetByteAt(const std::vector<uint8_t> &D)
{
    return IsV2(D) ? kQnc + 8 : kQnc + 4;
}

enum Kind { REQUEST, REPLY, CHECK, ECHO, OTHER };

inline Kind KindOf(const std::vector<uint8_t> &D)
{
    if (D.size() < kQnc + 36)
        return OTHER;
    if (IsV2(D)) {
        const uint8_t nh = D[kQnc + 4];
        return nh >= QN_QNC_NH_LINK_REQUEST && nh <= QN_QNC_NH_LINK_DUMMY_REPLY
                   ? static_cast<Kind>(nh - QN_QNC_NH_LINK_REQUEST)
                   : OTHER;
    }
    switch (D[kQnc + 8]) {
    case QN_V1_CMD_LINK_REQUEST:
        return REQUEST;
    case QN_V1_CMD_LINK_REPLY:
        return REPLY;
    case QN_V1_CMD_LINK_DUMMY_REQUEST:
        return CHECK;
    case QN_V1_CMD_LINK_DUMMY_REPLY:
        return ECHO;
    default:
        return OTHER;
    }
}

inline uint8_t SeqOf(const std::vector<uint8_t> &D)
{
    return IsV2(D) ? static_cast<uint8_t>(D[kQnc + 12] >> 5) : static_cast<uint8_t>(D[kQnc + 9] & 7);
}

inline uint64_t StampOf(const std::vector<uint8_t> &D)
{
    const size_t at = IsV2(D) ? kQnc + 12 + 16 : kQnc + 8 + 8;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | D[at + i];
    return v;
}

// D with the source Ip:Port, to port 4000, its net byte Net: as the other end receives it.
inline std::vector<uint8_t> Toward(std::vector<uint8_t> D, const char *Ip, uint16_t Port, uint8_t Net)
{
    const uint32_t a = htonl(HostIp(Ip));
    memcpy(&D[12], &a, 4);
    D[20] = static_cast<uint8_t>(Port >> 8);
    D[21] = static_cast<uint8_t>(Port);
    D[22] = 4000 >> 8;
    D[23] = 4000 & 0xff;
    D[NetByteAt(D)] = Net;
    return D;
}

// The site's initiator stands behind a NAT: what it sends reaches this end from 10.212.0.2:40001;
// what this end sends there reaches it as from its configured responder 10.212.0.2:5000.
inline uint16_t s_NatPort = 40001;

inline std::vector<uint8_t> ToResponder(const std::vector<uint8_t> &D)
{
    return Toward(D, "10.212.0.2", s_NatPort, 0);
}

inline std::vector<uint8_t> ToInitiator(const std::vector<uint8_t> &D)
{
    return Toward(D, "10.212.0.2", 5000, 1);
}

// A link message of link 5 as an earlier build sends it (no trailer, no link flags): Kind with its
// stamp or nonce, sequence and count of datagrams sent.
inline std::vector<uint8_t> EarlierMsg(uint8_t Version, Kind K, uint64_t Ts, uint8_t Seq, uint32_t Sent)
{
    if (Version == 2) {
        std::vector<uint8_t> c(12 + 24, 0);
        QN_ProtQncHdrGenerate_V2(c.data(), 5, 0, static_cast<uint8_t>(QN_QNC_NH_LINK_REQUEST + K), 0, 0, 0);
        c[0] = static_cast<uint8_t>(2 << 5);
        c[1] = 9;
        QN_ProtCtrlHdrGenerate_V2(&c[12], Seq, Sent, 0, 0, 0, 0, Ts);
        return Datagram(c);
    }
    static const uint8_t cmd[] = {QN_V1_CMD_LINK_REQUEST, QN_V1_CMD_LINK_REPLY, QN_V1_CMD_LINK_DUMMY_REQUEST,
                                  QN_V1_CMD_LINK_DUMMY_REPLY};
    std::vector<uint8_t> m(8 + 28, 0);
    m[0] = 0x3A; // version 1, link message, header type 2, control
    m[8] = cmd[K];
    m[9] = static_cast<uint8_t>(7 << 4 | (Seq & 7));
    for (int i = 0; i < 8; i++)
        m[8 + 8 + i] = static_cast<uint8_t>(Ts >> (56 - 8 * i));
    m[8 + 19] = 5;
    for (int i = 0; i < 4; i++)
        m[8 + 20 + i] = static_cast<uint8_t>(Sent >> (24 - 8 * i));
    return Datagram(m);
}

// Who the site's end is: this build, or an earlier build standing in for either end (a sketch of
// what such a build does on the wire: an initiator that asks once an interval and echoes every
// dummy request, a responder that answers every request; neither asks again, nor sends a trailer).
enum Peer { THIS_BUILD, EARLIER_INITIATOR, EARLIER_RESPONDER };

// The path between the two ends and what runs at each, in time order. End 0 is this end's
// responder (net 0), end 1 the site's initiator (net 1).
struct Path {
    enum EvKind { TICK, SECOND, ASK, ARRIVE, EARLIER_SECOND };
    struct Ev {
        EvKind K;
        int End;
        uint64_t Gen;
        bool ToResponder;
        bool Ready; // built as its receiver gets it (an earlier build's)
        std::vector<uint8_t> D;
    };
    // Lose(ToResponder, its kind, when it left): taken away.
    using LOSE = std::function<bool(bool ToResp, Kind K, uint64_t At)>;

    uint8_t Version;
    Peer Who;
    uint8_t I;
    uint64_t ToRespMs, ToInitMs;
    uint64_t Phase[2];
    LOSE Lose;
    bool Dead = false;                                                   // everything is lost both ways
    std::function<uint64_t(bool ToResp, Kind K, uint64_t At)> Extra;     // added delay (jitter)
    std::function<void(bool ToResp, const std::vector<uint8_t> &D)> Tap; // a host on the path reads
    std::multimap<uint64_t, Ev> Evs;
    uint64_t AskAt[2] = {UINT64_MAX, UINT64_MAX};
    uint64_t Gen[2] = {0, 0};
    bool Watching = false;
    uint64_t Down[2] = {0, 0};              // when each went DOWN while watched (0: not)
    uint64_t Heard[2] = {0, 0};             // when each last took what its peer sent: a request or echo, a reply
    uint64_t Echoed = 0;                    // when the responder last took an echo of its check
    std::vector<uint64_t> Requests;         // the initiator's requests of sequence 0
    std::vector<uint64_t> Periodic;         // of them, the ones its second sent
    std::vector<uint64_t> Checks;           // the responder's checks
    std::map<uint64_t, uint64_t> StampSent; // a request's stamp and when it left
    std::vector<uint64_t> TrueRtt;          // the round trip of each reply the initiator took
    // Extra delay toward the initiator for the reply of the request that leaves at HoldFrom or
    // after (once).
    uint64_t HoldFrom = UINT64_MAX, HoldMs = 0;
    uint32_t EarlierSent = 0;
    uint64_t EarlierSeconds = 0;
    bool InInitSecond = false;

    Path(uint8_t V, Peer W, uint8_t Interval, uint64_t ToResp, uint64_t ToInit, uint64_t PhResp, uint64_t PhInit)
        : Version(V), Who(W), I(Interval), ToRespMs(ToResp), ToInitMs(ToInit)
    {
        Phase[0] = PhResp;
        Phase[1] = PhInit;
        const uint64_t next = (s_NowMs / 1000 + 1) * 1000;
        Evs.insert({next, Ev{TICK, 0, 0, false, false, {}}});
    }

    bool Live(int End) const
    {
        return !(End == 0 && Who == EARLIER_RESPONDER) && !(End == 1 && Who == EARLIER_INITIATOR);
    }
    static QN_LINK *LinkOf(int End) { return QN_LinkGet(static_cast<uint8_t>(End), 5); }
    static uint8_t StateOf(int End)
    {
        QN_LINK *l = LinkOf(End);
        const uint8_t st = QN_LinkStateOf(l);
        QN_LinkPut(l);
        return st;
    }

    // A datagram leaving now toward one end, unless the path takes it.
    void Send(bool ToResp, std::vector<uint8_t> D, bool Ready)
    {
        const Kind k = KindOf(D);
        if (ToResp && k == REQUEST && SeqOf(D) == 0) {
            Requests.push_back(s_NowMs);
            StampSent[StampOf(D)] = s_NowMs;
            if (InInitSecond)
                Periodic.push_back(s_NowMs);
        }
        if (!ToResp && k == CHECK)
            Checks.push_back(s_NowMs);
        if (Tap)
            Tap(ToResp, D);
        if (Dead || (Lose && Lose(ToResp, k, s_NowMs)))
            return;
        uint64_t delay = ToResp ? ToRespMs : ToInitMs;
        if (Extra)
            delay += Extra(ToResp, k, s_NowMs);
        if (!ToResp && k == REPLY && HoldMs != 0) {
            const auto it = StampSent.find(StampOf(D));
            if (it != StampSent.end() && it->second >= HoldFrom) {
                delay += HoldMs;
                HoldMs = 0;
            }
        }
        Evs.insert({s_NowMs + delay, Ev{ARRIVE, 0, 0, ToResp, Ready, std::move(D)}});
    }
    // A datagram a third party puts on the wire, reaching one end at At as given.
    void Inject(bool ToResp, std::vector<uint8_t> D, uint64_t At)
    {
        Evs.insert({At, Ev{ARRIVE, 0, 0, ToResp, true, std::move(D)}});
    }
    void Carry()
    {
        std::vector<std::vector<uint8_t>> out;
        out.swap(s_Sent);
        for (auto &d : out) {
            if (KindOf(d) == OTHER)
                continue;
            const bool toResp = d[NetByteAt(d)] == 1;
            Send(toResp, std::move(d), false);
        }
    }
    // An earlier build's initiator asks once an interval.
    void EarlierAsk()
    {
        const uint64_t stamp = 0xE000000000000000ULL | (s_NowMs << 8);
        InInitSecond = true;
        Send(true, ToResponder(EarlierMsg(Version, REQUEST, stamp, 0, ++EarlierSent)), true);
        InInitSecond = false;
    }
    void Arrive(Ev &E)
    {
        const int to = E.ToResponder ? 0 : 1;
        const Kind k = KindOf(E.D);
        if (!Live(to)) {
            // The earlier build at that end answers.
            if (to == 1 && k == CHECK)
                Send(true, ToResponder(EarlierMsg(Version, ECHO, StampOf(E.D), 0, ++EarlierSent)), true);
            if (to == 0 && k == REQUEST)
                Send(false, ToInitiator(EarlierMsg(Version, REPLY, StampOf(E.D), SeqOf(E.D), ++EarlierSent)), true);
            return;
        }
        const std::vector<uint8_t> in = E.Ready ? E.D : (E.ToResponder ? ToResponder(E.D) : ToInitiator(E.D));
        EXPECT_EQ(QN_ConnRx(Received(in)), 0);
        if (to == 0 && (k == REQUEST || k == ECHO))
            Heard[0] = s_NowMs;
        if (to == 0 && k == ECHO)
            Echoed = s_NowMs;
        if (to == 1 && k == REPLY) {
            Heard[1] = s_NowMs;
            const auto it = StampSent.find(StampOf(E.D));
            if (it != StampSent.end() && SeqOf(E.D) == 0)
                TrueRtt.push_back(s_NowMs - it->second);
        }
    }
    void Watch()
    {
        if (!Watching)
            return;
        for (int e = 0; e < 2; e++)
            if (Live(e) && Down[e] == 0 && StateOf(e) == QN_LINK_STATE_DOWN)
                Down[e] = s_NowMs;
    }
    // Each end's tenth-of-a-second run on its phase's grain: at the first run when its next ask
    // again is due.
    void Plan()
    {
        for (int e = 0; e < 2; e++) {
            if (!Live(e))
                continue;
            QN_LINK *l = LinkOf(e);
            const uint64_t due = QN_LinkAskAgainAt(l);
            QN_LinkPut(l);
            uint64_t at = UINT64_MAX;
            if (due != UINT64_MAX) {
                const uint64_t from = std::max(due, s_NowMs + 1);
                const uint64_t off = Phase[e] % 100;
                at = (from + 99 - off) / 100 * 100 + off;
                if (at < from)
                    at += 100;
            }
            if (at == AskAt[e])
                continue;
            AskAt[e] = at;
            Gen[e]++;
            if (at != UINT64_MAX)
                Evs.insert({at, Ev{ASK, e, Gen[e], false, false, {}}});
        }
    }
    void Step(Ev &E)
    {
        switch (E.K) {
        case TICK:
            g_ConnSecondTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() + 1));
            g_ConnSeconds.store(g_ConnSeconds.load() + 1);
            Evs.insert({s_NowMs + 1000, Ev{TICK, 0, 0, false, false, {}}});
            for (int e = 0; e < 2; e++) {
                if (Live(e))
                    Evs.insert({s_NowMs + Phase[e], Ev{SECOND, e, 0, false, false, {}}});
                else if (e == 1 && Who == EARLIER_INITIATOR && EarlierSeconds++ % I == 0)
                    Evs.insert({s_NowMs + Phase[e], Ev{EARLIER_SECOND, e, 0, false, false, {}}});
            }
            break;
        case SECOND:
            InInitSecond = E.End == 1;
            QN_LinkPeriodNetFn(static_cast<uint8_t>(E.End));
            Carry();
            InInitSecond = false;
            break;
        case ASK:
            if (E.Gen != Gen[E.End])
                break;
            AskAt[E.End] = UINT64_MAX;
            QN_LinkAskAgainNetFn(static_cast<uint8_t>(E.End));
            break;
        case ARRIVE:
            Arrive(E);
            break;
        case EARLIER_SECOND:
            EarlierAsk();
            break;
        }
        Carry();
        Watch();
        Plan();
    }
    void RunUntil(uint64_t Ms)
    {
        while (!Evs.empty() && Evs.begin()->first <= Ms) {
            auto it = Evs.begin();
            s_NowMs = it->first;
            Ev e = std::move(it->second);
            Evs.erase(it);
            Step(e);
        }
        s_NowMs = Ms;
    }
    // The most of Of within any Ms, from Since on.
    static size_t MostWithin(const std::vector<uint64_t> &Of, uint64_t Ms, uint64_t Since)
    {
        size_t most = 0, i = 0;
        while (i < Of.size() && Of[i] < Since)
            i++;
        for (size_t j = i; j < Of.size(); j++) {
            while (Of[j] - Of[i] >= Ms)
                i++;
            most = std::max(most, j - i + 1);
        }
        return most;
    }
};

class LinkKaWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(qndp::SuiteUp("link_ka_world")); }
    static void TearDownTestSuite() { qndp::SuiteDown(); }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(qndp::Up(2));
        QN_NetIoPacketRegOutPutFunc(Capture);
        QN_DirectNotifyFuncSet(Notice);
        s_NowMs = 1000000;
        s_NatPort = 40001;
        QN_ConnClockSet(Clock);
        g_ConnSecondTicks.store(0);
        g_ConnSeconds.store(1000);
        s_Sent.clear();
        // The host tables of both ends: this end knows the site (77), the site this end (88),
        // both at 10.212.0.2.
        for (uint8_t net : {0, 1}) {
            QN_CONF_LINK_IP_ENTRY e;
            memset(&e, 0, sizeof(e));
            e.Type = QN_CONF_LINK_IP_TYPE_POP;
            e.SiteId = net == 0 ? 77 : 88;
            e.Ip4Addr = HostIp("10.212.0.2");
            e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
            ASSERT_EQ(QNCon_PopTblIfAdd(net, &e, nullptr), 0);
        }
    }
    void TearDown() override
    {
        DropKeyed();
        QN_ConnClockSet(nullptr);
        QN_DirectNotifyFuncSet(nullptr);
        QN_NetIoPacketRegOutPutFunc(nullptr);
        qndp::Down(2);
    }

    // Link 5 of net Net: the responder (net 0) toward site 77, the initiator (net 1) toward site
    // 88, each on port 4000 toward 5000; version, interval and time-out as given.
    static void AddEnd(uint8_t Net, uint8_t Version, uint8_t I, uint8_t T)
    {
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, Net, 5);
        c.Flags = static_cast<uint8_t>((Net == 0 ? QN_CONF_LINK_ROLE : 0) |
                                       (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
        c.PeerSiteId = Net == 0 ? 77 : 88;
        c.WanId = 1;
        c.LocalSitePort = 4000;
        c.PeerSitePort = 5000;
        c.ProtoVersion = Version;
        c.KeepaliveInterval = I;
        c.KeepaliveTimeout = T;
        ASSERT_EQ(QN_LinkAdd(Net, &c, nullptr), 0);
    }
    // An ESP connection (suite 3) over link 5 of net Net toward its peer site: the link's keys.
    void AddKeyed(uint8_t Net, uint32_t Label)
    {
        keyed_.emplace_back(new QN_CONN(), new QN_CONN_CRYPTO());
        QN_CONN *c = keyed_.back().first.get();
        QN_CONN_CRYPTO *cc = keyed_.back().second.get();
        QN_CONF_CRYPTO conf;
        memset(&conf, 0, sizeof(conf));
        conf.CryptoSuite = 3;
        conf.CipherKeyLen = 32;
        conf.HmacKeyLen = 32;
        for (int i = 0; i < 32; i++) {
            conf.CipherKey[i] = static_cast<uint8_t>(0x14 + i);
            conf.HmacKey[i] = static_cast<uint8_t>(0x28 + i);
        }
        conf.KeyTimestamp = 1;
        ASSERT_EQ(QN_ConnCryptoCreate(0, cc, &conf, 1, 0), 0);
        c->Id = QN_CONN_ID(Net, 1, Label);
        c->Passive = true;
        c->Crypto = cc;
        c->FirstLinkId.store(5);
        c->PeerHostId = Net == 0 ? 77 : 88;
        QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
        QN_ConnAddToIdHtbl_RCU(c);
    }
    void DropKeyed()
    {
        for (auto &k : keyed_) {
            QN_ConnUnhashFromIdHtbl_RCU(k.first.get());
            QN_SynchronizeRcu();
            QN_ConnCryptoRelease(k.second.get());
        }
        keyed_.clear();
    }
    // Both ends of link 5 (those of this build), keyed or not.
    void AddEnds(uint8_t Version, Peer Who, bool Keyed, uint8_t I, uint8_t T, uint32_t Label)
    {
        for (uint8_t net : {0, 1}) {
            if ((net == 0 && Who == EARLIER_RESPONDER) || (net == 1 && Who == EARLIER_INITIATOR))
                continue;
            AddEnd(net, Version, I, T);
            if (Keyed)
                AddKeyed(net, Label);
        }
    }
    void DropEnds(Peer Who)
    {
        for (uint8_t net : {0, 1}) {
            if (!((net == 0 && Who == EARLIER_RESPONDER) || (net == 1 && Who == EARLIER_INITIATOR))) {
                ASSERT_EQ(QN_LinkDel(net, 5, nullptr), 0);
            }
        }
        DropKeyed();
        QN_RcuBarrier();
        s_Sent.clear();
    }
    // Until both ends of this build are UP (at most Ms).
    static bool BothUp(Path &W, uint64_t Ms)
    {
        const uint64_t end = s_NowMs + Ms;
        while (s_NowMs < end) {
            W.RunUntil(s_NowMs + 100);
            bool up = true;
            for (int e = 0; e < 2; e++)
                up = up && (!W.Live(e) || Path::StateOf(e) == QN_LINK_STATE_UP);
            if (up)
                return true;
        }
        return false;
    }

    std::vector<std::pair<std::unique_ptr<QN_CONN>, std::unique_ptr<QN_CONN_CRYPTO>>> keyed_;
};

} // namespace qnlinkka

#endif
