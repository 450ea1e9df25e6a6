// The command client's text readers on arbitrary text: the policy statistics and NAT listing
// walks, a flow line's output connection, the LAN count, and the flow line search.
#include <stddef.h>
#include <string.h>

#include <string>

#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/rtc_mem.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

void Release(QN_LIST_HEAD *Head)
{
    QN_LIST_HEAD *pos = Head->next;
    while (pos != Head) {
        QN_LIST_HEAD *next = pos->next;
        QN_LibrtcMemFree(pos);
        pos = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        if (QN_LibrtcMemModuleEnsure() != 0)
            __builtin_trap();
        return true;
    }();
    (void)ready;
    if (Size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(Data), Size);
    text = text.c_str(); // up to the first NUL, as a reply's text is read

    QN_LIST_HEAD head;
    QN_InitListHead(&head);
    int32_t count = 0;
    const int32_t r = _QN_RTCPolicyStatListParse(text.c_str(), &head, &count);
    if (r > 0 || count < 0)
        __builtin_trap();
    Release(&head);
    QN_InitListHead(&head);
    if (_QN_RTCPolicyInfoListParse(text.c_str(), &head) > 0)
        __builtin_trap();
    Release(&head);

    uint32_t netid = 0, label = 0, vni = 0, n = 0;
    QN_RTCFlowOutputConnIndexGetByFlowStr(text.c_str(), &netid, &label, &vni);
    _QN_RTCLanIpStatParse(text.c_str(), &n);

    char line[64] = {0};
    std::string table = text;
    const int32_t f = _QN_RTCFlowStrFind(&table[0], "srcip=1", line, sizeof(line));
    if (f != 0 && f != -2 && f != -75)
        __builtin_trap();
    if (strlen(line) >= sizeof(line))
        __builtin_trap();
    return 0;
}
