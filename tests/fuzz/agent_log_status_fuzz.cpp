// The agent command line's log-module change on arbitrary item texts (not terminated; the
// length is the input's).
#include <stdint.h>
#include <stdlib.h>

#include "librtc/agent_log.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tessel/common/qn_flex_msg.h"

namespace {

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    QN_FlexMsgInit();
    QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", 3, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_COMM_CLIENT, "CommClient", 2, 5, 30);
    QN_AgentCustomLogCtor(nullptr, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    if (size == 0 || size > UINT16_MAX)
        return 0;
    QN_FLEXIBLE_MSG *result = QN_FlexMsgAlloc();
    int rc = QN_AgentLogSetModuleStatus(reinterpret_cast<const char *>(data), static_cast<uint16_t>(size), result);
    if (rc != 0 && rc != -22)
        abort();
    QN_FlexMsgFree(result);
    return 0;
}
