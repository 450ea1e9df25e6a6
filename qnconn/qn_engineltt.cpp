#include "qnconn/qn_engineltt.h"

#include <string.h>

#include "qnconn/qos/qn_engine.h"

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
