// The LAN table: RCU-published entries, never changed once published; writers serialised by a
// spin lock held only around the slot swap. Readers take no lock and allocate nothing.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_settings.h"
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

#define LAN_ERR(...) QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

// Kept apart from LanEntry so that the counters outlive one entry: an update or a revalidation
// passes the pointer on to the replacement, and QN_LanDel frees the block with the last entry.
struct LanStats {
    uint64_t PktsIn, PktsOut, BytesIn, BytesOut; // atomic access
};

// To change a field, build a new entry and swap it into the slot; readers may be looking at the
// old one. Only the counters behind Stats change in place. The set ids are 0 when the LAN has no
// such set.
struct LanEntry {
    QN_RCU_HEAD Rcu;
    int32_t IpsetTrustLocalSubnetId;
    int32_t IpsetUndLocalSubnetId;
    int32_t IpsetValidatedLocalSubnetId;
    int32_t IpsetDynRouteId;
    uint16_t PhyIfId;
    uint8_t VSwitchId;
    uint8_t MacFilterId;
    uint8_t Flags;    // QN_CONF_LAN_FLAG_*
    uint32_t Nexthop; // network order
    QN_IN6_ADDR Nexthop6;
    QN_RULE_OFFLOAD_INFO RuleOffload;
    LanStats *Stats;
};

// QN_LanTblInit brings this into the range QN_NETIO_TBL_SIZE to 4096. Slot 0 is never used, so the
// valid ids are 1 to gs_LanTblSize - 1.
uint32_t gs_LanTblSize = QN_NETIO_TBL_SIZE;
LanEntry **gs_LanTbl = nullptr; // slots read with QN_RcuDereference
// Upper bound for the table walks, written under gs_LanTblLock and read without it. Relaxed order
// is enough because each walk still tests the slot for null.
std::atomic<uint32_t> gs_LanTblMaxId{0};
QN_SPINLOCK_T gs_LanTblLock;
std::atomic<int> gs_TrustIpQuery{0};

// Must come before any use of Slot, which does no range check of its own.
bool BadId(uint32_t LanId)
{
    return LanId == 0 || LanId >= gs_LanTblSize;
}

// The caller holds an RCU read section for as long as it uses the returned entry. Null means
// either an empty slot or a table that is not there, so readers need no separate test for the
// latter.
LanEntry *Slot(uint32_t LanId)
{
    LanEntry **tbl = QN_RcuDereference(gs_LanTbl);
    return tbl == nullptr ? nullptr : QN_RcuDereference(tbl[LanId]);
}

// Steps back from the embedded head to the start of its entry. Stats is left alone, because the
// entry that took the slot now uses the same block.
void FreeEntryRcu(QN_RCU_HEAD *Head)
{
    QN_NetIoMemFree(reinterpret_cast<LanEntry *>(reinterpret_cast<char *>(Head) - offsetof(LanEntry, Rcu)));
}

// Runs under gs_LanTblLock, which is why plain slot reads will do. Searches downwards from From
// and gives 0 when no LAN is left.
uint32_t MaxIdFrom_NL(uint32_t From)
{
    for (uint32_t i = From; i >= 1; i--)
        if (gs_LanTbl[i] != nullptr)
            return i;
    return 0;
}

// An empty name, a name without a terminator inside its field and a name the set module does not
// know all become 0. A wrong set name therefore does not fail the LAN; it simply has no such set.
int32_t SetId(const char *Name)
{
    if (Name[0] == '\0')
        return 0;
    int32_t id = 0;
    size_t len = strnlen(Name, QN_CONF_IPSET_NAME_LEN);
    if (len >= QN_CONF_IPSET_NAME_LEN || QN_IPSetGetIdByName(Name, len, &id) != 0)
        return 0;
    return id;
}

// Counterpart of SetId for output: a missing set, or one whose name can no longer be found, is
// written as "null".
void SetName(int32_t Id, char *Out, size_t Size)
{
    if (Id <= 0 || QN_IPSetGetNameById(Id, Out, Size) < 0)
        snprintf(Out, Size, "null");
}

// Each LAN owns three consecutive rule numbers: LAN 1 has 9000000 to 9000002 and LAN 2 has 9000003
// to 9000005, before the local-id flag is merged in. LanId must be at least 1, or the unsigned
// subtraction wraps.
uint32_t RuleBase(uint16_t LanId)
{
    return (9000000U + 3U * (LanId - 1U)) | QN_CONF_RULE_LOCAL_ID;
}

// Sends one rule per set of the LAN, each directing traffic for addresses in that set to the LAN.
// The ids are copied inside the read section and the rules are sent after it. A failed rule is
// logged and the loop goes on with the next.
int InstallPolicy(uint16_t LanId)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return -EINVAL;
    }
    int32_t ids[3];
    {
        QN_RcuReadGuard rcu;
        LanEntry *e = Slot(LanId);
        if (e == nullptr) {
            LAN_ERR("lan%u is not exist.\n", LanId);
            return -ENOENT;
        }
        ids[0] = e->IpsetTrustLocalSubnetId;
        ids[1] = e->IpsetUndLocalSubnetId;
        ids[2] = e->IpsetDynRouteId;
    }
    // The offsets follow the order of ids above: trusted +0, undetermined +2, dynamic routes +1.
    // DeletePolicy relies on the same pairing, so for LAN 2 the dynamic-route rule is 9000004 in
    // both places, flag aside. Change the two together.
    const uint32_t ruleIds[3] = {RuleBase(LanId), RuleBase(LanId) + 2, RuleBase(LanId) + 1};
    int ret = 0;
    for (int i = 0; i < 3; i++) {
        char name[QN_CONF_IPSET_NAME_LEN] = {};
        // A rule needs the set's name in its match, so a set that is absent or no longer has a
        // name gets none.
        if (ids[i] <= 0 || QN_IPSetGetNameById(ids[i], name, sizeof(name)) != 0)
            continue;
        char cmd[256];
        snprintf(cmd, sizeof(cmd),
                 "insert zone=%d vpn=%u customer=0 preid=0 id=%u dualflag=0 timestamp=0 match=(dstipset=%s) "
                 "actions=(output=1:%u;priority=0;acce=0)",
                 7, 0U, ruleIds[i], name, LanId);
        ret = QN_NetIoUpcalls()->PolicyRuleCmdConfig(cmd);
        if (ret < 0)
            LAN_ERR("add lan policy failed(rc: %d, lanId: %u, %s)\n", ret, LanId, cmd);
    }
    return ret;
}

// Takes the set ids from E rather than from the table, since the slot has already been emptied or
// refilled by then. E must still be allocated when this runs.
void DeletePolicy(uint16_t LanId, const LanEntry *E)
{
    // The index is the rule offset here: trusted 0, dynamic routes 1, undetermined 2, matching
    // what InstallPolicy assigned.
    const int32_t ids[3] = {E->IpsetTrustLocalSubnetId, E->IpsetDynRouteId, E->IpsetUndLocalSubnetId};
    for (int i = 0; i < 3; i++) {
        if (ids[i] <= 0)
            continue;
        char cmd[64];
        snprintf(cmd, sizeof(cmd), "delete zone=%d customer=0 id=%u", 7, RuleBase(LanId) + static_cast<uint32_t>(i));
        int ret = QN_NetIoUpcalls()->PolicyRuleCmdConfig(cmd);
        if (ret < 0)
            QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "del lan policy failed(ret: %d lanId: %u)\n", ret, LanId);
    }
}

// Membership in the LAN's sets: trusted, then the middle set (undetermined or validated), then
// dynamic routes.
int QueryMember(uint16_t LanId, int IpVersion, const void *Addr, bool Validated)
{
    int32_t ids[3];
    {
        QN_RcuReadGuard rcu;
        LanEntry *e = Slot(LanId);
        if (e == nullptr)
            return 0;
        ids[0] = e->IpsetTrustLocalSubnetId;
        ids[1] = Validated ? e->IpsetValidatedLocalSubnetId : e->IpsetUndLocalSubnetId;
        ids[2] = e->IpsetDynRouteId;
    }
    // Stops at the first set that holds the address. The ids were copied out, so the set lookups
    // run without the read section.
    for (int32_t id : ids) {
        if (id <= 0)
            continue;
        int ret;
        if (IpVersion == 0) {
            uint32_t ip;
            // Copied by bytes because Addr carries no alignment promise. IpVersion 0 means IPv4
            // here and every other value is treated as IPv6.
            memcpy(&ip, Addr, 4);
            ret = QN_IPSetQueryIpById(id, ip, nullptr, nullptr);
        } else {
            ret = QN_IPSetQueryIp6ById(id, Addr, nullptr, nullptr);
        }
        // A lookup answers 0 for a member. Any other result, errors included, counts as no match
        // and the next set is tried.
        if (ret == 0)
            return 1;
    }
    return 0;
}

// Both E and its counters are read here, so the caller stays inside its RCU read section until
// this returns. Entries hold the next hop in network order and the configuration in host order,
// hence the ntohl.
void SaveToConf_RCU(uint16_t LanId, const LanEntry *E, QN_CONF_LAN *Out)
{
    Out->CommConf.Id = LanId;
    Out->CommConf.VSwitchId = E->VSwitchId;
    Out->CommConf.MacFilterId = E->MacFilterId;
    Out->CommConf.VpnId = 0;
    Out->CommConf.Flags = E->Flags;
    Out->CommConf.Nexthop = ntohl(E->Nexthop);
    Out->CommConf.Nexthop6 = E->Nexthop6;
    memset(Out->PhyIfName, 0, sizeof(Out->PhyIfName));
    if (QN_IfGetName(E->PhyIfId, Out->PhyIfName, sizeof(Out->PhyIfName)) != 0)
        snprintf(Out->PhyIfName, sizeof(Out->PhyIfName), "null");
    SetName(E->IpsetTrustLocalSubnetId, Out->IpsetTrustLocalSubnet, sizeof(Out->IpsetTrustLocalSubnet));
    SetName(E->IpsetUndLocalSubnetId, Out->IpsetUndLocalSubnet, sizeof(Out->IpsetUndLocalSubnet));
    SetName(E->IpsetDynRouteId, Out->IpsetDynRoute, sizeof(Out->IpsetDynRoute));
    // The four loads are independent, so packets counted meanwhile may show in one value and not
    // yet in another.
    if (E->Stats != nullptr) {
        Out->Stats[0] = __atomic_load_n(&E->Stats->PktsIn, __ATOMIC_RELAXED);
        Out->Stats[1] = __atomic_load_n(&E->Stats->PktsOut, __ATOMIC_RELAXED);
        Out->Stats[2] = __atomic_load_n(&E->Stats->BytesIn, __ATOMIC_RELAXED);
        Out->Stats[3] = __atomic_load_n(&E->Stats->BytesOut, __ATOMIC_RELAXED);
    }
}

} // namespace

int QN_LanTblInit(void)
{
    // The size is settled before the allocation and must stay fixed while the table exists, since
    // BadId checks slots against it.
    if (gs_LanTblSize < QN_NETIO_TBL_SIZE)
        gs_LanTblSize = QN_NETIO_TBL_SIZE;
    if (gs_LanTblSize > 4096)
        gs_LanTblSize = 4096;
    LanEntry **tbl = static_cast<LanEntry **>(QN_NetIoVmemZeroAlloc(sizeof(LanEntry *) * gs_LanTblSize));
    if (tbl == nullptr) {
        LAN_ERR("Failed to alloc mem for lantbl.\n");
        return -ENOMEM;
    }
    QN_SpinlockInit(&gs_LanTblLock);
    gs_LanTblMaxId.store(0, std::memory_order_relaxed);
    // Published last: whoever finds the table also finds the lock and the highest id ready.
    QN_RcuAssignPointer(gs_LanTbl, tbl);
    return 0;
}

// Takes the LANs down one by one through QN_LanDel, so their rules and interface bindings go as
// well, and then frees the array. No add, delete or revalidation may run alongside, because
// clearing gs_LanTbl does not take the writers' lock. A second call returns at once.
void QN_LanTblRelease(void)
{
    if (QN_RcuDereference(gs_LanTbl) == nullptr)
        return;
    for (uint32_t i = 1; i < gs_LanTblSize; i++)
        QN_LanDel(static_cast<uint16_t>(i), nullptr);
    LanEntry **tbl = gs_LanTbl;
    // Unpublish, wait, free: a reader that fetched the array earlier may still be indexing it
    // until the grace period ends.
    QN_RcuAssignPointer(gs_LanTbl, static_cast<LanEntry **>(nullptr));
    QN_SynchronizeRcu();
    QN_NetIoVmemFree(tbl);
}

// Adds a LAN or replaces the one with the same id. The checks, allocations and interface binding
// that can fail come before the slot swap; once the entry is published the result is 0. It waits
// for a grace period, so it must not be called inside an RCU read section.
int QN_LanAdd(const QN_CONF_LAN *Conf, QN_CONF_ACK *Ack)
{
    if (Conf == nullptr)
        return -EINVAL;
    uint16_t lanId = Conf->CommConf.Id;
    if (BadId(lanId) || QN_RcuDereference(gs_LanTbl) == nullptr) {
        LAN_ERR("Invalid lanid(%u).\n", lanId);
        return -EINVAL;
    }
    // One byte longer than the field, so a name that fills PhyIfName completely is still
    // terminated.
    char ifName[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(ifName, Conf->PhyIfName, QN_CONF_IF_NAME_LEN);
    int ifId = QN_IfGetIfIdByName(ifName);
    if (ifId < 0) {
        LAN_ERR("not found physical interface(%s), ret = %d\n", ifName, ifId);
        return ifId;
    }
    QN_IF_ATTR attr = {};
    if (QN_IfGetAttrByIfId(static_cast<uint16_t>(ifId), &attr) == 0 && attr.LanId >= 1 &&
        attr.LanId < QN_NETIO_TBL_SIZE && attr.LanId != lanId)
        QN_LanDel(attr.LanId, nullptr); // an interface carries at most one LAN
    // Fetched before anything is allocated or bound, so a refusal here needs no clean-up of this
    // LAN.
    QN_RULE_OFFLOAD_INFO offload = {};
    int ret = QN_NetIoUpcalls()->RuleOffloadRevalidateByLanId(lanId, &offload);
    if (ret != 0) {
        LAN_ERR("Failed to revalidate rule offload for lan%u, ret:%d\n", lanId, ret);
        return ret;
    }
    LanEntry *e = static_cast<LanEntry *>(QN_NetIoMemZeroAlloc(sizeof(LanEntry)));
    if (e == nullptr) {
        LAN_ERR("Alloc memory for lan%u failed.\n", lanId);
        return -ENOMEM;
    }
    // Allocated on updates too, because whether an old entry exists is known only under the lock,
    // where the code should not allocate.
    LanStats *stats = static_cast<LanStats *>(QN_NetIoMemZeroAlloc(sizeof(LanStats)));
    if (stats == nullptr) {
        LAN_ERR("Alloc memory for stats of lan%u failed.\n", lanId);
        QN_NetIoMemFree(e);
        return -ENOMEM;
    }
    bool l2 = (Conf->CommConf.Flags & QN_CONF_LAN_FLAG_L2LAN) != 0;
    // The binding is made before the entry becomes visible; if it fails, both blocks are still
    // private and can be freed directly.
    ret = QN_IfSetLan(static_cast<uint16_t>(ifId), lanId, l2 ? 1 : 0);
    if (ret < 0) {
        LAN_ERR("Failed to set lanid %u for ifentry %u, ret = %d\n", lanId, ifId, ret);
        QN_NetIoMemFree(stats);
        QN_NetIoMemFree(e);
        return ret;
    }
    e->PhyIfId = static_cast<uint16_t>(ifId);
    // Only known flags are taken over. The virtual flag is added for layer 2 alone, so a layer-3
    // configuration that carries it has it dropped.
    e->Flags = Conf->CommConf.Flags & (QN_CONF_LAN_FLAG_PERSISTENT | QN_CONF_LAN_FLAG_L2LAN);
    // A layer-2 LAN gets a switch id and a layer-3 LAN gets next hops. The other kind's fields
    // stay zero from the allocation.
    if (l2) {
        e->VSwitchId = Conf->CommConf.VSwitchId;
        e->Flags |= Conf->CommConf.Flags & QN_CONF_LAN_FLAG_VIRTUAL;
    } else {
        e->Nexthop = htonl(Conf->CommConf.Nexthop);
        e->Nexthop6 = Conf->CommConf.Nexthop6;
    }
    e->IpsetTrustLocalSubnetId = SetId(Conf->IpsetTrustLocalSubnet);
    e->IpsetUndLocalSubnetId = SetId(Conf->IpsetUndLocalSubnet);
    e->IpsetValidatedLocalSubnetId = SetId(Conf->IpsetValidatedLocalSubnet);
    e->IpsetDynRouteId = SetId(Conf->IpsetDynRoute);
    e->RuleOffload = offload;
    e->Stats = stats;

    QN_SpinLock(&gs_LanTblLock);
    // Read again under the lock, as this decides who owns the counters. On an update the new entry
    // takes the old block and the spare one in stats is freed below; on a first add stats is set
    // to null so that the block now in use is not freed.
    LanEntry *old = gs_LanTbl[lanId];
    if (old != nullptr && old->Stats != nullptr)
        e->Stats = old->Stats; // counters survive an update
    else
        stats = nullptr;
    QN_RcuAssignPointer(gs_LanTbl[lanId], e);
    // An add can only raise the bound. Lowering it is left to QN_LanDel.
    if (gs_LanTblMaxId.load(std::memory_order_relaxed) < lanId)
        gs_LanTblMaxId.store(lanId, std::memory_order_relaxed);
    QN_SpinUnlock(&gs_LanTblLock);
    // Done after the unlock because it may wait. From here no reader holds old, so it can be
    // compared with the new state and then freed directly.
    QN_SynchronizeRcu();
    QN_NetIoMemFree(stats);

    // The rules follow the LAN's layer: a layer-3 LAN turned layer 2 gives its rules up (its delete
    // would never find them again), and a layer-2 LAN turned layer 3 gets them.
    const bool wasL3 = old != nullptr && (old->Flags & QN_CONF_LAN_FLAG_L2LAN) == 0;
    if (wasL3 && l2)
        DeletePolicy(lanId, old);
    // Rules are sent for a new LAN, after a change from layer 2, after a move to another
    // interface, or when a trusted set is named where the old entry had none. An update that
    // changes only the next hop sends nothing. Testing wasL3 first also keeps old from being used
    // when it is null.
    if (!l2 && (!wasL3 || old->PhyIfId != ifId ||
                (Conf->IpsetTrustLocalSubnet[0] != '\0' && old->IpsetTrustLocalSubnetId <= 0)))
        InstallPolicy(lanId);
    // Flags is overwritten here, unlike in QN_LanDel. Replacing a persistent LAN by a
    // non-persistent one reports the update and old-persistent bits without the new-persistent
    // bit.
    if (Ack != nullptr) {
        uint8_t flags = 0;
        if (old != nullptr)
            flags |= QN_CONF_ACK_IS_UPDATE;
        if (old != nullptr && (old->Flags & QN_CONF_LAN_FLAG_PERSISTENT) != 0)
            flags |= QN_CONF_ACK_OLD_PERSISTENT;
        if ((Conf->CommConf.Flags & QN_CONF_LAN_FLAG_PERSISTENT) != 0)
            flags |= QN_CONF_ACK_NEW_PERSISTENT;
        Ack->Flags = flags;
    }
    if (old != nullptr) {
        // Only an interface the LAN has left is unbound; doing so for an unchanged one would undo
        // the QN_IfSetLan call above.
        if (old->PhyIfId != ifId) {
            int r = QN_IfUnsetLan(old->PhyIfId);
            if (r < 0)
                QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Failed to unset lanid %u from ifentry %u, ret = %u.\n",
                       lanId, old->PhyIfId, static_cast<unsigned>(r));
        }
        // Frees the entry alone, since its counters now belong to the replacement.
        QN_NetIoMemFree(old);
    }
    QN_NetIoTblChanged(QN_NETIO_TBL_LAN, QN_NETIO_TBL_OP_ADD, lanId);
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "Lan %d(%s) add success.\n", lanId, ifName);
    return 0;
}

// An empty slot is a silent no-op, which lets QN_LanTblRelease call this for every id. For an
// existing LAN it waits for a grace period, so it must not be called inside an RCU read section.
void QN_LanDel(uint16_t LanId, QN_CONF_ACK *Ack)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return;
    }
    if (QN_RcuDereference(gs_LanTbl) == nullptr)
        return;
    QN_SpinLock(&gs_LanTblLock);
    LanEntry *e = gs_LanTbl[LanId];
    if (e == nullptr) {
        QN_SpinUnlock(&gs_LanTblLock);
        return;
    }
    // The slot is cleared before the search for a new highest id, so the search cannot find this
    // LAN again. With LANs 1, 3 and 7, deleting 7 lowers the bound to 3, while deleting 3 leaves
    // it at 7.
    QN_RcuAssignPointer(gs_LanTbl[LanId], static_cast<LanEntry *>(nullptr));
    if (gs_LanTblMaxId.load(std::memory_order_relaxed) == LanId)
        gs_LanTblMaxId.store(MaxIdFrom_NL(gs_LanTblSize - 1), std::memory_order_relaxed);
    QN_SpinUnlock(&gs_LanTblLock);
    // After this wait the entry belongs to this thread alone, so its fields can be used below
    // without a read section.
    QN_SynchronizeRcu();
    // The bit is added to what Ack->Flags already holds, so the caller has to initialise the
    // structure.
    if (Ack != nullptr && (e->Flags & QN_CONF_LAN_FLAG_PERSISTENT) != 0)
        Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
    QN_IF_ATTR attr = {};
    // The interface may have been given to another LAN in the meantime; its binding is then left
    // alone and no interface name is reported.
    if (QN_IfGetAttrByIfId(e->PhyIfId, &attr) == 0 && attr.LanId == LanId) {
        QN_IfUnsetLan(e->PhyIfId);
        if (Ack != nullptr)
            QN_IfGetName(e->PhyIfId, Ack->PhyIfName, sizeof(Ack->PhyIfName));
    }
    // Layer-2 LANs have no rules to remove. This must precede the free, as DeletePolicy reads the
    // set ids from the entry.
    if ((e->Flags & QN_CONF_LAN_FLAG_L2LAN) == 0)
        DeletePolicy(LanId, e);
    // No replacement takes over the counters here, so they are freed together with the entry.
    QN_NetIoMemFree(e->Stats);
    QN_NetIoMemFree(e);
    QN_NetIoTblChanged(QN_NETIO_TBL_LAN, QN_NETIO_TBL_OP_DEL, LanId);
    QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_INFO, "Lan %d delete.\n", LanId);
}

// Asks for each LAN's offload information again and publishes a copy of the entry that carries it.
// The first failure ends the pass, and LANs already handled keep their new information.
int QN_NetIoLanTblRevalidate(void)
{
    uint32_t maxId = gs_LanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        QN_RcuReadGuard rcu;
        if (Slot(id) == nullptr)
            continue;
        QN_RULE_OFFLOAD_INFO info = {};
        int ret = QN_NetIoUpcalls()->RuleOffloadRevalidateByLanId(static_cast<uint16_t>(id), &info);
        if (ret != 0) {
            LAN_ERR("QN_RuleOffloadRevalidateByLanId failed, ret:%d\n", ret);
        } else {
            // Needs no zeroing because the memcpy below overwrites the whole entry.
            LanEntry *n = static_cast<LanEntry *>(QN_NetIoMemAlloc(sizeof(LanEntry)));
            if (n == nullptr) {
                LAN_ERR("Alloc memory for lan failed.\n");
                ret = -ENOMEM;
            } else {
                QN_SpinLock(&gs_LanTblLock);
                // The slot is read again because the LAN may have been deleted or replaced since
                // the test above. Copying under the lock makes sure that a concurrent update is
                // not overwritten with older fields; a LAN that is gone gives -ENOENT.
                LanEntry *old = gs_LanTbl[id];
                if (old == nullptr) {
                    ret = -ENOENT;
                } else {
                    // The copy includes the Stats pointer, so readers of the old and the new entry
                    // count into the same block.
                    memcpy(n, old, sizeof(*n));
                    n->RuleOffload = info;
                    QN_RcuAssignPointer(gs_LanTbl[id], n);
                }
                QN_SpinUnlock(&gs_LanTblLock);
                if (old == nullptr)
                    QN_NetIoMemFree(n);
                else
                    QN_CallRcu(&old->Rcu, FreeEntryRcu); // inside a read section: no waiting here
            }
        }
        if (ret != 0) {
            LAN_ERR("Failed to revalidate rule offload for lan%u, ret = %d\n", id, ret);
            return ret;
        }
    }
    return 0;
}

void QN_LanTrustIpQuerySet(int On)
{
    // Reduced to 0 or 1 so that QN_LanTrustIpQueryIsEnabled returns a plain truth value.
    gs_TrustIpQuery.store(On != 0 ? 1 : 0, std::memory_order_relaxed);
}

uint32_t QN_LanTrustIpQueryIsEnabled(void)
{
    return static_cast<uint32_t>(gs_TrustIpQuery.load(std::memory_order_relaxed));
}

int QN_LanIsExist(uint16_t LanId)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return 0;
    }
    QN_RcuReadGuard rcu;
    return Slot(LanId) != nullptr ? 1 : 0;
}

namespace {

// Counts without the writers' lock; the atomic adds let several threads count on one LAN. Stats
// needs no null test, as QN_LanAdd gives an entry its counters before publishing it. An unknown
// LAN is ignored.
void CountPacket(uint16_t LanId, uint64_t Bytes, bool In)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    if (e == nullptr)
        return;
    __atomic_fetch_add(In ? &e->Stats->PktsIn : &e->Stats->PktsOut, 1, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(In ? &e->Stats->BytesIn : &e->Stats->BytesOut, Bytes, __ATOMIC_ACQ_REL);
}

} // namespace

void QN_LanIncInStats(uint16_t LanId, uint64_t Bytes)
{
    CountPacket(LanId, Bytes, true);
}

void QN_LanIncOutStats(uint16_t LanId, uint64_t Bytes)
{
    CountPacket(LanId, Bytes, false);
}

// The id is copied out of the entry, so it may be out of date as soon as the read section ends.
// Errors are negative, which keeps them apart from interface ids.
int QN_LanGetPhyIfId(uint16_t LanId)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    return e == nullptr ? -ENOENT : e->PhyIfId;
}

int QN_LanGetSnat(uint16_t LanId, int IpVersion, void *Out)
{
    if (BadId(LanId) || Out == nullptr) {
        LAN_ERR("Invalid parameter, lanid = %u.\n", LanId);
        return -EINVAL;
    }
    int ifId = QN_LanGetPhyIfId(LanId);
    // Covers both the negative error and interface id 0, which counts as no interface here.
    if (ifId < 1)
        return -ENOENT;
    return QN_IfGetSnatIpByIfId(static_cast<uint16_t>(ifId), IpVersion, Out);
}

// Finds the LAN through the VPN id of its interface, not through a field of its own. The lowest
// matching LAN id decides, and its result is returned even when that lookup fails.
int QN_LanGetSnatByVpnId(uint32_t VpnId, int IpVersion, void *Out)
{
    if (Out == nullptr) {
        LAN_ERR("Invalid parameter\n");
        return -EINVAL;
    }
    uint32_t maxId = gs_LanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        int ifId;
        {
            // Only the interface id is taken inside the read section; the interface calls below
            // work on that copy. An empty slot gives 0 and is skipped.
            QN_RcuReadGuard rcu;
            LanEntry *e = Slot(id);
            ifId = e == nullptr ? 0 : e->PhyIfId;
        }
        if (ifId > 0 && static_cast<uint32_t>(QN_IfVpnIdGetByIfId(static_cast<uint16_t>(ifId))) == VpnId)
            return QN_IfGetSnatIpByIfId(static_cast<uint16_t>(ifId), IpVersion, Out);
    }
    return -ENOENT;
}

int QN_LanIpQuery(uint16_t LanId, int IpVersion, const void *Addr)
{
    if (BadId(LanId) || Addr == nullptr) {
        LAN_ERR("Invalid parameter, lanid = %u.\n", LanId);
        return 0;
    }
    // False selects the undetermined set as the middle one; QN_LanTrustIpQuery passes true for the
    // validated set.
    return QueryMember(LanId, IpVersion, Addr, false);
}

int QN_LanIpQueryGetLanId(int IpVersion, const void *Addr, uint16_t *LanId)
{
    if (Addr == nullptr || LanId == nullptr)
        return -EINVAL;
    uint32_t maxId = gs_LanTblMaxId.load(std::memory_order_relaxed);
    // When sets of several LANs hold the address, the lowest id wins. *LanId is written only on a
    // match. A miss costs up to three set lookups for each LAN.
    for (uint32_t id = 1; id <= maxId; id++)
        if (QueryMember(static_cast<uint16_t>(id), IpVersion, Addr, false) == 1) {
            *LanId = static_cast<uint16_t>(id);
            return 0;
        }
    return -ENOENT;
}

int QN_LanIpQueryExist(int IpVersion, const void *Addr)
{
    uint16_t id;
    return QN_LanIpQueryGetLanId(IpVersion, Addr, &id) == 0 ? 1 : 0;
}

int QN_LanTrustIpQuery(uint16_t LanId, int IpVersion, const void *Addr)
{
    // While the check is switched off every query is answered 1, even one with a bad id or a null
    // address, because this test comes first.
    if (gs_TrustIpQuery.load(std::memory_order_relaxed) == 0)
        return 1;
    if (BadId(LanId) || Addr == nullptr) {
        LAN_ERR("Invalid parameter, lanid = %u.\n", LanId);
        return 0;
    }
    return QueryMember(LanId, IpVersion, Addr, true);
}

int QN_LanGetRuleOffloadById(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Out)
{
    if (BadId(LanId) || Out == nullptr) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    if (e == nullptr)
        return -ENOENT;
    *Out = e->RuleOffload;
    return 0;
}

// Returns the first used id at or after From, so a caller walks the table by passing the last
// result plus one. With LANs 2 and 5, From 0 gives 2, From 3 gives 5 and From 6 gives -ENOENT.
int QN_LanTblGetIdFromOffset(uint16_t From)
{
    uint32_t maxId = gs_LanTblMaxId.load(std::memory_order_relaxed);
    QN_RcuReadGuard rcu;
    for (uint32_t id = From == 0 ? 1 : From; id <= maxId && id < gs_LanTblSize; id++)
        if (Slot(id) != nullptr)
            return static_cast<int>(id);
    return -ENOENT;
}

int QN_LanIsVirtual(uint16_t LanId)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return 0;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    return e != nullptr && (e->Flags & QN_CONF_LAN_FLAG_VIRTUAL) != 0 ? 1 : 0;
}

int QN_LanIsInVirtualSwitch(uint16_t LanId)
{
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return 0;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    // Needs both the layer-2 flag and a switch id other than 0, so a layer-2 LAN without a switch
    // answers 0.
    return e != nullptr && (e->Flags & QN_CONF_LAN_FLAG_L2LAN) != 0 && e->VSwitchId != 0 ? 1 : 0;
}

int QN_LanVpnIdCheck(uint32_t LanId, uint32_t VpnId)
{
    (void)VpnId;
    if (BadId(LanId)) {
        LAN_ERR("Invalid lanid(%u).\n", LanId);
        return 0;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    // The answer depends on the LAN alone: 1 when it exists and its interface id is above 0.
    return e != nullptr && e->PhyIfId > 0 ? 1 : 0;
}

int QN_LanGetLocalIp(uint8_t LanId, int IpVersion, void *Out)
{
    if (BadId(LanId) || Out == nullptr) {
        LAN_ERR("Invalid parameter, lanid = %u.\n", LanId);
        return -EINVAL;
    }
    int ifId = QN_LanGetPhyIfId(LanId);
    if (ifId < 0)
        return -ENOENT;
    return QN_IfGetLocalIpByIfId(static_cast<uint16_t>(ifId), IpVersion, Out);
}

// A LAN that does not exist returns 0 and leaves Out untouched, so callers should zero the
// structure first, as QN_LanTblGetEntryCmd does.
int QN_LanGetStats(uint16_t LanId, QN_STATS_NETIO *Out)
{
    if (BadId(LanId) || Out == nullptr) {
        LAN_ERR("Invalid parameter, lanid = %u.\n", LanId);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    if (e == nullptr)
        return 0;
    Out->PktsInCnt = __atomic_load_n(&e->Stats->PktsIn, __ATOMIC_RELAXED);
    Out->PktsOutCnt = __atomic_load_n(&e->Stats->PktsOut, __ATOMIC_RELAXED);
    Out->BytesInCnt = __atomic_load_n(&e->Stats->BytesIn, __ATOMIC_RELAXED);
    Out->BytesOutCnt = __atomic_load_n(&e->Stats->BytesOut, __ATOMIC_RELAXED);
    return 0;
}

int QN_LanGetStatsPerCpu(uint16_t LanId, QN_STATS_NETIO *Out)
{
    // The counters are one shared block per LAN, so this gives the LAN's totals.
    return QN_LanGetStats(LanId, Out);
}

uint32_t QN_LanTblMaxEntries(void)
{
    // One more than the highest usable id, because slot 0 is counted.
    return gs_LanTblSize;
}

int QN_LanGetLanConfById(uint16_t LanId, QN_CONF_LAN *Out)
{
    if (BadId(LanId) || Out == nullptr) {
        LAN_ERR("invalid parameter, lanid = %u\n", LanId);
        return -EINVAL;
    }
    QN_RcuReadGuard rcu;
    LanEntry *e = Slot(LanId);
    if (e == nullptr)
        return -ENOENT;
    SaveToConf_RCU(LanId, e, Out);
    return 0;
}

// Looks up by the name of the physical interface, as a LAN has no name of its own. If several
// entries match, the lowest id is returned.
int QN_LanGetLanConfByName(const char *IfName, QN_CONF_LAN *Out)
{
    if (IfName == nullptr || Out == nullptr) {
        LAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    uint32_t maxId = gs_LanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        QN_RcuReadGuard rcu;
        LanEntry *e = Slot(id);
        if (e == nullptr)
            continue;
        char name[QN_CONF_IF_NAME_LEN] = {};
        // Uses the same placeholder as SaveToConf_RCU, so the name compared here is the one a
        // listing would show.
        if (QN_IfGetName(e->PhyIfId, name, sizeof(name)) != 0)
            snprintf(name, sizeof(name), "null");
        if (strncmp(name, IfName, QN_CONF_IF_NAME_LEN) == 0) {
            SaveToConf_RCU(static_cast<uint16_t>(id), e, Out);
            return 0;
        }
    }
    return -ENOENT;
}

// Each record is read in its own read section, so the list is not a snapshot of one moment. A LAN
// deleted on the way is skipped, and a record that cannot be added to the reply ends the listing
// with that error.
int QN_LanGetLanConfAll(QN_FLEXIBLE_MSG *Reply)
{
    if (Reply == nullptr) {
        LAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    uint32_t maxId = gs_LanTblMaxId.load(std::memory_order_relaxed);
    for (uint32_t id = 1; id <= maxId; id++) {
        QN_CONF_LAN rec = {};
        if (QN_LanGetLanConfById(static_cast<uint16_t>(id), &rec) != 0)
            continue;
        int ret = QN_ImcSafeSetReplyPayload(Reply, &rec, sizeof(rec));
        if (ret < 0) {
            LAN_ERR("QN_ImcSafeSetReplyPayload failed(ret: %d)\n", ret);
            return ret;
        }
    }
    return 0;
}

int QN_LanTblAddCmd(const char *Text, uint32_t Len)
{
    if (Text == nullptr) {
        LAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    QN_CONF_LAN conf = {};
    int ret = QN_NetIoLanTblCmdToConf(Text, Len, &conf);
    if (ret != 0) {
        LAN_ERR("QN_NetIoLanTblCmdToConf failed, ret: %d\n", ret);
        return ret;
    }
    ret = QN_LanAdd(&conf, nullptr);
    if (ret != 0)
        LAN_ERR("LanTblAddCmd failed, ret: %d\n", ret);
    return ret;
}

// The text goes through the same parser as an add, but only the id is used. Id 0 deletes nothing.
// QN_LanDel reports no result, so 0 means that the text was parsed, not that a LAN existed.
int QN_LanTblDelCmd(const char *Text, uint32_t Len)
{
    if (Text == nullptr) {
        LAN_ERR("invalid parameter\n");
        return -EINVAL;
    }
    QN_CONF_LAN conf = {};
    int ret = QN_NetIoLanTblCmdToConf(Text, Len, &conf);
    if (ret != 0) {
        LAN_ERR("QN_NetIoLanTblCmdToConf failed, ret: %d\n", ret);
        return ret;
    }
    if (conf.CommConf.Id != 0)
        QN_LanDel(conf.CommConf.Id, nullptr);
    return ret;
}

int QN_LanTblGetEntryCmd(uint16_t LanId, QN_NETIO_PRINT_FUNC Print, void *Ctx)
{
    if (BadId(LanId) || Print == nullptr) {
        LAN_ERR("invalid parameter, lanid = %u\n", LanId);
        return -EINVAL;
    }
    LanEntry e;
    {
        QN_RcuReadGuard rcu;
        LanEntry *p = Slot(LanId);
        if (p == nullptr)
            return -ENOENT;
        // Copied so that Print runs outside the read section. The copied Stats pointer must not be
        // followed after the guard ends, since a delete may free the block; the counters are
        // fetched by id below instead.
        e = *p;
    }
    // Zeroed because the LAN may vanish after the copy, in which case QN_LanGetStatsPerCpu writes
    // nothing and zeros are printed.
    QN_STATS_NETIO st = {};
    QN_LanGetStatsPerCpu(LanId, &st);
    char name[QN_CONF_IF_NAME_LEN] = {};
    if (QN_IfGetName(e.PhyIfId, name, sizeof(name)) != 0)
        snprintf(name, sizeof(name), "null");
    Print(Ctx, "Lan {%u}\n", LanId);
    Print(Ctx, "**Config**\n");
    Print(Ctx, "{%u} Name: %s\n", LanId, name);
    Print(Ctx, "{%u} L2: %u\n", LanId, e.Flags & QN_CONF_LAN_FLAG_L2LAN);
    if (e.VSwitchId != 0) {
        Print(Ctx, "{%u} Is virtual: %u\n", LanId, (e.Flags & QN_CONF_LAN_FLAG_VIRTUAL) != 0 ? 1U : 0U);
        Print(Ctx, "{%u} VSwitchId: %u\n", LanId, e.VSwitchId);
    }
    const uint8_t *nh = reinterpret_cast<const uint8_t *>(&e.Nexthop);
    Print(Ctx, "{%u} NextHop: %u.%u.%u.%u\n", LanId, nh[0], nh[1], nh[2], nh[3]);
    char nh6[50] = {};
    QN_SafeStrFormatIp6Addr(nh6, sizeof(nh6), &e.Nexthop6);
    Print(Ctx, "{%u} NextHop6: %s\n", LanId, nh6);
    // Prints two sets on one line. A set that is absent or has no name is left out, and "null"
    // appears only when both are.
    auto joined = [&](int32_t A, int32_t B) {
        char a[QN_CONF_IPSET_NAME_LEN] = {}, b[QN_CONF_IPSET_NAME_LEN] = {};
        bool hasA = A > 0 && QN_IPSetGetNameById(A, a, sizeof(a)) == 0;
        bool hasB = B > 0 && QN_IPSetGetNameById(B, b, sizeof(b)) == 0;
        if (hasA && hasB)
            Print(Ctx, "{%u} IpSet: %s,%s\n", LanId, a, b);
        else if (hasA || hasB)
            Print(Ctx, "{%u} IpSet: %s\n", LanId, hasA ? a : b);
        else
            Print(Ctx, "{%u} IpSet: %s\n", LanId, "null");
    };
    joined(e.IpsetTrustLocalSubnetId, e.IpsetDynRouteId);
    joined(e.IpsetUndLocalSubnetId, e.IpsetValidatedLocalSubnetId);
    // At most the first offload entry is shown, whatever Num says.
    for (uint32_t i = 0; i < e.RuleOffload.Num && i < 1; i++)
        Print(Ctx, "{%u} RuleOffload[%u]: %u\n", LanId, i, e.RuleOffload.Entry[i].RuleId);
    Print(Ctx, "**Statistics**\n");
    Print(Ctx, "{%u} PktsInCnt: %llu\n", LanId, static_cast<unsigned long long>(st.PktsInCnt));
    Print(Ctx, "{%u} PktsOutCnt: %llu\n", LanId, static_cast<unsigned long long>(st.PktsOutCnt));
    Print(Ctx, "{%u} BytesInCnt: %llu\n", LanId, static_cast<unsigned long long>(st.BytesInCnt));
    Print(Ctx, "{%u} BytesOutCnt: %llu\n", LanId, static_cast<unsigned long long>(st.BytesOutCnt));
    Print(Ctx, "**percpu Statistics**\n");
    // The counters are not kept per core, so each core's line repeats the totals read above.
    // Adding these lines up would count the traffic once per core.
    for (int i = 0; i < static_cast<int>(g_CpuCoreNum); i++)
        Print(Ctx, "{%u}[%d]: %llu,%llu,%llu,%llu\n", LanId, i, static_cast<unsigned long long>(st.PktsInCnt),
              static_cast<unsigned long long>(st.PktsOutCnt), static_cast<unsigned long long>(st.BytesInCnt),
              static_cast<unsigned long long>(st.BytesOutCnt));
    return 0;
}
