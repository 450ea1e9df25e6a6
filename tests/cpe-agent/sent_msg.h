// The messages the agent has queued for the controller, taken off the send queue and decoded
// (legacy-transport frames: a V2 header, then the envelope).
#ifndef QN_TEST_SENT_MSG_H
#define QN_TEST_SENT_MSG_H

#include <memory>
#include <vector>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/services/base_conf.h"

namespace qnagenttest {

struct PayloadFree {
    void operator()(PayloadType *P) const { payload_type__free_unpacked(P, nullptr); }
};
using SentMsg = std::unique_ptr<PayloadType, PayloadFree>;

// An empty queue that takes messages (the link running, the legacy frame layout).
inline bool SendQueueReady()
{
    if (QN_CommClientMemModuleRegister() != 0)
        return false;
    QN_InitMsgQueue();
    QN_FlushMsgQueue();
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    return true;
}

// Every queued envelope, oldest first; the queue is left empty.
inline std::vector<SentMsg> TakeSent()
{
    std::vector<SentMsg> out;
    while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
        const size_t hs = sizeof(QN_MSG_HEADER_V2);
        if (n->Len >= hs)
            out.emplace_back(payload_type__unpack(nullptr, n->Len - hs, n->Data + hs));
        QN_CommClientMemFree(n);
    }
    return out;
}

} // namespace qnagenttest

#endif
