// The handler of IMC module 11 on arbitrary requests, over a table holding a few dual flows.
// Input: [0-1] operation (little-endian), then the payload.
#include <stdint.h>
#include <string.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

// Runs the flow module's request handler in-process, with no socket between. The modules start
// once and the flow table outlives each input, so requests act on what earlier ones left; AddFlow
// tops the table up before a request is built. Each input then fills one message with header and
// payload, hands it to the handler and frees it.
void AddFlow(uint16_t Port)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = __builtin_bswap16(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = 17;
    // Network order on a little-endian host: the bytes 0a 00 00 01 are 10.0.0.1.
    k.FlowKey.Ip.V4.SrcAddr = 0x0100000a;
    k.FlowKey.Ip.V4.DstAddr = 0x0200000a;
    k.FlowKey.SrcPort = Port;
    k.FlowKey.DstPort = 7000;
    k.InPortType = 6;
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr)
        return;
    QN_DualFlowInitFromKey(&k, d);
    d->Flow[0].Acts[0].OutputIdType = 2;
    d->Flow[0].Acts[0].OutputId = 1;
    d->Flow[1].Acts[0].OutputIdType = 6;
    QN_FLOW *out = nullptr;
    // Only a result of 1 gives a flow to release here; the reference from the allocation is
    // dropped below whether or not the insert succeeded.
    if (QN_DualFlowInsert(&k, d, nullptr, &out, 0, 1) == 1)
        QN_FlowUnref(out);
    QN_DualFlowUnref(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = [] {
        qnfuzz::RcuRegisterUntilExit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_FlexMsgInit();
        QN_WorkQueueInit();
        qnfuzz::StopAtExit(QN_WorkQueueExit);
        // A stop is registered only for a module that started. Failure here or in the rules is
        // tolerated, while a failed flow table makes every input return early.
        if (QN_IPSetInit() == 0)
            qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_RuleInit() == 0)
            qnfuzz::StopAtExit(QN_RuleExit);
        QN_SetFlowTableHashBits(8);
        if (QN_FlowInit() != 0)
            return false;
        qnfuzz::StopAtExit(QN_FlowExit);
        return true;
    }();
    if (!started || Size < 2 || Size > 8192)
        return 0;
    // Earlier requests may have removed flows. Three dual flows of two directions each make six,
    // so anything less adds ports 1 to 3 again.
    if (QN_GetFlowNum() < 6)
        for (uint16_t port = 1; port <= 3; port++)
            AddFlow(port);
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    if (m == nullptr)
        return 0;
    uint16_t op = static_cast<uint16_t>(Data[0] | (Data[1] << 8));
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_FLOW, op);
    if (Size > 2)
        QN_ImcSafeSetRequestPayload(m, Data + 2, Size - 2);
    _QN_FlowImcConfFunc(m);
    QN_FlexMsgFree(m);
    return 0;
}
