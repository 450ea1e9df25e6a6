// The policy probe: latency, jitter and loss through every probed output of each policy whose
// outputs ask for probing, measured once per interval with datapath entries that force each
// output's probe packets onto that output, and reported per policy.
#ifndef QN_CTRL_POLICY_PROBE_H
#define QN_CTRL_POLICY_PROBE_H

#include <stdint.h>

#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/services/policy_probe_engine_hook.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_list.h"

#define POLICY_PROBE_HASH_SLOTS 32u
#define POLICY_PROBE_ENTRY_MAX 32u
#define POLICY_PROBE_OUTPUT_MAX 64u
#define POLICY_PROBE_PROTOCOL_MAX 1u
#define POLICY_PROBE_TARGET_MAX 1u
#define POLICY_PROBE_INTERVAL_MIN 10u
// Above this the task time-out (interval x 1000 - 2000 ms) no longer fits 32 bits.
#define POLICY_PROBE_INTERVAL_MAX 4294969u
#define POLICY_PROBE_REPORT_MSG_TYPE 677

typedef uint64_t QN_TIME_T;

// The engine's protocol numbers that a policy probe runs.
#define POLICY_PROBE_PROTO_HTTP 2u
#define POLICY_PROBE_PROTO_HTTPS 6u
#define POLICY_PROBE_PROTO_ICMP_PING 101u
#define POLICY_PROBE_PROTO_TCP_PING 102u
// The engine's destination types.
#define POLICY_PROBE_DST_TYPE_IP_V4 1u
#define POLICY_PROBE_DST_TYPE_IP_V6 2u
#define POLICY_PROBE_DST_TYPE_DOMAIN_V4 3u
#define POLICY_PROBE_DST_TYPE_DOMAIN_V6 4u

typedef enum _POLICY_PROBE_ENTRY_STATUS {
    POLICY_PROBE_ENTRY_STATUS_READY = 0,
    POLICY_PROBE_ENTRY_STATUS_RUNNING = 1,
    POLICY_PROBE_ENTRY_STATUS_COMPLETE = 2,
} POLICY_PROBE_ENTRY_STATUS;

typedef enum _POLICY_PROBE_TASK_STATUS {
    POLICY_PROBE_TASK_STATUS_READY = 0,
    POLICY_PROBE_TASK_STATUS_RUNNING = 1,
    POLICY_PROBE_TASK_STATUS_SUCCESS = 2,
    POLICY_PROBE_TASK_STATUS_FAILED = 3,
    POLICY_PROBE_TASK_STATUS_TIMEOUT = 4,
} POLICY_PROBE_TASK_STATUS;

typedef enum _POLICY_PROBE_TASK_ERRCODE {
    POLICY_PROBE_TASK_ERRCODE_SUCCESS = 0,
    POLICY_PROBE_TASK_ERRCODE_OUTPUT_DOWN = 1,
} POLICY_PROBE_TASK_ERRCODE;

typedef struct _POLICY_PROBE_TARGET_ADDR {
    QN_TIME_T NextTime;
    uint8_t FailCnt;
    QN_IP_TYPE_ADDR Addr;
} POLICY_PROBE_TARGET_ADDR;

typedef struct _POLICY_PROBE_ADDR {
    uint8_t OutputNum;
    uint8_t TargetNum;
    POLICY_PROBE_TARGET_ADDR TargetAddr[POLICY_PROBE_OUTPUT_MAX][POLICY_PROBE_TARGET_MAX];
} POLICY_PROBE_ADDR;

typedef struct _POLICY_PROBE_TASK_RESULT {
    uint32_t ErrCode;
    uint32_t Latency; // us
    uint32_t Jitter;  // us
    uint32_t PktLoss; // per mille
} POLICY_PROBE_TASK_RESULT;

typedef struct _POLICY_PROBE_TARGET {
    uint32_t Type; // QN_CONF_ACS_PROBE_TARGET_TYPE_*
    QN_IP_TYPE_ADDR IpAddr;
    char Domain[QN_CONF_POLICY_PROBE_DOMAIN_LEN];
} POLICY_PROBE_TARGET;

typedef struct _POLICY_PROBE_TASK_PER_TARGET {
    uint16_t TaskId;
    uint16_t EchoId;
    uint16_t SrcPortStart;
    uint16_t SrcPortEnd;
    uint16_t DstPort;
    uint32_t ProbeProtocol;
    POLICY_PROBE_TARGET ProbeTarget;
    POLICY_PROBE_TASK_STATUS Status;
    POLICY_PROBE_TASK_RESULT Result;
} POLICY_PROBE_TASK_PER_TARGET;

typedef struct _POLICY_PROBE_TASK_PER_OUTPUT {
    QN_CONF_RULE_ACTION_OUTPUT Output;
    uint8_t ProtocolNum;
    uint8_t TargetNum;
    uint16_t TaskNum;
    uint16_t TaskCompleteNum;
    uint16_t LowerEchoId;
    uint16_t UpperEchoId;
    uint16_t LowerSrcPort;
    uint16_t UpperSrcPort;
    POLICY_PROBE_TASK_RESULT CurResult;
    POLICY_PROBE_TASK_RESULT SmoothResult;
    POLICY_PROBE_TASK_PER_TARGET Task[POLICY_PROBE_PROTOCOL_MAX][POLICY_PROBE_TARGET_MAX];
} POLICY_PROBE_TASK_PER_OUTPUT;

typedef struct _POLICY_PROBE_TASK {
    uint8_t OutputNum;
    uint16_t TaskNum;
    uint16_t TaskCompleteNum;
    POLICY_PROBE_TASK_PER_OUTPUT PerOutputTask[POLICY_PROBE_OUTPUT_MAX];
} POLICY_PROBE_TASK;

typedef struct _POLICY_PROBE_TASK_KEY {
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint32_t Round;
    uint8_t OutputIndex;
    uint8_t ProtocolIndex;
    uint8_t TargetIndex;
    uint8_t Pad;
} POLICY_PROBE_TASK_KEY;
static_assert(sizeof(POLICY_PROBE_TASK_KEY) == QN_POLICY_PROBE_TASK_KEY_LEN, "task key");

typedef struct _POLICY_PROBE_ENTRY {
    QN_LIST_HEAD HList;
    uint32_t CustomerId;
    uint32_t VpnId;
    uint32_t PolicyId;
    char AcsName[QN_CONF_RULE_NAME_LEN];
    uint8_t IsNeedUpdateAu : 1;
    uint8_t IsNeedDelete : 1;
    uint8_t IsNeedResetAddr : 1;
    uint8_t IsSkipReport : 1;
    uint8_t IsUpdateOutput : 1;
    uint8_t OutputNum;
    QN_CONF_RULE_ACTION_OUTPUT OutputArray[POLICY_PROBE_OUTPUT_MAX];
    QN_CONF_ACS_PROBE Probe;
    POLICY_PROBE_ADDR Addr;
    POLICY_PROBE_TASK Task;
} POLICY_PROBE_ENTRY;

// ---- table and configuration ----
int QNCtrl_PolicyProbeInit(void);
void QNCtrl_PolicyProbeExit(void);
int QNCtrl_PolicyProbeConfigByPolicy(const QN_CONF_RULE *Policy, uint32_t Method);
int QNCtrl_PolicyProbeConfigByAu(const char *AcsName);
int32_t QNCtrl_PolicyProbeConfig(PolicyProbeConf *PolicyProbePb);

uint32_t QNCtrl_PolicyProbeTableHashKey(uint32_t CustomerId, uint32_t PolicyId);
QN_LIST_HEAD *QNCtrl_PolicyProbeHashTableSlotGet(uint32_t HashIndex);
void QNCtrl_PolicyProbeTableSlotReadLock(uint32_t HashIndex);
void QNCtrl_PolicyProbeTableSlotReadUnLock(uint32_t HashIndex);
void QNCtrl_PolicyProbeTableSlotWriteLock(uint32_t HashIndex);
void QNCtrl_PolicyProbeTableSlotWriteUnLock(uint32_t HashIndex);
uint32_t QNCtrl_PolicyProbeEntryNumGet(void);
void *QNCtrl_PolicyProbeZeroAlloc(size_t Size);
void QNCtrl_PolicyProbeMemFree(void *Ptr);

int QNCtrl_PolicyProbeHashTableInit(void);
void QNCtrl_PolicyProbeHashTableDestroy(void);
int QNCtrl_PolicyProbeTableAdd(const QN_CONF_RULE *Policy);
void QNCtrl_PolicyProbeEntryUpdate_NL(POLICY_PROBE_ENTRY *Entry, const QN_CONF_RULE *Policy);
void QNCtrl_PolicyProbeEntryUpdateOutput_NL(POLICY_PROBE_ENTRY *Entry, const QN_CONF_RULE *Policy);
void QNCtrl_PolicyProbeTableMarkDel(uint32_t CustomerId, uint32_t PolicyId);
void QNCtrl_PolicyProbeTableUpdateByAcsName(const char *AcsName);
void QNCtrl_PolicyProbeTableGc(void);
void QNCtrl_PolicyProbeEntryDelete_NL(POLICY_PROBE_ENTRY *Entry);
// The entry of (customer, policy) in its slot, whose lock the caller holds; null without one.
POLICY_PROBE_ENTRY *QNCtrl_PolicyProbeEntryFind_NL(uint32_t CustomerId, uint32_t PolicyId);
int QNCtrl_PolicyProbeGcInit(void);
void QNCtrl_PolicyProbeGcExit(void);

// ---- datapath entries and domain resolution ----
int QNCtrl_PolicyProbeOutputDpConfig_NL(const POLICY_PROBE_ENTRY *Entry, uint32_t OutPutIndex);
int QNCtrl_PolicyProbeOutputDpReset_NL(const POLICY_PROBE_ENTRY *Entry);
int QNCtrl_PolicyProbeDnsOutputDpConfig_NL(const POLICY_PROBE_ENTRY *Entry, uint32_t OutPutIndex, uint32_t TargetIndex);
int QNCtrl_PolicyProbeDnsOutputDpReset_NL(const POLICY_PROBE_ENTRY *Entry);
int QNCtrl_PolicyProbeEntryUpdateAu_NL(POLICY_PROBE_ENTRY *Entry);
// Takes the probe configuration the datapath answered: 0, or -74 when its counts exceed the
// record's arrays or an address target has no known family (the entry is left as it was).
int QNCtrl_PolicyProbeEntryProbeSet_NL(POLICY_PROBE_ENTRY *Entry, const QN_CONF_ACS_PROBE *Probe);
int QNCtrl_PolicyProbeDomainInit(void);
void QNCtrl_PolicyProbeDomainExit(void);
void QNCtrl_PolicyProbeTableDomainResolve(void);
int QNCtrl_PolicyProbeEntryDomainResolve_NL(POLICY_PROBE_ENTRY *Entry, QN_TIME_T Now);

// ---- rounds and tasks ----
QN_TIME_T QNCtrl_PolicyProbeNowMs(void);
uint16_t QNCtrl_PolicyProbeTaskEchoIdBeginGet(void);
void QNCtrl_PolicyProbeTaskEchoIdBeginSet(uint16_t EchoId);
void QNCtrl_PolicyProbeTaskEchoIdRangeSizeSet(uint16_t Size);
POLICY_PROBE_ENTRY_STATUS QNCtrl_PolicyProbeStatusGet(void);
QN_TIME_T QNCtrl_PolicyProbeNextTaskBeginTimeGet(void);
uint32_t QNCtrl_PolicyProbeIntervalGet(void);
void QNCtrl_PolicyProbeIntervalSet(uint32_t Interval);
void QNCtrl_PolicyProbeCompleteEntryNumReset(void);
uint32_t QNCtrl_PolicyProbeCompleteEntryNumGet(void);
void QNCtrl_PolicyProbeCompleteEntryNumInc(void);
void QNCtrl_PolicyProbeTotalEntryNumSet(uint32_t Num);
uint32_t QNCtrl_PolicyProbeTotalEntryNumGet(void);
uint32_t QNCtrl_PolicyProbeTaskRoundInc(void);
uint32_t QNCtrl_PolicyProbeTaskRoundGet(void);
BOOL QNCtrl_PolicyProbeIsPorbeComplete(void);
uint16_t QNCtrl_PolicyProbeTaskAssignEchoIds(uint32_t Num);
uint16_t QNCtrl_PolicyProbeTaskAssignPorts(uint32_t Num);
BOOL QNCtrl_PolicyProbeIsOutputUp(const QN_CONF_RULE_ACTION_OUTPUT *Output, uint32_t VpnId);
void QNCtrl_PolicyProbeTableReadyCheck(void);
void QNCtrl_PolicyProbeStart(void);
void QNCtrl_PolicyProbeEntryTaskReset_NL(POLICY_PROBE_ENTRY *Entry);
int QNCtrl_PolicyProbeTaskSchedule_NL(POLICY_PROBE_ENTRY *Entry);
void QNCtrl_PolicyProbeTableTimeOut(void);
// Fill a task's engine configuration from its target (the task time-out set before): 0, or -22
// when the target's address is still zero.
int QNCtrl_PolicyProbeFillIcmpTaskConf(QN_POLICY_PROBE_ENGINE_TASK *T, const POLICY_PROBE_TASK_PER_TARGET &Task);
int QNCtrl_PolicyProbeFillTcpPingTaskConf(QN_POLICY_PROBE_ENGINE_TASK *T, const POLICY_PROBE_TASK_PER_TARGET &Task);
int QNCtrl_PolicyProbeFillHttpTaskConf(QN_POLICY_PROBE_ENGINE_TASK *T, const POLICY_PROBE_TASK_PER_TARGET &Task);
// One pass of the round thread at Now (ms).
void QNCtrl_PolicyProbeTaskPass(QN_TIME_T Now);
// Puts the round state and its counters back to their start values.
void QNCtrl_PolicyProbeTaskStateReset(void);
int QNCtrl_PolicyProbeTaskInit(void);
void QNCtrl_PolicyProbeTaskExit(void);

// ---- results, report and commands ----
void QNCtrl_PolicyProbeTaskCallback(const QN_POLICY_PROBE_ENGINE_RESULT *Result);
int QNCtrl_PolicyProbeTableUpdateResult(const QN_POLICY_PROBE_ENGINE_RESULT *Result);
void QNCtrl_PolicyProbeResultCalculate_NL(POLICY_PROBE_ENTRY *Entry);
void QNCtrl_PolicyProbeReport(void);
int QNCtrl_PolicyProbeTableReportOnce_NL(const POLICY_PROBE_ENTRY *Entry);
void QNCtrl_PolicyProbeStatusCmdPrint(QN_CMD_LINE_MSG *Msg);
void QNCtrl_PolicyProbeSetIntervalCmd(QN_CMD_LINE_MSG *Msg);
// The text of command 39 into Out; 0 or the first failed append.
int QNCtrl_PolicyProbeStatusText(QN_FLEXIBLE_MSG *Out);

#endif
