// Connection, link and crypto events to the agent.
#include "qnconn/conn/qn_conn_event.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_notify.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_log.h"

namespace {

// Each sender first asks QN_ConnIsHABackup and returns 0 without sending on a backup device.
// Otherwise it fills a record on the stack, or takes the caller's for a crypto SA, and passes it
// with its size to the notify path. The backup answer comes from a callback held here, the one
// piece of state the senders share; until one is registered, the device counts as no backup and
// events go out.
std::atomic<QN_CONN_HA_BACKUP_FUNC> s_HaBackupFunc{nullptr};

} // namespace

void QN_ConnHaBackupFuncSet(QN_CONN_HA_BACKUP_FUNC Func)
{
    s_HaBackupFunc.store(Func, std::memory_order_release);
}

bool QN_ConnIsHABackup(void)
{
    // Acquire pairs with the setter's release store. One load into a local keeps the null test and
    // the call on the same pointer.
    QN_CONN_HA_BACKUP_FUNC f = s_HaBackupFunc.load(std::memory_order_acquire);
    return f != nullptr && f() != 0;
}

namespace {

void StateNotifyHead(QN_CON_STATE_NOTIFY *N, uint32_t Id, uint8_t Type, uint8_t SubType, uint32_t Value,
                     uint32_t SessionId)
{
    // Clears unset fields too, since the whole record is handed on by size. It also means callers
    // must add their own fields after this call, not before.
    memset(N, 0, sizeof(*N));
    N->Type = Type;
    N->SubType = SubType;
    N->Id = Id;
    N->Value = Value;
    N->SessionId = SessionId;
}

} // namespace

int QN_ConnGenlStateNotify(uint32_t Id, uint8_t Type, uint8_t SubType, uint32_t Value, uint32_t SessionId,
                           uint32_t BuddyId)
{
    if (QN_ConnIsHABackup())
        return 0;
    QN_CON_STATE_NOTIFY n;
    StateNotifyHead(&n, Id, Type, SubType, Value, SessionId);
    n.BuddyId = BuddyId;
    return QN_DpNotify(QN_DISPATCH_MOD_QNCONN, QN_CONN_NOTIFY_TYPE_STATE, &n, sizeof(n));
}

int QN_ConnTransStateNotify(uint32_t Id, uint8_t Type, uint8_t SubType, uint32_t Value, uint32_t SessionId, bool IsIpv6,
                            const uint8_t *LocalIp, const uint8_t *PeerIp, uint16_t LocalPort, uint16_t PeerPort,
                            uint32_t PolicyId)
{
    if (QN_ConnIsHABackup())
        return 0;
    QN_CON_STATE_NOTIFY n;
    StateNotifyHead(&n, Id, Type, SubType, Value, SessionId);
    n.ConnMode = QN_CONN_MODE_TRANSPARENT;
    if (IsIpv6) {
        n.Flags = QN_CON_STATE_NOTIFY_IPV6_LTT;
        memcpy(n.SrcIp.V6, LocalIp, 16);
        memcpy(n.DstIp.V6, PeerIp, 16);
    } else {
        uint32_t a, b;
        // Copied because a byte pointer promises no alignment for a 32-bit read. Bytes 1, 2, 3, 4
        // become 0x01020304 after ntohl.
        memcpy(&a, LocalIp, 4);
        memcpy(&b, PeerIp, 4);
        n.SrcIp.V4 = ntohl(a);
        n.DstIp.V4 = ntohl(b);
    }
    n.SrcPort = LocalPort;
    n.DstPort = PeerPort;
    n.PolicyId = PolicyId;
    return QN_DpNotify(QN_DISPATCH_MOD_QNCONN, QN_CONN_NOTIFY_TYPE_STATE, &n, sizeof(n));
}

int QN_ConnGenlPmtuIgnoredNotify(uint32_t Id, uint32_t Value)
{
    if (QN_ConnIsHABackup())
        return 0;
    QN_CON_STATE_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = QNC_NOTIFY_LTT_PMTU_IGNORED;
    n.Id = Id;
    n.Value = Value;
    // Fixed ones, not a tunnel's own addresses, ports or protocol; SubType and SessionId stay 0
    // from the memset.
    n.SrcIp.V4 = 1;
    n.DstIp.V4 = 1;
    n.SrcPort = 1;
    n.DstPort = 1;
    n.IpProtocol = 1;
    return QN_DpNotify(QN_DISPATCH_MOD_QNCONN, QN_CONN_NOTIFY_TYPE_STATE, &n, sizeof(n));
}

int QN_ConnCryptoSANotify(const QN_CON_CRYPTO_SA_NOTIFY *Notify)
{
    // Tested before Notify is touched; past this point it must not be null, as the log line reads
    // it.
    if (QN_ConnIsHABackup())
        return 0;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
           "crypto SA notify: conn=%u buddy=%u suite=%u cipher key %u bytes, hmac key %u bytes\n", Notify->ConnId,
           Notify->BuddyConnId, Notify->CryptoSuite, Notify->CipherKeyLen, Notify->HmacKeyLen);
    return QN_DpNotifyRoot(QN_DISPATCH_MOD_QNCONN, QN_CONN_NOTIFY_TYPE_CRYPTO_SA, Notify, sizeof(*Notify));
}
