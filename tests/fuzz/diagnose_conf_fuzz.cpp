// Arbitrary bytes decoded as a diagnosis request and converted into the log and capture records:
// every limit is checked before a record is written, and a failed conversion leaves nothing.
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_request.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (QN_FuzzQuietStdout(), QN_AgentMemModuleRegister() == 0);
    if (!ready)
        abort();
    DiagnoseO2C *m = diagnose__o2_c__unpack(nullptr, size, data);
    if (m == nullptr)
        return 0;
    // Each type once, so the capture part is read whatever the message says.
    for (uint32_t type : {m->type, 0u, 2u}) {
        m->type = type;
        QN_DIAGNOSE_CONF conf = {};
        int ret = QN_AgentPbToConfDiagnose(m, &conf);
        if (ret != 0 && (conf.DiagLogConf != nullptr || conf.DiagIntfPcapConf != nullptr))
            abort();
        QN_AgentDiagnoseConfRelease(&conf);
    }
    diagnose__o2_c__free_unpacked(m, nullptr);
    return 0;
}
