// The controller-link status word and its 3-second tick: login retries on a fixed schedule,
// reconnect requests and the fall-back from RECONNECTING to PENDING.
#ifndef QN_AGENT_STATUS_H
#define QN_AGENT_STATUS_H

#include <stdint.h>

#include <atomic>

#include "cpe-agent/src/Client/comm_client.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_AGENT_STATUS {
    QN_AGENT_STATUS_LOGIN = 0,
    QN_AGENT_STATUS_RUNNING = 1,
    QN_AGENT_STATUS_RECONNECTING = 2,
    QN_AGENT_STATUS_PENDING = 3,
    QN_AGENT_STATUS_BACKUP = 4,
    QN_AGENT_STATUS_MAX = 5,
} QN_AGENT_STATUS;

typedef struct _QN_INTERFACE_STAT_ENTRY {
    uint32_t wanid;
    uint64_t rx_byte_last;
    uint64_t tx_byte_last;
    uint64_t rx_rate_smooth;
    uint64_t tx_rate_smooth;
    int32_t phase;
} QN_INTERFACE_STAT_ENTRY;

#define QN_INTF_STATS_MAX 256

// Read and written by several threads; every store is one whole status.
extern std::atomic<uint32_t> g_AgentStatus;
extern const char *const g_AgentStatusStr[QN_AGENT_STATUS_MAX];
extern QN_INTERFACE_STAT_ENTRY g_AgentInterfaceStatistics[QN_INTF_STATS_MAX];

void QN_InitStatus(void);
int QN_GetAgentStatus(void);
void QN_SetAgentStatus(unsigned NewStatus);
// The tick: the login's result on a tick that sends one, else 0.
int QN_AgentSendStatus(void);
QN_INTERFACE_STAT_ENTRY *QN_GetIntfStatsEntry(unsigned WanID);

// The tick counters, for tests that drive the tick.
void QN_AgentStatusResetCounters(void);

#endif
