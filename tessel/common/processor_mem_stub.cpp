// Stand-in for the datapath core's QN_ProcessorMemModId. It is a weak definition alone in its
// file: the datapath core's own definition replaces it without any change here.
#include <mutex>

#include "processor_mem.h"
#include "qn_mem.h"

__attribute__((weak)) int32_t QN_ProcessorMemModId(void)
{
    static std::once_flag once;
    static int32_t id = -1;
    std::call_once(once, [] {
        static const char name[] = "DpProcessor";
        id = QN_MemModRegister(name, sizeof(name) - 1);
    });
    return id;
}
