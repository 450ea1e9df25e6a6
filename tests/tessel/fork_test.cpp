// A forked child that goes on running: it has grace periods and callbacks of its own however
// the parent's other threads used RCU, and the fork is refused while one of them is a reader.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tessel/linux-uspace/qn_fork.h"
#include "tessel/linux-uspace/qn_platform.h"

namespace {

// The child's exit status; a child still running after TimeoutMs is killed (-1).
int WaitChild(pid_t Pid, int TimeoutMs)
{
    const uint64_t end = QN_GetCurrentMsecs() + static_cast<uint64_t>(TimeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(Pid, &st, WNOHANG);
        if (r == Pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 && errno != EINTR)
            return -2;
        if (QN_GetCurrentMsecs() >= end) {
            kill(Pid, SIGKILL);
            waitpid(Pid, &st, 0);
            return -1;
        }
        poll(nullptr, 0, 10);
    }
}

struct Deferred {
    QN_RCU_HEAD Rcu;
    std::atomic<int> *Count;
};

// Queues a callback and waits until it ran: true when it did.
bool CallbackRuns(void)
{
    static std::atomic<int> count{0};
    count = 0;
    auto *d = new Deferred{{}, &count};
    QN_CallRcu(&d->Rcu, [](QN_RCU_HEAD *h) {
        Deferred *self = QN_CONTAINER_OF(h, Deferred, Rcu);
        (*self->Count)++;
        delete self;
    });
    QN_RcuBarrier();
    return count.load() == 1;
}

// A thread that reads once under RCU: registered by hand or on its first read.
void ReadOnce(bool ByHand)
{
    if (ByHand)
        QN_RcuRegisterThread();
    {
        QN_RcuReadGuard rcu;
    }
    if (ByHand)
        QN_RcuUnregisterThread();
}

// A reader thread that stays registered until told to end.
class ParkedReader {
public:
    ParkedReader()
        : t_([this] {
              QN_RcuRegisterThread();
              std::unique_lock<std::mutex> lock(m_);
              registered_ = true;
              cv_.notify_all();
              cv_.wait(lock, [this] { return end_; });
              lock.unlock();
              QN_RcuUnregisterThread();
          })
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return registered_; });
    }
    ~ParkedReader()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            end_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool registered_ = false, end_ = false;
    std::thread t_;
};

// The child of the process: a thread of its own (which takes the stack of one of the parent's)
// reads while the child waits for a grace period, then a callback runs. 0 when all went through.
int ChildBody(void)
{
    std::atomic<int> stage{0};
    std::thread reader([&] {
        QN_RcuRegisterThread();
        stage = 1;
        while (stage.load() != 2) {
            QN_RcuReadGuard rcu;
        }
        QN_RcuUnregisterThread();
    });
    while (stage.load() != 1)
        poll(nullptr, 0, 1);
    QN_SynchronizeRcu();
    stage = 2;
    reader.join();
    QN_SynchronizeRcu();
    return CallbackRuns() ? 0 : 1;
}

TEST(ForkProcess, TheChildOfAProcessWhoseThreadsUsedRcuHasGracePeriodsAndCallbacks)
{
    // Readers on other threads, ended before the fork (registered by hand and on a first read),
    // and liburcu's call_rcu thread alive.
    for (bool byHand : {true, false, true})
        std::thread(ReadOnce, byHand).join();
    ASSERT_TRUE(CallbackRuns());
    // Callbacks still queued as the fork comes: the call_rcu thread is amid its rounds. Each
    // process runs all of them on its own copy.
    constexpr int kInFlight = 256;
    static std::atomic<int> ran{0};
    ran = 0;
    for (int i = 0; i < kInFlight; i++) {
        auto *d = new Deferred{{}, &ran};
        QN_CallRcu(&d->Rcu, [](QN_RCU_HEAD *h) {
            Deferred *self = QN_CONTAINER_OF(h, Deferred, Rcu);
            (*self->Count)++;
            delete self;
        });
    }

    fflush(stdout);
    fflush(stderr);
    pid_t pid = QN_ForkProcess();
    int err = errno;
    if (pid == 0) {
        int ret = ChildBody();
        QN_RcuBarrier();
        _exit(ret != 0 ? ret : ran.load() == kInFlight ? 0 : 2);
    }
    ASSERT_GE(pid, 0) << strerror(err);
    EXPECT_EQ(WaitChild(pid, 20000), 0) << "-1: the child hung in a grace period or a barrier; 2: callbacks lost";
    // The parent's own call_rcu thread goes on.
    QN_RcuBarrier();
    EXPECT_EQ(ran.load(), kInFlight);
    EXPECT_TRUE(CallbackRuns());
}

TEST(ForkProcess, RefusedWhileAnotherThreadReadsOrTheCallerIsInARead)
{
    struct Case {
        const char *What;
        bool OtherReader, CallerInRead;
        int Err; // 0: the child is made and can synchronize
    };
    const Case cases[] = {
        {"only the caller is a reader", false, false, 0},
        {"another thread is a registered reader", true, false, EBUSY},
        {"the caller is inside a read section", false, true, EDEADLK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        {
            std::unique_ptr<ParkedReader> other;
            if (c.OtherReader)
                other.reset(new ParkedReader());
            QN_RcuRegisterThread();
            if (c.CallerInRead)
                QN_RcuReadLock();
            fflush(stdout);
            pid_t pid = QN_ForkProcess();
            int err = errno;
            if (pid == 0)
                _exit(ChildBody());
            if (c.CallerInRead)
                QN_RcuReadUnlock();
            QN_RcuUnregisterThread();
            if (c.Err != 0) {
                EXPECT_EQ(pid, -1);
                EXPECT_EQ(err, c.Err);
            } else {
                ASSERT_GT(pid, 0) << strerror(err);
                EXPECT_EQ(WaitChild(pid, 20000), 0);
            }
        }
        // Once the reader is gone (or the read is over), the fork goes through.
        if (c.Err != 0) {
            pid_t pid = QN_ForkProcess();
            if (pid == 0)
                _exit(ChildBody());
            ASSERT_GT(pid, 0) << strerror(errno);
            EXPECT_EQ(WaitChild(pid, 20000), 0);
        }
    }
}

} // namespace
