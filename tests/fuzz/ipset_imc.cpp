// The set engine's IMC handler on arbitrary requests.
// Input: [0..1] operation code (host order), the rest the payload (a QN_CONF_IPSET or less).
#include <stddef.h>
#include <string.h>

#include <vector>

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
    // Sets stay for later inputs to fill; small tables keep thousands of them within the
    // fuzzer's memory limit (the engine's own bound is 16 MiB a table).
    std::vector<uint8_t> payload(Data + 2, Data + Size);
    constexpr size_t sizeAt = offsetof(QN_CONF_IPSET, CreateParam) + offsetof(QN_CONF_IPSET_CREATE_PARAM, Size);
    if (op == QN_CONF_IPSET_OP_TYPE_CREATE && payload.size() >= sizeAt + sizeof(uint32_t)) {
        uint32_t setSize;
        memcpy(&setSize, &payload[sizeAt], sizeof(setSize));
        setSize &= 0xffffu;
        memcpy(&payload[sizeAt], &setSize, sizeof(setSize));
    }
    if (QN_ImcSafeSetRequestPayload(msg, payload.data(), payload.size()) == 0) {
        int ret = _QN_IPSetImcConfFunc(msg);
        const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        if (ret > 0 || hdr->RetCode != ret || msg->Pos != QN_IMC_HDR_LEN + hdr->PayloadBytes)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    return 0;
}
