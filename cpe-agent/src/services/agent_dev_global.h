// Device-wide settings: the device id the datapath must know, the datapath module parameters and
// packet shrinking (through a table of platform hooks, both empty on Linux), and the two
// controller switches that become one datapath global argument each: the load-sharing threshold
// of the outgoing interfaces and domain auditing.
#ifndef QN_AGENT_DEV_GLOBAL_H
#define QN_AGENT_DEV_GLOBAL_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_AGENT_MOD_CONFIG_PARAM_TYPE {
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_UNUSED = 0,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_MAX_NUM = 1,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_L2_ONLY_TRANSIT = 2,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_FLOW_HASH_BITS = 3,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_PMTU_TIMEOUT_MS = 4,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_PACKET_POOL_SIZE = 5,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_LTT_PACKET_POOL_SIZE = 6,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_IPSET_MAX_NUM = 7,
    QN_AGENT_MOD_CONFIG_PARAM_TYPE_MAX = 8,
} QN_AGENT_MOD_CONFIG_PARAM_TYPE;

typedef struct _QN_AGENT_MOD_CONFIG_PARAM {
    uint32_t MaxLttNum;
    uint32_t FlowHashBits;
    uint32_t PMtuTimeoutMs;
    uint32_t L2OnlyTransit;
    uint32_t PacketPoolSize;
    uint32_t LttPacketPoolSize;
    uint32_t IpsetArrSize;
} QN_AGENT_MOD_CONFIG_PARAM;

typedef enum _QN_AGENT_SHRINK_PACKET_TYPE {
    QN_AGENT_SHRINK_PACKET_AUTO = 0,
    QN_AGENT_SHRINK_PACKET_ON = 1,
    QN_AGENT_SHRINK_PACKET_OFF = 2,
    QN_AGENT_SHRINK_PACKET_TYPE_MAX = 3,
} QN_AGENT_SHRINK_PACKET_TYPE;

typedef struct _QN_AGENT_SHRINK_CONF {
    uint32_t Type; // QN_AGENT_SHRINK_PACKET_TYPE
    BOOL Enable;
    BOOL HasBeenSet;
} QN_AGENT_SHRINK_CONF;

typedef struct _QN_AGENT_DEV_GLOBAL_CONF_OPERATIONS {
    int32_t (*SetModConfigParam)(uint32_t Type, uint32_t Value);
    int32_t (*SetShrinkPacket)(uint32_t ShrinkType, BOOL *ForceEnable);
} QN_AGENT_DEV_GLOBAL_CONF_OPERATIONS;

void QN_AgentSetLinuxDevGlobalConfOps(void);
void QN_AgentSetCPEDevGlobalConfOps(void);
void QN_AgentSetPOPDevGlobalConfOps(void);
void QN_AgentSetDcpeDevGlobalConfOps(void);
void QN_AgentSetApDevGlobalConfOps(void);
void QN_AgentSetAdDevGlobalConfOps(void);
void QN_AgentSetWinDevGlobalConfOps(void);
void QN_AgentSetMacDevGlobalConfOps(void);
// TRUE once a platform table was installed.
BOOL QN_AgentLinuxDevGlobalConfOpsInstalled(void);

// Sends the device id as global argument 35.
int32_t QN_AgentSetLocalDeviceId(void);
int32_t QN_AgentConfigDevGlobalConf(const DeviceGlobalConf *Item);
// -2: the module-parameter file has no path on this platform.
int32_t QN_LoadModConfigParam(void);
BOOL QN_IsModConfigParamSame(uint32_t Type, uint32_t Value);
int32_t QN_AgentExternSetModConfigParam(uint32_t Type, uint32_t Value);
int32_t QN_AgentExternSetShrinkPacketOn(uint32_t ShrinkType, BOOL *ForceEnable);
void QN_AgentExternGetShrinkPacketOnStatus(QN_AGENT_SHRINK_CONF *ShrinkPktConf);
void QN_AgentNeedRestartAfterModConfigChange(void);

// Category 49: the load-sharing threshold (global argument 25, all 64 bits).
int32_t QN_OutgoingIntfConfig(const OutgoingInfCfg *Item);
int32_t QN_PbToConfOutgoingIntf(const OutgoingInfCfg *Item, QN_GLOBAL_ARG *Arg);
int32_t QN_ConfigOutgoingIntf(const QN_GLOBAL_ARG *Arg);
// Category 51: domain auditing on or off (global argument 27).
int32_t QN_AgentDomainAuditReportConfig(const DomainAuditItem *Item);
void QN_PbToConfDomainAuditReport(const DomainAuditItem *Item, QN_GLOBAL_ARG *Arg);
int32_t QN_ConfigDomainAuditReport(const QN_GLOBAL_ARG *Arg);

// Registers the device-wide categories and the end-of-full-configuration hook.
void QN_AgentDevGlobalRegister(void);

#endif
