#include "tessel/common/qn_flex_log.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

#include <new>

#include "tessel/linux-uspace/qn_atomic.h"

namespace {

pthread_key_t gs_ThreadFlexMsgKey;
pthread_once_t gs_InitDone = PTHREAD_ONCE_INIT;
QN_ATOMIC_T gs_KeyInitFlag = QN_ATOMIC_INIT(0);
int gs_KeyCreateResult = 0;

// Runs when a thread that kept a flex log ends.
void FlexLogDestroy(void *Arg)
{
    auto *flexLog = static_cast<QN_LOG_FLEXLOG *>(Arg);
    QN_FlexMsgFree(flexLog->FlexMsg);
    delete flexLog;
    QN_FlexMsgRelease();
}

void CreateKey()
{
    gs_KeyCreateResult = pthread_key_create(&gs_ThreadFlexMsgKey, FlexLogDestroy);
    if (gs_KeyCreateResult == 0)
        QN_AtomicSet(&gs_KeyInitFlag, 1);
}

QN_LOG_FLEXLOG *ThreadFlexLog()
{
    if (QN_AtomicRead(&gs_KeyInitFlag) == 0)
        return nullptr;
    return static_cast<QN_LOG_FLEXLOG *>(pthread_getspecific(gs_ThreadFlexMsgKey));
}

int Append(QN_FLEXIBLE_MSG *Msg, const char *Format, ...) __attribute__((format(printf, 2, 3)));
int Append(QN_FLEXIBLE_MSG *Msg, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    int ret = QN_FlexMsgSetFormatDataWithVaList(Msg, Format, ap);
    va_end(ap);
    return ret;
}

} // namespace

int QN_FlexLogInit(void)
{
    pthread_once(&gs_InitDone, CreateKey);
    if (gs_KeyCreateResult != 0)
        return -gs_KeyCreateResult;
    if (pthread_getspecific(gs_ThreadFlexMsgKey) != nullptr)
        return 0;
    // The thread's message is charged to "FlexMsg": hold a reference while the thread keeps it.
    if (QN_FlexMsgInit() != 0)
        return -ENOMEM;
    auto *flexLog = new (std::nothrow) QN_LOG_FLEXLOG{0, nullptr};
    if (flexLog != nullptr)
        flexLog->FlexMsg = QN_FlexMsgAlloc();
    if (flexLog == nullptr || flexLog->FlexMsg == nullptr) {
        delete flexLog;
        QN_FlexMsgRelease();
        return -ENOMEM;
    }
    flexLog->FlexMsg->FlexBuf[0] = '\0';
    int ret = pthread_setspecific(gs_ThreadFlexMsgKey, flexLog);
    if (ret != 0) {
        QN_FlexMsgFree(flexLog->FlexMsg);
        delete flexLog;
        QN_FlexMsgRelease();
        return -ret;
    }
    return 0;
}

int QN_FlexLogSetFormatData(const char *Format, ...)
{
    if (QN_AtomicRead(&gs_KeyInitFlag) == 0)
        return -200;
    QN_LOG_FLEXLOG *flexLog = ThreadFlexLog();
    if (flexLog == nullptr || flexLog->FlexMsg == nullptr)
        return -EBADMSG;
    if (flexLog->Depth > QN_FLEXLOG_MAX_DEPTH)
        return -ENODATA;
    if (flexLog->Depth == QN_FLEXLOG_MAX_DEPTH) {
        flexLog->Depth = QN_FLEXLOG_MAX_DEPTH + 1;
        int ret = Append(flexLog->FlexMsg, "[flexlog][depth:%d]: the depth more than max depth:%d\n",
                         QN_FLEXLOG_MAX_DEPTH + 1, QN_FLEXLOG_MAX_DEPTH);
        return ret != 0 ? ret : -ENODATA;
    }
    int ret = Append(flexLog->FlexMsg, "[flexlog][depth:%d]: ", static_cast<int>(flexLog->Depth));
    if (ret != 0)
        return ret;
    va_list ap;
    va_start(ap, Format);
    ret = QN_FlexMsgSetFormatDataWithVaList(flexLog->FlexMsg, Format, ap);
    va_end(ap);
    if (ret == 0)
        flexLog->Depth++;
    return ret;
}

void QN_FlexLogDataReset(void)
{
    QN_LOG_FLEXLOG *flexLog = ThreadFlexLog();
    if (flexLog == nullptr || flexLog->FlexMsg == nullptr)
        return;
    flexLog->Depth = 0;
    QN_FlexMsgResetDataLen(flexLog->FlexMsg);
    if (flexLog->FlexMsg->FlexBuf != nullptr)
        flexLog->FlexMsg->FlexBuf[0] = '\0';
}

char *QN_FlexLogGetFormatBuff(void)
{
    QN_LOG_FLEXLOG *flexLog = ThreadFlexLog();
    if (flexLog == nullptr || flexLog->FlexMsg == nullptr)
        return nullptr;
    return QN_FlexMsgDataHead(flexLog->FlexMsg);
}
