#include "cpe-agent/src/services/conn_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/conf_ack_store.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

void Append(std::string *Out, const char *Format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string *Out, const char *Format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, Format);
    vsnprintf(buf, sizeof(buf), Format, ap);
    va_end(ap);
    *Out += buf;
}

bool AllZero(const void *P, size_t N)
{
    const uint8_t *b = static_cast<const uint8_t *>(P);
    for (size_t i = 0; i < N; i++)
        if (b[i] != 0)
            return false;
    return true;
}

void AppendIp4(std::string *Out, const char *Name, uint32_t Ip)
{
    if (Ip != 0)
        Append(Out, "%s=%u.%u.%u.%u(%u) ", Name, Ip >> 24, (Ip >> 16) & 0xffU, (Ip >> 8) & 0xffU, Ip & 0xffU, Ip);
}

void AppendIp6(std::string *Out, const char *Name, const QN_CONF_IP_MASK &A)
{
    if (AllZero(&A.Ip6, sizeof(A.Ip6)))
        return;
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &A.Ip6, text, sizeof(text));
    Append(Out, "%s=%s ", Name, text);
}

void AppendPath(std::string *Out, const int32_t *Path, uint8_t LinkNum)
{
    if (LinkNum == 0 || LinkNum > QN_CONF_CONN_PATH_MAX)
        return;
    *Out += "path:{";
    for (uint8_t i = 0; i < LinkNum; i++)
        Append(Out, i + 1 < LinkNum ? "%d," : "%d;", Path[i]);
    *Out += "}";
}

void AppendIds(std::string *Out, const uint32_t *Ids)
{
    for (size_t i = 0; i < 6; i++)
        Append(Out, " %u", Ids[i]);
}

const char *ConnLabel(uint16_t Op)
{
    switch (Op) {
    case QN_IMC_TYPE_CONN_ADD_TUNNEL:
        return "Tunnel Add: ";
    case QN_IMC_TYPE_CONN_DEL_TUNNEL:
        return "Tunnel Delete: ";
    case QN_IMC_TYPE_CONN_ADD_DUPCONN:
        return "Dup Conn Add: ";
    case QN_IMC_TYPE_CONN_DEL_DUPCONN:
        return "Dup Conn Delete: ";
    default:
        return nullptr;
    }
}

int32_t AckedSend(uint16_t Op, const void *Rec, size_t Bytes, QN_CONF_ACK *Ack)
{
    memset(Ack, 0, sizeof(*Ack));
    return QN_ImcConfGet(QN_IMC_MOD_QNCONN, Op, Rec, Bytes, Ack, sizeof(*Ack));
}

} // namespace

void _QN_ConfDumpConn(const QN_CONF_CONN *Conn, uint16_t Op)
{
    const char *label = ConnLabel(Op);
    if (Conn == nullptr || label == nullptr)
        return;
    const uint32_t id = Conn->IdWord;
    std::string line = label;
    Append(&line, "VpnId=%u Label=%u Vni=%u NetId=%u Mode=%u WanId=%u", Conn->VpnId, id & QN_CONF_CONN_LABEL_MASK,
           (id >> QN_CONF_CONN_VNI_SHIFT) & QN_CONF_CONN_VNI_MASK,
           (id >> QN_CONF_CONN_NETID_SHIFT) & QN_CONF_CONN_NETID_MASK, Conn->Mode, Conn->WanId);
    Append(&line, "IsIpv6LttFlag=%u;", (Conn->Flags & QN_CONF_CONN_IPV6_LTT) != 0 ? 1U : 0U);
    AppendIp6(&line, "LocalIp6", Conn->LocalIp6);
    AppendIp6(&line, "PeerIp6", Conn->PeerIp6);
    AppendIp4(&line, "LocalIp4", Conn->LocalIp4.Ip);
    AppendIp4(&line, "PeerIp4", Conn->PeerIp4.Ip);
    Append(&line, "CustomerId=%u PeerHostId=%u ", Conn->CustomerId, Conn->PeerHostId);
    Append(&line, "ProtoVersion=%u", Conn->ProtoVersion);
    Append(&line, "Recreate=%u;", (Conn->Flags & QN_CONF_CONN_RECREATE) != 0 ? 1U : 0U);
    if (Conn->Flags != 0)
        Append(&line, "Flags=0x%x ", Conn->Flags);
    if (Conn->PortSeed != 0)
        Append(&line, "PortSeed=%u ", Conn->PortSeed);
    if (Conn->MinTxKBps != 0)
        Append(&line, "MinTxKBps=%u ", Conn->MinTxKBps);
    if (Conn->SessionId != 0)
        Append(&line, "SessionId=%u ", Conn->SessionId);
    if (Conn->KeepaliveInterval != 0 || Conn->KeepaliveTimeout != 0)
        Append(&line, "KeepaliveInterval=%u KeepaliveTimeout=%u ", Conn->KeepaliveInterval, Conn->KeepaliveTimeout);
    if (Conn->TcpTunNum != 0 || Conn->UdpTunNum != 0)
        Append(&line, "TcpTunNum=%u UdpTunNum=%u ", Conn->TcpTunNum, Conn->UdpTunNum);
    if (Conn->CfgMtu != 0)
        Append(&line, "Mtu=%u ", Conn->CfgMtu);
    if (Conn->Tos != 0)
        Append(&line, "Tos=%u ", Conn->Tos);
    AppendPath(&line, Conn->Path, Conn->LinkNum);
    // Keys are secrets: their lengths only.
    const QN_CONF_CRYPTO &c = Conn->CryptoConf;
    Append(&line, "CryptoConf={ CryptoSuite=%d EncryptAlgo=%d CipherKeyLen=%u HmacKeyLen=%u KeyTimestamp=%u} ",
           static_cast<int>(c.CryptoSuite), static_cast<int>(c.EncryptAlgo), c.CipherKeyLen, c.HmacKeyLen,
           c.KeyTimestamp);
    if (Conn->InitRtt != 0)
        Append(&line, "InitRtt=%u;", Conn->InitRtt);
    const QN_CONN_SLA_CFG &s = Conn->SlaCfg;
    Append(&line,
           "SlaCfg:{ConnSRttLow=%u ConnSRttHigh=%u ConnOutBWLow=%u ConnOutBWHigh=%u ConnJitterLow=%u "
           "ConnJitterHigh=%u ConnLossRateLow=%u ConnLossRateHigh=%u} ",
           s.ConnSRttLow, s.ConnSRttHigh, s.ConnOutBWLow, s.ConnOutBWHigh, s.ConnJitterLow, s.ConnJitterHigh,
           s.ConnLossRateLow, s.ConnLossRateHigh);
    Append(&line, "TimeStamp=%" PRIu64 " ", Conn->TimeStamp);
    line += "RatelimitInbound: {";
    AppendIds(&line, Conn->RatelimitInbound);
    line += "} RatelimitOutboud: {";
    AppendIds(&line, Conn->RatelimitOutbound);
    Append(&line, "} BuddyConnId=%u;", Conn->BuddyConnId);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", line.c_str());
}

void _QN_ConfDumpLinkPath(const QN_CONF_LINK_PATH *Path)
{
    if (Path == nullptr)
        return;
    const uint32_t id = Path->IdWord;
    std::string line;
    Append(&line, "Label=%u Vni=%u NetId=%u SessionId=%u ", id & QN_CONF_CONN_LABEL_MASK,
           (id >> QN_CONF_CONN_VNI_SHIFT) & QN_CONF_CONN_VNI_MASK,
           (id >> QN_CONF_CONN_NETID_SHIFT) & QN_CONF_CONN_NETID_MASK, Path->SessionId);
    if (Path->LinkNum >= 1 && Path->LinkNum <= QN_CONF_CONN_PATH_MAX) {
        AppendPath(&line, Path->Path, Path->LinkNum);
        line += "} ";
    }
    if (Path->InitRtt != 0)
        Append(&line, "InitRtt=%u; ", Path->InitRtt);
    Append(&line, "ProtoVersion=%u; TimeStamp=%" PRIu64 ";", Path->ProtoVersion, Path->TimeStamp);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Conn Path Changed:%s\n", line.c_str());
}

int32_t QN_AgentConnAdd(const QN_CONF_CONN *Conn, BOOL IsHistoryPersistent)
{
    if (Conn == nullptr)
        return -EINVAL;
    _QN_ConfDumpConn(Conn, QN_IMC_TYPE_CONN_ADD_TUNNEL);
    if (!IsHistoryPersistent)
        return QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_ADD_TUNNEL, Conn, sizeof(*Conn));
    QN_CONF_ACK ack;
    int32_t ret = AckedSend(QN_IMC_TYPE_CONN_ADD_TUNNEL, Conn, sizeof(*Conn), &ack);
    if (ret < 0)
        return ret;
    switch (QN_ConfAckStoreAction(&ack, QN_IsFullConfig())) {
    case QN_CONF_STORE_ADD:
        return QN_RtcConnAddPersistentConf(Conn);
    case QN_CONF_STORE_DEL:
        return QN_RtcConnDelPersistentconf(Conn);
    case QN_CONF_STORE_UPDATE:
        return QN_RtcConnUpdatePersistentConf(Conn);
    case QN_CONF_STORE_NONE:
        break;
    }
    return ret;
}

int32_t QN_AgentConnDel(const QN_CONF_CONN *Conn, BOOL IsHistoryPersistent)
{
    if (Conn == nullptr)
        return -EINVAL;
    _QN_ConfDumpConn(Conn, QN_IMC_TYPE_CONN_DEL_TUNNEL);
    if (!IsHistoryPersistent)
        return QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_DEL_TUNNEL, Conn, sizeof(*Conn));
    QN_CONF_ACK ack;
    int32_t ret = AckedSend(QN_IMC_TYPE_CONN_DEL_TUNNEL, Conn, sizeof(*Conn), &ack);
    if (ret != 0)
        return ret;
    // The stored copy goes whatever the acknowledgement says.
    ret = QN_RtcConnDelPersistentconf(Conn);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "del persistent conf failed(%d):%s\n", ret, strerror(-ret));
    return ret;
}

int32_t QN_AgentConnPathChange(const QN_CONF_LINK_PATH *Path)
{
    if (Path == nullptr)
        return -EINVAL;
    _QN_ConfDumpLinkPath(Path);
    return QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_PATHCHG_TUNNEL, Path, sizeof(*Path));
}

int32_t QN_AgentDupConnAdd(const QN_CONF_CONN *Conns, size_t Count, BOOL IsHistoryPersistent)
{
    if (Conns == nullptr || Count == 0)
        return -EINVAL;
    for (size_t i = 0; i < Count; i++)
        _QN_ConfDumpConn(&Conns[i], QN_IMC_TYPE_CONN_ADD_DUPCONN);
    const size_t bytes = Count * sizeof(QN_CONF_CONN);
    if (!IsHistoryPersistent)
        return QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_ADD_DUPCONN, Conns, bytes);
    QN_CONF_ACK ack;
    int32_t ret = AckedSend(QN_IMC_TYPE_CONN_ADD_DUPCONN, Conns, bytes, &ack);
    if (ret < 0)
        return ret;
    // A stored pair is written again rather than updated.
    switch (QN_ConfAckStoreAction(&ack, QN_IsFullConfig())) {
    case QN_CONF_STORE_ADD:
    case QN_CONF_STORE_UPDATE:
        return QN_RtcDupConnAddPersistentConf(Conns, Count);
    case QN_CONF_STORE_DEL:
        return QN_RtcDupConnDelPersistentconf(Conns);
    case QN_CONF_STORE_NONE:
        break;
    }
    return ret;
}

int32_t QN_AgentDupConnDel(const QN_CONF_CONN *Conns, BOOL IsHistoryPersistent)
{
    if (Conns == nullptr)
        return -EINVAL;
    _QN_ConfDumpConn(&Conns[0], QN_IMC_TYPE_CONN_DEL_DUPCONN);
    _QN_ConfDumpConn(&Conns[1], QN_IMC_TYPE_CONN_DEL_DUPCONN);
    if (!IsHistoryPersistent)
        return QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_DEL_DUPCONN, &Conns[0], sizeof(QN_CONF_CONN));
    QN_CONF_ACK ack;
    int32_t ret = AckedSend(QN_IMC_TYPE_CONN_DEL_DUPCONN, &Conns[0], sizeof(QN_CONF_CONN), &ack);
    if (ret == 0 && (ack.Flags & QN_CONF_ACK_OLD_PERSISTENT) != 0)
        return QN_RtcDupConnDelPersistentconf(&Conns[0]);
    return ret;
}

int32_t QN_AgentConnCryptoSAUpdate(const QN_CON_CRYPTO_SA_NOTIFY *Notify)
{
    if (Notify == nullptr)
        return -EINVAL;
    int32_t ret = 0;
    bool changed = false;
    if (Notify->ConnId == 0 || Notify->CipherKeyLen == 0 || Notify->HmacKeyLen == 0 ||
        Notify->CipherKeyLen > QN_CONF_CRYPTO_CIPHER_KEY_LEN || Notify->HmacKeyLen > QN_CONF_CRYPTO_HMAC_KEY_LEN) {
        ret = -EINVAL;
    } else {
        QN_CONF_CONN conns[2];
        memset(conns, 0, sizeof(conns));
        uint32_t count = 1;
        if (Notify->BuddyConnId != 0) {
            const uint32_t key[2] = {Notify->ConnId, Notify->BuddyConnId};
            count = 2;
            ret = QN_SqliteGetSingleDupConnConf(key, &count, conns);
        } else {
            const uint32_t id = Notify->ConnId;
            ret = QN_SqliteGetSingleConnConf(static_cast<uint8_t>((id >> QN_CONF_CONN_NETID_SHIFT) & 0xffU),
                                             static_cast<uint8_t>((id >> QN_CONF_CONN_VNI_SHIFT) & 0x7U),
                                             id & QN_CONF_CONN_LABEL_MASK, conns);
        }
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get persistent conf for connId %u BuddyConnId %u failed(%d):%s\n",
                         Notify->ConnId, Notify->BuddyConnId, ret, strerror(-ret));
        } else {
            ret = 0;
            for (uint32_t i = 0; i < count && i < 2; i++) {
                QN_CONF_CRYPTO &c = conns[i].CryptoConf;
                if (conns[i].IdWord != Notify->ConnId || c.CryptoSuite != Notify->CryptoSuite ||
                    c.KeyTimestamp >= Notify->KeyTimestamp)
                    continue;
                memcpy(c.CipherKey, Notify->CipherKey, Notify->CipherKeyLen);
                memcpy(c.HmacKey, Notify->HmacKey, Notify->HmacKeyLen);
                c.KeyTimestamp = Notify->KeyTimestamp;
                changed = true;
            }
            if (changed)
                ret = count == 2 ? QN_RtcDupConnAddPersistentConf(conns, 2) : QN_RtcConnAddPersistentConf(&conns[0]);
        }
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Update Crypto SA persistent conf for connId %u BuddyConnId %u updated %d %s %d\n",
                 Notify->ConnId, Notify->BuddyConnId, changed ? 1 : 0, ret == 0 ? "success" : "failed", ret);
    return ret;
}

void QN_ConnManagerRegister(void)
{
    g_AgentCoreHooks.ConnCryptoSAUpdate = QN_AgentConnCryptoSAUpdate;
}
