#include "qnconn/conn/qn_conn_engine_attr.h"

#include <arpa/inet.h>
#include <string.h>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "tessel/linux-uspace/qn_rcu.h"

int QN_ConnGetAttrByFlow(const ORV_FLOW_KEY *Key, ORV_LTT_CFG *Cfg)
{
    if (!Cfg || !Key)
        return -22;
    memset(Cfg, 0, sizeof(*Cfg));
    uint8_t src[16] = {}, dst[16] = {};
    if (Key->IsV6) {
        memcpy(src, Key->SrcIp.V6, 16);
        memcpy(dst, Key->DstIp.V6, 16);
    } else {
        const uint32_t s = htonl(Key->SrcIp.V4), d = htonl(Key->DstIp.V4);
        memcpy(src, &s, 4);
        memcpy(dst, &d, 4);
    }
    // The source port names the tunnel: bit 6 the NON-TCP half, bits 0-4 the index.
    const bool udp = (Key->SrcPort & 0x40U) != 0;
    const uint32_t index = Key->SrcPort & 0x1FU;
    QN_RcuReadGuard rg;
    QN_CONN *c = QN_ConnLookupByLttIp_RCU(Key->IsV6 != 0, src, dst);
    QN_ENG_LTT_CFG *s = c != nullptr ? c->LttSet : nullptr;
    if (s == nullptr || (udp ? index >= s->UdpTunNum : index >= s->TcpTunNum))
        return QN_ERR_NO_QNCONN;
    const QN_LTT_TUN_INFO &e = s->Entry[udp ? s->TcpTunNum + index : index];
    // A set not started yet (the connection not CONNECTED, its keys not in place) answers no
    // tunnel: one made now would keep settings the connection does not have, encryption among
    // them. The peer's next SYN finds the set started.
    if ((__atomic_load_n(&e.Flags, __ATOMIC_ACQUIRE) & QN_ENG_LTT_STATE_MASK) == QN_ENG_LTT_STATE_IDLE)
        return QN_ERR_NO_QNCONN;
    if (Key->SrcPort == e.SrcPort)
        Cfg->TunnelId = e.LttTid;
    else if (Key->SrcPort == e.BackPort)
        Cfg->TunnelId = e.LttTid ^ QN_LTT_TID_RECREATE;
    else
        return -22;
    Cfg->MinTxKBps = c->MinTxKBps;
    QN_SpinLock(&s->Lock);
    Cfg->Mtu = s->Mtu;
    QN_SpinUnlock(&s->Lock);
    Cfg->MaxDelayMS = udp ? c->MaxDelay : 0;
    Cfg->PolicyId = 0;
    Cfg->Priority = static_cast<uint8_t>(QN_CONN_ID_VNI(c->Id));
    Cfg->IsMaxTxMode = QN_ConnLttIsMaxTxMode(s);
    Cfg->IsSkipAck = udp;
    Cfg->IsDupConn = c->BuddyConnId.load() != 0;
    Cfg->IsL2Tunnel = QN_ConnModeOf(c) == QN_CONN_MODE_LAYER2;
    Cfg->IsEncrypted = QN_ConnCryptoIsEsp(c->Crypto);
    // A NON-TCP half of several is so whatever the TCP half has: its first tunnel's state is
    // taken only by tunnels marked so, and otherwise the connection never comes up.
    Cfg->IsMultiLtt = s->TcpTunNum != 1 || (udp && s->UdpTunNum > 1);
    Cfg->ExtraHeaderBytes = 34;
    if (c->Crypto != nullptr)
        Cfg->EncryptBloat = static_cast<uint16_t>(c->Crypto->EspHdrLen + c->Crypto->TrailerBound);
    return 0;
}
