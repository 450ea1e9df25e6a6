// The user that owns the other end of a local TCP connection. Loopback TCP carries no peer
// credentials, so the kernel's socket diagnostics (NETLINK_SOCK_DIAG) are asked for the socket
// at the far end of the connection's 4-tuple; its owner is the user that created it.
#ifndef QN_SOCK_PEER_UID_H
#define QN_SOCK_PEER_UID_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/include/qn_types.h"

// For an accepted or connected TCP socket over IPv4 or IPv6: 0 and the peer's uid stored, -2
// when the far end is not a socket of this host or has been closed already (a closed end has no
// owner), -22 for a socket that is not connected TCP, or the negative errno of the exchange.
QN_ERR_T QN_SockPeerUid(QN_SOCKET Sock, uint32_t *Uid);

// For an accepted or connected TCP socket: 1 when the far end has closed it (or shut it for
// writing), 0 while it is open, or the negative errno of the lookup. The far end's own socket
// changes state at its close(), before the closing segment reaches this end: on a busy host the
// kernel may take a while to deliver loopback packets, and this socket does not know yet.
QN_ERR_T QN_SockPeerClosed(QN_SOCKET Sock);

// For a UDP socket and the source address of a datagram it received: 0 and the uid of the
// local socket that sent it, -2 when no socket of this host has that address (a sender from
// elsewhere, or one closed since), or the negative errno of the exchange.
QN_ERR_T QN_SockDgramSenderUid(QN_SOCKET Sock, const struct sockaddr_storage *Sender, uint32_t *Uid);

// For a client's connected socket: whether the server that took the connection is root, as
// every server of this system is (anyone may bind a loopback port first). The answer exists
// once the server has accepted the connection, so it is asked again for up to WaitMs. 0 for
// root, -13 for another user, -110 when the server did not accept in time, or the lookup's error.
QN_ERR_T QN_SockServerIsRoot(QN_SOCKET Sock, int WaitMs);

// The netlink side, apart for testing: builds the lookup request for the socket whose local end
// is Peer and whose remote end is Local (Len bytes at Buf); the request length or -22.
int _QN_SockDiagBuildReq(const struct sockaddr_storage *Local, const struct sockaddr_storage *Peer, void *Buf,
                         size_t Len);
// Reads the reply of such a request: 0 and the uid, -ENOENT when the kernel found nothing,
// -EPROTO for a reply that does not hold one whole answer for that socket, or the kernel's
// negative error.
int _QN_SockDiagParseReply(const void *Reply, size_t Len, const struct sockaddr_storage *Local,
                           const struct sockaddr_storage *Peer, uint32_t *Uid);

// Reads such a reply for the far end's state: 0 and the TCP state (TCP_ESTABLISHED ...), -ENOENT
// when the kernel found nothing, -EPROTO or the kernel's negative error as above.
int _QN_SockDiagParseState(const void *Reply, size_t Len, const struct sockaddr_storage *Local,
                           const struct sockaddr_storage *Peer, uint8_t *State);

// The same for a datagram's sender (Local: the receiving socket's address).
int _QN_SockDiagBuildDgramReq(const struct sockaddr_storage *Local, const struct sockaddr_storage *Sender, void *Buf,
                              size_t Len);
int _QN_SockDiagParseDgramReply(const void *Reply, size_t Len, const struct sockaddr_storage *Sender, uint32_t *Uid);

#endif
