// A started set engine for the set fuzz entry points, once per process.
#ifndef QN_IPSET_FUZZ_SETUP_H
#define QN_IPSET_FUZZ_SETUP_H

#include "ipset/src/qn_ipset.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"

inline void QN_IpsetFuzzSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    QN_FlexMsgInit();
    QN_TimerModuleInit(nullptr);
    QN_WorkQueueInit();
    if (QN_IPSetInit() != 0)
        __builtin_trap();
}

#endif
