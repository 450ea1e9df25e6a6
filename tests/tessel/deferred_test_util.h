// Helpers of the tests of timers, the work queue, tasklets and the multi-core pool.
#ifndef QN_DEFERRED_TEST_UTIL_H
#define QN_DEFERRED_TEST_UTIL_H

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tessel/test_util.h"

namespace qntest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline int CountThreads(const std::string &Name)
{
    int n = 0;
    for (const auto &t : ThreadNames())
        n += t == Name;
    return n;
}

// A gate a thread waits at until another opens it.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Keeps every CPU busy for its lifetime, to test behaviour under load.
class CpuLoad {
public:
    explicit CpuLoad(unsigned Threads = std::thread::hardware_concurrency())
    {
        for (unsigned i = 0; i < Threads; i++)
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~CpuLoad()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace qntest

#endif
