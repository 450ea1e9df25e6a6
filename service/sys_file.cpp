#include "service/sys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int QNEnv_SysRead(const char *Path, void *Buf, ssize_t Size, ssize_t *Count)
{
    if (Size < 0 || Path == nullptr || (Buf == nullptr && Size > 0))
        return EINVAL;
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n;
    do {
        n = read(fd, Buf, static_cast<size_t>(Size));
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    close(fd);
    if (err != 0)
        return err;
    if (Count != nullptr)
        *Count = n;
    return 0;
}

int QNEnv_SysWrite(const char *Path, const void *Buf, ssize_t Len)
{
    if (Len < 0 || Path == nullptr || (Buf == nullptr && Len > 0))
        return EINVAL;
    int fd = open(Path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n;
    do {
        n = write(fd, Buf, static_cast<size_t>(Len));
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : (n < Len ? EIO : 0);
    close(fd);
    return err;
}

int QNEnv_SysReadInt(const char *Path, uint32_t *Value)
{
    char buf[32];
    ssize_t n = 0;
    int err = QNEnv_SysRead(Path, buf, sizeof(buf), &n);
    if (err != 0)
        return err;
    if (n >= static_cast<ssize_t>(sizeof(buf)))
        return ERANGE;
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 0);
    if ((v == LONG_MAX || v == LONG_MIN) && errno == ERANGE)
        return ERANGE;
    if (v == 0 && errno != 0)
        return errno;
    if (end == buf)
        return EINVAL;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\v' || *end == '\f')
        end++;
    if (*end != '\0')
        return EINVAL;
    if (Value != nullptr)
        *Value = static_cast<uint32_t>(v);
    return 0;
}

int QNEnv_SysWriteInt(const char *Path, int32_t Value)
{
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%d", Value);
    if (len < 1 || len > 31)
        return EINVAL;
    return QNEnv_SysWrite(Path, buf, len);
}
