#include "engine/private/orvexEngineIpReas.h"

#include <string.h>

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBasePlatform.h"

namespace {

constexpr uint16_t kMf = 0x2000;
constexpr uint16_t kOffsetMask = 0x1fff;
// Room for the longest IP header in front of the largest payload accepted.
constexpr uint32_t kMaxHdrLen = 60;

inline uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}
inline void Wr16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
// As the header stores it: the key compares and hashes raw words.
inline uint32_t RawRd32(const uint8_t *P)
{
    uint32_t v;
    memcpy(&v, P, 4);
    return v;
}
inline uint16_t RawRd16(const uint8_t *P)
{
    uint16_t v;
    memcpy(&v, P, 2);
    return v;
}
inline int32_t TimeDiff(int32_t A, int32_t B)
{
    return static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
}

inline ORV_IP_REAS *Reas(ORV_ENGINE *Engine)
{
    return static_cast<ORV_IP_REAS *>(Engine->IpReas);
}
inline ORV_IP_REAS_PACKET *PacketOfTimeoutNode(ORV_LIST *Node)
{
    return QN_CONTAINER_OF(Node, ORV_IP_REAS_PACKET, TimeoutListNode);
}
inline ORV_IP_REAS_PACKET *PacketOfNode(ORV_LIST *Node)
{
    return QN_CONTAINER_OF(Node, ORV_IP_REAS_PACKET, ListNode);
}
inline ORV_IP_REAS_FRAG *FragOf(ORV_LIST *Node)
{
    return QN_CONTAINER_OF(Node, ORV_IP_REAS_FRAG, ListNode);
}

inline uint8_t *BufIp(const ORV_IP_REAS_PACKET *R)
{
    const QN_ENV_PACKET &e = R->OpaquePacket->EnvPacket;
    return e.Buf + e.L3Offset;
}
// Bytes the buffer holds from its IP header on: the tunable may change while a datagram is in
// progress, so every write is bounded by the buffer itself.
inline uint32_t BufRoom(const ORV_IP_REAS_PACKET *R)
{
    const QN_ENV_PACKET &e = R->OpaquePacket->EnvPacket;
    return static_cast<uint32_t>(e.Tail - (e.Buf + e.L3Offset));
}
inline uint32_t HighestEnd(ORV_IP_REAS_PACKET *R)
{
    return ORV_ListIsEmpty(&R->FragList) ? R->End : FragOf(R->FragList.Prev)->End;
}

// Whether the payload bytes [Start, End) agree with what the datagram already holds where they
// overlap: a fragment that rewrites held bytes with other ones is a forgery or a broken sender.
bool OverlapAgrees(ORV_IP_REAS_PACKET *R, const uint8_t *Payload, uint32_t Start, uint32_t End)
{
    if (!R->End)
        return true;
    const uint8_t *held = BufIp(R) + (R->FlagsHdrLen & ORV_IP_REAS_HDR_LEN_MASK);
    auto agrees = [&](uint32_t A, uint32_t B) {
        const uint32_t lo = A > Start ? A : Start, hi = B < End ? B : End;
        return lo >= hi || memcmp(held + lo, Payload + (lo - Start), hi - lo) == 0;
    };
    if (!agrees(R->Start, R->End))
        return false;
    for (ORV_LIST *n = R->FragList.Next; n != &R->FragList; n = n->Next) {
        const ORV_IP_REAS_FRAG *f = FragOf(n);
        if (f->Start >= End)
            break;
        if (!agrees(f->Start, f->End))
            return false;
    }
    return true;
}

QN_OPAQUE_PACKET *Complete(ORV_ENGINE *Engine, ORV_IP_REAS_PACKET *R)
{
    ORV_GEN_STATISTICS &st = Engine->Statistics.V4;
    const uint32_t hl = R->FlagsHdrLen & ORV_IP_REAS_HDR_LEN_MASK;
    const uint32_t total = R->End + hl;
    uint8_t *ip = BufIp(R);
    const uint32_t bufHl = (ip[0] & 0x0fu) * 4u;
    const uint32_t payload = total - hl;
    // The header in the buffer must be the one the datagram was keyed and laid out by.
    bool valid = bufHl >= 20 && bufHl < total && bufHl == hl && RawRd32(ip + 12) == R->NetSrcAddr &&
                 RawRd32(ip + 16) == R->NetDstAddr && RawRd16(ip + 4) == R->NetId && ip[9] == R->Protocol;
    if (valid && R->Protocol == 6) {
        const uint32_t doff = (ip[hl + 12] >> 4) * 4u;
        valid = payload >= 20 && doff >= 20 && doff <= payload;
    } else if (valid && R->Protocol == 17) {
        const uint32_t ulen = Rd16(ip + hl + 4);
        valid = payload >= 8 && ulen >= 8 && ulen <= payload;
    }
    if (!valid) {
        st.ReasBadPacketDiscards++;
        _ORV_IpReasReleaseReasPacket(Engine, R);
        return nullptr;
    }
    Wr16(ip + 2, total);
    Wr16(ip + 6, 0);
    if (R->Protocol == 6 || R->Protocol == 17) {
        const ORV_TRANSIT_FLAGS f = R->Protocol == 6 ? ORV_TRANSIT_FLAG_CHKSUM_TCP : ORV_TRANSIT_FLAG_CHKSUM_UDP;
        if (!ORV_UtilIp4AlignedVerifyChecksums(ip, total, f)) {
            st.ReasBadChksumDiscards++;
            _ORV_IpReasReleaseReasPacket(Engine, R);
            return nullptr;
        }
    }
    ORV_UtilIp4AlignedChecksums(ip, hl, ORV_TRANSIT_FLAG_CHKSUM_IP);
    QN_OPAQUE_PACKET *out = R->OpaquePacket;
    R->OpaquePacket = nullptr;
    QN_ENV_PACKET &e = out->EnvPacket;
    e.Tail = ip + total;
    e.DataLen = static_cast<uint16_t>(e.Tail - e.Data);
    e.L4Offset = static_cast<uint16_t>(e.L3Offset + hl);
    e.L4Proto = R->Protocol;
    ORV_ESetOpaquePacketL2Len(out, total);
    st.ReasPackets++;
    _ORV_IpReasReleaseReasPacket(Engine, R);
    return out;
}

} // namespace

ORV_STATUS ORV_IpReasCreate(uint32_t MaxPackets, uint32_t MaxFrags, ORV_ENGINE *Engine)
{
    Engine->IpReas = nullptr;
    const uint64_t size = sizeof(ORV_IP_REAS) + uint64_t(MaxFrags) * sizeof(ORV_IP_REAS_FRAG) +
                          uint64_t(MaxPackets) * sizeof(ORV_IP_REAS_PACKET);
    if (size > 0xffffffffu)
        return ORV_STATUS_OUTOFMEMORY;
    void *block = ORV_BaseMemGiantAlloc(size);
    if (!block)
        return ORV_STATUS_OUTOFMEMORY;
    memset(block, 0, size);
    auto *r = static_cast<ORV_IP_REAS *>(block);
    r->Size = static_cast<uint32_t>(size);
    ORV_ListInit(&r->FreeFragStack);
    ORV_ListInit(&r->FreePacketStack);
    ORV_ListInit(&r->TimeoutList);
    for (ORV_LIST &b : r->HashTable)
        ORV_ListInit(&b);
    auto *frags = reinterpret_cast<ORV_IP_REAS_FRAG *>(r + 1);
    auto *packets = reinterpret_cast<ORV_IP_REAS_PACKET *>(frags + MaxFrags);
    for (uint32_t i = 0; i < MaxFrags; i++)
        ORV_ListInsertHeadNode(&r->FreeFragStack, &frags[i].ListNode);
    for (uint32_t i = 0; i < MaxPackets; i++) {
        ORV_ListInit(&packets[i].FragList);
        ORV_ListInsertHeadNode(&r->FreePacketStack, &packets[i].ListNode);
    }
    Engine->IpReas = r;
    return ORV_STATUS_OK;
}

void ORV_IpReasDestroy(ORV_ENGINE *Engine)
{
    ORV_IP_REAS *r = Reas(Engine);
    if (!r)
        return;
    while (!ORV_ListIsEmpty(&r->TimeoutList))
        _ORV_IpReasReleaseReasPacket(Engine, PacketOfTimeoutNode(r->TimeoutList.Next));
    ORV_BaseMemGiantFree(r, r->Size);
    Engine->IpReas = nullptr;
}

uint32_t _ORV_IpReasHash(uint32_t NetSrc, uint32_t NetDst, uint16_t NetId, uint8_t Protocol)
{
    const uint32_t x = NetSrc ^ NetDst ^ NetId ^ Protocol ^ (NetDst >> 16) ^ (NetSrc >> 16);
    return (x ^ (x >> 8)) & 0xffu;
}

void _ORV_IpReasReleaseReasPacket(ORV_ENGINE *Engine, ORV_IP_REAS_PACKET *R)
{
    ORV_IP_REAS *r = Reas(Engine);
    while (!ORV_ListIsEmpty(&R->FragList))
        ORV_ListInsertHeadNode(&r->FreeFragStack, ORV_ListRemoveHeadNode(&R->FragList));
    ORV_ListRemoveNode(&R->TimeoutListNode);
    ORV_ListRemoveNode(&R->ListNode);
    if (R->OpaquePacket) {
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, R->OpaquePacket);
        R->OpaquePacket = nullptr;
    }
    R->Start = R->End = 0;
    R->FlagsHdrLen = 0;
    ORV_ListInsertHeadNode(&r->FreePacketStack, &R->ListNode);
}

ORV_IP_REAS_PACKET *_ORV_IpReasObtainReasPacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Fragment)
{
    ORV_IP_REAS *r = Reas(Engine);
    const uint8_t *ip = Fragment->EnvPacket.Buf + Fragment->EnvPacket.L3Offset;
    const uint32_t src = RawRd32(ip + 12), dst = RawRd32(ip + 16);
    const uint16_t id = RawRd16(ip + 4);
    const uint8_t proto = ip[9];
    ORV_LIST *bucket = &r->HashTable[_ORV_IpReasHash(src, dst, id, proto)];
    for (ORV_LIST *n = bucket->Next; n != bucket; n = n->Next) {
        ORV_IP_REAS_PACKET *p = PacketOfNode(n);
        if (p->NetSrcAddr == src && p->NetDstAddr == dst && p->NetId == id && p->Protocol == proto)
            return p;
    }
    QN_OPAQUE_PACKET *buf =
        ORV_EAllocOpaquePacketByTmpl(Engine, Fragment, uint32_t(ORV_ECfg.MaxReasL4Size) + kMaxHdrLen);
    if (!buf)
        return nullptr;
    memset(buf->EnvPacket.Buf + buf->EnvPacket.L3Offset, 0, 20);
    buf->Tid = Fragment->Tid;
    buf->CtxId = Fragment->CtxId;
    if (ORV_ListIsEmpty(&r->FreePacketStack)) {
        Engine->Statistics.V4.ReasNoResources++;
        if (ORV_ListIsEmpty(&r->TimeoutList)) { // a block made without datagram records
            ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, buf);
            return nullptr;
        }
        _ORV_IpReasReleaseReasPacket(Engine, PacketOfTimeoutNode(r->TimeoutList.Next));
    }
    ORV_IP_REAS_PACKET *p = PacketOfNode(ORV_ListRemoveHeadNode(&r->FreePacketStack));
    p->NetSrcAddr = src;
    p->NetDstAddr = dst;
    p->NetId = id;
    p->Protocol = proto;
    p->FlagsHdrLen = 20;
    p->TimeoutTime = static_cast<int32_t>(static_cast<uint32_t>(Engine->CurTime) + ORV_IP_REAS_TIMEOUT_MS);
    p->Start = p->End = 0;
    p->OpaquePacket = buf;
    ORV_ListInsertTailNode(&r->TimeoutList, &p->TimeoutListNode);
    ORV_ListInsertTailNode(bucket, &p->ListNode);
    return p;
}

ORV_IP_REAS_FRAG *_ORV_IpReasAcquireFrag(ORV_ENGINE *Engine, ORV_IP_REAS_PACKET *R)
{
    ORV_IP_REAS *r = Reas(Engine);
    if (ORV_ListIsEmpty(&r->FreeFragStack)) {
        for (ORV_LIST *n = r->TimeoutList.Next; n != &r->TimeoutList; n = n->Next) {
            ORV_IP_REAS_PACKET *p = PacketOfTimeoutNode(n);
            if (p != R && !ORV_ListIsEmpty(&p->FragList)) {
                Engine->Statistics.V4.ReasNoResources++;
                _ORV_IpReasReleaseReasPacket(Engine, p);
                break;
            }
        }
    }
    if (ORV_ListIsEmpty(&r->FreeFragStack)) {
        Engine->Statistics.V4.ReasNoResources++;
        _ORV_IpReasReleaseReasPacket(Engine, R);
        return nullptr;
    }
    return FragOf(ORV_ListRemoveHeadNode(&r->FreeFragStack));
}

uint16_t _ORV_IpReasReleaseCoveredFrags(ORV_ENGINE *Engine, ORV_LIST *Node, ORV_LIST *ListHead, uint16_t End)
{
    ORV_IP_REAS *r = Reas(Engine);
    uint16_t end = End;
    while (Node->Next != ListHead && FragOf(Node->Next)->Start <= End) {
        ORV_IP_REAS_FRAG *f = FragOf(Node->Next);
        if (f->End > end)
            end = f->End;
        ORV_ListRemoveNode(&f->ListNode);
        ORV_ListInsertHeadNode(&r->FreeFragStack, &f->ListNode);
    }
    return end;
}

QN_OPAQUE_PACKET *ORV_IpReasOnReceivePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Fragment)
{
    ORV_GEN_STATISTICS &st = Engine->Statistics.V4;
    auto drop = [&](uint32_t *Counter) -> QN_OPAQUE_PACKET * {
        if (Counter)
            (*Counter)++;
        ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Fragment);
        return nullptr;
    };
    if (!Reas(Engine))
        return drop(nullptr);
    // Every length is checked against the bytes the descriptor holds before anything is read or
    // copied; the arithmetic is wide, so no offset can wrap.
    const QN_ENV_PACKET &env = Fragment->EnvPacket;
    const uint8_t *ip = env.Buf + env.L3Offset;
    const uint32_t avail = env.Tail > ip ? static_cast<uint32_t>(env.Tail - ip) : 0;
    if (avail < 20)
        return drop(&st.ReasBadFragDiscards);
    const uint32_t hl = (ip[0] & 0x0fu) * 4u, len = Rd16(ip + 2);
    const uint16_t fragWord = Rd16(ip + 6);
    const uint32_t start = (fragWord & kOffsetMask) * 8u;
    if (hl < 20 || hl >= len || len > avail)
        return drop(&st.ReasBadFragDiscards);
    const uint32_t end = start + len - hl;
    const bool first = start == 0, last = !(fragWord & kMf);
    if (end > ORV_ECfg.MaxReasL4Size || (first && ip[9] == 6 && end < 60))
        return drop(&st.ReasBadFragDiscards);

    ORV_IP_REAS_PACKET *R = _ORV_IpReasObtainReasPacket(Engine, Fragment);
    if (!R)
        return drop(nullptr);
    const uint32_t storedHl = R->FlagsHdrLen & ORV_IP_REAS_HDR_LEN_MASK;
    const uint32_t highest = R->End ? HighestEnd(R) : 0;
    const uint32_t newHl = first ? hl : storedHl;
    const bool lastSeen = (R->FlagsHdrLen & ORV_IP_REAS_FLAG_LAST) != 0;
    const bool fits = newHl + (end > highest ? end : highest) <= BufRoom(R);
    // A last fragment ends the datagram: it may not end before bytes already held, and once it
    // has come nothing may reach past it. Overlapping bytes must repeat what is held.
    if (!fits || (last && end < highest) || (lastSeen && end > highest) || !OverlapAgrees(R, ip + hl, start, end)) {
        if (!R->End)
            _ORV_IpReasReleaseReasPacket(Engine, R);
        return drop(&st.ReasBadFragDiscards);
    }

    uint8_t *buf = BufIp(R);
    if (first) {
        // Bytes held past this fragment keep their payload offsets behind the new header.
        if (hl != storedHl && highest > end)
            memmove(buf + hl + end, buf + storedHl + end, highest - end);
        memcpy(buf, ip, len);
        R->FlagsHdrLen = static_cast<uint8_t>((R->FlagsHdrLen & ORV_IP_REAS_FLAG_LAST) | hl);
    } else {
        memcpy(buf + storedHl + start, ip + hl, end - start);
    }
    if (last)
        R->FlagsHdrLen |= ORV_IP_REAS_FLAG_LAST;
    ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Fragment);

    const uint16_t s = static_cast<uint16_t>(start), e = static_cast<uint16_t>(end);
    if (!R->End) {
        R->Start = s;
        R->End = e;
    } else if (e < R->Start) {
        ORV_IP_REAS_FRAG *f = _ORV_IpReasAcquireFrag(Engine, R);
        if (!f)
            return nullptr;
        f->Start = R->Start;
        f->End = R->End;
        ORV_ListInsertHeadNode(&R->FragList, &f->ListNode);
        R->Start = s;
        R->End = e;
    } else if (s > R->End) {
        ORV_LIST *n = R->FragList.Next;
        while (n != &R->FragList && FragOf(n)->End < s)
            n = n->Next;
        if (n == &R->FragList || e < FragOf(n)->Start) {
            ORV_IP_REAS_FRAG *f = _ORV_IpReasAcquireFrag(Engine, R);
            if (!f)
                return nullptr;
            f->Start = s;
            f->End = e;
            _ORV_ListInsertBetween(&f->ListNode, n->Prev, n);
        } else {
            ORV_IP_REAS_FRAG *g = FragOf(n);
            if (s < g->Start)
                g->Start = s;
            if (e > g->End)
                g->End = _ORV_IpReasReleaseCoveredFrags(Engine, n, &R->FragList, e);
        }
    } else {
        if (s < R->Start)
            R->Start = s;
        if (e > R->End)
            R->End = _ORV_IpReasReleaseCoveredFrags(Engine, &R->FragList, &R->FragList, e);
    }
    if ((R->FlagsHdrLen & ORV_IP_REAS_FLAG_LAST) && R->Start == 0 && R->End && ORV_ListIsEmpty(&R->FragList))
        return Complete(Engine, R);
    return nullptr;
}

BOOL ORV_IpReasIsEmpty(ORV_ENGINE *Engine)
{
    const ORV_IP_REAS *r = Reas(Engine);
    return !r || ORV_ListIsEmpty(&r->TimeoutList) ? TRUE : FALSE;
}

void ORV_IpReasOnTimer(ORV_ENGINE *Engine)
{
    ORV_IP_REAS *r = Reas(Engine);
    if (!r)
        return;
    while (!ORV_ListIsEmpty(&r->TimeoutList)) {
        ORV_IP_REAS_PACKET *p = PacketOfTimeoutNode(r->TimeoutList.Next);
        if (TimeDiff(Engine->CurTime, p->TimeoutTime) < 0)
            break;
        Engine->Statistics.V4.ReasTimeouts++;
        _ORV_IpReasReleaseReasPacket(Engine, p);
    }
}
