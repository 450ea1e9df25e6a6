// The engine's tunnels (LTTs) of a connection as the connection layer asks for them: created on
// CONNECTED, deleted on DOWN. The engines report on them through the tunnel events
// (qnconn/qn_engineltt_event.h), which reach the connections through the operations the
// connection layer installs (QN_ConnLttEventOpsInstall).
#ifndef QN_CONN_LTT_H
#define QN_CONN_LTT_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"

// Every entry Creating and the master of each half created on its engine (nothing for a passive
// connection, whose tunnels the peer opens). Always 0.
int QN_EngLttCreate(QN_ENG_LTT_CFG *Set, uint32_t ConnId, uint32_t VpnId, bool Passive, uint8_t ShaperId);
// Every tunnel of the set deleted on its engine; a null set does nothing. Always 0.
int QN_EngLttDelete(QN_ENG_LTT_CFG *Set, bool EopReset);
// Every tunnel of the set is established (1) or not (0).
int QN_EngLttIsAllUp(QN_ENG_LTT_CFG *Set);
// The recovery check of a set whose tunnels may have stayed in trouble too long.
void QN_LttRecoverCheck(uint8_t NetId, uint32_t Label, uint8_t Vni, QN_ENG_LTT_CFG *Set);

// The connection's set is established (the connection goes UP and reports it) or destroyed
// (it goes DOWN and reports it).
void QN_ConnLttEstablishedEvent(uint32_t ConnId);
void QN_ConnLttDestroyedEvent(uint32_t ConnId);

// Where the connections hand their tunnels' packets (both ways) to an engine: QN_EngineIn, unless
// a test puts an engine of its own in its place; a null Fn puts QN_EngineIn back.
using QN_CONN_ENGINE_IN_FN = int (*)(QN_OPAQUE_PACKET *Pkt, uint8_t EngineId);
void QN_ConnEngineInSet(QN_CONN_ENGINE_IN_FN Fn);

// Hands the tunnel events the connection layer's side (lookups, facts, state, notices, the
// LTT operations). Called once at start, before the engines report.
void QN_ConnLttEventOpsInstall(void);

#endif
