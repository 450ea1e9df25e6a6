// Decodes arbitrary bytes as a NetAddr and as a Range and converts what decodes. The address
// sanitizer catches a field read past its length; the results must be consistent.
#include <stdlib.h>
#include <string.h>

#include "cpe-agent/src/base/format_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    NetAddr *addr = net_addr__unpack(nullptr, size, data);
    if (addr != nullptr) {
        QN_AGENT_NET_ADDR out;
        if (QN_PbToConfNetAddr(addr, &out) == 0 && out.IpType > 1)
            abort();
        net_addr__free_unpacked(addr, nullptr);
    }
    Range *range = range__unpack(nullptr, size, data);
    if (range != nullptr) {
        QN_AGENT_PORT_RANGE ports;
        if (QN_PbToConfPortRange(range, &ports) == 0 && ports.UpperPort < ports.LowerPort)
            abort();
        QN_AGENT_IP_RANGE ips;
        if (QN_PbToConfIpRange(range, &ips) == 0 && ips.EndIp < ips.StartIp)
            abort();
        range__free_unpacked(range, nullptr);
    }
    return 0;
}
