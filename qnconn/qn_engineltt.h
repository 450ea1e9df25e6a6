// The set of engine tunnels (LTTs) that carries one tunnel connection: a TCP half for the
// connection's TCP flows and a NON-TCP half for everything else. Layout, numbering (ports, tunnel
// ids with their index byte) and the engine each tunnel lives on, and the state tests the
// connection layer uses to decide that a connection is up.
#ifndef QN_ENGINE_LTT_H
#define QN_ENGINE_LTT_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/conn/qn_conn_ltt_cfg.h"

// Numbering of entry Index of a half from the port bases: ports, back port and tunnel id.
void _QN_EngLttNumber(uint32_t ConnId, int NonTcp, uint32_t Index, uint16_t SBase, uint16_t DBase,
                      QN_LTT_TUN_INFO *Entry);
// The engine of entry Index in a half of HalfCount entries (an EngineCount of 0 counts as 1).
uint8_t _QN_EngLttEngineOf(uint32_t ConnId, uint32_t Index, uint32_t HalfCount, uint32_t EngineCount);

// QN_EngLttInitCfg and QN_EngLttUpdateCfg_NL (numbering of a whole set) are declared beside the
// set record in qnconn/conn/qn_conn_ltt_cfg.h.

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

struct _ORV_LTT_SRL;
// A slave made on engine EngineId from its master's export, waiting for that engine: 0,
// -QN_ERR_NOENGINE, or the engine's failure.
int _QN_CreateSlaverLttOnEngineWait(uint8_t EngineId, const struct _ORV_LTT_SRL *Srl);

#endif
