// Stand-in for the datapath core's QN_ProcessorMemModId, alone in its file: the datapath core
// brings its own definition and this file goes. An ordinary definition, so that two of them
// linked together fail the link instead of one silently shadowing the other.
#include <mutex>

#include "qnconn/processor_mem.h"
#include "tessel/common/qn_mem.h"

int32_t QN_ProcessorMemModId(void)
{
    static std::once_flag once;
    static int32_t id = -1;
    std::call_once(once, [] {
        static const char name[] = "DpProcessor";
        id = QN_MemModRegister(name, sizeof(name) - 1);
    });
    return id;
}
