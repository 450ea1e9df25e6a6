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

// The netlink side, apart for testing: builds the lookup request for the socket whose local end
// is Peer and whose remote end is Local (Len bytes at Buf); the request length or -22.
int _QN_SockDiagBuildReq(const struct sockaddr_storage *Local, const struct sockaddr_storage *Peer, void *Buf,
                         size_t Len);
// Reads the reply of such a request: 0 and the uid, -2 when the kernel found nothing, -71 for a
// reply that does not hold one whole answer for that socket, or the kernel's negative error.
int _QN_SockDiagParseReply(const void *Reply, size_t Len, const struct sockaddr_storage *Local,
                           const struct sockaddr_storage *Peer, uint32_t *Uid);

#endif
