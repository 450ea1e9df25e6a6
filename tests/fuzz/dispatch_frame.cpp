// The dispatch frame decode that the server's connection threads and the client's receiver run
// on what they receive, over the input as a stream of frames; every complete frame passes the
// server's owner check and goes to the handlers that parse payloads (the diagnostics module and
// the log configuration commands). The receive over a socket is the scenarios' to drive.
#include <stdint.h>
#include <string.h>

#include "tests/fuzz/fuzz_quiet.h"
#include "tessel/common/dispatch_access.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/common/qn_mem.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    g_MemModId = QN_MemModRegister("dispatch_fuzz", sizeof("dispatch_fuzz") - 1);
    QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", 3, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", 2, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_DEFAULT, "Default", 2, 5, 150);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size > kMaxInput)
        return 0;
    Setup();
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(0);
    size_t pos = 0;
    while (desc != nullptr) {
        memset(desc->Buff, 0, desc->Size);
        size_t used = 0;
        if (QN_DispatchDecode(desc, Data + pos, Size - pos, &used) != 0)
            break;
        if (used < QN_DISPATCH_HDR_LEN || used > Size - pos)
            __builtin_trap();
        pos += used;
        const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(desc);
        // What a handler may rely on: the frame fits its buffer with a NUL after it.
        if (hdr->Length < QN_DISPATCH_HDR_LEN || hdr->Length >= desc->Size || desc->Buff[hdr->Length] != '\0')
            __builtin_trap();
        (void)QN_DispatchOwnerMayRequest(desc);
        if (hdr->Module == QN_DISPATCH_MOD_DISPATCH && hdr->Type == QN_DISPATCH_TYPE_DISPATCH_GET_VERSION)
            _QN_DispatchModFunc(desc);
        else if (hdr->Module == QN_DISPATCH_MOD_LOG)
            _QN_LogConfigFunc(desc);
        if (QN_DispatchHeader(desc)->Length >= desc->Size)
            __builtin_trap();
    }
    QN_DispatchFreeDesc(desc);
    return 0;
}
