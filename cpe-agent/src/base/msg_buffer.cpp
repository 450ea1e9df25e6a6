#include "cpe-agent/src/base/msg_buffer.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/third_lib_init.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

// A kept buffer is out of bounds for the sanitizer until it is handed out again: a message used
// after its release is still caught.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QN_MSG_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QN_MSG_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QN_MSG_POISON(p, n) ((void)(p), (void)(n))
#define QN_MSG_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Message buffers given back are kept for the next message instead of going back to the
// system: a fresh 2 MiB block costs a page fault per page it touches, a kept one only the
// clearing of the bytes the next message uses. A few cover the senders and the receive path
// at once; more are freed.
constexpr size_t kMsgCacheMax = 4;

struct MsgCache {
    std::mutex Lock;
    QN_MSG *Kept[kMsgCacheMax] = {};
    size_t Count = 0; // under Lock
};

MsgCache &Cache(void)
{
    static MsgCache c;
    return c;
}

// The frame header of either kind: what is read of a buffer before a frame was written.
constexpr size_t kHeaderClear = sizeof(QN_MSG_HEADER_V3) > sizeof(QN_MSG_HEADER_V2) ? sizeof(QN_MSG_HEADER_V3)
                                                                                    : sizeof(QN_MSG_HEADER_V2);

} // namespace

void *QN_GetMsgFieldBuffer(QN_MSG *PMsg, size_t Len)
{
    if (PMsg == nullptr)
        return nullptr;
    size_t start = (static_cast<size_t>(PMsg->Pos) + (QN_MSG_FIELD_ALIGN - 1)) & ~size_t(QN_MSG_FIELD_ALIGN - 1);
    if (start > QN_MSG_FIELD_ARENA_SIZE || Len > QN_MSG_FIELD_ARENA_SIZE - start)
        return nullptr;
    PMsg->Pos = static_cast<uint32_t>(start + Len);
    // Buffers are reused without clearing them whole: each piece is cleared as it is handed out.
    memset(PMsg->Buffer + start, 0, Len);
    return PMsg->Buffer + start;
}

QN_MSG *QN_TakeMsgBuffer(void)
{
    // Without the module there is no message: a kept buffer is not handed out either.
    if (!QN_CommClientMemIsRegistered())
        return nullptr;
    QN_MSG *msg = nullptr;
    {
        MsgCache &c = Cache();
        std::lock_guard<std::mutex> g(c.Lock);
        if (c.Count > 0)
            msg = c.Kept[--c.Count];
    }
    if (msg != nullptr)
        QN_MSG_UNPOISON(msg, sizeof(*msg));
    else
        msg = static_cast<QN_MSG *>(QN_CommClientMemAlloc(sizeof(QN_MSG)));
    if (msg == nullptr)
        return nullptr;
    QN_MsgInit(msg);
    memset(msg->Data, 0, kHeaderClear);
    return msg;
}

void QN_MsgBufferCacheDrain(void)
{
    QN_MSG *kept[kMsgCacheMax];
    size_t n;
    {
        MsgCache &c = Cache();
        std::lock_guard<std::mutex> g(c.Lock);
        n = c.Count;
        memcpy(kept, c.Kept, n * sizeof(kept[0]));
        c.Count = 0;
    }
    for (size_t i = 0; i < n; i++) {
        QN_MSG_UNPOISON(kept[i], sizeof(QN_MSG));
        QN_CommClientMemFree(kept[i]);
    }
}

void QN_MsgInit(QN_MSG *PMsg)
{
    PMsg->Pos = 0;
    PMsg->U.HeaderV2 = reinterpret_cast<QN_MSG_HEADER_V2 *>(PMsg->Data);
    PMsg->Payload = nullptr;
    PMsg->Timestamp = 0;
    PMsg->TransactionId = 0;
    PMsg->bResend = 0;
}

QN_MSG *QN_AllocMsg(void)
{
    QN_MSG *msg = QN_TakeMsgBuffer();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed.\n");
        return nullptr;
    }
    auto *env = static_cast<PayloadType *>(QN_GetMsgFieldBuffer(msg, sizeof(PayloadType)));
    auto *base = static_cast<BaseType *>(QN_GetMsgFieldBuffer(msg, sizeof(BaseType)));
    if (env == nullptr || base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return nullptr;
    }
    payload_type__init(env);
    base_type__init(base);
    env->msgbase = base;
    msg->Payload = env;
    return msg;
}

uint32_t QN_GetMsgBufferFreeSize(const QN_MSG *PMsg)
{
    return PMsg->Pos > QN_MSG_FIELD_ARENA_SIZE - 1 ? 0 : QN_MSG_FIELD_ARENA_SIZE - PMsg->Pos;
}

BOOL QN_MsgSpaceBufferIsEnough(const QN_MSG *PMsg, uint32_t NeedSize)
{
    return QN_GetMsgBufferFreeSize(PMsg) >= NeedSize ? TRUE : FALSE;
}

void QN_FreeMsg(QN_MSG *PMsg)
{
    if (PMsg == nullptr)
        return;
    bool twice = false, kept = false;
    {
        MsgCache &c = Cache();
        std::lock_guard<std::mutex> g(c.Lock);
        for (size_t i = 0; i < c.Count && !twice; i++)
            twice = c.Kept[i] == PMsg;
        // A buffer released without the module goes where it would have gone, not into the
        // cache of a later registration.
        if (!twice && c.Count < kMsgCacheMax && QN_CommClientMemIsRegistered()) {
            c.Kept[c.Count++] = PMsg;
            QN_MSG_POISON(PMsg, sizeof(*PMsg));
            kept = true;
        }
    }
    if (twice) {
        // Keeping it twice would hand one buffer to two messages.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message buffer %p freed twice.\n", static_cast<void *>(PMsg));
        return;
    }
    if (!kept)
        QN_CommClientMemFree(PMsg);
}

BOOL QN_MsgHeaderIsV2(const QN_MSG *PMsg)
{
    uint16_t magic;
    memcpy(&magic, PMsg->Data, sizeof(magic));
    return magic == QN_MSG_HEADER_V2_MAGIC ? TRUE : FALSE;
}

BOOL QN_MsgHeaderIsV3(const QN_MSG *PMsg)
{
    return PMsg->Data[0] == QN_MSG_HEADER_V3_VERSION ? TRUE : FALSE;
}

void QN_MsgHeaderTypeAndId(const QN_MSG *PMsg, uint16_t *Type, uint32_t *TransactionId)
{
    *Type = 0;
    *TransactionId = 0;
    if (QN_MsgHeaderIsV2(PMsg)) {
        QN_MSG_HEADER_V2 h;
        memcpy(&h, PMsg->Data, sizeof(h));
        *Type = h.Type;
        *TransactionId = h.TransactionId;
    } else if (QN_MsgHeaderIsV3(PMsg)) {
        QN_MSG_HEADER_V3 h;
        memcpy(&h, PMsg->Data, sizeof(h));
        *Type = h.Type;
        *TransactionId = h.TransactionId;
    }
}

int _QN_MsgResetBussinessKey(QN_MSG *PMsg, const char *Key, size_t KeyLen)
{
    auto *copy = static_cast<char *>(QN_GetMsgFieldBuffer(PMsg, KeyLen + 1));
    if (copy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    memcpy(copy, Key, KeyLen);
    copy[KeyLen] = '\0';
    PMsg->Payload->businesskey = copy;
    return 0;
}

int QN_MsgReset(QN_MSG *PMsg, const char *BussinessKey)
{
    uint16_t type;
    uint32_t id;
    QN_MsgHeaderTypeAndId(PMsg, &type, &id);
    // The arena clears what it hands out; only the header start that tells a frame's kind is
    // cleared here, instead of both MiB.
    QN_MsgInit(PMsg);
    memset(PMsg->Data, 0, kHeaderClear);
    PMsg->TransactionId = id;
    auto *env = static_cast<PayloadType *>(QN_GetMsgFieldBuffer(PMsg, sizeof(PayloadType)));
    if (env == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    payload_type__init(env);
    PMsg->Payload = env;
    if (BussinessKey != nullptr)
        return _QN_MsgResetBussinessKey(PMsg, BussinessKey, strnlen(BussinessKey, QN_MSG_BUSINESS_KEY_MAX));
    return 0;
}

void QN_SetMsgNormalFlag(PayloadType *Payload, BOOL IsNormalMsg)
{
    Payload->has_isnormalmsg = 1;
    Payload->isnormalmsg = IsNormalMsg ? 1 : 0;
}

PayloadType *QN_UnpackMsgPayload(const QN_MSG *PMsg)
{
    size_t off;
    uint32_t len;
    if (QN_MsgHeaderIsV2(PMsg)) {
        QN_MSG_HEADER_V2 h;
        memcpy(&h, PMsg->Data, sizeof(h));
        off = sizeof(h);
        len = h.Len;
    } else if (QN_MsgHeaderIsV3(PMsg)) {
        QN_MSG_HEADER_V3 h;
        memcpy(&h, PMsg->Data, sizeof(h));
        off = sizeof(h);
        len = h.Len;
    } else {
        return nullptr;
    }
    if (len == 0 || len > QN_MSG_DATA_SIZE - off)
        return nullptr;
    return payload_type__unpack(&g_AgentLibProtoAllocator, len, PMsg->Data + off);
}

void QN_FreeUnpackMsgPayload(PayloadType *Payload)
{
    if (Payload != nullptr)
        payload_type__free_unpacked(Payload, &g_AgentLibProtoAllocator);
}

uint64_t QN_GetTimeMs(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t QN_GetMsgAgeMs(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
