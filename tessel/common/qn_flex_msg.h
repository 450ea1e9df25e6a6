// The growable byte buffer: IMC requests and replies, per-thread failure logs and texts built
// by printf-style appends. It starts at 4096 bytes and grows on demand; Pos counts the bytes in
// use. Its memory is charged to the "FlexMsg" memory module, which exists while at least one
// user holds a QN_FlexMsgInit reference. A message is used by one thread at a time.
#ifndef QN_FLEX_MSG_H
#define QN_FLEX_MSG_H

#include <stdarg.h>
#include <stddef.h>

#include "tessel/linux-uspace/qn_list.h"
#include "tessel/include/qn_types.h"

#define QN_FLEX_MSG_INIT_SIZE 4096U

typedef struct _QN_FLEXIBLE_MSG {
    size_t Size; // capacity of FlexBuf
    QN_LIST_HEAD List;
    size_t Pos; // bytes in use; Pos <= Size
    char *FlexBuf;
} QN_FLEXIBLE_MSG;

// 0 or -12.
int QN_FlexMsgInit(void);
void QN_FlexMsgRelease(void);

QN_FLEXIBLE_MSG *QN_FlexMsgAlloc(void);
void QN_FlexMsgFree(QN_FLEXIBLE_MSG *FlexMsg);
// Gives a message whose buffer is missing a fresh 4096-byte one.
char *QN_FlexMsgAllocData(QN_FLEXIBLE_MSG *FlexMsg);
// Resizes the buffer to NewSize (the data survives); on failure the message is unchanged.
char *QN_FlexMsgReallocData(QN_FLEXIBLE_MSG *FlexMsg, size_t NewSize);
BOOL QN_FlexMsgDataEnoughSpace(const QN_FLEXIBLE_MSG *FlexMsg, size_t Size);
// TRUE when, afterwards, at least Size more bytes fit after Pos.
BOOL QN_FlexMsgDataMaybePull(QN_FLEXIBLE_MSG *FlexMsg, size_t Size);
// Appends without a room check: the caller has made room.
void QN_FlexMsgUnsafeSetData(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size);
// 0 or -12.
int QN_FlexMsgSafeSetData(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size);
// Appends formatted text at Pos (the terminating NUL stays outside Pos): 0, -12 when the buffer
// cannot grow, or the formatter's negative result.
int QN_FlexMsgSetFormatData(QN_FLEXIBLE_MSG *FlexMsg, const char *Format, ...) __attribute__((format(printf, 2, 3)));
int QN_FlexMsgSetFormatDataWithVaList(QN_FLEXIBLE_MSG *FlexMsg, const char *Format, va_list Args)
    __attribute__((format(printf, 2, 0)));

static inline char *QN_FlexMsgDataHead(const QN_FLEXIBLE_MSG *FlexMsg)
{
    return FlexMsg->FlexBuf;
}

// Sets the data length; never beyond the capacity.
static inline void QN_FlexMsgSetDataLen(QN_FLEXIBLE_MSG *FlexMsg, size_t Bytes)
{
    FlexMsg->Pos = Bytes <= FlexMsg->Size ? Bytes : FlexMsg->Size;
}

static inline void QN_FlexMsgResetDataLen(QN_FLEXIBLE_MSG *FlexMsg)
{
    FlexMsg->Pos = 0;
}

#endif
