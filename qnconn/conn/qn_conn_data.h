// The tunnel data road's steps that other files of the layer call: the header chain of a data
// packet, the receive road after the duplicate filter, the payload handler of the receive
// table, and the layer-2-only IP header.
#ifndef QN_CONN_DATA_H
#define QN_CONN_DATA_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "tessel/common/opaque_packet.h"

void QN_ProtQncHdrConstruct_V2(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, uint32_t LinkId, bool Dup);
void QN_ConnHdrConstruct(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, uint32_t LinkId, bool Dup,
                         uint32_t V1Arg);
int QN_RawConnTx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId, uint16_t LttIndex, uint8_t EngineId);
// Takes the packet.
void QN_ConnRxDupUniqueCont(QN_OPAQUE_PACKET *Packet, uint32_t ConnId);
// A data datagram of the connection's peer, counted as received on arrival (one packet, Bytes),
// that a check behind refused: the count is taken back.
void QN_ConnRxTakeBack(QN_CONN *Conn, uint64_t Bytes);

// A datagram its connection took: received on the connection and on the link it came in over
// (the link's loss sample reads what its peer sent against what this end took), OrigPktL3Size
// plus 14 bytes. Refused: one such datagram, of Bytes, that a check behind refused is taken back
// from both.
void QN_ConnTakenOnArrival(QN_CONN *Conn, uint32_t LinkId, const QN_OPAQUE_PACKET *Pkt);
void QN_ConnRefusedOnArrival(QN_CONN *Conn, uint32_t LinkId, uint64_t Bytes);

// Who took a data datagram: its connection and the link it came in over, kept in bytes of the
// descriptor's private area that nothing else reads on its road into the engine, so that the ESP
// hand-off charges a record it refuses, or hears a record it accepts, on the connection that
// counted it (a pair's datagram counts on the connection it came by, whose tunnels are the
// master's) and on its link. A packet the engine made (a record it gathered or copied) holds none.
#define QN_CONN_ARRIVAL_OFFSET 48U
typedef struct _QN_CONN_ARRIVAL {
    uint32_t ConnId;
    uint32_t LinkId;
} QN_CONN_ARRIVAL;
void QN_ConnArrivalSet(QN_OPAQUE_PACKET *Pkt, uint32_t ConnId, uint32_t LinkId);
bool QN_ConnArrivalGet(const QN_OPAQUE_PACKET *Pkt, QN_CONN_ARRIVAL *Out);
// Next headers 1, 2 and 4 of the receive table.
void _QN_ProtPayloadHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info);
void _QN_L2OnlyPacketAddIpHdr(QN_OPAQUE_PACKET *Pkt);
void _QN_L2OnlyPacketRemoveIpHdr(QN_OPAQUE_PACKET *Pkt);
// Writes the TCP checksum of an engine tunnel segment (its IP header of IpLen bytes at Ip, Len
// bytes in all) over the tunnel's own addresses, before that header is taken off for the link.
void _QN_ConnLttSegmentSum(uint8_t *Ip, uint16_t IpLen, uint32_t Len, bool V6);
// An engine tunnel segment (its IP header of IpLen bytes at the data start) whose payload starts
// with a version 2 record takes the record's policy id.
void _QN_ConnUpdatePolicyIdFromLttHdr(QN_OPAQUE_PACKET *Pkt, uint16_t IpLen);

#endif
