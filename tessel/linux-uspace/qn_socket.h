// Thin wrappers over the socket and plain-file calls: 0 (or a count) on success and the
// negated errno value, read right after the failing call, on failure.
#ifndef QN_SOCKET_H
#define QN_SOCKET_H

#include <poll.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "tessel/include/qn_types.h"

// Signed, so that a negative value can mark a socket that is not open.
typedef int32_t QN_SOCKET;
typedef int QN_FILE;
typedef mode_t QN_MODE_T;

// QN_SocketIsErr accepts any negative value as an error, not just this one.
#define QN_INVALID_SOCKET (-1)

BOOL QN_SocketIsErr(QN_SOCKET Socket);
// Nothing to set up on this platform: always 0.
QN_ERR_T QN_SocketAPIInit(void);
void QN_SocketAPIExit(void);

// *Socket is written only on success.
QN_ERR_T QN_Socket(int32_t Family, int32_t Type, int32_t Protocol, QN_SOCKET *Socket);
QN_ERR_T QN_Bind(QN_SOCKET Socket, const struct sockaddr *Addr, socklen_t AddrLen);
QN_ERR_T QN_Listen(QN_SOCKET Socket, int32_t BackLog);
QN_ERR_T QN_Connect(QN_SOCKET Socket, const struct sockaddr *Addr, socklen_t AddrLen);
// AddrLen goes in as the room at Addr and comes back as the address's real length.
QN_ERR_T QN_Accept(QN_SOCKET ListenSocket, struct sockaddr *Addr, socklen_t *AddrLen, QN_SOCKET *ClientSocket);
// May accept fewer than Len bytes; the return value tells how many.
QN_LEN_ERR_T QN_Send(QN_SOCKET Socket, const void *Buff, size_t Len, int32_t Flags);
QN_LEN_ERR_T QN_Recv(QN_SOCKET Socket, void *Buff, size_t Size, int32_t Flags);
QN_LEN_ERR_T QN_SendTo(QN_SOCKET Socket, const void *Buff, size_t Len, int32_t Flags, const struct sockaddr *Addr,
                       socklen_t AddrLen);
QN_LEN_ERR_T QN_RecvFrom(QN_SOCKET Socket, void *Buff, size_t Size, int32_t Flags, struct sockaddr *Addr,
                         socklen_t *AddrLen);
QN_ERR_T QN_SocketClose(QN_SOCKET Socket);
QN_ERR_T QN_SetSockOpt(QN_SOCKET Socket, int32_t Level, int32_t OptName, const void *OptVal, int32_t OptLen);
// 0 means the time ran out. Linux also changes *Timeout to the time left, so set it again before
// each call.
QN_LEN_ERR_T QN_Select(int Nfds, fd_set *ReadFds, fd_set *WriteFds, fd_set *ExceptFds, struct timeval *Timeout);
QN_LEN_ERR_T QN_Poll(struct pollfd *Fds, uint32_t Nfds, int32_t Timeout);
QN_ERR_T QN_SocketSetCloseExec(QN_SOCKET Socket);

// Unlike QN_Socket, stores -1 in *FileIndexPtr on failure. Mode counts only when Flags can create
// a file.
QN_ERR_T QN_Open(QN_FILE *FileIndexPtr, const char *PathName, int Flags, QN_MODE_T Mode);
QN_ERR_T QN_Close(QN_FILE FileIndex);
QN_LEN_ERR_T QN_Write(QN_FILE FileIndex, const void *Buff, size_t Count);
QN_LEN_ERR_T QN_Read(QN_FILE FileIndex, void *Buff, size_t Count);
QN_ERR_T QN_GetFileLen(FILE *Fp, long *OutFileLen);
// Takes the size from the path without opening the file, following symbolic links.
QN_ERR_T QN_GetFileSize(const char *FilePath, long *FileLen);
// Mode, less the umask, applies to created parents too.
QN_ERR_T QN_Mkdir(const char *Dir, QN_MODE_T Mode);

#endif
