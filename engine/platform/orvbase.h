// Types the engine core and its platform share: the transit flags a packet carries and the
// interface numbering the engine sees.
#ifndef ORVBASE_H
#define ORVBASE_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

// Flags of a packet's transit record: its direction and the checksums still to compute.
typedef uint32_t ORV_TRANSIT_FLAGS;
#define ORV_TRANSIT_FLAG_NONE 0u
#define ORV_TRANSIT_FLAG_L2W 1u
#define ORV_TRANSIT_FLAG_W2L 2u
#define ORV_TRANSIT_FLAG_SUBNET 4u
#define ORV_TRANSIT_FLAG_CHKSUM_TCP 8u
#define ORV_TRANSIT_FLAG_CHKSUM_UDP 16u
#define ORV_TRANSIT_FLAG_CHKSUM_IP 32u
#define ORV_TRANSIT_FLAG_CHKSUM_ICMP6 32u // the same bit, for IPv6
#define ORV_TRANSIT_FLAG_FIXED 64u
#define ORV_TRANSIT_FLAG_REDIRECT 128u
#define ORV_TRANSIT_FLAG_LOOPBACK 256u
#define ORV_TRANSIT_FLAG_ACC 512u
#define ORV_TRANSIT_FLAG_INTERNAL 1024u
#define ORV_TRANSIT_FLAG_MASK 2047u

// Interface indexes: 1-255 WAN, 256-511 LAN (256 + LAN number), 512 and above LTT interfaces
// (connection local id above bit 7, bit 7 tells the two sides apart).
typedef uint32_t ORV_IF_INDEX;
#define ORV_IF_INDEX_LAN_BASE 256u
#define ORV_IF_INDEX_LTT_BASE 512u
#define ORV_IF_INDEX_LTT_SIDE 0x80u

#endif
