// The tunnel connection layer's packet paths and answers as the pipeline and the flow table use
// them. Until the connection layer is built, conn_standin.cpp answers as for a table without
// connections: packets handed to a connection are dropped.
#ifndef QN_CONN_DP_H
#define QN_CONN_DP_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/opaque_packet.h"

struct _QN_RL_STATUS;

// Each takes the packet over.
int QN_ConnRx(QN_OPAQUE_PACKET *Packet);
int QN_TransConnRx(QN_OPAQUE_PACKET *Packet);
int QN_ConnTx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId, uint16_t LttIndex, uint8_t EngineId);
int QN_TransConnTx(QN_OPAQUE_PACKET *Packet, uint8_t TransConnId);
int QN_RawConnRx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId);
// Engine output toward a tunnel: into the connection of engine interface IfIndex (transmit), or
// out of it into the datapath (receive); and the transparent connections' two directions.
int QN_ConnTxCont(QN_OPAQUE_PACKET *Packet, uint32_t IfIndex);
int QN_ConnRxCont(QN_OPAQUE_PACKET *Packet, uint32_t IfIndex, uint32_t PolicyId);
int QN_TransConnRxCont(QN_OPAQUE_PACKET *Packet);
int QN_TransConnTxCont(QN_OPAQUE_PACKET *Packet);

// Sets the packet's hash index from what it carries (its MAC addresses without an IP layer, else
// its addresses and ports, the tunnel information cleared) so that both directions of a flow out
// of a tunnel meet the same engine tunnel. Always 0.
int QN_ConnPktHash(QN_OPAQUE_PACKET *Packet);

// The WAN a connection uses; -1 for an unknown id.
int QN_ConnWanIdGet(uint32_t ConnId);
bool QN_ConnIsL2Conn(uint32_t ConnId);
int QN_ConnIsRawConn(uint32_t ConnId);
uint32_t QN_ConnRawCntGet(void);
// 0 with the engine tunnel index and engine; QN_ERR_NO_QNCONN without the connection.
int QN_ConnGetLttIndexAndEngineIdByHashIdx(uint32_t ConnId, uint32_t HashIdx, uint8_t Acce, uint16_t *LttIndex,
                                           uint8_t *EngineId);
bool QN_ConnHasRateLimit(uint32_t ConnId);
int QN_ConnGetDistRatelimit(uint32_t CustomerId, uint32_t ConnId, uint8_t Outbound, struct _QN_RL_STATUS *Status);

// Module starts and stops (the datapath's module start-up runs them): the tunnel connection
// layer and its crypto (the VPN table's are in qnconn/conn/qn_dp_vpn.h).
int QN_ConnCryptoModInit(void);
// The crypto-card global argument (global argument 47: 1 selects a hardware card), stored as
// given; the crypto module start reads it once.
extern std::atomic<uint32_t> g_CryptCard;
void QN_ConnCryptoModExit(void);
int QN_ConnInit(uint32_t LowMem);
void QN_ConnExit(void);

// Tunables of the connection layer that the global arguments set and its texts print; read
// without locks by the packet, timer and IMC threads.
extern std::atomic<uint16_t> g_TransConnPort;
extern std::atomic<uint8_t> g_ConDefaultKeepaliveInterval;
extern std::atomic<uint8_t> g_ConDefaultKeepaliveTimeout;
extern std::atomic<uint8_t> g_ConLinkKeepaliveInterval;
extern std::atomic<uint8_t> g_ConLinkKeepaliveTimeout;
// The link keep-alive defaults, each set alone into its part of the bound of
// tessel/include/dpconf/qn_link_keepalive.h (a value outside is moved to the nearest inside,
// with a line that says so), and taken as a pair that fits the whole bound.
void QN_ConnLinkKeepaliveIntervalSet(uint32_t Value);
void QN_ConnLinkKeepaliveTimeoutSet(uint32_t Value);
void QN_ConnLinkKeepaliveDefaults(uint8_t *Interval, uint8_t *Timeout);
extern std::atomic<uint32_t> g_ConMaxDelayBottom;
extern std::atomic<uint32_t> g_DFOffThreshold;
extern std::atomic<uint32_t> g_NetIoShrinkPkt;
extern std::atomic<uint8_t> g_OrchConnected;
extern std::atomic<uint32_t> g_HostId;
extern std::atomic<uint8_t> g_ConDefaultProbeTimeout;
extern std::atomic<uint16_t> g_GtpUPort;
// The connection layer's second tick: advanced once a second by its 100 ms timer, wrapping
// from 255 to 0.
extern std::atomic<uint8_t> g_ConnSecondTicks;
// The same seconds counted in 32 bits, advanced with the tick: it does not come round within a
// link's life, so that what is kept for a second is never taken 256 s later.
extern std::atomic<uint32_t> g_ConnSeconds;
// Milliseconds the 100 ms tick spent over the last second's ten runs; the CPU id it ran on,
// cleared each second.
extern std::atomic<uint16_t> g_Per100MsTimerCpuConsumeMsPer10S;
extern std::atomic<uint16_t> g_Per100MsTimerCpuId;
// The current net id.
void QN_ConnNetIdSet(uint8_t NetId);
uint8_t QN_ConnNetIdGet(void);
// Age of label-switch entries: 0 or a negative code.
int QN_LswSetAgeTimeOutSec(uint32_t Secs);
uint32_t QN_LswGetAgeTimeOutSec(void);
#endif
