#include "service/tun_writer.h"

#include <errno.h>
#include <pthread.h>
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
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

// An entry: its header (the length of what follows and whether it only says "go back to the
// ring's start"), then the bytes to write, padded to 8.
struct EntryHdr {
    uint32_t Len;
    uint32_t Wrap;
};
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
    pthread_t Thread = {}; // a plain thread: process exit never waits for it or ends in terminate()
    // The writer thread's own: the descriptor being written, the second of the last failure line.
    int WriteFd = -1;
    uint64_t LastLog = 0;
    QNEnv_TunCoalescer Coalescer{EmitFrame, this};
};

// Never destroyed: a process that exits while the writer waits must not wait on its condition.
Writer &s_W = *new Writer;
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
        if (h.Wrap != 0) {
            pos += QNENV_TUN_WRITER_RING_BYTES - off;
            continue;
        }
        const uint8_t *entry = W->Ring + off + sizeof(h);
        if (W->Coalesce) {
            W->Coalescer.Add(entry, h.Len);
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

void *Run(void *)
{
    pthread_setname_np(pthread_self(), "QN_TunWriter");
    std::unique_lock<std::mutex> g(s_W.Lock);
    for (;;) {
        while (s_W.Head == s_W.Tail && !s_W.Stopping) {
            s_W.Idle = true;
            s_W.Work.wait(g);
            s_W.Idle = false;
        }
        if (s_W.Head == s_W.Tail)
            return nullptr; // stopping, and everything is written
        const uint64_t from = s_W.Tail, to = s_W.Head;
        s_W.WriteFd = s_W.Fd;
        g.unlock();
        // Producers add behind `to` meanwhile; the entries up to it are no longer touched.
        WriteOut(&s_W, from, to);
        g.lock();
        s_W.Tail = to;
        if (s_W.RoomWaiters != 0)
            s_W.Room.notify_all();
    }
}

} // namespace

int QNEnv_TunWriterStart(int Fd, uint32_t Flags)
{
    std::lock_guard<std::mutex> g(s_W.Lock);
    if (s_W.Running)
        return EBUSY;
    if (s_W.Ring == nullptr) {
        s_W.Ring = static_cast<uint8_t *>(malloc(QNENV_TUN_WRITER_RING_BYTES));
        if (s_W.Ring == nullptr)
            return ENOMEM;
    }
    s_W.Head = s_W.Tail = 0;
    s_W.Fd = Fd;
    s_W.Coalesce = (Flags & QNENV_TUN_WRITER_COALESCE) != 0;
    s_W.Stopping = false;
    s_W.Idle = false;
    const int err = pthread_create(&s_W.Thread, nullptr, Run, nullptr);
    if (err != 0)
        return err;
    s_W.Running = true;
    return 0;
}

void QNEnv_TunWriterStop(void)
{
    {
        std::lock_guard<std::mutex> g(s_W.Lock);
        if (!s_W.Running || s_W.Stopping)
            return;
        s_W.Stopping = true;
    }
    s_W.Work.notify_one();
    s_W.Room.notify_all();
    pthread_join(s_W.Thread, nullptr);
    std::lock_guard<std::mutex> g(s_W.Lock);
    s_W.Running = false;
    s_W.Stopping = false;
    s_W.Fd = -1;
}

int QNEnv_TunWriterPut(const void *Hdr, uint32_t HdrLen, const uint8_t *Bytes, uint32_t Length)
{
    const uint64_t len = static_cast<uint64_t>(HdrLen) + Length;
    if (len > kMaxWrite)
        return EMSGSIZE;
    const uint64_t need = Align(sizeof(EntryHdr) + len);
    std::unique_lock<std::mutex> g(s_W.Lock);
    uint64_t skip;
    for (;;) {
        if (!s_W.Running || s_W.Stopping)
            return EBADF;
        // An entry never wraps: what is left at the ring's end is skipped when it is too short.
        const uint64_t left = QNENV_TUN_WRITER_RING_BYTES - s_W.Head % QNENV_TUN_WRITER_RING_BYTES;
        skip = need > left ? left : 0;
        if (s_W.Head + skip + need - s_W.Tail <= QNENV_TUN_WRITER_RING_BYTES)
            break;
        s_W.RoomWaiters++;
        s_W.Room.wait(g);
        s_W.RoomWaiters--;
    }
    if (skip != 0) {
        const EntryHdr wrap = {0, 1};
        memcpy(s_W.Ring + s_W.Head % QNENV_TUN_WRITER_RING_BYTES, &wrap, sizeof(wrap));
        s_W.Head += skip;
    }
    uint8_t *p = s_W.Ring + s_W.Head % QNENV_TUN_WRITER_RING_BYTES;
    const EntryHdr h = {static_cast<uint32_t>(len), 0};
    memcpy(p, &h, sizeof(h));
    memcpy(p + sizeof(h), Hdr, HdrLen);
    memcpy(p + sizeof(h) + HdrLen, Bytes, Length);
    s_W.Head += need;
    const bool wake = s_W.Idle;
    g.unlock();
    if (wake)
        s_W.Work.notify_one();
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
