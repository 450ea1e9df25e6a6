/*
 * Starts worker threads that stay joinable and ends them together. Run lists an entry for the
 * thread it starts, GroupThread records the group in a thread-local pointer, and the sleep, stop
 * test and descriptor calls find the group through that pointer. Stop raises the flag, makes the
 * eventfd readable, notifies sleepers, then joins. The thread list, the stop count and the closed
 * mark change only under Mu, while joins are done with Mu released.
 */
#include "cpe-agent/src/base/agent_thread_group.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <new>
#include <thread>
#include <vector>

#include "tessel/linux-uspace/run_cmd.h"

struct QN_AGENT_THREAD_GROUP::Impl {
    struct Entry {
        Impl *Group;
        QN_THREAD_FUNC Func;
        void *Arg;
        pthread_t Tid;
        bool Ended; // guarded by Mu
    };
    std::mutex Mu;
    std::condition_variable Cv; // sleeps of the group's threads
    std::atomic<bool> Stopping{false};
    // Stops may overlap: with two under way, the first to finish brings this to 1 and leaves the
    // flag up for the other.
    uint32_t Stops = 0; // stops under way (guarded by Mu)
    bool Closed = false;
    int StopFd = -1;
    // Owns the entries. Whoever takes one out of the list, Run or Stop, must join its thread and
    // delete it.
    std::list<Entry *> Threads;
};

namespace {

using Impl = QN_AGENT_THREAD_GROUP::Impl;

thread_local Impl *t_Group = nullptr;

void *GroupThread(void *Arg)
{
    auto *e = static_cast<Impl::Entry *>(Arg);
    Impl *g = e->Group;
    t_Group = g;
    QN_RunCmdSetThreadCancelFd(g->StopFd);
    e->Func(e->Arg);
    QN_RunCmdSetThreadCancelFd(-1);
    t_Group = nullptr;
    std::lock_guard<std::mutex> lk(g->Mu);
    // Must stay the last use of the entry: once this is visible under Mu, Run may take the entry
    // off the list, join the thread and delete it.
    e->Ended = true;
    return nullptr;
}

// Call without Mu: a thread needs Mu to mark its end, so joining under the lock would wait
// forever.
void JoinAll(std::vector<Impl::Entry *> *Entries)
{
    for (Impl::Entry *e : *Entries) {
        pthread_join(e->Tid, nullptr);
        delete e;
    }
    Entries->clear();
}

} // namespace

QN_AGENT_THREAD_GROUP::Impl *QN_AGENT_THREAD_GROUP::Get(void)
{
    // Never freed: a group is a file static, and its threads are joined before anything that
    // owns it goes; the state must outlive the static's own destruction at process exit.
    std::call_once(once_, [this] {
        auto *g = new Impl;
        g->StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (g->StopFd < 0) {
            fprintf(stderr, "thread group: no eventfd (%d): stopping cannot wake a transfer or command\n", errno);
        }
        // Published only after StopFd is set, so a thread that loads the pointer sees the final
        // descriptor.
        impl_.store(g);
    });
    return impl_.load();
}

int QN_AGENT_THREAD_GROUP::Run(QN_THREAD_FUNC Func, void *Arg, const char *Name)
{
    Impl *g = Get();
    std::vector<Impl::Entry *> ended;
    int rc = 0;
    {
        std::lock_guard<std::mutex> lk(g->Mu);
        if (g->Stopping.load() || g->Closed)
            return -ECANCELED;
        for (auto it = g->Threads.begin(); it != g->Threads.end();) {
            if ((*it)->Ended) {
                ended.push_back(*it);
                it = g->Threads.erase(it);
            } else {
                ++it;
            }
        }
        auto *e = new (std::nothrow) Impl::Entry{g, Func, Arg, pthread_t(), false};
        if (e == nullptr) {
            rc = -ENOMEM;
        } else {
            QN_THREAD_T t = {};
            // Started under the lock: the thread marks its end under it, so its entry is listed
            // with its id before it can be found ended.
            rc = QN_ThreadRun(&t, nullptr, GroupThread, e, Name);
            if (rc == 0) {
                e->Tid = t.Tid;
                g->Threads.push_back(e);
            } else {
                delete e;
            }
        }
    }
    JoinAll(&ended);
    return rc;
}

void QN_AGENT_THREAD_GROUP::Stop(const std::function<void()> &Wake, bool Reopen)
{
    Impl *g = Get();
    std::vector<Impl::Entry *> all;
    {
        std::lock_guard<std::mutex> lk(g->Mu);
        g->Stops++;
        g->Stopping.store(true);
        if (!Reopen)
            g->Closed = true;
        if (g->StopFd >= 0) {
            // The count stays in the eventfd until the last stop drains it, so it is readable to
            // every thread that polls it, not just the first.
            uint64_t one = 1;
            (void)!write(g->StopFd, &one, sizeof(one));
        }
        g->Cv.notify_all();
    }
    // Called without Mu, so the owner may take its own lock in here.
    if (Wake)
        Wake();
    {
        std::lock_guard<std::mutex> lk(g->Mu);
        all.assign(g->Threads.begin(), g->Threads.end());
        g->Threads.clear();
    }
    JoinAll(&all);
    std::lock_guard<std::mutex> lk(g->Mu);
    // Only the last stop reopens the group. One read resets the eventfd to zero however many stops
    // wrote to it.
    if (--g->Stops == 0 && !g->Closed) {
        uint64_t count;
        if (g->StopFd >= 0)
            (void)!read(g->StopFd, &count, sizeof(count));
        g->Stopping.store(false);
    }
}

size_t QN_AGENT_THREAD_GROUP::Running(void)
{
    Impl *g = Get();
    std::lock_guard<std::mutex> lk(g->Mu);
    size_t n = 0;
    for (const Impl::Entry *e : g->Threads)
        n += e->Ended ? 0 : 1;
    return n;
}

BOOL QN_AgentThreadStopping(void)
{
    return t_Group != nullptr && t_Group->Stopping.load() ? TRUE : FALSE;
}

BOOL QN_AgentThreadSleepMs(uint32_t Ms)
{
    Impl *g = t_Group;
    if (g == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
        return TRUE;
    }
    std::unique_lock<std::mutex> lk(g->Mu);
    // The predicate is tested before waiting, so a stop raised earlier returns FALSE at once and a
    // spurious wake-up does not shorten the sleep.
    return g->Cv.wait_for(lk, std::chrono::milliseconds(Ms), [g] { return g->Stopping.load(); }) ? FALSE : TRUE;
}

int QN_AgentThreadStopFd(void)
{
    return t_Group != nullptr ? t_Group->StopFd : -1;
}
