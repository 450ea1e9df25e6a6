// The tunnel receive entry on arbitrary datagrams behind a tunnel port.
// Input: [0] flags (bit 0: an IP total length taken from [1..2] instead of the true one), the rest
// the UDP payload. Links 1 and 5 exist (a responder and an initiator), so requests, replies and
// the chains behind them are reached; two UP connections (an active end with Vni 1, a passive
// one with Vni 2, label 0) take keepalives; connections with engine tunnels and suite 1 (label 9:
// a passive one probing, an UP pair of Vni 3 and 4 sharing a duplicate record, with label-switch
// entries) take probes, parameter extensions and payloads; every read must stay inside the
// datagram.
#include <stddef.h>
#include <string.h>

#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_dup.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

void AddLink(uint32_t Id, bool Responder)
{
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, 0, Id);
    c.Flags = Responder ? QN_CONF_LINK_ROLE : 0;
    c.LocalSitePort = static_cast<uint16_t>(4000 + Id);
    c.PeerSitePort = 5000;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    if (QN_LinkAdd(0, &c, nullptr) != 0)
        __builtin_trap();
}

void AddConn(uint8_t Vni, bool Passive)
{
    QN_CONN *c = new QN_CONN;
    c->Id = QN_CONN_ID(0, Vni, 0);
    c->Passive = Passive;
    c->SlaCfg.ConnSRttLow = 1;
    c->SlaCfg.ConnSRttHigh = 2;
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    QN_ConnAddToIdHtbl_RCU(c); // lives as long as the process
}

// A connection with one TCP and one UDP engine tunnel, established, and suite 1 (AES-256).
void AddRoadConn(uint8_t Vni, uint32_t Label, bool Passive, uint8_t State, uint32_t Buddy, QN_DUP_CONN_INFO *Dup)
{
    QN_CONN *c = new QN_CONN;
    c->Id = QN_CONN_ID(0, Vni, Label);
    c->Passive = Passive;
    c->ProtoVersion = 2;
    c->Path[0] = c->NewPath[0] = 5;
    c->LinkNum = 1;
    c->FirstLinkId.store(5);
    c->TimeStamp = 100;
    c->ShaperId = 0;
    c->LttSet = QN_ConnLttSetAlloc();
    QN_EngLttInitCfg(c->Id, c->LttSet, 0, 0, 0, nullptr, nullptr, 0x4000, 0x4000, 1, 1);
    for (int i = 0; i < 2; i++)
        c->LttSet->Entry[i].Flags = QN_ENG_LTT_STATE_CREATED;
    QN_CONF_CRYPTO conf;
    memset(&conf, 0, sizeof(conf));
    conf.CryptoSuite = 1;
    conf.EncryptAlgo = 1;
    conf.CipherKeyLen = 32;
    c->CryptoSuite = 1;
    c->Crypto = new QN_CONN_CRYPTO();
    if (QN_ConnCryptoCreate(0, c->Crypto, &conf, 0, 0) != 0)
        __builtin_trap();
    c->BuddyConnId.store(Buddy);
    c->Dup = Dup;
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, State, Buddy == 0 || Vni == 3);
    QN_ConnAddToIdHtbl_RCU(c); // lives as long as the process
    (void)QN_LswUpdate(c->Id, 100, 0, Passive ? 1 : 0);
    (void)QN_LswUpdate(c->Id, 100, 1, Passive ? 0 : 5);
}

void DropDelivered(QN_OPAQUE_PACKET *Pkt)
{
    QN_OpaquePacketDestory(Pkt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_OpaquePacketCacheInit();
        if (QN_IPSetInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_IPSetExit);
        // The connection layer is only partly started (its tables, not the module): the threads
        // its timers run on are what stops at exit.
        if (QN_NetInit() != 0 || QNCon_NetAdd(0, 1, 0) != 0 || QN_QncProtV2Init() != 0)
            __builtin_trap();
        QN_CONF_LINK_IP_ENTRY e;
        memset(&e, 0, sizeof(e));
        e.Type = QN_CONF_LINK_IP_TYPE_POP;
        e.Ip4Addr = 0x0a000002;
        if (QNCon_PopTblIfAdd(0, &e, nullptr) != 0)
            __builtin_trap();
        AddLink(1, true);
        AddLink(5, false);
        if (QN_ConnHashTblInit() != 0)
            __builtin_trap();
        AddConn(1, false);
        AddConn(2, true);
        AddRoadConn(0, 9, true, QNCONN_STATE_PROBE, 0, nullptr);
        QN_DUP_CONN_INFO *dup = QN_DupConnInfoCreate();
        AddRoadConn(3, 9, true, QNCONN_STATE_UP, QN_CONN_ID(0, 4, 9), dup);
        AddRoadConn(4, 9, true, QNCONN_STATE_UP, QN_CONN_ID(0, 3, 9), dup);
        // What leaves the tunnel toward the datapath ends here.
        static QN_NETIO_UPCALLS upcalls = *QN_NetIoUpcalls();
        upcalls.DpProcess = DropDelivered;
        QN_NetIoUpcallsSet(&upcalls);
        return true;
    }();
    (void)ready;
    if (Size < 3 || Size > 2048)
        return 0;
    const size_t payload = Size - 3;
    std::vector<uint8_t> d(28 + payload, 0);
    d[0] = 0x45;
    uint16_t ipLen = static_cast<uint16_t>(d.size());
    if ((Data[0] & 1) != 0)
        ipLen = static_cast<uint16_t>((Data[1] << 8) | Data[2]);
    d[2] = static_cast<uint8_t>(ipLen >> 8);
    d[3] = static_cast<uint8_t>(ipLen);
    d[9] = 17;
    d[12] = 10;
    d[15] = 2;
    d[16] = 10;
    d[19] = 1;
    d[21] = 0x88;
    d[23] = 0xa1;
    memcpy(d.data() + 28, Data + 3, payload);
    // The packet's buffer ends where the datagram ends: a read past it is a read past the buffer.
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(d.size()), 0);
    if (p == nullptr)
        return 0;
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(d.size())), d.data(), d.size());
    p->EnvPacket.L3Offset = 0;
    p->EnvPacket.L4Offset = 20;
    p->OrigPktL3Size = static_cast<uint32_t>(d.size());
    QN_ConnRx(p);
    return 0;
}
