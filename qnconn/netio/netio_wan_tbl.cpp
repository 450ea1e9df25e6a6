// The WAN table: RCU-published entries replaced whole on every change; writers serialised by a
// spin lock held only around the slot swap. Readers take no lock and allocate nothing.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "qnconn/base/dp_settings.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_conf_convert.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

#define WAN_ERR(...) QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

constexpr uint8_t kFlagExclusive = 0x01, kFlagPersistent = 0x02, kFlagBackup = 0x04, kFlagMultiSubIf = 0x08;
constexpr uint8_t kBitOrch = 0x10, kBitSysRoute = 0x40, kBitMinUsage = 0x80;

const char *const gs_WanTypeStr[] = {"none", "eth", "mpls", "adsl", "lte", "mobile", "dedicated", "ipsec"};

struct WanEntry {
    uint16_t IfId;
    QN_CONF_WAN_COMMON CommConf; // WanId unused (the slot index); IPv4 in network order
    QN_RULE_OFFLOAD_INFO RuleOffload;
    QN_RCU_HEAD RcuHead;
    // The sub-interface table stays empty in this system (no operation adds one), so an entry
    // keeps no storage for it and every sub-interface lookup answers -2.
};

WanEntry *gs_WanTbl[QN_NETIO_TBL_SIZE];
std::atomic<uint8_t> gs_WanTblMaxId{0};
QN_SPINLOCK_T gs_WanTblLock;
std::atomic<bool> gs_LockReady{false};

bool BadId(uint32_t WanId)
{
    return WanId == 0 || WanId >= QN_NETIO_TBL_SIZE;
}

WanEntry *Slot(uint32_t WanId)
{
    return QN_RcuDereference(gs_WanTbl[WanId]);
}

void _QN_WanEntryFreeRcuCb(QN_RCU_HEAD *Head)
{
    QN_NetIoMemFree(reinterpret_cast<WanEntry *>(reinterpret_cast<char *>(Head) - offsetof(WanEntry, RcuHead)));
}

uint8_t _QN_WanTblGetMaxId(void)
{
    for (int i = QN_NETIO_TBL_SIZE - 1; i >= 1; i--)
        if (gs_WanTbl[i] != nullptr)
            return static_cast<uint8_t>(i);
    return 0;
}

const char *_QN_WanGetTypeStr(uint8_t Type)
{
    return Type < 8 ? gs_WanTypeStr[Type] : "null";
}

int _QN_WanConfCheck(const QN_CONF_WAN *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    if (Conf->CommConf.WanId >= QN_NETIO_TBL_SIZE) {
        WAN_ERR("_QN_WanConfCheck failed, invalid parameter(wanid: %u BindMac: %u)\n", Conf->CommConf.WanId,
                (Conf->CommConf.TypeBits >> 5) & 1U);
        return -EINVAL;
    }
    if (!QN_NetIoUpcalls()->IsShaperExist(Conf->CommConf.ShaperId)) {
        WAN_ERR("the shaper(%u) not exist(wanid: %u).\n", Conf->CommConf.ShaperId, Conf->CommConf.WanId);
        return -QN_ERR_SHAPER_NOT_FOUND;
    }
    return 0;
}

// Only the fields the WAN keeps; IPv4 addresses to network order.
void _QN_WanCommConfUpdate(WanEntry *E, const QN_CONF_WAN_COMMON *C)
{
    QN_CONF_WAN_COMMON &d = E->CommConf;
    memset(&d, 0, sizeof(d));
    d.ShaperId = C->ShaperId;
    d.Priority = C->Priority;
    d.TypeBits = static_cast<uint8_t>(C->TypeBits & (0x0F | kBitOrch | kBitSysRoute | kBitMinUsage));
    d.Flags = static_cast<uint8_t>(C->Flags & (kFlagExclusive | kFlagPersistent | kFlagBackup | kFlagMultiSubIf));
    d.MtuReserveSpace = C->MtuReserveSpace;
    d.MasterIpMask = C->MasterIpMask;
    d.MasterIp = htonl(C->MasterIp);
    d.GwIp = htonl(C->GwIp);
    d.CtrlFlowGwIp = htonl(C->CtrlFlowGwIp != 0 ? C->CtrlFlowGwIp : C->GwIp);
    d.DnsIp[0] = htonl(C->DnsIp[0]);
    d.DnsIp[1] = htonl(C->DnsIp[1]);
    d.MasterIp6Mask = C->MasterIp6Mask;
    d.MasterIp6 = C->MasterIp6;
    d.GwIp6 = C->GwIp6;
    static const QN_IN6_ADDR kZero = {};
    d.CtrlFlowGwIp6 = memcmp(&C->CtrlFlowGwIp6, &kZero, 16) != 0 ? C->CtrlFlowGwIp6 : C->GwIp6;
    d.DnsIp6[0] = C->DnsIp6[0];
    d.DnsIp6[1] = C->DnsIp6[1];
}

int _QN_WanSaveEntryToConf_RCU(uint8_t WanId, const WanEntry *E, QN_CONF_WAN *Out)
{
    memset(Out, 0, sizeof(*Out));
    Out->CommConf = E->CommConf;
    Out->CommConf.WanId = WanId;
    Out->CommConf.VpnId = 0;
    Out->CommConf.MasterIp = ntohl(E->CommConf.MasterIp);
    Out->CommConf.GwIp = ntohl(E->CommConf.GwIp);
    Out->CommConf.CtrlFlowGwIp = ntohl(E->CommConf.CtrlFlowGwIp);
    Out->CommConf.DnsIp[0] = ntohl(E->CommConf.DnsIp[0]);
    Out->CommConf.DnsIp[1] = ntohl(E->CommConf.DnsIp[1]);
    snprintf(Out->PhyIfName, sizeof(Out->PhyIfName), "null");
    if (E->IfId != 0) {
        int ret = QN_IfGetName(E->IfId, Out->PhyIfName, sizeof(Out->PhyIfName));
        if (ret != 0)
            return ret;
    }
    QN_STATS_NETIO st[QN_CONF_WAN_STATS_PRIORITY + QN_CONF_WAN_PRIORITY_NUM] = {};
    QN_NetIoUpcalls()->ShaperGetStats(E->CommConf.ShaperId, &st[QN_CONF_WAN_STATS_OWN]);
    QN_NetIoUpcalls()->ShaperGetLeasedStats(E->CommConf.ShaperId, &st[QN_CONF_WAN_STATS_LEASED]);
    QN_NetIoUpcalls()->ShaperGetPriStats(E->CommConf.ShaperId, &st[QN_CONF_WAN_STATS_PRIORITY]);
    for (uint32_t b = 0; b < sizeof(st) / sizeof(st[0]); b++)
        QN_ConfWanSetStats(Out, b, &st[b]);
    return 0;
}

int _QN_WanGetEntry(uint8_t WanId, WanEntry *Out)
{
    if (BadId(WanId) || Out == nullptr)
        return -EINVAL;
    QN_RcuReadGuard rcu;
    WanEntry *e = Slot(WanId);
    if (e == nullptr)
        return -ENOENT;
    *Out = *e;
    return 0;
}

// Copies a field of an existing WAN: -22 bad id (logged with Msg), -2 absent.
template <typename F>
int Read(uint32_t WanId, bool LogBad, F Fn)
{
    if (BadId(WanId)) {
        if (LogBad)
            WAN_ERR("Invalid wanid(%u).\n", WanId);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    WanEntry *e = Slot(WanId);
    if (e == nullptr)
        return -ENOENT;
    return Fn(*e);
}

} // namespace

int QN_WanTblInit(void)
{
    if (!gs_LockReady.exchange(true))
        QN_SpinlockInit(&gs_WanTblLock);
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DEDICATED_LINE);
    return 0;
}

void QN_WanTblRelease(void)
{
    for (uint32_t i = 1; i < QN_NETIO_TBL_SIZE; i++)
        QN_WanDel(static_cast<uint8_t>(i), nullptr);
}

int QN_WanAdd(const QN_CONF_WAN *Conf, QN_CONF_ACK *Ack)
{
    if (Conf == nullptr)
        return -EINVAL;
    uint8_t wanId = Conf->CommConf.WanId;
    if (BadId(wanId)) {
        WAN_ERR("Invalid wanid(%u).\n", wanId);
        return -EINVAL;
    }
    int ret = _QN_WanConfCheck(Conf);
    if (ret != 0) {
        WAN_ERR("Check wan %u conf failed(ret = %d)\n", wanId, ret);
        return ret;
    }
    bool multi = (Conf->CommConf.Flags & kFlagMultiSubIf) != 0;
    char ifName[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(ifName, Conf->PhyIfName, QN_CONF_IF_NAME_LEN);
    int ifId = 0;
    if (!(multi && ifName[0] == '\0')) {
        ifId = QN_IfGetIfIdByName(ifName);
        if (ifId < 0) {
            WAN_ERR("QN_IfGetIfIdByName failed,ret: %d\n", ifId);
            return ifId;
        }
        QN_IF_ATTR attr = {};
        if (QN_IfGetAttrByIfId(static_cast<uint16_t>(ifId), &attr) == 0 && attr.WanId >= 1 &&
            attr.WanId < QN_NETIO_TBL_SIZE && attr.WanId != wanId)
            QN_WanDel(attr.WanId, nullptr);
    }
    QN_RULE_OFFLOAD_INFO offload = {};
    ret = QN_NetIoUpcalls()->RuleOffloadRevalidateByWanId(wanId, &offload);
    if (ret != 0) {
        WAN_ERR("Failed to revalidate rule offload for wan%u, ret:%d\n", wanId, ret);
        return ret;
    }
    WanEntry *e = static_cast<WanEntry *>(QN_NetIoMemZeroAllocAtomic(sizeof(WanEntry)));
    if (e == nullptr) {
        WAN_ERR("Alloc memory for wan failed.\n");
        return -ENOMEM;
    }
    if (ifId != 0) {
        ret = QN_IfSetWan(static_cast<uint16_t>(ifId), wanId);
        if (ret < 0) {
            WAN_ERR("Failed to set wanid %u for ifentry %u, ret = %d\n", wanId, ifId, ret);
            QN_NetIoMemFree(e);
            return ret;
        }
    }
    e->IfId = static_cast<uint16_t>(ifId);
    _QN_WanCommConfUpdate(e, &Conf->CommConf);
    e->RuleOffload = offload;

    QN_SpinLock(&gs_WanTblLock);
    WanEntry *old = gs_WanTbl[wanId];
    QN_RcuAssignPointer(gs_WanTbl[wanId], e);
    if (gs_WanTblMaxId.load(std::memory_order_relaxed) < wanId)
        gs_WanTblMaxId.store(wanId, std::memory_order_relaxed);
    QN_SpinUnlock(&gs_WanTblLock);
    QN_SynchronizeRcu();

    if (Ack != nullptr) {
        uint8_t flags = 0;
        if (old != nullptr)
            flags |= QN_CONF_ACK_IS_UPDATE;
        if (old != nullptr && (old->CommConf.Flags & kFlagPersistent) != 0)
            flags |= QN_CONF_ACK_OLD_PERSISTENT;
        if ((Conf->CommConf.Flags & kFlagPersistent) != 0)
            flags |= QN_CONF_ACK_NEW_PERSISTENT;
        Ack->Flags = flags;
    }
    if (old != nullptr) {
        if (old->IfId != e->IfId && old->IfId != 0) {
            int r = QN_IfUnsetWan(old->IfId);
            if (r < 0)
                QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Failed to unset wanid %u from ifentry %u, ret = %u.\n",
                       wanId, old->IfId, static_cast<unsigned>(r));
        }
        QN_NetIoMemFree(old);
    }
    QN_NetIoTblChanged(QN_NETIO_TBL_WAN, QN_NETIO_TBL_OP_ADD, wanId);
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "Wan %d(%s) add success.\n", wanId, ifName);
    return 0;
}

void QN_WanDel(uint8_t WanId, QN_CONF_ACK *Ack)
{
    if (BadId(WanId)) {
        WAN_ERR("Invalid wanid(%u).\n", WanId);
        return;
    }
    if (!gs_LockReady.load())
        return;
    QN_SpinLock(&gs_WanTblLock);
    WanEntry *e = gs_WanTbl[WanId];
    if (e == nullptr) {
        QN_SpinUnlock(&gs_WanTblLock);
        return;
    }
    QN_RcuAssignPointer(gs_WanTbl[WanId], static_cast<WanEntry *>(nullptr));
    if (gs_WanTblMaxId.load(std::memory_order_relaxed) == WanId)
        gs_WanTblMaxId.store(_QN_WanTblGetMaxId(), std::memory_order_relaxed);
    QN_SpinUnlock(&gs_WanTblLock);
    QN_SynchronizeRcu();
    if (Ack != nullptr && (e->CommConf.Flags & kFlagPersistent) != 0)
        Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
    QN_IF_ATTR attr = {};
    if (e->IfId != 0 && QN_IfGetAttrByIfId(e->IfId, &attr) == 0 && attr.WanId == WanId) {
        QN_IfUnsetWan(e->IfId);
        if (Ack != nullptr)
            QN_IfGetName(e->IfId, Ack->PhyIfName, sizeof(Ack->PhyIfName));
    }
    QN_NetIoMemFree(e);
    QN_NetIoTblChanged(QN_NETIO_TBL_WAN, QN_NETIO_TBL_OP_DEL, WanId);
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "Wan %d delete.\n", WanId);
}

int QN_WanIpConf(const QN_CONF_WAN_IP *Rec)
{
    (void)Rec;
    return 0;
}

int _QN_NetIoWanTblRevalidate(uint16_t WanId)
{
    if (BadId(WanId)) {
        WAN_ERR("Invalid parameter, wanid = %u.\n", WanId);
        return -EINVAL;
    }
    QN_RULE_OFFLOAD_INFO info = {};
    int ret = QN_NetIoUpcalls()->RuleOffloadRevalidateByWanId(WanId, &info);
    if (ret != 0) {
        WAN_ERR("QN_RuleOffloadRevalidateByWanId failed, ret:%d\n", ret);
        return ret;
    }
    WanEntry *n = static_cast<WanEntry *>(QN_NetIoMemZeroAllocAtomic(sizeof(WanEntry)));
    if (n == nullptr) {
        WAN_ERR("Alloc memory for wan failed.\n");
        return -ENOMEM;
    }
    QN_SpinLock(&gs_WanTblLock);
    WanEntry *old = gs_WanTbl[WanId];
    if (old != nullptr) {
        *n = *old;
        n->RuleOffload = info;
        QN_RcuAssignPointer(gs_WanTbl[WanId], n);
    }
    QN_SpinUnlock(&gs_WanTblLock);
    if (old == nullptr) {
        QN_NetIoMemFree(n);
        return -ENOENT;
    }
    QN_CallRcu(&old->RcuHead, _QN_WanEntryFreeRcuCb); // inside the walk's read section
    return 0;
}

int QN_NetIoWanTblRevalidate(void)
{
    uint8_t maxId = gs_WanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        QN_RcuReadGuard rcu;
        if (Slot(id) == nullptr)
            continue;
        int ret = _QN_NetIoWanTblRevalidate(static_cast<uint16_t>(id));
        if (ret != 0) {
            WAN_ERR("Failed to revalidate rule offload for wan%u, ret = %d\n", id, ret);
            return ret;
        }
    }
    return 0;
}

int QN_WanIsExist(uint8_t WanId)
{
    int ret = Read(WanId, true, [](const WanEntry &) { return 1; });
    return ret == 1 ? 1 : 0;
}

int QN_WanGetTypeById(uint8_t WanId)
{
    if (BadId(WanId)) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Invalid wanid(%u).\n", WanId);
        return 0;
    }
    int ret = Read(WanId, false, [](const WanEntry &E) { return QN_ConfWanGetType(&E.CommConf); });
    return ret < 0 ? 0 : ret;
}

int QN_WanGetType(const char *Name, uint32_t *Type)
{
    for (uint32_t i = 0; Name != nullptr && i < 8; i++)
        if (strcasecmp(Name, gs_WanTypeStr[i]) == 0) {
            if (Type != nullptr)
                *Type = i;
            return 0;
        }
    return -ENOENT;
}

int QN_WanGetPhyIfId(uint8_t WanId, uint32_t VpnId)
{
    return Read(WanId, true, [&](const WanEntry &E) {
        if ((E.CommConf.Flags & kFlagMultiSubIf) != 0 && VpnId != 0)
            return -ENOENT; // no sub-interface in this system
        return E.IfId != 0 ? static_cast<int>(E.IfId) : -ENOENT;
    });
}

int QN_WanIsSupportRawMode(uint8_t WanId)
{
    int t = QN_WanGetTypeById(WanId);
    return t == WAN_TYPE_MPLS || t == WAN_TYPE_DEDICATED_LINE ? 1 : 0;
}

int QN_WanIsBridge(uint8_t WanId, uint32_t VpnId)
{
    int ifId = QN_WanGetPhyIfId(WanId, VpnId);
    if (ifId < 0) {
        WAN_ERR("QN_WanGetPhyIfId falied. WanId:%u, phyIfId:%d\n", WanId, ifId);
        return 0;
    }
    return QN_IfGetTypeByIfId(static_cast<uint16_t>(ifId)) == 3 ? 1 : 0;
}

namespace {

int FlagOf(uint32_t WanId, uint8_t Mask, bool TypeByte)
{
    int ret = Read(WanId, true, [&](const WanEntry &E) {
        return ((TypeByte ? E.CommConf.TypeBits : E.CommConf.Flags) & Mask) != 0 ? 1 : 0;
    });
    return ret == 1 ? 1 : 0;
}

} // namespace

bool QN_WanIsMinUsage(uint32_t WanId)
{
    return FlagOf(WanId, kBitMinUsage, true) == 1;
}

bool QN_WanIsBackup(uint32_t WanId)
{
    return FlagOf(WanId, kFlagBackup, false) == 1;
}

bool QN_WanIsExclusive(uint32_t WanId)
{
    return FlagOf(WanId, kFlagExclusive, false) == 1;
}

int QN_WanIsSupportMultiSubIf(uint32_t WanId)
{
    return FlagOf(WanId, kFlagMultiSubIf, false);
}

uint8_t QN_WanGetShaperId(uint32_t WanId)
{
    int ret = Read(WanId, true, [](const WanEntry &E) { return static_cast<int>(E.CommConf.ShaperId); });
    return ret < 0 ? 255 : static_cast<uint8_t>(ret);
}

int QN_IsShaperInUseByWan(uint8_t ShaperId)
{
    uint8_t maxId = gs_WanTblMaxId.load(std::memory_order_relaxed);
    QN_RcuReadGuard rcu;
    for (uint32_t id = 1; id <= maxId; id++) {
        WanEntry *e = Slot(id);
        if (e != nullptr && e->CommConf.ShaperId == ShaperId)
            return 1;
    }
    return 0;
}

int QN_WanGetGw(uint32_t VpnId, uint8_t WanId, int IsIpv6, void *Out)
{
    (void)VpnId;
    if (Out == nullptr)
        return -EINVAL;
    return Read(WanId, true, [&](const WanEntry &E) {
        if (IsIpv6)
            memcpy(Out, &E.CommConf.GwIp6, 16);
        else
            memcpy(Out, &E.CommConf.GwIp, 4);
        return 0;
    });
}

int QN_WanGetCtrlFlowGw(uint32_t VpnId, uint8_t WanId, int IsIpv6, void *Out)
{
    if (Out == nullptr)
        return -EINVAL;
    return Read(WanId, true, [&](const WanEntry &E) {
        if ((E.CommConf.Flags & kFlagMultiSubIf) != 0 && VpnId != 0)
            memset(Out, 0, IsIpv6 ? 16 : 4);
        else if (IsIpv6)
            memcpy(Out, &E.CommConf.CtrlFlowGwIp6, 16);
        else
            memcpy(Out, &E.CommConf.CtrlFlowGwIp, 4);
        return 0;
    });
}

namespace {

// The WAN's interface for the VPN, then an address lookup on it.
int ViaInterface(uint32_t VpnId, uint8_t WanId, int IpType, void *Out, int (*Lookup)(uint16_t, int, void *))
{
    if (BadId(WanId) || Out == nullptr) {
        WAN_ERR("Invalid parameter, vpnid = %u wanid = %u.\n", VpnId, WanId);
        return -EINVAL;
    }
    int ifId = QN_WanGetPhyIfId(WanId, VpnId);
    if (ifId < 1)
        return -ENOENT;
    return Lookup(static_cast<uint16_t>(ifId), IpType, Out);
}

} // namespace

int QN_WanGetLocalIp(uint32_t VpnId, uint8_t WanId, int IpType, void *Out)
{
    return ViaInterface(VpnId, WanId, IpType, Out, QN_IfGetLocalIpByIfId);
}

int QN_WanGetSnat(uint32_t VpnId, uint8_t WanId, int IpType, void *Out)
{
    return ViaInterface(VpnId, WanId, IpType, Out, QN_IfGetSnatIpByIfId);
}

int QN_WanGetLocalBroadcastIp(uint8_t WanId, uint32_t *Out)
{
    int ifId = QN_WanGetPhyIfId(WanId, 0);
    if (ifId < 1)
        return ifId < 0 ? ifId : -ENOENT;
    return QN_IfGetLocalBroadcastIpByIfId(static_cast<uint16_t>(ifId), Out);
}

int QN_WanSetLocalIp(uint8_t WanId, int IpVersion, const void *Ip, uint8_t PrefixLen)
{
    int ifId = QN_WanGetPhyIfId(WanId, 0);
    if (ifId < 1)
        return ifId < 0 ? ifId : -ENOENT;
    return QN_IfSetLocalIpByIfId(static_cast<uint16_t>(ifId), IpVersion, Ip, PrefixLen);
}

int QN_WanSetLocalMask(uint8_t WanId, int IpVersion, uint8_t PrefixLen)
{
    int ifId = QN_WanGetPhyIfId(WanId, 0);
    if (ifId < 1)
        return ifId < 0 ? ifId : -ENOENT;
    return QN_IfSetLocalMaskByIfId(static_cast<uint16_t>(ifId), IpVersion, PrefixLen);
}

int QN_WanGetMtuReserve(uint8_t WanId, uint16_t *Out)
{
    if (Out == nullptr)
        return -EINVAL;
    return Read(WanId, true, [&](const WanEntry &E) {
        *Out = E.CommConf.MtuReserveSpace;
        return 0;
    });
}

void QN_WanGetDns(uint8_t WanId, int IsIpv6, void *Out1, void *Out2)
{
    if (Out1 == nullptr || Out2 == nullptr)
        return;
    Read(WanId, true, [&](const WanEntry &E) {
        if (IsIpv6) {
            memcpy(Out1, &E.CommConf.DnsIp6[0], 16);
            memcpy(Out2, &E.CommConf.DnsIp6[1], 16);
        } else {
            memcpy(Out1, &E.CommConf.DnsIp[0], 4);
            memcpy(Out2, &E.CommConf.DnsIp[1], 4);
        }
        return 0;
    });
}

int QN_WanVpnIdCheck(uint8_t WanId, uint32_t VpnId)
{
    int ret = Read(WanId, true, [&](const WanEntry &E) {
        if ((E.CommConf.Flags & kFlagMultiSubIf) != 0 && VpnId != 0)
            return 0;
        return E.IfId != 0 && QN_IfPhyVpnIdCheck(E.IfId, VpnId) ? 1 : 0;
    });
    return ret == 1 ? 1 : 0;
}

int QN_WanGetRuleOffloadById(uint8_t WanId, QN_RULE_OFFLOAD_INFO *Out)
{
    if (Out == nullptr)
        return -EINVAL;
    return Read(WanId, true, [&](const WanEntry &E) {
        *Out = E.RuleOffload;
        return 0;
    });
}

uint16_t QN_WanLanGetSmallestMtu(uint32_t VpnId, uint8_t WanId)
{
    uint16_t mtu = 1500;
    int ret = QN_NetIoGetIfMtu(VpnId, WanId, 2, &mtu, 0);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG, "QN_NetIoGetIfMtu failed, WanId=%d, VpnId=%d, ret=%d\n", WanId,
               VpnId, ret);
        mtu = 1500;
    }
    uint16_t lan = QN_IfGetLanSmallMtu(0);
    if (lan != 0 && lan < mtu)
        mtu = lan;
    uint16_t reserve = 0;
    if (QN_WanGetMtuReserve(WanId, &reserve) != 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG,
               "QN_WanGetMtuReserve get wan %d (vpn %d)failed, use mtuReserve as 0\n", WanId, VpnId);
        reserve = 0;
    }
    // A reserve at or above the MTU leaves nothing: never wrap into a huge unit.
    return reserve >= mtu ? 0 : static_cast<uint16_t>(mtu - reserve);
}

int QN_WanTblGetIdFromOffset(uint8_t From)
{
    uint8_t maxId = gs_WanTblMaxId.load(std::memory_order_relaxed);
    QN_RcuReadGuard rcu;
    for (uint32_t id = From == 0 ? 1 : From; id <= maxId && id < QN_NETIO_TBL_SIZE; id++)
        if (Slot(id) != nullptr)
            return static_cast<int>(id);
    return -ENOENT;
}

void QN_WanGetWanIdsAll(uint16_t *List)
{
    if (List == nullptr)
        return;
    uint8_t maxId = gs_WanTblMaxId.load(std::memory_order_relaxed);
    QN_RcuReadGuard rcu;
    for (uint32_t id = 1; id <= maxId && id < QN_NETIO_TBL_SIZE; id++)
        if (Slot(id) != nullptr && List[0] < QN_NETIO_TBL_SIZE - 1)
            List[1 + List[0]++] = static_cast<uint16_t>(id);
}

int QN_WanGetWanConfById(uint8_t WanId, QN_CONF_WAN *Out)
{
    if (Out == nullptr)
        return -EINVAL;
    return Read(WanId, true, [&](const WanEntry &E) {
        _QN_WanSaveEntryToConf_RCU(WanId, &E, Out);
        return 0;
    });
}

int QN_WanGetWanConfByName(const char *IfName, QN_CONF_WAN *Out)
{
    if (IfName == nullptr || Out == nullptr) {
        WAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    uint8_t maxId = gs_WanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        QN_RcuReadGuard rcu;
        WanEntry *e = Slot(id);
        if (e == nullptr || e->IfId == 0)
            continue;
        char name[QN_CONF_IF_NAME_LEN] = {};
        if (QN_IfGetName(e->IfId, name, sizeof(name)) == 0 && strncmp(name, IfName, QN_CONF_IF_NAME_LEN) == 0) {
            _QN_WanSaveEntryToConf_RCU(static_cast<uint8_t>(id), e, Out);
            return 0;
        }
    }
    return -ENOENT;
}

int QN_WanGetWanConfAll(QN_FLEXIBLE_MSG *Reply)
{
    if (Reply == nullptr) {
        WAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    uint8_t maxId = gs_WanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        QN_CONF_WAN rec;
        if (QN_WanGetWanConfById(static_cast<uint8_t>(id), &rec) != 0)
            continue;
        int ret = QN_ImcSafeSetReplyPayload(Reply, &rec, sizeof(rec));
        if (ret < 0) {
            WAN_ERR("QN_ImcSafeSetReplyPayload failed(ret: %d)\n", ret);
            return ret;
        }
    }
    return 0;
}

void QN_WanShapingBypassPacketToken(uint8_t WanId, uint8_t Priority, uint8_t Direction, uint32_t Tokens)
{
    if (BadId(WanId)) {
        WAN_ERR("Invalid wanid(%u).\n", WanId);
        return;
    }
    uint8_t shaper = QN_WanGetShaperId(WanId);
    if (shaper == 255)
        return;
    QN_NetIoUpcalls()->ShaperBypassPacketToken(shaper, Priority, Direction, Tokens);
}

namespace {

int WanCmd(const char *Text, uint32_t Len, bool Add)
{
    if (Text == nullptr) {
        WAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    QN_CONF_WAN conf = {};
    int ret = QN_NetIoWanTblCmdToConf(Text, Len, &conf);
    if (ret != 0) {
        WAN_ERR("QN_NetIoWanTblCmdToConf failed, ret: %d\n", ret);
        return ret;
    }
    if (!Add) {
        if (conf.CommConf.WanId != 0)
            QN_WanDel(conf.CommConf.WanId, nullptr);
        return ret;
    }
    ret = QN_WanAdd(&conf, nullptr);
    if (ret != 0)
        WAN_ERR("WanTblAddCmd failed, ret: %d\n", ret);
    return ret;
}

void Ip4Text(uint32_t NetOrder, char *Buf, size_t Size)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&NetOrder);
    snprintf(Buf, Size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

} // namespace

int QN_WanTblAddCmd(const char *Text, uint32_t Len)
{
    return WanCmd(Text, Len, true);
}

int QN_WanTblDelCmd(const char *Text, uint32_t Len)
{
    return WanCmd(Text, Len, false);
}

int QN_WanTblGetEntryCmd(uint8_t WanId, QN_NETIO_PRINT_FUNC Print, void *Ctx)
{
    if (Print == nullptr) {
        WAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    WanEntry e;
    int ret = _QN_WanGetEntry(WanId, &e);
    if (ret != 0)
        return ret;
    const QN_CONF_WAN_COMMON &c = e.CommConf;
    unsigned id = WanId;
    char name[QN_CONF_IF_NAME_LEN] = "null";
    if (e.IfId == 0 || QN_IfGetName(e.IfId, name, sizeof(name)) != 0)
        snprintf(name, sizeof(name), "null");
    uint8_t type = QN_ConfWanGetType(&c);
    Print(Ctx, "Wan {%u}\n", id);
    Print(Ctx, "**Config**\n");
    Print(Ctx, "{%u} Name: %s\n", id, name);
    Print(Ctx, "{%u} Type: %u(%s)\n", id, type, _QN_WanGetTypeStr(type));
    Print(Ctx, "{%u} ShaperId: %u\n", id, c.ShaperId);
    Print(Ctx, "{%u} Priority: %u\n", id, c.Priority);
    Print(Ctx, "{%u} Orch: %u\n", id, (c.TypeBits >> 4) & 1U);
    Print(Ctx, "{%u} MinUsage: %u\n", id, (c.TypeBits >> 7) & 1U);
    Print(Ctx, "{%u} Exclusive: %u\n", id, c.Flags & 1U);
    Print(Ctx, "{%u} BackupFlag: %u\n", id, (c.Flags >> 2) & 1U);
    Print(Ctx, "{%u} SysRoute: %u\n", id, (c.TypeBits >> 6) & 1U);
    Print(Ctx, "{%u} Persistent: %u\n", id, (c.Flags >> 1) & 1U);
    Print(Ctx, "{%u} MtuReserveSpace: %u\n", id, c.MtuReserveSpace);
    Print(Ctx, "{%u} MultiSubInterface: %u\n", id, (c.Flags >> 3) & 1U);
    char a[64], b[64];
    Ip4Text(c.MasterIp, a, sizeof(a));
    Print(Ctx, "{%u} MasterIp/Mask: %s/%u\n", id, a, c.MasterIpMask);
    QN_SafeStrFormatIp6Addr(a, sizeof(a), &c.MasterIp6);
    Print(Ctx, "{%u} MasterIp6/Mask: %s/%u\n", id, a, c.MasterIp6Mask);
    Ip4Text(c.ProxyIp, a, sizeof(a));
    Print(Ctx, "{%u} ProxyIp/Mask: %s/%u\n", id, a, c.ProxyIpMask);
    QN_SafeStrFormatIp6Addr(a, sizeof(a), &c.ProxyIp6);
    Print(Ctx, "{%u} ProxyIp6/Mask: %s/%u\n", id, a, c.ProxyIp6Mask);
    Ip4Text(c.GwIp, a, sizeof(a));
    Print(Ctx, "{%u} GatewayIp: %s\n", id, a);
    Ip4Text(c.CtrlFlowGwIp, a, sizeof(a));
    Print(Ctx, "{%u} CtrlFlowGatewayIp: %s\n", id, a);
    QN_SafeStrFormatIp6Addr(a, sizeof(a), &c.GwIp6);
    Print(Ctx, "{%u} GatewayIp6: %s\n", id, a);
    QN_SafeStrFormatIp6Addr(a, sizeof(a), &c.CtrlFlowGwIp6);
    Print(Ctx, "{%u} CtrlFlowGatewayIp6: %s\n", id, a);
    Ip4Text(c.BridgeIntfIp, a, sizeof(a));
    Print(Ctx, "{%u} BridgeIntfIp: %s\n", id, a);
    QN_SafeStrFormatIp6Addr(a, sizeof(a), &c.BridgeIntfIp6);
    Print(Ctx, "{%u} BridgeIntfIp6: %s\n", id, a);
    char dns[128] = "";
    Ip4Text(c.DnsIp[0], a, sizeof(a));
    Ip4Text(c.DnsIp[1], b, sizeof(b));
    if (c.DnsIp[0] != 0 && c.DnsIp[1] != 0)
        snprintf(dns, sizeof(dns), "%s,%s", a, b);
    else if (c.DnsIp[0] != 0)
        snprintf(dns, sizeof(dns), "%s", a);
    else if (c.DnsIp[1] == 0)
        snprintf(dns, sizeof(dns), "null");
    Print(Ctx, "{%u} DnsIp: %s\n", id, dns);
    static const QN_IN6_ADDR kZero = {};
    bool d0 = memcmp(&c.DnsIp6[0], &kZero, 16) != 0, d1 = memcmp(&c.DnsIp6[1], &kZero, 16) != 0;
    QN_SafeStrFormatIp6Addr(a, sizeof(a), &c.DnsIp6[0]);
    QN_SafeStrFormatIp6Addr(b, sizeof(b), &c.DnsIp6[1]);
    if (d0 && d1)
        snprintf(dns, sizeof(dns), "%s,%s", a, b);
    else if (d0)
        snprintf(dns, sizeof(dns), "%s", a);
    else
        snprintf(dns, sizeof(dns), "%s", d1 ? "" : "null");
    Print(Ctx, "{%u} DnsIp6: %s\n", id, dns);
    Print(Ctx, "{%u} BindMac: %u\n", id, (c.TypeBits >> 5) & 1U);
    Print(Ctx, "{%u} ProxyMac: %02X:%02X:%02X:%02X:%02X:%02X\n", id, c.ProxyMac[0], c.ProxyMac[1], c.ProxyMac[2],
          c.ProxyMac[3], c.ProxyMac[4], c.ProxyMac[5]);
    Print(Ctx, "{%u} GatewayMac: %02X:%02X:%02X:%02X:%02X:%02X\n", id, c.GwMac[0], c.GwMac[1], c.GwMac[2], c.GwMac[3],
          c.GwMac[4], c.GwMac[5]);
    for (uint32_t i = 0; i < e.RuleOffload.Num && i < 1; i++)
        Print(Ctx, "{%u} RuleOffload[%u]: %u\n", id, i, e.RuleOffload.Entry[i].RuleId);
    QN_STATS_NETIO st = {};
    if (QN_NetIoUpcalls()->ShaperGetStatsPerCpu(c.ShaperId, &st) != 0)
        memset(&st, 0, sizeof(st));
    Print(Ctx, "**Statistics**\n");
    Print(Ctx, "{%u} PktsInCnt: %llu\n", id, static_cast<unsigned long long>(st.PktsInCnt));
    Print(Ctx, "{%u} PktsOutCnt: %llu\n", id, static_cast<unsigned long long>(st.PktsOutCnt));
    Print(Ctx, "{%u} BytesInCnt: %llu\n", id, static_cast<unsigned long long>(st.BytesInCnt));
    Print(Ctx, "{%u} BytesOutCnt: %llu\n", id, static_cast<unsigned long long>(st.BytesOutCnt));
    QN_SHAPER_BANDWIDTH bw;
    if (QN_NetIoUpcalls()->ShaperGetBandWidthUsed(c.ShaperId, &bw) == 0) {
        Print(Ctx, "{%u} Used WanInKbps: %u\n", id, bw.Head[1]);
        Print(Ctx, "{%u} Used WanOutKbps: %u\n", id, bw.Head[0]);
    }
    uint32_t lin = 0, lout = 0;
    ret = QN_NetIoUpcalls()->ShaperGetLeasedBandWidthUsed(c.ShaperId, &lin, &lout);
    if (ret == 0) {
        Print(Ctx, "{%u} Used Leased WanInKbps: %u\n", id, lin);
        Print(Ctx, "{%u} Used Leased WanOutKbps: %u\n", id, lout);
    }
    Print(Ctx, "**percpu Statistics**\n");
    for (uint32_t i = 0; i < g_CpuCoreNum; i++)
        Print(Ctx, "{%u}[%d]: %llu,%llu,%llu,%llu\n", id, static_cast<int>(i),
              static_cast<unsigned long long>(st.PktsInCnt), static_cast<unsigned long long>(st.PktsOutCnt),
              static_cast<unsigned long long>(st.BytesInCnt), static_cast<unsigned long long>(st.BytesOutCnt));
    Print(Ctx, "\n");
    return ret;
}

int QN_WanStatsGetAndPrintf(uint8_t WanId, QN_NETIO_PRINT_FUNC Print, void *Ctx)
{
    if (Print == nullptr)
        return -EINVAL;
    uint8_t shaper = QN_WanGetShaperId(WanId);
    QN_STATS_NETIO pri[QN_SHAPER_PRIORITY_NUM];
    int ret = QN_NetIoUpcalls()->ShaperGetPriStats(shaper, pri);
    if (ret != 0)
        return ret;
    QN_SHAPER_BANDWIDTH *limit = static_cast<QN_SHAPER_BANDWIDTH *>(QN_NetIoMemZeroAlloc(sizeof(QN_SHAPER_BANDWIDTH)));
    QN_SHAPER_BANDWIDTH *used = static_cast<QN_SHAPER_BANDWIDTH *>(QN_NetIoMemZeroAlloc(sizeof(QN_SHAPER_BANDWIDTH)));
    if (limit == nullptr || used == nullptr) {
        ret = -ENOMEM;
    } else {
        ret = QN_NetIoUpcalls()->ShaperGetBandWidthLimit(shaper, limit);
        if (ret == 0)
            ret = QN_NetIoUpcalls()->ShaperGetBandWidthUsed(shaper, used);
    }
    if (ret == 0) {
        QN_STATS_NETIO leased = {};
        uint32_t lin = 0, lout = 0;
        QN_NetIoUpcalls()->ShaperGetLeasedStats(shaper, &leased);
        QN_NetIoUpcalls()->ShaperGetLeasedBandWidthUsed(shaper, &lin, &lout);
        for (int p = 0; p < QN_SHAPER_PRIORITY_NUM; p++)
            Print(Ctx,
                  "%-6u %-9d %-15lu %-15lu %-15lu %-15lu %-12u %-13u %-15u %-16u %-11u %-12u %-14u %-15u %-17lu %-17lu "
                  "%-17lu %-17lu %-13u %-15u\n",
                  WanId, p, static_cast<unsigned long>(pri[p].PktsInCnt), static_cast<unsigned long>(pri[p].PktsOutCnt),
                  static_cast<unsigned long>(pri[p].BytesInCnt), static_cast<unsigned long>(pri[p].BytesOutCnt),
                  limit->Pri[p].Inkbps, limit->Pri[p].Outkbps, limit->PriSum[p].Inkbps, limit->PriSum[p].Outkbps,
                  used->Pri[p].Inkbps, used->Pri[p].Outkbps, used->PriSum[p].Inkbps, used->PriSum[p].Outkbps,
                  static_cast<unsigned long>(leased.PktsInCnt), static_cast<unsigned long>(leased.PktsOutCnt),
                  static_cast<unsigned long>(leased.BytesInCnt), static_cast<unsigned long>(leased.BytesOutCnt), lin,
                  lout);
    }
    QN_NetIoMemFree(limit);
    QN_NetIoMemFree(used);
    return ret;
}
