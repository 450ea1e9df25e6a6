// The handler of IMC module 4 on arbitrary requests over the started rule tables: raw rule
// records (any counts, any names), statistics and flushes.
// Input: [0-1] operation (little-endian), then the payload.
#include <stdint.h>
#include <string.h>

#include "qnconn/rule/rule_imc.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/rule_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    QN_RuleFuzzSetup();
    if (Size < 2 || Size > 20000)
        return 0;
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    if (m == nullptr)
        return 0;
    const uint16_t op = static_cast<uint16_t>(Data[0] | (Data[1] << 8));
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_RULE, op);
    if (Size > 2)
        QN_ImcSafeSetRequestPayload(m, Data + 2, Size - 2);
    const int rc = _QN_RuleImcConfFunc(m);
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    qnfuzz::Check(rc <= 0 && h->RetCode == rc && m->Pos == QN_IMC_HDR_LEN + h->PayloadBytes);
    QN_FlexMsgFree(m);
    return 0;
}
