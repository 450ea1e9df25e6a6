// Host tables. Writers serialise on the table lock (and the host lock inside it while a host's
// interface list changes); readers walk under RCU; unlinked hosts and interfaces are freed only
// after a grace period.
#include "qnconn/conn/qn_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <new>

#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_net.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_HOSTIF_LOG(Level, Format, ...)                                                                              \
    QN_LOG_EX(QN_LOG_MOD_QNCONN, Level, QN_LOG_TAG_DATAPATH, "hostif_fullcfg", QN_LOG_PREFIX_COLON, Format,            \
              ##__VA_ARGS__)

QN_HOST_INFO_TBL g_CpeTbl;

namespace {

uint32_t Bucket(uint32_t CustomerId, uint32_t SiteId)
{
    return (CustomerId + SiteId) % QN_HOST_HASH_SIZE;
}

QN_HOST_INFO *NewHost(void)
{
    QN_HOST_INFO *h = new (std::nothrow) QN_HOST_INFO();
    if (h == nullptr)
        return nullptr;
    h->CustomerId = 0;
    h->SiteId = 0;
    h->ConfigFlag.store(0);
    h->ConnRefCnt.store(0);
    h->UpConnCnt.store(0);
    h->IfNum.store(0);
    h->IfList.store(nullptr);
    h->ListNext.store(nullptr);
    h->HashNext.store(nullptr);
    return h;
}

void FreeHost(QN_HOST_INFO *Host)
{
    QN_HOST_IF_ENTRY *e = Host->IfList.load();
    while (e != nullptr) {
        QN_HOST_IF_ENTRY *next = e->Next.load();
        delete e;
        e = next;
    }
    delete Host;
}

// Table lock or an RCU read section held.
QN_HOST_INFO *FindHost(QN_HOST_INFO_TBL *Tbl, uint32_t CustomerId, uint32_t SiteId)
{
    for (QN_HOST_INFO *h = Tbl->HashTbl[Bucket(CustomerId, SiteId)].load(std::memory_order_acquire); h != nullptr;
         h = h->HashNext.load(std::memory_order_acquire)) {
        if (h->CustomerId == CustomerId && h->SiteId == SiteId)
            return h;
    }
    return nullptr;
}

QN_HOST_IF_ENTRY *FindIf(QN_HOST_INFO *Host, uint32_t VpnId, uint8_t SiteIpId)
{
    for (QN_HOST_IF_ENTRY *e = Host->IfList.load(std::memory_order_acquire); e != nullptr;
         e = e->Next.load(std::memory_order_acquire)) {
        if (e->VpnId == VpnId && e->SiteIpId == SiteIpId)
            return e;
    }
    return nullptr;
}

// Table lock held: the host goes to the end of the table list and the head of its bucket.
void LinkHost(QN_HOST_INFO_TBL *Tbl, QN_HOST_INFO *Host)
{
    std::atomic<QN_HOST_INFO *> *tail = &Tbl->List;
    while (QN_HOST_INFO *h = tail->load())
        tail = &h->ListNext;
    tail->store(Host, std::memory_order_release);
    std::atomic<QN_HOST_INFO *> &head = Tbl->HashTbl[Bucket(Host->CustomerId, Host->SiteId)];
    Host->HashNext.store(head.load());
    head.store(Host, std::memory_order_release);
    Tbl->HostNum.fetch_add(1);
}

// Table lock held; readers still inside a read section keep walking past it.
void UnlinkHost(QN_HOST_INFO_TBL *Tbl, QN_HOST_INFO *Host)
{
    for (std::atomic<QN_HOST_INFO *> *p = &Tbl->List; p->load() != nullptr; p = &p->load()->ListNext) {
        if (p->load() == Host) {
            p->store(Host->ListNext.load(), std::memory_order_release);
            break;
        }
    }
    for (std::atomic<QN_HOST_INFO *> *p = &Tbl->HashTbl[Bucket(Host->CustomerId, Host->SiteId)]; p->load() != nullptr;
         p = &p->load()->HashNext) {
        if (p->load() == Host) {
            p->store(Host->HashNext.load(), std::memory_order_release);
            break;
        }
    }
    Tbl->HostNum.fetch_sub(1);
}

// The table of a connection's host: the POP table of the net or the CPE table.
QN_HOST_INFO_TBL *RefTable(uint8_t IsPop, uint8_t NetId)
{
    if (IsPop == 0)
        return &g_CpeTbl;
    QN_HOST_INFO_TBL *tbl = QNCon_PopTblGet(NetId);
    if (tbl == nullptr)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "poptbl get failed\n");
    return tbl;
}

} // namespace

int QN_PopTblInit(QN_HOST_INFO_TBL *Tbl)
{
    Tbl->HostNum.store(0);
    Tbl->List.store(nullptr);
    for (auto &b : Tbl->HashTbl)
        b.store(nullptr);
    return 0;
}

void QN_PopTblRelease(QN_HOST_INFO_TBL *Tbl)
{
    QN_HOST_INFO *list;
    {
        std::lock_guard<std::mutex> g(Tbl->Lock);
        list = Tbl->List.exchange(nullptr);
        Tbl->HostNum.store(0);
        for (auto &b : Tbl->HashTbl)
            b.store(nullptr, std::memory_order_release);
    }
    QN_SynchronizeRcu();
    while (list != nullptr) {
        QN_HOST_INFO *next = list->ListNext.load();
        FreeHost(list);
        list = next;
    }
}

int QN_PopTblIfAdd(QN_HOST_INFO_TBL *Tbl, const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack)
{
    if (Ack != nullptr) {
        *Ack = static_cast<uint8_t>(*Ack & ~QN_CONF_ACK_NEW_PERSISTENT);
        if ((Entry->Flags & QN_CONF_LINK_IP_PERSISTENT) != 0)
            *Ack |= QN_CONF_ACK_NEW_PERSISTENT;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        const int err = -errno;
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Get timer error,errcode=%d\n", err);
        return err;
    }
    QN_HOST_INFO *spare = NewHost();
    if (spare == nullptr)
        return -ENOMEM;
    const uint8_t flags = Entry->Flags & (QN_HOST_IF_PERSISTENT | QN_HOST_IF_HAS_IPV4 | QN_HOST_IF_HAS_IPV6);
    {
        std::lock_guard<std::mutex> g(Tbl->Lock);
        QN_HOST_INFO *host = FindHost(Tbl, Entry->CustomerId, Entry->SiteId);
        if (host == nullptr) {
            host = spare;
            spare = nullptr;
            host->CustomerId = Entry->CustomerId;
            host->SiteId = Entry->SiteId;
            LinkHost(Tbl, host);
        }
        host->ConfigFlag.store(1);
        std::lock_guard<std::mutex> hg(host->Lock);
        QN_HOST_IF_ENTRY *e = FindIf(host, Entry->VpnId, Entry->SiteIpId);
        const bool isNew = e == nullptr;
        if (isNew) {
            if (Ack != nullptr)
                *Ack = static_cast<uint8_t>(*Ack & ~(QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT));
            e = new (std::nothrow) QN_HOST_IF_ENTRY();
            if (e == nullptr) {
                delete spare;
                return QN_ERR_HOSTINFO_EXPAND_NOMEM;
            }
            e->SiteIpId = Entry->SiteIpId;
            e->VpnId = Entry->VpnId;
            e->Next.store(nullptr);
        } else if (Ack != nullptr) {
            *Ack |= QN_CONF_ACK_IS_UPDATE;
            if ((e->Flags.load() & QN_HOST_IF_PERSISTENT) != 0)
                *Ack |= QN_CONF_ACK_OLD_PERSISTENT;
            else
                *Ack = static_cast<uint8_t>(*Ack & ~QN_CONF_ACK_OLD_PERSISTENT);
        }
        e->Flags.store(flags, std::memory_order_relaxed);
        e->Ip4Addr.store(htonl(Entry->Ip4Addr), std::memory_order_relaxed);
        for (int i = 0; i < 4; i++)
            e->Ip6Addr[i].store(Entry->Ip6Addr.In6.U6Addr32[i], std::memory_order_relaxed);
        e->TimeStamp.store(static_cast<uint32_t>(tv.tv_sec), std::memory_order_relaxed);
        if (isNew) {
            // Before the first entry with a greater VpnId, or an equal VpnId and a greater SiteIpId.
            std::atomic<QN_HOST_IF_ENTRY *> *p = &host->IfList;
            for (QN_HOST_IF_ENTRY *c = p->load(); c != nullptr; p = &c->Next, c = p->load()) {
                if (c->VpnId > e->VpnId || (c->VpnId == e->VpnId && c->SiteIpId > e->SiteIpId))
                    break;
            }
            e->Next.store(p->load());
            p->store(e, std::memory_order_release);
            host->IfNum.fetch_add(1);
        }
    }
    delete spare;
    return 0;
}

void QN_PopTblIfDel(QN_HOST_INFO_TBL *Tbl, uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId,
                    uint8_t *Ack)
{
    QN_HOST_IF_ENTRY *gone = nullptr;
    QN_HOST_INFO *goneHost = nullptr;
    {
        std::lock_guard<std::mutex> g(Tbl->Lock);
        QN_HOST_INFO *host = FindHost(Tbl, CustomerId, SiteId);
        if (host == nullptr)
            return;
        std::lock_guard<std::mutex> hg(host->Lock);
        std::atomic<QN_HOST_IF_ENTRY *> *p = &host->IfList;
        for (QN_HOST_IF_ENTRY *c = p->load(); c != nullptr; p = &c->Next, c = p->load()) {
            if (c->VpnId == VpnId && c->SiteIpId == SiteIpId) {
                gone = c;
                break;
            }
        }
        if (gone == nullptr)
            return;
        if (Ack != nullptr && (gone->Flags.load() & QN_HOST_IF_PERSISTENT) != 0)
            *Ack |= QN_CONF_ACK_OLD_PERSISTENT;
        p->store(gone->Next.load(), std::memory_order_release);
        host->IfNum.fetch_sub(1);
        // The host stays configured while it has interfaces: the last connection reference
        // must not take the interfaces the agent still has with it.
        if (host->IfNum.load() == 0)
            host->ConfigFlag.store(0);
        if (host->IfNum.load() == 0 && host->ConnRefCnt.load() == 0) {
            UnlinkHost(Tbl, host);
            goneHost = host;
        }
    }
    QN_SynchronizeRcu();
    delete gone;
    if (goneHost != nullptr)
        FreeHost(goneHost);
}

int QN_PopTblIfIpGet(QN_HOST_INFO_TBL *Tbl, uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId,
                     uint8_t WantIpv6, QN_INET_ADDR *Addr)
{
    QN_RcuReadGuard rg;
    QN_HOST_INFO *host = FindHost(Tbl, CustomerId, SiteId);
    QN_HOST_IF_ENTRY *e = host != nullptr ? FindIf(host, VpnId, SiteIpId) : nullptr;
    if (e == nullptr)
        return QN_ERR_NOPOPIF;
    if (WantIpv6 != 0) {
        for (int i = 0; i < 4; i++)
            Addr->All[i] = e->Ip6Addr[i].load(std::memory_order_relaxed);
    } else {
        Addr->All[0] = e->Ip4Addr.load(std::memory_order_relaxed);
    }
    return 0;
}

QN_HOST_INFO_LIST *QN_PopIfTblDup(QN_HOST_INFO_TBL *Tbl, int32_t *Count)
{
    QN_HOST_INFO_LIST *list = new (std::nothrow) QN_HOST_INFO_LIST;
    if (list == nullptr)
        return nullptr;
    try {
        QN_RcuReadGuard rg;
        for (QN_HOST_INFO *h = Tbl->List.load(std::memory_order_acquire); h != nullptr;
             h = h->ListNext.load(std::memory_order_acquire)) {
            list->emplace_back();
            QN_HOST_INFO_COPY &c = list->back();
            std::lock_guard<std::mutex> hg(h->Lock);
            c.CustomerId = h->CustomerId;
            c.SiteId = h->SiteId;
            c.ConfigFlag = h->ConfigFlag.load();
            c.ConnRefCnt = h->ConnRefCnt.load();
            c.UpConnCnt = h->UpConnCnt.load();
            c.IfNum = h->IfNum.load();
            for (QN_HOST_IF_ENTRY *e = h->IfList.load(); e != nullptr; e = e->Next.load()) {
                QN_HOST_IF_COPY ic;
                ic.SiteIpId = e->SiteIpId;
                ic.Flags = e->Flags.load();
                ic.VpnId = e->VpnId;
                ic.Ip4Addr = e->Ip4Addr.load();
                for (int i = 0; i < 4; i++)
                    ic.Ip6Addr.In6.U6Addr32[i] = e->Ip6Addr[i].load();
                ic.TimeStamp = e->TimeStamp.load();
                c.Ifs.push_back(ic);
            }
        }
    } catch (const std::bad_alloc &) {
        // The copy ends at the host that could not be copied.
    }
    if (Count != nullptr)
        *Count = static_cast<int32_t>(list->size());
    return list;
}

void QN_PopIfTblDupFree(QN_HOST_INFO_LIST *List)
{
    delete List;
}

void QN_HostConnRefInc(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId)
{
    QN_HOST_INFO_TBL *tbl = RefTable(IsPop, NetId);
    if (tbl == nullptr)
        return;
    QN_HOST_INFO *spare = NewHost();
    if (spare == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "ConnRef Inc failed\n");
        return;
    }
    {
        std::lock_guard<std::mutex> g(tbl->Lock);
        QN_HOST_INFO *host = FindHost(tbl, CustomerId, SiteId);
        if (host == nullptr) {
            host = spare;
            spare = nullptr;
            host->CustomerId = CustomerId;
            host->SiteId = SiteId;
            LinkHost(tbl, host);
        }
        host->ConnRefCnt.fetch_add(1);
    }
    delete spare;
}

void QN_HostConnRefDec(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId)
{
    QN_HOST_INFO_TBL *tbl = RefTable(IsPop, NetId);
    if (tbl == nullptr)
        return;
    QN_HOST_INFO *gone = nullptr;
    {
        std::lock_guard<std::mutex> g(tbl->Lock);
        QN_HOST_INFO *host = FindHost(tbl, CustomerId, SiteId);
        if (host == nullptr)
            return;
        const uint8_t was = host->ConnRefCnt.load();
        if (was == 0)
            return;
        host->ConnRefCnt.store(static_cast<uint8_t>(was - 1));
        if (was == 1 && host->ConfigFlag.load() == 0) {
            UnlinkHost(tbl, host);
            gone = host;
        }
    }
    if (gone != nullptr) {
        QN_SynchronizeRcu();
        FreeHost(gone);
    }
}

namespace {

void UpConnAdd(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId, int Delta)
{
    QN_HOST_INFO_TBL *tbl = RefTable(IsPop, NetId);
    if (tbl == nullptr)
        return;
    std::lock_guard<std::mutex> g(tbl->Lock);
    QN_HOST_INFO *host = FindHost(tbl, CustomerId, SiteId);
    // Never below zero: a wrapped count would show 255 connections up.
    if (host != nullptr && (Delta > 0 || host->UpConnCnt.load() != 0))
        host->UpConnCnt.fetch_add(static_cast<uint8_t>(Delta));
}

} // namespace

void QN_HostUpConnInc(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId)
{
    UpConnAdd(IsPop, NetId, CustomerId, SiteId, 1);
}

void QN_HostUpConnDec(uint8_t IsPop, uint8_t NetId, uint32_t CustomerId, uint32_t SiteId)
{
    UpConnAdd(IsPop, NetId, CustomerId, SiteId, -1);
}

int QN_CpeTblIfAdd(const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack)
{
    if (QN_DpFullConfigOps()->IsRunning())
        QN_HostCpeIfFullConfigDel(0, Entry->VpnId, Entry->SiteIpId, Entry->CustomerId, Entry->SiteId);
    return QN_PopTblIfAdd(&g_CpeTbl, Entry, Ack);
}

void QN_CpeTblIfDel(uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId, uint8_t *Ack)
{
    QN_PopTblIfDel(&g_CpeTbl, CustomerId, SiteId, VpnId, SiteIpId, Ack);
}

QN_HOST_INFO_LIST *QN_CpeIfTblDup(int32_t *Count)
{
    return QN_PopIfTblDup(&g_CpeTbl, Count);
}

int QNCon_CpeTblIfAdd(const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack)
{
    return QN_CpeTblIfAdd(Entry, Ack);
}

void QNCon_CpeTblIfDel(uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId, uint8_t *Ack)
{
    QN_CpeTblIfDel(CustomerId, SiteId, VpnId, SiteIpId, Ack);
}

QN_HOST_INFO_LIST *QNCon_CpeIfTblDup(uint8_t NetId, int32_t *Count)
{
    (void)NetId;
    return QN_CpeIfTblDup(Count);
}

void QNCon_CpeIfTblDupFree(QN_HOST_INFO_LIST *List)
{
    QN_PopIfTblDupFree(List);
}

void QNCon_PopIfTblDupFree(QN_HOST_INFO_LIST *List)
{
    QN_PopIfTblDupFree(List);
}

// ---- full configuration: the interfaces not sent again since the start ----

namespace {

typedef struct _QN_HOST_IF_FULL_CONFIG_ENTRY {
    uint8_t NetId;
    uint8_t IfId;
    uint32_t CustomerId;
    uint32_t SiteId;
    uint32_t VpnId;
} QN_HOST_IF_FULL_CONFIG_ENTRY;

struct FullConfigTbl {
    std::recursive_mutex Lock;
    std::vector<QN_HOST_IF_FULL_CONFIG_ENTRY> Buckets[QN_HOST_HASH_SIZE];
};

FullConfigTbl s_HostFullCfg[2]; // type 0 POP, type 1 CPE
std::atomic<bool> s_HostFullCfgInited{false};

uint32_t FullCfgBucket(uint8_t NetId, uint32_t VpnId, uint8_t IfId, uint32_t CustomerId, uint32_t SiteId)
{
    return QN_Jhash3Words(static_cast<uint32_t>(IfId) | (static_cast<uint32_t>(NetId) << 8), VpnId, CustomerId + SiteId,
                          0) %
           QN_HOST_HASH_SIZE;
}

void FullCfgClear(uint8_t Type)
{
    std::lock_guard<std::recursive_mutex> g(s_HostFullCfg[Type].Lock);
    for (auto &b : s_HostFullCfg[Type].Buckets)
        b.clear();
}

void FullCfgRecord(uint8_t Type, QN_HOST_INFO_LIST *Copy, uint8_t NetId)
{
    if (Copy == nullptr)
        return;
    FullConfigTbl &t = s_HostFullCfg[Type];
    std::lock_guard<std::recursive_mutex> g(t.Lock);
    for (const QN_HOST_INFO_COPY &h : *Copy) {
        for (const QN_HOST_IF_COPY &i : h.Ifs) {
            const QN_HOST_IF_FULL_CONFIG_ENTRY e = {NetId, i.SiteIpId, h.CustomerId, h.SiteId, i.VpnId};
            try {
                t.Buckets[FullCfgBucket(NetId, i.VpnId, i.SiteIpId, h.CustomerId, h.SiteId)].push_back(e);
            } catch (const std::bad_alloc &) {
                QN_HOSTIF_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc hostinfo full config entry struct.\n");
                continue;
            }
            QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG,
                          "Add hostinfo[type:%u] full config entry: NetId[%u], VpnId[%u], IfId[%u], CustomerId[%u], "
                          "SiteId[%u]\n",
                          Type, NetId, i.VpnId, i.SiteIpId, h.CustomerId, h.SiteId);
        }
    }
    QN_PopIfTblDupFree(Copy);
}

void FullCfgDel(uint8_t Type, uint8_t NetId, uint32_t VpnId, uint8_t IfId, uint32_t CustomerId, uint32_t SiteId)
{
    FullConfigTbl &t = s_HostFullCfg[Type];
    std::lock_guard<std::recursive_mutex> g(t.Lock);
    auto &b = t.Buckets[FullCfgBucket(NetId, VpnId, IfId, CustomerId, SiteId)];
    for (size_t i = 0; i < b.size();) {
        const QN_HOST_IF_FULL_CONFIG_ENTRY &e = b[i];
        if (e.NetId == NetId && e.VpnId == VpnId && e.IfId == IfId && e.CustomerId == CustomerId &&
            e.SiteId == SiteId) {
            b.erase(b.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

// Empties a snapshot; Delete removes each live interface still recorded.
void FullCfgDrain(uint8_t Type, bool Delete)
{
    FullConfigTbl &t = s_HostFullCfg[Type];
    std::lock_guard<std::recursive_mutex> g(t.Lock);
    for (auto &b : t.Buckets) {
        std::vector<QN_HOST_IF_FULL_CONFIG_ENTRY> entries;
        entries.swap(b);
        if (!Delete)
            continue;
        for (const QN_HOST_IF_FULL_CONFIG_ENTRY &e : entries) {
            QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG,
                          "Del hostinfo[type:%u] full config entry: NetId[%u], VpnId[%u], IfId[%u], CustomerId[%u], "
                          "SiteId[%u]\n",
                          Type, e.NetId, e.VpnId, e.IfId, e.CustomerId, e.SiteId);
            if (Type == 0)
                (void)QNCon_PopTblIfDel(e.NetId, e.CustomerId, e.SiteId, e.VpnId, e.IfId, 0, nullptr);
            else
                QNCon_CpeTblIfDel(e.CustomerId, e.SiteId, e.VpnId, e.IfId, nullptr);
        }
    }
}

} // namespace

void QN_HostInfoFullConfigInit(void)
{
    FullCfgClear(0);
    FullCfgClear(1);
    s_HostFullCfgInited.store(true);
}

void QN_HostInfoFullConfigRelease(void)
{
    if (!s_HostFullCfgInited.exchange(false))
        return;
    FullCfgClear(0);
    FullCfgClear(1);
}

void QN_HostInfoFullConfigStart(void)
{
    QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG, "hostinfo start full config.\n");
    const uint8_t netId = QN_ConnNetIdGet();
    QN_HOST_INFO_TBL *pop = QNCon_PopTblGet(netId);
    if (pop != nullptr)
        FullCfgRecord(0, QN_PopIfTblDup(pop, nullptr), netId);
    FullCfgRecord(1, QN_CpeIfTblDup(nullptr), 0);
}

void QN_HostInfoFullConfigEnd(void)
{
    QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG, "hostinfo end full config.\n");
    FullCfgDrain(0, true);
    FullCfgDrain(1, true);
}

void QN_HostInfoFullConfigStop(void)
{
    QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG, "hostinfo stop full config.\n");
    FullCfgDrain(0, false);
    FullCfgDrain(1, false);
}

void QN_HostPopIfFullConfigDel(uint8_t NetId, uint32_t VpnId, uint8_t IfId, uint32_t CustomerId, uint32_t SiteId)
{
    QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG, "Del pop hostinfo full config.\n");
    FullCfgDel(0, NetId, VpnId, IfId, CustomerId, SiteId);
}

void QN_HostCpeIfFullConfigDel(uint8_t NetId, uint32_t VpnId, uint8_t IfId, uint32_t CustomerId, uint32_t SiteId)
{
    QN_HOSTIF_LOG(QN_LOG_LEVEL_DEBUG, "Del cpe hostinfo full config.\n");
    FullCfgDel(1, NetId, VpnId, IfId, CustomerId, SiteId);
}

uint32_t QN_HostInfoFullConfigCount(uint8_t Type)
{
    FullConfigTbl &t = s_HostFullCfg[Type & 1];
    std::lock_guard<std::recursive_mutex> g(t.Lock);
    size_t n = 0;
    for (const auto &b : t.Buckets)
        n += b.size();
    return static_cast<uint32_t>(n);
}
