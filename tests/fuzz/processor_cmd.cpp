// Dispatch module 16 (processor and worker statistics) on arbitrary request payloads.
// Input: [0] the request type; the rest is the payload ("id=N" when well formed).
#include <stdint.h>
#include <string.h>

#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_processor_config.h"
#include "tessel/common/qn_mem.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    g_MemModId = QN_MemModRegister("processor_fuzz", sizeof("processor_fuzz") - 1);
    // The processors without their threads: only their records and counters are read.
    QN_ProcessorThreadsSet(false);
    if (QN_ProcessorInit() != 0)
        __builtin_trap();
    qnfuzz::StopAtExit(QN_ProcessorExit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1 || Size > 1 << 16)
        return 0;
    Setup();
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(static_cast<uint32_t>(Size));
    if (desc == nullptr)
        return 0;
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_PROCESSOR, Data[0] % 6);
    QN_DispatchPut(desc, Data + 1, static_cast<uint32_t>(Size - 1));
    if (QN_ProcessorDispatchHandler(desc) != desc)
        __builtin_trap();
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(desc);
    if (hdr->Module != QN_DISPATCH_MOD_PROCESSOR || hdr->Length < QN_DISPATCH_HDR_LEN + 4 || hdr->Length >= desc->Size)
        __builtin_trap();
    // A reply is a 4-byte code or a text that names what it shows.
    const char *payload = QN_DispatchPayload(desc);
    uint32_t len = hdr->Length - QN_DISPATCH_HDR_LEN;
    if (len == 4) {
        int32_t code;
        memcpy(&code, payload, sizeof(code));
        if (code != -22 && payload[0] != '[')
            __builtin_trap();
    } else if (payload[0] != '[') {
        __builtin_trap();
    }
    QN_DispatchFreeDesc(desc);
    return 0;
}
