// Connect, send and receive loops shared by the two loopback channels (dispatch and IMC): both set
// 1-second send and receive time-outs on their sockets, so a connect or a send may stop early
// and has to be retried a bounded number of times.
#ifndef QN_CHANNEL_SOCK_H
#define QN_CHANNEL_SOCK_H

#include <netinet/in.h>
#include <stddef.h>

#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"

// Gives Sock the channels' 1-second send and receive time-outs. Returns 0, or the failure after
// logging it.
int QN_ChannelSetTimeouts(QN_SOCKET Sock);

// Connects Sock to Addr. A time-out or an interrupt is retried until MaxTries attempts have
// failed; a connect still in progress is waited for up to WaitMs and its outcome read from
// SO_ERROR (writable alone only says the attempt is over). The server must then be root
// (QN_SockServerIsRoot): a server of another user gets nothing and the result is -13. Peer is
// the peer as the log lines show it. Returns 0, or the failure after logging it; the caller
// closes the socket on failure.
int QN_ChannelConnect(QN_SOCKET Sock, const struct sockaddr_in *Addr, int WaitMs, int MaxTries, const char *Peer);

// Sends all Len bytes. A partial send counts as -11; -11 and -4 are retried while fewer than
// MaxTries attempts were incomplete; any other error fails at once. Func names the caller in
// the log line. Returns 0 or the failure.
int QN_ChannelSendAll(QN_SOCKET Sock, const char *Buf, size_t Len, int MaxTries, const char *Func);

// Limits of a receive (QN_ChannelRecvAll). Start from a zeroed record and set what applies.
typedef struct _QN_CHANNEL_RECV {
    int MaxWaits;            // receive time-outs allowed before -ETIMEDOUT; 0: no limit
    int Waits;               // time-outs counted so far, across the calls of one frame
    const QN_THREAD_T *Task; // when set, its stop flag ends a wait with -ESRCH; a server's
                             // connection, shut down at its stop: with no IdleMs and no
                             // MaxWaits, the wait for a frame's first byte has no time-out
    uint32_t IdleMs;         // no first byte this long after QN_ChannelRecvBegin: -ETIMEDOUT
    uint32_t FrameMs;        // the frame not whole this long after its first byte: -ETIMEDOUT
    uint64_t BeginMs;        // set by QN_ChannelRecvBegin
    uint64_t FirstByteMs;    // 0 until the frame's first byte arrives
    int ClosedCode;          // the result when the peer closes the connection
    const char *Func;        // the caller named in the line about MaxWaits
} QN_CHANNEL_RECV;

// A new frame begins: the time-outs count from now.
void QN_ChannelRecvBegin(QN_CHANNEL_RECV *Recv);

// Receives exactly Len bytes. The socket's receive time-out is where the limits of Recv are
// tested; an interrupted receive is tried again. Returns 0, Recv->ClosedCode when the peer
// closes, -ETIMEDOUT, -ESRCH (stop flag) or the receive's error.
int QN_ChannelRecvAll(QN_SOCKET Sock, char *Buf, size_t Len, QN_CHANNEL_RECV *Recv);

// Receives at least Min and at most Max bytes (Min <= Max), *Got the count; the same limits and
// results as QN_ChannelRecvAll. A reader that knows nothing else can be on the connection (an
// answer to the one request it sent) takes the header and what is already behind it in one
// receive instead of two.
int QN_ChannelRecvSome(QN_SOCKET Sock, char *Buf, size_t Min, size_t Max, size_t *Got, QN_CHANNEL_RECV *Recv);

#endif
