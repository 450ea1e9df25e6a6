#include "engine/platform/quiltnetBaseIo.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

struct PcapRecord {
    ORV_OPAQUE_ENGINE *Engine;
    uint32_t Type;
    uint16_t Len;
    uint8_t *Data;
};

struct BaseIo {
    std::mutex Lock; // the work list, its totals and the stop flag
    std::condition_variable Signal;
    std::condition_variable Idle;
    std::deque<PcapRecord> Work;
    uint64_t Queued[ORV_IO_EVENT_MAX] = {};
    bool Stop = false;
    bool Busy = false;
    std::thread *Writer = nullptr;
    uint32_t RefCnt = 0;
};

// Never destroyed: the writer may still wait on it when a process exits with an engine running.
BaseIo &s_Io = *new BaseIo;

constexpr size_t kDirMax = 512;

std::mutex *PcapLockOf(ORV_OPAQUE_ENGINE *Oe)
{
    return static_cast<std::mutex *>(Oe->PcapLock);
}

void PutBe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void PutRecordHeader(uint8_t *p, uint32_t CapLen, uint32_t Len)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint32_t h[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), CapLen, Len};
    memcpy(p, h, sizeof(h));
}

// The capture folder, each missing part made 0700, opened once through no link that someone but
// root could have placed (the folder's parents may be the desktop owner's); files are then made
// relative to it.
int OpenDir(const char *Dir, int *Fd)
{
    size_t len = strnlen(Dir, kDirMax);
    if (len == 0 || len >= kDirMax)
        return -EINVAL;
    return QN_TrustedDirOpen(Dir, true, Fd);
}

void WriteAll(int Fd, const uint8_t *Data, size_t Len)
{
    while (Len > 0) {
        ssize_t n = write(Fd, Data, Len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the rest of the record is lost
        }
        Data += n;
        Len -= static_cast<size_t>(n);
    }
}

// Captured traffic is private: a fresh 0600 file, never opened through a link planted at the name.
int PcapOpenFile(ORV_OPAQUE_ENGINE *Oe, int DirFd, const char *Name, const char *Path)
{
    int fd = -1;
    if (QN_TrustedFileCreateAt(DirFd, Name, &fd) != 0) {
        syslog(LOG_ERR, "<QNLog:Error> engine(%d): can't open pcap file %s\n", Oe->EngineId, Path);
        syslog(LOG_ERR, "<QNLog:Error> _pcapOpenFile(%s) failed.\n", Path);
        return -1;
    }
    uint8_t start[64] = {};
    const uint32_t head[5] = {0xa1b2c3d4u, 2u | (4u << 16), 0, 0, 65535};
    memcpy(start, head, sizeof(head));
    const uint32_t link = 1;
    memcpy(start + 20, &link, 4);
    PutRecordHeader(start + 24, 24, 24);
    memcpy(start + 40, "ORVEX-START ", 12);
    PutBe16(start + 52, 0xffff);
    start[54] = 3;
    start[55] = 12;
    start[56] = 8;
    start[57] = 0;
    PutBe32(start + 60, Oe->Flags);
    WriteAll(fd, start, sizeof(start));
    return fd;
}

void CloseFiles(ORV_OPAQUE_ENGINE *Oe)
{
    Oe->EnablePcap = 0;
    int fd = Oe->PcapLanFd.exchange(-1);
    if (fd >= 0)
        close(fd);
    fd = Oe->PcapWanFd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

// Opens the next pair; the caller holds the engine's capture lock.
BOOL StartLocked(ORV_OPAQUE_ENGINE *Oe)
{
    char dir[kDirMax];
    if (QN_BaseIoPcapDirGet(Oe->EngineId, dir, sizeof(dir)) != 0)
        return FALSE;
    int dirFd = -1;
    int ret = OpenDir(dir, &dirFd);
    if (ret != 0) {
        syslog(LOG_ERR, "<QNLog:Error> QN_NetIoPcapMkdir failed(ret = %d pcapdir = %s).\n", ret, dir);
        return FALSE;
    }
    Oe->EnablePcap = 0;
    char name[32], path[kDirMax + 32];
    snprintf(name, sizeof(name), "lan%u.pcap", Oe->PcapFileNum);
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    int lan = PcapOpenFile(Oe, dirFd, name, path);
    if (lan < 0) {
        close(dirFd);
        return FALSE;
    }
    snprintf(name, sizeof(name), "wan%u.pcap", Oe->PcapFileNum);
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    int wan = PcapOpenFile(Oe, dirFd, name, path);
    close(dirFd);
    if (wan < 0) {
        close(lan);
        return FALSE;
    }
    Oe->PcapLanFd = lan;
    Oe->PcapWanFd = wan;
    Oe->PcapFileLanLen = Oe->PcapFileWanLen = 0;
    Oe->EnablePcap = 1;
    if (Oe->PcapFileTotalNum != 0)
        Oe->PcapFileNum = (Oe->PcapFileNum + 1) % Oe->PcapFileTotalNum;
    return TRUE;
}

bool FilterAddr(const ORV_OPAQUE_ENGINE *Oe, uint32_t Addr)
{
    for (int i = 0; i < 8 && Oe->PcapFilterIP[i] != 0; i++) {
        uint32_t bits = Oe->PcapFilterIPMask[i];
        // 0 and anything from 32 up compare the whole address (never shift past 31).
        uint32_t mask = (bits == 0 || bits >= 32) ? 0xffffffffu : ~(0xffffffffu >> bits);
        if ((Addr & mask) == (Oe->PcapFilterIP[i] & mask))
            return true;
    }
    return false;
}

bool NoAddrOrProtoFilter(const ORV_OPAQUE_ENGINE *Oe)
{
    return Oe->PcapFilterIP[0] == 0 && Oe->PcapFilterProto == 0;
}

uint32_t ReadBe32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Appends one record to the work list; FALSE when the kind's ceiling is reached or memory is short.
BOOL Queue(ORV_OPAQUE_ENGINE *Oe, uint32_t Type, uint8_t *Data, uint16_t Len)
{
    if (Type >= ORV_IO_EVENT_MAX) {
        delete[] Data;
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(s_Io.Lock);
        if (s_Io.Queued[Type] <= ORV_BASE_IO_QUEUE_LIMIT) {
            try {
                s_Io.Work.push_back(PcapRecord{Oe, Type, Len, Data});
            } catch (const std::bad_alloc &) {
                delete[] Data;
                return FALSE;
            }
            s_Io.Queued[Type] += Len;
            s_Io.Signal.notify_one();
            return TRUE;
        }
    }
    delete[] Data;
    return FALSE;
}

void QueueOrCount(ORV_OPAQUE_ENGINE *Oe, uint32_t Type, uint8_t *Data, uint16_t Len)
{
    if (!Queue(Oe, Type, Data, Len))
        Oe->Counter[ORV_BASE_CNT_PCAP_DISC]++;
}

void WriteRecord(const PcapRecord &R)
{
    if (R.Type != ORV_IO_EVENT_LAN_PCAP && R.Type != ORV_IO_EVENT_WAN_PCAP)
        return;
    ORV_OPAQUE_ENGINE *oe = R.Engine;
    std::mutex *lock = PcapLockOf(oe);
    if (lock == nullptr)
        return;
    std::lock_guard<std::mutex> g(*lock);
    if (!oe->EnablePcap)
        return;
    const bool lan = R.Type == ORV_IO_EVENT_LAN_PCAP;
    int fd = lan ? oe->PcapLanFd.load() : oe->PcapWanFd.load();
    if (fd < 0)
        return;
    WriteAll(fd, R.Data, R.Len);
    uint64_t &len = lan ? oe->PcapFileLanLen : oe->PcapFileWanLen;
    len += R.Len;
    if (len >= oe->PcapFileSize) {
        CloseFiles(oe);
        StartLocked(oe);
    }
}

} // namespace

int QN_BaseIoPcapDirGet(uint8_t EngineId, char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return -EINVAL;
    char root[kDirMax] = {};
    int (*fn)(char *, uint32_t) = QN_EnginePlatformOps()->PcapDirRootGet;
    if (fn == nullptr || fn(root, sizeof(root)) != 0 || root[0] == '\0') {
        syslog(LOG_WARNING,
               "<QNLog:Warn> Warning: not set pcap directory, using default pcap directory(default:%s engineId: "
               "%u).\n",
               ORV_BASE_IO_DEFAULT_PCAP_DIR, EngineId);
        snprintf(root, sizeof(root), "%s", ORV_BASE_IO_DEFAULT_PCAP_DIR);
    }
    int n = snprintf(Buf, Size < kDirMax ? Size : kDirMax, "%s/%u", root, EngineId);
    return n < 0 || static_cast<uint32_t>(n) >= (Size < kDirMax ? Size : kDirMax) ? -EOVERFLOW : 0;
}

int QN_BaseIoInit(void)
{
    std::lock_guard<std::mutex> g(s_Io.Lock);
    if (s_Io.Writer != nullptr)
        return 0;
    s_Io.Stop = false;
    try {
        s_Io.Writer = new std::thread([] { ORV_BaseIoThread(nullptr); });
    } catch (const std::system_error &e) {
        syslog(LOG_ERR, "<QNLog:Error> QN_ThreadCreate(%s) failed(ret: %d).\n", "BasePcap", -e.code().value());
        return -e.code().value();
    }
    pthread_setname_np(s_Io.Writer->native_handle(), "BasePcap");
    return 0;
}

void QN_BaseIoRelease(void)
{
    std::thread *t;
    {
        std::lock_guard<std::mutex> g(s_Io.Lock);
        t = s_Io.Writer;
        if (t == nullptr)
            return;
        syslog(LOG_INFO, "<QNLog:Info> [%s:%d]start to stop BaseIo thread...\n", __func__, __LINE__);
        s_Io.Stop = true;
        s_Io.Signal.notify_all();
    }
    t->join();
    delete t;
    std::lock_guard<std::mutex> g(s_Io.Lock);
    s_Io.Writer = nullptr;
    // Records still queued are not written.
    for (PcapRecord &r : s_Io.Work)
        delete[] r.Data;
    s_Io.Work.clear();
    for (uint64_t &q : s_Io.Queued)
        q = 0;
    s_Io.Idle.notify_all();
    syslog(LOG_INFO, "<QNLog:Info> [%s:%d]BaseIo thread stopped\n", __func__, __LINE__);
}

void *ORV_BaseIoThread(void *)
{
    // The writer reads engine state that RCU readers share, for its whole life.
    QN_RcuRegisterThread();
    std::unique_lock<std::mutex> lk(s_Io.Lock);
    for (;;) {
        if (s_Io.Work.empty()) {
            s_Io.Busy = false;
            s_Io.Idle.notify_all();
            if (s_Io.Stop)
                break;
            s_Io.Signal.wait(lk);
            continue;
        }
        std::deque<PcapRecord> work;
        work.swap(s_Io.Work);
        for (uint64_t &q : s_Io.Queued)
            q = 0;
        s_Io.Busy = true;
        lk.unlock();
        for (PcapRecord &r : work) {
            WriteRecord(r);
            delete[] r.Data;
        }
        lk.lock();
    }
    lk.unlock();
    QN_RcuUnregisterThread();
    return nullptr;
}

void QN_BaseIoFlush(void)
{
    std::unique_lock<std::mutex> lk(s_Io.Lock);
    s_Io.Idle.wait(lk, [] { return s_Io.Writer == nullptr || (s_Io.Work.empty() && !s_Io.Busy); });
}

void ORV_BaseIoRef(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (OpaqueEngine == nullptr || OpaqueEngine->PcapLock != nullptr)
        return;
    OpaqueEngine->PcapLock = new (std::nothrow) std::mutex;
    std::lock_guard<std::mutex> g(s_Io.Lock);
    s_Io.RefCnt++;
}

void ORV_BaseIoDeref(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (OpaqueEngine == nullptr || OpaqueEngine->PcapLock == nullptr)
        return;
    ORV_BaseIoPcapStop(OpaqueEngine);
    {
        // Records of this engine still queued are dropped before its lock goes away.
        std::lock_guard<std::mutex> g(s_Io.Lock);
        for (auto it = s_Io.Work.begin(); it != s_Io.Work.end();) {
            if (it->Engine == OpaqueEngine) {
                delete[] it->Data;
                it = s_Io.Work.erase(it);
            } else {
                ++it;
            }
        }
        if (s_Io.RefCnt > 0)
            s_Io.RefCnt--;
    }
    QN_BaseIoFlush(); // the writer may still hold a record of this engine
    delete PcapLockOf(OpaqueEngine);
    OpaqueEngine->PcapLock = nullptr;
}

BOOL ORV_BaseIoPcapStart(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (OpaqueEngine == nullptr || PcapLockOf(OpaqueEngine) == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> g(*PcapLockOf(OpaqueEngine));
    return StartLocked(OpaqueEngine);
}

void ORV_BaseIoPcapStop(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    if (OpaqueEngine == nullptr || PcapLockOf(OpaqueEngine) == nullptr)
        return;
    std::lock_guard<std::mutex> g(*PcapLockOf(OpaqueEngine));
    CloseFiles(OpaqueEngine);
}

BOOL orvexFilterLogPacket(const ORV_OPAQUE_ENGINE *Oe, uint32_t SrcIp, uint32_t DstIp, uint8_t Proto)
{
    if (Oe->PcapFilterIP[0] != 0 && !FilterAddr(Oe, SrcIp) && !FilterAddr(Oe, DstIp))
        return FALSE;
    if (Oe->PcapFilterSplit != 0) {
        uint32_t x = SrcIp ^ DstIp;
        uint32_t h = (x >> 16) ^ (x & 0xffff);
        uint32_t bits = Oe->PcapFilterSplit >= 32 ? 0xffffffffu : ((1u << Oe->PcapFilterSplit) - 1);
        if ((h & bits) != 0)
            return FALSE;
    }
    if (Oe->PcapFilterProto != 0 && Oe->PcapFilterProto != Proto)
        return FALSE;
    return TRUE;
}

void ORV_BaseIoPcapLogPacket(ORV_OPAQUE_ENGINE *Oe, const QN_OPAQUE_PACKET *Packet, BOOL IsConn, BOOL LanPkt,
                             ORV_PCAP_TYPE Type)
{
    if (Oe == nullptr || Packet == nullptr || !Oe->EnablePcap)
        return;
    if ((LanPkt ? Oe->PcapLanFd.load() : Oe->PcapWanFd.load()) < 0)
        return;
    const QN_ENV_PACKET &env = Packet->EnvPacket;
    if (env.Buf == nullptr || env.Tail == nullptr || env.Tail < env.Buf + env.L3Offset + 1 ||
        env.L2Offset > env.L3Offset)
        return;
    const uint8_t *l3 = env.Buf + env.L3Offset;
    const size_t l3Avail = static_cast<size_t>(env.Tail - l3);
    const bool v4 = (l3[0] >> 4) == 4;
    if (Type == ORV_PCAP_NORMAL) {
        if (Oe->PcapFilterConnId != 0 && Oe->PcapFilterConnId != (Packet->Tid >> 8))
            return;
        if (v4) {
            if (l3Avail < 20)
                return;
            const uint8_t proto = l3[9];
            if (!orvexFilterLogPacket(Oe, ReadBe32(l3 + 12), ReadBe32(l3 + 16), proto)) {
                bool inner = false;
                if (Oe->IsPcapFilterInnerIp && !LanPkt && proto == IPPROTO_TCP && IsConn) {
                    const size_t ihl = (l3[0] & 0xf) * 4u;
                    if (l3Avail >= ihl + 20) {
                        const size_t off = ihl + (l3[ihl + 12] >> 4) * 4u + 8;
                        if (l3Avail >= off + 20) {
                            const uint8_t *in = l3 + off;
                            if ((in[0] >> 4) == 4 && (in[0] & 0xf) * 4u >= 20)
                                inner = orvexFilterLogPacket(Oe, ReadBe32(in + 12), ReadBe32(in + 16), in[9]);
                        }
                    }
                }
                if (!inner)
                    return;
            }
        } else if (!NoAddrOrProtoFilter(Oe)) {
            return;
        }
    } else if (!NoAddrOrProtoFilter(Oe)) {
        return;
    }

    const uint32_t l2Bytes = env.L3Offset - env.L2Offset;
    uint32_t l3Len;
    if (v4)
        l3Len = l3Avail >= 4 ? (uint32_t(l3[2]) << 8 | l3[3]) : 0;
    else
        l3Len = l3Avail >= 6 ? (uint32_t(l3[4]) << 8 | l3[5]) + 40 : 0;
    const uint32_t pktLen = l3Len + l2Bytes;
    const bool pseudo = l2Bytes == 0;
    uint32_t cap = pktLen;
    if (Oe->PcapPacketSize != 0 && Oe->PcapPacketSize < pktLen)
        cap = Oe->PcapPacketSize;
    // Never read past the bytes the packet holds.
    const uint32_t avail = static_cast<uint32_t>(env.Tail - (env.Buf + env.L2Offset));
    const uint32_t copy = cap < avail ? cap : avail;
    const uint32_t extra = pseudo ? 14 : 0;
    const uint32_t recLen = 16 + extra + copy;
    if (recLen > 0xffff)
        return;
    uint8_t *rec = new (std::nothrow) uint8_t[recLen];
    if (rec == nullptr) {
        Oe->Counter[ORV_BASE_CNT_PCAP_DISC]++;
        return;
    }
    PutRecordHeader(rec, copy + extra, pktLen + extra);
    if (pseudo) {
        uint8_t *e = rec + 16;
        PutBe16(e, Packet->Flags);
        PutBe32(e + 2, Packet->Tid);
        PutBe32(e + 6, Packet->PolicyId);
        e[10] = static_cast<uint8_t>(Packet->Priority * 16 + ((Packet->Actions >> 8) & 0xf));
        e[11] = static_cast<uint8_t>(Packet->Actions & 0xff);
        PutBe16(e + 12, v4 ? 0x0800 : 0x86dd);
    }
    memcpy(rec + 16 + extra, env.Buf + env.L2Offset, copy);
    QueueOrCount(Oe, LanPkt ? ORV_IO_EVENT_LAN_PCAP : ORV_IO_EVENT_WAN_PCAP, rec, static_cast<uint16_t>(recLen));
}

void ORV_BasePcapLogMarker(ORV_OPAQUE_ENGINE *Oe, uint32_t IfIndex, const ORV_FLOW_KEY *Key, uint32_t Marker,
                           uint32_t Params)
{
    if (Oe == nullptr)
        return;
    if (Key != nullptr) {
        if (!Key->IsV6) {
            if (!orvexFilterLogPacket(Oe, Key->SrcIp.V4, Key->DstIp.V4, Key->Protocol))
                return;
        } else if (!NoAddrOrProtoFilter(Oe) || Oe->PcapFilterSplit != 0) {
            return;
        }
    }
    if (!Oe->EnablePcap)
        return;
    const bool lan = (IfIndex >= 256 && IfIndex <= 511) || (IfIndex >= 512 && (IfIndex & 0x80) == 0);
    if ((lan ? Oe->PcapLanFd.load() : Oe->PcapWanFd.load()) < 0)
        return;
    uint8_t *rec = new (std::nothrow) uint8_t[40];
    if (rec == nullptr) {
        Oe->Counter[ORV_BASE_CNT_PCAP_DISC]++;
        return;
    }
    memset(rec, 0, 40);
    PutRecordHeader(rec, 24, 24);
    memcpy(rec + 16, "ORVEX-MARKER", 12);
    PutBe16(rec + 28, 0xffff);
    PutBe32(rec + 32, Marker);
    PutBe32(rec + 36, Params);
    QueueOrCount(Oe, lan ? ORV_IO_EVENT_LAN_PCAP : ORV_IO_EVENT_WAN_PCAP, rec, 40);
}

BOOL ORV_BaseIoQueueWork(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t Type, uint32_t Len1, const void *Data1,
                         uint32_t Len2, const void *Data2)
{
    const uint64_t len = uint64_t(Len1) + Len2;
    if (len > 0xffff || (Len1 && !Data1) || (Len2 && !Data2))
        return FALSE;
    uint8_t *rec = new (std::nothrow) uint8_t[len ? len : 1];
    if (rec == nullptr)
        return FALSE;
    if (Len1)
        memcpy(rec, Data1, Len1);
    if (Len2)
        memcpy(rec + Len1, Data2, Len2);
    return Queue(OpaqueEngine, Type, rec, static_cast<uint16_t>(len));
}
