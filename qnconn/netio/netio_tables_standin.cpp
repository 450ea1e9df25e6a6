// The NetIo tables in their least form until the interface, LAN and WAN tables are built: the
// default configuration alone (interface "mobile" with MTU 1500 and no address, LAN 1, WAN 1 on
// it with shaper 0), no capture, no IP filter, no virtual address.
#include "qnconn/netio/netio_tables.h"

#include <errno.h>

#include <atomic>

namespace {

constexpr uint16_t kDefaultMtu = 1500;

// 1 while the default configuration exists. The existence, MTU and id queries all read this one
// flag, so interface, LAN and WAN appear and vanish together.
std::atomic<int> s_DefaultConf{0};

struct LanCounters {
    std::atomic<uint64_t> PktsIn{0}, PktsOut{0}, BytesIn{0}, BytesOut{0};
};
// Totals of LAN 1. Relaxed order is enough because no other data is published through them, but a
// reader may see a packet counted before its bytes are. Deleting the default configuration does
// not reset them.
LanCounters s_Lan1;

} // namespace

int QN_IfTblInit(void)
{
    return 0;
}
void QN_IfTblRelease(void) {}
int QN_LanTblInit(void)
{
    return 0;
}
void QN_LanTblRelease(void) {}
int QN_WanTblInit(void)
{
    return 0;
}
void QN_WanTblRelease(void) {}

int QN_NetIoDefaultConfAdd(void)
{
    s_DefaultConf.store(1, std::memory_order_release);
    return 0;
}

void QN_NetIoDefaultConfDel(void)
{
    s_DefaultConf.store(0, std::memory_order_release);
}

int QN_NetIoConfigInit(void)
{
    return 0;
}
void QN_NetIoConfigExit(void) {}
int QN_NetIoPcapDirInit(void)
{
    return 0;
}
void QN_NetIoPcapDirRelease(void) {}

int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length)
{
    // Only the form of the arguments is checked; the root is not stored, as nothing is captured
    // here.
    if (Root == nullptr || Length == 0 || Length > 512)
        return -EINVAL;
    return 0;
}

void QN_PcapLogDpPacket(const QN_OPAQUE_PACKET *Pkt, uint32_t Side, uint32_t Direction)
{
    (void)Pkt;
    (void)Side;
    (void)Direction;
}

int QN_NetIoIpFilterInit(void)
{
    return 0;
}
int QN_NetIoIpFilterRelease(void)
{
    return 0;
}
int QN_NetIoVirtualIpInit(void)
{
    return 0;
}
void QN_NetIoVirtualIpExit(void) {}

int QN_WanIsExist(uint8_t WanId)
{
    return WanId == 1 && s_DefaultConf.load(std::memory_order_acquire) != 0;
}

int QN_LanIsExist(uint16_t LanId)
{
    return LanId == 1 && s_DefaultConf.load(std::memory_order_acquire) != 0;
}

void QN_LanIncInStats(uint16_t LanId, uint32_t Bytes)
{
    // The test is on the id alone, so LAN 1 is counted even while the default configuration is
    // absent.
    if (LanId != 1)
        return;
    s_Lan1.PktsIn.fetch_add(1, std::memory_order_relaxed);
    s_Lan1.BytesIn.fetch_add(Bytes, std::memory_order_relaxed);
}

void QN_LanIncOutStats(uint16_t LanId, uint32_t Bytes)
{
    if (LanId != 1)
        return;
    s_Lan1.PktsOut.fetch_add(1, std::memory_order_relaxed);
    s_Lan1.BytesOut.fetch_add(Bytes, std::memory_order_relaxed);
}

int QN_NetIoGetIfMtu(uint32_t IfId, uint16_t *Mtu)
{
    if (Mtu == nullptr)
        return -EINVAL;
    // *Mtu is written on success only, so on -ENOENT the caller keeps its own value.
    if (IfId != 1 || s_DefaultConf.load(std::memory_order_acquire) == 0)
        return -ENOENT;
    *Mtu = kDefaultMtu;
    return 0;
}

int QN_IfIsLocalIp(uint8_t IpType, const void *Addr)
{
    (void)IpType;
    (void)Addr;
    // The one interface has no address, so no address can be local.
    return 0;
}

int QN_LanIpQueryGetLanId(uint8_t IpType, const void *Addr, uint16_t *LanId)
{
    (void)IpType;
    (void)Addr;
    (void)LanId;
    // *LanId stays unwritten.
    return -ENOENT;
}

int QN_LanTblGetIdFromOffset(uint32_t Offset)
{
    // Gives the first id at or after Offset: 0 and 1 give 1, 2 gives -ENOENT. A walk that goes on
    // from the returned id plus 1 thus ends after one entry.
    return Offset <= 1 && s_DefaultConf.load(std::memory_order_acquire) != 0 ? 1 : -ENOENT;
}

int QN_WanTblGetIdFromOffset(uint32_t Offset)
{
    return Offset <= 1 && s_DefaultConf.load(std::memory_order_acquire) != 0 ? 1 : -ENOENT;
}
