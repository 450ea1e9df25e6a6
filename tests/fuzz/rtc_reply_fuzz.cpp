// The runtime-configuration client's reply handlers on arbitrary datapath replies.
// Input: [0] selects the handler (links, one link, a connection page), the rest is the reply.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "librtc/rtc_mem.h"
#include "librtc/rtc_query.h"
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
    QN_RtcQNConnListCount arg = {head, 0};
    switch (data[0] % 3) {
    case 0:
        _QN_LinkGetAllProcess(reply.data(), reply.size(), &arg);
        break;
    case 1: {
        QN_IMC_LINK_INFO info;
        _QN_LinkGetOneProcess(reply.data(), reply.size(), &info);
        break;
    }
    default: {
        QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, QN_CONF_MULTI_MAX_DATA_LEN};
        BOOL more = FALSE;
        int rc = _QN_ConnectionGetAllProcess(&req, sizeof(req), reply.data(), reply.size(), &more, &arg);
        if (rc == 0 && more && req.Offset == 0)
            abort(); // a walk that would not move forward
        break;
    }
    }
    uint32_t n = 0;
    for (QN_LIST_HEAD *p = head->next; p != head; p = p->next)
        n++;
    if (n != arg.Count)
        abort();
    QN_RTCQNConnNodeListRelease(head);
    return 0;
}
