// The flex log: a per-thread text into which warning and error statements also write their
// text, so that an error statement can write the thread's accumulated story as one
// "dump flexlog" line. Only threads that called QN_FlexLogInit keep one; elsewhere the appends
// return -200 (no thread of the process has one) or -74 (this thread has none).
#ifndef QN_FLEX_LOG_H
#define QN_FLEX_LOG_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_types.h"

#define QN_FLEXLOG_MAX_DEPTH 64

typedef struct _QN_LOG_FLEXLOG_ {
    uint32_t Depth; // fragments appended since the last reset
    QN_FLEXIBLE_MSG *FlexMsg;
} QN_LOG_FLEXLOG;

// 0, -12 when memory is short, or the negative error of the thread-specific store.
int QN_FlexLogInit(void);
// Appends one fragment: 0, -200, -74, -61 (more than 64 fragments) or the append's failure.
int QN_FlexLogSetFormatData(const char *Format, ...) __attribute__((format(printf, 1, 2)));
void QN_FlexLogDataReset(void);
// The calling thread's flex-log text, or nullptr.
char *QN_FlexLogGetFormatBuff(void);

// A statement that keeps the flex log: a warning appends its text and then writes its line; an
// error (or fatal) statement writes its line, appends its text and, when the append succeeded
// and the module passes level 4 without rate limit, writes the whole flex log as a
// "dump flexlog" line, then empties it. Prefix "<%s%s>%s[%s:%d] ". The arguments may be
// evaluated more than once.
#define QN_LOG_FLEX(Module, Level, Tag, ThreadText, Format, ...)                                                       \
    do {                                                                                                               \
        const uint8_t qn_flex_mod_ = static_cast<uint8_t>(Module);                                                     \
        const uint8_t qn_flex_lvl_ = static_cast<uint8_t>(Level);                                                      \
        if (qn_flex_lvl_ == QN_LOG_LEVEL_WARN)                                                                         \
            QN_FlexLogSetFormatData(Format, ##__VA_ARGS__);                                                            \
        QN_LOG_EX(qn_flex_mod_, qn_flex_lvl_, Tag, ThreadText, QN_LOG_PREFIX_NOCOLON, Format, ##__VA_ARGS__);          \
        if (qn_flex_lvl_ >= QN_LOG_LEVEL_ERROR && qn_flex_lvl_ < QN_LOG_LEVEL_DISABLE) {                               \
            if (QN_FlexLogSetFormatData(Format, ##__VA_ARGS__) == 0 &&                                                 \
                QN_LogTest(qn_flex_mod_, QN_LOG_LEVEL_ERROR, FALSE, __func__)) {                                       \
                QN_LogFn qn_flex_fn_ = QN_LogGetImplLog(qn_flex_mod_);                                                 \
                const char *qn_flex_text_ = QN_FlexLogGetFormatBuff();                                                 \
                if (qn_flex_fn_ != nullptr)                                                                            \
                    qn_flex_fn_((Tag), qn_flex_lvl_, QN_LOG_PREFIX_NOCOLON "dump flexlog:\n%s",                        \
                                QN_LogGetImplLevelStr(qn_flex_mod_, qn_flex_lvl_), QN_LogGetModuleName(qn_flex_mod_),  \
                                (ThreadText), __func__, __LINE__, qn_flex_text_ != nullptr ? qn_flex_text_ : "");      \
            }                                                                                                          \
            QN_FlexLogDataReset();                                                                                     \
        }                                                                                                              \
    } while (0)

#endif
