// The datapath's probe and engine handlers on arbitrary requests. Input: [0] selects the handler
// (IMC 17, IMC 23, IMC 8, dispatch 7, dispatch 13, the probe text, the policy-probe text),
// [1..2] the operation or dispatch type (host order), the rest the payload. After an IMC 23
// request a key test and an output lookup run over the table the request left.
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "qnconn/flow/qn_flow_key.h"
#include "qnconn/pipeline/qn_dp_probe.h"
#include "qnconn/qn_engine_config.h"
#include "qnconn/qn_security.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

// Runs one request through an IMC handler. The handler answers in the same message, so the reply
// header is read from msg after the call and before the free. A payload that the setter refuses
// skips the handler, and the message is still freed.
void Imc(uint8_t Mod, uint16_t Op, const std::vector<uint8_t> &Payload, int (*Handler)(QN_FLEXIBLE_MSG *))
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return;
    QN_ImcRequstInitHdr(msg, Mod, Op);
    if (QN_ImcSafeSetRequestPayload(msg, Payload.data(), Payload.size()) == 0) {
        int ret = Handler(msg);
        const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        // A handler returns zero or a negative code, repeats it in RetCode and attaches no
        // payload. A return of -22 with RetCode 0 would trap.
        if (ret > 0 || hdr->RetCode != ret || hdr->PayloadBytes != 0)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
}

// Runs one request through a dispatch handler, which returns the descriptor that carries the
// reply. From then on only the returned pointer is used and freed. If the put fails, the handler
// is skipped and the length check runs on the request descriptor itself.
void Dispatch(uint8_t Mod, uint16_t Type, const std::vector<uint8_t> &Payload,
              QN_DISPATCH_DESC *(*Handler)(QN_DISPATCH_DESC *))
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (d == nullptr)
        return;
    QN_DispatchInitHdr(d, Mod, Type);
    if (QN_DispatchPut(d, Payload.data(), static_cast<uint32_t>(Payload.size())) == 0)
        d = Handler(d);
    // The comparison is strict: a length equal to the descriptor's size traps too.
    if (QN_DispatchHeader(d)->Length >= QN_DispatchSize(d))
        __builtin_trap();
    QN_DispatchFreeDesc(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // The static initialiser runs this setup once per process, on the first input, so the modules'
    // state carries over from one input to the next.
    static bool ready = [] {
        QN_FuzzQuietStdout();
        QN_RcuEnsureThreadRegistered();
        QN_FlexMsgInit();
        qnfuzz::RcuBarrierAtExit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        g_MemModId = QN_MemModRegister("dispatch_fuzz", sizeof("dispatch_fuzz") - 1);
        // The table is started anew during the run (below): its stop at exit is of the last one.
        if (QN_PolicyProbeInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_PolicyProbeExit);
        if (QN_DpProbeInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_DpProbeExit);
        return true;
    }();
    (void)ready;
    if (Size < 3 || Size > 4096)
        return 0;
    uint16_t op;
    // Data + 1 need not be aligned for a uint16_t, hence the copy. On a little-endian host the
    // bytes 11 00 give operation 17.
    memcpy(&op, Data + 1, 2);
    std::vector<uint8_t> payload(Data + 3, Data + Size);
    // Byte 20 gives 20 % 7 = 6, which takes the default branch.
    switch (Data[0] % 7) {
    case 0:
        Imc(QN_IMC_MOD_PROBE, op, payload, _QN_DpProbeImcConfFunc);
        break;
    case 1: {
        Imc(QN_IMC_MOD_POLICY_PROBE, op, payload, _QN_PolicyProbeImcConfFunc);
        QN_DP_KEY key;
        memset(&key, 0, sizeof(key));
        QN_DP_KEY_DOMAIN_INFO dom;
        memset(&dom, 0, sizeof(dom));
        // The key reuses the request's own bytes: the first as protocol, the operation as source
        // port, the leading ones as domain.
        key.FlowKey.Proto = payload.empty() ? 1 : payload[0];
        key.FlowKey.SrcPort = op;
        key.MatchFlags = QN_DP_KEY_MF_DNS;
        // A short payload is copied without a terminator; the zeroed dom supplies it.
        if (!payload.empty())
            memcpy(dom.Domain, payload.data(), payload.size() < sizeof(dom.Domain) - 1 ? payload.size() : 255);
        key.DomainInfo = &dom;
        uint32_t sub = 0;
        QN_CONF_RULE_ACTION_OUTPUT out = {};
        for (uint32_t policy = 0; policy < 4; policy++) {
            // The test's result is ignored, so the lookup also runs after a mismatch, with sub as
            // the last test left it, or 0 at first.
            QN_PolicyProbeTestDpKey(&key, 0, policy, &sub);
            QN_PolicyProbeGetOutput(0, policy, sub, &out);
        }
        // Up to 64 entries survive into later inputs, so a lookup can meet entries that an earlier
        // input left.
        if (QN_PolicyProbeEntryCount() > 64) {
            QN_PolicyProbeExit(); // keep the table small across inputs
            if (QN_PolicyProbeInit() != 0)
                __builtin_trap();
        }
        break;
    }
    case 2:
        Imc(QN_IMC_MOD_ENGINE, op, payload, _QN_EngineImcConfigFunc);
        break;
    case 3:
        Dispatch(QN_DISPATCH_MOD_ENGINE, op, payload, _QN_EngineConfigFunc);
        break;
    case 4:
        Dispatch(QN_DISPATCH_MOD_SECURITY, op, payload, _QN_SecurityConfigFunc);
        break;
    case 5: {
        // The parser takes a C string: the copy adds the terminator, and a zero byte inside the
        // payload ends the text early.
        std::string text(payload.begin(), payload.end());
        QN_CONF_PROBE conf;
        uint8_t o;
        QN_DpProbeCmdParse(text.c_str(), &conf, &o);
        break;
    }
    default: {
        std::string text(payload.begin(), payload.end());
        QN_CONF_POLICY_PROBE_ENTRY conf;
        uint8_t o;
        QN_PolicyProbeCmdParse(text.c_str(), &conf, &o);
        break;
    }
    }
    return 0;
}
