// The set of engine tunnels (LTTs) of a tunnel connection as the connection keeps it: its TCP
// and NON-TCP halves with their ports, tunnel ids and engines, and each tunnel's state. The
// engine-side operations on it are in qnconn/qn_engineltt.h.
#ifndef QN_CONN_LTT_CFG_H
#define QN_CONN_LTT_CFG_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"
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

// Numbering of a whole set from the port bases (done in qnconn/qn_engineltt.cpp); initialises the
// lock too. 0, or -QN_ERR_ENGINE_LTT_CREATE_FAILED when a half has more entries than a tunnel id
// can name (the set is then left without entries).
int QN_EngLttInitCfg(uint32_t ConnId, QN_ENG_LTT_CFG *Set, int IsIpv6, uint32_t LocalIp4, uint32_t PeerIp4,
                     const uint8_t *LocalIp6, const uint8_t *PeerIp6, uint16_t SBase, uint16_t DBase, uint8_t TcpTunNum,
                     uint8_t UdpTunNum);
// The same for a caller holding the lock: the first entry, or null when refused as above.
QN_LTT_TUN_INFO *QN_EngLttUpdateCfg_NL(uint32_t ConnId, QN_ENG_LTT_CFG *Set, int IsIpv6, uint32_t LocalIp4,
                                       uint32_t PeerIp4, const uint8_t *LocalIp6, const uint8_t *PeerIp6,
                                       uint16_t SBase, uint16_t DBase, uint8_t TcpTunNum, uint8_t UdpTunNum);

// What the engine-tunnel events remember of a connection's tunnels (the events' own thread alone
// reads and writes it): a congestion reported and not yet over, and when each notice sent at most
// once a second last went. It lives and dies with the connection.
#define QN_CONN_LTT_NOTICE_KINDS 5
typedef struct _QN_CONN_LTT_MARKS {
    uint64_t LastNotice[QN_CONN_LTT_NOTICE_KINDS];
    bool SlaCongested;
} QN_CONN_LTT_MARKS;

// Per-tunnel counters the connection keeps beside its set, kept by the thread that handles the
// tunnel's packets; the control counters and the measurement are the simulated-user keepalive's
// (the measurement under the connection's SlaLock).
typedef struct _QN_CONN_LTT_COUNTERS {
    uint64_t TxPackets;
    uint64_t TxBytes;
    uint64_t RxPackets;
    uint64_t RxBytes;
    uint64_t RxCtrlPackets;
    uint64_t TxCtrlPackets;
    uint64_t RxCtrlBytes;
    uint64_t TxCtrlBytes;
    uint32_t LossBaseSend;
    uint32_t LossBaseRecv;
    QN_CONN_SLA_STATS Sla;
} QN_CONN_LTT_COUNTERS;

// A set with room for every entry a connection may have (QN_ENG_LTT_MAX_TOTAL) and their
// counters, zeroed, its lock ready; null without memory. Freed with QN_ConnLttSetFree (null is
// ignored).
QN_ENG_LTT_CFG *QN_ConnLttSetAlloc(void);
void QN_ConnLttSetFree(QN_ENG_LTT_CFG *Set);
// The counters of entry 0 (the others follow) of a set made by QN_ConnLttSetAlloc.
QN_CONN_LTT_COUNTERS *QN_ConnLttCounters(QN_ENG_LTT_CFG *Set);
// Whether the set's tunnels go over IPv6 / run in maximum transmit mode (read without the lock).
static inline bool QN_ConnLttIsIpv6(const QN_ENG_LTT_CFG *Set)
{
    return (__atomic_load_n(&Set->Flags, __ATOMIC_ACQUIRE) & QN_ENG_LTT_CFG_FLAG_IPV6) != 0;
}
static inline bool QN_ConnLttIsMaxTxMode(const QN_ENG_LTT_CFG *Set)
{
    return (__atomic_load_n(&Set->Flags, __ATOMIC_ACQUIRE) & QN_ENG_LTT_CFG_FLAG_MAXTXMODE) != 0;
}
static inline bool QN_ConnLttEntryIdle(const QN_LTT_TUN_INFO *Entry)
{
    return (__atomic_load_n(&Entry->Flags, __ATOMIC_ACQUIRE) & QN_ENG_LTT_STATE_MASK) == QN_ENG_LTT_STATE_IDLE;
}
static inline bool QN_ConnLttEntryUp(const QN_LTT_TUN_INFO *Entry)
{
    return (__atomic_load_n(&Entry->Flags, __ATOMIC_ACQUIRE) & QN_ENG_LTT_STATE_MASK) == QN_ENG_LTT_STATE_CREATED;
}

#endif
