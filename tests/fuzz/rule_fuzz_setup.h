// The rule engine started once per process for its fuzz entry points, with the built-in
// policies; a table that grew large is flushed so that runs stay fast.
#ifndef QN_RULE_FUZZ_SETUP_H
#define QN_RULE_FUZZ_SETUP_H

#include "ipset/src/qn_ipset.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

inline void QN_RuleFuzzSetup(void)
{
    static bool done = false;
    if (!done) {
        done = true;
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_WorkQueueInit();
        qnfuzz::StopAtExit(QN_WorkQueueExit);
        if (QN_IPSetInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_RuleInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_RuleExit);
        QN_IPSetCreate("fuzzset", 7, QN_IPSET_TYPE_HASH_NET, 0);
    }
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        if (_QN_GetRuleTbl(k)->RuleNum.load() > 512)
            QN_RuleTableFlush(k);
}

#endif
