// One datagram of the configuration tool on arbitrary bytes, through the decode the server runs
// on it: the header and length checks, then the receive path's decoding of the envelope (the
// protobuf unpack and its tree check). Receiving it on the socket and the handlers behind the
// decode are the scenarios' to drive.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/base/pb_tree_check.h"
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
    // One datagram at most; the message (over a MiB) is made once: the decode reads only the
    // bytes copied in below.
    static QN_MSG msg;
    if (Size > 65535)
        return 0;
    QN_MSG_HEADER_V2 hdr;
    if (_QN_ConfigToolFrameCheck(Data, static_cast<uint32_t>(Size), &hdr) != 0)
        return 0;
    if (hdr.Len > Size - sizeof(hdr))
        __builtin_trap();
    QN_MsgInit(&msg);
    memcpy(msg.Data, Data, Size);
    memcpy(msg.Data, &hdr, sizeof(hdr));
    PayloadType *env = QN_UnpackMsgPayload(&msg);
    if (env != nullptr)
        (void)QnPbTreeIsSound(&env->base);
    QN_FreeUnpackMsgPayload(env);
    return 0;
}
