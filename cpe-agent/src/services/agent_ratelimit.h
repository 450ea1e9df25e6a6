// Distributed rate limits: the controller's DistributeRatelimit items (task category 40) become
// 72-byte QN_CONF_RATELIMIT records on IMC module 10; with history persistence the datapath's
// acknowledgement decides the stored copy. Bonuses (message type 203) grant tokens at once and
// are never stored. Results are 0 or a negative errno value.
#ifndef QN_AGENT_RATELIMIT_H
#define QN_AGENT_RATELIMIT_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

int32_t QN_ConfigRatelimit(DistributeRatelimit *Item, uint32_t Method);
// Category 41: accepted, nothing changes; the datapath keeps its own report timer.
int32_t QN_ConfigRatelimitReportConf(RateLimitReportConf *Item);
int QN_ConfigRatelimitBonus(DistRatelimitBonusO2C *Bonus);

int32_t _QN_ConfigAddRatelimit(DistributeRatelimit *Item);
int32_t _QN_ConfigDelRatelimit(DistributeRatelimit *Item);
// Fills Conf (cleared by the caller) and, with controller persistence on, *IsHistoryPersistent.
int32_t QN_DistributeRatelimitPbToConfRatelimit(const DistributeRatelimit *Pb, QN_CONF_RATELIMIT *Conf,
                                                BOOL *IsHistoryPersistent);
int32_t QN_RatelimitBonusPbToConfRatelimit(const DistRatelimitBonusO2C *Pb, QN_RL_BONUS_TOKENS *Bonus);
int32_t QN_RatelimitAdd(const QN_CONF_RATELIMIT *Conf, BOOL IsHistoryPersistent);
int32_t QN_RatelimitDel(const QN_CONF_RATELIMIT *Conf);
int32_t QN_RatelimitUpdateBonus(const QN_RL_BONUS_TOKENS *Bonus);
// The record's log line for operation 1 (add) or 2 (delete); nothing for another operation.
void _QN_ConfDumpRateLimit(const QN_CONF_RATELIMIT *Conf, uint16_t Op);
void _QN_ConfDumpRateLimitBonus(const QN_RL_BONUS_TOKENS *Bonus);

// Registers the rate-limit categories and the bonus message (Type 203).
void QN_AgentRatelimitRegister(void);

#endif
