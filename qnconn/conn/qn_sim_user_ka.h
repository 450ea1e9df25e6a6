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

// The active end's keep-alives carry 64 random bits it keeps, with their send time and the
// tunnels they went out on (bits by each tunnel's place in the set: the TCP tunnels, then the UDP
// ones): an echo is believed only when it carries back the sequence and stamp of one awaiting the
// echo of the tunnel it comes out of, once. The stamp of a keep-alive of sequence Seq sent at
// NowMs on Tunnels; the places of every tunnel of the connection.
uint64_t QN_SimUserAskStamp(QN_CONN *Conn, uint8_t Seq, uint32_t NowMs, uint64_t Tunnels);
uint64_t QN_SimUserAllTunnels(QN_CONN *Conn);

// What a received simulated-user keep-alive did, which decides what its tunnel counts: one refused
// (an echo its active end did not await, a connection that is not UP) counts nowhere; one answered
// but believed for nothing (at a passive end whose route is not UP) as a control message the
// tunnel received; one taken also as a packet received, which the tunnel's loss sample reads.
typedef enum { QN_SIM_KA_REFUSED, QN_SIM_KA_ANSWERED, QN_SIM_KA_TAKEN } QN_SIM_KA_RESULT;

// The version switch of a received keepalive: Ctrl is its 24-byte control header, Tid the engine
// tunnel it came out of. Version 2 (high nibble of byte 1 clear) goes to the handler below;
// version 1 has none and ignores it. Called inside a read section.
QN_SIM_KA_RESULT QN_ConnCtrlPingHandler(QN_CONN *Conn, uint32_t Tid, const uint8_t *Ctrl);
// Receipt on an UP connection. The active end takes only the echo of one of its own keep-alives:
// liveness, the tunnel's loss, its latency and jitter from that keep-alive's send time, the peer's
// loss, a re-measurement of a latency jump and the SLA check; anything else is counted
// (rx_conn_unasked_ka_drop) and changes nothing. The passive end, which cannot tell its peer's
// keep-alive from a forged one, takes liveness and the tunnel's loss sample only while the link of
// its route is UP, and echoes it in any case.
QN_SIM_KA_RESULT QN_SimUserKeepaliveHandle_V2(QN_CONN *Conn, uint32_t Tid, const uint8_t *Ctrl);

#endif
