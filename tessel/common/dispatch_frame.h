// The dispatch channel's frame and message descriptor, shared by the server in the datapath,
// the client in the agent and the GUI: the 8-byte header, the descriptor that holds one frame
// in memory, framed receive and send over a connected stream socket, and the port pair.
//
// Usage (a request and its reply):
//   QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
//   QN_DispatchInitHdr(d, QN_DISPATCH_MOD_DISPATCH, QN_DISPATCH_TYPE_DISPATCH_GET_VERSION);
//   if (QN_DispatchConfigure(d) == 0) puts(QN_DispatchPayload(d));
//   QN_DispatchFreeDesc(d);
#ifndef QN_DISPATCH_FRAME_H
#define QN_DISPATCH_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/linux-uspace/channel_sock.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/include/qn_types.h"

// The frame header. Host byte order: both ends always run on the same host.
typedef struct _QN_DISPATCH_HDR {
    uint8_t Version; // always 0
    uint8_t Module;  // QN_DISPATCH_MOD_*, at most 16
    uint16_t Type;   // operation within the module
    uint32_t Length; // whole frame, the 8 header bytes included
} QN_DISPATCH_HDR;

static_assert(sizeof(QN_DISPATCH_HDR) == 8, "dispatch header layout");
static_assert(offsetof(QN_DISPATCH_HDR, Module) == 1, "dispatch header layout");
static_assert(offsetof(QN_DISPATCH_HDR, Type) == 2, "dispatch header layout");
static_assert(offsetof(QN_DISPATCH_HDR, Length) == 4, "dispatch header layout");

#define QN_DISPATCH_HDR_LEN 8U
#define QN_DISPATCH_VERSION 0U
// Every descriptor starts with at least this capacity.
#define QN_DISPATCH_DEFAULT_BUF_SIZE 2048U
// The largest capacity a message may grow to while it is built.
#define QN_DISPATCH_MAX_BUF_SIZE 0xFFFFFFDFU
// A received frame longer than this is refused and its connection closed: no peer of this
// system sends anything near it, and a bogus Length must not make the receiver allocate GiBs.
#define QN_DISPATCH_FRAME_MAX (64U * 1024U * 1024U)

// Result codes of the channel.
#define QN_ERR_COMMON_PEER_SOCKET_CLOSED (-35001)
#define QN_DISPATCH_ERR_MALFORMED (-53)

typedef enum _QN_DISPATCH_MOD {
    QN_DISPATCH_MOD_UNSPEC = 0,
    QN_DISPATCH_MOD_DISPATCH = 1,
    QN_DISPATCH_MOD_QNCONN = 2,
    QN_DISPATCH_MOD_DATAPATH = 3,
    QN_DISPATCH_MOD_NETIO = 4,
    QN_DISPATCH_MOD_ACS = 5,
    QN_DISPATCH_MOD_IPSET = 6,
    QN_DISPATCH_MOD_ENGINE = 7,
    QN_DISPATCH_MOD_LOG = 8,
    QN_DISPATCH_MOD_RATELIMIT = 9,
    QN_DISPATCH_MOD_FLOW = 10,
    QN_DISPATCH_MOD_EXPFLOW = 11,
    QN_DISPATCH_MOD_STATS = 12,
    QN_DISPATCH_MOD_SECURITY = 13,
    QN_DISPATCH_MOD_DEBUG = 14,
    QN_DISPATCH_MOD_FILESYSTEM = 15,
    QN_DISPATCH_MOD_PROCESSOR = 16,
    QN_DISPATCH_MOD_MAX = 17,
} QN_DISPATCH_MOD;

// Operations of the built-in diagnostics module.
typedef enum _QN_DISPATCH_TYPE_DISPATCH {
    QN_DISPATCH_TYPE_DISPATCH_UNSPEC = 0,
    QN_DISPATCH_TYPE_DISPATCH_GET_MEMUSEAGE = 1,
    QN_DISPATCH_TYPE_DISPATCH_GET_MEMPOOLUSEAGE = 2,
    QN_DISPATCH_TYPE_DISPATCH_GET_VERSION = 3,
    QN_DISPATCH_TYPE_DISPATCH_GET_DISPATCH_BUF = 4,
    QN_DISPATCH_TYPE_DISPATCH_SET_DISPATCH_BUF = 5,
    QN_DISPATCH_TYPE_DISPATCH_MAX = 6,
} QN_DISPATCH_TYPE_DISPATCH;

// Bits of QN_DISPATCH_DESC.Flags.
#define QN_DISPATCH_DESC_USE_VMEM 0x1U  // buffer and descriptor are large blocks
#define QN_DISPATCH_DESC_FROM_POOL 0x2U // never set

// One message in memory. Invariant: the header's Length stays below Size, so a NUL always fits
// after the frame. The caller owns it from allocation to QN_DispatchFreeDesc.
typedef struct _QN_DISPATCH_DESC {
    char *Buff;
    uint32_t Size;     // capacity of Buff
    uint8_t Flags;     // QN_DISPATCH_DESC_*
    int32_t MemModId;  // the memory module Buff and the descriptor were charged to
    QN_LIST_HEAD List; // not initialised; nothing links descriptors
} QN_DISPATCH_DESC;

// A module handler: takes the request, returns the descriptor to answer with (normally the
// same one, changed in place).
typedef QN_DISPATCH_DESC *(*QN_DISPATCH_FUNC)(QN_DISPATCH_DESC *Desc);

// The process's dispatch memory module: "dispatch_server" in the datapath, "dispatch_client"
// in the agent; -1 until one of them is registered.
extern int32_t g_MemModId;

static inline BOOL QN_DispatchDescUseVmem(const QN_DISPATCH_DESC *Desc)
{
    return (Desc->Flags & QN_DISPATCH_DESC_USE_VMEM) != 0;
}

// Descriptor and buffer.
QN_DISPATCH_DESC *QN_DispatchAllocDesc(uint32_t Size);
QN_DISPATCH_DESC *QN_DispatchVmemAllocDesc(uint32_t Size);
// The same as QN_DispatchAllocDesc, charged to the given memory module: the server and the
// client each allocate from their own module, whatever g_MemModId holds.
QN_DISPATCH_DESC *_QN_DispatchAllocDescIn(int32_t MemModId, uint32_t Size);
void QN_DispatchFreeDesc(QN_DISPATCH_DESC *Desc);
// Resizes Buff to Size bytes; does not update the descriptor. NULL on failure (Buff stays).
char *QN_DispatchRealloc(QN_DISPATCH_DESC *Desc, size_t Size);
// Grows the buffer to at least Size bytes (header included), keeping what it holds: 0, or
// -ENOMEM (the buffer then stays as it was).
int QN_DispatchReserve(QN_DISPATCH_DESC *Desc, uint32_t Size);

// Header and payload.
void QN_DispatchInitHdr(QN_DISPATCH_DESC *Desc, uint8_t Module, uint16_t Type);
QN_DISPATCH_HDR *QN_DispatchHeader(const QN_DISPATCH_DESC *Desc);
char *QN_DispatchPayload(const QN_DISPATCH_DESC *Desc);
uint32_t QN_DispatchSize(const QN_DISPATCH_DESC *Desc);
uint32_t QN_DispathUsedSize(const QN_DISPATCH_DESC *Desc);
void QN_DispatchResetPayload(QN_DISPATCH_DESC *Desc);
// 0 or -12.
int QN_DispatchPut(QN_DISPATCH_DESC *Desc, const void *Data, uint32_t Size);
// Characters appended, or -90, -12 or the formatter's negative result.
int QN_DispatchPrintf(QN_DISPATCH_DESC *Desc, const char *Format, ...) __attribute__((format(printf, 2, 3)));
void QN_DispatchSetRetCode(QN_DISPATCH_DESC *Desc, int32_t RetCode);
int32_t QN_DispatchGetRetCode(const QN_DISPATCH_DESC *Desc);

// Framing. Recv: 0, -53 (malformed header), -90 (Length above QN_DISPATCH_FRAME_MAX), -12,
// -35001 (peer closed), -110 (five time-outs with Timeout TRUE), -121 (cut short) or the
// receive's error. Send: 0, -22 or the send's error.
int QN_DispatchRecv(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc, BOOL Timeout);
// The same under the limits of Recv (a server's stop flag, idle and frame time-outs).
int _QN_DispatchRecvWith(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc, QN_CHANNEL_RECV *Recv);
// The answer to the one request sent on Sock, with QN_DispatchRecv's time-outs and results. The
// header and what follows it come in one receive where the descriptor holds them; bytes beyond
// the answer's Length are no answer of ours and give -53 (the connection is then out of step).
int QN_DispatchRecvReply(QN_SOCKET Sock, QN_DISPATCH_DESC *Desc);
int QN_DispatchSend(QN_SOCKET Sock, const QN_DISPATCH_DESC *Desc);
// The checks of a received header, before anything behind it is read: 0, -53 (version or
// module out of range) or -90 (Length above QN_DISPATCH_FRAME_MAX, logged). A Length below the
// header's own is made the header's: the frame has an empty payload.
int QN_DispatchHdrCheck(QN_DISPATCH_HDR *Hdr);
// One frame from memory into Desc, with the checks and the buffer growth of a receive: 0, a
// code of QN_DispatchHdrCheck, -12, or -121 when Data ends inside the frame. *Used is the
// number of bytes the frame took.
int QN_DispatchDecode(QN_DISPATCH_DESC *Desc, const uint8_t *Data, size_t Len, size_t *Used);
void QN_DispatchSetSockKeepalive(QN_SOCKET Sock);

// The process-wide port pair (54321 and 54322 until the service daemon sets it).
void QN_DispatchSetServerPort(uint16_t ConfigPort, uint16_t NotifyPort);
void QN_DispatchGetServerPort(uint16_t *ConfigPort, uint16_t *NotifyPort);

// The built-in diagnostics module (module 1) and its reply builders.
QN_DISPATCH_DESC *_QN_DispatchModFunc(QN_DISPATCH_DESC *Desc);
QN_DISPATCH_DESC *QN_DispatchGetMemUsage(QN_DISPATCH_DESC *Desc);
QN_DISPATCH_DESC *QN_DispatchGetMemPoolUsage(QN_DISPATCH_DESC *Desc);
QN_DISPATCH_DESC *QN_DispatchGetVersion(QN_DISPATCH_DESC *Desc);

#endif
