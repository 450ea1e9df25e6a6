// SIP through a version 1 tunnel's NAT: the addresses and ports in a SIP datagram's Via, From
// and Contact headers and in its SDP body are rewritten to match the translated UDP ports, the
// media ports announced get NAT entries of their own and Content-Length follows the body.
// Engine thread only; the packet is changed in place and never written past its buffer.
#ifndef ORVEX_ENGINE_LTT_NAT_SIP_H
#define ORVEX_ENGINE_LTT_NAT_SIP_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnelNat.h"

typedef enum _ORV_LTT_SIP_HDR_TYPE {
    ORV_LTT_SIP_HDR_TYPE_VIA = 0,
    ORV_LTT_SIP_HDR_TYPE_FROM = 1,
    ORV_LTT_SIP_HDR_TYPE_TO = 2,
    ORV_LTT_SIP_HDR_TYPE_CONTACT = 3,
    ORV_LTT_SDP_HDR_TYPE_OWNER = 4,
    ORV_LTT_SDP_HDR_TYPE_CONNECT = 5,
    ORV_LTT_SDP_HDR_TYPE_MEDIA = 6,
    ORV_LTT_SIP_HDR_TYPE_CONTENT_LEN = 7,
    ORV_LTT_SIP_HDR_TYPE_CNT = 8,
} ORV_LTT_SIP_HDR_TYPE;

typedef struct _ORV_LTT_SIP_HDR_MATCH {
    BOOL IsSdp;
    const char *Name;
    uint32_t NameLen;
    const char *CompactName;
    uint32_t CompactNameLen;
    const char *Search;
    uint32_t SearchLen;
} ORV_LTT_SIP_HDR_MATCH;

// The line recogniser of [Line, LineEnd): its type (ORV_LTT_SIP_HDR_TYPE_CNT for none) and the
// point of interest in it.
uint32_t _ORV_ELttNatSipParseHeader(const char *Line, const char *LineEnd, const char **Poi);

// Rewrites the IPv4 UDP datagram Packet (its L3 and L4 offsets set). NatMap takes the media
// ports' mappings (the packet's CtxId is their Viid). ThisTPort/PeerTPort: the tunnel's ports, 0
// on the flow layer's paths. OK, or ORV_STATUS_BUFTOOSMALL when a rewrite did not fit: the
// rewrites made before it stay and the IP and UDP lengths match the data.
ORV_STATUS ORV_ELttNatSipProcess(ORV_LTT_NAT_MAP *NatMap, QN_OPAQUE_PACKET *Packet, uint16_t ThisTPort,
                                 uint16_t PeerTPort, BOOL IsTunnelOut);

#endif
