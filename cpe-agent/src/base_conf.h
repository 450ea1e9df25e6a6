// The device's base configuration, read from zovorivu.conf at agent start: device id, customer
// id, orchestrator id, transport mode and the comm servers.
#ifndef QN_BASE_CONF_H
#define QN_BASE_CONF_H

#include <stdint.h>
#include <stdio.h>

#include "tessel/include/qn_types.h"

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

// Written only by the reader below; all zero at start.
extern QN_BASE_CONF g_AgentBaseConf;

// Reads the file at Path into g_AgentBaseConf and hands its comm servers to the comm-server
// list. 0; -2 when the file cannot be opened or is empty; -22 for a malformed file, a missing
// customer id or an empty server list; -1 when the device id is missing.
int QN_PlatformGetBasicConf(const char *Path);

// The reader behind QN_PlatformGetBasicConf, over an open stream.
int QN_ReadBasicConf(FILE *Fp);

// Parses the value of a "commaddr" or "bakcommaddr" line ("address:port", split at the last
// ':') into Csvr: 0 or -22.
int _QN_GetCommuServerInfoByConf(QN_BASE_CONF_CSVR *Csvr, const char *Value);

#endif
