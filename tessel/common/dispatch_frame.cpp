#include "tessel/common/dispatch_frame.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "tessel/linux-uspace/channel_sock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_log.h"

int32_t g_MemModId = -1;

namespace {

uint16_t s_DispatchConfigPort = 54321;
uint16_t s_DispatchNotifyPort = 54322;

// Retries of a receive or send that made no progress (time-out, interruption).
constexpr int kMaxTries = 5;

uint32_t BufSizeFor(uint32_t Size)
{
    return Size <= QN_DISPATCH_DEFAULT_BUF_SIZE ? QN_DISPATCH_DEFAULT_BUF_SIZE : Size + QN_DISPATCH_HDR_LEN;
}

QN_DISPATCH_DESC *AllocDesc(int32_t mod, uint32_t Size, bool Vmem)
{
    if (Size > QN_DISPATCH_MAX_BUF_SIZE - QN_DISPATCH_HDR_LEN)
        return nullptr;
    const uint32_t bufSize = BufSizeFor(Size);
    char *buf = static_cast<char *>(Vmem ? QN_VmemZeroAlloc(mod, bufSize) : QN_MemZeroAlloc_NoTrace(mod, bufSize, 0));
    if (buf == nullptr)
        return nullptr;
    auto *desc = static_cast<QN_DISPATCH_DESC *>(Vmem ? QN_VmemZeroAlloc(mod, sizeof(QN_DISPATCH_DESC))
                                                      : QN_MemZeroAlloc_NoTrace(mod, sizeof(QN_DISPATCH_DESC), 0));
    if (desc == nullptr) {
        if (Vmem)
            QN_VmemFree(mod, buf);
        else
            QN_MemFree_NoTrace(mod, buf);
        return nullptr;
    }
    desc->Buff = buf;
    desc->Size = bufSize;
    desc->Flags = Vmem ? QN_DISPATCH_DESC_USE_VMEM : 0;
    desc->MemModId = mod;
    return desc;
}

QN_DISPATCH_HDR *Hdr(const QN_DISPATCH_DESC *Desc)
{
    return reinterpret_cast<QN_DISPATCH_HDR *>(Desc->Buff);
}

} // namespace

QN_DISPATCH_DESC *QN_DispatchAllocDesc(uint32_t Size)
{
    return AllocDesc(__atomic_load_n(&g_MemModId, __ATOMIC_ACQUIRE), Size, false);
}

QN_DISPATCH_DESC *QN_DispatchVmemAllocDesc(uint32_t Size)
{
    return AllocDesc(__atomic_load_n(&g_MemModId, __ATOMIC_ACQUIRE), Size, true);
}

QN_DISPATCH_DESC *_QN_DispatchAllocDescIn(int32_t MemModId, uint32_t Size)
{
    return AllocDesc(MemModId, Size, false);
}

void QN_DispatchFreeDesc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return;
    const int32_t mod = Desc->MemModId;
    if (QN_DispatchDescUseVmem(Desc)) {
        QN_VmemFree(mod, Desc->Buff);
        QN_VmemFree(mod, Desc);
    } else {
        QN_MemFree_NoTrace(mod, Desc->Buff);
        QN_MemFree_NoTrace(mod, Desc);
    }
}

char *QN_DispatchRealloc(QN_DISPATCH_DESC *Desc, size_t Size)
{
    if (Desc == nullptr || Size == 0)
        return nullptr;
    if (QN_DispatchDescUseVmem(Desc))
        return static_cast<char *>(QN_VmemRealloc(Desc->MemModId, Desc->Buff, Size, Desc->Size));
    return static_cast<char *>(QN_MemRealloc(Desc->MemModId, Desc->Buff, Size, 1));
}

int QN_DispatchReserve(QN_DISPATCH_DESC *Desc, uint32_t Size)
{
    if (Desc == nullptr || Size > QN_DISPATCH_MAX_BUF_SIZE)
        return -ENOMEM;
    if (Desc->Size >= Size)
        return 0;
    char *buf = QN_DispatchRealloc(Desc, Size);
    if (buf == nullptr)
        return -ENOMEM;
    Desc->Buff = buf;
    Desc->Size = Size;
    return 0;
}

void QN_DispatchInitHdr(QN_DISPATCH_DESC *Desc, uint8_t Module, uint16_t Type)
{
    QN_DISPATCH_HDR *hdr = Hdr(Desc);
    hdr->Version = QN_DISPATCH_VERSION;
    hdr->Module = Module;
    hdr->Type = Type;
    hdr->Length = QN_DISPATCH_HDR_LEN;
}

QN_DISPATCH_HDR *QN_DispatchHeader(const QN_DISPATCH_DESC *Desc)
{
    return Hdr(Desc);
}

char *QN_DispatchPayload(const QN_DISPATCH_DESC *Desc)
{
    return Desc->Buff + QN_DISPATCH_HDR_LEN;
}

uint32_t QN_DispatchSize(const QN_DISPATCH_DESC *Desc)
{
    return Desc->Size;
}

uint32_t QN_DispathUsedSize(const QN_DISPATCH_DESC *Desc)
{
    uint32_t len = Hdr(Desc)->Length;
    return len > QN_DISPATCH_HDR_LEN ? len - QN_DISPATCH_HDR_LEN : 0;
}

void QN_DispatchResetPayload(QN_DISPATCH_DESC *Desc)
{
    QN_DISPATCH_HDR *hdr = Hdr(Desc);
    if (hdr->Length < QN_DISPATCH_HDR_LEN)
        return;
    // Length < Size always holds, so the payload lies inside the buffer.
    memset(Desc->Buff + QN_DISPATCH_HDR_LEN, 0, hdr->Length - QN_DISPATCH_HDR_LEN);
    hdr->Length = QN_DISPATCH_HDR_LEN;
}

int QN_DispatchPut(QN_DISPATCH_DESC *Desc, const void *Data, uint32_t Size)
{
    // 64-bit sums: Length + Size must not wrap past the capacity test.
    for (;;) {
        const uint64_t len = Hdr(Desc)->Length;
        const uint64_t need = len + Size;
        if (need < Desc->Size) {
            if (Size != 0)
                memcpy(Desc->Buff + len, Data, Size);
            Hdr(Desc)->Length = static_cast<uint32_t>(need);
            return 0;
        }
        if (QN_DispatchDescUseVmem(Desc)) {
            QN_FILE_LOG_AT(WARN,
                           " Use memory from pool, but the size is not enough, bufsize=%u, "
                           "needsize=%d.\n",
                           Desc->Size, static_cast<int>(need));
            return -ENOMEM;
        }
        const uint64_t doubled = static_cast<uint64_t>(Desc->Size) * 2;
        if (Desc->Size >= QN_DISPATCH_MAX_BUF_SIZE)
            return -ENOMEM;
        const uint32_t newSize =
            static_cast<uint32_t>(doubled > QN_DISPATCH_MAX_BUF_SIZE ? QN_DISPATCH_MAX_BUF_SIZE : doubled);
        char *buf = QN_DispatchRealloc(Desc, newSize);
        if (buf == nullptr)
            return -ENOMEM;
        Desc->Buff = buf;
        Desc->Size = newSize;
    }
}

int QN_DispatchPrintf(QN_DISPATCH_DESC *Desc, const char *Format, ...)
{
    for (;;) {
        const uint32_t len = Hdr(Desc)->Length;
        if (len >= Desc->Size)
            return -EINVAL;
        va_list ap;
        va_start(ap, Format);
        int n = vsnprintf(Desc->Buff + len, Desc->Size - len, Format, ap);
        va_end(ap);
        if (n < 0) {
            QN_FileLog("<QNLog:Error:vsnprintf failed(ret = %d)\n", n);
            return n;
        }
        if (static_cast<uint64_t>(len) + static_cast<uint64_t>(n) < Desc->Size) {
            Hdr(Desc)->Length = len + static_cast<uint32_t>(n);
            return n;
        }
        if (Desc->Size >= QN_DISPATCH_MAX_BUF_SIZE) {
            Desc->Buff[len] = '\0';
            QN_FileLog("<QNLog:Error:message length execeeds limit(%u)\n", Desc->Size);
            return -EMSGSIZE;
        }
        const uint64_t doubled = static_cast<uint64_t>(Desc->Size) * 2;
        const uint32_t newSize =
            static_cast<uint32_t>(doubled > QN_DISPATCH_MAX_BUF_SIZE ? QN_DISPATCH_MAX_BUF_SIZE : doubled);
        char *buf = QN_DispatchRealloc(Desc, newSize);
        if (buf == nullptr) {
            // The cut text written by the failed attempt is not part of the message.
            Desc->Buff[len] = '\0';
            QN_FileLog("<QNLog:Error:failed to realloc memory(%u)\n", newSize);
            return -ENOMEM;
        }
        Desc->Buff = buf;
        Desc->Size = newSize;
    }
}

void QN_DispatchSetRetCode(QN_DISPATCH_DESC *Desc, int32_t RetCode)
{
    QN_DispatchResetPayload(Desc);
    QN_DispatchPut(Desc, &RetCode, sizeof(RetCode));
}

int32_t QN_DispatchGetRetCode(const QN_DISPATCH_DESC *Desc)
{
    int32_t code;
    memcpy(&code, Desc->Buff + QN_DISPATCH_HDR_LEN, sizeof(code));
    return code;
}

namespace {

// Room for a frame of Length bytes and the NUL behind it: 0 or -12.
int GrowFor(QN_DISPATCH_DESC *Desc, uint32_t Length)
{
    if (Length < Desc->Size)
        return 0;
    const uint32_t newSize = Length + 1;
    char *buf = QN_DispatchRealloc(Desc, newSize);
    if (buf == nullptr)
        return -ENOMEM;
    Desc->Buff = buf;
    Desc->Size = newSize;
    return 0;
}

// One frame; with Ahead, the first receive also takes what is behind the header, up to the
// descriptor's room, and nothing may follow the frame.
int RecvFrame(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc, QN_CHANNEL_RECV *Recv, bool Ahead)
{
    if (Desc == nullptr || Desc->Buff == nullptr || Desc->Size <= QN_DISPATCH_HDR_LEN)
        return -EINVAL;
    size_t got = 0;
    int ret = QN_ChannelRecvSome(Sock, Desc->Buff, QN_DISPATCH_HDR_LEN, Ahead ? Desc->Size - 1 : QN_DISPATCH_HDR_LEN,
                                 &got, Recv);
    if (ret != 0)
        return ret;
    const uint32_t wire = Hdr(Desc)->Length;
    ret = QN_DispatchHdrCheck(Hdr(Desc));
    if (ret != 0)
        return ret;
    const uint32_t length = Hdr(Desc)->Length;
    // A header that said less than itself carries nothing: nothing may have come behind it.
    const size_t frame = wire < QN_DISPATCH_HDR_LEN ? QN_DISPATCH_HDR_LEN : length;
    if (got > frame) {
        QN_FILE_LOG_AT(ERROR, "Refuse %zu bytes behind a reply of %u (module %u, type %u)\n", got - frame, wire,
                       Hdr(Desc)->Module, Hdr(Desc)->Type);
        return QN_DISPATCH_ERR_MALFORMED;
    }
    ret = GrowFor(Desc, length);
    if (ret != 0)
        return ret;
    if (length > got) {
        ret = QN_ChannelRecvAll(Sock, Desc->Buff + got, length - got, Recv);
        if (ret != 0)
            return ret;
    }
    Desc->Buff[length] = '\0';
    return 0;
}

} // namespace

int QN_DispatchHdrCheck(QN_DISPATCH_HDR *Hdr)
{
    if (Hdr->Version != QN_DISPATCH_VERSION || Hdr->Module >= QN_DISPATCH_MOD_MAX)
        return QN_DISPATCH_ERR_MALFORMED;
    if (Hdr->Length > QN_DISPATCH_FRAME_MAX) {
        QN_FILE_LOG_AT(ERROR, "Refuse frame of %u bytes (module %u, type %u), the limit is %u\n", Hdr->Length,
                       Hdr->Module, Hdr->Type, QN_DISPATCH_FRAME_MAX);
        return -EMSGSIZE;
    }
    // Nothing follows such a header. It is taken as an empty payload: a Length inside the
    // header would make every append overwrite the header itself.
    if (Hdr->Length < QN_DISPATCH_HDR_LEN)
        Hdr->Length = QN_DISPATCH_HDR_LEN;
    return 0;
}

int QN_DispatchRecv(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc, BOOL Timeout)
{
    QN_CHANNEL_RECV recv;
    memset(&recv, 0, sizeof(recv));
    recv.MaxWaits = Timeout ? kMaxTries : 0;
    recv.ClosedCode = QN_ERR_COMMON_PEER_SOCKET_CLOSED;
    recv.Func = __func__;
    return RecvFrame(Sock, Desc, &recv, false);
}

int QN_DispatchRecvReply(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc)
{
    QN_CHANNEL_RECV recv;
    memset(&recv, 0, sizeof(recv));
    recv.MaxWaits = kMaxTries;
    recv.ClosedCode = QN_ERR_COMMON_PEER_SOCKET_CLOSED;
    recv.Func = "QN_DispatchRecv";
    return RecvFrame(Sock, Desc, &recv, true);
}

int _QN_DispatchRecvWith(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc, QN_CHANNEL_RECV *Recv)
{
    return RecvFrame(Sock, Desc, Recv, false);
}

int QN_DispatchDecode(QN_DISPATCH_DESC *Desc, const uint8_t *Data, size_t Len, size_t *Used)
{
    if (Desc == nullptr || Desc->Buff == nullptr || Desc->Size <= QN_DISPATCH_HDR_LEN || Used == nullptr)
        return -EINVAL;
    *Used = 0;
    if (Len < QN_DISPATCH_HDR_LEN)
        return -EREMOTEIO;
    memcpy(Desc->Buff, Data, QN_DISPATCH_HDR_LEN);
    const uint32_t wire = Hdr(Desc)->Length;
    int ret = QN_DispatchHdrCheck(Hdr(Desc));
    if (ret != 0)
        return ret;
    const uint32_t length = Hdr(Desc)->Length;
    // A header that said less than itself carries nothing: only its own bytes are taken.
    const size_t take = wire < QN_DISPATCH_HDR_LEN ? QN_DISPATCH_HDR_LEN : length;
    if (Len < take)
        return -EREMOTEIO;
    ret = GrowFor(Desc, length);
    if (ret != 0)
        return ret;
    memcpy(Desc->Buff + QN_DISPATCH_HDR_LEN, Data + QN_DISPATCH_HDR_LEN, length - QN_DISPATCH_HDR_LEN);
    Desc->Buff[length] = '\0';
    *Used = take;
    return 0;
}

int QN_DispatchSend(QN_SOCKET Sock, const QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr || Desc->Buff == nullptr)
        return -EINVAL;
    const uint32_t len = Hdr(Desc)->Length;
    if (len < QN_DISPATCH_HDR_LEN || len >= Desc->Size)
        return -EINVAL;
    return QN_ChannelSendAll(Sock, Desc->Buff, len, kMaxTries, __func__);
}

void QN_DispatchSetSockKeepalive(QN_SOCKET Sock)
{
    int on = 1, idle = 30, intvl = 3, cnt = 10;
    (void)QN_SetSockOpt(Sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    (void)QN_SetSockOpt(Sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    (void)QN_SetSockOpt(Sock, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    (void)QN_SetSockOpt(Sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
}

void QN_DispatchSetServerPort(uint16_t ConfigPort, uint16_t NotifyPort)
{
    __atomic_store_n(&s_DispatchConfigPort, ConfigPort, __ATOMIC_RELAXED);
    __atomic_store_n(&s_DispatchNotifyPort, NotifyPort, __ATOMIC_RELAXED);
}

void QN_DispatchGetServerPort(uint16_t *ConfigPort, uint16_t *NotifyPort)
{
    if (ConfigPort != nullptr)
        *ConfigPort = __atomic_load_n(&s_DispatchConfigPort, __ATOMIC_RELAXED);
    if (NotifyPort != nullptr)
        *NotifyPort = __atomic_load_n(&s_DispatchNotifyPort, __ATOMIC_RELAXED);
}
