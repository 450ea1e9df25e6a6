// The command client's readers of datapath answers on arbitrary bytes. Input: [0] selects the
// reader (the rule statistics reply, the dispatch engine-information text, one /proc
// engine-information line), the rest is the answer.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "librtc/dp_command.h"
#include "librtc/linuxRtcConfigEngine.h"
#include "librtc/linuxRtcProcEngine.h"
#include "librtc/rtc_mem.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool setup = [] {
        QN_FuzzQuietStdout();
        QN_LibrtcMemModuleRegister();
        return true;
    }();
    (void)setup;
    if (Size == 0)
        return 0;
    switch (Data[0] % 3) {
    case 0: {
        // The reply as the IMC client hands it over: its own buffer of exactly its length.
        std::vector<uint8_t> reply(Data + 1, Data + Size);
        static const uint8_t none = 0; // an empty answer still arrives as a buffer
        const uint8_t *at = reply.empty() ? &none : reply.data();
        QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        QN_InitListHead(head);
        QN_RtcRuleListCount list = {head, 0};
        if (_QN_PolicyGetAllProcess(at, reply.size(), &list) != 0 ||
            static_cast<size_t>(list.Count) * sizeof(QN_CONF_RULE_STATS) > reply.size())
            __builtin_trap();
        QN_RTCRuleNodeListRelease(head);
        break;
    }
    case 1: {
        std::string text(reinterpret_cast<const char *>(Data + 1), Size - 1);
        QN_LIST_HEAD *list = nullptr;
        int32_t count = 0;
        if (_QN_RTCConfigEngineInfoParse(&text[0], &list, &count) == 0)
            QN_RTCEngineInfoRelease(list);
        else if (list != nullptr || count != 0)
            __builtin_trap();
        break;
    }
    default: {
        std::string line(reinterpret_cast<const char *>(Data + 1), Size - 1);
        QN_TCP_FLOW_STATS stats = {};
        _QN_RTCProcEngineInfoLine(line.c_str(), &stats);
        break;
    }
    }
    return 0;
}
