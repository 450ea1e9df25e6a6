// The log configuration commands on arbitrary request payloads.
// Input: [0] the operation type; the rest is the payload.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_quiet.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/common/qn_mem.h"

namespace {

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    g_MemModId = QN_MemModRegister("log_config_fuzz", sizeof("log_config_fuzz") - 1);
    QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", 3, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", 2, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_SECURITY, "SECURITY", 2, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_ENGINE, "ENGINE", 2, 5, 50);
    QN_LogModuleRegister(QN_LOG_MOD_DEFAULT, "Default", 2, 5, 150);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1 || Size > 1 << 20)
        return 0;
    Setup();
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(static_cast<uint32_t>(Size));
    if (desc == nullptr)
        return 0;
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_LOG, Data[0] % 4);
    QN_DispatchPut(desc, Data + 1, static_cast<uint32_t>(Size - 1));
    if (_QN_LogConfigFunc(desc) != desc)
        __builtin_trap();
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(desc);
    if (hdr->Module != QN_DISPATCH_MOD_LOG || hdr->Length < QN_DISPATCH_HDR_LEN || hdr->Length >= desc->Size)
        __builtin_trap();
    for (uint8_t m = 0; m < QN_LOG_MOD_MAX; m++)
        if (g_QNLogModuleState[m].Level > QN_LOG_LEVEL_DISABLE)
            __builtin_trap();
    QN_DispatchFreeDesc(desc);
    return 0;
}
