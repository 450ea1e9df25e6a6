// A 1400-byte user packet through a connection's tunnel road, in one process on the real link,
// WAN, label-switch and connection tables: out (QN_ConnTx: engine-tunnel framing, header chain,
// encryption for suite 1, the link's UDP encapsulation, handed to packet I/O) and in (QN_ConnRx of
// that datagram: chain removed, decrypted, framed for the engine tunnel and delivered into the
// datapath), for suite 0 and suite 1 (AES-256). The baseline sends the same inner packet on the
// same link without the tunnel (UDP encapsulation and hand-off only). Reported as ratios of times
// per packet. The engine here is the tests' double (tests/qnconn/engine_double.h), which frames
// each packet into its tunnel at once: no real engine, acceleration or transport is measured.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/qnconn/engine_double.h"

namespace {

const size_t kInner = 1400;
QN_CONN g_Out[2], g_In[2]; // by suite: the sending end, and the receiving end of another label
QN_CONN_CRYPTO g_Crypto[4];
std::vector<uint8_t> g_Wire[2]; // what the sending end put on the wire, by suite
uint64_t g_Delivered = 0;

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    for (int s = 0; s < 2; s++)
        if (g_Wire[s].empty() && Pkt->EnvPacket.DataLen > 40 &&
            Pkt->EnvPacket.Data[28 + 8] == static_cast<uint8_t>(g_Out[s].Id >> 24) &&
            Pkt->EnvPacket.Data[28 + 11] == static_cast<uint8_t>(g_Out[s].Id)) {
            g_Wire[s].assign(Pkt->EnvPacket.Data, Pkt->EnvPacket.Data + Pkt->EnvPacket.DataLen);
            break;
        }
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

void Deliver(QN_OPAQUE_PACKET *Pkt)
{
    g_Delivered++;
    QN_OpaquePacketDestory(Pkt);
}

void Conn(QN_CONN *C, uint32_t Label, bool Passive, uint32_t Suite, QN_CONN_CRYPTO *Crypto)
{
    C->Id = QN_CONN_ID(0, 0, Label);
    C->Passive = Passive;
    C->ProtoVersion = 2;
    C->Path[0] = 2;
    C->LinkNum = 1;
    C->FirstLinkId.store(2);
    C->ShaperId = 0;
    C->LttSet = QN_ConnLttSetAlloc();
    QN_EngLttInitCfg(C->Id, C->LttSet, 0, htonl(Passive ? 0xAC100002 : 0xAC100001),
                     htonl(Passive ? 0xAC100001 : 0xAC100002), nullptr, nullptr, 0x4000, 0x4000, 1, 1);
    QN_ConnModeStateSet(C, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(C);
    (void)qntest::EngineDoubleCreate(C->LttSet, C->Id);
    (void)QN_LswUpdate(C->Id, 1, 0, Passive ? 2 : 0);
    (void)QN_LswUpdate(C->Id, 1, 1, Passive ? 0 : 2);
    C->CryptoSuite = Suite;
    if (Suite != 0) {
        QN_CONF_CRYPTO conf;
        memset(&conf, 0, sizeof(conf));
        conf.CryptoSuite = 1;
        conf.EncryptAlgo = 1;
        conf.CipherKeyLen = 32;
        (void)QN_ConnCryptoCreate(0, Crypto, &conf, 0, 0);
        C->Crypto = Crypto;
    }
}

bool Setup()
{
    QN_RcuRegisterThread();
    if (QN_FlexMsgInit() != 0 || QN_TimerModuleInit(nullptr) != 0 || QN_WorkQueueInit() != 0)
        return false;
    QN_OpaquePacketCacheInit();
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        if (_QN_RuleTableInit(k) != 0)
            return false;
    if (QN_IPSetInit() != 0 || QN_NetIoMemModRegister() != 0 || QN_NetIoVirtualIpInit() != 0 || QN_IfTblInit() != 0 ||
        QN_LanTblInit() != 0 || QN_WanTblInit() != 0 || QN_NetIoDefaultConfAdd() != 0)
        return false;
    QN_CONF_IF *c = new QN_CONF_IF;
    memset(c, 0, sizeof(*c));
    strncpy(c->CommConf.IfName, "eth9", sizeof(c->CommConf.IfName) - 1);
    c->CommConf.IpMulti.IpCnt = 1;
    c->CommConf.IpMulti.Ip[0] = 0x0ad40001; // 10.212.0.1
    c->CommConf.IpMulti.Mask[0] = 30;
    c->Mtu = 1500;
    const int ifRet = QN_IfConf(c);
    delete c;
    QN_CONF_WAN w = {};
    w.CommConf.WanId = 1;
    strncpy(w.PhyIfName, "eth9", sizeof(w.PhyIfName) - 1);
    if (ifRet != 0 || QN_WanAdd(&w, nullptr) != 0)
        return false;
    if (QN_NetInit() != 0 || QNCon_NetAdd(0, 1, 0) != 0 || QN_QncProtV2Init() != 0)
        return false;
    QN_NetIoPacketRegOutPutFunc(Capture);
    static QN_NETIO_UPCALLS upcalls = *QN_NetIoUpcalls();
    upcalls.DpProcess = Deliver;
    QN_NetIoUpcallsSet(&upcalls);
    QN_ConnEngineInSet(qntest::EngineDoubleIn);
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteId = 77;
    e.Ip4Addr = 0x0ad40002;
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    if (QNCon_PopTblIfAdd(0, &e, nullptr) != 0)
        return false;
    QN_CONF_LINK l;
    memset(&l, 0, sizeof(l));
    QN_ConfLinkSetIds(&l, 0, 2);
    l.Flags = static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT);
    l.PeerSiteId = 77;
    l.WanId = 1;
    l.LocalSitePort = 4002;
    l.PeerSitePort = 5000;
    l.ProtoVersion = 2;
    l.KeepaliveInterval = 1;
    l.KeepaliveTimeout = 5;
    if (QN_LinkAdd(0, &l, nullptr) != 0 || QN_ConnHashTblInit() != 0)
        return false;
    for (uint32_t s = 0; s < 2; s++) {
        Conn(&g_Out[s], 10 + s, false, s, &g_Crypto[s]);
        Conn(&g_In[s], 20 + s, true, s, &g_Crypto[2 + s]);
    }
    return true;
}

std::vector<uint8_t> InnerUdp()
{
    std::vector<uint8_t> ip(kInner, 0x5A);
    ip[0] = 0x45;
    ip[1] = 0;
    ip[2] = static_cast<uint8_t>(kInner >> 8);
    ip[3] = static_cast<uint8_t>(kInner);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t src[4] = {192, 168, 10, 1}, dst[4] = {192, 168, 20, 1};
    memcpy(&ip[12], src, 4);
    memcpy(&ip[16], dst, 4);
    return ip;
}

QN_OPAQUE_PACKET *Lan(const std::vector<uint8_t> &Ip)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Ip.size() + 256), 0);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 128);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(Ip.size())), Ip.data(), Ip.size());
    p->EnvPacket.L2Offset = p->EnvPacket.L3Offset = 128;
    p->EnvPacket.L4Offset = 148;
    p->L2Len = static_cast<uint16_t>(Ip.size());
    return p;
}

// The peer's copy of a datagram: addresses and ports swapped, for the receiving connection.
std::vector<uint8_t> Arriving(std::vector<uint8_t> D, uint32_t ConnId)
{
    for (int i = 0; i < 4; i++)
        std::swap(D[12 + i], D[16 + i]);
    std::swap(D[20], D[22]);
    std::swap(D[21], D[23]);
    D[28] = static_cast<uint8_t>(D[28] & ~0x10);
    D[36] = static_cast<uint8_t>(ConnId >> 24);
    D[37] = static_cast<uint8_t>(ConnId >> 16);
    D[38] = static_cast<uint8_t>(ConnId >> 8);
    D[39] = static_cast<uint8_t>(ConnId);
    return D;
}

QN_OPAQUE_PACKET *Wan(const std::vector<uint8_t> &D)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(D.size() + 128), 0);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(D.size())), D.data(), D.size());
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 84;
    p->OrigPktL3Size = static_cast<uint32_t>(D.size());
    return p;
}

void BM_PlainLink(benchmark::State &State)
{
    const std::vector<uint8_t> ip = InnerUdp();
    QN_LINK *link = QN_LinkGet(0, 2);
    for (auto _ : State)
        (void)QN_LinkXmitSkb(Lan(ip), link, 0, 255, 0);
    QN_LinkPut(link);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_PlainLink);

void Out(benchmark::State &State, int Suite)
{
    const std::vector<uint8_t> ip = InnerUdp();
    for (auto _ : State)
        (void)QN_ConnTx(Lan(ip), g_Out[Suite].Id, 0, 0);
    State.SetItemsProcessed(State.iterations());
}
void BM_TunnelOutSuite0(benchmark::State &State)
{
    Out(State, 0);
}
BENCHMARK(BM_TunnelOutSuite0);
void BM_TunnelOutSuite1(benchmark::State &State)
{
    Out(State, 1);
}
BENCHMARK(BM_TunnelOutSuite1);

void In(benchmark::State &State, int Suite)
{
    const std::vector<uint8_t> d = Arriving(g_Wire[Suite], g_In[Suite].Id);
    for (auto _ : State)
        (void)QN_ConnRx(Wan(d));
    State.SetItemsProcessed(State.iterations());
}
void BM_TunnelInSuite0(benchmark::State &State)
{
    In(State, 0);
}
BENCHMARK(BM_TunnelInSuite0);
void BM_TunnelInSuite1(benchmark::State &State)
{
    In(State, 1);
}
BENCHMARK(BM_TunnelInSuite1);

} // namespace

int main(int argc, char **argv)
{
    if (!Setup()) {
        fprintf(stderr, "bench_tunnel_road: setup failed\n");
        return 1;
    }
    // The measured roads are the whole ones: each suite's packet reaches the wire and, from
    // there, the receiving end's delivery.
    for (int s = 0; s < 2; s++) {
        (void)QN_ConnTx(Lan(InnerUdp()), g_Out[s].Id, 0, 0);
        const uint64_t before = g_Delivered;
        if (!g_Wire[s].empty())
            (void)QN_ConnRx(Wan(Arriving(g_Wire[s], g_In[s].Id)));
        if (g_Wire[s].empty() || g_Delivered != before + 1) {
            fprintf(stderr, "bench_tunnel_road: suite %d does not take its whole road\n", s);
            return 1;
        }
    }
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("tunnel out, suite 0 / the same packet on the link: %s\n",
               R.TimeRatio("BM_TunnelOutSuite0", "BM_PlainLink").c_str());
        printf("tunnel out, suite 1 (AES-256 ECB) / the same packet on the link: %s\n",
               R.TimeRatio("BM_TunnelOutSuite1", "BM_PlainLink").c_str());
        printf("tunnel in, suite 0 / the same packet on the link: %s\n",
               R.TimeRatio("BM_TunnelInSuite0", "BM_PlainLink").c_str());
        printf("tunnel in, suite 1 / the same packet on the link: %s\n",
               R.TimeRatio("BM_TunnelInSuite1", "BM_PlainLink").c_str());
    });
}
