// The engine classifier: what a new flow may become (accelerated, compressed, byte cache) and its
// priorities, and the profile list that tunnels match flow keys against.
#ifndef ORVEX_ENGINE_CLSF_H
#define ORVEX_ENGINE_CLSF_H

#include <stdint.h>

#include "engine/private/orvexEngineFlow.h"

#define ORV_CLSF_FILTER_SRC_IP 0x1u
#define ORV_CLSF_FILTER_DST_IP 0x2u
#define ORV_CLSF_FILTER_SRC_PORT 0x4u
#define ORV_CLSF_FILTER_DST_PORT 0x8u
#define ORV_CLSF_FILTER_DSCP 0x10u
#define ORV_CLSF_FILTER_PROTO 0x20u
#define ORV_CLSF_FILTER_L7RULE 0x40u

#pragma pack(push, 1)
typedef struct _ORV_CLSF_FILTER_CFG {
    uint8_t Field;
    uint8_t Pad[3];
    union {
        struct {
            uint8_t Val;
        } Protocol;
        struct {
            uint8_t Val1, Val2;
        } Dscp;
        struct {
            uint32_t Val1, Val2;
        } Ip;
        struct {
            uint16_t Val1, Val2;
        } Port;
        struct {
            uint32_t ID;
        } L7Rule;
        uint8_t Raw[8];
    };
} ORV_CLSF_FILTER_CFG;

typedef struct _ORV_CLSF_PROFILE_CFG {
    uint32_t ID;
    char Name[32];
    uint32_t Action, ActionExclude;
    uint8_t Dscp;
    uint8_t Pad[3];
    uint8_t Priority[2];
    uint8_t PriorityGurantee[2];
    uint32_t BwGurantee[2], BwMax[2], BwMaxHost[2];
    uint32_t HostFairMaxTcpAccSess, HostFairMaxTcpActSess, HostFairMaxUdpSess, AttachViewID;
    uint32_t NumFilters;
    ORV_CLSF_FILTER_CFG Filters[];
} ORV_CLSF_PROFILE_CFG;
#pragma pack(pop)
static_assert(sizeof(ORV_CLSF_FILTER_CFG) == 12, "classifier filter");
static_assert(sizeof(ORV_CLSF_PROFILE_CFG) == 96, "classifier profile");

typedef struct _ORV_CLSF_PROFILE {
    uint32_t ID;
    struct _ORV_CLSF_PROFILE *Next;
    void *AttachView;
    ORV_CLSF_PROFILE_CFG Cfg; // followed by its filters
} ORV_CLSF_PROFILE;

typedef struct _ORV_CLSF_MATCH_INFO {
    uint16_t RequiredFields;
    uint16_t MatchedFields;
} ORV_CLSF_MATCH_INFO;

// Item kinds of a configuration buffer (top three bits of an item's ID).
#define ORV_CLSF_ITEM_PROFILE 1u
#define ORV_CLSF_ITEM_GROUP 2u
#define ORV_CLSF_ITEM_VIEW 3u

ORV_STATUS ORV_EClsfInit(ORV_ENGINE *Engine);
void ORV_EClsfUninit(ORV_ENGINE *Engine);
// Sets the flow's actions and priorities from the transit and the first packet; always TRUE.
BOOL ORV_EClsfFlowCreate(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
void ORV_EClsfFlowDestroy(ORV_FLOW *Flow);
const ORV_CLSF_PROFILE_CFG *ORV_EClsfMatchProfile(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key);
BOOL ORV_EClsfMatchFilters(const ORV_CLSF_FILTER_CFG *Filters, uint32_t Count, const ORV_FLOW_KEY_I *Key);
// Config: a 32-bit header (length of the items in the low 28 bits, type above), then the items.
ORV_STATUS ORV_ClsfSetConfig(ORV_ENGINE *Engine, const void *Config, uint32_t ConfigLen);
// DNS (53) or DHCP (67 with 68).
BOOL _ORV_EClsfIsCtrlFlow(const ORV_FLOW_KEY_I *Key);

#endif
