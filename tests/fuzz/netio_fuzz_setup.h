// Started NetIo tables for the NETIO fuzz entry points, once per process. No platform IP filter
// is installed, so filter records are answered without running any command.
#ifndef QN_NETIO_FUZZ_SETUP_H
#define QN_NETIO_FUZZ_SETUP_H

#include "ipset/src/qn_ipset.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"

inline void QN_NetIoFuzzSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    QN_RcuRegisterThread();
    QN_FlexMsgInit();
    QN_TimerModuleInit(nullptr);
    QN_WorkQueueInit();
    if (QN_IPSetInit() != 0 || QN_NetIoMemModRegister() != 0 || QN_NetIoVirtualIpInit() != 0 || QN_IfTblInit() != 0 ||
        QN_LanTblInit() != 0 || QN_WanTblInit() != 0 || QN_NetIoDefaultConfAdd() != 0)
        __builtin_trap();
}

#endif
