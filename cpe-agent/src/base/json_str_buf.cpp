#include "cpe-agent/src/base/json_str_buf.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"

namespace {

size_t Fail(QN_JSONSTR_BUF *Buf, size_t NewSize)
{
    if (Buf->JsonStrPtr != nullptr)
        QN_AgentMemFree(Buf->JsonStrPtr);
    Buf->JsonStrPtr = nullptr;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't malloc for json string buf, len = %zu\n", NewSize);
    Buf->Size = 0;
    Buf->StrLen = 0;
    return 0;
}

} // namespace

int QN_InitJsonStrBuf(QN_JSONSTR_BUF *JsonStrBuf)
{
    if (JsonStrBuf == nullptr)
        return -EINVAL;
    JsonStrBuf->StrLen = 0;
    JsonStrBuf->Size = QN_JSON_STR_BUF_INIT_SIZE;
    JsonStrBuf->JsonStrPtr = static_cast<char *>(QN_AgentMemZeroAlloc(QN_JSON_STR_BUF_INIT_SIZE + 1));
    if (JsonStrBuf->JsonStrPtr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't malloc for json string buf\n");
        return -ENOMEM;
    }
    return 0;
}

size_t QN_WriteJsonfunc(void *Ptr, size_t Size, size_t Nmemb, void *JsonStrBuf)
{
    auto *buf = static_cast<QN_JSONSTR_BUF *>(JsonStrBuf);
    if (buf == nullptr)
        return 0;
    size_t n = 0;
    // Sizes that do not fit one word, or a capacity that would wrap, are beyond any limit.
    if (__builtin_mul_overflow(Size, Nmemb, &n) || n > QN_JSON_STR_BUF_MAX_SIZE)
        return Fail(buf, SIZE_MAX);
    if (n == 0)
        return 0;
    if (Ptr == nullptr)
        return Fail(buf, buf->Size);
    if (buf->JsonStrPtr == nullptr || buf->StrLen + n > buf->Size) {
        size_t cap = buf->JsonStrPtr != nullptr ? buf->Size : 0;
        size_t len = buf->JsonStrPtr != nullptr ? buf->StrLen : 0;
        size_t grown = len + n < cap + QN_JSON_STR_BUF_INIT_SIZE ? cap + QN_JSON_STR_BUF_INIT_SIZE : cap + n;
        if (grown >= QN_JSON_STR_BUF_MAX_SIZE)
            return Fail(buf, grown);
        auto *p = static_cast<char *>(QN_AgentMemRealloc(buf->JsonStrPtr, grown + 1));
        if (p == nullptr)
            return Fail(buf, grown);
        buf->JsonStrPtr = p;
        buf->Size = grown;
        buf->StrLen = len;
    }
    memcpy(buf->JsonStrPtr + buf->StrLen, Ptr, n);
    buf->StrLen += n;
    buf->JsonStrPtr[buf->StrLen] = '\0';
    return n;
}

void QN_FreeJsonStr(QN_JSONSTR_BUF *JsonStrBuf)
{
    if (JsonStrBuf == nullptr || JsonStrBuf->JsonStrPtr == nullptr)
        return;
    QN_AgentMemFree(JsonStrBuf->JsonStrPtr);
    JsonStrBuf->JsonStrPtr = nullptr;
    JsonStrBuf->StrLen = 0;
    JsonStrBuf->Size = 0;
}
