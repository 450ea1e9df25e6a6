// The datapath's answer to the agent's flow-revalidation requests (dispatch module 3, type 31)
// in the agent's tests: it counts them and answers a code the test chooses. It stays installed
// for the process once a test resets it; the dispatch server it serves on is the test's own.
#ifndef AGENT_REVALIDATE_PEER_H
#define AGENT_REVALIDATE_PEER_H

#include <errno.h>

#include <atomic>

#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_dp.h"
#include "tessel/common/dispatch_server.h"

namespace qnagenttest {

inline std::atomic<unsigned> &RevalidateCount()
{
    static std::atomic<unsigned> n{0};
    return n;
}

inline std::atomic<int> &RevalidateAnswer()
{
    static std::atomic<int> code{0};
    return code;
}

inline QN_DISPATCH_DESC *RevalidateFunc(QN_DISPATCH_DESC *Desc)
{
    if (QN_DispatchHeader(Desc)->Type != QN_DISPATCH_TYPE_DP_SET_FLOW_REVALIDATE) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    RevalidateCount()++;
    QN_DispatchSetRetCode(Desc, RevalidateAnswer().load());
    return Desc;
}

// Counts from zero and answers 0 again; installs the handler the first time.
inline void RevalidateReset()
{
    if (QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_DATAPATH) != RevalidateFunc)
        QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, RevalidateFunc);
    RevalidateCount() = 0;
    RevalidateAnswer() = 0;
}

inline unsigned Revalidations()
{
    return RevalidateCount().load();
}

inline void SetRevalidateResult(int Code)
{
    RevalidateAnswer() = Code;
}

} // namespace qnagenttest

#endif
