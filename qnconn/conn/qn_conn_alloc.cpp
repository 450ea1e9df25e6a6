// Connection objects: allocation of a connection (or a duplicated pair sharing one engine-tunnel
// set) and the decode of a checked configuration record into it.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_conn_dup.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/qn_log.h"

namespace {

const uint16_t kLttPortBase = 16384;
const uint16_t kDefaultInitRtt = 100;
const uint8_t kNotifyIntervalStart = 10;

uint32_t LttCount(const QN_CONF_CONN *Conf)
{
    return static_cast<uint32_t>(Conf->TcpTunNum) + Conf->UdpTunNum;
}

bool AnyRateLimit(const QN_CONF_CONN *Conf)
{
    for (uint32_t i = 0; i < 6; i++)
        if (Conf->RatelimitInbound[i] != 0 || Conf->RatelimitOutbound[i] != 0)
            return true;
    return false;
}

} // namespace

QN_ENG_LTT_CFG *QN_ConnLttSetAlloc(void)
{
    void *mem = calloc(1, QN_EngLttCfgSize(QN_ENG_LTT_MAX_TOTAL) + QN_ENG_LTT_MAX_TOTAL * sizeof(QN_CONN_LTT_COUNTERS));
    if (mem == nullptr)
        return nullptr;
    auto *set = static_cast<QN_ENG_LTT_CFG *>(mem);
    QN_SpinlockInit(&set->Lock);
    return set;
}

void QN_ConnLttSetFree(QN_ENG_LTT_CFG *Set)
{
    if (Set == nullptr)
        return;
    QN_SpinlockDestroy(&Set->Lock);
    free(Set);
}

QN_CONN_LTT_COUNTERS *QN_ConnLttCounters(QN_ENG_LTT_CFG *Set)
{
    return reinterpret_cast<QN_CONN_LTT_COUNTERS *>(reinterpret_cast<uint8_t *>(Set) +
                                                    QN_EngLttCfgSize(QN_ENG_LTT_MAX_TOTAL));
}

QN_CONN *QN_ConnMpoolAlloc(void)
{
    QN_CONN *c = new (std::nothrow) QN_CONN();
    if (c == nullptr)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to malloc conn\n");
    return c;
}

int _QN_ConnAlloc_NL(QN_CONN **Master, QN_CONN **Slave, const QN_CONF_CONN *Conf, bool HasSlave)
{
    if (Master == nullptr || Slave == nullptr || Conf == nullptr)
        return -EINVAL;
    *Master = nullptr;
    *Slave = nullptr;
    if (LttCount(Conf) > QN_CONN_LTT_MAX) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Create QNConn failed,TcpTunNum=%d, UdpTunNum=%d, exceed %d\n",
               Conf->TcpTunNum, Conf->UdpTunNum, QN_CONN_LTT_MAX);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    QN_CONN *m = QN_ConnMpoolAlloc();
    if (m == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to alloc Master QNConn struct\n");
        return -ENOMEM;
    }
    QN_CONN *s = nullptr;
    if (HasSlave) {
        s = QN_ConnMpoolAlloc();
        if (s == nullptr) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to alloc Slave QNConn struct\n");
            QN_ConnMpoolFree(m);
            return -ENOMEM;
        }
    }
    if (Conf->Mode != QN_CONN_MODE_RAW) {
        QN_ENG_LTT_CFG *ltt = QN_ConnLttSetAlloc();
        if (ltt == nullptr) {
            QN_ConnMpoolFree(s);
            QN_ConnMpoolFree(m);
            return QN_ERR_QNCONN_NO_MEM_FAILED;
        }
        const uint16_t port = static_cast<uint16_t>(kLttPortBase + 256U * Conf->PortSeed);
        if (QN_EngLttInitCfg(Conf->IdWord, ltt, (Conf->Flags & QN_CONF_CONN_IPV6_LTT) != 0 ? 1 : 0,
                             htonl(Conf->LocalIp4.Ip), htonl(Conf->PeerIp4.Ip),
                             reinterpret_cast<const uint8_t *>(&Conf->LocalIp6.Ip6),
                             reinterpret_cast<const uint8_t *>(&Conf->PeerIp6.Ip6), port, port, Conf->TcpTunNum,
                             Conf->UdpTunNum) != 0) {
            // A tunnel id names at most 32 tunnels of a half.
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
                   "Create QNConn failed,TcpTunNum=%d, UdpTunNum=%d, exceed %u in a half\n", Conf->TcpTunNum,
                   Conf->UdpTunNum, QN_ENG_LTT_MAX_PER_HALF);
            QN_ConnLttSetFree(ltt);
            QN_ConnMpoolFree(s);
            QN_ConnMpoolFree(m);
            return -QN_ERR_ENGINE_LTT_CREATE_FAILED;
        }
        m->LttSet = ltt;
        if (s != nullptr)
            s->LttSet = ltt;
    }
    if (s != nullptr) {
        // The pair shares one duplicate record, as it shares its engine tunnels.
        QN_DUP_CONN_INFO *d = QN_DupConnInfoCreate();
        if (d == nullptr) {
            QN_ConnLttSetFree(m->LttSet);
            QN_ConnMpoolFree(s);
            QN_ConnMpoolFree(m);
            return -ENOMEM;
        }
        m->Dup = s->Dup = d;
    }
    m->Id = Conf->IdWord;
    *Master = m;
    *Slave = s;
    return 0;
}

void QN_ConnMpoolFree(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    QN_ConnCryptoRelease(Conn->Crypto);
    delete Conn->Crypto;
    delete Conn;
}

void _QN_ConnFree_NL(QN_CONN *Master, QN_CONN *Slave)
{
    QN_ConnMpoolFree(Slave);
    if (Master == nullptr)
        return;
    QN_ConnLttSetFree(Master->LttSet);
    if (Master->Dup != nullptr) {
        QN_SpinlockDestroy(&Master->Dup->Lock);
        delete Master->Dup;
    }
    QN_ConnMpoolFree(Master);
}

namespace {

uint8_t HostIsPop(const QN_CONN *Conn)
{
    return Conn->C2P && !Conn->Passive ? 1 : 0;
}

} // namespace

namespace {

// Under the connection's HostLock.
void HostUpSet_NL(QN_CONN *Conn, bool Up)
{
    if (Conn->HostUpCounted == Up || (Up && !Conn->HostRefHeld))
        return;
    const uint8_t pop = HostIsPop(Conn);
    const uint8_t net = static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id));
    if (Up)
        QN_HostUpConnInc(pop, net, Conn->CustomerId, Conn->PeerHostId);
    else
        QN_HostUpConnDec(pop, net, Conn->CustomerId, Conn->PeerHostId);
    Conn->HostUpCounted = Up;
}

} // namespace

void _QN_ConnHostRefTake_NL(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    std::lock_guard<std::mutex> g(Conn->HostLock);
    if (Conn->HostRefHeld)
        return;
    QN_HostConnRefInc(HostIsPop(Conn), static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), Conn->CustomerId,
                      Conn->PeerHostId);
    Conn->HostRefHeld = true;
    // A connection may come UP before its reference is taken.
    HostUpSet_NL(Conn, QN_ConnStateOf(Conn) == QNCONN_STATE_UP);
}

void _QN_ConnHostUpSet(QN_CONN *Conn, bool Up)
{
    std::lock_guard<std::mutex> g(Conn->HostLock);
    HostUpSet_NL(Conn, Up);
}

void _QN_ConnReleaseSingle_NL(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    // Its engine tunnels end with it: left behind, they would carry the next connection of the
    // same id with this one's settings.
    if (Conn->LttSet != nullptr && QN_ConnIsMaster(Conn))
        _QN_EngineLttDelete(Conn);
    std::lock_guard<std::mutex> g(Conn->HostLock);
    if (!Conn->HostRefHeld)
        return;
    HostUpSet_NL(Conn, false);
    QN_HostConnRefDec(HostIsPop(Conn), static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), Conn->CustomerId,
                      Conn->PeerHostId);
    Conn->HostRefHeld = false;
}

uint16_t QN_ConnMaxDelayOf(uint16_t SRttLow)
{
    const uint32_t d = 4U * SRttLow;
    const uint32_t floor = g_ConMaxDelayBottom.load();
    const uint32_t delay = d > floor ? d : floor;
    return static_cast<uint16_t>(delay < 0xFFFFU ? delay : 0xFFFFU);
}

bool QN_ConnIsDupConn_NL(const QN_CONN *Conn)
{
    return Conn != nullptr && Conn->BuddyConnId.load(std::memory_order_acquire) != 0;
}

int _QN_ConnInitByCfg_NL(QN_CONN *Conn, const QN_CONF_CONN *Conf)
{
    if (Conn == nullptr || Conf == nullptr)
        return -EINVAL;
    int ret = _QN_ConnConfCheck(Conf);
    if (ret != 0)
        return ret;
    const uint8_t mode = static_cast<uint8_t>(Conf->Mode & 0x0FU);
    Conn->VpnId = Conf->VpnId;
    Conn->Id = Conf->IdWord;
    Conn->BuddyConnId.store(Conf->BuddyConnId, std::memory_order_release);
    Conn->CustomerId = Conf->CustomerId;
    Conn->PeerHostId = Conf->PeerHostId;
    Conn->PortSeed = Conf->PortSeed;
    Conn->Tos = Conf->Tos;
    Conn->ProtoVersion = Conf->ProtoVersion & 7U;
    if (Conn->ProtoVersion > QN_CONN_PROTO_VERSION_MAX) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Proto Version error(ver=%d), current max supported ver=%d\n",
               Conn->ProtoVersion, QN_CONN_PROTO_VERSION_MAX);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    const bool master = Conf->BuddyConnId == 0 || (Conf->Flags & QN_CONF_CONN_MASTER) != 0;
    QN_ConnModeStateSet(Conn, mode, QNCONN_STATE_INIT, master);
    uint16_t flags = 0;
    if ((Conf->Flags & QN_CONF_CONN_PERSISTENT) != 0)
        flags |= QN_CONN_F_PERSISTENT;
    if ((Conf->Flags & QN_CONF_CONN_SIM_USER_FLOW) != 0)
        flags |= QN_CONN_F_SIM_USER_FLOW;
    if ((Conf->Flags & QN_CONF_CONN_MIN_USAGE) != 0)
        flags |= QN_CONN_F_MIN_USAGE;
    if ((Conf->Flags & QN_CONF_CONN_BACKUP) != 0)
        flags |= QN_CONN_F_BACKUP;
    if ((Conf->Flags & QN_CONF_CONN_LTT_DEL_EOP_RESET) != 0)
        flags |= QN_CONN_F_LTT_DEL_EOP_RESET;
    Conn->Flags = flags;
    Conn->MinUsage = (flags & QN_CONN_F_MIN_USAGE) != 0;
    Conn->Backup = (flags & QN_CONN_F_BACKUP) != 0;
    Conn->L2OnlyEncapIpHdr = (Conf->Flags & QN_CONF_CONN_L2_ONLY_ENCAP_IP_HDR) != 0;
    Conn->V6Uflow = true;
    Conn->Passive = (Conf->Flags & QN_CONF_CONN_PASSIVE) != 0;
    Conn->C2P = (Conf->Flags & QN_CONF_CONN_C2P) != 0;

    // The record's path holds at most six hops, first hop first; a longer claim is refused.
    if (Conf->LinkNum > QN_CONN_PATH_MAX) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} path of %u links refused\n",
               QN_CONN_ID_NETID(Conn->Id), QN_CONN_ID_LABEL(Conn->Id), QN_CONN_ID_VNI(Conn->Id),
               static_cast<unsigned>(Conf->LinkNum));
        return -EINVAL;
    }
    const uint8_t links = Conf->LinkNum;
    memcpy(Conn->NewPath, Conf->Path, sizeof(Conn->NewPath));
    memcpy(Conn->Path, Conf->Path, sizeof(Conn->Path));
    Conn->FirstLinkId.store(static_cast<uint32_t>(Conf->Path[0]), std::memory_order_release);
    Conn->LinkNum = links;
    QN_ConnPeerLinksSet(Conn, Conf->Path, links);
    Conn->TimeStamp = Conf->TimeStamp;

    Conn->ClearDFFlag = (Conf->Flags2 & QN_CONF_CONN_CLEAR_DF) != 0;
    Conn->ReportPmtuIgnored = (Conf->Flags2 & QN_CONF_CONN_REPORT_PMTU_IGNORED) != 0;
    Conn->KeepaliveInterval = Conf->KeepaliveInterval;
    Conn->KeepaliveTimeout = Conf->KeepaliveTimeout;
    Conn->ProbeTimeout = Conf->ProbeTimeout != 0 ? Conf->ProbeTimeout : g_ConDefaultProbeTimeout.load();

    Conn->WanId = Conf->WanId != 0 ? static_cast<uint8_t>(Conf->WanId) : 1;
    Conn->ShaperId = QN_WanGetShaperId(Conn->WanId);
    if (Conn->ShaperId == 255) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} wan %u has no shaper\n", QN_CONN_ID_NETID(Conn->Id),
               QN_CONN_ID_LABEL(Conn->Id), QN_CONN_ID_VNI(Conn->Id), static_cast<unsigned>(Conn->WanId));
        return QN_ERR_QNCONN_CONF_SHAPERID;
    }
    Conn->LanId = static_cast<uint16_t>(Conf->LanId);

    Conn->InitRtt = Conf->InitRtt != 0 ? Conf->InitRtt : kDefaultInitRtt;
    if (Conn->LttSet != nullptr) {
        QN_SpinLock_BH(&Conn->LttSet->Lock);
        uint8_t f = Conn->LttSet->Flags;
        if ((Conf->Flags & QN_CONF_CONN_MAX_TX_MODE) != 0)
            f |= QN_ENG_LTT_CFG_FLAG_MAXTXMODE;
        else
            f &= static_cast<uint8_t>(~QN_ENG_LTT_CFG_FLAG_MAXTXMODE);
        __atomic_store_n(&Conn->LttSet->Flags, f, __ATOMIC_RELEASE);
        QN_SpinUnlock_BH(&Conn->LttSet->Lock);
    }
    Conn->CfgMtu = Conf->CfgMtu;
    Conn->SlaCfg = Conf->SlaCfg;
    Conn->SessionId = Conf->SessionId;
    Conn->MinTxKBps = Conf->MinTxKBps;
    memcpy(Conn->RatelimitInbound, Conf->RatelimitInbound, sizeof(Conn->RatelimitInbound));
    memcpy(Conn->RatelimitOutbound, Conf->RatelimitOutbound, sizeof(Conn->RatelimitOutbound));
    Conn->HasRateLimit = AnyRateLimit(Conf);
    if (Conf->SlaCfg.ConnSRttLow != 0) {
        Conn->MaxDelay = QN_ConnMaxDelayOf(Conf->SlaCfg.ConnSRttLow);
    }
    Conn->NotifyInterval = kNotifyIntervalStart;
    if ((flags & QN_CONN_F_SIM_USER_FLOW) != 0)
        Conn->StateFlags.fetch_or(QN_CONN_SF_SIM_USER_FLOW);
    // A connection made while a recovery time-out is set recreates its tunnels that stay in trouble.
    if (g_LttRecoverTimeoutJiffies.load() != 0)
        Conn->StateFlags.fetch_or(QN_CONN_SF_LTT_RECOVER);
    Conn->CryptoSuite = Conf->CryptoConf.CryptoSuite;
    Conn->Crypto = new (std::nothrow) QN_CONN_CRYPTO();
    if (Conn->Crypto == nullptr)
        return QN_ERR_QNCONN_NO_MEM_FAILED;
    ret = QN_ConnCryptoCreate(0, Conn->Crypto, &Conf->CryptoConf, Conn->Passive ? 1 : 0, Conn->Id);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init Crypto failed, ret=%d\n", ret);
        return ret;
    }
    // Counted once the decode can no longer fail, so a refused record leaves the count alone.
    if (mode == QN_CONN_MODE_RAW)
        QN_ConnRawCntInc();
    return 0;
}
