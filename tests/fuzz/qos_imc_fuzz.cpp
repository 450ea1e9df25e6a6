// The handlers of IMC modules 10 (rate limits) and 15 (shapers) on arbitrary requests.
// Input: [0] module (even: 10, odd: 15), [1-2] operation (little-endian), then the payload.
#include <stdint.h>

#include "qnconn/dp_modules.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_stop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // The rate limiter's handler serves a started rate limiter, as the datapath registers it.
    static bool started = [] {
        qnfuzz::RcuRegisterUntilExit();
        if (QN_FlexMsgInit() != 0 || QN_TimerModuleInit(nullptr) != 0)
            return false;
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        if (QN_RateLimitInit(0) != 0)
            return false;
        qnfuzz::StopAtExit(QN_RateLimitExit);
        return true;
    }();
    if (!started || Size < 3 || Size > 4096)
        return 0;
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    if (m == nullptr)
        return 0;
    const bool shaper = (Data[0] & 1) != 0;
    const uint16_t op = static_cast<uint16_t>(Data[1] | (Data[2] << 8));
    QN_ImcRequstInitHdr(m, shaper ? QN_IMC_MOD_SHAPER : QN_IMC_MOD_RATELIMIT, op);
    if (Size > 3)
        QN_ImcSafeSetRequestPayload(m, Data + 3, Size - 3);
    if (shaper)
        _QN_Shaper_ImcConf(m);
    else
        _QNCon_RLImcConf(m);
    QN_FlexMsgFree(m);
    // Every input may add a rate limit; the table is emptied now and then to stay small.
    static uint32_t runs = 0;
    if (++runs % 4096 == 0)
        QN_CtlRLFlush();
    return 0;
}
