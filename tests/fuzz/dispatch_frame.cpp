// The dispatch frame receive, as the server's connection threads and the client's receiver
// run it, over a stream whose bytes come from the input; every complete frame goes to the
// handlers that parse payloads (the diagnostics module and the log configuration commands).
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_quiet.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/common/qn_mem.h"

namespace {

// Keeps a whole input inside one socket buffer, so that writing it never blocks.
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
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int sndbuf = static_cast<int>(kMaxInput * 2);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    if (Size > 0 && write(sv[1], Data, Size) != static_cast<ssize_t>(Size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);

    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(0);
    while (desc != nullptr) {
        memset(desc->Buff, 0, desc->Size);
        if (QN_DispatchRecv(sv[0], desc, FALSE) != 0)
            break;
        const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(desc);
        // What a handler may rely on: the frame fits its buffer with a NUL after it.
        if (hdr->Length < QN_DISPATCH_HDR_LEN || hdr->Length >= desc->Size || desc->Buff[hdr->Length] != '\0')
            __builtin_trap();
        if (hdr->Module == QN_DISPATCH_MOD_DISPATCH && hdr->Type == QN_DISPATCH_TYPE_DISPATCH_GET_VERSION)
            _QN_DispatchModFunc(desc);
        else if (hdr->Module == QN_DISPATCH_MOD_LOG)
            _QN_LogConfigFunc(desc);
        if (QN_DispatchHeader(desc)->Length >= desc->Size)
            __builtin_trap();
    }
    QN_DispatchFreeDesc(desc);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
