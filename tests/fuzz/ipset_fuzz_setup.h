// A started set engine for the set fuzz entry points, once per process.
#ifndef QN_IPSET_FUZZ_SETUP_H
#define QN_IPSET_FUZZ_SETUP_H

#include "ipset/src/qn_ipset.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

// Starts the set engine and what it runs on at the first call, naming each stop right after its
// start; later calls return at once.
inline void QN_IpsetFuzzSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    QN_FlexMsgInit();
    // Named first so that it runs last, after the other stops have left their callbacks.
    qnfuzz::RcuBarrierAtExit();
    QN_TimerModuleInit(nullptr);
    qnfuzz::StopAtExit(QN_TimerModuleExit);
    QN_WorkQueueInit();
    qnfuzz::StopAtExit(QN_WorkQueueExit);
    if (QN_IPSetInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_IPSetExit);
}

#endif
