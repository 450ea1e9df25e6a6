// The dispatch back end of the policy family (module 3 for rules, flows, revalidation and LAN
// counts; module 9 for rate limits), and the flow table text and flow lookup, which exist on
// this road only.
#ifndef QN_LINUX_RTC_CONFIG_POLICY_H
#define QN_LINUX_RTC_CONFIG_POLICY_H

#include <stdint.h>

#include <functional>

#include "librtc/linuxRtcPolicy.h"

// The key of a flow lookup, all in host order.
typedef struct _QN_RTC_HOST_IPV4_FIVE_TUPLE {
    uint16_t SrcPort;
    uint16_t DstPort;
    uint32_t SrcIpv4;
    uint32_t DstIpv4;
    uint8_t Proto;
} QN_RTC_HOST_IPV4_FIVE_TUPLE;

// Rule writes: the datapath's code, or -1, -3, -10, -12 of the client.
QN_ERR_T QN_RTCConfigPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize);
int32_t QN_RTCConfigPolicyConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCConfigDnsPolicyConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCConfigSnatConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCConfigDnatConfigAdd(const QN_RTCPolicyConfig *Policy);
int32_t QN_RTCConfigPolicyConfigDel(uint32_t Zone, uint32_t Id);
int32_t QN_RTCConfigDnsPolicyConfigDel(uint32_t Zone, uint32_t Id);
int32_t QN_RTCConfigSnatConfigDel(uint32_t Zone, uint32_t Id);
int32_t QN_RTCConfigDnatConfigDel(uint32_t Zone, uint32_t Id);

// Revalidation of the datapath's flows: 0 or a negative code.
QN_ERR_T QN_RTCConfigFlowRevalidate(void);

// Rate limits (module 9): 0, the datapath's non-zero code, -10 or -12.
QN_ERR_T QN_RTCConfigRatelimitUpdate(const QN_RTCRatelimitConfig *Ratelimit);
QN_ERR_T QN_RTCConfigRatelimitAdd(const QN_RTCRatelimitConfig *Ratelimit);
QN_ERR_T QN_RTCConfigRatelimitConfig(const QN_RTCRatelimitConfig *Ratelimit);
QN_ERR_T QN_RTCConfigRatelimitDelById(uint32_t Id);

// Policy statistics, SNAT and DNAT information.
int32_t QN_RTCConfigPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount);
int32_t QN_RTCConfigPolicySnatGet(QN_LIST_HEAD **Head);
int32_t QN_RTCConfigPolicyDnatGet(QN_LIST_HEAD **Head);

// LAN online addresses over all VPNs, and their reset.
QN_ERR_T QN_RTCConfigLanIpStatGet(uint32_t *LanIpNum);
QN_ERR_T QN_RTCConfigLanIpStatFlush(void);

// The flow table as text (the caller frees it with QN_RTCFlowTableStringRelease), or NULL.
char *QN_RTCFlowTableGetAll(void);
void QN_RTCFlowTableStringRelease(char *FlowTblStr);
// The first flow line holding the five-tuple into FlowStr (empty on entry): 0, -22, -75, -2.
QN_ERR_T QN_RTCFlowStrGetByFiveTuple(const QN_RTC_HOST_IPV4_FIVE_TUPLE *FiveTupleConf, char *FlowStr, uint32_t Size);
// The output connection of a flow line: 0, or -22 when a key is missing.
QN_ERR_T QN_RTCFlowOutputConnIndexGetByFlowStr(const char *FlowStr, uint32_t *Netid, uint32_t *Label, uint32_t *Vni);

// Inner steps, for the tests and fuzzers: the match text of a five-tuple (0 or -75); the
// line walk over a flow table text (as the lookup); the listing readers over a reply's text
// (their results as the reads', the list filled through Head, which must be an empty list).
QN_ERR_T _QN_RTCFiveTupleToFlowMatchStr(const QN_RTC_HOST_IPV4_FIVE_TUPLE *FiveTupleConf, char *FiveTupleStr,
                                        uint32_t Size);
QN_ERR_T _QN_RTCFlowStrFind(char *FlowTblStr, const char *Match, char *FlowStr, uint32_t Size);
int32_t _QN_RTCPolicyStatListParse(const char *Text, QN_LIST_HEAD *Head, int32_t *PolicyCount);
int32_t _QN_RTCPolicyInfoListParse(const char *Text, QN_LIST_HEAD *Head);
// The LAN count reader: 0 with the count, or -22.
QN_ERR_T _QN_RTCLanIpStatParse(const char *Text, uint32_t *LanIpNum);

// The rule text of a record, appended piece by piece through Append (a negative result of it
// ends the build with that result). Outputs: the output list and rate limits (policy, DNS);
// ProcForm: the /proc back end's text (ethernet types, local priority, "snat;"). 0, -1 for an
// output count outside 1 to 8, -3 for an output list that does not fit.
typedef std::function<int(const char *Piece)> QN_RTC_POLICY_APPEND;
int32_t _QN_RTCPolicyTextBuild(const QN_RTCPolicyConfig *Policy, bool Outputs, bool ProcForm,
                               const QN_RTC_POLICY_APPEND &Append);

#endif
