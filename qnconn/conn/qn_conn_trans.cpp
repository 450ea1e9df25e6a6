// Transparent connections: the half connections the engine's version-1 tunnels create, their
// binding to an id, and the four packet roads.
#include "qnconn/conn/qn_conn_trans.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

// Keeps connections that are first known only by their tunnel addresses and later get an id from
// configuration. Creation enters a new object in the address hash and the half list, binding moves
// it to the bound list and the id hash, and each removal takes it out of the lists and hashes
// before it is freed. s_TransLock guards the two lists, while the packet functions take no lock
// and look connections up inside RCU read sections. Sending goes through QN_TransConnTx, the
// engine and then QN_TransConnTxCont; receiving goes through QN_TransConnRx, the engine and then
// QN_TransConnRxCont. A packet that matches no connection is still passed on, just without
// connection statistics.
std::atomic<uint32_t> g_HalfConnNum{0};
std::atomic<uint32_t> g_ConnNum{0};

namespace {

// The transparent connections, half and bound (configuration side only: the packet roads find
// them through the address hash).
std::mutex s_TransLock;
// Membership tells the two stages apart: creation appends here, and _QN_TransConnAdd moves the
// entry to s_Bound, so a connection is in one list at most. Both vectors may be touched only with
// s_TransLock held.
std::vector<QN_CONN *> s_Trans;
// Bound ones are counted in g_ConnNum; half ones in g_HalfConnNum.
std::vector<QN_CONN *> s_Bound;

bool IsV6(const QN_CONN *C)
{
    return C->LttSet != nullptr && QN_ConnLttIsIpv6(C->LttSet);
}

// The caller must pass a connection whose LttSet is set: IsV6 answers false for a null set, and
// the IPv4 branch would then dereference it. The result points into the set and lives no longer
// than it does.
const uint8_t *LocalOf(const QN_CONN *C)
{
    return IsV6(C) ? C->LttSet->LocalIp6 : reinterpret_cast<const uint8_t *>(&C->LttSet->LocalIp4);
}

const uint8_t *PeerOf(const QN_CONN *C)
{
    return IsV6(C) ? C->LttSet->PeerIp6 : reinterpret_cast<const uint8_t *>(&C->LttSet->PeerIp4);
}

// The report in its transparent form: the tunnel's addresses (IPv4 in host order), ports and
// policy.
int Report(uint8_t Type, uint32_t Id, uint32_t Value, uint32_t SessionId, bool V6, const uint8_t *Local,
           const uint8_t *Peer, uint16_t LocalPort, uint16_t PeerPort, uint32_t PolicyId)
{
    return QN_ConnTransStateNotify(Id, Type, 0, Value, SessionId, V6, Local, Peer, LocalPort, PeerPort, PolicyId);
}

// Takes the connection out of whichever list holds it and lowers that list's counter, so the
// counters follow the lists; one found in neither changes nothing. The caller holds s_TransLock
// and still has to unhash the connection and wait for readers before freeing it.
void Forget(QN_CONN *C)
{
    auto drop = [C](std::vector<QN_CONN *> &V) {
        auto it = std::find(V.begin(), V.end(), C);
        if (it == V.end())
            return false;
        V.erase(it);
        return true;
    };
    if (drop(s_Trans))
        g_HalfConnNum.fetch_sub(1);
    if (drop(s_Bound))
        g_ConnNum.fetch_sub(1);
}

uint8_t EngineOf(const uint8_t *A, const uint8_t *B, bool V6)
{
    const uint32_t n = QN_EngineNum() != 0 ? QN_EngineNum() : 1;
    uint32_t h = 2166136261U;
    const uint32_t len = V6 ? 16 : 4;
    for (uint32_t i = 0; i < len; i++)
        h = (h ^ (A[i] ^ B[i])) * 16777619U; // either order gives the same engine
    return static_cast<uint8_t>(h % n);
}

// The transparent connection of a packet's addresses (inside a read section), DstFirst for the
// receive direction.
QN_CONN *LookupByPacket_RCU(const QN_OPAQUE_PACKET *Pkt, bool DstFirst)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint8_t *ip = e->Buf + e->L3Offset;
    const bool v6 = (ip[0] >> 4) == 6;
    // Source and destination start at bytes 12 and 16 of an IPv4 header and at bytes 8 and 24 of
    // an IPv6 one. Nothing is bounds-checked here, so HasIpHeader must have accepted the packet
    // first.
    const uint8_t *src = ip + (v6 ? 8 : 12);
    const uint8_t *dst = ip + (v6 ? 24 : 16);
    uint8_t a[16] = {}, b[16] = {};
    // The hash is keyed by local address, then peer. A sent packet has the local address as its
    // source, a received one as its destination, hence the swap. For IPv4 the last twelve bytes
    // stay zero.
    memcpy(a, DstFirst ? dst : src, v6 ? 16 : 4);
    memcpy(b, DstFirst ? src : dst, v6 ? 16 : 4);
    QN_CONN *c = QN_ConnLookupByLttIp_RCU(v6, a, b);
    // The address hash can also answer with a connection of another mode; such a hit counts as no
    // match.
    return c != nullptr && QN_ConnModeOf(c) == QN_CONN_MODE_TRANSPARENT ? c : nullptr;
}

bool HasIpHeader(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    // The end of the data as an offset from Buf, comparable with L3Offset. With Data 14 bytes into
    // Buf and DataLen 40 the end is 54, so at L3Offset 14 both a 20-byte IPv4 header (to 34) and a
    // 40-byte IPv6 header (to 54) just fit.
    const uint32_t end = static_cast<uint32_t>(e->Data - e->Buf) + e->DataLen;
    if (e->Buf == nullptr || e->L3Offset >= end)
        return false;
    const uint8_t v = e->Buf[e->L3Offset] >> 4;
    return (v == 4 && e->L3Offset + 20U <= end) || (v == 6 && e->L3Offset + 40U <= end);
}

// Entry holds the TCP tunnels first and the UDP ones after them, so the first UDP tunnel sits at
// index TcpTunNum. Null when there is no set or no UDP tunnel.
QN_LTT_TUN_INFO *FirstUdp(QN_CONN *C)
{
    QN_ENG_LTT_CFG *s = C->LttSet;
    return s != nullptr && s->UdpTunNum != 0 ? &s->Entry[s->TcpTunNum] : nullptr;
}

} // namespace

uint32_t QN_TransConnIp4ToNet(uint32_t HostOrder)
{
    return htonl(HostOrder);
}

// Frees at once, without waiting for readers. A connection that was ever in a hash must be
// unhashed and a grace period must pass before this call; one that was never published may come
// here directly.
void _QN_TransConnRelease_NL(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    QN_ConnTimersRelease(Conn);
    QN_ConnLttSetFree(Conn->LttSet);
    Conn->LttSet = nullptr;
    delete Conn;
}

int QN_TransConnCreate(const QN_TRANS_CONN_TUPLE *Tuple, uint32_t PolicyId)
{
    if (Tuple == nullptr || (Tuple->IpType != 0 && Tuple->IpType != 1))
        return QN_ERR_UNKNOW_IPTYPE;
    if (QN_IsHostMode()) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Not support in HostMode\n", "", "", __func__);
        return 0;
    }
    const bool v6 = Tuple->IpType == 1;
    QN_CONN *c = new (std::nothrow) QN_CONN();
    if (c == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Failed to malloc trans conn\n", "", "", __func__);
        return -12;
    }
    c->LttSet = QN_ConnLttSetAlloc();
    if (c->LttSet == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Failed to alloc Master QNConn EngineLTT struct\n", "",
               "", __func__);
        delete c;
        return -12;
    }
    QN_ENG_LTT_CFG *s = c->LttSet;
    s->Flags = v6 ? QN_ENG_LTT_CFG_FLAG_IPV6 : 0;
    if (v6) {
        memcpy(s->LocalIp6, Tuple->LocalIp, 16);
        memcpy(s->PeerIp6, Tuple->PeerIp, 16);
    } else {
        memcpy(&s->LocalIp4, Tuple->LocalIp, 4);
        memcpy(&s->PeerIp4, Tuple->PeerIp, 4);
    }
    // One TCP and one UDP tunnel share the same ports and engine. Entry[0] is the TCP one and
    // Entry[1] the one FirstUdp returns, so the transparent traffic is counted under index 1.
    s->TcpTunNum = 1;
    s->UdpTunNum = 1;
    const uint8_t engine = EngineOf(Tuple->LocalIp, Tuple->PeerIp, v6);
    for (int i = 0; i < 2; i++) {
        s->Entry[i].SrcPort = Tuple->LocalPort;
        s->Entry[i].DstPort = Tuple->PeerPort;
        s->Entry[i].EngineId = engine;
        s->Entry[i].Flags = QN_ENG_LTT_STATE_CREATED;
    }
    c->PolicyId = PolicyId;
    c->Id = 0;
    QN_ConnModeStateSet(c, QN_CONN_MODE_TRANSPARENT, QNCONN_STATE_INIT, true);
    // The timers carry the connection's address as their data, so the object must outlive both of
    // them; _QN_TransConnRelease_NL therefore releases the timers before anything else.
    QN_TIMER_DATA(&c->StateTimer) = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c));
    QN_TIMER_DATA(&c->NotifyTimer) = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c));
    if (QN_TimerInit(&c->StateTimer, _QN_ConnStateTimerFn, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Init State Timer failed", "", "", __func__);
        _QN_TransConnRelease_NL(c);
        return QN_ERR_QNCONN_TIMER_ERR;
    }
    // Set only once the initialisation has succeeded, so a release after a later failure can tell
    // which timer exists.
    c->StateTimerReady = true;
    if (QN_TimerInit(&c->NotifyTimer, _QN_ConnNotifyTimerFn, QN_TIMER_TYPE_SINGLE, 0) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Init Notify Timer failed", "", "", __func__);
        _QN_TransConnRelease_NL(c);
        return QN_ERR_QNCONN_TIMER_ERR;
    }
    c->NotifyTimerReady = true;
    bool published = false;
    {
        std::lock_guard<std::mutex> g(s_TransLock);
        QN_RcuReadGuard rg;
        // Lookup and insertion happen under one hold of s_TransLock, so two reports of the same
        // address pair cannot both add a connection. The ports take no part in the lookup: a
        // second tunnel between the same two addresses counts as already present.
        if (QN_ConnLookupByLttIp_RCU(v6, Tuple->LocalIp, Tuple->PeerIp) == nullptr &&
            QN_ConnAddToIpTupleHashTbl_RCU(c) == 0) {
            s_Trans.push_back(c);
            g_HalfConnNum.fetch_add(1);
            (void)QNCon_StateUpdate(c, QNCONN_STATE_UP);
            // The number before the mark, as every pending report (qn_conn_state.cpp).
            const uint32_t seq = c->NotifySeq.fetch_add(1) + 1;
            c->StateFlags.fetch_or(QN_CONN_SF_NOTIFY_PENDING);
            c->NotifyInterval.store(10);
            (void)Report(QNC_NOTIFY_LTT_ESTABLISHED, 0, seq, 0, v6, Tuple->LocalIp, Tuple->PeerIp, Tuple->LocalPort,
                         Tuple->PeerPort, PolicyId);
            published = true;
        }
    }
    // The pair was already known or the hash did not take it. The new object is in no list, so it
    // is released without a grace period and the caller gets 0.
    if (!published) {
        _QN_TransConnRelease_NL(c);
        return 0;
    }
    const int ret = QN_ConnTimerArm(&c->NotifyTimer, 10000);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Mod Notify Timer failed", "", "", __func__);
        // Readers may hold it: it leaves the table first and goes after a grace period.
        {
            std::lock_guard<std::mutex> g(s_TransLock);
            Forget(c);
            QN_ConnUnhashLttFromIpHashTbl_RCU(c);
        }
        QN_SynchronizeRcu();
        _QN_TransConnRelease_NL(c);
        return ret;
    }
    return 0;
}

void QN_TransConnDestroy(const QN_TRANS_CONN_TUPLE *Tuple)
{
    if (Tuple == nullptr)
        return;
    if (Tuple->IpType != 0 && Tuple->IpType != 1) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Not support IpType %d\n", "", "", __func__,
               Tuple->IpType);
        return;
    }
    if (QN_IsHostMode()) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s Not support in HostMode\n", "", "", __func__);
        return;
    }
    const bool v6 = Tuple->IpType == 1;
    QN_CONN *c = nullptr;
    {
        std::lock_guard<std::mutex> g(s_TransLock);
        {
            QN_RcuReadGuard rg;
            c = QN_ConnLookupByLttIp_RCU(v6, Tuple->LocalIp, Tuple->PeerIp);
        }
        // The pointer stays valid after the read section ends because a published connection is
        // taken out under s_TransLock before it is freed, and that lock is still held.
        if (c == nullptr || QN_ConnModeOf(c) != QN_CONN_MODE_TRANSPARENT)
            return;
        (void)Report(QNC_NOTIFY_LTT_DESTROYED, c->Id, 0, c->SessionId, v6, Tuple->LocalIp, Tuple->PeerIp,
                     Tuple->LocalPort, Tuple->PeerPort, c->PolicyId);
        // The report has gone out by now, while the id, session and policy it names were still in
        // place. A half connection is reported with id 0.
        Forget(c);
        QN_ConnUnhashFromIdHtbl_RCU(c);
        QN_ConnUnhashLttFromIpHashTbl_RCU(c);
    }
    // Packet functions that found the connection before it was unhashed may still be using it;
    // this waits for their read sections to end. The lock is already released, so the wait does
    // not hold up other configuration work.
    QN_SynchronizeRcu();
    _QN_TransConnRelease_NL(c);
}

int _QN_TransConnAdd(const QN_CONF_CONN *Conf)
{
    const bool v6 = (Conf->Flags & QN_CONF_CONN_IPV6_LTT) != 0;
    uint8_t local[16] = {}, peer[16] = {};
    if (v6) {
        memcpy(local, &Conf->LocalIp6.Ip6, 16);
        memcpy(peer, &Conf->PeerIp6.Ip6, 16);
    } else {
        const uint32_t l = QN_TransConnIp4ToNet(Conf->LocalIp4.Ip), p = QN_TransConnIp4ToNet(Conf->PeerIp4.Ip);
        memcpy(local, &l, 4);
        memcpy(peer, &p, 4);
    }
    QN_CONN *c = nullptr;
    {
        std::lock_guard<std::mutex> g(s_TransLock);
        {
            QN_RcuReadGuard rg;
            c = QN_ConnLookupByLttIp_RCU(v6, local, peer);
        }
        // Only a connection still in the half list can be bound. An unknown address pair, or a
        // connection bound earlier, gives -1.
        auto it = std::find(s_Trans.begin(), s_Trans.end(), c);
        if (c == nullptr || it == s_Trans.end() || QN_CONN_ID_LABEL(c->Id) != 0)
            return -1;
        // An id names one connection: a record naming one in use binds nothing.
        bool taken;
        {
            QN_RcuReadGuard rg;
            taken = QN_ConnLookupById_RCU(Conf->IdWord) != nullptr;
        }
        if (taken) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "<%s%s>%s id {%u:%u:%u} is another connection's\n", "", "",
                   __func__, QN_CONN_ID_NETID(Conf->IdWord), QN_CONN_ID_LABEL(Conf->IdWord),
                   QN_CONN_ID_VNI(Conf->IdWord));
            return QN_ERR_QNCONN_EXISTED;
        }
        s_Trans.erase(it);
        g_HalfConnNum.fetch_sub(1);
    }
    QN_SynchronizeRcu();
    {
        std::lock_guard<std::mutex> g(s_TransLock);
        // Only these fields come from the record; addresses, ports, engine and policy stay as they
        // were set before. All are filled in before the connection enters the id hash, so a lookup
        // by id never meets it without them.
        c->VpnId = Conf->VpnId;
        c->Id = Conf->IdWord;
        c->WanId = static_cast<uint8_t>(Conf->WanId);
        c->TimeStamp = Conf->TimeStamp;
        c->SessionId = Conf->SessionId;
        QN_ConnAddToIdHtbl_RCU(c);
        s_Bound.push_back(c);
        g_ConnNum.fetch_add(1);
    }
    return 0;
}

void QN_TransConnReportUp(QN_CONN *Conn)
{
    // Sends the current sequence number again without raising it, so a repeat carries the same
    // number as the report it repeats. Both ports are 0 when there is no UDP tunnel.
    const QN_LTT_TUN_INFO *u = FirstUdp(Conn);
    (void)Report(QNC_NOTIFY_CONN_UP, Conn->Id, Conn->NotifySeq.load(), Conn->SessionId, IsV6(Conn), LocalOf(Conn),
                 PeerOf(Conn), u != nullptr ? u->SrcPort : 0, u != nullptr ? u->DstPort : 0, Conn->PolicyId);
}

bool QN_TransConnDeleteById(uint32_t ConnId)
{
    // Half connections all have id 0, so 0 can never name a bound one.
    if (ConnId == 0)
        return false;
    QN_CONN *c = nullptr;
    {
        std::lock_guard<std::mutex> g(s_TransLock);
        for (QN_CONN *b : s_Bound)
            if (b->Id == ConnId)
                c = b;
        if (c == nullptr)
            return false;
        Forget(c);
        QN_ConnUnhashFromIdHtbl_RCU(c);
        QN_ConnUnhashLttFromIpHashTbl_RCU(c);
    }
    QN_SynchronizeRcu();
    _QN_TransConnRelease_NL(c);
    return true;
}

// Fn runs with s_TransLock held, and the mutex is not recursive: it must not create, bind, destroy
// or flush transparent connections, or it would deadlock.
void QN_TransConnHalfWalk(bool (*Fn)(const QN_CONN *Conn, void *Arg), void *Arg)
{
    std::lock_guard<std::mutex> g(s_TransLock);
    QN_RcuReadGuard rg;
    for (const QN_CONN *c : s_Trans)
        if (!Fn(c, Arg))
            break;
}

void QN_TransConnFlush(void)
{
    // A copy is needed because Forget erases from the very lists being walked. Gathering
    // everything first also lets one grace period serve for all the connections.
    std::vector<QN_CONN *> all;
    {
        std::lock_guard<std::mutex> g(s_TransLock);
        for (QN_CONN *c : s_Trans)
            all.push_back(c);
        for (QN_CONN *c : s_Bound)
            all.push_back(c);
        for (QN_CONN *c : all) {
            Forget(c);
            QN_ConnUnhashFromIdHtbl_RCU(c);
            QN_ConnUnhashLttFromIpHashTbl_RCU(c);
        }
    }
    QN_SynchronizeRcu();
    for (QN_CONN *c : all)
        _QN_TransConnRelease_NL(c);
}

// ---- the four roads ----

int QN_TransConnTx(QN_OPAQUE_PACKET *Packet, uint8_t TransConnId)
{
    // The parameter is used as the WAN's number: it selects the shaper and is left in IfIndex,
    // which QN_TransConnTxCont later sends on.
    const uint8_t wan = TransConnId;
    const uint8_t shaper = QN_WanGetShaperId(wan);
    // 255 means the WAN has no shaper. The packet is counted, destroyed and reported as 0, so the
    // caller must not touch it again.
    if (shaper == 255) {
        QN_CONN_STAT_INC(no_shaper_drop);
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    Packet->ShaperId = shaper;
    const uint32_t engines = QN_EngineNum() != 0 ? QN_EngineNum() : 1;
    // Only the low seven bits of the hash count: 0x1F5 gives 0x75, which is 117, and with four
    // engines that is engine 1.
    const uint8_t engine = static_cast<uint8_t>((QN_OpaquePacketHashIdx(Packet) & 0x7FU) % engines);
    if (HasIpHeader(Packet)) {
        QN_RcuReadGuard rg;
        if (QN_CONN *c = LookupByPacket_RCU(Packet, false)) {
            // The byte counters add 14 to every packet's DataLen, so 1500 bytes count as 1514.
            const uint64_t bytes = static_cast<uint64_t>(Packet->EnvPacket.DataLen) + 14U;
            __atomic_fetch_add(&c->Stats.UserTxPackets, 1U, __ATOMIC_RELAXED);
            __atomic_fetch_add(&c->Stats.UserTxBytes, bytes, __ATOMIC_RELAXED);
            __atomic_fetch_add(&c->Stats.NonTcpTxPackets, 1U, __ATOMIC_RELAXED);
            if (FirstUdp(c) != nullptr) {
                QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(c->LttSet)[c->LttSet->TcpTunNum];
                ct.TxPackets++;
                ct.TxBytes += bytes;
            }
            // The flow's first packet fixes its policy.
            uint32_t none = 0;
            (void)__atomic_compare_exchange_n(&c->PolicyId, &none, Packet->PolicyId, false, __ATOMIC_RELAXED,
                                              __ATOMIC_RELAXED);
        }
    }
    Packet->CtxId = 0;
    Packet->PacketFlags |= QN_PKT_FLAG_LTTV1;
    Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
    Packet->IfIndex = wan;
    return QN_EngineIn(Packet, engine);
}

int QN_TransConnTxCont(QN_OPAQUE_PACKET *Packet)
{
    if (HasIpHeader(Packet)) {
        QN_RcuReadGuard rg;
        if (QN_CONN *c = LookupByPacket_RCU(Packet, false)) {
            __atomic_fetch_add(&c->Stats.TxPackets, 1U, __ATOMIC_RELAXED);
            __atomic_fetch_add(&c->Stats.TxBytes, static_cast<uint64_t>(Packet->EnvPacket.DataLen) + 14U,
                               __ATOMIC_RELAXED);
            // The connection's WAN follows the packet last sent, so it can differ from the one the
            // configuration record gave.
            c->WanId = static_cast<uint8_t>(Packet->IfIndex);
            Packet->CtxId = c->VpnId;
        }
    }
    return QN_NetIoPacketXmit(Packet, Packet->IfIndex, QN_NETIO_TYPE_WAN, 0);
}

int QN_TransConnRx(QN_OPAQUE_PACKET *Packet)
{
    if (QN_ConnIsHABackup()) {
        QN_CONN_STAT_INC(rx_HA_backup_drop);
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    const uint8_t shaper = QN_WanGetShaperId(Packet->IfIndex);
    if (shaper == 255) {
        QN_CONN_STAT_INC(no_shaper_drop);
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    Packet->ShaperId = shaper;
    uint32_t policy = 0;
    uint8_t engine = 0;
    bool found = false;
    if (HasIpHeader(Packet)) {
        QN_RcuReadGuard rg;
        if (QN_CONN *c = LookupByPacket_RCU(Packet, true)) {
            __atomic_fetch_add(&c->Stats.RxPackets, 1U, __ATOMIC_RELAXED);
            __atomic_fetch_add(&c->Stats.RxBytes, static_cast<uint64_t>(Packet->EnvPacket.DataLen) + 14U,
                               __ATOMIC_RELAXED);
            policy = __atomic_load_n(&c->PolicyId, __ATOMIC_RELAXED);
            // A known connection's packets go to the engine stored in its UDP entry. Without a
            // connection the engine comes from EngineOf, and a packet without a usable IP header
            // goes to engine 0 with policy 0.
            QN_LTT_TUN_INFO *u = FirstUdp(c);
            engine = u != nullptr ? u->EngineId : 0;
            found = true;
        }
        if (!found) {
            const uint8_t *ip = Packet->EnvPacket.Buf + Packet->EnvPacket.L3Offset;
            const bool v6 = (ip[0] >> 4) == 6;
            engine = EngineOf(ip + (v6 ? 8 : 12), ip + (v6 ? 24 : 16), v6);
        }
    }
    Packet->CtxId = 0;
    Packet->PacketFlags |= QN_PKT_FLAG_LTTV1 | QN_PKT_FLAG_W2L | QN_PKT_FLAG_ACC;
    Packet->PolicyId = policy;
    // Notes in a second flag that the packet came in with the layer-2 hook flag;
    // QN_TransConnRxCont turns OUTPUT_L2 back into HOOK_L2 after the engine.
    if ((Packet->PacketFlags & QN_PKT_FLAG_HOOK_L2) != 0)
        Packet->PacketFlags |= QN_PKT_FLAG_OUTPUT_L2;
    QN_ShaperPriIncInStats(shaper, Packet->Priority, Packet->EnvPacket.DataLen);
    return QN_EngineIn(Packet, engine);
}

int QN_TransConnRxCont(QN_OPAQUE_PACKET *Packet)
{
    (void)QN_ConnPktHash(Packet);
    const bool ip = HasIpHeader(Packet);
    const bool v6 = ip && (Packet->EnvPacket.Buf[Packet->EnvPacket.L3Offset] >> 4) == 6;
    if (ip) {
        QN_RcuReadGuard rg;
        if (QN_CONN *c = LookupByPacket_RCU(Packet, true)) {
            const uint64_t bytes = static_cast<uint64_t>(Packet->EnvPacket.DataLen) + 14U;
            __atomic_fetch_add(&c->Stats.UserRxPackets, 1U, __ATOMIC_RELAXED);
            __atomic_fetch_add(&c->Stats.UserRxBytes, bytes, __ATOMIC_RELAXED);
            __atomic_fetch_add(&c->Stats.NonTcpRxPackets, 1U, __ATOMIC_RELAXED);
            if (FirstUdp(c) != nullptr) {
                // TcpTunNum is the index of the first UDP tunnel, so these counters belong to the
                // entry FirstUdp returned.
                QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(c->LttSet)[c->LttSet->TcpTunNum];
                ct.RxPackets++;
                ct.RxBytes += bytes;
            }
            Packet->CtxId = c->VpnId;
        }
    }
    QN_DP_WORKER_INPUT in;
    memset(&in, 0, sizeof(in));
    in.InType = QN_NETIO_TYPE_TRANSPARENT;
    in.InId = Packet->IfIndex;
    in.Tag = Packet->PolicyId;
    // The EtherType in network order: 0x86DD for IPv6 and 0x0800 for everything else, including a
    // packet whose header was not usable.
    in.L3Proto = htons(v6 ? 0x86DD : 0x0800);
    // Cleared first, so the bytes behind the copied input are zero rather than left over from
    // earlier use. QN_DP_WORKER_INPUT must fit into WorkerPriData.
    memset(Packet->WorkerPriData, 0, sizeof(Packet->WorkerPriData));
    memcpy(Packet->WorkerPriData, &in, sizeof(in));
    if ((Packet->PacketFlags & QN_PKT_FLAG_OUTPUT_L2) != 0) {
        Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2);
        Packet->PacketFlags |= QN_PKT_FLAG_HOOK_L2;
    }
    const QN_NETIO_UPCALLS *up = QN_NetIoUpcalls();
    // The packet passes to DpProcess; with no handler registered it is destroyed here instead.
    // Either way the caller gets 0 and no longer owns it.
    if (up != nullptr && up->DpProcess != nullptr)
        up->DpProcess(Packet);
    else
        QN_OpaquePacketDestory(Packet);
    return 0;
}
