// The H.323 gateway's shared core: the decoding records of each processor thread, TPKT
// framing of the TCP payload, and reading and rewriting the transport addresses that the
// decoder located. An address is read or written only when its six octets (four of address,
// two of port) lie inside the message just decoded; a stale or bogus position is left alone.
#ifndef QN_NAT_H323_H
#define QN_NAT_H323_H

#include <stdint.h>

#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_nat_h323_asn1.h"

// Non-zero: announced addresses are taken without comparing them with the packet's addresses.
extern uint32_t g_H323IpCheckBypass;

// One set per processor thread: a message is decoded into its record and processed before the
// next one is decoded on that thread.
typedef struct _QN_H323_RECORDS {
    QN_H323_RAS_MESSAGE Ras;
    QN_H245_MSCM Mscm;
    QN_H323_Q931 Q931;
} QN_H323_RECORDS;
QN_H323_RECORDS *QN_H323Records(void);

// The first octet after the UDP header; *Len the octets from there to the packet's tail.
uint8_t *_QN_GetUdpData(QN_OPAQUE_PACKET *Packet, int32_t *Len);

// 1 and the next TPKT's data (its length, its offset in the TCP payload) while the segment
// holds one more; 0 otherwise. Start with *Data null.
int _QN_GetTpktData(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, QN_FLOW *Flow, uint8_t **Data, int32_t *DataLen,
                    int32_t *DataOffset);

// 1 with the IPv4 address (network order) and port (host order) of a decoded transport address
// whose six octets lie within [Msg, Msg + MsgLen); 0 for any other address.
int _QN_GetH225Addr(const uint8_t *Msg, uint32_t MsgLen, const QN_H323_TRANSPORT_ADDRESS *Ta, uint32_t *Addr,
                    uint16_t *Port);
int _QN_GetH245Addr(const uint8_t *Msg, uint32_t MsgLen, const QN_H245_TRANSPORT_ADDRESS *Ta, uint32_t *Addr,
                    uint16_t *Port);

// Writes address (network order) and port (host order) over the six octets at Position of the
// message at DataOffset in the packet's payload (TCP) or UDP payload; 0, or -1 when those
// octets do not lie inside the message of DataLen octets (nothing written).
int _QN_SetAddr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen, int32_t DataOffset,
                uint32_t Position, uint32_t Addr, uint16_t Port);
int _QN_SetH225Addr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta, uint32_t Addr, uint16_t Port);
int _QN_SetH245Addr(QN_OPAQUE_PACKET *Packet, uint32_t IpHdrLen, const uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta, uint32_t Addr, uint16_t Port);

// The create function of a registration's call-signalling expectation: the dual flow follows
// the RAS flow's master and gets the default flow time-out.
int _QN_NatQ931Expect(QN_DP_KEY *Key, QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen);
// The create function of a forwarded call's expectation: as _QN_NatQ931Expect.
int _QN_NatCallforwardingExpect(QN_DP_KEY *Key, QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen);

// The steps below work on one decoded message: Data is its first octet and DataLen its length
// (the UDP payload of a RAS message, the TPKT data of a Q.931 or H.245 message), DataOffset its
// offset in the TCP payload. An address is read or written only inside those DataLen octets.

// RAS: 0, or negative when a step fails (-1 from the dispatch).
int _QN_ProcessRAS(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_RAS_MESSAGE *Ras);
int _QN_ProcessGRQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_GATEKEEPER_MSG *Grq);
int _QN_ProcessGCF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_GATEKEEPER_MSG *Gcf);
int _QN_ProcessRRQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_REGISTRATION_REQUEST *Rrq);
int _QN_ProcessRCF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_REGISTRATION_CONFIRM *Rcf);
int _QN_ProcessURQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_UNREGISTRATION_REQUEST *Urq);
int _QN_ProcessARQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_ADMISSION_REQUEST *Arq);
int _QN_ProcessACF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_ADMISSION_CONFIRM *Acf);
int _QN_ProcessLRQ(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_LOCATION_REQUEST *Lrq);
int _QN_ProcessLCF(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_LOCATION_CONFIRM *Lcf);
int _QN_ProcessIRR(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_INFO_REQUEST_RESPONSE *Irr);
// A RAS address in List that names the packet's sender becomes its NAT address and port.
int _QN_SetRasAddr(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count);
// A call-signalling address in List naming the registered port is rewritten for the other side.
int _QN_SetSigAddr(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count);
// The registration's call-signalling expectation (class H323_Q931, kept): 0, -1 no NAT port,
// -2 no room in the table.
int _QN_ExpectQ931(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count);
int _QN_NatQ931(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                const QN_H323_TRANSPORT_ADDRESS *List, uint32_t Count, uint32_t Index, uint16_t Port);

// H.245, shared by the H.245 connection, tunnelled H.245 and fastStart: 0 or -1.
int _QN_ProcessH245(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_MSCM *Mscm);
int _QN_ProcessOLC(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   int32_t DataOffset, const QN_H245_OLC *Olc);
int _QN_ProcessOLCA(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H245_OLC_ACK *Ack);
int _QN_ProcessH245Channel(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                           int32_t DataOffset, const QN_H2250_LC_PARAMS *Params);
// An RTP or RTCP address: the even/odd NAT pair through the flow's media slots. 0, -1 no NAT
// pair, -2 no room in the table or no free media slot.
int _QN_ExpectRtpRtcp(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                      int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta);
int _QN_ExpectT120(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   int32_t DataOffset, const QN_H245_TRANSPORT_ADDRESS *Ta);

// Q.931: 0 or -1 (the dispatch), 0 or negative (the message bodies and addresses).
int _QN_ProcessQ931(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                    int32_t DataOffset, const QN_H323_Q931 *Q931);
int _QN_ProcessSetup(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                     int32_t DataOffset, const QN_H323_SETUP_UUIE *Setup);
int _QN_ProcessCallProceeding(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data,
                              uint32_t DataLen, int32_t DataOffset, const QN_H323_CALL_UUIE *Body);
int _QN_ProcessConnect(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                       int32_t DataOffset, const QN_H323_CALL_UUIE *Body);
int _QN_ProcessAlerting(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                        int32_t DataOffset, const QN_H323_CALL_UUIE *Body);
int _QN_ProcessProgress(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                        int32_t DataOffset, const QN_H323_CALL_UUIE *Body);
int _QN_ProcessFacility(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                        int32_t DataOffset, const QN_H323_FACILITY_UUIE *Facility);
// An announced h245Address: an H.245 expectation when its sender is translated, else a per-call
// H.245 helper for that address.
int _QN_ExpectH245(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                   int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta);
int _QN_NatH245(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data, uint32_t DataLen,
                int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta, uint16_t Port);
int _QN_ExpectCallforwarding(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, uint32_t IpHdrLen, uint8_t *Data,
                             uint32_t DataLen, int32_t DataOffset, const QN_H323_TRANSPORT_ADDRESS *Ta);

#endif // QN_NAT_H323_H
