// The engine's tunnels (LTTs) of a connection as the connection layer asks for them: created on
// CONNECTED, deleted on DOWN. The engine reports a set established or destroyed through the
// connection layer's events below.
#ifndef QN_CONN_LTT_H
#define QN_CONN_LTT_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"

// 0 or a negative code. The tunnels take ConnId (the master's), VpnId, Passive and ShaperId.
int QN_EngLttCreate(QN_CONN_LTT_SET *Set, uint32_t ConnId, uint32_t VpnId, bool Passive, uint8_t ShaperId);
// An absent set is ignored.
void QN_EngLttDelete(QN_CONN_LTT_SET *Set, bool EopReset);
// Every tunnel of the set is established.
bool QN_EngLttIsAllUp(const QN_CONN_LTT_SET *Set);
// The engine's recovery check of a set whose tunnels may have gone.
void QN_EngLttRecoverCheck(uint8_t NetId, uint32_t Label, uint8_t Vni, QN_CONN_LTT_SET *Set);

// A packet into the engine for its tunnel (Tid): toward the peer for a user packet
// (QN_PKT_FLAG_W2L clear), out to the datapath for a tunnel segment from the peer (set). Takes
// the packet; 0 or a negative code.
int QN_ConnLttEngineIn(QN_OPAQUE_PACKET *Pkt, uint8_t EngineId);

// Engine events of version-2 tunnels: the set of connection ConnId is established (the
// connection goes UP and reports it) or destroyed (it goes DOWN and reports it).
void QN_ConnLttEstablishedEvent(uint32_t ConnId);
void QN_ConnLttDestroyedEvent(uint32_t ConnId);

#endif
