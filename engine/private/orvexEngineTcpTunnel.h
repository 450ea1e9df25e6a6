// The engine's TCP tunnels (LTT) on the wire: outer headers of the segments the engine builds,
// the SYN options and windows that announce a tunnel, the delay option, the version 1 and
// version 2 record headers with their checksum, and the checks a receiver applies to a record
// header before it trusts any length in it. Pure byte work: no engine state is touched.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_H
#define ORVEX_ENGINE_TCP_TUNNEL_H

#include <stdint.h>

#include "engine/private/orvexEngineFlow.h"

// How a SYN is built (ORV_LTT_SYN_FLAGS).
#define ORV_LTT_SYN_FLAGS_NONE 0u
#define ORV_LTT_SYN_FLAGS_V1 1u  // a version 1 SYN
#define ORV_LTT_SYN_FLAGS_TCP 2u // a T tunnel: window limit from the T limits

// The SYN window values that mark a tunnel SYN when its option is missing.
#define ORV_LTT_MAGIC_WIN_V1 63463u
#define ORV_LTT_MAGIC_WIN_V2 63473u

// The experimental option kind and the identifier every tunnel option carries.
#define ORV_LTT_OPT_KIND 254u
#define ORV_LTT_OPT_ID0 0x4Fu
#define ORV_LTT_OPT_ID1 0x56u

#define ORV_LTT_SYN_OPT_LEN_V1 16u
#define ORV_LTT_SYN_OPT_LEN_V2 20u
#define ORV_LTT_DELAY_OPT_LEN 8u
#define ORV_LTT_DELAY_MAX 0x7FFFu

// Record headers: the bytes before inner data, and the bytes a header check needs.
#define ORV_LTT_V1_REC_HDR_LEN 4u
#define ORV_LTT_V2_REC_HDR_LEN 8u
#define ORV_LTT_V1_HDR_CHECK_LEN 12u
#define ORV_LTT_V2_HDR_CHECK_LEN 16u
#define ORV_LTT_V2_VERSION 2u
#define ORV_LTT_V2_L2_ONLY 0x0800u
#define ORV_LTT_V2_L2_LEN_MASK 0x07FFu

// Outer IPv4 header (20 bytes, identification 0, don't fragment, TTL 127, protocol 6) with total
// length 40 + ExtraSize; addresses in network order.
void _ORV_ELttFillIp4Header(uint32_t SrcIp, uint32_t DstIp, uint32_t ExtraSize, uint8_t *Out);
// Outer IPv6 header (40 bytes) with payload length 20 + ExtraSize.
void _ORV_ELttFillIp6Header(const uint8_t *SrcIp, const uint8_t *DstIp, uint32_t ExtraSize, uint8_t *Out);
// By the key's IPv6 bit; the key holds IPv4 addresses in host order. Returns the header length.
uint32_t _ORV_ELttFillL3Header(const ORV_FLOW_KEY_I *Key, uint32_t ExtraSize, uint8_t *Out);
// TCP header of 20 + OptionSize bytes, option bytes zeroed, window 0xFFFF, checksum 0.
void _ORV_ELttFillTcpHeader(uint16_t SrcPort, uint16_t DstPort, uint32_t Seq, uint32_t Ack, uint32_t OptionSize,
                            uint8_t CtrlFlags, uint8_t *Out);
void _ORV_ELttSetTcpMagicWindow(uint8_t *TcpHeader, uint32_t SynFlags);
// The SYN options for Mss; returns their length (16 for a version 1 SYN, else 20).
uint32_t _ORV_ELttFillTcpSynOptions(uint16_t Mss, uint32_t SynFlags, uint8_t *Out);

// One option of Avail bytes (kind first): its ORV_LTT_SYN_TYPE.
uint32_t _ORV_ELttCheckTcpOption(const uint8_t *Option, uint32_t Avail);
// The type of the first tunnel SYN option of a TCP header; TcpHdrLen is the header bytes that
// may be read (the data offset is honoured only within them). NONE for a malformed list.
uint32_t ORV_ELttCheckTcpPacketOptions(const ORV_PACKET *Packet, const uint8_t *TcpHeader, uint32_t TcpHdrLen);

// The delay a data segment carries: (Now - Entered) + max(SRtt, 0) / 2, at most 0x7FFF.
uint16_t _ORV_ELttDelayValue(uint32_t NowMS, uint32_t EnteredMS, int32_t SRttMS);
// Writes the delay option into a 28-byte TCP header whose first option byte is still 0;
// FALSE (header unchanged) otherwise.
BOOL _ORV_ELttWriteDelayOption(uint8_t *TcpHeader, uint32_t TcpHdrLen, uint16_t Delay);
// Reads a received delay option; FALSE when Option is not one.
BOOL _ORV_ELttReadDelayOption(const uint8_t *Option, uint32_t Avail, uint16_t *Delay);

// Header checksums over a record header copy (12 or 16 bytes, 4-byte aligned): the value a
// sender stores in the low half, the other accepted value in the high half.
uint32_t _ORV_ELttHeaderNetChecksumV1(const uint8_t *Header);
uint32_t _ORV_ELttHeaderNetChecksumV2(const uint8_t *Header);
// Stores the sender's checksum into bytes 2-3 of a header copy.
void _ORV_ELttSetHeaderChecksum(uint8_t *Header, BOOL IsV1);

// Record headers as a sender writes them, checksum included. A version 2 record's inner data
// (at least 8 bytes) must already follow its header; a version 1 record's UDP header likewise.
void _ORV_ELttFillV2RecordHeader(uint8_t *Record, uint32_t L2Len, BOOL L2Only, uint32_t PolicyId);
void _ORV_ELttFillV1RecordPrefix(uint8_t *Record);

// What becomes of a UDP datagram sent into a version 1 tunnel.
#define ORV_LTT_V1_SEND_ONE 0u    // one segment
#define ORV_LTT_V1_SEND_CUT 1u    // the record's head in the first segment, the rest in extra ones
#define ORV_LTT_V1_SEND_ICMP 2u   // too big and not to be fragmented: ICMP with IcmpMtu, dropped
#define ORV_LTT_V1_SEND_REFUSE 3u // longer than a receiver reassembles: dropped
typedef struct _ORV_LTT_V1_SEND_PLAN {
    uint32_t Action;
    uint32_t MaxUdpLen;     // m = MSS - MtuCut - 4 (16-bit)
    uint32_t FirstBytes;    // record bytes in the first segment
    uint32_t ExtraSegments; // each with min(m + 4, remaining) bytes, the last with LastBytes
    uint32_t LastBytes;
    uint32_t IcmpMtu;
} ORV_LTT_V1_SEND_PLAN;
void _ORV_ELttV1SendPlan(uint16_t L2WMss, uint16_t MtuCut, uint16_t MaxReasL4Size, uint32_t UdpLen, BOOL IsV6,
                         BOOL DontFragment, ORV_LTT_V1_SEND_PLAN *Plan);

// What a receiver knows when it checks a record header.
typedef struct _ORV_LTT_HDR_CHECK {
    BOOL IsV1;
    uint16_t W2LMss;         // the WAN-to-LAN link's MSS (version 2 records are at most MSS - 8)
    uint16_t MaxReasL4Size;  // the longest version 1 datagram
    uint32_t HeaderPolicyId; // out: the policy id of the last version 2 header checked
} ORV_LTT_HDR_CHECK;

// (inner layer-2 length << 16) | inner L3 length, or 0 when the header is bad.
uint32_t _ORV_ELttVerifyHeader(ORV_LTT_HDR_CHECK *Check, const uint8_t *Header);

#endif
