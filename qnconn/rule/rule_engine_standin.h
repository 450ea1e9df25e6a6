// Test hooks of the rule-engine stand-in: what it was asked, and answers to inject.
#ifndef QN_RULE_ENGINE_STANDIN_H
#define QN_RULE_ENGINE_STANDIN_H

#include <string>
#include <vector>

#include "qnconn/rule/rule_engine.h"

void QN_RuleStandinClear(void);
// Later calls answer these codes (0: success again).
void QN_RuleStandinFailOffload(uint16_t LanId, uint16_t WanId, int Ret);

#endif
