#include "engine/private/orvexEnginePmtu.h"

#include <stddef.h>
#include <string.h>

#include "engine/platform/quiltnetBasePlatform.h"

const uint16_t _ORV_PMTU_STEP_V4[ORV_PMTU_STEP_CNT_V4] = {1500, 1492, 1400, 1200, 1006, 576};
const uint16_t _ORV_PMTU_STEP_V6[ORV_PMTU_STEP_CNT_V6] = {1500, 1492, 1400, 1340, 1280};

namespace {

constexpr uint16_t kMaxMtu = 1500;

inline uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
inline uint32_t Rd32(const uint8_t *P)
{
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}
inline uint32_t Rol32(uint32_t X, int K)
{
    return (X << K) | (X >> (32 - K));
}
inline uint64_t Rol64(uint64_t X, int K)
{
    return (X << K) | (X >> (64 - K));
}
inline int32_t TimeDiff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}

inline ORV_PMTUD *Cache(ORV_ENGINE *Engine)
{
    return static_cast<ORV_PMTUD *>(Engine->Pmtud);
}
size_t CacheSize(uint32_t HashMask)
{
    return offsetof(ORV_PMTUD, HashBucket) + 2 * (size_t(HashMask) + 1) * sizeof(ORV_SH_LIST);
}

// One address family's part of the cache.
struct Family {
    ORV_PMTU_NODE *Subnet;
    ORV_LIST *TimeoutList;
    uint32_t *TotalCnt;
    uint32_t *StepCnt;
    const uint16_t *Steps;
    uint32_t StepCnt_;
    uint16_t MinMtu;
    bool V6;
};
Family V4Of(ORV_PMTUD *C)
{
    return {&C->SubnetNodeV4,
            &C->TimeoutListV4,
            &C->TotalCntV4,
            C->StepCntV4,
            _ORV_PMTU_STEP_V4,
            ORV_PMTU_STEP_CNT_V4,
            576,
            false};
}
Family V6Of(ORV_PMTUD *C)
{
    return {&C->SubnetNodeV6,  &C->TimeoutListV6,    &C->TotalCntV6, C->StepCntV6,
            _ORV_PMTU_STEP_V6, ORV_PMTU_STEP_CNT_V6, 1280,           true};
}

uint8_t StepClass(const uint16_t *Steps, uint32_t Cnt, uint16_t Mtu)
{
    for (uint32_t i = 0; i < Cnt; i++)
        if (Steps[i] <= Mtu)
            return static_cast<uint8_t>(i);
    return static_cast<uint8_t>(Cnt - 1);
}
uint16_t Shrink(const uint16_t *Steps, uint32_t Cnt, uint16_t Mtu)
{
    for (uint32_t i = 1; i < Cnt; i++)
        if (Steps[i] < Mtu)
            return Steps[i];
    return Steps[Cnt - 1];
}
uint16_t Grow(const uint16_t *Steps, uint32_t Cnt, uint16_t Mtu)
{
    for (uint32_t i = Cnt - 1; i >= 1; i--)
        if (Steps[i] > Mtu)
            return Steps[i];
    return Steps[0];
}

// Bob Jenkins' lookup3 final mix, seeded by the cache's address.
uint32_t BucketV4(const ORV_PMTUD *C, uint32_t Viid, uint32_t Dst)
{
    uint32_t a = Viid + 0xdeadbeefu, b = Dst + 0xdeadbeefu;
    uint32_t c = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(C));
    c ^= b;
    c -= Rol32(b, 14);
    a ^= c;
    a -= Rol32(c, 11);
    b ^= a;
    b -= Rol32(a, 25);
    c ^= b;
    c -= Rol32(b, 16);
    a ^= c;
    a -= Rol32(c, 4);
    b ^= a;
    b -= Rol32(a, 14);
    c ^= b;
    c -= Rol32(b, 24);
    return c & C->HashMask;
}
uint32_t BucketV6(const ORV_PMTUD *C, uint32_t Viid, const uint8_t *Dst)
{
    uint32_t w[4];
    memcpy(w, Dst, 16);
    const uint64_t k = 0xdeadbeefdeadbeefull;
    const uint64_t seed = reinterpret_cast<uintptr_t>(C);
    uint64_t x = ((uint64_t(w[0]) << 32) | w[1]) + k;
    const uint64_t r1 = Rol64(x, 15);
    x = ((((uint64_t(w[2]) << 32) | w[3]) + k) ^ x) + r1;
    const uint64_t r2 = Rol64(x, 52);
    x = (seed ^ x) + r2;
    const uint64_t r3 = Rol64(x, 26);
    x = (Viid ^ x) + r3;
    const uint64_t r4 = Rol64(x, 51);
    x = (r1 ^ x) + r4;
    const uint64_t r5 = Rol64(x, 28);
    x = (r2 ^ x) + r5;
    const uint64_t r6 = Rol64(x, 9);
    x = (r3 ^ x) + r6;
    const uint64_t r7 = Rol64(x, 47);
    x = (r4 ^ x) + r7;
    x = (r5 ^ x) + Rol64(x, 54);
    x = (r6 ^ x) + Rol64(x, 32);
    const uint32_t h = static_cast<uint32_t>(((r7 ^ x) + Rol64(x, 25)) >> 1);
    return C->HashMask + 1 + (h & C->HashMask);
}

ORV_PMTU_NODE_V4 *FindV4(ORV_PMTUD *C, uint32_t Viid, uint32_t Dst, ORV_SH_LIST **Bucket)
{
    ORV_SH_LIST *b = &C->HashBucket[BucketV4(C, Viid, Dst)];
    if (Bucket)
        *Bucket = b;
    ORV_LIST *first = *b;
    if (!first)
        return nullptr;
    ORV_LIST *n = first;
    do {
        auto *e = reinterpret_cast<ORV_PMTU_NODE_V4 *>(QN_CONTAINER_OF(n, ORV_PMTU_NODE, HashNode));
        if (e->Cmn.Viid == Viid && e->DstIp4 == Dst)
            return e;
        n = n->Next;
    } while (n != first);
    return nullptr;
}
ORV_PMTU_NODE_V6 *FindV6(ORV_PMTUD *C, uint32_t Viid, const uint8_t *Dst, ORV_SH_LIST **Bucket)
{
    ORV_SH_LIST *b = &C->HashBucket[BucketV6(C, Viid, Dst)];
    if (Bucket)
        *Bucket = b;
    ORV_LIST *first = *b;
    if (!first)
        return nullptr;
    ORV_LIST *n = first;
    do {
        auto *e = reinterpret_cast<ORV_PMTU_NODE_V6 *>(QN_CONTAINER_OF(n, ORV_PMTU_NODE, HashNode));
        if (e->Cmn.Viid == Viid && memcmp(e->DstIp6, Dst, 16) == 0)
            return e;
        n = n->Next;
    } while (n != first);
    return nullptr;
}

// Takes the family's oldest entry out of use; a destination entry is freed.
void RemoveOldest(ORV_PMTUD *C, const Family &F)
{
    ORV_LIST *head = ORV_ListRemoveHeadNode(F.TimeoutList);
    ORV_PMTU_NODE *n = QN_CONTAINER_OF(head, ORV_PMTU_NODE, TimeoutNode);
    (*F.TotalCnt)--;
    F.StepCnt[n->Step]--;
    n->Pmtu = 0;
    n->Step = 0;
    if (n == F.Subnet)
        return;
    ORV_SH_LIST *bucket;
    if (F.V6) {
        auto *e = reinterpret_cast<ORV_PMTU_NODE_V6 *>(n);
        bucket = &C->HashBucket[BucketV6(C, n->Viid, e->DstIp6)];
    } else {
        auto *e = reinterpret_cast<ORV_PMTU_NODE_V4 *>(n);
        bucket = &C->HashBucket[BucketV4(C, n->Viid, e->DstIp4)];
    }
    ORV_ShListRemoveNode(bucket, &n->HashNode);
    ORV_BaseMemFree(n);
}

// Records Mtu in Node (or, when the family is full, in the interface-wide entry).
ORV_STATUS Record(ORV_ENGINE *Engine, const Family &F, ORV_PMTU_NODE *Node, uint16_t Mtu)
{
    if (Node == F.Subnet && Node->Pmtu && Node->Pmtu < Mtu)
        Mtu = Node->Pmtu;
    if (Node->Pmtu) {
        ORV_ListRemoveNode(&Node->TimeoutNode);
        F.StepCnt[Node->Step]--;
    } else {
        (*F.TotalCnt)++;
    }
    ORV_ListInsertTailNode(F.TimeoutList, &Node->TimeoutNode);
    Node->TimeoutMS = static_cast<int32_t>(static_cast<uint32_t>(Engine->CurTime) + uint32_t(ORV_ECfg.PmtuTimeoutMS));
    Node->Pmtu = Mtu;
    Node->Step = StepClass(F.Steps, F.StepCnt_, Mtu);
    F.StepCnt[Node->Step]++;
    return ORV_STATUS_OK;
}

// The family is full: the interface-wide entry takes the report, at most at the lowest step class
// still in use.
ORV_STATUS RecordWhenFull(ORV_ENGINE *Engine, ORV_PMTUD *C, const Family &F, uint16_t Mtu)
{
    if (!F.Subnet->Pmtu)
        RemoveOldest(C, F);
    if (*F.TotalCnt) {
        for (uint32_t i = F.StepCnt_; i-- > 0;) {
            if (F.StepCnt[i]) {
                if (F.Steps[i] < Mtu)
                    Mtu = F.Steps[i];
                break;
            }
        }
    }
    return Record(Engine, F, F.Subnet, Mtu);
}

void Expire(ORV_ENGINE *Engine, ORV_PMTUD *C, const Family &F)
{
    while (!ORV_ListIsEmpty(F.TimeoutList)) {
        const ORV_PMTU_NODE *n = QN_CONTAINER_OF(F.TimeoutList->Next, ORV_PMTU_NODE, TimeoutNode);
        if (TimeDiff(Engine->CurTime, n->TimeoutMS) < 0)
            break;
        RemoveOldest(C, F);
    }
}

} // namespace

ORV_STATUS ORV_EPmtuCreate(uint32_t HashMask, ORV_ENGINE *Engine)
{
    auto *c = static_cast<ORV_PMTUD *>(ORV_BaseMemGiantAlloc(CacheSize(HashMask)));
    Engine->Pmtud = c;
    if (!c)
        return ORV_STATUS_OUTOFMEMORY;
    memset(c, 0, CacheSize(HashMask));
    ORV_ListInit(&c->TimeoutListV4);
    ORV_ListInit(&c->TimeoutListV6);
    c->HashMask = HashMask;
    return ORV_STATUS_OK;
}

void ORV_EPmtuDestroy(ORV_ENGINE *Engine)
{
    ORV_PMTUD *c = Cache(Engine);
    if (!c)
        return;
    const Family v4 = V4Of(c), v6 = V6Of(c);
    while (!ORV_ListIsEmpty(v4.TimeoutList))
        RemoveOldest(c, v4);
    while (!ORV_ListIsEmpty(v6.TimeoutList))
        RemoveOldest(c, v6);
    ORV_BaseMemGiantFree(c, CacheSize(c->HashMask));
    Engine->Pmtud = nullptr;
}

uint16_t ORV_EPmtuShrinkV4(uint16_t Mtu)
{
    return Shrink(_ORV_PMTU_STEP_V4, ORV_PMTU_STEP_CNT_V4, Mtu);
}
uint16_t ORV_EPmtuShrinkV6(uint16_t Mtu)
{
    return Shrink(_ORV_PMTU_STEP_V6, ORV_PMTU_STEP_CNT_V6, Mtu);
}
uint16_t ORV_EPmtuGrowV4(uint16_t Mtu)
{
    return Grow(_ORV_PMTU_STEP_V4, ORV_PMTU_STEP_CNT_V4, Mtu);
}
uint16_t ORV_EPmtuGrowV6(uint16_t Mtu)
{
    return Grow(_ORV_PMTU_STEP_V6, ORV_PMTU_STEP_CNT_V6, Mtu);
}

uint16_t ORV_EPmtuLookupV4(ORV_ENGINE *Engine, uint32_t Viid, uint32_t DstIp4)
{
    ORV_PMTUD *c = Cache(Engine);
    if (c->SubnetNodeV4.Pmtu)
        return c->SubnetNodeV4.Pmtu;
    const ORV_PMTU_NODE_V4 *e = FindV4(c, Viid, DstIp4, nullptr);
    return e ? e->Cmn.Pmtu : 0xffff;
}

uint16_t ORV_EPmtuLookupV6(ORV_ENGINE *Engine, uint32_t Viid, const uint8_t *DstIp6)
{
    ORV_PMTUD *c = Cache(Engine);
    if (c->SubnetNodeV6.Pmtu)
        return c->SubnetNodeV6.Pmtu;
    const ORV_PMTU_NODE_V6 *e = DstIp6 ? FindV6(c, Viid, DstIp6, nullptr) : nullptr;
    return e ? e->Cmn.Pmtu : 0xffff;
}

ORV_STATUS ORV_EPmtuAddV4(ORV_ENGINE *Engine, uint32_t Viid, uint32_t DstIp4, uint16_t Mtu)
{
    ORV_PMTUD *c = Cache(Engine);
    const Family f = V4Of(c);
    if (Mtu < f.MinMtu || Mtu >= kMaxMtu)
        return ORV_STATUS_INVALIDARG;
    if (!DstIp4)
        return Record(Engine, f, f.Subnet, Mtu);
    ORV_SH_LIST *bucket;
    ORV_PMTU_NODE_V4 *e = FindV4(c, Viid, DstIp4, &bucket);
    if (!e) {
        if (*f.TotalCnt >= 2 * (c->HashMask + 1))
            return RecordWhenFull(Engine, c, f, Mtu);
        e = static_cast<ORV_PMTU_NODE_V4 *>(ORV_BaseMemAllocZero(sizeof(ORV_PMTU_NODE_V4)));
        if (!e)
            return ORV_STATUS_OUTOFMEMORY;
        e->Cmn.Viid = Viid;
        e->DstIp4 = DstIp4;
        ORV_ShListInsertHeadNode(bucket, &e->Cmn.HashNode);
    }
    return Record(Engine, f, &e->Cmn, Mtu);
}

ORV_STATUS ORV_EPmtuAddV6(ORV_ENGINE *Engine, uint32_t Viid, const uint8_t *DstIp6, uint16_t Mtu)
{
    ORV_PMTUD *c = Cache(Engine);
    const Family f = V6Of(c);
    if (Mtu < f.MinMtu || Mtu >= kMaxMtu)
        return ORV_STATUS_INVALIDARG;
    if (!DstIp6)
        return Record(Engine, f, f.Subnet, Mtu);
    ORV_SH_LIST *bucket;
    ORV_PMTU_NODE_V6 *e = FindV6(c, Viid, DstIp6, &bucket);
    if (!e) {
        if (*f.TotalCnt >= 2 * (c->HashMask + 1))
            return RecordWhenFull(Engine, c, f, Mtu);
        e = static_cast<ORV_PMTU_NODE_V6 *>(ORV_BaseMemAllocZero(sizeof(ORV_PMTU_NODE_V6)));
        if (!e)
            return ORV_STATUS_OUTOFMEMORY;
        e->Cmn.Viid = Viid;
        memcpy(e->DstIp6, DstIp6, 16);
        ORV_ShListInsertHeadNode(bucket, &e->Cmn.HashNode);
    }
    return Record(Engine, f, &e->Cmn, Mtu);
}

const uint8_t *ORV_EPmtuProcessIcmpV4(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet, uint16_t *Mtu)
{
    // Lengths count to the end of the packet's data, never into stale bytes of its buffer.
    const QN_ENV_PACKET &e = Packet->EnvPacket;
    const uint32_t end = e.Tail > e.Buf ? static_cast<uint32_t>(e.Tail - e.Buf) : 0;
    if (uint32_t(e.L3Offset) + 20 > end || e.L4Offset < e.L3Offset || e.L4Offset >= end)
        return nullptr;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint32_t hl = (ip[0] & 0x0fu) * 4u, total = Rd16(ip + 2);
    const uint32_t linear = end - e.L4Offset;
    if (hl >= total || linear <= 7 || total - hl <= 7)
        return nullptr;
    const uint32_t icmpLen = total - hl;
    const uint8_t *icmp = e.Buf + e.L4Offset;
    if (icmp[0] != 3 || icmp[1] != 4)
        return nullptr;
    const uint8_t *q = icmp + 8;
    bool valid = icmpLen >= 29 && linear >= 28 && (q[0] >> 4) == 4;
    if (valid) {
        const uint32_t h = (q[0] & 0x0fu) * 4u;
        valid = h >= 20 && h + 8 <= icmpLen - 8 && h + 8 < Rd16(q + 2) && h + 8 <= linear &&
                ORV_EAlignedNetOrderUINT16Checksum(q, h) == 0;
    }
    uint32_t dst = 0;
    const bool subnet =
        !(ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_NO_SUBNET_PMTU) && (Packet->Flags & ORV_TRANSIT_FLAG_SUBNET);
    if (!subnet) {
        if (!valid)
            return nullptr;
        dst = Rd32(q + 16);
    }
    uint16_t mtu = Rd16(icmp + 6);
    if (mtu < 576)
        mtu = ORV_EPmtuShrinkV4(ORV_EPmtuLookupV4(Engine, Packet->CtxId, dst));
    if (!(Packet->Flags & ORV_TRANSIT_FLAG_L2W))
        ORV_EPmtuAddV4(Engine, Packet->CtxId, dst, mtu);
    if (Mtu)
        *Mtu = mtu;
    return valid ? q : ORV_EPMTU_PROCESSED_NO_HDR;
}

const uint8_t *ORV_EPmtuProcessIcmpV6(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet, uint16_t *Mtu)
{
    const QN_ENV_PACKET &e = Packet->EnvPacket;
    const uint32_t end = e.Tail > e.Buf ? static_cast<uint32_t>(e.Tail - e.Buf) : 0;
    if (uint32_t(e.L3Offset) + 40 > end || e.L4Offset < e.L3Offset + 40u || e.L4Offset >= end)
        return nullptr;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const uint32_t hl = e.L4Offset - e.L3Offset, l3 = 40u + Rd16(ip + 4);
    const uint32_t linear = end - e.L4Offset;
    if (hl >= l3 || linear <= 7 || l3 - hl <= 7)
        return nullptr;
    const uint32_t icmpLen = l3 - hl;
    const uint8_t *icmp = e.Buf + e.L4Offset;
    if (icmp[0] != 2 || icmp[1] != 0)
        return nullptr;
    const uint32_t mtu = Rd32(icmp + 4);
    if (mtu < 1280 || mtu >= kMaxMtu || icmpLen <= 48 || linear < 48)
        return nullptr;
    const uint8_t *q = icmp + 8;
    if ((q[0] >> 4) != 6 || mtu >= Rd16(q + 4) + 40u)
        return nullptr;
    const bool perDst =
        (ORV_ECfg.TcpFlags & ORV_ETCP_FLAG_NO_SUBNET_PMTU) || !(Packet->Flags & ORV_TRANSIT_FLAG_SUBNET);
    if (!(Packet->Flags & ORV_TRANSIT_FLAG_L2W))
        ORV_EPmtuAddV6(Engine, Packet->CtxId, perDst ? q + 24 : nullptr, static_cast<uint16_t>(mtu));
    if (Mtu)
        *Mtu = static_cast<uint16_t>(mtu);
    return q;
}

BOOL ORV_EPmtuIsEmpty(ORV_ENGINE *Engine)
{
    ORV_PMTUD *c = Cache(Engine);
    return !c || (ORV_ListIsEmpty(V4Of(c).TimeoutList) && ORV_ListIsEmpty(V6Of(c).TimeoutList)) ? TRUE : FALSE;
}

void ORV_EPmtuOnTimer(ORV_ENGINE *Engine)
{
    ORV_PMTUD *c = Cache(Engine);
    Expire(Engine, c, V4Of(c));
    Expire(Engine, c, V6Of(c));
}
