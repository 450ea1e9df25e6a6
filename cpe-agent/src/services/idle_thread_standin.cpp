#include "cpe-agent/src/services/idle_thread_standin.h"

#include <pthread.h>

#include "tessel/linux-uspace/qn_thread.h"

int QnIdleThread::Start(const char *Name)
{
    std::unique_lock<std::mutex> lk(Mu_);
    if (Running_)
        return 0;
    Stop_ = false;
    QN_THREAD_T t = {};
    int rc = QN_ThreadRun(
        &t, nullptr,
        [](void *Arg) -> void * {
            auto *self = static_cast<QnIdleThread *>(Arg);
            std::unique_lock<std::mutex> l(self->Mu_);
            self->Cv_.wait(l, [self] { return self->Stop_; });
            return nullptr;
        },
        this, Name);
    if (rc != 0)
        return rc;
    Tid_ = t.Tid;
    Running_ = true;
    return 0;
}

void QnIdleThread::Stop()
{
    pthread_t tid;
    {
        std::lock_guard<std::mutex> lk(Mu_);
        if (!Running_)
            return;
        Stop_ = true;
        Running_ = false;
        tid = Tid_;
    }
    Cv_.notify_all();
    pthread_join(tid, nullptr);
}

bool QnIdleThread::Running()
{
    std::lock_guard<std::mutex> lk(Mu_);
    return Running_;
}
