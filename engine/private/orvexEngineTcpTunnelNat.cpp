#include "engine/private/orvexEngineTcpTunnelNat.h"

#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"

namespace {
inline uint32_t FBucket(uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp, const ORV_LTT_NATD *D)
{
    return (Viid + ThisIp + PeerIp + D->ThisTPort + D->PeerTPort + D->PeerUPort) & ORV_LTT_MAP_MASK;
}
inline uint32_t RBucket(uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp, uint16_t Mapped)
{
    return (Viid + ThisIp + PeerIp + Mapped) & ORV_LTT_MAP_MASK;
}

void CalendarPut(ORV_LTT_NAT_MAP *Map, ORV_LTT_NAT *E)
{
    if (ORV_ListIsNodeLinked(&E->CalNode))
        ORV_ListRemoveNode(&E->CalNode);
    E->CalBin =
        static_cast<uint16_t>((Map->CurCalendarBin + uint32_t(ORV_ECfg.LttNatTimeoutCnt)) % ORV_LTT_NAT_CALENDAR_BINS);
    ORV_ListInsertTailNode(&Map->Calendar[E->CalBin], &E->CalNode);
}

ORV_LTT_NAT *RFind(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp, uint16_t Mapped)
{
    ORV_LIST *head = Map->RMap[RBucket(Viid, ThisIp, PeerIp, Mapped)];
    if (!head)
        return nullptr;
    ORV_LIST *n = head;
    do {
        ORV_LTT_NAT *e = QN_CONTAINER_OF(n, ORV_LTT_NAT, RMapNode);
        if (e->Viid == Viid && e->ThisIp == ThisIp && e->PeerIp == PeerIp && e->MappedUPort == Mapped)
            return e;
        n = n->Next;
    } while (n != head);
    return nullptr;
}

void FreeEntry(ORV_LTT_NAT_MAP *Map, ORV_LTT_NAT *E)
{
    ORV_ShListRemoveNode(&Map->FMap[FBucket(E->Viid, E->ThisIp, E->PeerIp, &E->NatD)], &E->FMapNode);
    ORV_ShListRemoveNode(&Map->RMap[RBucket(E->Viid, E->ThisIp, E->PeerIp, E->MappedUPort)], &E->RMapNode);
    ORV_ListRemoveNode(&E->CalNode);
    Map->NatCnt--;
    ORV_BaseMemFree(E);
}

inline uint32_t ThisIpOf(uint32_t ThisIp)
{
    return (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_LTT_HASH_PEER) ? 0u : ThisIp;
}
} // namespace

ORV_LTT_NAT_MAP *ORV_ELttNatMapCreate(void)
{
    auto *m = static_cast<ORV_LTT_NAT_MAP *>(ORV_BaseMemAllocZero(sizeof(ORV_LTT_NAT_MAP)));
    if (!m)
        return nullptr;
    for (ORV_LIST &bin : m->Calendar)
        ORV_ListInit(&bin);
    return m;
}

void ORV_ELttNatMapDestroy(ORV_LTT_NAT_MAP *Map)
{
    if (!Map)
        return;
    for (ORV_LIST &bin : Map->Calendar)
        while (!ORV_ListIsEmpty(&bin))
            FreeEntry(Map, QN_CONTAINER_OF(bin.Next, ORV_LTT_NAT, CalNode));
    ORV_BaseMemFree(Map);
}

uint16_t _ORV_ELttNatSelectMappedUPort(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                                       uint16_t PeerUPort)
{
    for (uint32_t p = PeerUPort; p != 0 && p <= 0xFFFF; p++)
        if (!RFind(Map, Viid, ThisIp, PeerIp, static_cast<uint16_t>(p)))
            return static_cast<uint16_t>(p);
    if (PeerUPort > 1024)
        for (uint32_t p = PeerUPort - 1u; p >= 1024; p--)
            if (!RFind(Map, Viid, ThisIp, PeerIp, static_cast<uint16_t>(p)))
                return static_cast<uint16_t>(p);
    return 0;
}

uint16_t __ORV_ELttNatForward(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                              const ORV_LTT_NATD *NatD)
{
    ORV_SH_LIST *bucket = &Map->FMap[FBucket(Viid, ThisIp, PeerIp, NatD)];
    if (ORV_LIST *head = *bucket) {
        ORV_LIST *n = head;
        do {
            ORV_LTT_NAT *e = QN_CONTAINER_OF(n, ORV_LTT_NAT, FMapNode);
            if (e->Viid == Viid && e->ThisIp == ThisIp && e->PeerIp == PeerIp && e->NatD.ThisTPort == NatD->ThisTPort &&
                e->NatD.PeerTPort == NatD->PeerTPort && e->NatD.PeerUPort == NatD->PeerUPort) {
                CalendarPut(Map, e);
                return e->MappedUPort;
            }
            n = n->Next;
        } while (n != head);
    }
    const uint16_t port = _ORV_ELttNatSelectMappedUPort(Map, Viid, ThisIp, PeerIp, NatD->PeerUPort);
    if (port == 0)
        return 0;
    auto *e = static_cast<ORV_LTT_NAT *>(ORV_BaseMemAllocZero(sizeof(ORV_LTT_NAT)));
    if (!e)
        return 0;
    e->Viid = Viid;
    e->ThisIp = ThisIp;
    e->PeerIp = PeerIp;
    e->NatD = *NatD;
    e->MappedUPort = port;
    ORV_ShListInsertHeadNode(bucket, &e->FMapNode);
    ORV_ShListInsertTailNode(&Map->RMap[RBucket(Viid, ThisIp, PeerIp, port)], &e->RMapNode);
    CalendarPut(Map, e);
    Map->NatCnt++;
    return port;
}

ORV_LTT_NATD __ORV_ELttNatReverse(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                                  uint16_t MappedUPort)
{
    ORV_LTT_NATD d = {0, 0, 0};
    if (ORV_LTT_NAT *e = RFind(Map, Viid, ThisIp, PeerIp, MappedUPort)) {
        CalendarPut(Map, e);
        d = e->NatD;
    }
    return d;
}

uint16_t ORV_ELttNatForward(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                            const ORV_LTT_NATD *NatD)
{
    return __ORV_ELttNatForward(Map, Viid, ThisIpOf(ThisIp), PeerIp, NatD);
}

ORV_LTT_NATD ORV_ELttNatReverse(ORV_LTT_NAT_MAP *Map, uint32_t Viid, uint32_t ThisIp, uint32_t PeerIp,
                                uint16_t MappedUPort)
{
    return __ORV_ELttNatReverse(Map, Viid, ThisIpOf(ThisIp), PeerIp, MappedUPort);
}

void ORV_ELttOnTimer(ORV_LTT_NAT_MAP *Map)
{
    Map->CurCalendarBin = static_cast<uint16_t>((Map->CurCalendarBin + 1u) % ORV_LTT_NAT_CALENDAR_BINS);
    ORV_LIST *bin = &Map->Calendar[Map->CurCalendarBin];
    while (!ORV_ListIsEmpty(bin))
        FreeEntry(Map, QN_CONTAINER_OF(bin->Next, ORV_LTT_NAT, CalNode));
}

void ORV_ELttIp6Init(ORV_LTT_IP6 *Map)
{
    memset(Map, 0, sizeof(*Map));
}

uint32_t _ORV_ELttIp6Bucket(uint32_t Viid, const uint8_t *SrcIp, const uint8_t *DstIp)
{
    uint32_t v = Viid;
    for (int i = 0; i < 4; i++) {
        uint32_t s, d;
        memcpy(&s, SrcIp + 4 * i, 4);
        memcpy(&d, DstIp + 4 * i, 4);
        v += s + d;
    }
    return (v + (v >> 8) + (v >> 16) + (v >> 24)) & ORV_LTT_MAP_MASK;
}

void ORV_ELttIp6Insert(ORV_LTT_IP6 *Map, ORV_LTT_IP6_NODE *Node)
{
    ORV_ShListInsertHeadNode(&Map->Map6[_ORV_ELttIp6Bucket(Node->Viid, Node->SrcIp, Node->DstIp)], &Node->Map6Node);
    Map->Map6Cnt++;
}

void ORV_ELttIp6Remove(ORV_LTT_IP6 *Map, ORV_LTT_IP6_NODE *Node)
{
    if (!ORV_ListIsNodeLinked(&Node->Map6Node))
        return;
    ORV_ShListRemoveNode(&Map->Map6[_ORV_ELttIp6Bucket(Node->Viid, Node->SrcIp, Node->DstIp)], &Node->Map6Node);
    Map->Map6Cnt--;
}

ORV_LTT_IP6_NODE *_ORV_ELttIp6Find(ORV_LTT_IP6 *Map, uint32_t Viid, const uint8_t *SrcIp, const uint8_t *DstIp)
{
    ORV_LIST *head = Map->Map6[_ORV_ELttIp6Bucket(Viid, SrcIp, DstIp)];
    if (!head)
        return nullptr;
    ORV_LIST *n = head;
    do {
        ORV_LTT_IP6_NODE *e = QN_CONTAINER_OF(n, ORV_LTT_IP6_NODE, Map6Node);
        if (e->Viid == Viid && !memcmp(e->SrcIp, SrcIp, 16) && !memcmp(e->DstIp, DstIp, 16))
            return e;
        n = n->Next;
    } while (n != head);
    return nullptr;
}

BOOL ORV_Ip6SetProtocol(uint8_t *Ip6Header, uint32_t Avail, uint8_t Protocol)
{
    if (!Ip6Header || Avail < 40)
        return FALSE;
    uint8_t *field = Ip6Header + 6;
    uint32_t off = 40;
    for (;;) {
        const uint8_t nh = *field;
        if (nh != 0 && nh != 43 && nh != 60 && nh != 44 && nh != 51)
            break;
        if (off + 8 > Avail)
            return FALSE;
        const uint8_t *ext = Ip6Header + off;
        const uint32_t len = nh == 44 ? 8u : nh == 51 ? (ext[1] + 2u) * 4u : (ext[1] + 1u) * 8u;
        field = Ip6Header + off;
        off += len;
    }
    *field = Protocol;
    return TRUE;
}
