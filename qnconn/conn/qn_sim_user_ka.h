// The simulated-user keepalive of version-2 connections: a UDP datagram from the connection's
// local to its peer engine-tunnel address with one engine tunnel's ports, carrying a 24-byte
// control header, sent into the tunnel like user traffic so that each engine tunnel's own loss,
// latency and jitter are measured. The active end sends it from its keepalive timer; the passive
// end echoes it on the same tunnel.
//
// Only what arrives out of a connection's own engine tunnel with the tunnel's addresses and
// ports is taken for one (QN_ConnRxCont recognises it), so a host that is no peer of the
// connection never reaches these handlers.
#ifndef QN_SIM_USER_KA_H
#define QN_SIM_USER_KA_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"

// The datagram's sizes: IPv4 and UDP headers, then the control header.
#define QN_SIM_USER_KA_BUF 188U
#define QN_SIM_USER_KA_HEADROOM 164U

// One keepalive on every engine tunnel of the connection (the UDP tunnels first); 0, or the
// first failure.
int QN_ProtSimUserKeepaliveSend_V2(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp);
// One keepalive on tunnel Index of the UDP (Udp) or TCP half; 0 or a negative error.
int _QN_ProtSimUserKeepaliveLttSend(QN_CONN *Conn, uint32_t Index, bool Udp, uint8_t Seq, uint64_t TimeStamp);

// The version switch of a received keepalive: Ctrl is its 24-byte control header, Tid the engine
// tunnel it came out of. Version 2 (high nibble of byte 1 clear) goes to the handler below;
// version 1 has none and ignores it. Called inside a read section.
void QN_ConnCtrlPingHandler(QN_CONN *Conn, uint32_t Tid, const uint8_t *Ctrl);
// Receipt on an UP connection: liveness, the tunnel's loss (and on the active end its latency,
// jitter and the peer's loss), the passive end's echo, the active end's re-measurement of a
// latency jump and its SLA check.
void QN_SimUserKeepaliveHandle_V2(QN_CONN *Conn, uint32_t Tid, const uint8_t *Ctrl);

#endif
