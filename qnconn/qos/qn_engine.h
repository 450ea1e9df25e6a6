// The engine integration as the datapath core uses it: the engines run on the processors
// beside the datapath workers (registered with them as a worker kind, with their engine
// operations: qnconn/processor/qn_processor.h, which also holds the transit and statistics
// records), and the engine's send hook ends in QN_BaseSendPacket (qn_worker_txq.h). The engine
// instances themselves are qnconn/qn_engine.cpp.
#ifndef QN_ENGINE_H
#define QN_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qnconn/processor/qn_processor.h"
#include "tessel/common/opaque_packet.h"

// A packet's policy id carries this mark while the engine holds it (the engine writes the marked
// id into the records of its tunnel segments too); the rule's own id is the low 29 bits.
#define QN_ENGINE_POLICY_MARK 0x20000000u
#define QN_ENGINE_POLICY_MASK 0x1fffffffu

// The engines' CPU-list text (none: every CPU in use) and the mask built from it.
extern const char *g_EngineOnCpuList;
extern uint64_t g_EngineFullMap[2];

int QN_EngineModInit(void);
void QN_EngineModRelease(void);
uint8_t QN_EngineNum(void);
uint8_t QN_EngineGetCpuId(uint8_t Engine);
// Milliseconds until the engine's next timed event (at most 1000; 0 when due; INT32_MAX when
// there is no such engine). Read on the engine's own thread.
int32_t QN_EngineNextEventInMs(uint8_t Engine);
// Packets taken, at most Budget; runs the engine's due timers and events too.
int QN_EngineWorker(uint8_t Engine, uint16_t Budget);
// 1 with the block filled (and the engine's next event time in NextEventMs when given); 0 for an
// unknown engine or a missing block.
int QN_EngineStats(uint8_t Engine, QN_ENGINE_WORKER_STATS *Stats, uint32_t *NextEventMs);
void QN_EngineQueueEleNum(uint8_t Engine, uint32_t *LanNum, uint32_t *WanNum);
// Transmits one packet the engine produced; owns the packet.
int QN_TxqSendPacket(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
// 0 with the priority's limit and remaining bandwidth; -14501 when the shaper does not exist.
int QN_ShaperGetPriorityBandWidth(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                  uint64_t *Remaining);
void QN_BaseEnginePreRelease(void);
// Hands a packet to engine EngineId, which owns it from then on: toward the WAN, or (with
// QN_PKT_FLAG_W2L) back toward the LAN side of the pipeline. 0 or a negative code.
int QN_EngineIn(QN_OPAQUE_PACKET *Packet, uint8_t EngineId);
void QN_EngineLttEventStop(void);

// Engine settings (dispatch module 7, IMC module 8).
int QN_EngineConfigInit(void);
void QN_EngineConfigExit(void);

// Tunables of the engine tunnels that the global arguments set.
extern std::atomic<uint16_t> g_ConnPmtuWarningValue;
extern uint32_t g_LttMaxNum;                             // written atomically
extern std::atomic<uint64_t> g_LttRecoverTimeoutJiffies; // milliseconds
#endif
