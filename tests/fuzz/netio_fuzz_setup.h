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
#include "tests/fuzz/fuzz_stop.h"

// Brings up the base modules first, then the virtual IP, interface, LAN and WAN tables, and last
// the default configuration. Every entry point calls it per input; calls after the first return at
// once.
inline void QN_NetIoFuzzSetup(void)
{
    static bool done = false;
    if (done)
        return;
    // Set before the work starts, which is harmless for later inputs: a failed step traps, so none
    // of them runs on half-started tables.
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
    // Registered only once the start has succeeded, as for the tables below.
    qnfuzz::StopAtExit(QN_IPSetExit);
    if (QN_NetIoMemModRegister() != 0 || QN_NetIoVirtualIpInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_NetIoVirtualIpExit);
    if (QN_IfTblInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_IfTblRelease);
    if (QN_LanTblInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_LanTblRelease);
    if (QN_WanTblInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_WanTblRelease);
    // Needs the tables above, so it comes after them.
    if (QN_NetIoDefaultConfAdd() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_NetIoDefaultConfDel);
}

#endif
