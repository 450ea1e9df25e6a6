// A test engine for the connection layer's own data road: it stands where the engines' version-2
// tunnels would, without their transport. Creating a set marks every tunnel established at once
// (the connection is told so); a user packet into a tunnel is framed toward the peer as IPv4 and
// a 20-byte TCP header (the set's addresses, the tunnel's ports) and handed back to the
// connection; a segment from the peer loses both headers and leaves the tunnel. With an ESP
// suite each inner packet passes the encryption hooks as an engine record would (the tunnel
// segment itself stays plain TCP), the completion lists drained right after each submission.
// No acceleration, retransmission or flow control. Installed with QN_ConnEngineInSet.
#ifndef QN_TEST_ENGINE_DOUBLE_H
#define QN_TEST_ENGINE_DOUBLE_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "tessel/common/opaque_packet.h"

namespace qntest {

// Every tunnel of the set established, and the connection told so. 0, or -22 for a null set.
int EngineDoubleCreate(QN_ENG_LTT_CFG *Set, uint32_t ConnId);
// Every tunnel of the set idle again.
void EngineDoubleDelete(QN_ENG_LTT_CFG *Set);
// Gives back the crypto-hook registrations of sets freed without a delete (their connection went
// first), so that a test after them registers hooks of its own.
void EngineDoubleReleaseHeld();
// The engine's entry: a packet into a tunnel (Tid) framed toward the peer (QN_PKT_FLAG_W2L
// clear) or unframed from it (set); the packet is taken.
int EngineDoubleIn(QN_OPAQUE_PACKET *Pkt, uint8_t EngineId);

} // namespace qntest

#endif
