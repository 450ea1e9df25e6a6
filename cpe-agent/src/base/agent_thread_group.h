// Worker threads that each end on their own (a diagnosis run, a download, a probe cycle) and that
// their owner's exit must have seen end before it tears down what they use: the agent's memory
// module, the message queue, libcurl's global state, the log. A detached thread would outlive all
// of that; a group starts each such thread joinable, keeps it, and its stop wakes every one of
// them and joins them all.
//
// What a stop wakes, for the threads of the group only (each thread knows its group; on any other
// thread the calls below never report a stop and never wake early):
//  - QN_AgentThreadStopping() turns TRUE: loops test it between their steps;
//  - QN_AgentThreadSleepMs() returns at once;
//  - the stop descriptor (QN_AgentThreadStopFd) becomes readable: a libcurl transfer run with
//    QN_AgentCurlPerform ends, a host command (run_cmd) is killed or not started, and a poll of the
//    thread's own may add it;
//  - the wake function given to the stop, called after the flag is set and before the joins, for
//    waits of the owner's own (a condition under the owner's lock).
//
// Usage:
//   static QN_AGENT_THREAD_GROUP s_Runs;
//   int rc = s_Runs.Run(RunBody, arg, "DiagLog");          // 0, or -125 while stopping
//   ... in RunBody: if (QN_AgentThreadStopping()) ...; QN_AgentThreadSleepMs(10000);
//   s_Runs.Stop(WakeMine, true);                            // at the owner's exit or release
#ifndef QN_AGENT_THREAD_GROUP_H
#define QN_AGENT_THREAD_GROUP_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_thread.h"

class QN_AGENT_THREAD_GROUP {
public:
    // Starts Func(Arg) on a joinable thread of the group; threads of the group that have ended
    // are joined first. 0, -125 (ECANCELED) while the group stops or after a stop without reopen,
    // or the start's negative error (Func does not run; Arg stays the caller's).
    int Run(QN_THREAD_FUNC Func, void *Arg, const char *Name);
    // Sets the stop, calls Wake (may be empty) and joins every thread of the group. With Reopen
    // the group takes new threads again afterwards; without, Run refuses from then on.
    void Stop(const std::function<void()> &Wake, bool Reopen);
    // Threads of the group that have not ended yet.
    size_t Running(void);

    struct Impl;

private:
    Impl *Get(void);
    std::once_flag once_;
    std::atomic<Impl *> impl_{nullptr};
};

// The calling thread's view of its group.
BOOL QN_AgentThreadStopping(void);
// Sleeps Ms milliseconds: TRUE after the full time, FALSE when the group's stop ended it early.
BOOL QN_AgentThreadSleepMs(uint32_t Ms);
// The stop descriptor of the calling thread's group (readable once it stops), -1 outside a group.
int QN_AgentThreadStopFd(void);

#endif
