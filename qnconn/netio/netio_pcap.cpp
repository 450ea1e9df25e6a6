// Datapath packet capture: the packet path copies a packet into an element of a bounded list;
// one writer thread, "DpPcap", writes the elements in order and rotates the files.
//
// Files root writes here lie in a folder the desktop owner may name: a start opens the folder once,
// walking it without following any link that someone but root could have placed (the owner may
// swap a parent for a link between naming the folder and the start), and works relative to that
// descriptor; folders are made 0700, files are unlinked and created afresh (O_EXCL|O_NOFOLLOW,
// 0600), and the process umask is never touched.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>

#include "qnconn/base/dp_stats.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_trusted_file.h"

namespace {

#define PCAP_ERR(...) QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kPathMax = 512;
constexpr uint32_t kRecHdr = 16, kEthHdr = 14, kSynthHdr = 28;
// Elements waiting for the writer: beyond this the packet is not recorded (counted).
constexpr size_t kQueueMax = 16384;

// ---- capture root ----

std::shared_mutex s_RootLock;
char s_Root[kPathMax];

// ---- per-type state ----

struct PcapType {
    std::recursive_mutex Lock;
    std::atomic<uint32_t> Enabled{0};
    uint32_t SnapLen = 65535;
    uint32_t MaxFileSize = 52428800U;
    uint32_t MaxFileNum = 2;
    uint32_t FileIndex = 0;
    std::atomic<int32_t> Fd[2] = {{-1}, {-1}};
    uint32_t Bytes[2] = {0, 0};
};

PcapType s_Type[2]; // 0 malformed, 1 datapath

struct Element {
    uint8_t Type;
    uint8_t Side;
    uint16_t Length;
    uint8_t Data[1]; // Length bytes
};

// The list lives on the heap and is never destroyed: a process may end while the writer waits.
struct CaptureList {
    std::mutex Lock;
    std::condition_variable Cond;
    std::deque<Element *> List;
    bool Stop = false;
};
CaptureList &s_Capture = *new CaptureList;
std::mutex &s_ListLock = s_Capture.Lock;
std::condition_variable &s_ListCond = s_Capture.Cond;
std::deque<Element *> &s_List = s_Capture.List;
bool &s_Stop = s_Capture.Stop;
// Not a static std::thread: a process that ends without the release must not terminate on it.
std::thread *s_Writer = nullptr;
std::atomic<bool> s_ModFlag{false};

void ResetDefaults(PcapType &T)
{
    std::lock_guard<std::recursive_mutex> g(T.Lock);
    T.Enabled.store(0);
    T.SnapLen = 65535;
    T.MaxFileSize = 52428800U;
    T.MaxFileNum = 2;
    T.FileIndex = 0;
}

int WriteAll(int Fd, const void *Buf, size_t Len)
{
    const uint8_t *p = static_cast<const uint8_t *>(Buf);
    while (Len > 0) {
        ssize_t n = write(Fd, p, Len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        p += n;
        Len -= static_cast<size_t>(n);
    }
    return 0;
}

void PutTime(uint8_t *Hdr, uint32_t Incl, uint32_t Orig)
{
    struct timeval tv = {0, 0};
    if (gettimeofday(&tv, nullptr) != 0)
        tv = {0, 0};
    uint32_t w[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), Incl, Orig};
    memcpy(Hdr, w, sizeof(w));
}

std::atomic<QN_PCAP_STREAM_QUERY_FUNC> s_StreamQuery{nullptr};

const uint32_t kStreamIds = 64;
const uint32_t kStreamEntry = 16;
const uint32_t kStreamListBuf = 1024;

// The info record's stream entries: one per stream id the registered query knows.
uint32_t StreamEntries(QN_PCAP_STREAM_QUERY_FUNC Query, uint8_t *Out)
{
    uint32_t n = 0;
    for (uint32_t id = 0; id < kStreamIds && (n + 1) * kStreamEntry <= kStreamListBuf; id++) {
        uint32_t a = 0, c2 = 0;
        uint16_t b = 0, d = 0;
        uint8_t e = 0;
        if (Query(static_cast<uint8_t>(id), &a, &b, &c2, &d, &e) < 0)
            continue;
        uint8_t *p = Out + n * kStreamEntry;
        memcpy(p, &id, 4);
        memcpy(p + 4, &a, 4);
        memcpy(p + 8, &c2, 4);
        memcpy(p + 12, &b, 2);
        memcpy(p + 14, &d, 2);
        n++;
    }
    return n;
}

// The global header and the info record, with the registered streams. Name is made in the
// folder DirFd; Path names it for the log.
int _QN_PcapFileOpen(int DirFd, const char *Name, const char *Path, int *Fd)
{
    int ret = QN_TrustedFileCreateAt(DirFd, Name, Fd);
    if (ret != 0) {
        PCAP_ERR("QN_NetIoPcapFileOpen failed(ret = %d FileName = %s)\n", ret, Path);
        return ret;
    }
    const QN_PCAP_STREAM_QUERY_FUNC query = s_StreamQuery.load(std::memory_order_acquire);
    std::unique_ptr<uint8_t[]> streams(query != nullptr ? new (std::nothrow) uint8_t[kStreamListBuf] : nullptr);
    const uint32_t n = streams != nullptr ? StreamEntries(query, streams.get()) : 0;
    uint8_t head[24 + kRecHdr + kEthHdr] = {};
    uint32_t magic = 0xa1b2c3d4U, snap = 65535, link = 1;
    uint16_t major = 2, minor = 4;
    memcpy(head, &magic, 4);
    memcpy(head + 4, &major, 2);
    memcpy(head + 6, &minor, 2);
    memcpy(head + 16, &snap, 4);
    memcpy(head + 20, &link, 4);
    PutTime(head + 24, kEthHdr + n * kStreamEntry, kEthHdr + n * kStreamEntry);
    uint8_t *eth = head + 24 + kRecHdr;
    memcpy(eth, query != nullptr ? "STM=1" : "STM=0", 5); // byte 5 zero, byte 6 the entry count
    eth[6] = static_cast<uint8_t>(n);
    eth[12] = 0xFF;
    eth[13] = 0xFF;
    ret = WriteAll(*Fd, head, sizeof(head));
    if (ret == 0 && n != 0)
        ret = WriteAll(*Fd, streams.get(), n * kStreamEntry);
    if (ret != 0) {
        QN_StatsInc(QN_STATS_IDX_PcapWriteFileFailed);
        QN_NetIoPcapFileClose(*Fd);
        *Fd = -1;
    }
    return ret;
}

void CloseSlots_NL(PcapType &T, uint8_t Type)
{
    for (int s = 0; s < (Type == 1 ? 2 : 1); s++) {
        int fd = T.Fd[s].exchange(-1);
        if (fd >= 0)
            QN_NetIoPcapFileClose(fd);
        T.Bytes[s] = 0;
    }
}

// Closes a folder descriptor when the start is done with it.
struct DirFd {
    int Fd = -1;
    ~DirFd()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

int _QN_PcapStart_NL(uint8_t Type)
{
    PcapType &t = s_Type[Type];
    char root[kPathMax] = {};
    int ret = QN_NetIoPcapDirRootGet(root, sizeof(root));
    if (ret != 0) {
        PCAP_ERR("QN_NetIoPcapDirRootGet failed(ret = %d PcapType = %u).\n", ret, Type);
        return ret;
    }
    DirFd rootFd;
    ret = strchr(root, '/') == nullptr ? -EINVAL : QN_TrustedDirOpen(root, true, &rootFd.Fd);
    if (ret != 0) {
        PCAP_ERR("QN_NetIoPcapMkdir failed(ret = %d pcapRootDir = %s).\n", ret, root);
        return ret;
    }
    char name[2][64], path[2][kPathMax];
    int fd[2] = {-1, -1};
    if (Type == 1) {
        snprintf(name[0], sizeof(name[0]), "dplan%d.pcap", static_cast<int>(t.FileIndex));
        snprintf(name[1], sizeof(name[1]), "dpwan%d.pcap", static_cast<int>(t.FileIndex));
        for (int s = 0; ret == 0 && s < 2; s++) {
            snprintf(path[s], kPathMax, "%s/%s", root, name[s]);
            ret = _QN_PcapFileOpen(rootFd.Fd, name[s], path[s], &fd[s]);
            if (ret != 0)
                PCAP_ERR("_QN_PcapFileOpen failed(ret = %d fileName = %s).\n", ret, path[s]);
        }
        if (ret != 0) {
            for (int s = 0; s < 2; s++)
                if (fd[s] >= 0)
                    QN_NetIoPcapFileClose(fd[s]);
            PCAP_ERR("_QN_PcapDpFileOpen failed(ret = %d pcapRootDir = %s).\n", ret, root);
            return ret;
        }
    } else {
        char dir[kPathMax - 16];
        snprintf(dir, sizeof(dir), "%s/0", root);
        snprintf(path[0], kPathMax, "%s/Malformed.pcap", dir);
        DirFd zero;
        if (mkdirat(rootFd.Fd, "0", 0700) != 0 && errno != EEXIST)
            ret = -errno;
        if (ret == 0) {
            zero.Fd = openat(rootFd.Fd, "0", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (zero.Fd < 0)
                ret = -errno;
        }
        if (ret != 0)
            PCAP_ERR("QN_NetIoPcapMkdir() failed(ret = %d fileName = %s).\n", ret, dir);
        if (ret == 0)
            ret = _QN_PcapFileOpen(zero.Fd, "Malformed.pcap", path[0], &fd[0]);
        if (ret != 0) {
            PCAP_ERR("_QN_PcapMalformFileOpen failed(ret = %d pcapRootDir = %s).\n", ret, root);
            return ret;
        }
    }
    for (int s = 0; s < 2; s++) {
        t.Bytes[s] = 0;
        t.Fd[s].store(fd[s]);
    }
    t.FileIndex = (t.FileIndex + 1) % t.MaxFileNum;
    t.Enabled.store(1);
    return 0;
}

void Stop_NL(uint8_t Type)
{
    s_Type[Type].Enabled.store(0);
    CloseSlots_NL(s_Type[Type], Type);
}

// Queues one element; the writer frees it. Drops (counted) when the list is full.
void Queue(Element *E)
{
    {
        std::lock_guard<std::mutex> g(s_ListLock);
        if (s_List.size() < kQueueMax) {
            s_List.push_back(E);
            E = nullptr;
        }
    }
    if (E != nullptr) {
        QN_StatsInc(QN_STATS_IDX_PcapNoMemFailed);
        free(E);
        return;
    }
    s_ListCond.notify_one();
}

void WriteElement(Element *E)
{
    PcapType &t = s_Type[E->Type];
    std::lock_guard<std::recursive_mutex> g(t.Lock);
    int slot = E->Type == 1 ? E->Side : 0;
    int fd = t.Fd[slot].load();
    if (t.Enabled.load() == 0 || fd < 0)
        return;
    if (WriteAll(fd, E->Data, E->Length) != 0)
        QN_StatsInc(QN_STATS_IDX_PcapWriteFileFailed);
    t.Bytes[slot] += E->Length;
    if (t.Bytes[slot] >= t.MaxFileSize) {
        Stop_NL(E->Type);
        int ret = _QN_PcapStart_NL(E->Type);
        if (ret != 0)
            PCAP_ERR("_QN_PcapStart_NL failed(ret = %d PcapType = %u).\n", ret, E->Type);
    }
}

void WriterMain(void)
{
    pthread_setname_np(pthread_self(), "DpPcap");
    QN_RcuRegisterThread();
    std::deque<Element *> local;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(s_ListLock);
            s_ListCond.wait(g, [] { return s_Stop || !s_List.empty(); });
            if (s_Stop && s_List.empty())
                break;
            local.swap(s_List);
        }
        for (Element *e : local) {
            WriteElement(e);
            free(e);
        }
        local.clear();
    }
    QN_RcuUnregisterThread();
}

Element *NewElement(uint8_t Type, uint8_t Side, uint32_t DataLen)
{
    // Plain heap: an element may outlive the NetIo memory module until the writer takes it.
    Element *e = static_cast<Element *>(malloc(offsetof(Element, Data) + DataLen));
    if (e == nullptr) {
        QN_StatsInc(QN_STATS_IDX_PcapNoMemFailed);
        return nullptr;
    }
    e->Type = Type;
    e->Side = Side;
    e->Length = static_cast<uint16_t>(DataLen);
    return e;
}

} // namespace

// ---- capture root and files ----

int QN_NetIoPcapDirInit(void)
{
    return 0;
}

void QN_NetIoPcapDirRelease(void) {}

int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length)
{
    if (Root == nullptr || Length == 0 || Length > kPathMax)
        return -EINVAL;
    std::unique_lock<std::shared_mutex> g(s_RootLock);
    size_t n = strnlen(Root, kPathMax - 1);
    memcpy(s_Root, Root, n);
    s_Root[n] = '\0';
    return 0;
}

int QN_NetIoPcapDirRootGet(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return -EINVAL;
    std::shared_lock<std::shared_mutex> g(s_RootLock);
    if (s_Root[0] == '\0')
        return -ENOENT;
    size_t n = strnlen(s_Root, Size - 1);
    memcpy(Buf, s_Root, n);
    Buf[n] = '\0';
    return 0;
}

// Every missing prefix and the folder itself, 0700; the folder must be a real directory reached
// through no link that someone but root could have placed.
int QN_NetIoPcapMkdir(const char *Dir)
{
    if (Dir == nullptr || strchr(Dir, '/') == nullptr)
        return -EINVAL;
    if (strnlen(Dir, kPathMax) >= kPathMax)
        return -EOVERFLOW;
    int fd = -1;
    int ret = QN_TrustedDirOpen(Dir, true, &fd);
    if (ret == 0)
        close(fd);
    return ret;
}

int QN_NetIoPcapFileOpen(const char *Path, int *Fd)
{
    if (Path == nullptr || Fd == nullptr)
        return -EINVAL;
    const char *slash = strrchr(Path, '/');
    std::string dir = slash == nullptr ? "." : slash == Path ? "/" : std::string(Path, slash);
    int dirFd = -1;
    int ret = QN_TrustedDirOpen(dir.c_str(), false, &dirFd);
    if (ret != 0)
        return ret;
    ret = QN_TrustedFileCreateAt(dirFd, slash == nullptr ? Path : slash + 1, Fd);
    close(dirFd);
    return ret;
}

int QN_NetIoPcapFileClose(int Fd)
{
    return close(Fd) == 0 ? 0 : -errno;
}

// ---- capture control ----

int QN_PcapModInit(void)
{
    if (s_ModFlag.load())
        return 0;
    ResetDefaults(s_Type[0]);
    ResetDefaults(s_Type[1]);
    {
        std::lock_guard<std::mutex> g(s_ListLock);
        s_Stop = false;
    }
    try {
        s_Writer = new std::thread(WriterMain);
    } catch (const std::system_error &e) {
        PCAP_ERR("create thread(%s) failed(ret = %d).\n", "DpPcap", -e.code().value());
        return 0;
    }
    s_ModFlag.store(true);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "create thread(%s) successed.\n", "DpPcap");
    return 0;
}

int QN_PcapModRelease(void)
{
    if (!s_ModFlag.exchange(false))
        return 0;
    QN_PcapStop(0);
    QN_PcapStop(1);
    {
        std::lock_guard<std::mutex> g(s_ListLock);
        s_Stop = true;
    }
    s_ListCond.notify_one();
    if (s_Writer != nullptr) {
        s_Writer->join();
        delete s_Writer;
        s_Writer = nullptr;
    }
    std::lock_guard<std::mutex> g(s_ListLock);
    for (Element *e : s_List)
        free(e);
    s_List.clear();
    return 0;
}

int QN_PcapStart(uint8_t Type)
{
    if (Type > 1)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(s_Type[Type].Lock);
    if (s_Type[Type].Enabled.load() != 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "already start to pcap(PcapType = %u).\n", Type);
        return 0;
    }
    int ret = _QN_PcapStart_NL(Type);
    if (ret < 0)
        PCAP_ERR("_QN_PcapStart_NL failed(ret = %d PcapType = %u).\n", ret, Type);
    return ret;
}

void QN_PcapStop(uint8_t Type)
{
    if (Type > 1)
        return;
    std::lock_guard<std::recursive_mutex> g(s_Type[Type].Lock);
    if (s_Type[Type].Enabled.load() != 0)
        Stop_NL(Type);
}

int QN_IsDpPcapEnable(void)
{
    return static_cast<int>(s_Type[1].Enabled.load());
}

int QN_IsMalformedPcapEnable(void)
{
    return static_cast<int>(s_Type[0].Enabled.load());
}

int QN_PcapSetMaxCapLen(uint32_t Value)
{
    if (Value == 0 || Value > 65534)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(s_Type[1].Lock);
    s_Type[1].SnapLen = Value;
    return 0;
}

int QN_PcapSetMaxFileNum(uint32_t Value)
{
    if (Value == 0)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(s_Type[1].Lock);
    s_Type[1].MaxFileNum = Value;
    if (s_Type[1].FileIndex >= Value)
        s_Type[1].FileIndex = 0;
    return 0;
}

// Sizes of 4096 MiB or more do not fit the 32-bit byte count: refused.
int QN_PcapSetMaxFileSize(uint32_t MiB)
{
    if (MiB == 0 || MiB >= 4096)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(s_Type[1].Lock);
    s_Type[1].MaxFileSize = MiB << 20;
    return 0;
}

uint32_t QN_PcapGetMaxCapLen(void)
{
    std::lock_guard<std::recursive_mutex> g(s_Type[1].Lock);
    return s_Type[1].SnapLen;
}

uint32_t QN_PcapGetMaxFileNum(void)
{
    std::lock_guard<std::recursive_mutex> g(s_Type[1].Lock);
    return s_Type[1].MaxFileNum;
}

uint32_t QN_PcapGetMaxFileSize(void)
{
    std::lock_guard<std::recursive_mutex> g(s_Type[1].Lock);
    return s_Type[1].MaxFileSize >> 20;
}

void QN_PcapPktTimerFn(void) {}

void QN_PcapStreamQuerySet(QN_PCAP_STREAM_QUERY_FUNC Func)
{
    s_StreamQuery.store(Func, std::memory_order_release);
}

void QN_PcapLogDpPacket(const QN_OPAQUE_PACKET *Pkt, uint32_t Side, uint32_t Direction)
{
    PcapType &t = s_Type[1];
    if (!s_ModFlag.load(std::memory_order_relaxed) || Side > 1 || Pkt == nullptr ||
        t.Enabled.load(std::memory_order_relaxed) == 0 || t.Fd[Side].load(std::memory_order_relaxed) < 0)
        return;
    const QN_ENV_PACKET &env = Pkt->EnvPacket;
    uint32_t pktLen = env.DataLen;
    bool stream = Side == 1 && (env.EnvFlags & QN_ENV_PACKET_FLAG_STREAM) != 0;
    uint32_t synth = stream ? kSynthHdr : 0;
    uint32_t len = pktLen + synth;
    uint32_t snap = __atomic_load_n(&t.SnapLen, __ATOMIC_RELAXED);
    uint32_t cap = len < snap ? len : snap;
    // A record must fit its 16-bit element length: cut the captured part to fit.
    if (cap + kRecHdr + kEthHdr > 65535)
        cap = 65535 - kRecHdr - kEthHdr;
    if (cap < synth)
        synth = cap; // a snap length shorter than the synthetic header cuts it
    Element *e = NewElement(1, static_cast<uint8_t>(Side), cap + kRecHdr + kEthHdr);
    if (e == nullptr)
        return;
    uint8_t *p = e->Data;
    PutTime(p, cap + kEthHdr, len + kEthHdr);
    p += kRecHdr;
    memset(p, 0, kEthHdr);
    if (stream)
        memcpy(p, Direction == 1 ? "OUT" : "IN", Direction == 1 ? 3 : 2);
    const uint8_t *data = env.Data;
    bool v6 = !stream && pktLen > 0 && (data[0] >> 4) == 6;
    p[12] = v6 ? 0x86 : 0x08;
    p[13] = v6 ? 0xDD : 0x00;
    p += kEthHdr;
    if (synth > 0) {
        uint8_t h[kSynthHdr] = {};
        uint16_t tot = static_cast<uint16_t>(len), udp = static_cast<uint16_t>(pktLen + 8);
        h[0] = 0x45;
        h[2] = static_cast<uint8_t>(tot >> 8);
        h[3] = static_cast<uint8_t>(tot);
        h[6] = 0x40;
        h[8] = 255;
        h[9] = 17;
        h[15] = env.StreamId;
        h[19] = env.StreamId;
        h[20] = h[22] = 0xC0; // ports 49152
        h[24] = static_cast<uint8_t>(udp >> 8);
        h[25] = static_cast<uint8_t>(udp);
        memcpy(p, h, synth);
        p += synth;
    }
    if (cap > synth)
        memcpy(p, data, cap - synth);
    Queue(e);
}

void QN_PcapLogMalformPacket(uint8_t Code, const QN_OPAQUE_PACKET *Pkt)
{
    (void)Code;
    PcapType &t = s_Type[0];
    if (!s_ModFlag.load(std::memory_order_relaxed) || Pkt == nullptr ||
        t.Enabled.load(std::memory_order_relaxed) == 0 || t.Fd[0].load(std::memory_order_relaxed) < 0)
        return;
    const QN_ENV_PACKET &env = Pkt->EnvPacket;
    const uint8_t *l3 = env.Buf + env.L3Offset;
    if (env.Tail < l3)
        return;
    uint32_t d = static_cast<uint32_t>(env.Tail - l3);
    uint32_t cap = d + kRecHdr + kEthHdr > 65535 ? 65535 - kRecHdr - kEthHdr : d;
    Element *e = NewElement(0, 0, cap + kRecHdr + kEthHdr);
    if (e == nullptr)
        return;
    PutTime(e->Data, cap + kEthHdr, d + kEthHdr);
    uint8_t *eth = e->Data + kRecHdr;
    memset(eth, 0, kEthHdr);
    bool v6 = d > 0 && (l3[0] >> 4) == 6;
    eth[12] = v6 ? 0x86 : 0x08;
    eth[13] = v6 ? 0xDD : 0x00;
    memcpy(eth + kEthHdr, l3, cap);
    Queue(e);
}
