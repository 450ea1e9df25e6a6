/*
 * Starts threads over pthreads and reads their stop flag. A named start passes a heap record to a
 * trampoline, which names the thread from inside and then calls the real function; an unnamed
 * start hands that function straight to pthread_create. Tid is filled in only after the creation
 * succeeded.
 */
#include "tessel/linux-uspace/qn_thread.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

namespace {

void *QN_PlatformThreadFunc(void *Arg)
{
    auto *start = static_cast<QN_PLATFORM_THREAD_ARG *>(Arg);
    pthread_setname_np(pthread_self(), start->ThreadName);
    start->Func(start->FuncArg);
    delete start;
    return nullptr;
}

} // namespace

int QN_PlatformThreadRun(QN_THREAD_T *Thread, const pthread_attr_t *Attr, QN_THREAD_FUNC Func, void *Arg,
                         const char *Name)
{
    Thread->Tid = 0;
    __atomic_store_n(&Thread->IsStop, FALSE, __ATOMIC_RELAXED);

    pthread_t tid;
    // Counting stops at 16, so a name of 15 characters is used, while one of 16 or more takes the
    // unnamed path, as null and empty names do.
    size_t nameLen = Name != nullptr ? strnlen(Name, QN_THREAD_NAME_MAX + 1) : 0;
    if (nameLen >= 1 && nameLen <= QN_THREAD_NAME_MAX) {
        auto *start = new (std::nothrow) QN_PLATFORM_THREAD_ARG();
        if (start == nullptr)
            return -ENOMEM;
        start->FuncArg = Arg;
        start->Func = Func;
        QN_SafeStrCopy(start->ThreadName, sizeof(start->ThreadName), Name);
        // From a successful create on, the record belongs to the new thread, which deletes it
        // after Func returns; only a failure leaves it to this function.
        int ret = pthread_create(&tid, Attr, QN_PlatformThreadFunc, start);
        if (ret != 0) {
            delete start;
            return -ret;
        }
    } else {
        int ret = pthread_create(&tid, Attr, Func, Arg);
        if (ret != 0)
            return -ret;
    }
    Thread->Tid = tid;
    return 0;
}

int QN_ThreadRun(QN_THREAD_T *Thread, const pthread_attr_t *Attr, QN_THREAD_FUNC Func, void *Arg, const char *Name)
{
    return QN_PlatformThreadRun(Thread, Attr, Func, Arg, Name);
}

int QN_ThreadRunOn(QN_THREAD_T *Thread, const pthread_attr_t *Attr, QN_THREAD_FUNC Func, void *Arg, const char *Name,
                   int CpuId)
{
    (void)CpuId;
    return QN_PlatformThreadRun(Thread, Attr, Func, Arg, Name);
}

BOOL QN_ThreadShouldStop(const QN_THREAD_T &Thread)
{
    // Pairs with the release store in QN_ThreadSetStop: a thread that sees the flag also sees what
    // the owner wrote before setting it.
    BOOL isStop = __atomic_load_n(&Thread.IsStop, __ATOMIC_ACQUIRE);
    if (isStop)
        QN_FileLog("<QNLog:Debug:isStop : %d\n", isStop);
    return isStop;
}

void QN_ThreadAddStopTestPoint(void)
{
    pthread_testcancel();
}

int QN_ThreadGetName(char *Buf, size_t Size)
{
    return pthread_getname_np(pthread_self(), Buf, Size);
}
