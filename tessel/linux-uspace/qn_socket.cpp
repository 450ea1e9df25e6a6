/*
 * Turns POSIX socket, descriptor and path calls into results that carry the error in the return
 * value, so a caller need not look at errno. The functions share no state: a descriptor comes out
 * of QN_Socket, QN_Accept or QN_Open, passes through the transfer calls and is closed by its
 * owner. Each transfer is a single attempt, so a short count or -EINTR goes straight back and
 * looping is up to the caller. QN_Mkdir alone has steps of its own, creating missing parents.
 */
#include "tessel/linux-uspace/qn_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Counts are returned in 32 bits: one call never moves more than that.
size_t CapCount(size_t Len)
{
    // A Len of 3221225472 (3 GiB) becomes 2147483647, so the count stays positive in the signed
    // result and cannot be taken for an error; the caller sees a short transfer and handles the
    // rest.
    return Len > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : Len;
}

} // namespace

BOOL QN_SocketIsErr(QN_SOCKET Socket)
{
    return Socket < 0;
}

QN_ERR_T QN_SocketAPIInit(void)
{
    return 0;
}

void QN_SocketAPIExit(void) {}

QN_ERR_T QN_Socket(int32_t Family, int32_t Type, int32_t Protocol, QN_SOCKET *Socket)
{
    // Every descriptor is close-on-exec: children started with exec must not inherit channels.
    int fd = socket(Family, Type | SOCK_CLOEXEC, Protocol);
    if (fd < 0)
        return -errno;
    *Socket = fd;
    return 0;
}

QN_ERR_T QN_Bind(QN_SOCKET Socket, const struct sockaddr *Addr, socklen_t AddrLen)
{
    return bind(Socket, Addr, AddrLen) < 0 ? -errno : 0;
}

QN_ERR_T QN_Listen(QN_SOCKET Socket, int32_t BackLog)
{
    return listen(Socket, BackLog) < 0 ? -errno : 0;
}

QN_ERR_T QN_Connect(QN_SOCKET Socket, const struct sockaddr *Addr, socklen_t AddrLen)
{
    // On a non-blocking socket a connection still under way comes back as -EINPROGRESS.
    return connect(Socket, Addr, AddrLen) < 0 ? -errno : 0;
}

QN_ERR_T QN_Accept(QN_SOCKET ListenSocket, struct sockaddr *Addr, socklen_t *AddrLen, QN_SOCKET *ClientSocket)
{
    // accept4 sets close-on-exec in the same step, leaving no gap in which another thread's fork
    // and exec could inherit the descriptor; the listener's own flag does not carry over.
    int fd = accept4(ListenSocket, Addr, AddrLen, SOCK_CLOEXEC);
    if (fd < 0)
        return -errno;
    *ClientSocket = fd;
    return 0;
}

QN_LEN_ERR_T QN_Send(QN_SOCKET Socket, const void *Buff, size_t Len, int32_t Flags)
{
    // A peer that went away must give EPIPE, never a SIGPIPE that ends the process.
    ssize_t n = send(Socket, Buff, CapCount(Len), Flags | MSG_NOSIGNAL);
    return n < 0 ? -errno : static_cast<QN_LEN_ERR_T>(n);
}

QN_LEN_ERR_T QN_Recv(QN_SOCKET Socket, void *Buff, size_t Size, int32_t Flags)
{
    ssize_t n = recv(Socket, Buff, CapCount(Size), Flags);
    // Zero is a count, not an error: on a stream socket with a non-zero Size it means the peer has
    // shut down its sending side.
    return n < 0 ? -errno : static_cast<QN_LEN_ERR_T>(n);
}

QN_LEN_ERR_T QN_SendTo(QN_SOCKET Socket, const void *Buff, size_t Len, int32_t Flags, const struct sockaddr *Addr,
                       socklen_t AddrLen)
{
    ssize_t n = sendto(Socket, Buff, CapCount(Len), Flags | MSG_NOSIGNAL, Addr, AddrLen);
    return n < 0 ? -errno : static_cast<QN_LEN_ERR_T>(n);
}

QN_LEN_ERR_T QN_RecvFrom(QN_SOCKET Socket, void *Buff, size_t Size, int32_t Flags, struct sockaddr *Addr,
                         socklen_t *AddrLen)
{
    ssize_t n = recvfrom(Socket, Buff, CapCount(Size), Flags, Addr, AddrLen);
    return n < 0 ? -errno : static_cast<QN_LEN_ERR_T>(n);
}

QN_ERR_T QN_SocketClose(QN_SOCKET Socket)
{
    // Linux frees the descriptor even when close reports -EINTR, so a retry could close one that
    // another thread has just opened.
    return close(Socket) < 0 ? -errno : 0;
}

QN_ERR_T QN_SetSockOpt(QN_SOCKET Socket, int32_t Level, int32_t OptName, const void *OptVal, int32_t OptLen)
{
    return setsockopt(Socket, Level, OptName, OptVal, static_cast<socklen_t>(OptLen)) < 0 ? -errno : 0;
}

QN_LEN_ERR_T QN_Select(int Nfds, fd_set *ReadFds, fd_set *WriteFds, fd_set *ExceptFds, struct timeval *Timeout)
{
    int n = select(Nfds, ReadFds, WriteFds, ExceptFds, Timeout);
    return n < 0 ? -errno : n;
}

QN_LEN_ERR_T QN_Poll(struct pollfd *Fds, uint32_t Nfds, int32_t Timeout)
{
    int n = poll(Fds, Nfds, Timeout);
    return n < 0 ? -errno : n;
}

QN_ERR_T QN_SocketSetCloseExec(QN_SOCKET Socket)
{
    // The current flags are read first so that adding FD_CLOEXEC keeps the others.
    int flags = fcntl(Socket, F_GETFD);
    if (flags < 0)
        return -errno;
    if (fcntl(Socket, F_SETFD, flags | FD_CLOEXEC) < 0)
        return -errno;
    return 0;
}

QN_ERR_T QN_Open(QN_FILE *FileIndexPtr, const char *PathName, int Flags, QN_MODE_T Mode)
{
    int fd = open(PathName, Flags | O_CLOEXEC, Mode);
    *FileIndexPtr = fd;
    return fd < 0 ? -errno : 0;
}

QN_ERR_T QN_Close(QN_FILE FileIndex)
{
    return close(FileIndex) < 0 ? -errno : 0;
}

QN_LEN_ERR_T QN_Write(QN_FILE FileIndex, const void *Buff, size_t Count)
{
    ssize_t n = write(FileIndex, Buff, CapCount(Count));
    return n < 0 ? -errno : static_cast<QN_LEN_ERR_T>(n);
}

QN_LEN_ERR_T QN_Read(QN_FILE FileIndex, void *Buff, size_t Count)
{
    ssize_t n = read(FileIndex, Buff, CapCount(Count));
    return n < 0 ? -errno : static_cast<QN_LEN_ERR_T>(n);
}

QN_ERR_T QN_GetFileLen(FILE *Fp, long *OutFileLen)
{
    // The length is the offset of the end. Success leaves the stream at its start, whatever its
    // position was before, so a caller in mid-file must save and restore its own.
    if (fseek(Fp, 0, SEEK_END) != 0)
        return -errno;
    long len = ftell(Fp);
    if (len < 0)
        return -errno;
    if (fseek(Fp, 0, SEEK_SET) != 0)
        return -errno;
    *OutFileLen = len;
    return 0;
}

QN_ERR_T QN_GetFileSize(const char *FilePath, long *FileLen)
{
    if (access(FilePath, F_OK) != 0)
        return -errno;
    struct stat st;
    if (stat(FilePath, &st) != 0)
        return -errno;
    *FileLen = static_cast<long>(st.st_size);
    return 0;
}

QN_ERR_T QN_Mkdir(const char *Dir, QN_MODE_T Mode)
{
    if (Dir == nullptr)
        return -EINVAL;
    // A name that exists already counts as success, which lets two creators race without either
    // failing.
    if (mkdir(Dir, Mode) == 0 || errno == EEXIST)
        return 0;
    // Only ENOENT, a missing parent, is worth the walk below; other errors would come back there
    // too.
    if (errno != ENOENT)
        return -errno;

    const char *first = strchr(Dir, '/');
    // With no slash, or nothing after the first one, there is no parent to create.
    if (Dir[0] == '\0' || first == nullptr || first[1] == '\0')
        return -EINVAL;

    std::string path;
    try {
        path = Dir;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    // Create each parent in order, then the whole path.
    for (size_t i = 1; i < path.size(); i++) {
        // Starting at index 1 skips a leading slash, which would give an empty part. "/a/b/c"
        // makes "/a", then "/a/b"; the call after the loop makes "/a/b/c".
        if (path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), Mode) != 0 && errno != EEXIST)
            return -errno;
    }
    if (mkdir(path.c_str(), Mode) != 0 && errno != EEXIST)
        return -errno;
    return 0;
}
