// The queue-drop reader of the traffic-control tool's statistics output on arbitrary bytes.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/base/device_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool once = [] {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
        return true;
    }();
    (void)once;
    uint64_t drops = 0;
    (void)_QN_ParseQdiscDrops(std::string(reinterpret_cast<const char *>(Data), Size), &drops);
    return 0;
}
