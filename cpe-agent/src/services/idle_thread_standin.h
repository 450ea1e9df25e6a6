// A named thread that only waits until it is stopped: what a stand-in module starts in place of
// the thread its real module will run, so that the process shows the same threads.
#ifndef QN_IDLE_THREAD_STANDIN_H
#define QN_IDLE_THREAD_STANDIN_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessel/include/qn_types.h"

class QnIdleThread {
public:
    ~QnIdleThread() { Stop(); }
    // 0 (also when it runs already) or the thread start's negative result.
    int Start(const char *Name);
    void Stop();
    bool Running();

private:
    std::mutex Mu_;
    std::condition_variable Cv_;
    bool Stop_ = false;
    bool Running_ = false;
    pthread_t Tid_{};
};

#endif
