// The connection layer's IMC handler on arbitrary requests.
// Input: [0] operation code, the rest the payload. Every reply is a code and either nothing, a
// whole acknowledgement, or whole records: the reply length always matches its header.
#include <stddef.h>
#include <string.h>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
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
        if (QN_ConnInit(0) != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_ConnExit);
        return true;
    }();
    (void)ready;
    if (Size < 1 || Size > 4096)
        return 0;
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return 0;
    QN_ImcRequstInitHdr(msg, QN_IMC_MOD_QNCONN, Data[0]);
    if (QN_ImcSafeSetRequestPayload(msg, Data + 1, Size - 1) == 0) {
        const int ret = _QNCon_ImcConf(msg);
        const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        if (ret > 0 || hdr->RetCode > 0 || msg->Pos != QN_IMC_HDR_LEN + hdr->PayloadBytes)
            __builtin_trap();
        if (hdr->RetCode != 0 && hdr->PayloadBytes != 0 && hdr->PayloadBytes != 17)
            __builtin_trap(); // a failure carries no records
        if (g_ConnImcConfigRef.load() != 0)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    return 0;
}
