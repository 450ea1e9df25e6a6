// The set engine's IMC handler on arbitrary requests.
// Input: [0..1] operation code (host order), the rest the payload (a QN_CONF_IPSET or less).
#include <string.h>

#include "tessel/common/imc_frame.h"
#include "tests/fuzz/ipset_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 2 || Size > 4096)
        return 0;
    QN_IpsetFuzzSetup();
    uint16_t op;
    memcpy(&op, Data, 2);
    // A difference writes a file in /tmp: not from a fuzzer.
    if (op == 4)
        return 0;
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return 0;
    QN_ImcRequstInitHdr(msg, QN_IMC_MOD_IPSET, op);
    if (QN_ImcSafeSetRequestPayload(msg, Data + 2, Size - 2) == 0) {
        int ret = _QN_IPSetImcConfFunc(msg);
        const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        if (ret > 0 || hdr->RetCode != ret || msg->Pos != QN_IMC_HDR_LEN + hdr->PayloadBytes)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    return 0;
}
