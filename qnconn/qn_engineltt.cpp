#include "qnconn/qn_engineltt.h"

#include <string.h>

#include <arpa/inet.h>

#include <new>

#include "engine/private/orvexEngineInternal.h"
#include "qnconn/qn_engine.h"
#include "qnconn/qn_engineltt_post.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/qn_log.h"

namespace {
const char *const g_EngineLttStateName[] = {"Idle", "Creating", "Created"};

// fec0:ffff:ffff:ffff:ffff:fffe::/96 carrying the IPv4 address of the same end.
void SetIp6(uint8_t *Out, const uint8_t *Given, uint32_t Ip4)
{
    static const uint8_t zero[16] = {};
    if (Given && memcmp(Given, zero, 16) != 0) {
        memcpy(Out, Given, 16);
        return;
    }
    static const uint8_t prefix[12] = {0xfe, 0xc0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    memcpy(Out, prefix, 12);
    memcpy(Out + 12, &Ip4, 4);
}

inline uint32_t LabelOf(uint32_t ConnId)
{
    return ConnId & 0x1FFFFFu;
}
inline uint32_t VniOf(uint32_t ConnId)
{
    return (ConnId >> 21) & 0x7u;
}
} // namespace

void _QN_EngLttNumber(uint32_t ConnId, int NonTcp, uint32_t Index, uint16_t SBase, uint16_t DBase,
                      QN_LTT_TUN_INFO *Entry)
{
    const uint32_t nonTcp = NonTcp ? QN_LTT_TID_NON_TCP : 0u;
    Entry->SrcPort = static_cast<uint16_t>((SBase + Index) | nonTcp);
    Entry->DstPort = static_cast<uint16_t>((DBase + Index) | nonTcp);
    Entry->BackPort = static_cast<uint16_t>(Entry->SrcPort ^ QN_LTT_TID_RECREATE);
    Entry->LttTid = ConnId * 256u + (Index | nonTcp);
}

uint8_t _QN_EngLttEngineOf(uint32_t ConnId, uint32_t Index, uint32_t HalfCount, uint32_t EngineCount)
{
    if (EngineCount == 0)
        EngineCount = 1;
    if (HalfCount == 1)
        return static_cast<uint8_t>((LabelOf(ConnId) + VniOf(ConnId)) % EngineCount);
    return static_cast<uint8_t>(Index % EngineCount);
}

QN_LTT_TUN_INFO *QN_EngLttUpdateCfg_NL(uint32_t ConnId, QN_ENG_LTT_CFG *Set, int IsIpv6, uint32_t LocalIp4,
                                       uint32_t PeerIp4, const uint8_t *LocalIp6, const uint8_t *PeerIp6,
                                       uint16_t SBase, uint16_t DBase, uint8_t TcpTunNum, uint8_t UdpTunNum)
{
    // A tunnel id keeps 5 bits of index per half: more entries could not be told apart by the
    // engine's events.
    if (TcpTunNum > QN_ENG_LTT_MAX_PER_HALF || UdpTunNum > QN_ENG_LTT_MAX_PER_HALF) {
        Set->TcpTunNum = Set->UdpTunNum = 0;
        return nullptr;
    }
    Set->TcpTunNum = TcpTunNum;
    Set->UdpTunNum = UdpTunNum;
    Set->LocalIp4 = LocalIp4;
    Set->PeerIp4 = PeerIp4;
    SetIp6(Set->LocalIp6, LocalIp6, LocalIp4);
    SetIp6(Set->PeerIp6, PeerIp6, PeerIp4);
    if (IsIpv6)
        Set->Flags |= QN_ENG_LTT_CFG_FLAG_IPV6;
    else
        Set->Flags &= static_cast<uint8_t>(~QN_ENG_LTT_CFG_FLAG_IPV6);
    const uint32_t engines = QN_EngineNum();
    for (int nonTcp = 1; nonTcp >= 0; nonTcp--) {
        const uint32_t count = nonTcp ? UdpTunNum : TcpTunNum;
        QN_LTT_TUN_INFO *half = Set->Entry + (nonTcp ? TcpTunNum : 0);
        for (uint32_t i = 0; i < count; i++) {
            QN_LTT_TUN_INFO *e = &half[i];
            e->Flags = static_cast<uint8_t>((e->Flags & ~QN_ENG_LTT_STATE_MASK & ~QN_LTT_TUN_FLAG_MASTER) |
                                            QN_ENG_LTT_STATE_IDLE | (i == 0 ? QN_LTT_TUN_FLAG_MASTER : 0u));
            _QN_EngLttNumber(ConnId, nonTcp, i, SBase, DBase, e);
            e->EngineId = _QN_EngLttEngineOf(ConnId, i, count, engines);
        }
    }
    return Set->Entry;
}

int QN_EngLttInitCfg(uint32_t ConnId, QN_ENG_LTT_CFG *Set, int IsIpv6, uint32_t LocalIp4, uint32_t PeerIp4,
                     const uint8_t *LocalIp6, const uint8_t *PeerIp6, uint16_t SBase, uint16_t DBase, uint8_t TcpTunNum,
                     uint8_t UdpTunNum)
{
    QN_SpinlockInit(&Set->Lock);
    QN_SpinLock_BH(&Set->Lock);
    QN_LTT_TUN_INFO *first = QN_EngLttUpdateCfg_NL(ConnId, Set, IsIpv6, LocalIp4, PeerIp4, LocalIp6, PeerIp6, SBase,
                                                   DBase, TcpTunNum, UdpTunNum);
    QN_SpinUnlock_BH(&Set->Lock);
    return first ? 0 : -QN_ERR_ENGINE_LTT_CREATE_FAILED;
}

int QN_EngLttIsAllUp(QN_ENG_LTT_CFG *Set)
{
    QN_SpinLock_BH(&Set->Lock);
    int up = 1;
    for (uint32_t i = 0; i < uint32_t(Set->TcpTunNum) + Set->UdpTunNum; i++)
        if (QN_EngLttState(&Set->Entry[i]) != QN_ENG_LTT_STATE_CREATED)
            up = 0;
    QN_SpinUnlock_BH(&Set->Lock);
    return up;
}

int _QN_EngLttIsAllRto_NL(const QN_ENG_LTT_CFG *Set)
{
    for (uint32_t i = 0; i < uint32_t(Set->TcpTunNum) + Set->UdpTunNum; i++)
        if (!(Set->Entry[i].Flags & QN_LTT_TUN_FLAG_RTO))
            return 0;
    return 1;
}

const char *QN_EngLttStateName(uint32_t State)
{
    return State < sizeof(g_EngineLttStateName) / sizeof(g_EngineLttStateName[0]) ? g_EngineLttStateName[State]
                                                                                  : "Unknown";
}

// ---- creating and deleting the tunnels on their engines ----

namespace {

#define LTT_LOG(Level, ...) QN_LOG(QN_LOG_MOD_ENGINE, Level, __VA_ARGS__)

uint32_t Ip4Host(uint32_t NetOrder)
{
    return ntohl(NetOrder);
}

const char *HalfName(const QN_LTT_TUN_INFO *Entry)
{
    return (Entry->SrcPort & QN_LTT_TID_NON_TCP) ? "UdpLtt" : "TcpLtt";
}

void SetState(QN_LTT_TUN_INFO *Entry, uint32_t State)
{
    Entry->Flags = static_cast<uint8_t>((Entry->Flags & ~QN_ENG_LTT_STATE_MASK) | (State & QN_ENG_LTT_STATE_MASK));
}

} // namespace

int _QN_LttCreate(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *Entry, uint32_t ConnId, uint32_t VpnId, uint8_t ShaperId)
{
    const bool v6 = (Set->Flags & QN_ENG_LTT_CFG_FLAG_IPV6) != 0;
    QN_ENGINE_CTX *e = QN_EngineGet(Entry->EngineId);
    if (!e)
        return -QN_ERR_NOENGINE;
    // Creating before the request can reach the engine: the engine may report the tunnel
    // established (the event handling then marks it Created) before the post returns, and a
    // mark made after the post would take that back, leaving the connection never UP.
    QN_SpinLock_BH(&Set->Lock);
    const uint32_t before = QN_EngLttState(Entry);
    SetState(Entry, QN_ENG_LTT_STATE_CREATING);
    QN_SpinUnlock_BH(&Set->Lock);
    int ret = 0;
    if (QN_EngineOpaque(e)) {
        QN_ENG_LTT_POST r{};
        r.ShaperId = ShaperId;
        r.ConnId = ConnId;
        r.TunnelId = Entry->LttTid;
        if (v6) {
            memcpy(r.SrcIp, Set->LocalIp6, 16);
            memcpy(r.DstIp, Set->PeerIp6, 16);
        } else {
            const uint32_t l = Ip4Host(Set->LocalIp4), p = Ip4Host(Set->PeerIp4);
            memcpy(r.SrcIp, &l, 4);
            memcpy(r.DstIp, &p, 4);
        }
        r.SrcPort = Entry->SrcPort;
        r.DstPort = Entry->DstPort;
        r.IsV6 = v6 ? 1 : 0;
        r.Viid = VpnId;
        LTT_LOG(QN_LOG_LEVEL_DEBUG,
                "[Multi-Ltt debug] viid=%d,isv6=%d, VpnId=%d type=%d tid=%d, sport=%d,subtype=%d, isSynchronize=%d\n",
                static_cast<int>(VpnId), v6 ? 1 : 0, static_cast<int>(VpnId), 15, static_cast<int>(Entry->LttTid),
                static_cast<int>(Entry->SrcPort), 7, 0);
        ret = QN_EngLttPostCreate(QN_EngineOpaque(e), &r);
    }
    if (ret < 0) {
        // Nothing reached the engine: the entry goes back to what it was, unless someone moved it
        // meanwhile (a deletion).
        QN_SpinLock_BH(&Set->Lock);
        if (QN_EngLttState(Entry) == QN_ENG_LTT_STATE_CREATING)
            SetState(Entry, before);
        QN_SpinUnlock_BH(&Set->Lock);
        LTT_LOG(QN_LOG_LEVEL_WARN, "Fail to create tcp tunnel engineid=%u tid=%u ret=%d\n",
                static_cast<unsigned>(Entry->EngineId), Entry->LttTid, ret);
        ret = -QN_ERR_ENGINE_LTT_CREATE_FAILED;
    } else {
        if (v6) {
            LTT_LOG(QN_LOG_LEVEL_INFO,
                    "Conn{%u:%u:%u}: %s [%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]:%u "
                    "=> [%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]:%u "
                    "tid(%u)vpn(%d)shaper(%d)Creating \n",
                    (ConnId >> 24) & 0xFFu, LabelOf(ConnId), VniOf(ConnId), HalfName(Entry), Set->LocalIp6[0],
                    Set->LocalIp6[1], Set->LocalIp6[2], Set->LocalIp6[3], Set->LocalIp6[4], Set->LocalIp6[5],
                    Set->LocalIp6[6], Set->LocalIp6[7], Set->LocalIp6[8], Set->LocalIp6[9], Set->LocalIp6[10],
                    Set->LocalIp6[11], Set->LocalIp6[12], Set->LocalIp6[13], Set->LocalIp6[14], Set->LocalIp6[15],
                    Entry->SrcPort, Set->PeerIp6[0], Set->PeerIp6[1], Set->PeerIp6[2], Set->PeerIp6[3], Set->PeerIp6[4],
                    Set->PeerIp6[5], Set->PeerIp6[6], Set->PeerIp6[7], Set->PeerIp6[8], Set->PeerIp6[9],
                    Set->PeerIp6[10], Set->PeerIp6[11], Set->PeerIp6[12], Set->PeerIp6[13], Set->PeerIp6[14],
                    Set->PeerIp6[15], Entry->DstPort, Entry->LttTid, static_cast<int>(VpnId),
                    static_cast<int>(ShaperId));
        } else {
            const uint32_t l = Ip4Host(Set->LocalIp4), p = Ip4Host(Set->PeerIp4);
            LTT_LOG(QN_LOG_LEVEL_INFO,
                    "Conn{%u:%u:%u}: %s %u.%u.%u.%u:%u => %u.%u.%u.%u:%u tid(%u)vpn(%d)shaper(%d)Creating \n",
                    (ConnId >> 24) & 0xFFu, LabelOf(ConnId), VniOf(ConnId), HalfName(Entry), l >> 24, (l >> 16) & 0xFF,
                    (l >> 8) & 0xFF, l & 0xFF, Entry->SrcPort, p >> 24, (p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF,
                    Entry->DstPort, Entry->LttTid, static_cast<int>(VpnId), static_cast<int>(ShaperId));
        }
    }
    QN_EnginePut(e);
    return ret;
}

void _QN_LttDelete_NL(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *Entry, bool EopReset)
{
    if (QN_EngLttState(Entry) == QN_ENG_LTT_STATE_IDLE)
        return;
    QN_ENGINE_CTX *e = QN_EngineGet(Entry->EngineId);
    if (!e)
        return; // its engine is gone: nothing to reach, the entry stays as it is
    int ret = 0;
    if (QN_EngineOpaque(e)) {
        const uint8_t eop = EopReset ? 1 : 2;
        LTT_LOG(QN_LOG_LEVEL_DEBUG, "[Multi-Ltt debug] OpaqueEngine=%p, type=%d tid=%d, subtype=%d, isSynchronize=%d\n",
                static_cast<void *>(QN_EngineOpaque(e)), 16, static_cast<int>(Entry->LttTid), static_cast<int>(eop), 0);
        ret = QN_EngLttPostDelete(QN_EngineOpaque(e), Entry->LttTid, eop);
        if (ret < 0) {
            LTT_LOG(QN_LOG_LEVEL_WARN, "delete tcpltt failed engineid=%u tid=%u ret=%d\n",
                    static_cast<unsigned>(Entry->EngineId), Entry->LttTid, ret);
        } else if (Set->Flags & QN_ENG_LTT_CFG_FLAG_IPV6) {
            LTT_LOG(
                QN_LOG_LEVEL_INFO,
                " delete tcpltt(tid=%u): %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x[%u]"
                " --> %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x[%u]\n",
                Entry->LttTid, Set->LocalIp6[0], Set->LocalIp6[1], Set->LocalIp6[2], Set->LocalIp6[3], Set->LocalIp6[4],
                Set->LocalIp6[5], Set->LocalIp6[6], Set->LocalIp6[7], Set->LocalIp6[8], Set->LocalIp6[9],
                Set->LocalIp6[10], Set->LocalIp6[11], Set->LocalIp6[12], Set->LocalIp6[13], Set->LocalIp6[14],
                Set->LocalIp6[15], Entry->SrcPort, Set->PeerIp6[0], Set->PeerIp6[1], Set->PeerIp6[2], Set->PeerIp6[3],
                Set->PeerIp6[4], Set->PeerIp6[5], Set->PeerIp6[6], Set->PeerIp6[7], Set->PeerIp6[8], Set->PeerIp6[9],
                Set->PeerIp6[10], Set->PeerIp6[11], Set->PeerIp6[12], Set->PeerIp6[13], Set->PeerIp6[14],
                Set->PeerIp6[15], Entry->DstPort);
        } else {
            const uint32_t l = Ip4Host(Set->LocalIp4), p = Ip4Host(Set->PeerIp4);
            LTT_LOG(QN_LOG_LEVEL_INFO, " delete tcpltt(tid=%u): %u.%u.%u.%u:%u --> %u.%u.%u.%u:%u\n", Entry->LttTid,
                    l >> 24, (l >> 16) & 0xFF, (l >> 8) & 0xFF, l & 0xFF, Entry->SrcPort, p >> 24, (p >> 16) & 0xFF,
                    (p >> 8) & 0xFF, p & 0xFF, Entry->DstPort);
        }
    }
    // Idle whether or not the request could be posted: the tunnel is given up either way.
    SetState(Entry, QN_ENG_LTT_STATE_IDLE);
    QN_EnginePut(e);
}

int _QN_CreateSlaverLttOnEngineWait(uint8_t EngineId, const struct _ORV_LTT_SRL *Srl)
{
    QN_ENGINE_CTX *e = QN_EngineGet(EngineId);
    if (!e)
        return -QN_ERR_NOENGINE;
    const int ret = QN_EngineOpaque(e) ? QN_EngLttPostCreateSlaveWait(QN_EngineOpaque(e), Srl) : -QN_ERR_NOENGINE;
    QN_EnginePut(e);
    return ret;
}

int QN_EngLttCreate(QN_ENG_LTT_CFG *Set, uint32_t ConnId, uint32_t VpnId, bool Passive, uint8_t ShaperId)
{
    if (!Set)
        return 0;
    // The peer opens a passive connection's tunnels: an engine that only ever opens its own
    // (a client) would refuse every one of them, so from here on the engines answer them.
    if (Passive && (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_CLIENT))
        ORV_ECfg.TcpFlags = ORV_ECfg.TcpFlags & ~ORV_ETCP_FLAG_LTT_CLIENT;
    for (int half = 0; half < 2; half++) {
        const uint32_t first = half == 0 ? 0u : Set->TcpTunNum;
        const uint32_t n = half == 0 ? Set->TcpTunNum : Set->UdpTunNum;
        QN_SpinLock(&Set->Lock);
        Set->Flags = static_cast<uint8_t>(Set->Flags | QN_ENG_LTT_CFG_FLAG_CREATING);
        for (uint32_t i = 0; i < n; i++) {
            QN_LTT_TUN_INFO *en = &Set->Entry[first + i];
            if (QN_EngLttState(en) != QN_ENG_LTT_STATE_IDLE)
                LTT_LOG(QN_LOG_LEVEL_WARN, "[%s:%d]error ltt state, state=%u\n", half == 0 ? "tcp" : "nontcp",
                        static_cast<int>(i), QN_EngLttState(en));
            SetState(en, QN_ENG_LTT_STATE_CREATING);
            // New tunnels: what the earlier ones went through (no answer, a long zero window, a
            // recreation under way) is no longer anyone's. Kept, it counted the new tunnels as
            // silent, recreated them at once, or took the master's establishment for the end of
            // a recreation, which leaves its slaves unmade and the connection never UP.
            en->Flags = static_cast<uint8_t>(
                en->Flags & ~(QN_LTT_TUN_FLAG_RTO | QN_LTT_TUN_FLAG_LONG0WIN | QN_LTT_TUN_FLAG_RECOVERING));
            en->ProblemSince = 0;
        }
        QN_SpinUnlock(&Set->Lock);
        // Only the master: its slaves are made from it once it is established. A passive
        // connection waits for the peer's tunnels.
        if (!Passive && n > 0)
            (void)_QN_LttCreate(Set, &Set->Entry[first], ConnId, VpnId, ShaperId);
    }
    return 0;
}

int QN_EngLttDelete(QN_ENG_LTT_CFG *Set, bool EopReset)
{
    if (!Set)
        return 0;
    QN_SpinLock(&Set->Lock);
    Set->Flags = static_cast<uint8_t>(Set->Flags & ~QN_ENG_LTT_CFG_FLAG_CREATING);
    const uint32_t n = static_cast<uint32_t>(Set->TcpTunNum) + Set->UdpTunNum;
    for (uint32_t i = 0; i < n; i++)
        _QN_LttDelete_NL(Set, &Set->Entry[i], EopReset);
    QN_SpinUnlock(&Set->Lock);
    return 0;
}
