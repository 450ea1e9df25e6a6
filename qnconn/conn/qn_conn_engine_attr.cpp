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
    QN_CONN_LTT_SET *s = c != nullptr ? c->LttSet : nullptr;
    if (s == nullptr || (udp ? index >= s->UdpNum : index >= s->TcpNum))
        return QN_ERR_NO_QNCONN;
    const QN_CONN_LTT_ENTRY &e = s->Entry[udp ? s->TcpNum + index : index];
    if (Key->SrcPort == e.LocalPort)
        Cfg->TunnelId = e.TunnelId;
    else if (Key->SrcPort == e.BackPort)
        Cfg->TunnelId = e.TunnelId ^ 0x20U;
    else
        return -22;
    Cfg->MinTxKBps = c->MinTxKBps;
    QN_SpinLock(&s->Lock);
    Cfg->Mtu = s->LttMtu;
    QN_SpinUnlock(&s->Lock);
    Cfg->MaxDelayMS = udp ? c->MaxDelay : 0;
    Cfg->PolicyId = 0;
    Cfg->Priority = static_cast<uint8_t>(QN_CONN_ID_VNI(c->Id));
    Cfg->IsMaxTxMode = (s->Flags.load() & QN_CONN_LTT_MAX_TX_MODE) != 0;
    Cfg->IsSkipAck = udp;
    Cfg->IsDupConn = c->BuddyConnId.load() != 0;
    Cfg->IsL2Tunnel = QN_ConnModeOf(c) == QN_CONN_MODE_LAYER2;
    Cfg->IsEncrypted = QN_ConnCryptoIsEsp(c->Crypto);
    Cfg->IsMultiLtt = s->TcpNum != 1;
    Cfg->ExtraHeaderBytes = 34;
    if (c->Crypto != nullptr)
        Cfg->EncryptBloat = static_cast<uint16_t>(c->Crypto->EspHdrLen + c->Crypto->TrailerBound);
    return 0;
}
