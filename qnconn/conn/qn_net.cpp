// The tunnel nets and the resources they share. Nets are added and deleted only at the
// connection layer's start and stop; accessors read the slots without locks.
#include "qnconn/conn/qn_net.h"

#include <new>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_lsw.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

std::atomic<QN_LTT_NET *> g_LttNet[256];
std::atomic<uint8_t> g_NetInitedFlag{0};

const char kPortSetName[] = "QNCon_PortSet";

} // namespace

int QN_NetInit(void)
{
    int32_t id = -1;
    int ret = QN_IPSetCreateWithIdOut(kPortSetName, sizeof(kPortSetName) - 1, 7, 0, &id);
    if (ret < 0)
        return ret;
    g_PortSetId.store(id, std::memory_order_release);
    (void)QN_PopTblInit(&g_CpeTbl);
    QN_HostInfoFullConfigInit();
    g_NetInitedFlag.store(1);
    return 0;
}

void QN_NetExit(void)
{
    if (g_NetInitedFlag.load() == 0)
        return;
    const int32_t id = g_PortSetId.exchange(-1);
    if (id >= 0)
        (void)QN_IPSetDestroyById(id, 0);
    QN_PopTblRelease(&g_CpeTbl);
    QN_HostInfoFullConfigRelease();
}

int QNCon_NetAdd(uint8_t NetId, uint32_t Flag, uint32_t LowMem)
{
    if (g_LttNet[NetId].load() != nullptr)
        return QN_ERR_NETEXIST;
    QN_LTT_NET *net = new (std::nothrow) QN_LTT_NET();
    if (net == nullptr)
        return -12;
    net->NetId = NetId;
    net->Flags = static_cast<uint8_t>(Flag & 1U);
    (void)QN_PopTblInit(&net->PopTbl);
    g_LttNet[NetId].store(net, std::memory_order_release);
    // The label-switch table lives in the net, so it starts once the net can be found.
    int ret = QN_LswtblInit(NetId, LowMem & 1U);
    if (ret != 0) {
        g_LttNet[NetId].store(nullptr, std::memory_order_release);
        QN_SynchronizeRcu();
        QN_PopTblRelease(&net->PopTbl);
        delete net;
        return ret;
    }
    return QN_LinkTblInit(NetId, &net->PopTbl, &net->LinkTbl);
}

int QNCon_NetDelete(uint8_t NetId)
{
    QN_LTT_NET *net = g_LttNet[NetId].load();
    if (net == nullptr)
        return QN_ERR_NONET;
    // The label-switch table is found through the net: it goes while the net can still be found.
    QN_LswtblRelease(NetId);
    // Readers that reached the net through its slot leave before its tables go.
    g_LttNet[NetId].store(nullptr, std::memory_order_release);
    QN_SynchronizeRcu();
    (void)QN_LinkTblRelease(&net->LinkTbl);
    QN_PopTblRelease(&net->PopTbl);
    delete net;
    return 0;
}

QN_LINK_TBL *QN_NetLinkDirTblGet(uint8_t NetId)
{
    QN_LTT_NET *net = g_LttNet[NetId].load(std::memory_order_acquire);
    return net != nullptr ? &net->LinkTbl : nullptr;
}

int QN_NetLinkCnt(uint8_t NetId)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(NetId);
    return tbl != nullptr ? static_cast<int>(tbl->LinkCount.load()) : QN_ERR_NONET;
}

QN_LINK_INFO_LIST *QN_NetLinkTblDup(uint8_t NetId, int32_t *Count)
{
    return QN_LinkTblDup(QN_NetLinkDirTblGet(NetId), Count);
}

void QN_NetLinkTblDupFree(QN_LINK_INFO_LIST *List)
{
    QN_LinkTblDupFree(List);
}

QN_LSW_TBL *QN_NetLswTblGet(uint8_t NetId)
{
    QN_LTT_NET *net = g_LttNet[NetId].load(std::memory_order_acquire);
    return net != nullptr ? net->LswTbl.load(std::memory_order_acquire) : nullptr;
}

QN_LSW_TBL *QN_NetLswTblExchange(uint8_t NetId, QN_LSW_TBL *Tbl)
{
    QN_LTT_NET *net = g_LttNet[NetId].load(std::memory_order_acquire);
    return net != nullptr ? net->LswTbl.exchange(Tbl, std::memory_order_acq_rel) : nullptr;
}

QN_HOST_INFO_TBL *QNCon_PopTblGet(uint8_t NetId)
{
    QN_LTT_NET *net = g_LttNet[NetId].load(std::memory_order_acquire);
    return net != nullptr ? &net->PopTbl : nullptr;
}

QN_HOST_INFO_LIST *QNCon_PopIfTblDup(uint8_t NetId, int32_t *Count)
{
    QN_HOST_INFO_TBL *tbl = QNCon_PopTblGet(NetId);
    return tbl != nullptr ? QN_PopIfTblDup(tbl, Count) : nullptr;
}

int QNCon_PopTblIfAdd(uint8_t NetId, const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack)
{
    QN_HOST_INFO_TBL *tbl = QNCon_PopTblGet(NetId);
    if (tbl == nullptr)
        return QN_ERR_NONET;
    // A re-sent interface leaves the snapshot even when the add then fails.
    if (QN_DpFullConfigOps()->IsRunning())
        QN_HostPopIfFullConfigDel(NetId, Entry->VpnId, Entry->SiteIpId, Entry->CustomerId, Entry->SiteId);
    return QN_PopTblIfAdd(tbl, Entry, Ack);
}

int QNCon_PopTblIfDel(uint8_t NetId, uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId,
                      uint8_t IsIpv6, uint8_t *Ack)
{
    (void)IsIpv6;
    QN_HOST_INFO_TBL *tbl = QNCon_PopTblGet(NetId);
    if (tbl != nullptr)
        QN_PopTblIfDel(tbl, CustomerId, SiteId, VpnId, SiteIpId, Ack);
    return 0;
}
