// A rule record as a JSON text and back: the default policy file's entries are read with
// QN_AgentRuleJsonStrToConf; QN_AgentRuleConfToJsonStr writes a record out.
#ifndef QN_AGENT_RULE_CONF_AND_STR_TRANS_H
#define QN_AGENT_RULE_CONF_AND_STR_TRANS_H

#include <json-c/json.h>

#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_types.h"

// Fills RuleConf in place from the text (fields whose keys are absent keep their values;
// TimeStamp becomes 0): 0, -22 when the text is not JSON or lacks "Actions", else the failing
// reader's -22 or -75. A record left by a failure is not to be installed.
QN_ERR_T QN_AgentRuleJsonStrToConf(QN_CONF_RULE *RuleConf, const char *RuleStr);
// A new NUL-terminated text from QN_AgentMemAlloc (release with QN_AgentMemFree), or nullptr.
char *QN_AgentRuleConfToJsonStr(const QN_CONF_RULE *RuleConf);

QN_ERR_T _QN_AgentRuleJsonToConf(QN_CONF_RULE *RuleConf, json_object *RuleJson);
QN_ERR_T _QN_AgentRuleBaseJsonToConf(QN_CONF_RULE *RuleConf, json_object *RuleJson);
QN_ERR_T _QN_AgentRuleMatchJsonToConf(QN_CONF_RULE_MATCH *RuleMatchConf, json_object *RuleMatchJson);
QN_ERR_T _QN_AgentRuleActionJsonToConf(QN_CONF_RULE_ACTIONS *RuleActionsConf, json_object *RuleActionsJson);
QN_ERR_T _QN_AgentRuleConfToJson(const QN_CONF_RULE *RuleConf, json_object *RuleJson);
QN_ERR_T _QN_AgentRuleBaseConfToJson(const QN_CONF_RULE *RuleConf, json_object *RuleJson);
QN_ERR_T _QN_AgentRuleMatchConfToJson(const QN_CONF_RULE_MATCH *RuleMatchConf, json_object *RuleJson);
QN_ERR_T _QN_AgentRuleActionConfToJson(const QN_CONF_RULE_ACTIONS *RuleActionsConf, json_object *RuleJson);

#endif
