#include "tessel/common/opaque_packet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"

namespace {

struct SrcCounters {
    std::atomic<uint64_t> Alloc{0};
    std::atomic<uint64_t> Free{0};
    std::atomic<uint64_t> DpUsed{0};
};

const char sg_OpaquePacketSrcDesc[QN_OPAQUE_PACKET_SRC_CNT][32] = {
    "Others",
    "Engine",
    "Engine Copy",
    "DupConn Copy",
    "Reass Copy",
    "Ltt event Copy",
    "Drv Rx",
    "Local Tx",
    "Sec Policy Rst",
    "Conn Keepalive",
    "Conn SimUser Keepalive",
    "Conn Probe",
    "Ike Msg",
    "Link Ctrl",
};

SrcCounters sg_OpaquePacketUsage[QN_OPAQUE_PACKET_SRC_CNT];
std::atomic<int32_t> s_OpaquePktMemPoolId{-1};
std::atomic<uint32_t> s_OpaquePktIpId{0};

bool Counted(uint32_t Src)
{
    return Src < QN_OPAQUE_PACKET_SRC_CNT;
}

const char kPacketPoolName[] = "QNPacket";
const char kPacketMemName[] = "qnpacket";

// Recycled received packets: descriptors with their link-sized buffer. Each thread keeps a small
// stack of its own; a thread that frees more than it allocates (the processor emitting what the
// poll thread received) passes half of its stack to a shared depot, from which an allocating
// thread refills its own, so the shared lock is taken once per batch. Packets beyond the depot's
// bound go back to the system.
constexpr size_t kMagazineSize = 64;
constexpr size_t kMagazineBatch = 32;
constexpr size_t kDepotMax = 4096;

struct PktDepot {
    std::mutex Lock;
    std::vector<QN_OPAQUE_PACKET *> Pkts;
};

PktDepot &Depot(void)
{
    static PktDepot *d = new PktDepot; // never destroyed: threads may end after static destruction
    return *d;
}

void SystemFree(QN_OPAQUE_PACKET *Pkt);

struct PktMagazine {
    QN_OPAQUE_PACKET *Pkts[kMagazineSize];
    size_t Num = 0;
    // A thread that ends leaves its packets to the depot.
    ~PktMagazine() { Flush(Num); }
    // Moves Count packets from the top of the stack to the depot, or to the system beyond its bound.
    void Flush(size_t Count)
    {
        PktDepot &d = Depot();
        std::lock_guard<std::mutex> g(d.Lock);
        for (; Count > 0 && Num > 0; Count--) {
            QN_OPAQUE_PACKET *p = Pkts[--Num];
            if (d.Pkts.size() < kDepotMax)
                d.Pkts.push_back(p);
            else
                SystemFree(p);
        }
    }
};

thread_local PktMagazine t_PktMagazine;

// A recycled descriptor, still holding its buffer, or nullptr.
QN_OPAQUE_PACKET *RecycledGet(void)
{
    PktMagazine &m = t_PktMagazine;
    if (m.Num == 0) {
        PktDepot &d = Depot();
        std::lock_guard<std::mutex> g(d.Lock);
        while (m.Num < kMagazineBatch && !d.Pkts.empty()) {
            m.Pkts[m.Num++] = d.Pkts.back();
            d.Pkts.pop_back();
        }
    }
    return m.Num > 0 ? m.Pkts[--m.Num] : nullptr;
}

void RecycledPut(QN_OPAQUE_PACKET *Pkt)
{
    PktMagazine &m = t_PktMagazine;
    if (m.Num == kMagazineSize)
        m.Flush(kMagazineBatch);
    m.Pkts[m.Num++] = Pkt;
}

// Gives every packet of the depot and of the calling thread back to the system.
void RecycledDrain(void)
{
    t_PktMagazine.Flush(kMagazineSize);
    PktDepot &d = Depot();
    std::lock_guard<std::mutex> g(d.Lock);
    for (QN_OPAQUE_PACKET *p : d.Pkts)
        SystemFree(p);
    d.Pkts.clear();
    d.Pkts.shrink_to_fit();
}

} // namespace

std::atomic<int32_t> g_PlatformPacketMemModId{-1};

QN_ERR_T QN_PlatformOpaquePacketMemInit(void)
{
    int id = QN_MemModRegister(kPacketMemName, sizeof(kPacketMemName) - 1);
    if (id < 0) {
        QN_FileLog("<QNLog:Error:failed to register dispatch memory!\n");
        return id;
    }
    g_PlatformPacketMemModId.store(id);
    return 0;
}

void QN_PlatformOpaquePacketMemRelease(void)
{
    int32_t id = g_PlatformPacketMemModId.exchange(-1);
    if (id >= 0)
        QN_MemModUnRegister(id);
}

void QN_PlatformOpaquePacketInit(uint8_t *Buf, QN_ENV_PACKET *EnvPkt)
{
    EnvPkt->L2Offset = 0;
    EnvPkt->L3Offset = 0;
    EnvPkt->L4Offset = 0;
    EnvPkt->DataLen = 0;
    EnvPkt->EnvFlags &= (uint16_t)~QN_ENV_PACKET_FLAG_POOLED_BUF;
    EnvPkt->Buf = Buf;
    EnvPkt->Data = Buf;
    EnvPkt->Tail = Buf;
}

namespace {

QN_ERR_T BufAlloc(QN_ENV_PACKET *EnvPkt, uint32_t Size, bool Zero)
{
    if (EnvPkt == nullptr)
        return -EINVAL;
    if (Size > UINT16_MAX)
        return -EOVERFLOW;
    auto *buf = (uint8_t *)QN_MemAlloc_NoTrace(g_PlatformPacketMemModId.load(), Size, Zero ? QN_MEM_FLAG_ZERO : 0);
    if (buf == nullptr)
        return -ENOMEM;
    EnvPkt->BufSize = (uint16_t)Size;
    QN_PlatformOpaquePacketInit(buf, EnvPkt);
    return 0;
}

QN_OPAQUE_PACKET *AllocWithBuf(uint32_t Size, uint32_t Src, bool Zero)
{
    if (Size > UINT16_MAX)
        return nullptr;
    QN_OPAQUE_PACKET *pkt = _QN_OpaquePacketAlloc(Src);
    if (pkt == nullptr)
        return nullptr;
    if (BufAlloc(&pkt->EnvPacket, Size, Zero) != 0) {
        QN_OpaquePacketDestory(pkt);
        return nullptr;
    }
    return pkt;
}

} // namespace

QN_ERR_T QN_PlatformOpaquePacketBufAlloc(QN_ENV_PACKET *EnvPkt, uint32_t Size)
{
    return BufAlloc(EnvPkt, Size, true);
}

QN_ERR_T QN_PlatformOpaquePacketRawBufAlloc(QN_ENV_PACKET *EnvPkt, uint32_t Size)
{
    return BufAlloc(EnvPkt, Size, false);
}

void QN_PlatformOpaquePacketBufFree(uint8_t *Buf)
{
    int32_t id = g_PlatformPacketMemModId.load();
    if (id < 0) {
        if (Buf != nullptr)
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR,
                   "Packet memory module id error. it may lead to memory leak.");
        return;
    }
    if (Buf != nullptr)
        QN_MemFree_NoTrace(id, Buf);
}

QN_ERR_T QN_PlatformOpaquePacketCopy(QN_ENV_PACKET *DstEnvPkt, const QN_ENV_PACKET *SrcEnvPkt)
{
    if (DstEnvPkt == nullptr || SrcEnvPkt == nullptr || SrcEnvPkt->Buf == nullptr)
        return -EINVAL;
    auto *buf = (uint8_t *)QN_MemAlloc_NoTrace(g_PlatformPacketMemModId.load(), SrcEnvPkt->BufSize, 0);
    *DstEnvPkt = *SrcEnvPkt;
    if (buf == nullptr) {
        DstEnvPkt->Buf = DstEnvPkt->Data = DstEnvPkt->Tail = nullptr;
        return -ENOMEM;
    }
    memcpy(buf, SrcEnvPkt->Buf, SrcEnvPkt->BufSize);
    DstEnvPkt->Buf = buf;
    DstEnvPkt->Data = buf + (SrcEnvPkt->Data - SrcEnvPkt->Buf);
    DstEnvPkt->Tail = buf + (SrcEnvPkt->Tail - SrcEnvPkt->Buf);
    return 0;
}

uint32_t QN_PlatformOpaquePacketHeadRoom(const QN_ENV_PACKET *EnvPkt)
{
    return (uint32_t)(EnvPkt->Data - EnvPkt->Buf);
}

QN_ERR_T QN_PlatformOpaquePacketExpandTailRoom(QN_ENV_PACKET *EnvPkt, uint32_t ExpandTailRoom)
{
    if (EnvPkt == nullptr || EnvPkt->Buf == nullptr)
        return -EINVAL;
    // BufSize is 16 bits wide: a buffer that would not fit it is refused, never wrapped.
    uint64_t newSize = (uint64_t)EnvPkt->BufSize + ExpandTailRoom;
    if (newSize > UINT16_MAX)
        return -EOVERFLOW;
    auto *buf = (uint8_t *)QN_MemZeroAlloc_NoTrace(g_PlatformPacketMemModId.load(), newSize, 0);
    if (buf == nullptr)
        return -ENOMEM;
    memcpy(buf, EnvPkt->Buf, EnvPkt->BufSize);
    uint8_t *old = EnvPkt->Buf;
    EnvPkt->Data = buf + (EnvPkt->Data - old);
    EnvPkt->Tail = buf + (EnvPkt->Tail - old);
    EnvPkt->Buf = buf;
    EnvPkt->BufSize = (uint16_t)newSize;
    EnvPkt->EnvFlags &= (uint16_t)~QN_ENV_PACKET_FLAG_POOLED_BUF;
    QN_PlatformOpaquePacketBufFree(old);
    return 0;
}

QN_ERR_T QN_PlatformOpaquePacketHeadRoomCheckAndExpand(QN_ENV_PACKET *EnvPkt, int MiniHeadRoom)
{
    if (EnvPkt == nullptr || EnvPkt->Buf == nullptr)
        return -EINVAL;
    int64_t headRoom = EnvPkt->Data - EnvPkt->Buf;
    if (headRoom >= MiniHeadRoom)
        return 0;
    // Rounded up to 16 bytes so that repeated small pushes do not reallocate each time.
    int64_t growth = (MiniHeadRoom - headRoom + 15) & ~(int64_t)15;
    uint32_t maxOffset = EnvPkt->L2Offset;
    if (EnvPkt->L3Offset > maxOffset)
        maxOffset = EnvPkt->L3Offset;
    if (EnvPkt->L4Offset > maxOffset)
        maxOffset = EnvPkt->L4Offset;
    if (EnvPkt->BufSize + growth > UINT16_MAX || maxOffset + growth > UINT16_MAX)
        return -EOVERFLOW;
    uint32_t newSize = (uint32_t)(EnvPkt->BufSize + growth);
    auto *buf = (uint8_t *)QN_MemZeroAlloc_NoTrace(g_PlatformPacketMemModId.load(), newSize, 0);
    if (buf == nullptr)
        return -ENOMEM;
    memcpy(buf + growth, EnvPkt->Buf, EnvPkt->BufSize);
    uint8_t *old = EnvPkt->Buf;
    EnvPkt->Data = buf + growth + (EnvPkt->Data - old);
    EnvPkt->Tail = buf + growth + (EnvPkt->Tail - old);
    EnvPkt->Buf = buf;
    EnvPkt->EnvFlags &= (uint16_t)~QN_ENV_PACKET_FLAG_POOLED_BUF;
    EnvPkt->L2Offset = (uint16_t)(EnvPkt->L2Offset + growth);
    EnvPkt->L3Offset = (uint16_t)(EnvPkt->L3Offset + growth);
    EnvPkt->L4Offset = (uint16_t)(EnvPkt->L4Offset + growth);
    EnvPkt->BufSize = (uint16_t)newSize;
    QN_PlatformOpaquePacketBufFree(old);
    return 0;
}

QN_ERR_T QN_PlatformOpaquePacketCloneSharedCheck(const QN_ENV_PACKET *)
{
    return 0; // buffers are never shared
}

QN_ERR_T QN_OpaquePacketCacheInit(void)
{
    if (s_OpaquePktMemPoolId.load() >= 0)
        return -EMFILE;
    QN_ERR_T ret = QN_PlatformOpaquePacketMemInit();
    if (ret < 0)
        return ret;
    int id = QN_MemPoolCreate(kPacketPoolName, sizeof(kPacketPoolName) - 1, sizeof(QN_OPAQUE_PACKET), 10, 1);
    if (id < 0) {
        QN_PlatformOpaquePacketMemRelease();
        return -ENOMEM;
    }
    for (auto &c : sg_OpaquePacketUsage) {
        c.Alloc.store(0);
        c.Free.store(0);
        c.DpUsed.store(0);
    }
    s_OpaquePktMemPoolId.store(id);
    return 0;
}

void QN_OpaquePacketCacheRelease(void)
{
    for (uint32_t i = 0; i < QN_OPAQUE_PACKET_SRC_CNT; i++) {
        const SrcCounters &c = sg_OpaquePacketUsage[i];
        uint64_t alloc = c.Alloc.load(), freed = c.Free.load();
        if (alloc != freed)
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "PktOwner(%s) Alloc(%lu) NOT equal Free(%lu)! DP-Used(%lu).",
                   sg_OpaquePacketSrcDesc[i], (unsigned long)alloc, (unsigned long)freed,
                   (unsigned long)c.DpUsed.load());
    }
    RecycledDrain(); // while the pool and the buffers' module are still there
    int32_t id = s_OpaquePktMemPoolId.exchange(-1);
    if (id >= 0)
        QN_MemPoolDestroy(id);
    QN_PlatformOpaquePacketMemRelease();
}

namespace {

// Counts a descriptor handed out under Src.
QN_OPAQUE_PACKET *CountAlloc(QN_OPAQUE_PACKET *Pkt, uint32_t Src)
{
    Pkt->Src = (uint8_t)(Src & QN_OPAQUE_PACKET_SRC_MASK);
    if (Counted(Src)) {
        sg_OpaquePacketUsage[Src].Alloc.fetch_add(1);
        if (Src == QN_OPAQUE_PACKET_SRC_DRV_RX) {
            sg_OpaquePacketUsage[Src].DpUsed.fetch_add(1);
            Pkt->Src |= QN_OPAQUE_PACKET_SRC_DP_USED;
        }
    }
    return Pkt;
}

void SystemFree(QN_OPAQUE_PACKET *Pkt)
{
    QN_PlatformOpaquePacketBufFree(Pkt->EnvPacket.Buf);
    QN_MemPoolFree(s_OpaquePktMemPoolId.load(), Pkt);
}

} // namespace

QN_OPAQUE_PACKET *_QN_OpaquePacketAlloc(uint32_t Src)
{
    int32_t id = s_OpaquePktMemPoolId.load();
    if (id < 0)
        return nullptr;
    auto *pkt = (QN_OPAQUE_PACKET *)QN_MemPoolZeroAlloc(id);
    if (pkt == nullptr)
        return nullptr;
    return CountAlloc(pkt, Src);
}

QN_OPAQUE_PACKET *QN_OpaquePacketAllocWithBuf(uint32_t Size, uint32_t Src)
{
    return AllocWithBuf(Size, Src, true);
}

QN_OPAQUE_PACKET *QN_OpaquePacketAllocWithRawBuf(uint32_t Size, uint32_t Src)
{
    if (Size > QN_PACKET_POOLED_BUF_SIZE)
        return AllocWithBuf(Size, Src, false);
    if (s_OpaquePktMemPoolId.load() < 0)
        return nullptr;
    QN_OPAQUE_PACKET *pkt = RecycledGet();
    uint8_t *buf;
    if (pkt != nullptr) {
        buf = pkt->EnvPacket.Buf;
        memset(pkt, 0, sizeof(*pkt));
        CountAlloc(pkt, Src);
    } else {
        pkt = _QN_OpaquePacketAlloc(Src);
        if (pkt == nullptr)
            return nullptr;
        buf = (uint8_t *)QN_MemAlloc_NoTrace(g_PlatformPacketMemModId.load(), QN_PACKET_POOLED_BUF_SIZE, 0);
        if (buf == nullptr) {
            QN_OpaquePacketDestory(pkt);
            return nullptr;
        }
    }
    pkt->EnvPacket.BufSize = QN_PACKET_POOLED_BUF_SIZE;
    QN_PlatformOpaquePacketInit(buf, &pkt->EnvPacket);
    pkt->EnvPacket.EnvFlags |= QN_ENV_PACKET_FLAG_POOLED_BUF;
    return pkt;
}

void QN_OpaquePacketDestory(QN_OPAQUE_PACKET *OpaPkt)
{
    if (OpaPkt == nullptr)
        return;
    uint32_t src = OpaPkt->Src & QN_OPAQUE_PACKET_SRC_MASK;
    if (OpaPkt->Src & QN_OPAQUE_PACKET_SRC_DP_USED) {
        OpaPkt->Src = (uint8_t)src;
        QN_OpaquePacketDpUsedDec(src);
    }
    if (Counted(src))
        sg_OpaquePacketUsage[src].Free.fetch_add(1);
    const QN_ENV_PACKET &e = OpaPkt->EnvPacket;
    if (e.Buf != nullptr && (e.EnvFlags & QN_ENV_PACKET_FLAG_POOLED_BUF) && e.BufSize == QN_PACKET_POOLED_BUF_SIZE) {
        RecycledPut(OpaPkt); // kept whole, with its buffer
        return;
    }
    if (e.Buf != nullptr)
        QN_PlatformOpaquePacketBufFree(e.Buf);
    QN_MemPoolFree(s_OpaquePktMemPoolId.load(), OpaPkt);
}

void QN_OpaquePacketDestoryOnly(QN_OPAQUE_PACKET *OpaPkt)
{
    if (OpaPkt == nullptr)
        return;
    if (OpaPkt->EnvPacket.Buf != nullptr)
        memset(OpaPkt->EnvPacket.Buf, 0, OpaPkt->EnvPacket.BufSize);
    QN_OpaquePacketDestory(OpaPkt);
}

QN_OPAQUE_PACKET *QN_OpaquePacketCopy(const QN_OPAQUE_PACKET *OpaPkt, uint32_t Src)
{
    if (OpaPkt == nullptr)
        return nullptr;
    QN_OPAQUE_PACKET *copy = _QN_OpaquePacketAlloc(Src);
    if (copy == nullptr)
        return nullptr;
    // The copy keeps the source byte it was counted under at allocation.
    uint8_t countedSrc = copy->Src;
    *copy = *OpaPkt;
    copy->Src = countedSrc;
    memset(&copy->EnvPacket, 0, sizeof(copy->EnvPacket));
    if (OpaPkt->EnvPacket.Buf != nullptr && QN_PlatformOpaquePacketCopy(&copy->EnvPacket, &OpaPkt->EnvPacket) != 0) {
        QN_OpaquePacketDestoryOnly(copy);
        return nullptr;
    }
    return copy;
}

QN_OPAQUE_PACKET *QN_OpaquePacketMorph(QN_OPAQUE_PACKET *DstPkt, const QN_OPAQUE_PACKET *SrcPkt)
{
    if (DstPkt == nullptr || SrcPkt == nullptr)
        return nullptr;
    if (DstPkt == SrcPkt)
        return DstPkt;
    QN_ENV_PACKET view;
    memset(&view, 0, sizeof(view));
    if (SrcPkt->EnvPacket.Buf != nullptr && QN_PlatformOpaquePacketCopy(&view, &SrcPkt->EnvPacket) != 0)
        return nullptr; // DstPkt is left as it was
    // DstPkt keeps its own source byte (the allocation and the held mark it is counted under)
    // and gives up its old buffer, which nothing else refers to any more.
    uint8_t ownSrc = DstPkt->Src;
    uint8_t *oldBuf = DstPkt->EnvPacket.Buf;
    *DstPkt = *SrcPkt;
    DstPkt->Src = ownSrc;
    DstPkt->EnvPacket = view;
    QN_PlatformOpaquePacketBufFree(oldBuf);
    return DstPkt;
}

QN_OPAQUE_PACKET *QN_BufToOpaquePacket(uint8_t *Buf, QN_OPAQUE_PACKET *OpaPkt, uint32_t Src)
{
    if (OpaPkt == nullptr) {
        OpaPkt = _QN_OpaquePacketAlloc(Src);
        if (OpaPkt == nullptr)
            return nullptr;
    }
    QN_PlatformOpaquePacketInit(Buf, &OpaPkt->EnvPacket);
    return OpaPkt;
}

void QN_OpaquePacketDpUsedInc(uint32_t Src)
{
    if (Counted(Src))
        sg_OpaquePacketUsage[Src].DpUsed.fetch_add(1);
}

void QN_OpaquePacketDpUsedDec(uint32_t Src)
{
    if (Counted(Src))
        sg_OpaquePacketUsage[Src].DpUsed.fetch_sub(1);
}

void QN_GetOpaquePacketUsage(QN_OPAQUE_PACKET_USAGE *Usage)
{
    if (Usage == nullptr)
        return;
    for (uint32_t i = 0; i < QN_OPAQUE_PACKET_SRC_CNT; i++) {
        memcpy(Usage->Src[i].Desc, sg_OpaquePacketSrcDesc[i], sizeof(Usage->Src[i].Desc));
        Usage->Src[i].AllocCnt = sg_OpaquePacketUsage[i].Alloc.load();
        Usage->Src[i].FreeCnt = sg_OpaquePacketUsage[i].Free.load();
        Usage->Src[i].DpUsedCnt = sg_OpaquePacketUsage[i].DpUsed.load();
    }
}

uint16_t QN_OpaquePacketIpSelectIdent(void)
{
    uint32_t id = s_OpaquePktIpId.fetch_add(1) + 1;
    return htons((uint16_t)id);
}
