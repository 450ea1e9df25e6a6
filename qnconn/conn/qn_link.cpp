// The link table. Writers (IMC and dispatch threads) serialise on the table lock; readers walk
// the directory and the link list under RCU, and a deleted link is freed only after a grace
// period and once every reference is dropped.
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"

#include <stdio.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <mutex>

#include <new>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/checksum.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/dpconf/qn_link_keepalive.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

std::atomic<int32_t> g_PortSetId{-1};

namespace {

const uint32_t kLinkSpec = 1024;
const uint32_t kDirEntries = 65536;

// The registered stream operations (g_StreamOp): each read without locks.
struct StreamOps {
    std::atomic<void (*)(void)> Op{nullptr};
    std::atomic<void (*)(uint8_t)> Close{nullptr};
    std::atomic<QN_PCAP_STREAM_QUERY_FUNC> Query{nullptr};
};
StreamOps g_StreamOp;

} // namespace

typedef struct _QN_LINK_BLOCK QN_LINK_BLOCK;
struct _QN_LINK_BLOCK {
    std::atomic<uint8_t> Count;
    std::atomic<QN_LINK *> Slot[256];
};

namespace {

QN_LINK_BLOCK *NewBlock()
{
    QN_LINK_BLOCK *b = new (std::nothrow) QN_LINK_BLOCK;
    if (b == nullptr)
        return nullptr;
    b->Count.store(0);
    for (auto &s : b->Slot)
        s.store(nullptr);
    return b;
}

QN_LINK *NewLink()
{
    QN_LINK *l = new (std::nothrow) QN_LINK();
    if (l == nullptr)
        return nullptr;
    l->StreamId = 255;
    l->RefCount.store(1);
    // Its own life: what it counts from 1 in its control messages tells them from a replay.
    QN_CtlSenderStart(&l->Sender);
    return l;
}

// Drops the table's reference and waits for packet code to let go of the link.
void FreeLink(QN_LINK *Link)
{
    Link->RefCount.fetch_sub(1, std::memory_order_acq_rel);
    uint32_t ref;
    while ((ref = Link->RefCount.load(std::memory_order_acquire)) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "[LinkFree]link=%p,linkid=%d,ref=%d\n", static_cast<void *>(Link),
               static_cast<int>(QN_LinkIdOf(Link)), static_cast<int>(ref));
        sleep(1);
    }
    QN_SrcTableFree(&Link->Sources);
    delete Link;
}

// Must run inside an RCU read section or under the table lock.
QN_LINK *Lookup(QN_LINK_TBL *Tbl, uint32_t LinkId)
{
    QN_LINK_BLOCK *b = Tbl->Directory[LinkId >> 8].load(std::memory_order_acquire);
    if (b == nullptr)
        return nullptr;
    return b->Slot[LinkId & 0xFFU].load(std::memory_order_acquire);
}

void PortSetAddRef(uint16_t Port, int *Ret)
{
    int rc = QN_IPSetAddPortById(g_PortSetId.load(), Port, 0);
    if (rc == 0)
        QN_SetFlowRevalidate();
    *Ret = (rc == 0 || rc == -EEXIST) ? 0 : QN_ERR_LOCAL_PORT_ADD_FAILED;
}

void PortSetDel(uint16_t Port)
{
    if (Port != 0)
        (void)QN_IPSetDelPortById(g_PortSetId.load(), Port);
}

// The interface address the host tables hold for the link's peer: the CPE table for a
// site-to-site link, the net's POP table otherwise.
int ResolveConfPeer(QN_LINK_TBL *Tbl, const QN_LINK *Link, QN_INET_ADDR *Out)
{
    memset(Out, 0, sizeof(*Out));
    QN_HOST_INFO_TBL *hosts = (Link->Flags1.load() & QN_LINK_F1_TYPE_MASK) == QN_LINK_TYPE_C2C
                                  ? &g_CpeTbl
                                  : static_cast<QN_HOST_INFO_TBL *>(Tbl->PopTbl);
    if (hosts == nullptr)
        return QN_ERR_NOPEERIP;
    const uint8_t v6 = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 1 : 0;
    return QN_PopTblIfIpGet(hosts, Link->PeerCustomerId, Link->PeerSiteId, Link->PeerVpnId, Link->PeerSiteIpId, v6,
                            Out) == 0
               ? 0
               : QN_ERR_NOPEERIP;
}

// A responder learns its peer from requests; an initiator takes the host tables' address.
int ResolvePeer(QN_LINK_TBL *Tbl, const QN_LINK *Link, QN_INET_ADDR *Out)
{
    if (QN_LinkIsResponder(Link)) {
        *Out = Link->PeerIp;
        return 0;
    }
    return ResolveConfPeer(Tbl, Link, Out);
}

bool IsZeroAddr(const QN_INET_ADDR &A)
{
    return (A.All[0] | A.All[1] | A.All[2] | A.All[3]) == 0;
}

// Table lock held: takes the link out of its 4-tuple chain; readers on it walk on.
void HashUnlink(QN_LINK_TBL *Tbl, QN_LINK *Link)
{
    for (uint32_t b = 0; b < QN_LINK_HASH_SIZE; b++) {
        for (std::atomic<QN_LINK *> *p = &Tbl->HashTbl[b]; p->load() != nullptr; p = &p->load()->HashNext) {
            if (p->load() == Link) {
                p->store(Link->HashNext.load(), std::memory_order_release);
                return;
            }
        }
    }
}

void RehashCb(QN_RCU_HEAD *Head);
void RefuseMovedOntoHeld(QN_LINK_TBL *Tbl, QN_LINK *Link);
void AdmitKeptOut(QN_LINK_TBL *Tbl);

// Table lock held: the link leaves its chain and enters the hash again after a grace period, so
// that no reader still walking on it is led into another chain.
void ScheduleRehash(QN_LINK_TBL *Tbl, QN_LINK *Link)
{
    if ((Link->Flags2.fetch_or(QN_LINK_F2_REHASH_PENDING) & QN_LINK_F2_REHASH_PENDING) != 0)
        return;
    HashUnlink(Tbl, Link);
    Link->RefCount.fetch_add(1, std::memory_order_acq_rel);
    Link->Rehash.Link = Link;
    QN_CallRcu(&Link->Rehash.Head, RehashCb);
}

bool SameAddr(const QN_INET_ADDR &A, const QN_INET_ADDR &B)
{
    return memcmp(&A, &B, sizeof(A)) == 0;
}

// Table lock held: gives back the link's count of the address in the internal IP filter unless
// the link still holds it as its other address. Each link holds one count for each of its
// addresses, whoever else holds the same one: the filter counts its holders.
void FilterRelease(QN_LINK *Link, const QN_INET_ADDR &Ip, const QN_INET_ADDR &Kept)
{
    if (IsZeroAddr(Ip) || SameAddr(Ip, Kept))
        return;
    (void)QN_NetIoIpFilterLinkPeerIpDel(&Ip, (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 1 : 0);
}

// Stores a new peer address, moves it in the internal IP filter and re-hashes the link after a
// grace period. Table and link locks held.
void StorePeerIp(QN_LINK_TBL *Tbl, QN_LINK *Link, const QN_INET_ADDR &Ip)
{
    if (memcmp(&Link->PeerIp, &Ip, sizeof(Ip)) == 0)
        return;
    const uint16_t v6 = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 1 : 0;
    FilterRelease(Link, Link->PeerIp, Link->ConfIp);
    if (!IsZeroAddr(Ip) && !SameAddr(Ip, Link->ConfIp))
        (void)QN_NetIoIpFilterLinkPeerIpAdd(&Ip, v6);
    Link->PeerIp = Ip;
    ScheduleRehash(Tbl, Link);
}

// The configured peer of a responder (an initiator's is its peer): kept in the internal IP
// filter, so that it can always come back. Table and link locks held.
void StoreConfPeer(QN_LINK_TBL *Tbl, QN_LINK *Link, uint16_t Port)
{
    QN_INET_ADDR conf;
    if (!QN_LinkIsResponder(Link) || ResolveConfPeer(Tbl, Link, &conf) != 0)
        memset(&conf, 0, sizeof(conf));
    Link->ConfPort = Port;
    if (SameAddr(conf, Link->ConfIp))
        return;
    const QN_INET_ADDR old = Link->ConfIp;
    Link->ConfIp = conf;
    if (!IsZeroAddr(conf) && !SameAddr(conf, Link->PeerIp))
        (void)QN_NetIoIpFilterLinkPeerIpAdd(&conf, (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 1 : 0);
    FilterRelease(Link, old, Link->PeerIp);
}

uint16_t LinkMtu(const QN_LINK *Link)
{
    const bool v6 = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0;
    uint16_t ifMtu = 0;
    if (QN_NetIoGetIfMtu(Link->LocalVpnId, Link->WanId, 2, &ifMtu, v6 ? 6 : 4) != 0 || ifMtu == 0)
        ifMtu = 1500;
    uint16_t reserve = 0;
    if (QN_WanGetMtuReserve(Link->WanId, &reserve) != 0)
        reserve = 0;
    const int mtu = static_cast<int>(ifMtu) - (v6 ? 40 : 20) - reserve - 8;
    return mtu > 0 ? static_cast<uint16_t>(mtu) : 0;
}

} // namespace

uint32_t QN_LinkGetSpec(void)
{
    return kLinkSpec;
}

int QN_LinkTblInit(uint8_t NetId, void *PopTbl, QN_LINK_TBL *Tbl)
{
    Tbl->Initialised = 0;
    Tbl->NetId = NetId;
    Tbl->LinkCount.store(0);
    Tbl->PopTbl = PopTbl;
    Tbl->LinkList.store(nullptr);
    Tbl->Lock = new (std::nothrow) std::mutex;
    Tbl->Directory = new (std::nothrow) std::atomic<QN_LINK_BLOCK *>[kDirEntries];
    Tbl->HashTbl = new (std::nothrow) std::atomic<QN_LINK *>[QN_LINK_HASH_SIZE];
    if (Tbl->Lock == nullptr || Tbl->Directory == nullptr || Tbl->HashTbl == nullptr) {
        delete Tbl->Lock;
        delete[] Tbl->Directory;
        delete[] Tbl->HashTbl;
        Tbl->Lock = nullptr;
        Tbl->Directory = nullptr;
        Tbl->HashTbl = nullptr;
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < kDirEntries; i++)
        Tbl->Directory[i].store(nullptr, std::memory_order_relaxed);
    for (uint32_t i = 0; i < QN_LINK_HASH_SIZE; i++)
        Tbl->HashTbl[i].store(nullptr, std::memory_order_relaxed);
    Tbl->Initialised = 1;
    return 0;
}

int QN_LinkTblRelease(QN_LINK_TBL *Tbl)
{
    if (Tbl == nullptr || (Tbl->Initialised & 1) == 0)
        return 0;
    QN_LINK *list;
    std::atomic<QN_LINK_BLOCK *> *dir;
    {
        std::lock_guard<std::mutex> g(*Tbl->Lock);
        list = Tbl->LinkList.exchange(nullptr);
        for (QN_LINK *l = list; l != nullptr; l = l->Next.load())
            l->Flags2.fetch_or(QN_LINK_F2_DELETED);
        dir = Tbl->Directory;
        Tbl->Directory = nullptr;
        for (uint32_t i = 0; i < QN_LINK_HASH_SIZE; i++)
            Tbl->HashTbl[i].store(nullptr, std::memory_order_release);
        Tbl->LinkCount.store(0);
        Tbl->Initialised = 0;
    }
    QN_SynchronizeRcu();
    // Pending re-hashes hold references; they find no table and let go.
    QN_RcuBarrier();
    while (list != nullptr) {
        QN_LINK *next = list->Next.load();
        // The table goes: each link gives back its counts in the internal IP filter, as a delete does.
        FilterRelease(list, list->PeerIp, QN_INET_ADDR{});
        FilterRelease(list, list->ConfIp, list->PeerIp);
        PortSetDel(list->LocalSitePort);
        FreeLink(list);
        list = next;
    }
    for (uint32_t i = 0; i < kDirEntries; i++)
        delete dir[i].load();
    delete[] dir;
    delete[] Tbl->HashTbl;
    Tbl->HashTbl = nullptr;
    delete Tbl->Lock;
    Tbl->Lock = nullptr;
    return 0;
}

int QN_LinkAdd(uint8_t NetId, const QN_CONF_LINK *Conf, uint8_t *Ack)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(NetId);
    if (tbl == nullptr || tbl->Directory == nullptr)
        return QN_ERR_NONET;
    const uint32_t linkId = QN_ConfLinkId(Conf);
    const uint8_t confNet = QN_ConfLinkNetId(Conf);
    if (linkId == 0 || confNet != NetId)
        return QN_ERR_NONET;
    // Every window of the link follows from this pair: it is kept within the one bound, whoever
    // gave it (the record's entries carry no refusal of their own for it).
    uint8_t kaInterval = Conf->KeepaliveInterval, kaTimeout = Conf->KeepaliveTimeout;
    if (QN_LinkKeepaliveClamp(&kaInterval, &kaTimeout))
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN,
               "link {%u:%u} keepalive %u/%u outside interval 1-20 and timeout twice it to 128: %u/%u taken\n", confNet,
               linkId, Conf->KeepaliveInterval, Conf->KeepaliveTimeout, kaInterval, kaTimeout);
    QN_LINK *fresh = NewLink();
    QN_LINK_BLOCK *block = NewBlock();
    if (fresh == nullptr || block == nullptr) {
        delete fresh;
        delete block;
        return QN_ERR_LINK_ADD_FAILED_NOMEM;
    }
    const bool newPersistent = (Conf->Flags & QN_CONF_LINK_PERSISTENT) != 0;
    uint8_t ack = 0;
    int ret = 0;
    bool used = false;
    bool usedBlock = false;
    {
        std::lock_guard<std::mutex> g(*tbl->Lock);
        QN_LINK *link = Lookup(tbl, linkId);
        const bool isNew = link == nullptr;
        if (!isNew) {
            ack = QN_CONF_ACK_IS_UPDATE;
            if ((link->Flags2.load() & QN_LINK_F2_PERSISTENT) != 0)
                ack |= QN_CONF_ACK_OLD_PERSISTENT;
        } else if (tbl->LinkCount.load() >= QN_LINK_MAX) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "max. allowed links %u exceeded\n", QN_LINK_MAX);
            ret = QN_ERR_LINK_LIMIT_EXCEEDED;
        } else {
            link = fresh;
            link->IdWord = Conf->IdWord;
            uint8_t f1 = static_cast<uint8_t>(QN_ConfLinkType(Conf) & QN_LINK_F1_TYPE_MASK);
            if ((Conf->Flags & QN_CONF_LINK_ROLE) != 0)
                f1 |= QN_LINK_F1_ROLE;
            link->Flags1.store(f1);
            link->Mode = Conf->Mode;
        }
        if (newPersistent)
            ack |= QN_CONF_ACK_NEW_PERSISTENT;
        if (ret == 0) {
            QN_LinkStateSet(link, QN_LINK_STATE_INIT);
            std::lock_guard<std::mutex> lg(link->Lock);
            const uint16_t oldPort = link->LocalSitePort;
            bool portMoved = false;
            if (oldPort != Conf->LocalSitePort) {
                PortSetDel(oldPort);
                link->LocalSitePort = Conf->LocalSitePort;
                PortSetAddRef(Conf->LocalSitePort, &ret);
                portMoved = ret == 0;
            }
            if (ret == 0) {
                // Another peer site is another peer: what a proving peer of the old one did
                // says nothing of it.
                const bool newSite =
                    !isNew && (link->PeerCustomerId != Conf->PeerCustomerId || link->PeerSiteId != Conf->PeerSiteId ||
                               link->PeerVpnId != Conf->PeerVpnId);
                QN_LinkPeerStateReset(link, newSite);
                link->PeerCustomerId = Conf->PeerCustomerId;
                link->PeerSiteId = Conf->PeerSiteId;
                link->PeerSiteIpId = Conf->PeerSiteIpId;
                link->PeerVpnId = Conf->PeerVpnId;
                uint8_t f2 = link->Flags2.load() & ~(QN_LINK_F2_PERSISTENT | QN_LINK_F2_IPV6 | QN_LINK_F2_LEASED);
                if (newPersistent)
                    f2 |= QN_LINK_F2_PERSISTENT;
                if ((Conf->Flags & QN_CONF_LINK_IPV6) != 0)
                    f2 |= QN_LINK_F2_IPV6;
                if ((Conf->Flags & QN_CONF_LINK_LEASED) != 0)
                    f2 |= QN_LINK_F2_LEASED;
                link->Flags2.store(f2);
                QN_INET_ADDR peer;
                ret = ResolvePeer(tbl, link, &peer);
                // A responder's peer is the source it learnt, address and port, and an update of
                // the same site keeps it (with its proof); another site's link starts with none.
                const bool learnt = QN_LinkIsResponder(link) && !isNew && !newSite && !IsZeroAddr(link->PeerIp);
                if (ret == 0 && QN_LinkIsResponder(link) && newSite)
                    memset(&peer, 0, sizeof(peer));
                if (ret == 0) {
                    StoreConfPeer(tbl, link, Conf->PeerSitePort);
                    StorePeerIp(tbl, link, peer);
                    link->ProtoVersion = Conf->ProtoVersion;
                    link->WanId = Conf->WanId;
                    link->LocalVpnId = Conf->LocalVpnId;
                    if (!learnt)
                        link->PeerSitePort = Conf->PeerSitePort;
                    link->Thresh = Conf->Thresh;
                    if ((Conf->Flags & QN_CONF_LINK_SIMU) != 0)
                        link->Flags1.fetch_or(QN_LINK_F1_SIMU);
                    else
                        link->Flags1.fetch_and(static_cast<uint8_t>(~QN_LINK_F1_SIMU));
                    link->KeepaliveInterval = kaInterval;
                    link->KeepaliveTimeout = kaTimeout;
                    link->LastReplyRxTicks.store(g_ConnSecondTicks.load());
                    link->LastRequestTxTicks.store(g_ConnSecondTicks.load());
                }
            }
            // A new link that fails after its port entered the tunnel port set takes it out
            // again: the set counts users, and nobody would ever release this one.
            if (ret != 0 && isNew && portMoved) {
                PortSetDel(link->LocalSitePort);
                link->LocalSitePort = 0;
            }
        }
        if (!isNew) {
            // An update may move the link's 4-tuple, onto one another link holds or away from
            // one a link kept out waits for.
            RefuseMovedOntoHeld(tbl, link);
            AdmitKeptOut(tbl);
        }
        if (ret == 0) {
            link->Mtu = LinkMtu(link);
            if (isNew) {
                QN_LINK_BLOCK *b = tbl->Directory[linkId >> 8].load();
                if (b == nullptr) {
                    b = block;
                    usedBlock = true;
                    tbl->Directory[linkId >> 8].store(b, std::memory_order_release);
                }
                b->Slot[linkId & 0xFFU].store(link, std::memory_order_release);
                link->Next.store(tbl->LinkList.load());
                tbl->LinkList.store(link, std::memory_order_release);
                b->Count.fetch_add(1);
                tbl->LinkCount.fetch_add(1);
                used = true;
            }
        }
    }
    if (!used)
        delete fresh;
    if (!usedBlock)
        delete block;
    if (Ack != nullptr)
        *Ack = ack;
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "add link {%u:%u} failed, ret=%d\n", confNet, linkId, ret);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG,
               "Type=%u Role=%u WanId=%u PeerSiteId=%u PeerSiteIpId=%u LocalSitePort=%u PeerSitePort=%uThresh=%u "
               "Simu=%u KeepaliveInterval=%u KeepaliveTimeout=%u\n",
               QN_ConfLinkType(Conf), Conf->Flags & QN_CONF_LINK_ROLE, Conf->WanId, Conf->PeerSiteId,
               Conf->PeerSiteIpId, Conf->LocalSitePort, Conf->PeerSitePort, Conf->Thresh,
               (Conf->Flags & QN_CONF_LINK_SIMU) != 0 ? 1U : 0U, Conf->KeepaliveInterval, Conf->KeepaliveTimeout);
    } else {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "add link {%u:%u} success\n", confNet, linkId);
    }
    return ret;
}

int QN_LinkDel(uint8_t NetId, uint32_t LinkId, uint8_t *Ack)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(NetId);
    if (tbl == nullptr || tbl->Directory == nullptr)
        return QN_ERR_NONET;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "ltt: del link {%u:%u} \n", NetId, LinkId);
    if (LinkId == 0 || LinkId > QN_LINK_ID_MAX)
        return QN_ERR_NOLINK;
    QN_LINK *link;
    QN_LINK_BLOCK *emptied = nullptr;
    {
        std::lock_guard<std::mutex> g(*tbl->Lock);
        link = Lookup(tbl, LinkId);
        if (link == nullptr)
            return QN_ERR_NOLINK;
        if (Ack != nullptr)
            *Ack = (link->Flags2.load() & QN_LINK_F2_PERSISTENT) != 0 ? QN_CONF_ACK_OLD_PERSISTENT : 0;
        link->Flags2.fetch_or(QN_LINK_F2_DELETED);
        // Unlink from the list; readers that stand on it still see a valid Next.
        QN_LINK *prev = nullptr;
        for (QN_LINK *l = tbl->LinkList.load(); l != nullptr; prev = l, l = l->Next.load()) {
            if (l != link)
                continue;
            if (prev == nullptr)
                tbl->LinkList.store(l->Next.load(), std::memory_order_release);
            else
                prev->Next.store(l->Next.load(), std::memory_order_release);
            break;
        }
        HashUnlink(tbl, link);
        AdmitKeptOut(tbl);
        {
            std::lock_guard<std::mutex> lg(link->Lock);
            // The address the filter holds is the one stored at the last add or peer change: an
            // interface changed in the host tables since then must not leave it behind.
            // Another link with the same peer keeps its own count of the entry.
            if (!IsZeroAddr(link->PeerIp))
                FilterRelease(link, link->PeerIp, QN_INET_ADDR{});
            else
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "link {%u:%u} can't get previous dst ip address\n", NetId,
                       LinkId);
            FilterRelease(link, link->ConfIp, link->PeerIp);
            PortSetDel(link->LocalSitePort);
            void (*close)(uint8_t) = g_StreamOp.Close.load(std::memory_order_acquire);
            if (close != nullptr && link->StreamId != 255)
                close(link->StreamId);
        }
        QN_LINK_BLOCK *b = tbl->Directory[LinkId >> 8].load();
        b->Slot[LinkId & 0xFFU].store(nullptr, std::memory_order_release);
        tbl->LinkCount.fetch_sub(1);
        if (b->Count.fetch_sub(1) == 1) {
            tbl->Directory[LinkId >> 8].store(nullptr, std::memory_order_release);
            emptied = b;
        }
    }
    QN_SynchronizeRcu();
    if ((link->Flags2.load() & QN_LINK_F2_REHASH_PENDING) != 0)
        QN_RcuBarrier(); // its re-hash holds a reference
    FreeLink(link);
    delete emptied;
    return 0;
}

QN_LINK *QN_LinkGet(uint8_t NetId, uint32_t LinkId)
{
    if (LinkId == 0 || LinkId > QN_LINK_ID_MAX)
        return nullptr;
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(NetId);
    if (tbl == nullptr)
        return nullptr;
    QN_LINK *found = nullptr;
    QN_RcuReadLock();
    std::atomic<QN_LINK_BLOCK *> *dir = tbl->Directory;
    if (dir != nullptr) {
        QN_LINK_BLOCK *b = dir[LinkId >> 8].load(std::memory_order_acquire);
        QN_LINK *l = b != nullptr ? b->Slot[LinkId & 0xFFU].load(std::memory_order_acquire) : nullptr;
        if (l != nullptr && (l->Flags2.load() & QN_LINK_F2_DELETED) == 0) {
            l->RefCount.fetch_add(1, std::memory_order_acq_rel);
            found = l;
        }
    }
    QN_RcuReadUnlock();
    return found;
}

void QN_LinkPut(QN_LINK *Link)
{
    if (Link != nullptr)
        Link->RefCount.fetch_sub(1, std::memory_order_acq_rel);
}

bool QN_LinkIsRawMode(uint8_t NetId, uint32_t LinkId)
{
    QN_LINK *l = QN_LinkGet(NetId, LinkId);
    const bool raw = l != nullptr && l->Mode == QN_LINK_MODE_RAW;
    QN_LinkPut(l);
    return raw;
}

void QN_LinkStreamFuncRegister(const QN_LINK_STREAM_OPS *Ops)
{
    g_StreamOp.Op.store(Ops != nullptr ? Ops->Op : nullptr, std::memory_order_release);
    g_StreamOp.Close.store(Ops != nullptr ? Ops->Close : nullptr, std::memory_order_release);
    g_StreamOp.Query.store(Ops != nullptr ? Ops->Query : nullptr, std::memory_order_release);
    // The capture asks the query for its info record.
    QN_PcapStreamQuerySet(g_StreamOp.Query.load(std::memory_order_acquire));
}

int QN_LinkGetLocalVpnId(uint8_t NetId, uint32_t LinkId, uint32_t *VpnId)
{
    if (QN_NetLinkDirTblGet(NetId) == nullptr || LinkId == 0 || LinkId > QN_LINK_ID_MAX)
        return QN_ERR_NONET;
    QN_LINK *l = QN_LinkGet(NetId, LinkId);
    if (l == nullptr)
        return QN_ERR_NOLINK;
    *VpnId = l->LocalVpnId;
    QN_LinkPut(l);
    return 0;
}

int QN_LinkChangePeer(QN_LINK *Link, const QN_INET_ADDR *PeerIp, uint16_t PeerPort, bool Proven,
                      bool (*StillOpen)(const QN_LINK *, const QN_INET_ADDR *), const QN_LINK_KEY_REF *Key,
                      uint8_t Pick, bool Macs)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_LinkNetIdOf(Link));
    if (tbl == nullptr || tbl->Lock == nullptr)
        return QN_ERR_NONET;
    std::lock_guard<std::mutex> g(*tbl->Lock);
    std::lock_guard<std::mutex> lg(Link->Lock);
    if (PeerPort == Link->PeerSitePort && memcmp(PeerIp, &Link->PeerIp, sizeof(*PeerIp)) == 0)
        return 0;
    if (StillOpen != nullptr && !StillOpen(Link, PeerIp))
        return QN_ERR_LINK_PEER_HELD;
    // A new peer starts unproven (unless it just proved itself); it has just answered from its
    // address, so it is heard and receives.
    QN_LinkPeerTaken(Link, Proven, Key, Pick, Macs);
    if ((Link->Flags2.load() & QN_LINK_F2_IPV6) == 0) {
        const uint8_t *o = reinterpret_cast<const uint8_t *>(&Link->PeerIp);
        const uint8_t *n = reinterpret_cast<const uint8_t *>(PeerIp);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
               "link {%u:%u} peer info changed, %u.%u.%u.%u:%u => %u.%u.%u.%u:%u\n", QN_LinkNetIdOf(Link),
               QN_LinkIdOf(Link), o[0], o[1], o[2], o[3], Link->PeerSitePort, n[0], n[1], n[2], n[3], PeerPort);
    } else {
        char from[40], to[40];
        const uint8_t *o = reinterpret_cast<const uint8_t *>(&Link->PeerIp);
        const uint8_t *n = reinterpret_cast<const uint8_t *>(PeerIp);
        for (int i = 0; i < 8; i++) {
            snprintf(from + i * 5, 6, "%02x%02x%s", o[2 * i], o[2 * i + 1], i < 7 ? ":" : "");
            snprintf(to + i * 5, 6, "%02x%02x%s", n[2 * i], n[2 * i + 1], i < 7 ? ":" : "");
        }
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "link {%u:%u} peer info changed, %s:%u => %s:%u\n",
               QN_LinkNetIdOf(Link), QN_LinkIdOf(Link), from, Link->PeerSitePort, to, PeerPort);
    }
    Link->PeerSitePort = PeerPort;
    StorePeerIp(tbl, Link, *PeerIp);
    RefuseMovedOntoHeld(tbl, Link);
    AdmitKeptOut(tbl);
    return 0;
}

int QN_LinkUpdatePeerInfo(QN_LINK *Link, const QN_INET_ADDR *PeerIp, uint16_t PeerPort)
{
    return QN_LinkChangePeer(Link, PeerIp, PeerPort, false);
}

void QN_LinkInfoCopy(QN_LINK *Link, QN_LINK_INFO *Info)
{
    if (Link == nullptr || Info == nullptr)
        return;
    memset(Info, 0, sizeof(*Info));
    QN_RcuReadLock();
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        const uint8_t f1 = Link->Flags1.load();
        const uint8_t f2 = Link->Flags2.load();
        Info->PeerIp = Link->PeerIp;
        const bool v6 = (f2 & QN_LINK_F2_IPV6) != 0;
        if (QN_WanGetLocalIp(Link->LocalVpnId, Link->WanId, v6 ? 1 : 0, &Info->LocalIp) != 0)
            memset(&Info->LocalIp, 0, sizeof(Info->LocalIp));
        Info->LastReplyRxTicks = Link->LastReplyRxTicks.load();
        Info->LastRequestTxTicks = Link->LastRequestTxTicks.load();
        Info->Mtu = Link->Mtu;
        Info->State = (f1 & QN_LINK_F1_STATE_MASK) >> QN_LINK_F1_STATE_SHIFT;
        QN_CONF_LINK &c = Info->LinkConf;
        c.IdWord = Link->IdWord;
        c.Flags = static_cast<uint8_t>(((f1 & QN_LINK_F1_TYPE_MASK) << QN_CONF_LINK_TYPE_SHIFT) |
                                       ((f1 & QN_LINK_F1_ROLE) != 0 ? QN_CONF_LINK_ROLE : 0) |
                                       ((f1 & QN_LINK_F1_SIMU) != 0 ? QN_CONF_LINK_SIMU : 0) |
                                       ((f2 & QN_LINK_F2_PERSISTENT) != 0 ? QN_CONF_LINK_PERSISTENT : 0) |
                                       (v6 ? QN_CONF_LINK_IPV6 : 0) |
                                       ((f2 & QN_LINK_F2_LEASED) != 0 ? QN_CONF_LINK_LEASED : 0));
        c.Mode = Link->Mode;
        c.Thresh = Link->Thresh;
        c.ProtoVersion = Link->ProtoVersion;
        c.WanId = Link->WanId;
        c.PeerSiteIpId = Link->PeerSiteIpId;
        c.LocalVpnId = Link->LocalVpnId;
        c.PeerVpnId = Link->PeerVpnId;
        c.LocalSitePort = Link->LocalSitePort;
        c.PeerSitePort = Link->PeerSitePort;
        c.PeerSiteId = Link->PeerSiteId;
        c.PeerCustomerId = Link->PeerCustomerId;
        c.KeepaliveInterval = Link->KeepaliveInterval;
        c.KeepaliveTimeout = Link->KeepaliveTimeout;
        QN_STATS_LINK &s = Info->LinkStats;
        s.Jitter = Link->Jitter;
        s.RealTimeJitter = Link->RealTimeJitter;
        s.Latency = Link->Latency;
        s.RealTimeLatency = Link->RealTimeLatency;
        s.RcvLossRate = Link->RcvLossRate;
        s.SndLossRate = Link->SndLossRate;
        s.RealTimeRcvLossRate = Link->RealTimeRcvLossRate;
        s.RealTimeSndLossRate = Link->RealTimeSndLossRate;
    }
    QN_STATS_LINK &s = Info->LinkStats;
    s.SendBytes = Link->Stats.SendBytes.load();
    s.RecvBytes = Link->Stats.RecvBytes.load();
    s.SendPkts = Link->Stats.SendPkts.load();
    s.RecvPkts = Link->Stats.RecvPkts.load();
    s.SendCtrls = Link->Stats.SendCtrls.load();
    s.RecvCtrls = Link->Stats.RecvCtrls.load();
    QN_RcuReadUnlock();
}

QN_LINK_INFO_LIST *QN_LinkTblDup(QN_LINK_TBL *Tbl, int32_t *Count)
{
    QN_LINK_INFO_LIST *head = new (std::nothrow) QN_LINK_INFO_LIST;
    if (head == nullptr)
        return nullptr;
    head->First = nullptr;
    int32_t n = 0;
    QN_LINK_INFO_NODE **tail = &head->First;
    QN_RcuReadLock();
    for (QN_LINK *l = Tbl != nullptr ? Tbl->LinkList.load(std::memory_order_acquire) : nullptr; l != nullptr;
         l = l->Next.load(std::memory_order_acquire)) {
        QN_LINK_INFO_NODE *node = new (std::nothrow) QN_LINK_INFO_NODE;
        if (node == nullptr) {
            n = -n;
            break;
        }
        node->Next = nullptr;
        QN_LinkInfoCopy(l, &node->Info);
        *tail = node;
        tail = &node->Next;
        n++;
    }
    QN_RcuReadUnlock();
    if (Count != nullptr)
        *Count = n;
    return head;
}

void QN_LinkTblDupFree(QN_LINK_INFO_LIST *List)
{
    if (List == nullptr)
        return;
    for (QN_LINK_INFO_NODE *n = List->First; n != nullptr;) {
        QN_LINK_INFO_NODE *next = n->Next;
        delete n;
        n = next;
    }
    delete List;
}

int QN_IsConnPkt(uint16_t Port)
{
    const int32_t id = g_PortSetId.load(std::memory_order_acquire);
    return id > 0 && QN_IPSetQueryPortById(id, Port, nullptr, nullptr) == 0 ? 1 : 0;
}

int QN_LinkFourTupleGet(QN_LINK *Link, QN_INET_ADDR *LocalIp, uint16_t *LocalPort, QN_INET_ADDR *PeerIp,
                        uint16_t *PeerPort)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_LinkNetIdOf(Link));
    if (tbl == nullptr)
        return QN_ERR_NONET;
    *LocalPort = Link->LocalSitePort;
    *PeerPort = Link->PeerSitePort;
    const uint8_t v6 = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 1 : 0;
    memset(PeerIp, 0, sizeof(*PeerIp));
    if (QN_LinkIsResponder(Link)) {
        *PeerIp = Link->PeerIp;
    } else {
        // The POP table is asked with customer id 0: points of presence have none.
        const bool c2c = (Link->Flags1.load() & QN_LINK_F1_TYPE_MASK) == QN_LINK_TYPE_C2C;
        QN_HOST_INFO_TBL *hosts = c2c ? &g_CpeTbl : static_cast<QN_HOST_INFO_TBL *>(tbl->PopTbl);
        if (hosts == nullptr)
            return QN_ERR_NOPOPIF;
        const int ret = QN_PopTblIfIpGet(hosts, c2c ? Link->PeerCustomerId : 0, Link->PeerSiteId, Link->PeerVpnId,
                                         Link->PeerSiteIpId, v6, PeerIp);
        if (ret != 0)
            return ret;
    }
    memset(LocalIp, 0, sizeof(*LocalIp));
    if (QN_WanGetLocalIp(Link->LocalVpnId, Link->WanId, v6, LocalIp) != 0)
        return QN_ERR_NOLOCALIP;
    return 0;
}

namespace {

int XmitSkb(QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, uint8_t EncapMode, const QN_INET_ADDR *To,
            uint16_t ToPort, bool Counted = true)
{
    if (QN_ConnIsHABackup()) {
        QN_CONN_STAT_INC(tx_HA_backup_drop);
        QN_OpaquePacketDestory(Pkt);
        return 0;
    }
    QN_INET_ADDR local, peer;
    uint16_t localPort = 0, peerPort = 0;
    int ret;
    if (To != nullptr) {
        // A challenge goes to the source that asked, from the link's own address and port.
        memset(&local, 0, sizeof(local));
        localPort = Link->LocalSitePort;
        ret = QN_WanGetLocalIp(Link->LocalVpnId, Link->WanId, (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 1 : 0,
                               &local) == 0
                  ? 0
                  : QN_ERR_NOLOCALIP;
        peer = *To;
        peerPort = ToPort;
    } else {
        ret = QN_LinkFourTupleGet(Link, &local, &localPort, &peer, &peerPort);
    }
    if (ret != 0 || IsZeroAddr(peer)) {
        QN_CONN_STAT_INC(tx_no_linkinfo_drop);
        QN_OpaquePacketDestory(Pkt);
        return ret;
    }
    const bool v6 = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0;
    const uint32_t ipHdr = v6 ? 40 : 20;
    Pkt->IfIndex = Link->WanId;
    const int32_t wanVpn = QN_IfVpnIdGet(QN_CONF_DP_IF_TYPE_WAN, Link->WanId);
    Pkt->CtxId =
        QN_WanIsSupportMultiSubIf(Link->WanId) != 0 || wanVpn < 0 ? Link->LocalVpnId : static_cast<uint32_t>(wanVpn);
    uint16_t reserve = 0;
    if (QN_WanGetMtuReserve(Link->WanId, &reserve) != 0)
        QN_CONN_STAT_INC(tx_no_linkinfo_drop);
    const uint32_t payload = Pkt->EnvPacket.DataLen;
    uint32_t size;
    if (EncapMode == QN_LINK_MODE_UDP) {
        uint16_t pmtu = 0;
        if (QN_NetIoQueryPmtu(Pkt, 0, &local, &peer, &pmtu) == 0) {
            const int mtu = static_cast<int>(pmtu) - static_cast<int>(ipHdr) - reserve - 8;
            Link->Mtu = mtu > 0 ? static_cast<uint16_t>(mtu) : 0;
        } else {
            Link->Mtu = LinkMtu(Link);
        }
        if (QN_PlatformOpaquePacketHeadRoomCheckAndExpand(&Pkt->EnvPacket, static_cast<int>(8 + ipHdr)) != 0) {
            QN_CONN_STAT_INC(tx_expand_skb_drop);
            QN_OpaquePacketDestory(Pkt);
            return -ENOMEM;
        }
        QN_OPAQUE_PACKET *out =
            v6 ? QN_EncapUdpIpv6Hdr(Pkt, &local.In6, &peer.In6, Tos, Ttl, 0, htons(localPort), htons(peerPort), true)
               : QN_EncapUdpIpv4Hdr(Pkt, local.Ip, peer.Ip, Tos, Ttl, 0, htons(localPort), htons(peerPort), true);
        if (out == nullptr) {
            QN_CONN_STAT_INC(tx_expand_skb_drop);
            QN_OpaquePacketDestory(Pkt);
            return -ENOMEM;
        }
        size = payload + 8 + ipHdr + 14;
    } else if (EncapMode == QN_LINK_MODE_RAW) {
        // The packet leaves as it stands: no card completes a sum left to it.
        QN_TxCsumCalc(Pkt);
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
        size = payload + 14;
    } else {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Unknow link Encapsule mode.\n");
        size = payload + 8 + ipHdr;
    }
    // What a link really sends counts for its policy (while that is asked); the link's own
    // control packets carry none. A packet that went through the engine (and the record of a
    // tunnel segment) carries the engine's mark on the id: the rule's id is the low 29 bits.
    const uint32_t policy = Pkt->PolicyId & QN_ENGINE_POLICY_MASK;
    if (policy != 0)
        QN_PolicyRealSendPacketCountCallback(policy, Pkt->L2Len);
    ret = QN_NetIoPacketXmit(Pkt, Link->WanId, QN_CONF_DP_IF_TYPE_WAN, 1);
    if (ret < 0) {
        QN_CONN_STAT_INC(tx_xmit_drop);
        return ret;
    }
    // What goes to another than the peer (a challenge), or what the peer never takes as received
    // (an answer to a message it does not send), is no part of the link's exchange: its peer's
    // loss sample would read it as lost.
    if (To == nullptr && Counted) {
        Link->Stats.SendPkts.fetch_add(1, std::memory_order_relaxed);
        Link->Stats.SendBytes.fetch_add(size, std::memory_order_relaxed);
    }
    if ((Link->Flags2.load() & QN_LINK_F2_LEASED) != 0) {
        QN_WanShapingBypassPacketToken(Link->WanId, 0, 1, size);
        QN_ShaperIncLeasedOutStats(QN_WanGetShaperId(Link->WanId), size);
    }
    return 0;
}

} // namespace

int QN_LinkXmitSkb(QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, uint8_t EncapMode)
{
    return XmitSkb(Pkt, Link, Tos, Ttl, EncapMode, nullptr, 0);
}

int QN_LinkXmitSkbUncounted(QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl)
{
    return XmitSkb(Pkt, Link, Tos, Ttl, QN_LINK_MODE_UDP, nullptr, 0, false);
}

int QN_LinkXmitSkbTo(QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, const QN_INET_ADDR *To,
                     uint16_t ToPort)
{
    return XmitSkb(Pkt, Link, Tos, Ttl, QN_LINK_MODE_UDP, To, ToPort);
}

int QN_IsConnPeer(const QN_INET_ADDR *Ip, uint8_t Ipv6)
{
    QN_INET_ADDR a;
    memset(&a, 0, sizeof(a));
    if (Ipv6 != 0)
        a = *Ip;
    else
        a.Ip = Ip->Ip;
    if (IsZeroAddr(a))
        return 0;
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_ConnNetIdGet());
    if (tbl == nullptr)
        return 0;
    QN_RcuReadGuard rg;
    std::atomic<QN_LINK *> *chains = tbl->HashTbl;
    if (chains == nullptr)
        return 0;
    // A link's peer in its own family only: an IPv4 peer is stored in the first 4 bytes with the
    // rest zero, which an IPv6 address can spell too.
    const uint8_t family = Ipv6 != 0 ? QN_LINK_F2_IPV6 : 0;
    for (QN_LINK *l = chains[QN_LinkHashIdx(&a)].load(std::memory_order_acquire); l != nullptr;
         l = l->HashNext.load(std::memory_order_acquire)) {
        const uint8_t f2 = l->Flags2.load();
        if ((f2 & QN_LINK_F2_DELETED) == 0 && (f2 & QN_LINK_F2_IPV6) == family && SameAddr(l->PeerIp, a))
            return 1;
    }
    return 0;
}

int QN_IsTransConnPkt(uint16_t Port)
{
    const uint16_t port = g_TransConnPort.load(std::memory_order_relaxed);
    return port != 0 && port == Port ? 1 : 0;
}

uint32_t QN_LinkHashIdx(const QN_INET_ADDR *PeerIp)
{
    const uint32_t key = PeerIp->All[0] + PeerIp->All[1] + PeerIp->All[2] + PeerIp->All[3];
    return (key * 0x9e370001U) >> 22;
}

namespace {

bool SameTuple(QN_LINK *Link, const QN_INET_ADDR *LocalIp, const QN_INET_ADDR *PeerIp, uint16_t LocalPort,
               uint16_t PeerPort)
{
    QN_INET_ADDR local, peer;
    uint16_t lp = 0, pp = 0;
    const int ret = QN_LinkFourTupleGet(Link, &local, &lp, &peer, &pp);
    return (ret == 0 || ret == QN_ERR_NOLOCALIP) && lp == LocalPort && pp == PeerPort &&
           memcmp(&local, LocalIp, sizeof(local)) == 0 && memcmp(&peer, PeerIp, sizeof(peer)) == 0;
}

// The link's 4-tuple as the hash matches it; false when it has none.
struct Tuple {
    QN_INET_ADDR Local, Peer;
    uint16_t LocalPort, PeerPort;
};

bool TupleOf(QN_LINK *Link, Tuple *Out)
{
    Out->LocalPort = 0;
    Out->PeerPort = 0;
    const int ret = QN_LinkFourTupleGet(Link, &Out->Local, &Out->LocalPort, &Out->Peer, &Out->PeerPort);
    return ret == 0 || ret == QN_ERR_NOLOCALIP;
}

// Table lock held: the link other than Link that the hash holds with the 4-tuple, in the bucket
// of Link's peer address.
QN_LINK *HolderOf(QN_LINK_TBL *Tbl, QN_LINK *Link, const Tuple &T)
{
    for (QN_LINK *l = Tbl->HashTbl[QN_LinkHashIdx(&Link->PeerIp)].load(); l != nullptr; l = l->HashNext.load())
        if (l != Link && SameTuple(l, &T.Local, &T.Peer, T.LocalPort, T.PeerPort))
            return l;
    return nullptr;
}

// Table lock held: the link, on no chain since at least a grace period (no reader stands on it),
// enters the bucket of its peer address.
void Enter(QN_LINK_TBL *Tbl, QN_LINK *Link)
{
    std::atomic<QN_LINK *> &head = Tbl->HashTbl[QN_LinkHashIdx(&Link->PeerIp)];
    Link->KeptOut = false;
    Link->HashNext.store(head.load());
    head.store(Link, std::memory_order_release);
}

// Table lock held. A hashed link whose 4-tuple changed in place (a port, without a new peer
// address) onto one another link holds is refused as a newcomer would be: it leaves the hash and
// its re-hash, a grace period on, keeps it out.
void RefuseMovedOntoHeld(QN_LINK_TBL *Tbl, QN_LINK *Link)
{
    if (Tbl->HashTbl == nullptr || (Link->Flags2.load() & (QN_LINK_F2_DELETED | QN_LINK_F2_REHASH_PENDING)) != 0)
        return;
    bool hashed = false;
    for (QN_LINK *l = Tbl->HashTbl[QN_LinkHashIdx(&Link->PeerIp)].load(); l != nullptr && !hashed;
         l = l->HashNext.load())
        hashed = l == Link;
    Tuple t;
    if (hashed && TupleOf(Link, &t) && HolderOf(Tbl, Link, t) != nullptr)
        ScheduleRehash(Tbl, Link);
}

// Table lock held. Links kept out of the hash whose 4-tuple nobody holds any more enter it: for
// each tuple the one added first (the last on the newest-first list), so that the table is as it
// would be had the one that left never held the tuple. A kept-out link has been on no chain since
// the grace period before its refusal, so it enters at once.
void AdmitKeptOut(QN_LINK_TBL *Tbl)
{
    if (Tbl->HashTbl == nullptr)
        return;
    for (;;) {
        QN_LINK *oldest = nullptr;
        for (QN_LINK *l = Tbl->LinkList.load(); l != nullptr; l = l->Next.load()) {
            if (!l->KeptOut || (l->Flags2.load() & (QN_LINK_F2_DELETED | QN_LINK_F2_REHASH_PENDING)) != 0)
                continue;
            Tuple t;
            if (TupleOf(l, &t) && HolderOf(Tbl, l, t) == nullptr)
                oldest = l;
        }
        if (oldest == nullptr)
            return;
        Enter(Tbl, oldest);
    }
}

// One grace period after a peer change: the link enters the bucket of its address, unless a link
// with the same 4-tuple is there already; then it is kept out until that tuple is free.
void RehashCb(QN_RCU_HEAD *Head)
{
    QN_LINK *link = reinterpret_cast<QN_LINK_REHASH *>(Head)->Link;
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(QN_LinkNetIdOf(link));
    if (tbl == nullptr || tbl->Lock == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN,
               "Can't find linkDirTable in rcuCb, This will case mem leak.link=%p linkid=%d netid=%d\n",
               static_cast<void *>(link), static_cast<int>(QN_LinkIdOf(link)), QN_LinkNetIdOf(link));
        link->Flags2.fetch_and(static_cast<uint8_t>(~QN_LINK_F2_REHASH_PENDING));
        QN_LinkPut(link);
        return;
    }
    {
        std::lock_guard<std::mutex> g(*tbl->Lock);
        link->KeptOut = false;
        if ((link->Flags2.load() & QN_LINK_F2_DELETED) == 0 && tbl->HashTbl != nullptr) {
            Tuple t;
            if (TupleOf(link, &t)) {
                QN_LINK *same = HolderOf(tbl, link, t);
                if (same != nullptr) {
                    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN,
                           "link {%u:%u} has same 4-tuple link in hash table as link {%u:%u}\n", QN_LinkNetIdOf(link),
                           QN_LinkIdOf(link), QN_LinkNetIdOf(same), QN_LinkIdOf(same));
                    link->KeptOut = true;
                } else {
                    Enter(tbl, link);
                }
            }
        }
        link->Flags2.fetch_and(static_cast<uint8_t>(~QN_LINK_F2_REHASH_PENDING));
    }
    QN_LinkPut(link);
}

} // namespace

QN_LINK *QN_LinkGetBy4Tuple(uint8_t NetId, const QN_INET_ADDR *LocalIp, const QN_INET_ADDR *PeerIp, uint16_t LocalPort,
                            uint16_t PeerPort)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(NetId);
    if (tbl == nullptr)
        return nullptr;
    QN_RcuReadGuard rg;
    std::atomic<QN_LINK *> *chains = tbl->HashTbl;
    if (chains == nullptr)
        return nullptr;
    for (QN_LINK *l = chains[QN_LinkHashIdx(PeerIp)].load(std::memory_order_acquire); l != nullptr;
         l = l->HashNext.load(std::memory_order_acquire)) {
        if ((l->Flags2.load() & QN_LINK_F2_DELETED) == 0 && SameTuple(l, LocalIp, PeerIp, LocalPort, PeerPort)) {
            l->RefCount.fetch_add(1, std::memory_order_acq_rel);
            return l;
        }
    }
    return nullptr;
}

QN_LINK *QN_LinkGetBy4TupleFor(uint8_t NetId, const QN_INET_ADDR *LocalIp, const QN_INET_ADDR *PeerIp,
                               uint16_t LocalPort, uint16_t PeerPort, uint32_t LinkId)
{
    if (LinkId != 0) {
        QN_LINK *l = QN_LinkGet(NetId, LinkId);
        if (l != nullptr) {
            if ((l->Flags2.load() & QN_LINK_F2_DELETED) == 0 && SameTuple(l, LocalIp, PeerIp, LocalPort, PeerPort))
                return l;
            QN_LinkPut(l);
        }
    }
    return QN_LinkGetBy4Tuple(NetId, LocalIp, PeerIp, LocalPort, PeerPort);
}
