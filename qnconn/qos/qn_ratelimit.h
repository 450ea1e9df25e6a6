// The distributed rate limiter as the rest of the datapath uses it: a flow's rate-limit status
// (nine entries: the rule's, the tunnel connection's six and the two per-address limits kept in
// the flow's data), the check of one packet, the throttle verdicts, the configuration entries
// and the module's start and stop. The flow table reaches the flow helpers through its hooks
// (qnconn/flow/qn_flow_hooks.h, which also holds the status records).
//
// A status entry's fields: Counter is the limit's memory index (mid), Val0 the flow's action
// for it (as int8_t: 2 pass, 1 pass and throttle, -1 drop, 0 not decided) and Val1 the episode
// number the flow recorded.
#ifndef QN_RATELIMIT_H
#define QN_RATELIMIT_H

#include <stdint.h>

#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_ERR_RATELIMIT_NOT_EXIST 15000
#define QN_ERR_RATELIMIT_EXIST 15001
#define QN_ERR_RATELIMIT_UNKNOWN_CMD 15002

#define QN_RATELIMIT_MID_MAX 0x100000U

#define QN_RL_ACTION_DROP (-1)
#define QN_RL_ACTION_THROTTLE 1
#define QN_RL_ACTION_PASS 2

// Packet kinds of the check.
#define QN_RL_PKT_NON_TCP 0
#define QN_RL_PKT_TCP_DATA 1
#define QN_RL_PKT_TCP_CTRL 2
#define QN_RL_PKT_TCP_SYN 3

// Dispatch module 9 types.
#define QN_DISPATCH_TYPE_RATELIMIT_ADD 1
#define QN_DISPATCH_TYPE_RATELIMIT_DEL 2
#define QN_DISPATCH_TYPE_RATELIMIT_UPD 3
#define QN_DISPATCH_TYPE_RATELIMIT_GET 4
#define QN_DISPATCH_TYPE_RATELIMIT_CFG 5

// Argument record of IMC op 5 (24 bytes; the first 12 are read).
typedef struct _QN_RL_ARGU {
    uint16_t Type; // 0 report interval, 1 reclaim interval, 2 instance limit
    uint16_t Length;
    uint8_t Pad[4];
    uint32_t Value;
    uint8_t Pad2[12];
} QN_RL_ARGU;
static_assert(sizeof(QN_RL_ARGU) == 24, "QN_RL_ARGU layout");

// ---- flow data and the packet path ----
void QN_FlowDataThrottleCntToRLStatus(const uint8_t *FlowData, QN_RL_STATUS *Status);
void QN_RLStatusToFlowData(const QN_RL_STATUS *Status, uint8_t *FlowData);
uint32_t QN_RLFlowDataGetFirstThrottleRLMid(const uint8_t *FlowData);
uint32_t QN_RLStatusGetFirstThrottleRLMid(const QN_RL_STATUS *Status);
// 1 pass (with or without throttle), 0 drop.
int QN_RateLimitCheck(QN_OPAQUE_PACKET *Packet, int IsIpv4, const void *Src, const void *Dst, int Direction,
                      QN_RL_STATUS *Status);
// The packet's kind for the check (QN_RL_PKT_*); headers are read only inside the packet.
int QN_RateLimitPktType(const QN_OPAQUE_PACKET *Packet, int IsIpv4);
int _QN_RateLimitCheck(int IsIpv4, const void *Src, const void *Dst, int Direction, int PktType, uint32_t Length,
                       QN_RL_STATUS *Status);
// 1 while the limit at Mid is yellow or red after a refill, else 0.
int QN_RateLimitIsThrottle(uint32_t Mid);
// The mid of the first limit of Status that is not green, else 0.
uint32_t QN_RateLimitFlowThrottle(QN_RL_STATUS *Status);

// ---- table and configuration ----
int QN_RateLimitMemIndexGet(uint32_t CustomerId, uint32_t RateLimitId, uint32_t *Mid);
int QN_RateLimitEntryIdGet(uint32_t Mid, uint32_t *CustomerId, uint32_t *RateLimitId);
uint16_t QN_RateLimitBlockNumGet(void);
uint32_t QN_RateLimitNumGet(void);
int QN_RateLimitAdd(const QN_CONF_RATELIMIT *Conf);
int QN_RateLimitUpdate(const QN_CONF_RATELIMIT *Conf);
int QN_RateLimitDelete(uint32_t CustomerId, uint32_t RateLimitId);
int QN_RateLimitDeleteByMID(uint32_t Mid);
void QN_RateLimitFlush(void);
int QN_RateLimitBonusTokensAdd(const QN_RL_BONUS_TOKENS *Bonus);
int QN_RateLimitPersistentFlagGet(uint32_t CustomerId, uint32_t RateLimitId, uint8_t *Flag);
void QN_RateLimitMaxInstanceSet(uint32_t Num);

// ---- reports, reclaim, intervals, text ----
void QN_RateLimitReport(void);
void QN_RateLimitReportIntervalSet(uint32_t Seconds);
void QN_RateLimitReclaimIntervalSet(uint32_t Seconds);
uint16_t QN_RateLimitReportIntervalGet(void);
uint16_t QN_RateLimitReclaimIntervalGet(void);
int QN_RateLimitTblInfoPrintf(char *Buf, uint32_t Size);
int QN_RateLimitPrintf(uint32_t Mid, char *Buf, uint32_t Size);

// ---- control API ----
int QN_CtlRLInit(void);
void QN_CtlRLExit(void);
int QN_CtlRLAdd(const QN_CONF_RATELIMIT *Conf, QN_CONF_ACK *Ack);
int QN_CtlRLDelete(uint32_t CustomerId, uint32_t RateLimitId, QN_CONF_ACK *Ack);
int QN_CtlRLBonusAdd(const QN_RL_BONUS_TOKENS *Bonus);
int QN_CtlRLArgSet(const QN_RL_ARGU *Argu);
int QN_CtlRLFlush(void);

// ---- text commands ----
int QN_RateLimitCmdHandle(const char *Text, int Length);
int QN_RatelimitCmdToRLConf(const char *Text, int Length, QN_CONF_RATELIMIT *Conf);
int QN_RatelimitCmdToRLArguConf(const char *Text, int Length, QN_RL_ARGU *Argu);
int QN_StrNextTok(const char *Text, const char **Start, const char **End, char Delim);

// ---- full configuration ----
int QN_RatelimitFullConfigTableInit(void);
void QN_RateLimitFullConfigTableExit(void);
int QN_RateLimitFullConfigStart(void);
void QN_RateLimitFullConfigEnd(void);
void QN_RateLimitFullConfigStop(void);
void QN_RateLimitFullConfigTableDel(uint32_t CustomerId, uint32_t RateLimitId);
int QN_RateLimitFullConfigTableAdd_NL(uint32_t CustomerId, uint32_t RateLimitId);

// ---- module start and stop (the datapath's module start-up runs them) ----
int QN_RateLimitInit(uint32_t LowMem);
void QN_RateLimitExit(void);
int QN_RateLimitImcConfInit(void);
void QN_RateLimitImcConfExit(void);
int QN_RatelimitConfigInit(void);
void QN_RatelimitConfigExit(void);
// The IMC module 10 handler that QN_RateLimitImcConfInit registers.
QN_ERR_T _QNCon_RLImcConf(QN_FLEXIBLE_MSG *Msg);

// The rate limiter's statistics report, run on each report tick.
void QN_RateLimitReport(void);
#endif
