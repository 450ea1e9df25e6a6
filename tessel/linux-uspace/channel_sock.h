// Connect and send loops shared by the two loopback channels (dispatch and IMC): both set
// 1-second send and receive time-outs on their sockets, so a connect or a send may stop early
// and has to be retried a bounded number of times.
#ifndef QN_CHANNEL_SOCK_H
#define QN_CHANNEL_SOCK_H

#include <netinet/in.h>
#include <stddef.h>

#include "tessel/linux-uspace/qn_socket.h"

// Gives Sock the channels' 1-second send and receive time-outs. Returns 0, or the failure after
// logging it.
int QN_ChannelSetTimeouts(QN_SOCKET Sock);

// Connects Sock to Addr. A time-out or an interrupt is retried until MaxTries attempts have
// failed; a connect still in progress is waited for up to WaitMs and its outcome read from
// SO_ERROR (writable alone only says the attempt is over). Peer is the peer as the log lines
// show it. Returns 0, or the failure after logging it; the caller closes the socket on failure.
int QN_ChannelConnect(QN_SOCKET Sock, const struct sockaddr_in *Addr, int WaitMs, int MaxTries, const char *Peer);

// Sends all Len bytes. A partial send counts as -11; -11 and -4 are retried while fewer than
// MaxTries attempts were incomplete; any other error fails at once. Func names the caller in
// the log line. Returns 0 or the failure.
int QN_ChannelSendAll(QN_SOCKET Sock, const char *Buf, size_t Len, int MaxTries, const char *Func);

#endif
