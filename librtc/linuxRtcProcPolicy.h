// The /proc back end of the policy family: lines written into, and tables read from, the files
// of a kernel-side configuration module under /proc/net/qn-conf/. The facades choose it only
// when QN_RTCisSocketConfig answers FALSE.
#ifndef QN_LINUX_RTC_PROC_POLICY_H
#define QN_LINUX_RTC_PROC_POLICY_H

#include <stdint.h>

#include "librtc/linuxRtcPolicy.h"

#define QN_RTC_PROC_POLICY_TABLE "/proc/net/qn-conf/policy_table"
#define QN_RTC_PROC_DNS_TABLE "/proc/net/qn-conf/dns_table"
#define QN_RTC_PROC_SNAT_TABLE "/proc/net/qn-conf/snat_table"
#define QN_RTC_PROC_DNAT_TABLE "/proc/net/qn-conf/dnat_table"
#define QN_RTC_PROC_FLOW_TABLE "/proc/net/qn-conf/flow_table"
#define QN_RTC_PROC_RATELIMIT_TABLE "/proc/net/qn-conf/rate_limit_table"
#define QN_RTC_PROC_LTT_CMD "/proc/net/qn-conf/ltt/cmd"

QN_ERR_T QN_RTCProcPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize);
int32_t QN_RTCProcPolicyConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCProcDnsPolicyConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCProcSnatConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCProcDnatConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCProcPolicyConfigDel(uint32_t Zone, uint32_t Id);
int32_t QN_RTCProcDnsPolicyConfigDel(uint32_t Zone, uint32_t Id);
int32_t QN_RTCProcSnatConfigDel(uint32_t Zone, uint32_t Id);
int32_t QN_RTCProcDnatConfigDel(uint32_t Zone, uint32_t Id);

QN_ERR_T QN_RTCProcFlowRevalidate(void);

int32_t QN_RTCProcRatelimitUpdate(const QN_RTCRatelimitConfig *Ratelimit);
int32_t QN_RTCProcRatelimitAdd(const QN_RTCRatelimitConfig *Ratelimit);
int32_t QN_RTCProcRatelimitConfig(const QN_RTCRatelimitConfig *Ratelimit);
int32_t QN_RTCProcRatelimitDelById(uint32_t Id);
int32_t QN_RTCProcNATEnalbe(uint32_t NatSwitchType, BOOL Enable);

int32_t QN_RTCProcPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount);
int32_t QN_RTCProcPolicySnatGet(QN_LIST_HEAD **Head);
int32_t QN_RTCProcPolicyDnatGet(QN_LIST_HEAD **Head);

// The append step of the /proc rule text: the piece behind the text of a buffer that doubles
// from its size as needed. 0, -2 for a piece over 1023 characters, -10 without memory (the
// buffer then stays as it was).
int32_t _QN_RTCPolicyReallocSprintf(char **Dst, uint32_t *DstSize, uint32_t *DstLen, const char *Format, ...)
    __attribute__((format(printf, 4, 5)));

#endif
