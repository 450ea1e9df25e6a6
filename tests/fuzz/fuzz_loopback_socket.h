// A UDP socket bound to loopback, for fuzz entry points whose code under test reads the local
// address of the socket it is given.
#ifndef QN_FUZZ_LOOPBACK_SOCKET_H
#define QN_FUZZ_LOOPBACK_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

inline int QN_FuzzLoopbackSocket(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0)
        (void)bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    return fd;
}

#endif
