// The GUI's client of the datapath's loopback dispatch channel: one connection per process to
// 127.0.0.1, reopened on demand, one framed request and its framed reply at a time, called
// only from the GUI thread. It reads the tunnel byte counters and the tunnel address.
#ifndef AEROSPAN_QUILTNETGETFLOWSTATISTICS_H
#define AEROSPAN_QUILTNETGETFLOWSTATISTICS_H

#include <cstddef>
#include <cstdint>

// The frame header of every dispatch request and reply, host byte order.
struct _QN_DISPATCH_HDR {
    uint8_t Version;
    uint8_t Module;
    uint16_t Type;
    uint32_t Length;
};
static_assert(sizeof(_QN_DISPATCH_HDR) == 8, "dispatch header is 8 bytes");
static_assert(offsetof(_QN_DISPATCH_HDR, Type) == 2, "Type at offset 2");
static_assert(offsetof(_QN_DISPATCH_HDR, Length) == 4, "Length at offset 4");

struct _QN_DISPATCH_DESC {
    char *Buff;
    uint32_t Size;
};

// The reply lengths the client accepts: above this a frame is a failed read, not an allocation.
constexpr uint32_t QN_WIN_DISPATCH_MAX_FRAME = 64u * 1024u * 1024u;
// Send and receive time-out of the blocking socket, so that a stuck datapath is a failed read.
constexpr int QN_WIN_DISPATCH_IO_TIMEOUT_MS = 5000;

int QN_GetFlowStatisticsInit();
void QN_GetFlowStatisticsExit();
int QN_DispatchGetFlow(int64_t &Txbytes, int64_t &Rxbytes, bool &TunnelAllDown, bool &HasTunnel);
int QN_DispatchGetTunIp(char *Ip, int Size);

// The steps, visible to the tests.
int _QN_WinSocketConnect(const char *addr, uint16_t port);
_QN_DISPATCH_DESC *_QN_WinDispatchAllocDesc();
void _QN_WinDispatchFreeDesc(_QN_DISPATCH_DESC *desc);
void _QN_WinDispatchInitHdr(_QN_DISPATCH_DESC *desc, uint8_t module, uint16_t type);
void _QN_WinDispatchResetPayload(_QN_DISPATCH_DESC *desc);
int _QN_WinDispatchSend(int sock, _QN_DISPATCH_DESC *desc);
int _QN_WinDispatchRecv(int sock, _QN_DISPATCH_DESC *desc);
int _QN_WinDispatchConfigure(_QN_DISPATCH_DESC *desc);
// Sums the tunnel dump text as the flow request does.
void QN_ParseTunnelDump(const char *text, int64_t &Txbytes, int64_t &Rxbytes, bool &TunnelAllDown, bool &HasTunnel);
// The connected socket, -1 when none (tests look at it).
int QN_WinDispatchSocket();

#endif
