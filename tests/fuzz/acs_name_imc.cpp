// The access names' IMC handler on arbitrary requests.
// Input: [0..1] operation code (host order), the rest the payload (a QN_CONF_ACS, a batch running
// past it, or less).
#include <stddef.h>
#include <string.h>

#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/acs_name_config.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

// Runs each input as one request through _QN_AcsnameFlexMsgFunc and traps when the reply left in
// the same message disagrees with the return value. Modules are set up once, on the first call,
// and nothing here resets them between inputs, so a request can meet state left by earlier ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        QN_FlexMsgInit();
        qnfuzz::RcuBarrierAtExit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        QN_WorkQueueInit();
        qnfuzz::StopAtExit(QN_WorkQueueExit);
        if (QN_IPSetInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_AcsNameInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_AcsNameExit);
        return true;
    }();
    (void)ready;
    if (Size < 2 || Size > 8192)
        return 0;
    uint16_t op;
    memcpy(&op, Data, 2);
    // The copy is writable, which the size clamp below needs because Data is const.
    std::vector<uint8_t> payload(Data + 2, Data + Size);
    // A root peer may ask for a set of 2^31 buckets; the fuzzer's memory limit may not.
    if (op == QN_CONF_ACS_OP_TYPE_CREATE && payload.size() >= offsetof(QN_CONF_ACS, IpSize) + 4) {
        uint32_t v;
        memcpy(&v, &payload[offsetof(QN_CONF_ACS, DomainSize)], 4);
        // Keeps the low ten bits, so at most 1023: 0x401 becomes 1 and 0x80000000 becomes 0.
        v &= 0x3ffu;
        memcpy(&payload[offsetof(QN_CONF_ACS, DomainSize)], &v, 4);
        memcpy(&v, &payload[offsetof(QN_CONF_ACS, IpSize)], 4);
        // The same clamp at 65535; 0x10000 becomes 0.
        v &= 0xffffu;
        memcpy(&payload[offsetof(QN_CONF_ACS, IpSize)], &v, 4);
    }
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return 0;
    QN_ImcRequstInitHdr(msg, QN_IMC_MOD_ACS, op);
    if (QN_ImcSafeSetRequestPayload(msg, payload.data(), payload.size()) == 0) {
        int ret = _QN_AcsnameFlexMsgFunc(msg);
        const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        // The handler must return zero or a negative code, repeat it in RetCode, and end the
        // message right after the payload it declares. With PayloadBytes 0, Pos must equal
        // QN_IMC_HDR_LEN.
        if (ret > 0 || hdr->RetCode != ret || msg->Pos != QN_IMC_HDR_LEN + hdr->PayloadBytes ||
            (hdr->PayloadBytes != 0 && hdr->PayloadBytes != sizeof(QN_CONF_ACS)))
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    return 0;
}
