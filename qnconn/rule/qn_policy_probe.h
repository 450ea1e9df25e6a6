// The policy-probe table: entries the agent installs so that its probe packets of one policy
// output (ICMP echo ids, TCP source ports or a DNS name, sent by the local host) leave by that
// output whatever the policy would choose. 1024 buckets by policy id, read per packet under RCU,
// changed under the bucket's spin lock; IMC module 23 adds and deletes, the probe timer ages.
#ifndef QN_POLICY_PROBE_H
#define QN_POLICY_PROBE_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_POLICY_PROBE_TABLE_SIZE 1024U
#define QN_POLICY_PROBE_POOL_ENTRIES 512U

struct _QN_DP_KEY;

// Start and stop (the datapath's pipeline start runs them), and the IMC module 23 handler.
int QN_PolicyProbeInit(void);
void QN_PolicyProbeExit(void);
int QN_PolicyProbeImcConfInit(void);
void QN_PolicyProbeImcConfExit(void);
int _QN_PolicyProbeImcConfFunc(QN_FLEXIBLE_MSG *Msg);

// Operation 0 adds or replaces, 1 deletes: 0, -2 (nothing deleted), -3 (not running), -12, -22.
int QN_PolicyProbeConfig(const QN_CONF_POLICY_PROBE_ENTRY *Conf, uint8_t OpType);

// Per packet, without locks: running with at least one entry.
bool QN_GetPolicyProbeOn(void);
// Whether Key is a live probe packet of the customer's policy; the entry's sub id on true.
bool QN_PolicyProbeTestDpKey(const struct _QN_DP_KEY *Key, uint32_t CustomerId, uint32_t PolicyId,
                             uint32_t *ProbeSubId);
// 0 with Id, Type and the priority bit written into *Output; -2 no live entry, -3 not running.
int QN_PolicyProbeGetOutput(uint32_t CustomerId, uint32_t PolicyId, uint32_t ProbeSubId,
                            QN_CONF_RULE_ACTION_OUTPUT *Output);
// Removes the expired entries (run by the probe timer).
void QN_PolicyProbeTimerFunc(void);
int32_t QN_PolicyProbeEntryCount(void);

// Text forms: "add customerid=1,policyid=7,probesubid=2,output=2:5,timeout=60,icmp=100-200" and
// the table.
int QN_PolicyProbeCmdParse(const char *Text, QN_CONF_POLICY_PROBE_ENTRY *Conf, uint8_t *OpType);
uint32_t QN_PolicyProbeTableInfoPrintf(char *Buf, uint32_t Size);
uint32_t QN_PolicyProbeEntryPrintf(char *Buf, uint32_t Size, uint32_t BucketIdx);
bool QN_PolicyProbeEntryNext(uint32_t *BucketIdx);
void QN_PolicyProbeTableAccessLock(void);
void QN_PolicyProbeTableAccessUnlock(void);
char *QN_PolicyProbeBufVmemAlloc(uint32_t Size);
void QN_PolicyProbeBufVmemFree(char *Buf);

// The table's clock in milliseconds (tests drive their own; null restores the raw monotonic one).
void _QN_PolicyProbeClockSet(uint64_t (*Now)(void));

#endif
