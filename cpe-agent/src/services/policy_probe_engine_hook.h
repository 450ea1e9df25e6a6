// What the policy probe uses of the probe task engine, which sits beside it among the modules:
// the agent's wiring registers the engine's operations here, and hands the engine's results of
// the policy probe's tasks to the policy probe in the plain form below.
#ifndef QN_POLICY_PROBE_ENGINE_HOOK_H
#define QN_POLICY_PROBE_ENGINE_HOOK_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"

#define QN_POLICY_PROBE_TASK_KEY_LEN 16
#define QN_POLICY_PROBE_DOMAIN_LEN 256

// One task of the policy probe as the engine is to run it once.
typedef struct _QN_POLICY_PROBE_ENGINE_TASK {
    uint8_t TaskKey[QN_POLICY_PROBE_TASK_KEY_LEN];
    uint16_t TaskId;
    uint32_t Protocol; // engine protocol: 2 HTTP, 6 HTTPS, 101 ICMP ping, 102 TCP ping
    uint32_t VpnId;
    BOOL IsIpv6;
    uint16_t SrcPortStart;
    uint16_t SrcPortEnd;
    uint32_t DstType; // engine destination type: 1 IPv4, 2 IPv6, 3 domain over IPv4, 4 over IPv6
    uint32_t DstIpv4; // host order
    QN_IN6_ADDR DstIpv6;
    char Domain[QN_POLICY_PROBE_DOMAIN_LEN];
    QN_IP_TYPE_ADDR ParsedIp; // a domain's resolved address (IPv4 in host order)
    uint16_t DstPort;
    uint32_t PktNum;
    uint32_t PktIntervalMs;
    uint16_t EchoId;
    uint32_t CtrlTimeoutMs;
    uint32_t TaskTimeOutMs;
} QN_POLICY_PROBE_ENGINE_TASK;

// The end of one such task.
typedef struct _QN_POLICY_PROBE_ENGINE_RESULT {
    uint8_t TaskKey[QN_POLICY_PROBE_TASK_KEY_LEN];
    uint32_t Protocol;
    uint32_t ErrCode;
    uint32_t Latency; // us
    uint32_t Jitter;  // us
    uint32_t PktLoss; // per mille
} QN_POLICY_PROBE_ENGINE_RESULT;

typedef void (*QN_POLICY_PROBE_RESULT_FN)(const QN_POLICY_PROBE_ENGINE_RESULT *Result);

typedef struct _QN_POLICY_PROBE_ENGINE_HOOKS {
    // The engine's packet-timer default of a ping task (ms).
    uint32_t PktTimeoutMs;
    QN_ERR_T (*ApplyIcmpEchoIdBlock)(uint32_t BlockNum, uint16_t *Start);
    void (*FreeIcmpEchoIdBlock)(uint32_t BlockNum, uint16_t Start);
    QN_ERR_T(*GetIpNumByDomainWithTimeout)
    (const char *Domain, int Family, void *IpNum, size_t IpNumLen, uint32_t VpnId);
    // Queues the task with Cb as its result callback: 0, -38 (engine not started), -12, -22.
    QN_ERR_T (*AddTask)(const QN_POLICY_PROBE_ENGINE_TASK *Task, QN_POLICY_PROBE_RESULT_FN Cb);
    const char *(*ProtoStrByType)(uint32_t Protocol);
} QN_POLICY_PROBE_ENGINE_HOOKS;

// Null unregisters; the operations are then refused (-38) and names are "unknown".
void QN_PolicyProbeSetEngineHooks(const QN_POLICY_PROBE_ENGINE_HOOKS *Hooks);
const QN_POLICY_PROBE_ENGINE_HOOKS *QN_PolicyProbeEngineHooks(void);

#endif
