// Link keepalives per second through QN_ConnRx, on the real link, host and WAN tables: a request
// at a responder (measured, its peer checked, a reply built and handed to packet I/O) and a reply
// at an initiator (loss, latency and jitter measured); and a connection keepalive at the active
// end of an UP connection in the connection table (found by id, measured, SLA checked). The baseline takes the same
// datagram into a packet and checks its headers only: outer IP and UDP, tunnel version, chain length and next header.
// Reported as the ratio of times per datagram.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_dp.h"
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
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

const uint32_t kConnId = QN_CONN_ID(0, 1, 0);
QN_CONN g_Conn;

int Sink(QN_OPAQUE_PACKET *Pkt)
{
    QN_OpaquePacketDestory(Pkt);
    return 0;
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
    QN_NetIoPacketRegOutPutFunc(Sink);
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteId = 77;
    e.Ip4Addr = 0x0ad40002;
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    if (QNCon_PopTblIfAdd(0, &e, nullptr) != 0)
        return false;
    for (uint32_t id : {1U, 2U}) {
        QN_CONF_LINK l;
        memset(&l, 0, sizeof(l));
        QN_ConfLinkSetIds(&l, 0, id);
        // Link 1 answers requests; link 2 initiates and takes replies.
        l.Flags = static_cast<uint8_t>((id == 1 ? QN_CONF_LINK_ROLE : 0) |
                                       (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
        l.PeerSiteId = 77;
        l.WanId = 1;
        l.LocalSitePort = static_cast<uint16_t>(4000 + id);
        l.PeerSitePort = 5000;
        l.ProtoVersion = 2;
        l.KeepaliveInterval = 1;
        l.KeepaliveTimeout = 5;
        if (QN_LinkAdd(0, &l, nullptr) != 0)
            return false;
    }
    // Link 1 has heard its peer at 10.212.0.2:5000, whose requests it answers.
    QN_LINK *responder = QN_LinkGet(0, 1);
    if (responder == nullptr)
        return false;
    QN_INET_ADDR peer;
    memset(&peer, 0, sizeof(peer));
    peer.Ip = htonl(0x0ad40002);
    const int peerRet = QN_LinkUpdatePeerInfo(responder, &peer, 5000);
    QN_LinkPut(responder);
    if (peerRet != 0 || QN_ConnHashTblInit() != 0)
        return false;
    g_Conn.Id = kConnId;
    g_Conn.SlaCfg.ConnSRttLow = 100;
    g_Conn.SlaCfg.ConnSRttHigh = 200;
    QN_ConnModeStateSet(&g_Conn, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(&g_Conn);
    return true;
}

// A datagram from 10.212.0.2:5000 to the link's port with one link-control message.
std::vector<uint8_t> Datagram(uint8_t NextHdr, uint32_t LinkId, uint32_t ConnId = 0)
{
    std::vector<uint8_t> d(28 + QN_QNC_HDR_LEN + QN_QNC_CTRL_HDR_LEN, 0);
    d[0] = 0x45;
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    d[9] = 17;
    const uint32_t src = htonl(0x0ad40002), dst = htonl(0x0ad40001);
    memcpy(&d[12], &src, 4);
    memcpy(&d[16], &dst, 4);
    d[20] = 5000 >> 8;
    d[21] = 5000 & 0xff;
    d[22] = static_cast<uint8_t>((4000 + LinkId) >> 8);
    d[23] = static_cast<uint8_t>(4000 + LinkId);
    QN_ProtQncHdrGenerate_V2(&d[28], LinkId, 0, NextHdr, 0, ConnId, QN_QNC_CTRL_HDR_LEN);
    QN_ProtCtrlHdrGenerate_V2(&d[40], 0, 1000, 0, 0, 0, 0, QN_GetCurrentMsecs());
    return d;
}

// The control header's stamp (bytes 16-23 behind the 12-byte tunnel header).
void PutStamp(std::vector<uint8_t> *D, uint64_t Stamp)
{
    for (int i = 0; i < 8; i++)
        (*D)[28 + QN_QNC_HDR_LEN + 16 + i] = static_cast<uint8_t>(Stamp >> (56 - 8 * i));
}

QN_OPAQUE_PACKET *Packet(const std::vector<uint8_t> &D)
{
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithRawBuf(static_cast<uint32_t>(D.size() + 128), 0);
    if (p == nullptr)
        return nullptr;
    QN_PlatformOpaquePacketInit(p->EnvPacket.Buf, &p->EnvPacket);
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(D.size())), D.data(), D.size());
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 84;
    p->OrigPktL3Size = static_cast<uint32_t>(D.size());
    return p;
}

// The headers a receiver reads before it can tell a keepalive: nothing measured, nothing sent.
bool BareCheck(QN_OPAQUE_PACKET *P)
{
    const QN_ENV_PACKET *e = &P->EnvPacket;
    const uint8_t *ip = e->Buf + e->L3Offset;
    const size_t end = static_cast<size_t>(e->Data - e->Buf) + e->DataLen;
    if (static_cast<size_t>(e->L4Offset) + 8 + QN_QNC_HDR_LEN > end || (ip[0] >> 4) != 4)
        return false;
    const uint8_t *q = e->Buf + e->L4Offset + 8;
    const uint32_t total = q[1] * 4U;
    const uint16_t ipLen = static_cast<uint16_t>((ip[2] << 8) | ip[3]);
    return (q[0] >> 5) == QN_QNC_VERSION_2 && total >= QN_QNC_HDR_LEN && 28 + total <= ipLen &&
           q[4] <= QN_QNC_NEXT_HDR_MAX;
}

// A second is over every 1,024 datagrams: each road stays under its link's and connection's
// ceiling of 2,048 a second, so the whole road is measured, not the refusal past it.
void NextSecondEvery1024(uint64_t Iteration)
{
    if ((Iteration & 1023) == 0)
        g_ConnSecondTicks.store(static_cast<uint8_t>(g_ConnSecondTicks.load() + 1));
}

void BM_LinkRequestThroughConnRx(benchmark::State &State)
{
    const std::vector<uint8_t> d = Datagram(QN_QNC_NH_LINK_REQUEST, 1);
    uint64_t n = 0;
    for (auto _ : State) {
        NextSecondEvery1024(n++);
        QN_ConnRx(Packet(d));
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_LinkRequestThroughConnRx);

// A reply or echo is taken only with the stamp of a request this end sent and still awaits: each
// one answers a request kept just before it (the keeping is what the sender pays anyway).
void BM_LinkReplyThroughConnRx(benchmark::State &State)
{
    std::vector<uint8_t> d = Datagram(QN_QNC_NH_LINK_REPLY, 2);
    QN_LINK *b = QN_LinkGet(0, 2);
    for (auto _ : State) {
        PutStamp(&d, QN_LinkAskStamp(b, 0, static_cast<uint32_t>(QN_GetCurrentMsecs())));
        QN_ConnRx(Packet(d));
    }
    QN_LinkPut(b);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_LinkReplyThroughConnRx);

void BM_ConnKeepaliveThroughConnRx(benchmark::State &State)
{
    std::vector<uint8_t> d = Datagram(QN_QNC_NH_KEEPALIVE, 2, kConnId);
    uint64_t n = 0;
    for (auto _ : State) {
        NextSecondEvery1024(n++);
        PutStamp(&d, QN_ConnAskStamp(&g_Conn, 0, static_cast<uint32_t>(QN_GetCurrentMsecs())));
        QN_ConnRx(Packet(d));
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_ConnKeepaliveThroughConnRx);

void BM_BareHeaderCheck(benchmark::State &State)
{
    const std::vector<uint8_t> d = Datagram(QN_QNC_NH_LINK_REQUEST, 1);
    for (auto _ : State) {
        QN_OPAQUE_PACKET *p = Packet(d);
        benchmark::DoNotOptimize(BareCheck(p));
        QN_OpaquePacketDestory(p);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_BareHeaderCheck);

} // namespace

int main(int argc, char **argv)
{
    if (!Setup()) {
        fprintf(stderr, "bench_conn_link: setup failed\n");
        return 1;
    }
    // The measured roads are the whole ones: a request is answered, a reply and an echo are taken.
    g_ConnSecondTicks.store(3);
    QN_LINK *a = QN_LinkGet(0, 1), *b = QN_LinkGet(0, 2);
    QN_ConnRx(Packet(Datagram(QN_QNC_NH_LINK_REQUEST, 1)));
    std::vector<uint8_t> reply = Datagram(QN_QNC_NH_LINK_REPLY, 2);
    if (b != nullptr)
        PutStamp(&reply, QN_LinkAskStamp(b, 0, static_cast<uint32_t>(QN_GetCurrentMsecs())));
    QN_ConnRx(Packet(reply));
    std::vector<uint8_t> echo = Datagram(QN_QNC_NH_KEEPALIVE, 2, kConnId);
    PutStamp(&echo, QN_ConnAskStamp(&g_Conn, 0, static_cast<uint32_t>(QN_GetCurrentMsecs())));
    QN_ConnRx(Packet(echo));
    const bool whole = a != nullptr && b != nullptr && a->Stats.SendCtrls.load() >= 1 &&
                       a->Stats.RecvCtrls.load() == 1 && b->Stats.RecvCtrls.load() == 1 &&
                       b->LastReplyRxTicks.load() == 3 && g_Conn.Stats.RxPackets == 1 &&
                       g_Conn.KeepaliveRcvTicks.load() == 3;
    QN_LinkPut(a);
    QN_LinkPut(b);
    if (!whole) {
        fprintf(stderr, "bench_conn_link: the keepalives do not take their whole road\n");
        return 1;
    }
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("link request through QN_ConnRx (answered) / bare header check: %s\n",
               R.TimeRatio("BM_LinkRequestThroughConnRx", "BM_BareHeaderCheck").c_str());
        printf("link reply through QN_ConnRx (measured) / bare header check: %s\n",
               R.TimeRatio("BM_LinkReplyThroughConnRx", "BM_BareHeaderCheck").c_str());
        printf("connection keepalive through QN_ConnRx (measured) / bare header check: %s\n",
               R.TimeRatio("BM_ConnKeepaliveThroughConnRx", "BM_BareHeaderCheck").c_str());
    });
}
