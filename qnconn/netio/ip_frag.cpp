#include "qnconn/netio/ip_frag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <new>

#include "qnconn/base/dp_stats.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/pkt_hdr.h"
#include "tessel/common/checksum.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

constexpr uint8_t kLastIn = 0x1, kFirstIn = 0x2, kComplete = 0x4;

struct FragQueue {
    FragQueue *Next; // bucket chain
    FragQueue *Prev;
    uint32_t Bucket;
    QN_SPINLOCK_T Lock;
    QN_TIMER_S Timer;
    std::atomic<int32_t> Refcnt;
    std::atomic<bool> TimerHeld; // the armed timer's reference, dropped exactly once
    QN_OPAQUE_PACKET *Fragments;
    QN_OPAQUE_PACKET *Tail;
    uint32_t Len;      // datagram payload length as far as known
    uint32_t Received; // payload bytes held
    uint8_t FragStateFlags;
    uint16_t HeadHlen; // IP header length of the fragment at offset 0: the datagram's header
    QN_BE32 Saddr;
    QN_BE32 Daddr;
    QN_BE16 Id;
    uint8_t Protocol;
};

struct Bucket {
    QN_SPINLOCK_T Lock;
    FragQueue *Head;
};

Bucket s_Buckets[QN_IPFRAG_BUCKETS];
uint32_t s_Seed = 0;
std::atomic<uint64_t> s_MemUsed{0};

uint32_t HashOf(QN_BE16 Id, QN_BE32 Saddr, QN_BE32 Daddr, uint8_t Proto)
{
    return QN_Jhash3Words(static_cast<uint32_t>(Id) << 16 | Proto, Saddr, Daddr, s_Seed) & (QN_IPFRAG_BUCKETS - 1);
}

void FreeFragments(QN_OPAQUE_PACKET *P)
{
    while (P != nullptr) {
        QN_OPAQUE_PACKET *n = P->NextPacket;
        P->NextPacket = nullptr;
        QN_OpaquePacketDestory(P);
        P = n;
    }
}

void QueuePut(FragQueue *Q)
{
    if (Q->Refcnt.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    s_MemUsed.fetch_sub(Q->Received, std::memory_order_relaxed);
    FreeFragments(Q->Fragments);
    QN_SpinlockDestroy(&Q->Lock);
    QN_NetIoMemFree(Q);
}

// Unlinks from the bucket, under the bucket lock (taken inside the queue lock).
void Unlink(FragQueue *Q)
{
    Bucket &b = s_Buckets[Q->Bucket];
    QN_SpinLock(&b.Lock);
    if (Q->Prev != nullptr)
        Q->Prev->Next = Q->Next;
    else
        b.Head = Q->Next;
    if (Q->Next != nullptr)
        Q->Next->Prev = Q->Prev;
    Q->Next = Q->Prev = nullptr;
    QN_SpinUnlock(&b.Lock);
}

// Under the queue lock: unlink, drop the chain's reference, mark complete. The timer is
// stopped by StopTimer, outside the queue lock (its handler takes that lock).
void Kill(FragQueue *Q)
{
    if (Q->FragStateFlags & kComplete)
        return;
    Q->FragStateFlags |= kComplete;
    Unlink(Q);
    Q->Refcnt.fetch_sub(1, std::memory_order_acq_rel); // the chain's; the caller still holds one
}

void StopTimer(FragQueue *Q)
{
    if (!Q->TimerHeld.exchange(false, std::memory_order_acq_rel))
        return;
    QN_TimerDel(&Q->Timer);
    QueuePut(Q);
}

void Expire(QN_TIMER_S *Timer)
{
    FragQueue *q = reinterpret_cast<FragQueue *>(reinterpret_cast<uint8_t *>(Timer) - offsetof(FragQueue, Timer));
    if (!q->TimerHeld.exchange(false, std::memory_order_acq_rel))
        return; // stopped by another thread, which drops the reference
    QN_OPAQUE_PACKET *head = nullptr;
    QN_SpinLock(&q->Lock);
    if (!(q->FragStateFlags & kComplete)) {
        Kill(q);
        QN_StatsInc(QN_STATS_IDX_PacketReasmTimeout);
        if ((q->FragStateFlags & kFirstIn) && q->Fragments != nullptr) {
            head = q->Fragments;
            q->Fragments = head->NextPacket;
            if (q->Fragments == nullptr)
                q->Tail = nullptr;
            head->NextPacket = nullptr;
            s_MemUsed.fetch_sub(head->EnvPacket.DataLen, std::memory_order_relaxed);
            q->Received -= head->EnvPacket.DataLen;
        }
    }
    QN_SpinUnlock(&q->Lock);
    if (head != nullptr)
        QN_NetIoIcmpSend(head, 0, 11, 1, 0);
    QN_TimerDel(&q->Timer);
    QueuePut(q);
}

FragQueue *Create(const QN_IP4_HEADER *Ip, uint32_t B)
{
    FragQueue *q = static_cast<FragQueue *>(QN_NetIoMemZeroAlloc(sizeof(FragQueue)));
    if (q == nullptr)
        return nullptr;
    new (&q->Refcnt) std::atomic<int32_t>(1);
    new (&q->TimerHeld) std::atomic<bool>(false);
    q->Saddr = Ip->SrcAddr;
    q->Daddr = Ip->DstAddr;
    q->Id = Ip->Id;
    q->Protocol = Ip->Protocol;
    q->Bucket = B;
    QN_SpinlockInit(&q->Lock);
    if (QN_TimerInit(&q->Timer, Expire, QN_TIMER_TYPE_SINGLE, 0) < 0) {
        QN_SpinlockDestroy(&q->Lock);
        QN_NetIoMemFree(q);
        return nullptr;
    }
    return q;
}

// A referenced queue for the fragment's datagram, or nullptr.
FragQueue *Find(const QN_IP4_HEADER *Ip)
{
    uint32_t h = HashOf(Ip->Id, Ip->SrcAddr, Ip->DstAddr, Ip->Protocol);
    Bucket &b = s_Buckets[h];
    uint32_t depth = 0;
    QN_SpinLock(&b.Lock);
    for (FragQueue *q = b.Head; q != nullptr; q = q->Next) {
        if (q->Id == Ip->Id && q->Saddr == Ip->SrcAddr && q->Daddr == Ip->DstAddr && q->Protocol == Ip->Protocol) {
            q->Refcnt.fetch_add(1, std::memory_order_relaxed);
            QN_SpinUnlock(&b.Lock);
            return q;
        }
        depth++;
    }
    QN_SpinUnlock(&b.Lock);
    if (depth > QN_IPFRAG_MAX_DEPTH)
        return nullptr;
    FragQueue *q = Create(Ip, h);
    if (q == nullptr)
        return nullptr;
    if (QN_TimerMod(&q->Timer, QN_IPFRAG_TIMEOUT_SECS, 0) == 0) {
        q->Refcnt.fetch_add(1, std::memory_order_relaxed);
        q->TimerHeld.store(true, std::memory_order_release);
    }
    QN_SpinLock(&b.Lock);
    q->Next = b.Head;
    if (b.Head != nullptr)
        b.Head->Prev = q;
    b.Head = q;
    q->Refcnt.fetch_add(1, std::memory_order_relaxed); // the finder's
    QN_SpinUnlock(&b.Lock);
    return q;
}

void Drop(QN_OPAQUE_PACKET *Pkt, int *Taken)
{
    QN_OpaquePacketDestory(Pkt);
    *Taken = 1;
}

// Under the queue lock, with the fragment linked after Prev. 0 or a failure.
int Reasm(FragQueue *Q, QN_OPAQUE_PACKET *Pkt, QN_OPAQUE_PACKET *Prev, uint16_t IpHlen)
{
    Kill(Q);
    if (Pkt != Q->Fragments) {
        QN_OPAQUE_PACKET *copy = QN_OpaquePacketCopy(Pkt, QN_OPAQUE_PACKET_SRC_REASS_COPY);
        if (copy == nullptr)
            return -ENOMEM;
        copy->NextPacket = Pkt->NextPacket;
        Prev->NextPacket = copy;
        if (Q->Tail == Pkt)
            Q->Tail = copy;
        QN_OPAQUE_PACKET *head = Q->Fragments;
        if (QN_OpaquePacketMorph(Pkt, head) == nullptr) {
            // The copy stands in Pkt's place and goes with the queue; Pkt goes now.
            Pkt->NextPacket = nullptr;
            QN_OpaquePacketDestory(Pkt);
            return -ENOMEM;
        }
        Pkt->NextPacket = head->NextPacket;
        Q->Fragments = Pkt;
        head->NextPacket = nullptr;
        QN_OpaquePacketDestory(head);
    }
    QN_OPAQUE_PACKET *head = Q->Fragments;
    QN_ENV_PACKET *e = &head->EnvPacket;
    uint32_t total = IpHlen + Q->Len;
    if (total > 0xffffU) {
        const uint8_t *s = reinterpret_cast<const uint8_t *>(&Q->Saddr);
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Oversized IP packet from %u.%u.%u.%u\n", s[0], s[1], s[2], s[3]);
        return -E2BIG;
    }
    QN_PlatformOpaquePacketPush(e, IpHlen);
    head->L2Len = static_cast<uint16_t>(head->L2Len + IpHlen);
    // What stands in front of the head's payload must be the head's own header (this
    // datagram's key, the length it was queued with): anything else would be rebuilt into a
    // datagram that is not the sender's.
    const QN_IP4_HEADER *hdr = reinterpret_cast<const QN_IP4_HEADER *>(e->Data);
    if (hdr->VerHLen != (0x40 | IpHlen / 4) || hdr->Id != Q->Id || hdr->SrcAddr != Q->Saddr ||
        hdr->DstAddr != Q->Daddr || hdr->Protocol != Q->Protocol)
        return -EINVAL;
    if (QN_PlatformOpaquePacketTailRoom(e) < total - e->DataLen) {
        if (QN_PlatformOpaquePacketExpandTailRoom(e, total - e->DataLen) != 0)
            return -ENOMEM;
    }
    for (QN_OPAQUE_PACKET *f = head->NextPacket; f != nullptr;) {
        QN_OPAQUE_PACKET *n = f->NextPacket;
        uint16_t flen = f->EnvPacket.DataLen;
        QN_PlatformOpaquePacketPut(e, static_cast<int16_t>(flen));
        head->L2Len = static_cast<uint16_t>(head->L2Len + flen);
        memcpy(e->Data + IpHlen + f->IpFragOffset, f->EnvPacket.Data, flen);
        f->NextPacket = nullptr;
        QN_OpaquePacketDestory(f);
        f = n;
    }
    s_MemUsed.fetch_sub(Q->Received, std::memory_order_relaxed);
    Q->Received = 0;
    head->NextPacket = nullptr;
    Q->Fragments = Q->Tail = nullptr;
    QN_IP4_HEADER *ip = reinterpret_cast<QN_IP4_HEADER *>(e->Data);
    ip->TotalLen = htons(static_cast<uint16_t>(total));
    ip->FragOfs = 0;
    ip->Checksum = 0;
    ip->Checksum = QN_CsumIpFast(ip, IpHlen);
    return 0;
}

// Under the queue lock. -115 kept, 0 complete, or a failure (with *Taken set).
int Queue(FragQueue *Q, QN_OPAQUE_PACKET *Pkt, int *Taken)
{
    if (Q->FragStateFlags & kComplete) {
        Drop(Pkt, Taken);
        return -ENOENT;
    }
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const QN_IP4_HEADER *ip = reinterpret_cast<const QN_IP4_HEADER *>(e->Data);
    uint16_t hlen = static_cast<uint16_t>((ip->VerHLen & 0x0f) * 4);
    uint16_t field = ntohs(ip->FragOfs);
    uint32_t offset = (field & QN_IP4_FRAG_OFFSET_MASK) * 8U;
    // The payload as the total length states it: bytes behind it are not the datagram's.
    uint32_t plen = ntohs(ip->TotalLen) - hlen;
    uint32_t end = offset + plen;
    if (!(field & QN_IP4_FRAG_MF)) {
        if (end < Q->Len || ((Q->FragStateFlags & kLastIn) && end != Q->Len)) {
            Drop(Pkt, Taken);
            return -EINVAL;
        }
        Q->FragStateFlags |= kLastIn;
        Q->Len = end;
    } else {
        end &= ~7U;
        if (end > Q->Len) {
            if (Q->FragStateFlags & kLastIn) {
                Drop(Pkt, Taken);
                return -EINVAL;
            }
            Q->Len = end;
        }
    }
    if (end <= offset) {
        Drop(Pkt, Taken);
        return -EINVAL;
    }
    QN_PlatformOpaquePacketPull(e, hlen);
    QN_PlatformOpaquePacketTrim(e, static_cast<uint16_t>(end - offset));
    Pkt->L2Len = e->DataLen;

    QN_OPAQUE_PACKET *prev = nullptr, *next = nullptr;
    if (Q->Tail == nullptr || Q->Tail->IpFragOffset < offset) {
        prev = Q->Tail;
    } else {
        for (next = Q->Fragments; next != nullptr; next = next->NextPacket) {
            if (next->IpFragOffset >= offset)
                break;
            prev = next;
        }
    }
    if (prev != nullptr) {
        uint32_t pend = prev->IpFragOffset + prev->EnvPacket.DataLen;
        if (pend > offset) {
            if (pend >= end) {
                Drop(Pkt, Taken);
                return -EINVAL;
            }
            uint16_t i = static_cast<uint16_t>(pend - offset);
            QN_PlatformOpaquePacketPull(e, i);
            Pkt->L2Len = e->DataLen;
            offset += i;
        }
    }
    while (next != nullptr && next->IpFragOffset < end) {
        uint32_t nend = next->IpFragOffset + next->EnvPacket.DataLen;
        if (nend > end) {
            uint16_t i = static_cast<uint16_t>(end - next->IpFragOffset);
            QN_PlatformOpaquePacketPull(&next->EnvPacket, i);
            next->L2Len = next->EnvPacket.DataLen;
            next->IpFragOffset += i;
            Q->Received -= i;
            s_MemUsed.fetch_sub(i, std::memory_order_relaxed);
            break;
        }
        QN_OPAQUE_PACKET *free = next;
        next = next->NextPacket;
        if (prev != nullptr)
            prev->NextPacket = next;
        else
            Q->Fragments = next;
        if (Q->Tail == free)
            Q->Tail = prev;
        Q->Received -= free->EnvPacket.DataLen;
        s_MemUsed.fetch_sub(free->EnvPacket.DataLen, std::memory_order_relaxed);
        free->NextPacket = nullptr;
        QN_OpaquePacketDestory(free);
    }
    Pkt->IpFragOffset = offset;
    Pkt->NextPacket = next;
    if (prev != nullptr)
        prev->NextPacket = Pkt;
    else
        Q->Fragments = Pkt;
    if (next == nullptr)
        Q->Tail = Pkt;
    Q->Received += e->DataLen;
    s_MemUsed.fetch_add(e->DataLen, std::memory_order_relaxed);
    *Taken = 1; // held by the queue from here on, unless reassembly hands it back
    if (offset == 0) {
        Q->FragStateFlags |= kFirstIn;
        Q->HeadHlen = hlen;
    }
    if (Q->FragStateFlags == (kFirstIn | kLastIn) && Q->Received == Q->Len) {
        // The datagram keeps the head's header, whose options the later fragments need not carry.
        int ret = Reasm(Q, Pkt, prev, Q->HeadHlen);
        if (ret == 0)
            *Taken = 0;
        return ret;
    }
    return -EINPROGRESS;
}

// Between the start and the stop: a datapath started without the table (by its own start, not
// the host's) has nothing to release, and its bucket locks were never made.
std::atomic<bool> s_Up{false};

} // namespace

int QN_IpFragInit(void)
{
    s_Seed = QN_IPFRAG_SEED;
    for (Bucket &b : s_Buckets) {
        QN_SpinlockInit(&b.Lock);
        b.Head = nullptr;
    }
    s_Up.store(true, std::memory_order_release);
    return QN_IPFRAG_BUCKETS;
}

int QN_IpFragExit(void)
{
    if (!s_Up.exchange(false, std::memory_order_acq_rel))
        return QN_IPFRAG_BUCKETS;
    for (Bucket &b : s_Buckets) {
        // The queue lock is taken before the bucket lock, as the expiry and the reassembly take
        // them: the head is picked and referenced under the bucket lock, killed without it. Each
        // kill unlinks its queue, so the chain's head is always the next one.
        for (;;) {
            QN_SpinLock(&b.Lock);
            FragQueue *q = b.Head;
            if (q != nullptr)
                q->Refcnt.fetch_add(1, std::memory_order_relaxed);
            QN_SpinUnlock(&b.Lock);
            if (q == nullptr)
                break;
            QN_SpinLock(&q->Lock);
            Kill(q);
            QN_SpinUnlock(&q->Lock);
            StopTimer(q);
            QueuePut(q);
        }
    }
    return QN_IPFRAG_BUCKETS;
}

int QN_IpDeFrag(QN_OPAQUE_PACKET *Pkt, int *Taken)
{
    *Taken = 0;
    const QN_IP4_HEADER *ip = reinterpret_cast<const QN_IP4_HEADER *>(Pkt->EnvPacket.Data);
    uint32_t hlen = (ip->VerHLen & 0x0fU) * 4U, total = ntohs(ip->TotalLen);
    uint32_t plen = total > hlen ? total - hlen : 0;
    // A fragment without payload (after rounding when more follow) is refused whatever its queue
    // holds: refused before a queue is made for it, so that it leaves none behind.
    uint16_t field = ntohs(ip->FragOfs);
    uint32_t offset = (field & QN_IP4_FRAG_OFFSET_MASK) * 8U;
    uint32_t end = offset + plen;
    if (field & QN_IP4_FRAG_MF)
        end &= ~7U;
    if (end <= offset) {
        Drop(Pkt, Taken);
        return -EINVAL;
    }
    // Beyond the cap a fragment is handed back before a queue is found or made for it: the caller
    // passes it on untouched, and a flood of fragments costs no queue memory. Only this thread
    // adds to the bytes held, so the check still holds when the fragment is queued.
    if (s_MemUsed.load(std::memory_order_relaxed) + plen > QN_IPFRAG_MEM_LIMIT)
        return -ENOBUFS;
    FragQueue *q = Find(ip);
    if (q == nullptr) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "Fragment hash bucket list length grew over limit %u\n",
               QN_IPFRAG_MAX_DEPTH);
        return -ENOMEM;
    }
    QN_SpinLock(&q->Lock);
    int ret = Queue(q, Pkt, Taken);
    bool dead = (q->FragStateFlags & kComplete) != 0;
    QN_SpinUnlock(&q->Lock);
    if (dead)
        StopTimer(q);
    QueuePut(q);
    return ret;
}

uint64_t QN_IpFragMemUsed(void)
{
    return s_MemUsed.load(std::memory_order_relaxed);
}
