// A growable text buffer that collects an HTTP body through libcurl's write callback. The text is
// NUL-terminated at all times, so it can go to the JSON reader without a copy.
#ifndef QN_JSON_STR_BUF_H
#define QN_JSON_STR_BUF_H

#include <stddef.h>

#define QN_JSON_STR_BUF_INIT_SIZE 4096U
// A body that would need this capacity or more is refused.
#define QN_JSON_STR_BUF_MAX_SIZE 209715200U

typedef struct _QN_JSONSTR_BUF {
    size_t Size;      // capacity, the NUL not counted
    size_t StrLen;    // bytes stored
    char *JsonStrPtr; // Size + 1 bytes of the agent memory module, or nullptr
} QN_JSONSTR_BUF;

// 0, or -12 (then JsonStrPtr is nullptr).
int QN_InitJsonStrBuf(QN_JSONSTR_BUF *JsonStrBuf);
// libcurl's write callback: Size x Nmemb bytes appended and that count returned; 0 when they
// cannot be taken (the text is then dropped, and libcurl ends the transfer).
size_t QN_WriteJsonfunc(void *Ptr, size_t Size, size_t Nmemb, void *JsonStrBuf);
void QN_FreeJsonStr(QN_JSONSTR_BUF *JsonStrBuf);

#endif
