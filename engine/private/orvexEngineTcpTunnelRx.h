// Cutting a tunnel's record stream back into records: each in-order segment payload is parsed
// into whole records (the segment itself when it holds exactly one, copies when it holds
// several) and a record that runs past the segment is gathered in one reassembly buffer until
// it is complete. Every header is checked before any length in it is used.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_RX_H
#define ORVEX_ENGINE_TCP_TUNNEL_RX_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnel.h"

// How a record left the stream.
#define ORV_LTT_DELIVER_LINEAR 0u // the segment is exactly this record: used in place
#define ORV_LTT_DELIVER_COPY 1u   // one of several records in the segment: copied
#define ORV_LTT_DELIVER_REAS 2u   // gathered over several segments

// One record: Record points at its first header byte, RecordLen = header part + L2Len + L3Len.
typedef struct _ORV_LTT_RECORD {
    const uint8_t *Record;
    uint32_t RecordLen;
    uint32_t L3Len;
    uint32_t L2Len;
    uint32_t PolicyId;
    uint32_t How;
} ORV_LTT_RECORD;

typedef void (*ORV_LTT_RECORD_SINK)(void *Context, const ORV_LTT_RECORD *Record);

// The longest IP header a record under reassembly keeps (IPv4 with options, IPv6 with a little).
#define ORV_LTT_RX_IP_HDR_MAX 64u

// The receive state of one tunnel: the header rules and the record under reassembly.
typedef struct _ORV_LTT_RX {
    ORV_LTT_HDR_CHECK Check;
    uint8_t *ReasPacket;   // the whole record (header first) while one is under reassembly
    uint32_t ReasCap;      // bytes ReasPacket holds
    uint32_t ReasSeqBegin; // stream sequence of the record's first byte
    uint32_t ReasOffset;   // record bytes held
    uint32_t ReasLen;      // record length once its header is known, else 0
    uint16_t ReasL2HdrLen;
    uint32_t ReasPolicyId;
    // Version 1: the IP header of the segment that began the record under reassembly (the
    // datagram's own), rebuilt in front of it; 0 when it did not fit here. SegIpHdr/SegIpHdrLen
    // name the current segment's, set by the caller for each segment (null for none).
    uint8_t ReasIpHdrLen;
    uint8_t ReasIpHdr[ORV_LTT_RX_IP_HDR_MAX];
    const uint8_t *SegIpHdr;
    uint32_t SegIpHdrLen;
} ORV_LTT_RX;

// Result of one segment.
#define ORV_LTT_RX_OK 0u          // every payload byte was delivered or gathered
#define ORV_LTT_RX_KEPT 1u        // stopped early without fault: the segment stays with its owner
#define ORV_LTT_RX_MALFORMED 2u   // a bad header in an in-order segment (report once)
#define ORV_LTT_RX_NO_RESOURCE 3u // a record spans segments and no reassembly could be had

void ORV_ELttRxInit(ORV_LTT_RX *Rx, BOOL IsV1, uint16_t W2LMss, uint16_t MaxReasL4Size);
// Frees the reassembly buffer and clears the reassembly fields.
void _ORV_ELttReassembleFree(ORV_LTT_RX *Rx);
// The payload [Payload, Payload + Len) at stream sequence Seq. Out-of-order (skipped-ahead)
// segments fail silently: a bad header or a too short tail there gives KEPT.
uint32_t ORV_ELttRxSegment(ORV_LTT_RX *Rx, const uint8_t *Payload, uint32_t Len, uint32_t Seq, BOOL IsOutOfOrder,
                           ORV_LTT_RECORD_SINK Sink, void *Context);

// Takes the opaque packet out of an engine packet (its head and opaque pointers cleared) without
// releasing the engine packet: a segment delivered in place leaves its engine packet this way.
QN_OPAQUE_PACKET *ORV_ESeparateOpaquePacket(ORV_PACKET *Packet);

// A segment that is exactly one record becomes the inner packet in place. RecordOffset: the
// record's first byte, counted from the buffer. Version 2: the layer-2 and L3 offsets move past
// the 8-byte header (the inner layer-2 header, if any, still follows the L3 packet). Version 1:
// the segment's IP header moves forward over the TCP header and the 4-byte prefix to sit right
// before the UDP header. FALSE (nothing moved) when the offsets do not fit the buffer.
BOOL _ORV_ELttDeTunnel_Linear(QN_OPAQUE_PACKET *Packet, BOOL IsV1, uint32_t RecordOffset);

// Pieces of the above, exposed for the packet-level receive path.
BOOL _ORV_ELttReassembleCreate(ORV_LTT_RX *Rx, uint32_t Seq);
// Header bytes taken towards a full header; 0 when the completed header is bad (reassembly
// dropped). Sets ReasLen once the header is whole.
uint32_t _ORV_ELttHeaderAccumulate(ORV_LTT_RX *Rx, const uint8_t *Data, uint32_t Len, BOOL *Bad);
uint32_t _ORV_ELttReassemble(ORV_LTT_RX *Rx, const uint8_t *Data, uint32_t Len, ORV_LTT_RECORD_SINK Sink,
                             void *Context);

// Bit 0x800 of the packet flags, outside the named transit flags: the packet came out of a tunnel.
#define ORV_LTT_OUT_FLAG 0x800u

#endif
