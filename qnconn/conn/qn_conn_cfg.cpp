// Connection configuration: the records the agent sends become connection objects in the id and
// engine-tunnel address tables and on the connection list; updates apply newer records in place,
// deletes and re-creates withdraw the objects and free them once no reader can still hold them.
#include "qnconn/conn/qn_conn_cfg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <mutex>
#include <utility>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

const uint64_t kTimeStampForce = ~0ULL;
const uint16_t kDefaultInitRtt = 100;
const uint16_t kLttHeaderLen = 36;

// A published connection and the record applied to it (the dump shows the record).
struct ConnEntry {
    QN_CONN *Conn;
    QN_CONF_CONN Conf;
};

// Writers of the tables and the list; readers of the tables use the read section instead.
std::mutex g_ConnRcuLock;
std::vector<ConnEntry> g_ConnList;

#define CONN_ID_ARGS(Id) QN_CONN_ID_NETID(Id), QN_CONN_ID_LABEL(Id), QN_CONN_ID_VNI(Id)

ConnEntry *FindEntry_NL(uint32_t Id)
{
    for (ConnEntry &e : g_ConnList)
        if (e.Conn->Id == Id)
            return &e;
    return nullptr;
}

void KeepRecord(QN_CONF_CONN *Dst, const QN_CONF_CONN *Src)
{
    *Dst = *Src;
    // Keys never leave the datapath in a dump.
    memset(&Dst->CryptoConf, 0, sizeof(Dst->CryptoConf));
}

void Publish_NL(QN_CONN *Conn, const QN_CONF_CONN *Conf, bool AddressHash)
{
    // The callers found the id free under this lock, and a transparent binding, serialised with
    // them by the configuration mutex, checks it too: the table refuses nothing here.
    (void)QN_ConnAddToIdHtbl_RCU(Conn);
    // Another connection may hold the pair (the old name of a renamed one): the pair answers it
    // until it goes, then this one.
    if (AddressHash)
        (void)QN_ConnAddToIpTupleHashTbl_RCU(Conn);
    ConnEntry e;
    e.Conn = Conn;
    KeepRecord(&e.Conf, Conf);
    g_ConnList.push_back(e);
}

// Takes the connection out of the tables and the list (the master also out of the address table),
// its own entries only: another connection on the same address pair keeps its entry.
void Isolate_NL(QN_CONN *Conn, bool Master)
{
    if (Conn == nullptr)
        return;
    if (Master)
        QN_ConnUnhashLttFromIpHashTbl_RCU(Conn);
    for (size_t i = 0; i < g_ConnList.size(); i++) {
        if (g_ConnList[i].Conn == Conn) {
            g_ConnList.erase(g_ConnList.begin() + static_cast<long>(i));
            break;
        }
    }
    QN_ConnUnhashFromIdHtbl_RCU(Conn);
}

// Frees a withdrawn pair once every reader that found it has left its read section.
void Reclaim(QN_CONN *Master, QN_CONN *Slave)
{
    if (Master == nullptr && Slave == nullptr)
        return;
    _QN_ConnReleaseSingle_NL(Master);
    _QN_ConnReleaseSingle_NL(Slave);
    QN_SynchronizeRcu();
    QN_ConnTimersRelease(Master);
    QN_ConnTimersRelease(Slave);
    if (Master != nullptr && QN_ConnModeOf(Master) == QN_CONN_MODE_RAW)
        QN_ConnRawCntDec();
    _QN_ConnFree_NL(Master, Slave);
}

int _QN_ConnAddNew(const QN_CONF_CONN *Master, const QN_CONF_CONN *Slave)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
           "add master tunnel {%u:%u:%u} vpnid:%u mode=%d path=%d,%d,%d,%d,%d,%d timestamp:%lu sessionid=%u "
           "ProtoVer=%d CfgMtu=%u\n",
           CONN_ID_ARGS(Master->IdWord), Master->VpnId, static_cast<int>(Master->Mode), Master->Path[0],
           Master->Path[1], Master->Path[2], Master->Path[3], Master->Path[4], Master->Path[5],
           static_cast<unsigned long>(Master->TimeStamp), Master->SessionId, Master->ProtoVersion, Master->CfgMtu);
    if (Slave != nullptr)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
               "add slave tunnel {%u:%u:%u} vpnid:%u, path=%d,%d,%d,%d,%d,%d timestamp:%lu sessionid=%u ProtoVer=%d "
               "CfgMtu=%u\n",
               CONN_ID_ARGS(Slave->IdWord), Slave->VpnId, Slave->Path[0], Slave->Path[1], Slave->Path[2],
               Slave->Path[3], Slave->Path[4], Slave->Path[5], static_cast<unsigned long>(Slave->TimeStamp),
               Slave->SessionId, Slave->ProtoVersion, Slave->CfgMtu);
    QN_CONN *m = nullptr;
    QN_CONN *s = nullptr;
    int ret = _QN_ConnAlloc_NL(&m, &s, Master, Slave != nullptr);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Alloc Master QNCon failed");
        return ret;
    }
    // A refused record changes no count: the raw count rises only with a decode that succeeded.
    ret = _QN_ConnInitByCfg_NL(m, Master);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init Master QNCon by Cfg failed\n");
        _QN_ConnFree_NL(m, s);
        return ret;
    }
    if (s != nullptr) {
        ret = _QN_ConnInitByCfg_NL(s, Slave);
        if (ret != 0) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init Slave QNCon by Cfg failed");
            if (QN_ConnModeOf(m) == QN_CONN_MODE_RAW)
                QN_ConnRawCntDec();
            _QN_ConnFree_NL(m, s);
            return ret;
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        QN_RcuReadGuard rcu;
        const bool masterExists = QN_ConnLookupById_RCU(Master->IdWord) != nullptr;
        const bool slaveExists = Slave != nullptr && QN_ConnLookupById_RCU(Slave->IdWord) != nullptr;
        if (masterExists || slaveExists) {
            if (masterExists)
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "master qnconn existed\n");
            else
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "slave qnconn existed\n");
            if (QN_ConnModeOf(m) == QN_CONN_MODE_RAW)
                QN_ConnRawCntDec();
            _QN_ConnFree_NL(m, s);
            return QN_ERR_QNCONN_EXISTED;
        }
        if (QN_ConnTimersInit(m) != 0 || (s != nullptr && QN_ConnTimersInit(s) != 0)) {
            QN_ConnTimersRelease(m);
            QN_ConnTimersRelease(s);
            if (QN_ConnModeOf(m) == QN_CONN_MODE_RAW)
                QN_ConnRawCntDec();
            _QN_ConnFree_NL(m, s);
            return QN_ERR_QNCONN_NO_MEM_FAILED;
        }
        if (s != nullptr)
            Publish_NL(s, Slave, false);
        Publish_NL(m, Master, true);
        // Published: both start probing.
        (void)_QNCon_StateToProbe(m);
        if (s != nullptr)
            (void)_QNCon_StateToProbe(s);
    }
    // Outside the list lock: the host tables take their own.
    _QN_ConnHostRefTake_NL(m);
    _QN_ConnHostRefTake_NL(s);
    return 0;
}

#define UPDATE_CHECK(Name, Cur, Cfg)                                                                                   \
    do {                                                                                                               \
        if (static_cast<uint32_t>(Cur) != static_cast<uint32_t>(Cfg)) {                                                \
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} " Name " update error: current=%u config=%u\n",  \
                   CONN_ID_ARGS(Conn->Id), static_cast<uint32_t>(Cur), static_cast<uint32_t>(Cfg));                    \
            return QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;                                                                   \
        }                                                                                                              \
    } while (0)

int _QN_ConnUpdateCheck_NL(const ConnEntry &E, const QN_CONF_CONN *Conf)
{
    const QN_CONN *Conn = E.Conn;
    const QN_CONF_CONN &cur = E.Conf;
    UPDATE_CHECK("Mode", QN_ConnModeOf(Conn), Conf->Mode & 0x0FU);
    UPDATE_CHECK("C2PFlag", Conn->C2P, (Conf->Flags & QN_CONF_CONN_C2P) != 0);
    UPDATE_CHECK("PassiveFlag", Conn->Passive, (Conf->Flags & QN_CONF_CONN_PASSIVE) != 0);
    UPDATE_CHECK("MasterFlag", (cur.Flags & QN_CONF_CONN_MASTER) != 0, (Conf->Flags & QN_CONF_CONN_MASTER) != 0);
    UPDATE_CHECK("CryptoSuite", Conn->CryptoSuite, Conf->CryptoConf.CryptoSuite);
    const QN_CONN_CRYPTO *crypto = Conn->Crypto;
    if (crypto != nullptr && Conn->CryptoSuite == QN_CRYPTO_SUITE_OLD_CAPSULATE)
        UPDATE_CHECK("EncryptAlgo", crypto->EncryptAlgo, Conf->CryptoConf.EncryptAlgo);
    if (crypto != nullptr && Conn->CryptoSuite != QN_CRYPTO_SUITE_NONE &&
        Conn->CryptoSuite < QN_CRYPTO_SUITE_IPSEC_IKE_SM2_SM4_HMAC_SM3) {
        // Keys are compared against the slot in use; a mismatch names lengths, never key bytes.
        const QN_CONN_CRYPTO_KEY &k = crypto->Key[(crypto->Flags.load() & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0];
        UPDATE_CHECK("CipherKeyLen", crypto->CipherKeyLen, Conf->CryptoConf.CipherKeyLen);
        if (memcmp(k.CipherKey, Conf->CryptoConf.CipherKey, crypto->CipherKeyLen) != 0) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
                   "{%u:%u:%u} CipherKey update error: key of %u bytes differs\n", CONN_ID_ARGS(Conn->Id),
                   static_cast<unsigned>(crypto->CipherKeyLen));
            return QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;
        }
        UPDATE_CHECK("HmacKeyLen", crypto->HmacKeyLen, Conf->CryptoConf.HmacKeyLen);
        if (memcmp(k.HmacKey, Conf->CryptoConf.HmacKey, crypto->HmacKeyLen) != 0) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} HmacKey update error: key of %u bytes differs\n",
                   CONN_ID_ARGS(Conn->Id), static_cast<unsigned>(crypto->HmacKeyLen));
            return QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;
        }
    }
    UPDATE_CHECK("BuddyConnId", Conn->BuddyConnId.load(), Conf->BuddyConnId);
    if (Conn->LttSet != nullptr) {
        QN_ENG_LTT_CFG *ltt = Conn->LttSet;
        UPDATE_CHECK("TcpTunNum", ltt->TcpTunNum, Conf->TcpTunNum);
        UPDATE_CHECK("UdpTunNum", ltt->UdpTunNum, Conf->UdpTunNum);
        const bool v6 = QN_ConnLttIsIpv6(ltt);
        UPDATE_CHECK("Ipv6Flag", v6, (Conf->Flags & QN_CONF_CONN_IPV6_LTT) != 0);
        if (!v6) {
            UPDATE_CHECK("LocalIp4", ntohl(ltt->LocalIp4), Conf->LocalIp4.Ip);
            UPDATE_CHECK("PeerIp4", ntohl(ltt->PeerIp4), Conf->PeerIp4.Ip);
        } else if (memcmp(ltt->LocalIp6, &Conf->LocalIp6.Ip6, 16) != 0 ||
                   memcmp(ltt->PeerIp6, &Conf->PeerIp6.Ip6, 16) != 0) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} Ip6 update error\n", CONN_ID_ARGS(Conn->Id));
            return QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;
        }
    }
    return 0;
}

// The path part a newer record (or path record) brings, with its time stamp: the new path,
// pending a path change; a passive end keeps the route its peer's probes gave it and learns only
// which links its peer may come by. The stamp moves with the pending change, so that an answer
// still carrying the stamp before cannot take the new change (qn_probe.cpp).
void TakePath(QN_CONN *Conn, const int32_t *Path, uint8_t LinkNum, uint16_t InitRtt, uint64_t TimeStamp)
{
    if (Conn->Passive) {
        QN_ConnPeerLinksSet(Conn, Path, LinkNum);
        Conn->TimeStamp = TimeStamp;
        return;
    }
    // The change is timed from here: a time-out of the change before, deciding under the same
    // lock, sees either that change or this one with its own start.
    const uint64_t start = QN_ConnNowMs();
    {
        QN_SpinGuard g(&Conn->PathLock);
        Conn->LinkNum = LinkNum;
        memcpy(Conn->NewPath, Path, sizeof(Conn->NewPath));
        Conn->TimeStamp = TimeStamp;
        Conn->ProbeStartTime.store(start);
        Conn->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
    }
    Conn->InitRtt = InitRtt != 0 ? InitRtt : kDefaultInitRtt;
}

// After an update or a path change: a DOWN connection probes again, one still probing takes the
// new path at once, any other starts the path change.
int Reprobe(QN_CONN *Conn)
{
    QN_RcuReadGuard rg;
    const uint8_t st = QN_ConnStateOf(Conn);
    if (st == QNCONN_STATE_DOWN) {
        // A connection that is down probes its new path, as one still probing does.
        Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_PATH_CHANGE));
        if (!Conn->Passive) {
            memcpy(Conn->Path, Conn->NewPath, sizeof(Conn->Path));
            Conn->FirstLinkId.store(static_cast<uint32_t>(Conn->Path[0]), std::memory_order_release);
        }
        (void)_QNCon_StateToProbe(Conn);
        return 0;
    }
    if (st == QNCONN_STATE_PROBE || st == QNCONN_STATE_INIT) {
        Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_PATH_CHANGE));
        if (!Conn->Passive) {
            memcpy(Conn->Path, Conn->NewPath, sizeof(Conn->Path));
            Conn->FirstLinkId.store(static_cast<uint32_t>(Conn->Path[0]), std::memory_order_release);
        }
    }
    return _QNCon_PathProbeStart(Conn);
}

int _QN_ConnUpdate_NL(ConnEntry &E, const QN_CONF_CONN *Conf)
{
    QN_CONN *Conn = E.Conn;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
           "update tunnel {%u:%u:%u} vpnid:%u mode=%d path=%d,%d,%d,%d,%d,%d cfg_timestamp:%luconn_timestamp:%lu "
           "sessionid=%u ProtoVer=%d CfgMtu=%u\n",
           CONN_ID_ARGS(Conf->IdWord), Conf->VpnId, static_cast<int>(Conf->Mode), Conf->Path[0], Conf->Path[1],
           Conf->Path[2], Conf->Path[3], Conf->Path[4], Conf->Path[5], static_cast<unsigned long>(Conf->TimeStamp),
           static_cast<unsigned long>(Conn->TimeStamp), Conf->SessionId, Conf->ProtoVersion, Conf->CfgMtu);
    if (Conf->TimeStamp < Conn->TimeStamp)
        return 0;
    if (_QN_ConnUpdateCheck_NL(E, Conf) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u] part of the parameters are not allowed to update!\n",
               CONN_ID_ARGS(Conn->Id));
        return QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;
    }
    if (Conf->LinkNum > QN_CONN_PATH_MAX)
        return -EINVAL;
    uint16_t flags = Conn->Flags;
    if ((Conf->Flags & QN_CONF_CONN_PERSISTENT) != 0)
        flags |= QN_CONN_F_PERSISTENT;
    else
        flags &= static_cast<uint16_t>(~QN_CONN_F_PERSISTENT);
    Conn->Flags = flags;
    Conn->C2P = (Conf->Flags & QN_CONF_CONN_C2P) != 0;
    const bool clearDf = (Conf->Flags2 & QN_CONF_CONN_CLEAR_DF) != 0;
    if (clearDf != Conn->ClearDFFlag)
        Conn->ReportPmtuIgnored = false;
    Conn->ClearDFFlag = clearDf;
    Conn->L2OnlyEncapIpHdr = (Conf->Flags & QN_CONF_CONN_L2_ONLY_ENCAP_IP_HDR) != 0;
    Conn->KeepaliveInterval = Conf->KeepaliveInterval;
    Conn->KeepaliveTimeout = Conf->KeepaliveTimeout;
    Conn->ProbeTimeout = Conf->ProbeTimeout != 0 ? Conf->ProbeTimeout : g_ConDefaultProbeTimeout.load();
    Conn->Tos = Conf->Tos;
    Conn->ProtoVersion = Conf->ProtoVersion & 7U;
    Conn->CfgMtu = Conf->CfgMtu;
    if (Conf->CfgMtu != 0 && Conf->CfgMtu < Conn->QNConnMtu.load()) {
        Conn->QNConnMtu.store(Conf->CfgMtu);
        if (Conn->LttSet != nullptr && Conf->CfgMtu > kLttHeaderLen) {
            const uint16_t want = static_cast<uint16_t>(Conf->CfgMtu - kLttHeaderLen);
            QN_SpinLock(&Conn->LttSet->Lock);
            const uint16_t now = Conn->LttSet->Mtu;
            Conn->LttSet->Mtu = now == 0 || want < now ? want : now;
            QN_SpinUnlock(&Conn->LttSet->Lock);
        }
    }
    Conn->SlaCfg = Conf->SlaCfg;
    Conn->SessionId = Conf->SessionId;
    Conn->MinTxKBps = Conf->MinTxKBps;
    Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_NOTIFY_PENDING));
    memcpy(Conn->RatelimitInbound, Conf->RatelimitInbound, sizeof(Conn->RatelimitInbound));
    memcpy(Conn->RatelimitOutbound, Conf->RatelimitOutbound, sizeof(Conn->RatelimitOutbound));
    bool rl = false;
    for (uint32_t i = 0; i < 6; i++)
        rl = rl || Conf->RatelimitInbound[i] != 0 || Conf->RatelimitOutbound[i] != 0;
    Conn->HasRateLimit = rl;
    if (Conf->SlaCfg.ConnSRttLow != 0) {
        Conn->MaxDelay = QN_ConnMaxDelayOf(Conf->SlaCfg.ConnSRttLow);
    }
    TakePath(Conn, Conf->Path, Conf->LinkNum, Conf->InitRtt, Conf->TimeStamp);
    const int ret = Reprobe(Conn);
    Conn->MinUsage = (Conf->Flags & QN_CONF_CONN_MIN_USAGE) != 0;
    Conn->Backup = (Conf->Flags & QN_CONF_CONN_BACKUP) != 0;
    KeepRecord(&E.Conf, Conf);
    return ret;
}

int _QN_ConnAdd(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack)
{
    {
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        ConnEntry *e = FindEntry_NL(Conf->IdWord);
        if (e != nullptr) {
            if (Ack != nullptr) {
                Ack->Flags |= QN_CONF_ACK_IS_UPDATE;
                if ((e->Conn->Flags & QN_CONN_F_PERSISTENT) != 0)
                    Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
            }
            return _QN_ConnUpdate_NL(*e, Conf);
        }
    }
    if (Ack != nullptr)
        Ack->Flags &= static_cast<uint8_t>(~(QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT));
    int ret = _QN_ConnAddNew(Conf, nullptr);
    if (ret != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to add new qnconn {%u:%u:%u}, rc=%d.\n",
               CONN_ID_ARGS(Conf->IdWord), ret);
    return ret;
}

// A pair is two connections that name each other: the delete of one finds its buddy by that
// name and frees the two together, so a record pair that names itself, or a third connection,
// would have the delete free the wrong connection (or one twice).
bool PairNamesEachOther(const QN_CONF_CONN *Master, const QN_CONF_CONN *Slave)
{
    if (Master->IdWord != Slave->IdWord && Master->BuddyConnId == Slave->IdWord && Slave->BuddyConnId == Master->IdWord)
        return true;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
           "{%u:%u:%u} buddy pair refused: the master names %u as its buddy, the slave {%u:%u:%u} names %u\n",
           CONN_ID_ARGS(Master->IdWord), Master->BuddyConnId, CONN_ID_ARGS(Slave->IdWord), Slave->BuddyConnId);
    return false;
}

int _QN_DupConnAdd(const QN_CONF_CONN *Master, const QN_CONF_CONN *Slave)
{
    {
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        ConnEntry *m = FindEntry_NL(Master->IdWord);
        ConnEntry *s = FindEntry_NL(Slave->IdWord);
        if (m != nullptr && s != nullptr) {
            int ret = _QN_ConnUpdate_NL(*m, Master);
            return ret != 0 ? ret : _QN_ConnUpdate_NL(*s, Slave);
        }
        if (m != nullptr || s != nullptr)
            return QN_ERR_QNCONN_DUP_HALF_EXISTS;
    }
    return _QN_ConnAddNew(Master, Slave);
}

// Withdraws the connection with the record's id (and its buddy), master first into *Master.
// 0 when withdrawn or absent (*Found says which), QN_ERR_QNCONN_TIMESTAMP_EXPIRED for a record not
// newer than the one applied.
int Withdraw_NL(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack, bool Recreate, QN_CONN **Master, QN_CONN **Slave,
                bool *Found)
{
    *Master = nullptr;
    *Slave = nullptr;
    *Found = false;
    ConnEntry *e = FindEntry_NL(Conf->IdWord);
    if (e == nullptr)
        return 0;
    *Found = true;
    QN_CONN *conn = e->Conn;
    if (Ack != nullptr) {
        if (Recreate)
            Ack->Flags |= QN_CONF_ACK_IS_UPDATE;
        if ((conn->Flags & QN_CONN_F_PERSISTENT) != 0)
            Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
    }
    if (Conf->TimeStamp != kTimeStampForce && conn->TimeStamp >= Conf->TimeStamp) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "{%u:%u:%u} Timestamp expired(current:%lu config:%lu sessionId=%u), ignore old or redundant %s "
               "operation.\n",
               CONN_ID_ARGS(Conf->IdWord), static_cast<unsigned long>(conn->TimeStamp),
               static_cast<unsigned long>(Conf->TimeStamp), Conf->SessionId, Recreate ? "recreate" : "delete");
        return QN_ERR_QNCONN_TIMESTAMP_EXPIRED;
    }
    QN_CONN *buddy = nullptr;
    if (QN_ConnIsDupConn_NL(conn)) {
        if (Recreate)
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u} recreating: buddy-tunnel \n",
                   CONN_ID_ARGS(Conf->IdWord));
        else
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u} del buddy-tunnel \n", CONN_ID_ARGS(Conf->IdWord));
        ConnEntry *b = FindEntry_NL(conn->BuddyConnId.load());
        // Only the connection that names this one back is its buddy.
        if (b != nullptr && b->Conn != conn && b->Conn->BuddyConnId.load() == conn->Id)
            buddy = b->Conn;
        else
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u} SlaveConn not exist.", CONN_ID_ARGS(Conf->IdWord));
    }
    QN_CONN *m = conn;
    QN_CONN *s = buddy;
    if (buddy != nullptr && !QN_ConnIsMaster(conn) && QN_ConnIsMaster(buddy))
        std::swap(m, s);
    Isolate_NL(m, true);
    Isolate_NL(s, false);
    *Master = m;
    *Slave = s;
    return 0;
}

} // namespace

int QN_ConnAdd(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack)
{
    if (Conf == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "ltt: Master connection cfg is NULL. \n");
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    int ret = QN_ConnConfDecodeCheck(Conf);
    if (ret == 0 && Buddy != nullptr)
        ret = QN_ConnConfDecodeCheck(Buddy);
    if (ret != 0)
        return ret;
    switch (Conf->Mode) {
    case QN_CONN_MODE_NORMAL:
    case QN_CONN_MODE_LAYER2:
    case QN_CONN_MODE_RAW:
        if (Conf->BuddyConnId == 0)
            return _QN_ConnAdd(Conf, Ack);
        if (Buddy == nullptr) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "ltt: slave connection cfg is NULL. \n");
            return QN_ERR_QNCONN_NO_SLAVE_CFG;
        }
        if (!PairNamesEachOther(Conf, Buddy))
            return QN_ERR_QNCONN_CONF_INVALID;
        if (Ack != nullptr)
            Ack->Flags &= static_cast<uint8_t>(~(QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT));
        return _QN_DupConnAdd(Conf, Buddy);
    case QN_CONN_MODE_TRANSPARENT:
        return _QN_TransConnAdd(Conf);
    default:
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Unsupported Mode %d\n", static_cast<int>(Conf->Mode));
        return QN_ERR_QNCONN_UNSUPPORTED_MODE;
    }
}

int QN_ConnDelete(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u} del tunnel timestamp:%lu sessionid=%u\n",
           CONN_ID_ARGS(Conf->IdWord), static_cast<unsigned long>(Conf->TimeStamp), Conf->SessionId);
    QN_CONN *m = nullptr;
    QN_CONN *s = nullptr;
    bool found = false;
    int ret;
    {
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        ret = Withdraw_NL(Conf, Ack, false, &m, &s, &found);
    }
    if (ret != 0)
        return ret;
    // A bound transparent connection is withdrawn like any other.
    if (!found) {
        QN_TransConnDeleteById(Conf->IdWord);
        return 0;
    }
    Reclaim(m, s);
    return 0;
}

int QN_ConnRecreate(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack)
{
    if (Conf == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "ltt: Master connection cfg is NULL. \n");
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u} recreate tunnel timestamp:%lu sessionid=%u\n",
           CONN_ID_ARGS(Conf->IdWord), static_cast<unsigned long>(Conf->TimeStamp), Conf->SessionId);
    // A pair that the add would refuse leaves the connections it would replace as they are.
    if (Conf->BuddyConnId != 0 && Buddy != nullptr && !PairNamesEachOther(Conf, Buddy))
        return QN_ERR_QNCONN_CONF_INVALID;
    QN_CONN *m = nullptr;
    QN_CONN *s = nullptr;
    bool found = false;
    int ret;
    {
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        ret = Withdraw_NL(Conf, Ack, true, &m, &s, &found);
    }
    if (ret != 0)
        return ret;
    if (!found)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u} recreating: old MasterConn not exist.\n",
               CONN_ID_ARGS(Conf->IdWord));
    Reclaim(m, s);
    ret = QN_ConnAdd(Conf, Buddy, nullptr);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} Recreate failed, ret=%d.\n",
               CONN_ID_ARGS(Conf->IdWord), ret);
        (void)QN_ConnGenlStateNotify(Conf->IdWord, QNC_NOTIFY_CONN_RECREATED_RESULT, 0, static_cast<uint32_t>(ret),
                                     Conf->SessionId, Conf->BuddyConnId);
    }
    return ret;
}

int QN_ConnUpdateCryptoKey(const QN_CONF_CONN *Conf)
{
    int ret = QN_ConnCryptoKeyUpdateSuiteCheck(&Conf->CryptoConf);
    if (ret != 0)
        return ret;
    // The transforms before the connection: keys that make none are refused (and counted) also
    // when the connection is gone.
    QN_CONN_CRYPTO_KEY_TMF t;
    ret = QN_ConnCryptoKeyTmfCreate(&Conf->CryptoConf, &t);
    if (ret != 0)
        return ret;
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    ConnEntry *e = FindEntry_NL(Conf->IdWord);
    if (e == nullptr) {
        QN_ConnCryptoKeyTmfFree(&t);
        return 0;
    }
    return QN_ConnCryptoKeyTmfInstall(e->Conn->Crypto, &Conf->CryptoConf, &t);
}

int QN_ConnPathChg(const QN_CONF_LINK_PATH *Path)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    ConnEntry *e = FindEntry_NL(Path->IdWord);
    if (e == nullptr)
        return QN_ERR_NO_QNCONN;
    QN_CONN *Conn = e->Conn;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
           "{%u:%u:%u} pathchange=%d,%d,%d,%d,%d,%d cfg_timestamp=%lu conn_timestamp=%lu ProtoVer=%d\n",
           CONN_ID_ARGS(Path->IdWord), Path->Path[0], Path->Path[1], Path->Path[2], Path->Path[3], Path->Path[4],
           Path->Path[5], static_cast<unsigned long>(Path->TimeStamp), static_cast<unsigned long>(Conn->TimeStamp),
           Path->ProtoVersion);
    if (Path->TimeStamp < Conn->TimeStamp)
        return 0;
    if (Path->LinkNum > QN_CONN_PATH_MAX)
        return -EINVAL;
    Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_NOTIFY_PENDING));
    Conn->ProtoVersion = Path->ProtoVersion & 7U;
    TakePath(Conn, Path->Path, Path->LinkNum, Path->InitRtt, Path->TimeStamp);
    Conn->SessionId = Path->SessionId;
    e->Conf.TimeStamp = Path->TimeStamp;
    e->Conf.SessionId = Path->SessionId;
    e->Conf.LinkNum = Path->LinkNum;
    memcpy(e->Conf.Path, Path->Path, sizeof(e->Conf.Path));
    return Reprobe(Conn);
}

uint8_t QN_ConnNextProbeTimeout(uint32_t ConnId)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    ConnEntry *e = FindEntry_NL(ConnId);
    return e != nullptr ? e->Conn->ProbeTimeout.load() : 0;
}

uint8_t QN_ConnGetClearDFFlag(uint32_t ConnId)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    ConnEntry *e = FindEntry_NL(ConnId);
    return e != nullptr && e->Conn->ClearDFFlag ? 1 : 0;
}

uint8_t QN_ConnGetReportPmtuIgnored(uint32_t ConnId)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    ConnEntry *e = FindEntry_NL(ConnId);
    return e != nullptr && e->Conn->ReportPmtuIgnored ? 1 : 0;
}

namespace {

// Where the live connection's state goes in the dump record, ahead of its configuration.
constexpr size_t kInfoOldPath = 8;
constexpr size_t kInfoLttMtu = 32;
constexpr size_t kInfoMtu = 34;
constexpr size_t kInfoMaxDelay = 36;
constexpr size_t kInfoPathChange = 38;
constexpr size_t kInfoShaperId = 39;
constexpr size_t kInfoProbeTimeout = 40;
constexpr size_t kInfoNotifyTimeout = 41;

// Where the drop counters and the count of ignored path MTUs go in the statistics block: after
// the four duplicate counters, in the order of the connection's drop kinds.
constexpr size_t kStatsDrops = offsetof(QN_CONN_STATISTICS, Drops) + 32;
constexpr size_t kStatsPmtuIgnored = kStatsDrops + 4 * QN_CONN_DROP_MAX;
static_assert(kStatsPmtuIgnored + 4 == sizeof(QN_CONN_STATISTICS), "drop counters of QN_CONN_STATISTICS");

// Where an engine tunnel's packet counters (in, out, bytes in, bytes out, u64 each) and its
// control counters (the same four) go in its dump entry; its SLA state follows them.
constexpr size_t kLttEntryCounters = 16;
constexpr size_t kLttEntryCtrlCounters = 48;
static_assert(kLttEntryCtrlCounters + 32 == QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET, "QN_IMC_CONN_LTT_ENTRY_INFO layout");
static_assert(QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET + sizeof(QN_CONN_SLA_STATS) <= sizeof(QN_IMC_CONN_LTT_ENTRY_INFO),
              "QN_IMC_CONN_LTT_ENTRY_INFO layout");
// Entry flags of the dump: the master tunnel, a retransmission time-out.
constexpr uint8_t kLttEntryMaster = 0x01;
constexpr uint8_t kLttEntryRto = 0x02;
// LTT header flags of the dump.
constexpr uint8_t kLttCreating = 0x01;
constexpr uint8_t kLttMaxTxMode = 0x02;
constexpr uint8_t kLttIpv6 = 0x04;

template <typename T, typename R>
void PutAt(R *Record, size_t Offset, T Value)
{
    memcpy(reinterpret_cast<uint8_t *>(Record) + Offset, &Value, sizeof(Value));
}

// The state, policy, path, MTUs, timers, counters and SLA state of the live connection: what the
// agent's statistics report and status read of each connection.
void FillLiveState(QN_CONN *Conn, QN_IMC_CONN_INFO *Info)
{
    PutAt<int32_t>(Info, QN_IMC_CONN_INFO_STATE_OFFSET, QN_ConnStateOf(Conn));
    PutAt<uint32_t>(Info, QN_IMC_CONN_INFO_POLICY_OFFSET, Conn->PolicyId);
    for (uint32_t i = 0; i < QN_CONN_PATH_MAX; i++)
        PutAt<int32_t>(Info, kInfoOldPath + 4 * i, Conn->Path[i]);
    const QN_ENG_LTT_CFG *ltt = Conn->LttSet;
    PutAt<uint16_t>(Info, kInfoLttMtu, ltt != nullptr ? __atomic_load_n(&ltt->Mtu, __ATOMIC_RELAXED) : 0);
    PutAt<uint16_t>(Info, kInfoMtu, Conn->QNConnMtu.load(std::memory_order_relaxed));
    PutAt<uint16_t>(Info, kInfoMaxDelay, Conn->MaxDelay);
    const uint8_t sf = Conn->StateFlags.load(std::memory_order_relaxed);
    PutAt<uint8_t>(Info, kInfoPathChange, (sf & QN_CONN_SF_PATH_CHANGE) != 0 ? 1 : 0);
    PutAt<uint8_t>(Info, kInfoShaperId, Conn->ShaperId);
    PutAt<uint8_t>(Info, kInfoProbeTimeout, Conn->ProbeTimeout.load(std::memory_order_relaxed));
    PutAt<uint8_t>(Info, kInfoNotifyTimeout, Conn->NotifyInterval.load(std::memory_order_relaxed));
    // Packet threads count with relaxed atomic adds: each counter is read the same way.
    QN_CONN_STATISTICS st;
    memcpy(&st, &Conn->Stats, sizeof(st));
    st.RxPackets = __atomic_load_n(&Conn->Stats.RxPackets, __ATOMIC_RELAXED);
    st.TxPackets = __atomic_load_n(&Conn->Stats.TxPackets, __ATOMIC_RELAXED);
    st.RxBytes = __atomic_load_n(&Conn->Stats.RxBytes, __ATOMIC_RELAXED);
    st.TxBytes = __atomic_load_n(&Conn->Stats.TxBytes, __ATOMIC_RELAXED);
    st.UserRxPackets = __atomic_load_n(&Conn->Stats.UserRxPackets, __ATOMIC_RELAXED);
    st.UserTxPackets = __atomic_load_n(&Conn->Stats.UserTxPackets, __ATOMIC_RELAXED);
    st.UserRxBytes = __atomic_load_n(&Conn->Stats.UserRxBytes, __ATOMIC_RELAXED);
    st.UserTxBytes = __atomic_load_n(&Conn->Stats.UserTxBytes, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < QN_CONN_DROP_MAX; i++)
        PutAt<uint32_t>(&st, kStatsDrops + 4 * i, Conn->PktDrop[i].load(std::memory_order_relaxed));
    PutAt<uint32_t>(&st, kStatsPmtuIgnored, Conn->PmtuIgnoredCnt.load(std::memory_order_relaxed));
    PutAt(Info, QN_IMC_CONN_INFO_STATS_OFFSET, st);
    QN_CONN_SLA_STATS sla;
    QN_SpinLock(&Conn->SlaLock);
    sla = Conn->SlaStats;
    QN_SpinUnlock(&Conn->SlaLock);
    PutAt(Info, QN_IMC_CONN_INFO_SLA_OFFSET, sla);
}

void PutAddr(QN_CONF_IP_MASK *Addr, bool V6, uint32_t Ip4, const uint8_t *Ip6)
{
    memset(Addr, 0, sizeof(*Addr));
    if (V6) {
        memcpy(&Addr->Ip6, Ip6, 16);
        Addr->IpType = 1;
    } else {
        Addr->Ip = ntohl(Ip4);
    }
}

// The LTT part of the live connection: its addresses and flags, then each engine tunnel (TCP
// tunnels first) with its state, tunnel id, engine, MTU, counters and SLA state, from where the
// dispatch dump of the connections reads them; the SLA states under the connection's SlaLock,
// under which the keepalive measures them.
void FillLtt(QN_CONN *Conn, QN_CONN_DUMP_VIEW *View)
{
    QN_ENG_LTT_CFG *ltt = Conn->LttSet;
    const uint32_t tcp = ltt->TcpTunNum;
    const uint32_t udp = ltt->UdpTunNum;
    uint32_t n = tcp + udp;
    if (n > QN_ENG_LTT_MAX_TOTAL)
        n = QN_ENG_LTT_MAX_TOTAL;
    const uint8_t sf = __atomic_load_n(&ltt->Flags, __ATOMIC_ACQUIRE);
    const bool v6 = (sf & QN_ENG_LTT_CFG_FLAG_IPV6) != 0;
    QN_IMC_CONN_LTT_INFO &h = View->Ltt;
    PutAddr(&h.SrcIp, v6, ltt->LocalIp4, ltt->LocalIp6);
    PutAddr(&h.DstIp, v6, ltt->PeerIp4, ltt->PeerIp6);
    h.Flags =
        static_cast<uint8_t>(((sf & QN_ENG_LTT_CFG_FLAG_CREATING) != 0 ? kLttCreating : 0) |
                             ((sf & QN_ENG_LTT_CFG_FLAG_MAXTXMODE) != 0 ? kLttMaxTxMode : 0) | (v6 ? kLttIpv6 : 0));
    h.TcpTunNum = static_cast<uint8_t>(tcp);
    h.UdpTunNum = static_cast<uint8_t>(udp);
    const uint16_t mtu = __atomic_load_n(&ltt->Mtu, __ATOMIC_RELAXED);
    QN_CONN_LTT_COUNTERS *ct = QN_ConnLttCounters(ltt);
    View->Entries.resize(n);
    for (uint32_t t = 0; t < n; t++) {
        const QN_LTT_TUN_INFO &en = ltt->Entry[t];
        QN_IMC_CONN_LTT_ENTRY_INFO &x = View->Entries[t];
        memset(&x, 0, sizeof(x));
        const uint8_t f = __atomic_load_n(&en.Flags, __ATOMIC_RELAXED);
        x.State = static_cast<int32_t>(f & QN_ENG_LTT_STATE_MASK);
        x.EngineId = en.EngineId;
        x.Flags = static_cast<uint8_t>(((f & QN_LTT_TUN_FLAG_MASTER) != 0 ? kLttEntryMaster : 0) |
                                       ((f & QN_LTT_TUN_FLAG_RTO) != 0 ? kLttEntryRto : 0));
        x.EffectiveMtu = en.EffectiveMtu != 0 ? en.EffectiveMtu : mtu;
        x.SrcPort = en.SrcPort;
        x.DstPort = en.DstPort;
        x.LttTid = en.LttTid;
        const QN_CONN_LTT_COUNTERS &c = ct[t];
        const uint64_t counters[8] = {
            __atomic_load_n(&c.RxPackets, __ATOMIC_RELAXED),     __atomic_load_n(&c.TxPackets, __ATOMIC_RELAXED),
            __atomic_load_n(&c.RxBytes, __ATOMIC_RELAXED),       __atomic_load_n(&c.TxBytes, __ATOMIC_RELAXED),
            __atomic_load_n(&c.RxCtrlPackets, __ATOMIC_RELAXED), __atomic_load_n(&c.TxCtrlPackets, __ATOMIC_RELAXED),
            __atomic_load_n(&c.RxCtrlBytes, __ATOMIC_RELAXED),   __atomic_load_n(&c.TxCtrlBytes, __ATOMIC_RELAXED)};
        for (uint32_t i = 0; i < 4; i++) {
            PutAt(&x, kLttEntryCounters + 8 * i, counters[i]);
            PutAt(&x, kLttEntryCtrlCounters + 8 * i, counters[4 + i]);
        }
    }
    QN_SpinLock(&Conn->SlaLock);
    for (uint32_t t = 0; t < n; t++)
        PutAt(&View->Entries[t], QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET, ct[t].Sla);
    QN_SpinUnlock(&Conn->SlaLock);
}

} // namespace

void QN_ConnWalk(const std::function<bool(const QN_CONN_DUMP_VIEW &)> &Fn)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    for (const ConnEntry &e : g_ConnList) {
        QN_CONN_DUMP_VIEW v;
        memset(&v.Info, 0, sizeof(v.Info));
        memset(&v.Ltt, 0, sizeof(v.Ltt));
        FillLiveState(e.Conn, &v.Info);
        v.Info.Config = e.Conf;
        const QN_ENG_LTT_CFG *ltt = e.Conn->LttSet;
        v.HasLtt = ltt != nullptr && static_cast<uint32_t>(ltt->TcpTunNum) + ltt->UdpTunNum != 0;
        if (v.HasLtt)
            FillLtt(e.Conn, &v);
        if (!Fn(v))
            break;
    }
}

uint32_t QN_ConnNumGet(void)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    return static_cast<uint32_t>(g_ConnList.size());
}

void QN_ConnGenerateTempIdTable(void)
{
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    for (const ConnEntry &e : g_ConnList)
        (void)QN_ConnTempIdTableAdd_NL(e.Conn->Id);
}

void QN_ConnDeleteAll(void)
{
    std::vector<std::pair<QN_CONN *, bool>> gone;
    {
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        while (!g_ConnList.empty()) {
            QN_CONN *c = g_ConnList.back().Conn;
            // A slave shares its master's engine tunnels: only the master frees them.
            const bool master = !QN_ConnIsDupConn_NL(c) || QN_ConnIsMaster(c);
            Isolate_NL(c, master);
            gone.push_back({c, master});
        }
    }
    if (gone.empty())
        return;
    for (auto &g : gone)
        _QN_ConnReleaseSingle_NL(g.first);
    QN_SynchronizeRcu();
    for (auto &g : gone)
        QN_ConnTimersRelease(g.first);
    for (auto &g : gone) {
        if (g.second && QN_ConnModeOf(g.first) == QN_CONN_MODE_RAW)
            QN_ConnRawCntDec();
        if (g.second)
            _QN_ConnFree_NL(g.first, nullptr);
        else
            _QN_ConnFree_NL(nullptr, g.first);
    }
}

void QN_ConnTestSeed(uint32_t Count, uint8_t Tcp, uint8_t Udp)
{
    QN_ConnDeleteAll();
    for (uint32_t i = 0; i < Count; i++) {
        QN_CONF_CONN conf;
        memset(&conf, 0, sizeof(conf));
        conf.IdWord = QN_ConfConnIdWord(i + 1, 0, 0); // label i + 1, VNI 0, net id 0
        conf.TcpTunNum = Tcp;
        conf.UdpTunNum = Udp;
        QN_CONN *m = nullptr;
        QN_CONN *s = nullptr;
        if (_QN_ConnAlloc_NL(&m, &s, &conf, false) != 0)
            return;
        std::lock_guard<std::mutex> guard(g_ConnRcuLock);
        Publish_NL(m, &conf, false);
    }
}

int QN_ConnTestSeedOne(uint32_t ConnId, uint8_t WanId)
{
    QN_CONF_CONN conf;
    memset(&conf, 0, sizeof(conf));
    conf.IdWord = ConnId;
    conf.WanId = WanId;
    QN_CONN *m = nullptr;
    QN_CONN *s = nullptr;
    int ret = _QN_ConnAlloc_NL(&m, &s, &conf, false);
    if (ret != 0)
        return ret;
    m->WanId = WanId;
    std::lock_guard<std::mutex> guard(g_ConnRcuLock);
    if (FindEntry_NL(ConnId) != nullptr) {
        _QN_ConnFree_NL(m, s);
        return QN_ERR_QNCONN_EXISTED;
    }
    Publish_NL(m, &conf, false);
    return 0;
}
