// The connection table's answers by connection id. Each looks the connection up inside its own
// read section and keeps nothing after it returns.
#include "qnconn/conn/qn_conn_query.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/linux-uspace/qn_rcu.h"

// Answers questions about one connection, most of them by connection id: such a query opens an RCU
// read section, finds the connection through QN_ConnLookupById_RCU, copies out a plain value and
// maps a missing connection to its own fallback. Functions that take a QN_CONN pointer open no
// read section, so their caller must keep the connection alive. The later functions decide per
// connection which keepalives and links are accepted. They share the connection's atomic link ids,
// its SlaLock and the peer link list that QN_ConnPeerLinksSet fills and QN_ConnRouteLinkOk reads.
#define QN_ERR_ENGINE_LTT_IPTYPE_NOTMATCH (-14010)

// Add64 and QN_ConnDupLaterDropBytes treat bytes of Drops as uint64_t atomics. That needs this
// alignment and offsets that are multiples of 8; the last counter starts at 24, so the block must
// hold at least 32 bytes.
static_assert(offsetof(QN_CONN_STATISTICS, Drops) % 8 == 0, "duplicate drop counters are 64-bit aligned");

namespace {

std::atomic<uint32_t> gs_RawQNConnCnt{0};

// Offsets inside the statistics block's drop counters.
const uint32_t kDupOutRangeDropPkts = 0;
const uint32_t kDupOutRangeDropBytes = 8;
const uint32_t kDupLaterDropPkts = 16;
const uint32_t kDupLaterDropBytes = 24;

void Add64(QN_CONN_STATISTICS *Stats, uint32_t Offset, uint64_t Value)
{
    // Relaxed order is enough for a counter that guards no other data, but it gives no joint view:
    // a reader may see a packet counted before its bytes are.
    __atomic_fetch_add(reinterpret_cast<uint64_t *>(Stats->Drops + Offset), Value, __ATOMIC_RELAXED);
}

} // namespace

// Call it inside a read section, since the result may be another connection found through the RCU
// table. A connection without a buddy answers as its own master, even when it is not flagged
// master. A slave whose buddy id is no longer in the table yields null, so check the result.
QN_CONN *QN_ConnGetMasterConn_NL(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return nullptr;
    uint32_t buddy = Conn->BuddyConnId.load(std::memory_order_acquire);
    if (buddy == 0 || QN_ConnIsMaster(Conn))
        return Conn;
    return QN_ConnLookupById_RCU(buddy);
}

// The same read section rule holds here. Null covers three cases: no connection given, no buddy
// set, or a buddy id that is not in the table.
QN_CONN *QN_ConnGetBuddyConn_NL(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return nullptr;
    uint32_t buddy = Conn->BuddyConnId.load(std::memory_order_acquire);
    return buddy == 0 ? nullptr : QN_ConnLookupById_RCU(buddy);
}

int QN_ConnStateGet(uint32_t ConnId)
{
    if (ConnId == 0)
        return -1;
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c == nullptr ? -1 : QN_ConnStateOf(c);
}

int QN_ConnIfStatusGet(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return QN_CONF_DP_IF_STATUS_NOT_EXIST;
    if (QN_ConnStateOf(c) == QNCONN_STATE_UP)
        return QN_CONF_DP_IF_STATUS_UP;
    // Either half of a duplicated pair keeps the interface up: with this connection down and its
    // buddy UP the answer is still UP. The guard opened above also covers the buddy's pointer.
    QN_CONN *b = QN_ConnGetBuddyConn_NL(c);
    return b != nullptr && QN_ConnStateOf(b) == QNCONN_STATE_UP ? QN_CONF_DP_IF_STATUS_UP : QN_CONF_DP_IF_STATUS_DOWN;
}

int QN_ConnIsRawConn(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c != nullptr && QN_ConnModeOf(c) == QN_CONN_MODE_RAW ? 1 : 0;
}

bool QN_ConnIsL2Conn(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c != nullptr && QN_ConnModeOf(c) == QN_CONN_MODE_LAYER2;
}

int QN_ConnIsMinUsage(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    // Three-way answer: -2 is nonzero, so a caller that tests the result as a boolean would take
    // an unknown id for a yes.
    return c == nullptr ? -2 : (c->MinUsage ? 1 : 0);
}

int QN_ConnIsBackup(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c == nullptr ? -2 : (c->Backup ? 1 : 0);
}

bool QN_ConnVpnIdCheck(uint32_t VpnId, uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c != nullptr && c->VpnId == VpnId;
}

bool QN_ConnHasRateLimit(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c != nullptr && c->HasRateLimit;
}

int QN_ConnGetDistRatelimit(uint32_t CustomerId, uint32_t ConnId, uint8_t Outbound, QN_RL_STATUS *Status)
{
    if (Status == nullptr)
        return -1;
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return -1;
    const uint32_t *ids = Outbound != 0 ? c->RatelimitOutbound : c->RatelimitInbound;
    // Entry 0 is the caller's own.
    for (uint32_t i = 0; i < 6 && i + 1 < QN_RL_STATUS_NUM; i++) {
        Status->Entry[i + 1].CustomerId = CustomerId;
        Status->Entry[i + 1].RateLimitId = ids[i];
    }
    return 0;
}

void QN_ConnStatsInc(uint32_t ConnId, uint32_t Kind, uint32_t Bytes)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return;
    if (Kind == QN_CONN_STATS_DUP_OUT_RANGE_DROP) {
        Add64(&c->Stats, kDupOutRangeDropPkts, 1);
        Add64(&c->Stats, kDupOutRangeDropBytes, Bytes);
    } else if (Kind == QN_CONN_STATS_DUP_LATER_DROP) {
        Add64(&c->Stats, kDupLaterDropPkts, 1);
        Add64(&c->Stats, kDupLaterDropBytes, Bytes);
    }
}

uint64_t QN_ConnDupLaterDropBytes(const QN_CONN_STATISTICS *Stats)
{
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(Stats->Drops + kDupLaterDropBytes), __ATOMIC_RELAXED);
}

void QN_ConnRawCntInc(void)
{
    gs_RawQNConnCnt.fetch_add(1, std::memory_order_acq_rel);
}

void QN_ConnRawCntDec(void)
{
    // Pair each call with an earlier QN_ConnRawCntInc: the count is unsigned, so a decrement at 0
    // would wrap to 4294967295 and the raw count would read as nonzero.
    gs_RawQNConnCnt.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t QN_ConnRawCntGet(void)
{
    return gs_RawQNConnCnt.load(std::memory_order_acquire);
}

int QN_ConnWanIdGet(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c == nullptr ? -1 : static_cast<int>(c->WanId);
}

int32_t QN_ConnGetVpnIdByConnId(uint32_t ConnId)
{
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    return c == nullptr ? -1 : static_cast<int32_t>(c->VpnId);
}

int QN_ConnIsExclusive(uint32_t ConnId)
{
    // The WAN id is copied out so that the read section ends before the WAN table is asked; the
    // connection pointer must not be used past the inner block.
    uint8_t wan;
    {
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
        if (c == nullptr)
            return -2;
        wan = c->WanId;
    }
    return QN_WanIsExclusive(wan) ? 1 : 0;
}

int QN_ConnGetPriorityBandWidth(uint32_t ConnId, uint8_t Direction, uint64_t *Limit, uint64_t *Remaining)
{
    uint8_t wan;
    {
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
        if (c == nullptr)
            return -2;
        wan = c->WanId;
    }
    // The priority is the VNI part of the connection id, cut to 8 bits. It comes from the id
    // itself, so it needs no connection pointer once the read section has ended.
    return QN_ShaperGetPriorityBandWidth(QN_WanGetShaperId(wan), static_cast<uint8_t>(QN_CONN_ID_VNI(ConnId)),
                                         Direction, Limit, Remaining);
}

int QN_ConnGetSnatInfo(uint32_t VpnId, uint32_t ConnId, uint32_t Selector, QN_INET_ADDR *Addr)
{
    if (Addr == nullptr)
        return -EINVAL;
    QN_RcuReadGuard g;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return QN_ERR_NO_QNCONN;
    // Raw connections are settled before LttSet is looked at, because their address comes from the
    // WAN. For the other modes a missing tunnel set is reported with the same code as a missing
    // connection.
    if (QN_ConnModeOf(c) == QN_CONN_MODE_RAW)
        return QN_WanGetSnat(VpnId, c->WanId, static_cast<int>(Selector), Addr);
    QN_ENG_LTT_CFG *ltt = c->LttSet;
    if (ltt == nullptr)
        return QN_ERR_NO_QNCONN;
    if (QN_ConnLttIsIpv6(ltt)) {
        memcpy(Addr, ltt->LocalIp6, sizeof(ltt->LocalIp6));
        return 0;
    }
    const uint32_t ip = ltt->LocalIp4;
    // The family may have changed while the address was read.
    if (QN_ConnLttIsIpv6(ltt))
        return QN_ERR_ENGINE_LTT_IPTYPE_NOTMATCH;
    // An IPv4 address fills only the first word; clearing the whole structure keeps the caller's
    // old bytes out of the remaining words.
    memset(Addr, 0, sizeof(*Addr));
    Addr->All[0] = ip;
    return 0;
}

bool QN_ConnKeepaliveAdmit(QN_CONN *Conn)
{
    // The second by the tick and by the 32-bit count: a count left from 256 s before, when the
    // tick was where it is, is not this second's.
    const uint64_t second = (static_cast<uint64_t>(g_ConnSeconds.load(std::memory_order_acquire)) << 32) |
                            (static_cast<uint64_t>(g_ConnSecondTicks.load(std::memory_order_acquire)) << 16);
    uint64_t cur = Conn->KeepaliveAdmit.load(std::memory_order_relaxed);
    for (;;) {
        // The low 16 bits hold the count and the bits above hold the second it belongs to. If the
        // stored second differs, counting restarts at 0: a word left with count 3 from an earlier
        // second is replaced by the current second with count 1.
        const uint64_t count = (cur & ~0xFFFFULL) == second ? (cur & 0xFFFFU) : 0;
        if (count >= QN_CONN_KA_PER_SEC)
            return false;
        // On failure the exchange reloads cur, so the next round judges the limit again with what
        // another thread stored. Only an admitted keepalive writes the word; a refused one leaves
        // it as it was.
        if (Conn->KeepaliveAdmit.compare_exchange_weak(cur, second | (count + 1U), std::memory_order_relaxed))
            return true;
    }
}

uint64_t QN_ConnAskStamp(QN_CONN *Conn, uint8_t Seq, uint32_t NowMs)
{
    // The stamp is drawn before the lock is taken, which keeps the locked part short. What is
    // returned is QN_AskKeep's answer, so callers must use that and not assume it is the newly
    // drawn value.
    const uint64_t drawn = QN_AskStampNew();
    QN_SpinLock(&Conn->SlaLock);
    const uint64_t stamp = QN_AskKeep(&Conn->KaAsks, Seq, drawn, NowMs);
    QN_SpinUnlock(&Conn->SlaLock);
    return stamp;
}

bool QN_ConnAskAnswered(QN_CONN *Conn, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs)
{
    // This takes the same lock as QN_ConnAskStamp, so an answer is matched against KaAsks while no
    // new ask is being written to it.
    QN_SpinLock(&Conn->SlaLock);
    const bool answered = QN_AskAnswered(&Conn->KaAsks, Seq, Stamp, SentMs);
    QN_SpinUnlock(&Conn->SlaLock);
    return answered;
}

bool QN_ConnRouteLinkUp(QN_CONN *Conn)
{
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), Conn->FirstLinkId.load());
    if (link == nullptr)
        return false;
    // The state is read before QN_LinkPut gives the reference back; after that the link must not
    // be touched. An unknown link counts as down.
    const bool up = QN_LinkStateOf(link) == QN_LINK_STATE_UP;
    QN_LinkPut(link);
    return up;
}

bool QN_ConnArrivalLinkOk(QN_CONN *Conn, uint32_t LinkId)
{
    // Decides whether traffic arriving on a link is accepted for this connection. The passive side
    // tries its current route, its previous route and then the link the label switch table gives
    // towards the active side. The active side tries its first link, the first hop of its new path
    // and then the table's link towards the passive side.
    const uint32_t first = Conn->FirstLinkId.load(std::memory_order_acquire);
    if (Conn->Passive) {
        // Its route is the link its peer's accepted request came in on; nothing before it.
        if (LinkId == 0)
            return false;
        if (LinkId == first) {
            // The peer is heard on its new route: the one before is done with.
            if (Conn->PrevLinkId.load(std::memory_order_relaxed) != 0)
                Conn->PrevLinkId.store(0, std::memory_order_relaxed);
            return true;
        }
        if (LinkId == Conn->PrevLinkId.load(std::memory_order_relaxed))
            return true;
        uint32_t toActive = 0;
        return QN_LswLinkInfoGet(Conn->Id, nullptr, &toActive) == 0 && toActive == LinkId;
    }
    // While the active side has no first link yet, it accepts an arrival on whatever link it came,
    // since there is nothing to compare with.
    if (first == 0 || LinkId == first || LinkId == static_cast<uint32_t>(Conn->NewPath[0]))
        return true;
    uint32_t toPassive = 0;
    return QN_LswLinkInfoGet(Conn->Id, &toPassive, nullptr) == 0 && toPassive == LinkId;
}

bool QN_ConnRouteLinkOk(const QN_CONN *Conn, uint32_t LinkId)
{
    // Tests run from cheap to costly: the current link, the switch table, the links the peer
    // named, and last the link's own configuration. Id 0 means no link and is refused first, so it
    // cannot match an empty slot.
    if (LinkId == 0)
        return false;
    if (LinkId == Conn->FirstLinkId.load(std::memory_order_acquire))
        return true;
    uint32_t toActive = 0;
    if (QN_LswLinkInfoGet(Conn->Id, nullptr, &toActive) == 0 && toActive == LinkId)
        return true;
    bool named = false;
    for (const std::atomic<uint32_t> &l : Conn->PeerLinks) {
        const uint32_t id = l.load(std::memory_order_relaxed);
        if (id == LinkId)
            return true;
        // Remembers whether the peer named at least one link. If it did and none matched, a link
        // that is not client to client passes only through the peer host test at the end.
        named = named || id != 0;
    }
    // Otherwise the link must lead to the host the connection names as its peer, by the
    // configuration of both (the addresses a NAT gives the peer do not matter).
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), LinkId);
    if (link == nullptr)
        return false;
    uint32_t site, customer;
    {
        // Site and customer are copied under the link's lock so that they belong together, and the
        // reference is dropped before the decision is made.
        std::lock_guard<std::mutex> lg(link->Lock);
        site = link->PeerSiteId;
        customer = link->PeerCustomerId;
    }
    const bool toPop = (link->Flags1.load(std::memory_order_acquire) & QN_LINK_F1_TYPE_MASK) != QN_LINK_TYPE_C2C;
    QN_LinkPut(link);
    const bool toPeer = Conn->PeerHostId != 0 && site == Conn->PeerHostId;
    // A client-to-client link needs a connection that is not C2P, a matching nonzero peer host and
    // the same customer. Another link type passes for a C2P connection to that host, or for either
    // kind when the peer has named no links.
    if (!toPop)
        return !Conn->C2P && toPeer && customer == Conn->CustomerId;
    return (Conn->C2P && toPeer) || !named;
}

void QN_ConnPeerLinksSet(QN_CONN *Conn, const int32_t *Path, uint8_t LinkNum)
{
    // All slots are rewritten, so ids from a longer earlier list do not survive. With LinkNum 2
    // and a path of 12, -1 the slots become 12, 0 and then zeros. Entries past QN_CONN_PATH_MAX
    // are ignored, and Path is not read when LinkNum is 0.
    for (uint8_t i = 0; i < QN_CONN_PATH_MAX; i++)
        Conn->PeerLinks[i].store(i < LinkNum && Path[i] > 0 ? static_cast<uint32_t>(Path[i]) : 0,
                                 std::memory_order_relaxed);
}
