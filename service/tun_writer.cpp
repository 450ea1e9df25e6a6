#include "service/tun_writer.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "service/tun_coalesce.h"
#include "service/tun_device.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

// An entry: its header (the length of what follows and its flags: whether it only says "go back
// to the ring's start", whether its datagrams may merge), then the bytes to write, padded to 8.
struct EntryHdr {
    uint32_t Len;
    uint32_t Flags;
};
constexpr uint32_t kEntryWrap = 0x1;
constexpr uint32_t kEntryOutward = 0x2;
constexpr uint32_t kAlign = 8;
constexpr uint32_t kMaxWrite = 0x10000U + 64U;

uint64_t Align(uint64_t V)
{
    return (V + kAlign - 1) & ~static_cast<uint64_t>(kAlign - 1);
}

void EmitFrame(void *Ctx, const struct iovec *Iov, int IovCnt, uint32_t Packets);

struct Writer {
    std::mutex Lock;
    std::condition_variable Work; // the writer waits for entries
    std::condition_variable Room; // producers wait for space
    uint8_t *Ring = nullptr;
    uint64_t Head = 0; // where the next entry goes (grows without wrapping)
    uint64_t Tail = 0; // the first entry not yet written
    bool Running = false;
    bool Stopping = false;
    bool Idle = false;
    uint32_t RoomWaiters = 0;
    int Fd = -1;
    bool Coalesce = false;
    bool CoalesceUdp = false;
    pthread_t Thread = {}; // a plain thread: process exit never waits for it or ends in terminate()
    // The writer thread's own: the descriptor being written, the second of the last failure line.
    int WriteFd = -1;
    uint64_t LastLog = 0;
    QNEnv_TunCoalescer Coalescer{EmitFrame, this};
};

// One writer per queue of the device. Never destroyed: a process that exits while a writer waits
// must not wait on its condition.
Writer *const s_W[QNENV_TUN_MAX_QUEUES] = {new Writer, new Writer, new Writer, new Writer};
static_assert(QNENV_TUN_MAX_QUEUES == 4, "one writer per queue");
// Start and Stop, one at a time.
std::mutex &s_Ctl = *new std::mutex;
// Writers taking packets: 0 while none runs or they are stopping.
std::atomic<uint32_t> s_Count{0};
std::atomic<uint64_t> s_Failed{0};
std::atomic<uint64_t> s_Merged{0};

// Counts a failed or short write of a frame standing for Packets packets; at most one line a
// second: a device that refuses every packet would fill the log.
void WriteFailed(Writer *W, int Err, uint32_t Packets)
{
    const uint64_t failed = s_Failed.fetch_add(Packets, std::memory_order_relaxed) + Packets;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<uint64_t>(now.tv_sec) != W->LastLog) {
        W->LastLog = static_cast<uint64_t>(now.tv_sec);
        QN_FileLog("<Warn>TUN write failed: %s (%d); %llu packets lost so far.\n", strerror(Err), Err,
                   static_cast<unsigned long long>(failed));
    }
}

void EmitFrame(void *Ctx, const struct iovec *Iov, int IovCnt, uint32_t Packets)
{
    Writer *w = static_cast<Writer *>(Ctx);
    size_t want = 0;
    for (int i = 0; i < IovCnt; i++)
        want += Iov[i].iov_len;
    ssize_t n;
    do {
        n = writev(w->WriteFd, Iov, IovCnt);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(want))
        WriteFailed(w, n < 0 ? errno : EIO, Packets);
    else if (Packets > 1)
        s_Merged.fetch_add(Packets, std::memory_order_relaxed);
}

// Writes the entries between From and To: merged into frames where the device takes them, else
// each in one write.
void WriteOut(Writer *W, uint64_t From, uint64_t To)
{
    uint64_t pos = From;
    while (pos < To) {
        const uint64_t off = pos % QNENV_TUN_WRITER_RING_BYTES;
        EntryHdr h;
        memcpy(&h, W->Ring + off, sizeof(h));
        if (h.Flags & kEntryWrap) {
            pos += QNENV_TUN_WRITER_RING_BYTES - off;
            continue;
        }
        const uint8_t *entry = W->Ring + off + sizeof(h);
        if (W->Coalesce) {
            W->Coalescer.Add(entry, h.Len, W->CoalesceUdp && (h.Flags & kEntryOutward) != 0);
        } else {
            ssize_t n;
            do {
                n = write(W->WriteFd, entry, h.Len);
            } while (n < 0 && errno == EINTR);
            if (n != static_cast<ssize_t>(h.Len))
                WriteFailed(W, n < 0 ? errno : EIO, 1);
        }
        pos += Align(sizeof(h) + h.Len);
    }
    // Nothing is held past the entries the producers may reuse once the tail moves.
    if (W->Coalesce)
        W->Coalescer.Flush();
}

void *Run(void *Arg)
{
    Writer &w = *static_cast<Writer *>(Arg);
    std::unique_lock<std::mutex> g(w.Lock);
    for (;;) {
        while (w.Head == w.Tail && !w.Stopping) {
            w.Idle = true;
            w.Work.wait(g);
            w.Idle = false;
        }
        if (w.Head == w.Tail)
            return nullptr; // stopping, and everything is written
        const uint64_t from = w.Tail, to = w.Head;
        w.WriteFd = w.Fd;
        g.unlock();
        // Producers add behind `to` meanwhile; the entries up to it are no longer touched.
        WriteOut(&w, from, to);
        g.lock();
        w.Tail = to;
        if (w.RoomWaiters != 0)
            w.Room.notify_all();
    }
}

// Writes out what the writer holds, then stops and joins its thread.
void StopOne(Writer &W)
{
    {
        std::lock_guard<std::mutex> g(W.Lock);
        if (!W.Running)
            return;
        W.Stopping = true;
    }
    W.Work.notify_one();
    W.Room.notify_all();
    pthread_join(W.Thread, nullptr);
    std::lock_guard<std::mutex> g(W.Lock);
    W.Running = false;
    W.Stopping = false;
    W.Fd = -1;
}

int StartOne(Writer &W, uint32_t Index, int Fd, uint32_t Flags)
{
    std::lock_guard<std::mutex> g(W.Lock);
    if (W.Ring == nullptr) {
        W.Ring = static_cast<uint8_t *>(malloc(QNENV_TUN_WRITER_RING_BYTES));
        if (W.Ring == nullptr)
            return ENOMEM;
    }
    W.Head = W.Tail = 0;
    W.Fd = Fd;
    W.Coalesce = (Flags & QNENV_TUN_WRITER_COALESCE) != 0;
    W.CoalesceUdp = W.Coalesce && (Flags & QNENV_TUN_WRITER_COALESCE_UDP) != 0;
    W.Stopping = false;
    W.Idle = false;
    const int err = pthread_create(&W.Thread, nullptr, Run, &W);
    if (err != 0)
        return err;
    // Named here, so that the name holds as soon as Start returns.
    char name[16];
    snprintf(name, sizeof(name), "QN_TunWriter%u", Index);
    pthread_setname_np(W.Thread, name);
    W.Running = true;
    return 0;
}

} // namespace

int QNEnv_TunWriterStart(const int *Fds, uint32_t Count, uint32_t Flags)
{
    if (Fds == nullptr || Count == 0 || Count > QNENV_TUN_MAX_QUEUES)
        return EINVAL;
    std::lock_guard<std::mutex> c(s_Ctl);
    if (s_Count.load(std::memory_order_relaxed) != 0)
        return EBUSY;
    for (uint32_t i = 0; i < Count; i++) {
        const int err = StartOne(*s_W[i], i, Fds[i], Flags);
        if (err != 0) {
            while (i-- > 0)
                StopOne(*s_W[i]);
            return err;
        }
    }
    s_Count.store(Count, std::memory_order_release);
    return 0;
}

void QNEnv_TunWriterStop(void)
{
    std::lock_guard<std::mutex> c(s_Ctl);
    const uint32_t n = s_Count.exchange(0, std::memory_order_acq_rel);
    for (uint32_t i = 0; i < n; i++)
        StopOne(*s_W[i]);
}

uint32_t QNEnv_TunWriterCount(void)
{
    return s_Count.load(std::memory_order_acquire);
}

int QNEnv_TunWriterPut(uint32_t Hash, const void *Hdr, uint32_t HdrLen, const uint8_t *Bytes, uint32_t Length,
                       bool Outward)
{
    const uint64_t len = static_cast<uint64_t>(HdrLen) + Length;
    if (len > kMaxWrite)
        return EMSGSIZE;
    const uint32_t count = s_Count.load(std::memory_order_acquire);
    if (count == 0)
        return EBADF;
    // The same hash always picks the same writer while the set runs: a flow's packets stay in one
    // ring and leave in the order they came.
    Writer &w = *s_W[static_cast<uint32_t>((static_cast<uint64_t>(Hash) * count) >> 32)];
    const uint64_t need = Align(sizeof(EntryHdr) + len);
    std::unique_lock<std::mutex> g(w.Lock);
    uint64_t skip;
    for (;;) {
        if (!w.Running || w.Stopping)
            return EBADF;
        // An entry never wraps: what is left at the ring's end is skipped when it is too short.
        const uint64_t left = QNENV_TUN_WRITER_RING_BYTES - w.Head % QNENV_TUN_WRITER_RING_BYTES;
        skip = need > left ? left : 0;
        if (w.Head + skip + need - w.Tail <= QNENV_TUN_WRITER_RING_BYTES)
            break;
        w.RoomWaiters++;
        w.Room.wait(g);
        w.RoomWaiters--;
    }
    if (skip != 0) {
        const EntryHdr wrap = {0, kEntryWrap};
        memcpy(w.Ring + w.Head % QNENV_TUN_WRITER_RING_BYTES, &wrap, sizeof(wrap));
        w.Head += skip;
    }
    uint8_t *p = w.Ring + w.Head % QNENV_TUN_WRITER_RING_BYTES;
    const EntryHdr h = {static_cast<uint32_t>(len), Outward ? kEntryOutward : 0};
    memcpy(p, &h, sizeof(h));
    memcpy(p + sizeof(h), Hdr, HdrLen);
    memcpy(p + sizeof(h) + HdrLen, Bytes, Length);
    w.Head += need;
    const bool wake = w.Idle;
    g.unlock();
    if (wake)
        w.Work.notify_one();
    return 0;
}

uint64_t QNEnv_TunWriterFailed(void)
{
    return s_Failed.load(std::memory_order_relaxed);
}

uint64_t QNEnv_TunWriterMerged(void)
{
    return s_Merged.load(std::memory_order_relaxed);
}
