// The NetIo tables (interfaces, LANs, WANs), their default configuration, the NETIO handlers,
// the capture, the IP filter and the virtual address, as packet I/O uses them.
#ifndef QN_NETIO_TABLES_H
#define QN_NETIO_TABLES_H

#include <stdint.h>

#include "qnconn/netio/qn_netio_query.h"
#include "tessel/common/opaque_packet.h"

#define QN_NETIO_TBL_SIZE 128 // slot 0 unused: ids 1 to 127

int QN_IfTblInit(void);
void QN_IfTblRelease(void);
int QN_LanTblInit(void);
void QN_LanTblRelease(void);
int QN_WanTblInit(void);
void QN_WanTblRelease(void);
// Shaper 0, the interface "mobile", LAN 1 and WAN 1. 0 or negative.
int QN_NetIoDefaultConfAdd(void);
void QN_NetIoDefaultConfDel(void);
int QN_NetIoConfigInit(void);
void QN_NetIoConfigExit(void);
int QN_NetIoPcapDirInit(void);
void QN_NetIoPcapDirRelease(void);
// -22 for a missing text, a length of 0 or above 512; else 0.
int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length);
// Records a packet in the LAN (side 0) or WAN (side 1) capture, direction 0 received, 1 sent.
void QN_PcapLogDpPacket(const QN_OPAQUE_PACKET *Pkt, uint32_t Side, uint32_t Direction);
int QN_NetIoIpFilterInit(void);
int QN_NetIoIpFilterRelease(void);
int QN_NetIoVirtualIpInit(void);
void QN_NetIoVirtualIpExit(void);

// Packet-path reads; lock-free.
int QN_WanIsExist(uint8_t WanId);
int QN_LanIsExist(uint16_t LanId);
void QN_LanIncInStats(uint16_t LanId, uint32_t Bytes);
void QN_LanIncOutStats(uint16_t LanId, uint32_t Bytes);
// 0 with the MTU of interface IfId, or negative.
int QN_NetIoGetIfMtu(uint32_t IfId, uint16_t *Mtu);
// Addr: 4 bytes (IpType 0, network order) or 16 bytes (IpType 1).
int QN_IfIsLocalIp(uint8_t IpType, const void *Addr);
// 0 with the id of the LAN whose ranges hold Addr, or -2.
int QN_LanIpQueryGetLanId(uint8_t IpType, const void *Addr, uint16_t *LanId);
// The id of the first LAN (WAN) in use at or after table slot Offset, or -2.
int QN_LanTblGetIdFromOffset(uint32_t Offset);
int QN_WanTblGetIdFromOffset(uint32_t Offset);

#endif
