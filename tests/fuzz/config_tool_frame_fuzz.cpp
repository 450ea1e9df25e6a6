// One datagram of the configuration tool on arbitrary bytes: the header and length checks, the
// ids made the agent's own, and the receive path's decoding. The message type is fixed to one
// that is decoded and then answered by nothing, so no handler reaches for the datapath.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/services/config_tool_server.h"
#include "tessel/common/qn_flex_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool once = [] {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
        QN_AgentMemModuleRegister();
        QN_FlexMsgInit();
        QN_CommClientMemModuleRegister();
        return true;
    }();
    (void)once;
    if (Size > 65535)
        return 0;
    auto *msg = static_cast<QN_MSG *>(QN_CommClientMemAlloc(sizeof(QN_MSG)));
    if (msg == nullptr)
        return 0;
    memset(msg, 0, sizeof(*msg));
    QN_MsgInit(msg);
    memcpy(msg->Data, Data, Size);
    if (Size >= 12) {
        uint16_t type = htons(209);
        memcpy(msg->Data + 10, &type, sizeof(type));
    }
    if (_QN_ConfigToolServerHandleMsg(msg, static_cast<uint32_t>(Size)) < 0)
        QN_FreeMsg(msg);
    return 0;
}
