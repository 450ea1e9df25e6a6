#include "service/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "service/sys_file.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// The descriptor of the TUN device, published for the packet-emitting threads; -1 while none.
std::atomic<int> s_TunFd{-1};
char s_TunName[IFNAMSIZ] = "tun99";

int OpenTunDevice(void)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open("/dev/tun", O_RDWR | O_CLOEXEC);
    return fd;
}

} // namespace

void QN_TunNameSet(const char *Name)
{
    if (Name != nullptr && Name[0] != '\0')
        QN_SafeStrCopy(s_TunName, sizeof(s_TunName), Name);
}

const char *QN_TunName(void)
{
    return s_TunName;
}

int QN_TunFd(void)
{
    return s_TunFd.load(std::memory_order_acquire);
}

void QN_TunFdSet(const QNENV_TUN *Tun)
{
    s_TunFd.store(Tun != nullptr ? Tun->Fd : -1, std::memory_order_release);
}

int _QNEnv_SetIfFlags(const char *IfName, uint32_t Set, uint32_t Clear)
{
    if (IfName == nullptr || strlen(IfName) >= IFNAMSIZ)
        return EINVAL;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, IfName, strlen(IfName));
    int err = 0;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        err = errno;
    } else {
        uint32_t flags = static_cast<uint16_t>(ifr.ifr_flags);
        flags = (flags | Set) & ~Clear;
        ifr.ifr_flags = static_cast<short>(flags);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            err = errno;
    }
    close(s);
    return err;
}

int _QNEnv_SysSetIfCfgInt(const char *PathFormat, const char *IfName, int32_t Value)
{
    char path[256];
    int n = snprintf(path, sizeof(path), PathFormat, IfName);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(path))
        return EINVAL;
    return QNEnv_SysWriteInt(path, Value);
}

int QNEnv_TunCreate(const char *IfName, QNENV_TUN **Tun)
{
    if (Tun == nullptr)
        return EINVAL;
    *Tun = nullptr;
    size_t len = IfName != nullptr ? strlen(IfName) : 0;
    if (len == 0 || len >= IFNAMSIZ)
        return EINVAL;
    QNENV_TUN *t = static_cast<QNENV_TUN *>(calloc(1, sizeof(QNENV_TUN)));
    if (t == nullptr)
        return ENOMEM;
    t->Fd = -1;
    memcpy(t->Name, IfName, len);

    int fd = OpenTunDevice();
    if (fd < 0) {
        int err = errno;
        QN_FileLog("<Error>/dev/net/tun and /dev/tun: %s (%d).\n", strerror(err), err);
        free(t);
        return err;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, IfName, len);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        QN_FileLog("<Error>ioctl(TUNSETIFF): %s (%d).\n", strerror(err), err);
        close(fd);
        free(t);
        return err;
    }
    // The kernel's name of the interface: the same unless the name was a pattern such as "tun%d".
    memset(t->Name, 0, sizeof(t->Name));
    memcpy(t->Name, ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ - 1));

    int err = _QNEnv_SetIfFlags(t->Name, IFF_UP, 0);
    if (err != 0) {
        QN_FileLog("<Error>failed to bring up %s: %s\n", t->Name, strerror(err));
        close(fd);
        free(t);
        return err;
    }
    t->Fd = fd;
    // Packets that the datapath writes carry addresses of other interfaces and of the host itself.
    err = _QNEnv_SysSetIfCfgInt(_SYSCTL_IF_RP_FILTER, t->Name, 0);
    if (err == 0)
        err = _QNEnv_SysSetIfCfgInt(_SYSCTL_IF_ACCEPT_LOCAL, t->Name, 1);
    if (err != 0) {
        QNEnv_TunDestroy(t);
        return err;
    }
    *Tun = t;
    return 0;
}

void QNEnv_TunDestroy(QNENV_TUN *Tun)
{
    if (Tun == nullptr)
        return;
    if (Tun->Fd >= 0) {
        _QNEnv_SetIfFlags(Tun->Name, 0, IFF_UP);
        close(Tun->Fd);
    }
    free(Tun);
}

int QNEnv_TunSend(int Direction, const uint8_t *Bytes, uint16_t Length, int Arg)
{
    (void)Direction;
    (void)Arg;
    int fd = QN_TunFd();
    if (fd < 0)
        return EBADF;
    ssize_t n;
    do {
        n = write(fd, Bytes, Length);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    return n == static_cast<ssize_t>(Length) ? 0 : EIO;
}
