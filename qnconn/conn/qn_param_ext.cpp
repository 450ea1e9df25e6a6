// The parameter extension: building the probe and keepalive forms, and parsing what the peer
// sends.
#include "qnconn/conn/qn_param_ext.h"

#include <errno.h>
#include <string.h>

#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

const uint16_t kLttHeaderLen = 36;

// The length of each known element's layout, in bytes.
const uint32_t kElemLen[6] = {64, 36, 64, 16, 64, 16};

void PutBe16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

void PutBe32(uint8_t *P, uint32_t V)
{
    PutBe16(P, static_cast<uint16_t>(V >> 16));
    PutBe16(P + 2, static_cast<uint16_t>(V));
}

uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

uint32_t Be32(const uint8_t *P)
{
    return (static_cast<uint32_t>(Be16(P)) << 16) | Be16(P + 2);
}

uint64_t Be64(const uint8_t *P)
{
    return (static_cast<uint64_t>(Be32(P)) << 32) | Be32(P + 4);
}

// Appends a zeroed element of Type and Len bytes to the packet.
uint8_t *Element(QN_OPAQUE_PACKET *Pkt, uint8_t Type, uint32_t Len)
{
    uint8_t *e = QN_PlatformOpaquePacketPut(&Pkt->EnvPacket, static_cast<int16_t>(Len));
    memset(e, 0, Len);
    e[0] = Type;
    e[1] = static_cast<uint8_t>(Len / 4);
    Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + Len);
    return e;
}

int Finish(QN_CONN *Conn, uint8_t *Ext, uint32_t Len)
{
    if (Len >= QN_PARAM_EXT_MAX_LEN) {
        QN_CONN_STAT_INC(tx_conn_param_exceed_drop);
        return QN_ERR_QNCONN_PARAM_NEGO_FAILED;
    }
    Ext[0] = 0;
    Ext[1] = static_cast<uint8_t>(Len / 4);
    Ext[2] = 0;
    Ext[3] = 0;
    PutBe32(Ext + 4, Conn->Id);
    PutBe32(Ext + 8, static_cast<uint32_t>(Conn->TimeStamp >> 32));
    PutBe32(Ext + 12, static_cast<uint32_t>(Conn->TimeStamp));
    return 0;
}

#define PE_ID_ARGS(C) QN_CONN_ID_NETID((C)->Id), QN_CONN_ID_LABEL((C)->Id), QN_CONN_ID_VNI((C)->Id)

int ApplyBasic(QN_CONN *Conn, const uint8_t *E, uint64_t ExtTs, bool *Stop)
{
    if (E[4] != QN_ConnModeOf(Conn) || Be32(E + 16) != Conn->CustomerId)
        return QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH;
    const uint16_t caps = Be16(E + 8);
    if ((caps & QN_PARAM_CAP_V6_FLOW) == 0)
        Conn->V6Cap.store(false);
    if ((caps & QN_PARAM_CAP_LTT_RECOVER) == 0)
        Conn->LttRecoverCap.store(false);
    if (ExtTs < Conn->TimeStamp) {
        *Stop = true;
        return 0;
    }
    Conn->Tos = E[5];
    Conn->KeepaliveInterval = E[6];
    Conn->KeepaliveTimeout = E[7];
    const uint16_t mtu = Be16(E + 10);
    Conn->CfgMtu = mtu;
    Conn->SessionId = Be32(E + 20);
    if (mtu != 0 && mtu < Conn->QNConnMtu.load()) {
        Conn->QNConnMtu.store(mtu);
        if (Conn->LttSet != nullptr && mtu > kLttHeaderLen) {
            QN_SpinLock(&Conn->LttSet->Lock);
            Conn->LttSet->Mtu = static_cast<uint16_t>(mtu - kLttHeaderLen);
            QN_SpinUnlock(&Conn->LttSet->Lock);
        }
    }
    if ((E[24] & 1) == 0)
        Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_SIM_USER_FLOW));
    return 0;
}

void ApplySla(QN_CONN *Conn, const uint8_t *E)
{
    QN_CONN_SLA_CFG c;
    c.ConnSRttLow = Be16(E + 4);
    c.ConnSRttHigh = Be16(E + 6);
    c.ConnOutBWLow = Be32(E + 8);
    c.ConnOutBWHigh = Be32(E + 12);
    c.ConnJitterLow = Be16(E + 16);
    c.ConnJitterHigh = Be16(E + 18);
    c.ConnLossRateLow = Be16(E + 20);
    c.ConnLossRateHigh = Be16(E + 22);
    Conn->SlaCfg = c;
}

int ApplyLtt(QN_CONN *Conn, const uint8_t *E)
{
    QN_ENG_LTT_CFG *ltt = Conn->LttSet;
    if (ltt == nullptr)
        return 0;
    int ret = 0;
    QN_SpinLock(&ltt->Lock);
    if (E[6] != ltt->TcpTunNum || E[7] != ltt->UdpTunNum) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Param nego TunNum not match, local(%d,%d), peer(%d,%d)",
               ltt->TcpTunNum, ltt->UdpTunNum, E[6], E[7]);
        ret = QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH;
    } else {
        uint8_t f = ltt->Flags;
        f = (E[4] & 1) != 0 ? static_cast<uint8_t>(f | QN_ENG_LTT_CFG_FLAG_IPV6)
                            : static_cast<uint8_t>(f & ~QN_ENG_LTT_CFG_FLAG_IPV6);
        __atomic_store_n(&ltt->Flags, f, __ATOMIC_RELEASE);
        if (memcmp(&ltt->LocalIp4, E + 12, 4) != 0 || memcmp(&ltt->PeerIp4, E + 8, 4) != 0 ||
            memcmp(ltt->LocalIp6, E + 32, 16) != 0 || memcmp(ltt->PeerIp6, E + 16, 16) != 0) {
            ret = QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH;
        } else if (E[5] != Conn->PortSeed) {
            Conn->PortSeed = E[5];
            const uint16_t base = static_cast<uint16_t>(((E[5] + 64U) & 0xFFU) * 256U);
            for (uint32_t i = 0; i < ltt->TcpTunNum; i++) {
                QN_LTT_TUN_INFO &t = ltt->Entry[i];
                t.SrcPort = t.DstPort = static_cast<uint16_t>(base + i);
                t.BackPort = static_cast<uint16_t>(t.SrcPort ^ QN_LTT_TID_RECREATE);
            }
            for (uint32_t i = 0; i < ltt->UdpTunNum; i++) {
                QN_LTT_TUN_INFO &t = ltt->Entry[ltt->TcpTunNum + i];
                t.SrcPort = t.DstPort = static_cast<uint16_t>((base + i) | QN_LTT_TID_NON_TCP);
                t.BackPort = static_cast<uint16_t>(t.SrcPort ^ QN_LTT_TID_RECREATE);
            }
        }
    }
    QN_SpinUnlock(&ltt->Lock);
    return ret;
}

int ApplyCrypto(QN_CONN *Conn, const uint8_t *E)
{
    if (E[4] != static_cast<uint8_t>(Conn->CryptoSuite))
        return QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH;
    if (Conn->CryptoSuite >= 2 && Conn->CryptoSuite <= 4 && Conn->Crypto != nullptr) {
        const bool upd = (E[5] & 0x40) != 0;
        QN_ConnCryptoSetKeyUpdate(Conn->Crypto, upd);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Conn{%u:%u:%u}: PSK Set Key Update %u.", PE_ID_ARGS(Conn),
               upd ? 1U : 0U);
    }
    return 0;
}

int ApplyPath(QN_CONN *Conn, const uint8_t *E, uint64_t ExtTs)
{
    uint16_t mtu;
    memcpy(&mtu, E + 2, 2); // the sender's host order
    uint32_t ids[QN_CONN_PATH_MAX];
    memcpy(ids, E + 8, sizeof(ids));
    if (QN_ConnUpdatePath(Conn, mtu, E[4], ids, ExtTs) < 0 && !Conn->Passive)
        return QN_ERR_QNCONN_NEED_REPROBE;
    return 0;
}

} // namespace

int QN_ProtParamExtHdrGenerate_V2(QN_OPAQUE_PACKET *Pkt, uint8_t *Ext, QN_CONN *Conn, uint16_t FirstLinkMtu)
{
    uint32_t len = QN_PARAM_EXT_FIXED_LEN;
    uint8_t *e = Element(Pkt, 0, kElemLen[0]);
    e[4] = QN_ConnModeOf(Conn);
    e[5] = Conn->Tos;
    e[6] = Conn->KeepaliveInterval;
    e[7] = Conn->KeepaliveTimeout;
    PutBe16(e + 8, static_cast<uint16_t>((Conn->V6Cap.load() ? QN_PARAM_CAP_V6_FLOW : 0) |
                                         (Conn->LttRecoverCap.load() ? QN_PARAM_CAP_LTT_RECOVER : 0)));
    PutBe16(e + 10, Conn->CfgMtu);
    PutBe32(e + 12, Conn->VpnId);
    PutBe32(e + 16, Conn->CustomerId);
    PutBe32(e + 20, Conn->SessionId);
    e[24] = (Conn->StateFlags.load() & QN_CONN_SF_SIM_USER_FLOW) != 0 ? 1 : 0;
    len += kElemLen[0];

    e = Element(Pkt, 1, kElemLen[1]);
    const QN_CONN_SLA_CFG &s = Conn->SlaCfg;
    PutBe16(e + 4, s.ConnSRttLow);
    PutBe16(e + 6, s.ConnSRttHigh);
    PutBe32(e + 8, s.ConnOutBWLow);
    PutBe32(e + 12, s.ConnOutBWHigh);
    PutBe16(e + 16, s.ConnJitterLow);
    PutBe16(e + 18, s.ConnJitterHigh);
    PutBe16(e + 20, s.ConnLossRateLow);
    PutBe16(e + 22, s.ConnLossRateHigh);
    len += kElemLen[1];

    if (Conn->LttSet != nullptr) {
        QN_ENG_LTT_CFG *ltt = Conn->LttSet;
        e = Element(Pkt, 2, kElemLen[2]);
        QN_SpinLock(&ltt->Lock);
        e[4] = QN_ConnLttIsIpv6(ltt) ? 1 : 0;
        e[5] = Conn->PortSeed;
        e[6] = ltt->TcpTunNum;
        e[7] = ltt->UdpTunNum;
        memcpy(e + 8, &ltt->LocalIp4, 4);
        memcpy(e + 12, &ltt->PeerIp4, 4);
        memcpy(e + 16, ltt->LocalIp6, 16);
        memcpy(e + 32, ltt->PeerIp6, 16);
        QN_SpinUnlock(&ltt->Lock);
        len += kElemLen[2];
    }

    e = Element(Pkt, 3, kElemLen[3]);
    e[4] = static_cast<uint8_t>(Conn->CryptoSuite);
    if (!Conn->Passive) {
        e[5] = 0xC0;
    } else if (Conn->Crypto != nullptr) {
        const uint8_t st = QN_ConnCryptoStateOf(Conn->Crypto);
        e[5] = static_cast<uint8_t>(((st & 0x02) != 0 ? 0x80 : 0) | ((st & 0x04) != 0 ? 0x40 : 0));
    }
    len += kElemLen[3];

    e = Element(Pkt, 4, kElemLen[4]);
    memcpy(e + 2, &FirstLinkMtu, 2);
    e[4] = Conn->LinkNum;
    for (uint32_t i = 0; i < QN_CONN_PATH_MAX; i++)
        if (Conn->Path[i] != 0)
            PutBe32(e + 8 + 4 * i, static_cast<uint32_t>(Conn->Path[i]));
    len += kElemLen[4];
    return Finish(Conn, Ext, len);
}

int QN_ProtParamExtHdrGenerateWithSASynInfo_V2(QN_OPAQUE_PACKET *Pkt, uint8_t *Ext, QN_CONN *Conn,
                                               const QN_PARAM_SA_SYN_INFO *Info)
{
    uint8_t *e = Element(Pkt, 5, kElemLen[5]);
    memcpy(e + 2, &Info->Value, 2);
    memcpy(e + 4, &Info->WorkKeyTimestamp, 4);
    memcpy(e + 8, &Info->NegoKeyTimestamp, 4);
    return Finish(Conn, Ext, QN_PARAM_EXT_FIXED_LEN + kElemLen[5]);
}

int QN_ProtIsParamExtHdrPhraseWithSASynInfo_V2(const uint8_t *Ext)
{
    return Ext[1] == 8 && Ext[16] == 5 && Ext[17] == 4 ? 1 : 0;
}

void QN_ProtParamExtHdrParseSASynInfo_V2(const uint8_t *Element, QN_PARAM_SA_SYN_INFO *Info)
{
    memcpy(&Info->Value, Element + 2, 2);
    memcpy(&Info->WorkKeyTimestamp, Element + 4, 4);
    memcpy(&Info->NegoKeyTimestamp, Element + 8, 4);
}

int QN_ProtParamExtHdrPhrase_V2(QN_OPAQUE_PACKET *Pkt, QN_CONN *Conn, const uint8_t *Ext, bool FromProbe)
{
    (void)Pkt;
    const uint32_t total = Ext[1] * 4U;
    if (total < QN_PARAM_EXT_FIXED_LEN || total - QN_PARAM_EXT_FIXED_LEN > QN_PARAM_EXT_MAX_LEN) {
        QN_CONN_STAT_INC(rx_conn_param_inval_drop);
        return QN_ERR_QNCONN_PARAM_NEGO_FAILED;
    }
    const uint64_t extTs = Be64(Ext + 8);
    uint32_t left = total - QN_PARAM_EXT_FIXED_LEN;
    const uint8_t *e = Ext + QN_PARAM_EXT_FIXED_LEN;
    int ret = 0;
    bool stop = false;
    // The header's stamp is its sender's configuration, taken with the parameters it carries; the
    // key-update element alone (a keep-alive's, an echo's) carries none, and its stamp may be older
    // or newer than a path change either end has under way.
    bool params = false;
    while (left > 0 && ret != QN_ERR_QNCONN_PARAM_NEGO_FAILED && ret != QN_ERR_QNCONN_PEER_PARAM_NOT_MATCH &&
           ret != -EINVAL && !stop) {
        // Type and length must be there, the length inside what remains, and no stub left over.
        const uint32_t len = left >= 2 ? e[1] * 4U : 0;
        if (len == 0 || len > QN_PARAM_EXT_MAX_LEN || len > left || (left - len >= 1 && left - len <= 4)) {
            ret = QN_ERR_QNCONN_PARAM_NEGO_FAILED;
            break;
        }
        const uint8_t type = e[0];
        params = params || type != 5;
        // A known element shorter than its layout would be read past its end: refused.
        if (type <= 5 && len < kElemLen[type]) {
            ret = QN_ERR_QNCONN_PARAM_NEGO_FAILED;
            break;
        }
        int r = 0;
        switch (type) {
        case 0:
            r = ApplyBasic(Conn, e, extTs, &stop);
            break;
        case 1:
            ApplySla(Conn, e);
            break;
        case 2:
            r = ApplyLtt(Conn, e);
            break;
        case 3:
            r = ApplyCrypto(Conn, e);
            break;
        case 4:
            if (!FromProbe)
                r = ApplyPath(Conn, e, extTs);
            break;
        case 5:
            if (Conn->Crypto == nullptr || !QN_ConnCryptoKeyUpdateOf(Conn->Crypto)) {
                QN_CONN_STAT_INC(rx_conn_param_inval_type_stats);
            } else if (QN_ProtIsParamExtHdrPhraseWithSASynInfo_V2(Ext) == 0) {
                r = -EINVAL;
            } else {
                QN_PARAM_SA_SYN_INFO info;
                QN_ProtParamExtHdrParseSASynInfo_V2(e, &info);
                QN_ConnCryptoSaSync(Conn, info.WorkKeyTimestamp, info.NegoKeyTimestamp);
            }
            break;
        default:
            QN_CONN_STAT_INC(rx_conn_param_inval_type_stats);
            break;
        }
        if (r != 0)
            ret = r;
        e += len;
        left -= len;
    }
    if (params && left == 0 && !stop && (ret == 0 || ret == QN_ERR_QNCONN_NEED_REPROBE))
        Conn->TimeStamp = extTs;
    if (ret != 0 && ret != QN_ERR_QNCONN_NEED_REPROBE)
        QN_CONN_STAT_INC(rx_conn_param_inval_drop);
    return ret;
}

void _QN_ProtParamExtHdrHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    if (Info->ParsedLen + QN_PARAM_EXT_FIXED_LEN > Info->TotalHdrLen ||
        Info->ParsedLen + Ext[1] * 4U > Info->TotalHdrLen || Ext[1] * 4U < QN_PARAM_EXT_FIXED_LEN) {
        QN_CONN_RX_INVAL_LEN_INC();
        QN_OpaquePacketDestory(Pkt);
        return;
    }
    (void)Hdr;
    // No build sends parameters but inside a probe or behind a keep-alive, whose handlers take
    // them with what that message is believed for. One standing alone is checked by nothing: it
    // would set a connection's MTU, stamp and capabilities from any source in its peer's address.
    QN_CONN_STAT_INC(rx_conn_param_inval_drop);
    QN_OpaquePacketDestory(Pkt);
}
