// The device's base configuration, read from zovorivu.conf at agent start: device id, customer
// id, orchestrator id, transport mode and the comm servers.
#ifndef QN_BASE_CONF_H
#define QN_BASE_CONF_H

#include <stdint.h>
#include <stdio.h>

#include "cpe-agent/src/base/agent_identity.h"
#include "tessel/include/qn_types.h"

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
