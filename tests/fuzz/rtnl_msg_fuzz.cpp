// Parses arbitrary bytes as one rtnetlink route message and as one link message (copied to an
// aligned buffer, as the socket reads them). Names must stay terminated.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "librtc/rtc_netlink_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint32_t> aligned((size + 3) / 4 + 1);
    memcpy(aligned.data(), data, size);
    QN_KERNEL_ROUTE_NOTIFY route;
    if (QN_RtcParseRouteMsg(aligned.data(), size, &route) == 0) {
        if (memchr(route.ifName, '\0', sizeof(route.ifName)) == nullptr || route.DstWithMask.Mask > 128)
            abort();
    }
    QN_KERNEL_LINK_NOTIFY link;
    BOOL hasMtu = FALSE;
    uint16_t mtu = 0;
    if (QN_RtcParseLinkMsg(aligned.data(), size, &link, &hasMtu, &mtu) == 0) {
        if (memchr(link.IfName, '\0', sizeof(link.IfName)) == nullptr)
            abort();
    }
    return 0;
}
