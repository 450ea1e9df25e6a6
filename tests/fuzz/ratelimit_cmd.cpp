// The rate limiter's text commands on arbitrary text, then a dump of the table they leave.
#include <stddef.h>
#include <string.h>

#include <string>

#include "qnconn/qos/qn_ratelimit.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

// Gives the same bytes to the command handler and to both converters, then dumps the table. The
// limiter starts once and nothing here flushes it, so a dump can also cover limits that earlier
// inputs added.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        if (QN_RateLimitInit(0) != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_RateLimitExit);
        return true;
    }();
    (void)ready;
    if (Size > 512)
        return 0;
    const std::string text(reinterpret_cast<const char *>(Data), Size);
    // The handler gets a terminated copy and the full Size, so an embedded NUL ends the string
    // before the length does. Any positive result traps.
    int ret = QN_RateLimitCmdHandle(text.c_str(), static_cast<int>(Size));
    if (ret > 0)
        __builtin_trap();
    QN_CONF_RATELIMIT conf;
    memset(&conf, 0, sizeof(conf));
    // The converters get the raw input, which has no terminator after its last byte, so Size is
    // their only bound.
    QN_RatelimitCmdToRLConf(reinterpret_cast<const char *>(Data), static_cast<int>(Size), &conf);
    QN_RL_ARGU argu;
    memset(&argu, 0, sizeof(argu));
    QN_RatelimitCmdToRLArguConf(reinterpret_cast<const char *>(Data), static_cast<int>(Size), &argu);
    char buf[512];
    QN_RateLimitTblInfoPrintf(buf, sizeof(buf));
    for (uint32_t mid = 0; mid < 8; mid++)
        QN_RateLimitPrintf(mid, buf, sizeof(buf));
    return 0;
}
