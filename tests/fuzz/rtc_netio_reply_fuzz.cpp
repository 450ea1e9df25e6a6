// The runtime-configuration client's get-all reply handlers of interfaces, LANs and WANs on
// arbitrary datapath replies. Input: [0] selects the handler, the rest is the reply payload.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool setup = false;
    if (!setup) {
        setup = true;
        QN_FuzzQuietStdout();
        QN_LibrtcMemModuleRegister();
    }
    if (size == 0)
        return 0;
    // The reply as the IMC client hands it over: its own buffer of exactly its length.
    std::vector<uint8_t> reply(data + 1, data + size);
    QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    QN_InitListHead(head);
    QN_RtcNetioListCount arg = {head, 0};
    size_t record = 0;
    QN_ERR_T rc = 0;
    switch (data[0] % 3) {
    case 0:
        rc = _QN_IfGetAllProcess(reply.data(), reply.size(), &arg);
        record = sizeof(QN_CONF_IF);
        break;
    case 1:
        rc = _QN_LanGetAllProcess(reply.data(), reply.size(), &arg);
        record = sizeof(QN_CONF_LAN);
        break;
    default:
        rc = _QN_WanGetAllProcess(reply.data(), reply.size(), &arg);
        record = sizeof(QN_CONF_WAN);
        break;
    }
    uint32_t n = 0;
    for (QN_LIST_HEAD *p = head->next; p != head; p = p->next)
        n++;
    // Every whole record becomes one node, and nothing else does.
    if (n != arg.Count || (rc == 0 && n != reply.size() / record))
        abort();
    QN_RtcNetioNodeListRelease(head);
    return 0;
}
