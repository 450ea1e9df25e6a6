// Dispatch module 3 on arbitrary requests: the first two bytes are the type, the rest the
// payload; the rule engine, flow table and VPN table are the real ones.
#include <stddef.h>
#include <string.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/qn_dp_config.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

// Sets the modules up once per process, then wraps each input in one request descriptor, runs the
// configuration handler on it and checks the header of the descriptor that comes back. Nothing
// here resets the tables between inputs, so what one request leaves behind can affect the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        if (QN_FlexMsgInit() != 0 || QN_TimerModuleInit(nullptr) != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        if (QN_WorkQueueInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_WorkQueueExit);
        QN_OpaquePacketCacheInit();
        if (QN_StatsInit() != 0 || QN_IPSetInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_RuleInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_RuleExit);
        if (QN_FlowInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_FlowExit);
        if (QN_DpVpnInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_DpVpnExit);
        g_MemModId = QN_MemModRegister("dispatch_fuzz", sizeof("dispatch_fuzz") - 1);
        return true;
    }();
    (void)ready;
    // The lower bound keeps the type copy inside the input and Size - 2 from wrapping; exactly two
    // bytes give an empty payload.
    if (Size < 2 || Size > 4096)
        return 0;
    uint16_t type;
    // Copied in host byte order, so on a little-endian machine the bytes 03 00 give type 3.
    memcpy(&type, Data, sizeof(type));
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    if (d == nullptr)
        return 0;
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DATAPATH, type);
    if (QN_DispatchPut(d, Data + 2, static_cast<uint32_t>(Size - 2)) != 0) {
        QN_DispatchFreeDesc(d);
        return 0;
    }
    // The handler's return value replaces d, so only the returned descriptor is checked and freed.
    d = _QN_DpConfigFunc(d);
    const QN_DISPATCH_HDR *h = QN_DispatchHeader(d);
    // Length counts the header too, and must stay strictly below Size, leaving at least one byte
    // spare.
    if (h->Length < QN_DISPATCH_HDR_LEN || h->Length >= d->Size)
        __builtin_trap();
    QN_DispatchFreeDesc(d);
    return 0;
}
