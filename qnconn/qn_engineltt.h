// The set of engine tunnels (LTTs) that carries one tunnel connection: a TCP half for the
// connection's TCP flows and a NON-TCP half for everything else. Layout, numbering (ports, tunnel
// ids with their index byte) and the engine each tunnel lives on, and the state tests the
// connection layer uses to decide that a connection is up.
#ifndef QN_ENGINE_LTT_H
#define QN_ENGINE_LTT_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/linux-uspace/qn_lock.h"

#define QN_ERR_ENGINE_LTT_CREATE_FAILED 14004
#define QN_ERR_ENGINE_LTT_DELETE_FAILED 14005
#define QN_ERR_ENGINE_EVENT_FAILED 14006

// Entry states (bits 0-2 of an entry's Flags) and flags.
#define QN_ENG_LTT_STATE_IDLE 0u
#define QN_ENG_LTT_STATE_CREATING 1u
#define QN_ENG_LTT_STATE_CREATED 2u
#define QN_ENG_LTT_STATE_MASK 0x07u
#define QN_LTT_TUN_FLAG_MASTER 0x08u
#define QN_LTT_TUN_FLAG_RTO 0x10u
#define QN_LTT_TUN_FLAG_LONG0WIN 0x20u
#define QN_LTT_TUN_FLAG_RECOVERING 0x40u

// Set flags.
#define QN_ENG_LTT_CFG_FLAG_CREATING 0x01u
#define QN_ENG_LTT_CFG_FLAG_MAXTXMODE 0x02u
#define QN_ENG_LTT_CFG_FLAG_IPV6 0x04u

// Index byte of a tunnel id: the entry index within its half, the recreation toggle, NON-TCP.
#define QN_LTT_TID_INDEX_MASK 0x1Fu
#define QN_LTT_TID_RECREATE 0x20u
#define QN_LTT_TID_NON_TCP 0x40u
// The index byte names at most this many entries per half.
#define QN_ENG_LTT_MAX_PER_HALF 32u
// What the connection layer accepts in total.
#define QN_ENG_LTT_MAX_TOTAL 64u

typedef struct _QN_LTT_TUN_INFO {
    uint8_t EngineId;
    uint8_t Flags;
    uint16_t BackPort;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint16_t EffectiveMtu;
    uint32_t LttTid;
    uint64_t ProblemSince; // monotonic ms since Rto or Long0Win, 0 when none
} QN_LTT_TUN_INFO;

typedef struct _QN_ENG_LTT_CFG {
    QN_SPINLOCK_T Lock;
    uint8_t TcpTunNum;
    uint8_t UdpTunNum;
    uint16_t Mtu;
    uint8_t Flags;
    uint32_t LocalIp4; // network order
    uint32_t PeerIp4;
    uint8_t LocalIp6[16];
    uint8_t PeerIp6[16];
    QN_LTT_TUN_INFO Entry[]; // TcpTunNum TCP entries, then UdpTunNum NON-TCP entries
} QN_ENG_LTT_CFG;

static inline size_t QN_EngLttCfgSize(uint32_t Entries)
{
    return sizeof(QN_ENG_LTT_CFG) + Entries * sizeof(QN_LTT_TUN_INFO);
}
static inline uint32_t QN_EngLttState(const QN_LTT_TUN_INFO *Entry)
{
    return Entry->Flags & QN_ENG_LTT_STATE_MASK;
}

// Numbering of entry Index of a half from the port bases: ports, back port and tunnel id.
void _QN_EngLttNumber(uint32_t ConnId, int NonTcp, uint32_t Index, uint16_t SBase, uint16_t DBase,
                      QN_LTT_TUN_INFO *Entry);
// The engine of entry Index in a half of HalfCount entries (an EngineCount of 0 counts as 1).
uint8_t _QN_EngLttEngineOf(uint32_t ConnId, uint32_t Index, uint32_t HalfCount, uint32_t EngineCount);

// Initialises the lock and the configuration. 0, or -QN_ERR_ENGINE_LTT_CREATE_FAILED when a
// half has more entries than a tunnel id can name (the set is then left without entries).
int QN_EngLttInitCfg(uint32_t ConnId, QN_ENG_LTT_CFG *Set, int IsIpv6, uint32_t LocalIp4, uint32_t PeerIp4,
                     const uint8_t *LocalIp6, const uint8_t *PeerIp6, uint16_t SBase, uint16_t DBase, uint8_t TcpTunNum,
                     uint8_t UdpTunNum);
// The same for a caller holding the lock: the first entry, or null when refused as above.
QN_LTT_TUN_INFO *QN_EngLttUpdateCfg_NL(uint32_t ConnId, QN_ENG_LTT_CFG *Set, int IsIpv6, uint32_t LocalIp4,
                                       uint32_t PeerIp4, const uint8_t *LocalIp6, const uint8_t *PeerIp6,
                                       uint16_t SBase, uint16_t DBase, uint8_t TcpTunNum, uint8_t UdpTunNum);

int QN_EngLttIsAllUp(QN_ENG_LTT_CFG *Set);
int _QN_EngLttIsAllRto_NL(const QN_ENG_LTT_CFG *Set);
const char *QN_EngLttStateName(uint32_t State);

// The start of a connection's tunnels: every entry Creating, the master of each half created on
// its engine (nothing for a passive connection, whose tunnels the peer opens). Always 0.
int QN_EngLttCreate(QN_ENG_LTT_CFG *Set, uint32_t ConnId, uint32_t VpnId, bool Passive, uint8_t ShaperId);
// Every tunnel of the set deleted on its engine (a reset when EopReset, else at once); a null set
// does nothing. Always 0.
int QN_EngLttDelete(QN_ENG_LTT_CFG *Set, bool EopReset);
// One tunnel created on its entry's engine: 0, -QN_ERR_NOENGINE or -QN_ERR_ENGINE_LTT_CREATE_FAILED.
int _QN_LttCreate(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *Entry, uint32_t ConnId, uint32_t VpnId, uint8_t ShaperId);
// One tunnel deleted (the caller holds the set lock); the entry is Idle afterwards unless its engine
// could not be reached.
void _QN_LttDelete_NL(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *Entry, bool EopReset);

#endif
