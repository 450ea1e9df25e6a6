// Who the agent is: the device's base configuration record (device id, customer id,
// orchestrator id, transport mode) and its getters. The record is filled once at start by the
// reader of the base configuration; every layer reads it through the getters.
#ifndef QN_AGENT_IDENTITY_H
#define QN_AGENT_IDENTITY_H

#include <stdint.h>

typedef enum _QN_CLIENT_MODE {
    QN_CLIENT_MODE_LEGACY_SOCK = 0,
    QN_CLIENT_MODE_TLS = 1,
} QN_CLIENT_MODE;

typedef struct _QN_BASE_CONF {
    uint32_t DeviceId;
    uint32_t CustomerId;
    uint32_t OrchId;
    uint32_t Mode; // QN_CLIENT_MODE
} QN_BASE_CONF;

#define QN_CSVR_ADDR_LEN 256
#define QN_BASE_CONF_CSVR_MAX 10

// One comm server: a host name or address (brackets of an IPv6 address kept) and its port.
typedef struct _QN_BASE_CONF_CSVR {
    char CsvrAddr[QN_CSVR_ADDR_LEN];
    uint16_t CsvrPort;
} QN_BASE_CONF_CSVR;

// Written only by the reader of the base configuration (services/base_conf.cpp); all zero at
// start.
extern QN_BASE_CONF g_AgentBaseConf;

uint32_t QN_PlatformGetCustomerId(void);
uint32_t QN_PlatformGetDeviceId(void);
uint32_t QN_PlatformGetOrchId(void);
uint32_t QN_PlatformGetClientMode(void);

#endif
