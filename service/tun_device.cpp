#include "service/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/uspace_datapath.h"
#include "service/sys_file.h"
#include "service/tun_coalesce.h"
#include "service/tun_writer.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/toeplitz.h"
#include "tessel/linux-uspace/qn_log_file.h"

// UDP segmentation offload of the device; the headers of kernels before 6.2 lack the names.
#define QNENV_TUN_F_USO4 0x20U
#define QNENV_TUN_F_USO6 0x40U

namespace {

// The descriptor of the TUN device, published for the packet-emitting threads; -1 while none.
std::atomic<int> s_TunFd{-1};
char s_TunName[IFNAMSIZ] = "tun99";

// The device's MTU, read once at creation: larger TCP packets are written for segmentation.
std::atomic<uint32_t> s_TunMtu{1500};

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
    if (Tun == nullptr) {
        // What is queued goes out while the descriptor is still open.
        QNEnv_TunWriterStop();
        s_TunFd.store(-1, std::memory_order_release);
        return;
    }
    QNEnv_TunWriterStop();
    s_TunFd.store(Tun->Fd, std::memory_order_release);
    if (Tun->Fd >= 0) {
        const uint32_t queues = Tun->Queues >= 1 && Tun->Queues <= QNENV_TUN_MAX_QUEUES ? Tun->Queues : 1;
        const int *fds = Tun->Queues >= 1 ? Tun->QueueFds : &Tun->Fd;
        int err = QNEnv_TunWriterStart(fds, queues,
                                       (Tun->Offload ? QNENV_TUN_WRITER_COALESCE : 0) |
                                           (Tun->UdpOffload ? QNENV_TUN_WRITER_COALESCE_UDP : 0));
        if (err != 0)
            QN_FileLog("<Warn>no TUN writer thread (%s, %d): packet threads write themselves.\n", strerror(err), err);
    }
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

uint32_t QNEnv_TunQueueTarget(void)
{
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus <= 1)
        return 1;
    return cpus >= QNENV_TUN_MAX_QUEUES ? QNENV_TUN_MAX_QUEUES : static_cast<uint32_t>(cpus);
}

namespace {

void CloseQueues(QNENV_TUN *T)
{
    for (uint32_t i = 1; i < T->Queues && i < QNENV_TUN_MAX_QUEUES; i++)
        if (T->QueueFds[i] >= 0)
            close(T->QueueFds[i]);
    T->Queues = 0;
}

// Attaches queues to the device until it has Want (the first is open): the kernel's receive path
// of the packets written to each runs on its own writer thread. A refusal leaves fewer.
void AttachQueues(QNENV_TUN *T, const struct ifreq &Req, uint32_t Want)
{
    while (T->Queues < Want) {
        const int fd = OpenTunDevice();
        struct ifreq ifr = Req;
        if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
            const int err = errno;
            if (fd >= 0)
                close(fd);
            QN_FileLog("<Warn>TUN queue %u of %s: %s (%d): %u queues.\n", T->Queues, T->Name, strerror(err), err,
                       T->Queues);
            return;
        }
        T->QueueFds[T->Queues++] = fd;
    }
}

} // namespace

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
    for (int &q : t->QueueFds)
        q = -1;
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
    // Every write carries a virtio-net header: large packets keep their segmentation and
    // checksum state instead of being cut in user space.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    const uint32_t want = QNEnv_TunQueueTarget();
    bool created = false;
    if (want > 1) {
        // Several queues, each written by its own thread; a kernel that refuses them (or an
        // existing single-queue device of that name) still gets one.
        struct ifreq mq = ifr;
        mq.ifr_flags = static_cast<short>(mq.ifr_flags | IFF_MULTI_QUEUE);
        if (ioctl(fd, TUNSETIFF, &mq) == 0) {
            ifr = mq;
            created = true;
        }
    }
    if (!created && ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        QN_FileLog("<Error>ioctl(TUNSETIFF): %s (%d).\n", strerror(err), err);
        close(fd);
        free(t);
        return err;
    }
    // Frames of merged TCP segments need the device to take checksum and segmentation offload;
    // a kernel that refuses gets one packet per write. Frames of merged datagrams need UDP
    // segmentation, which older kernels do not know: they get the rest.
    const unsigned tcpOffload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    t->UdpOffload = ioctl(fd, TUNSETOFFLOAD, tcpOffload | QNENV_TUN_F_USO4 | QNENV_TUN_F_USO6) == 0 ? 1 : 0;
    t->Offload = t->UdpOffload || ioctl(fd, TUNSETOFFLOAD, tcpOffload) == 0 ? 1 : 0;
    if (!t->Offload)
        QN_FileLog("<Warn>ioctl(TUNSETOFFLOAD): %s (%d): TCP segments go to %s one by one.\n", strerror(errno), errno,
                   IfName);
    // The kernel's name of the interface: the same unless the name was a pattern such as "tun%d".
    memset(t->Name, 0, sizeof(t->Name));
    memcpy(t->Name, ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ - 1));
    t->QueueFds[0] = fd;
    t->Queues = 1;
    if (ifr.ifr_flags & IFF_MULTI_QUEUE) {
        struct ifreq req = ifr;
        memcpy(req.ifr_name, t->Name, sizeof(t->Name));
        AttachQueues(t, req, want);
    }

    int err = _QNEnv_SetIfFlags(t->Name, IFF_UP, 0);
    if (err != 0) {
        QN_FileLog("<Error>failed to bring up %s: %s\n", t->Name, strerror(err));
        CloseQueues(t);
        close(fd);
        free(t);
        return err;
    }
    t->Fd = fd;
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        memcpy(mreq.ifr_name, t->Name, strnlen(t->Name, IFNAMSIZ - 1));
        if (s >= 0 && ioctl(s, SIOCGIFMTU, &mreq) == 0 && mreq.ifr_mtu >= 576)
            s_TunMtu.store(static_cast<uint32_t>(mreq.ifr_mtu), std::memory_order_relaxed);
        if (s >= 0)
            close(s);
    }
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
        CloseQueues(Tun);
        close(Tun->Fd);
    }
    free(Tun);
}

namespace {

// The least payload a sender's kernel puts in a TCP segment, whatever MSS it was given (Linux's
// minimal send MSS): an MSS at the datapath's floor of 88 still leaves that much beside 40 bytes
// of options.
constexpr uint32_t kMinSegment = 48;

// The transport of an IPv6 packet behind its extension headers: its protocol and where it begins,
// by the datapath's own walk; false for a chain that cannot be walked. A walk that stops at a
// fragment header gives that as the protocol.
bool Ipv6Transport(const uint8_t *Bytes, uint32_t Length, uint8_t *Proto, uint32_t *Start)
{
    if (Length > 0xffff)
        return false;
    QN_OPAQUE_PACKET view;
    memset(&view, 0, sizeof(view));
    QN_ENV_PACKET &e = view.EnvPacket;
    e.Buf = e.Data = const_cast<uint8_t *>(Bytes);
    e.DataLen = static_cast<uint16_t>(Length);
    e.BufSize = e.DataLen;
    e.Tail = e.Buf + Length;
    uint8_t nh = Bytes[6];
    uint16_t off = 40;
    if (QN_SkipIpv6ExtHdr(&view, &nh, &off) != 0)
        return false;
    *Proto = nh;
    *Start = off;
    return true;
}

} // namespace

// The virtio-net header of a packet: with a partial transport checksum, where the kernel
// completes it; a TCP packet beyond one segment also gets a segment size: the MTU less its own
// headers, or less where its flow's handshake said so (the size its sender used does not come
// with it from the queue; the MSS it was given does, in the argument), and with CWR the
// ECN mark its sender's kernel gave it: a card that cannot keep CWR on the first segment alone
// would copy it onto every segment, and the kernel cuts such a frame in software instead.
void QNEnv_TunVnetHdr(const uint8_t *Bytes, uint32_t Length, int Arg, QNENV_VNET_HDR *Hdr)
{
    memset(Hdr, 0, sizeof(*Hdr));
    // A short datagram needs the flag as much as a long one: without it the kernel checks the
    // partial sum as if it were final and drops the packet.
    if (Arg < 0 || !(Arg & QN_USPACE_OUT_F_CSUM_PARTIAL) || Length < 20)
        return;
    uint32_t l3len;
    uint8_t proto;
    bool v4 = (Bytes[0] >> 4) == 4;
    if (v4) {
        l3len = (Bytes[0] & 0x0f) * 4U;
        proto = Bytes[9];
        if (l3len < 20)
            return;
    } else if ((Bytes[0] >> 4) == 6 && Length >= 40) {
        l3len = 40;
        proto = Bytes[6];
        // Behind extension headers the kernel sums from where the transport begins; a chain that
        // cannot be walked leaves without offload, as another protocol does.
        if (QN_Ipv6IsExtHdr(proto) && !Ipv6Transport(Bytes, Length, &proto, &l3len))
            return;
    } else {
        return;
    }
    uint16_t csumOffset;
    if (proto == IPPROTO_TCP)
        csumOffset = 16;
    else if (proto == IPPROTO_UDP)
        csumOffset = 6;
    else
        return;
    if (l3len + csumOffset + 2U > Length)
        return;
    Hdr->Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
    Hdr->CsumStart = static_cast<uint16_t>(l3len);
    Hdr->CsumOffset = csumOffset;
    if (proto != IPPROTO_TCP || l3len + 20U > Length)
        return;
    const uint32_t mtu = s_TunMtu.load(std::memory_order_relaxed);
    const uint32_t tcpLen = (Bytes[l3len + 12] >> 4) * 4U;
    const uint32_t hl = l3len + tcpLen;
    if (tcpLen < 20 || hl >= mtu || hl > Length)
        return;
    uint32_t seg = mtu - hl;
    // The MSS counts no TCP options: a sender's segments carry its options within it. One below
    // the least a sender's kernel uses is no size to cut by.
    const uint32_t mss = (static_cast<uint32_t>(Arg) & QN_USPACE_OUT_MSS_MASK) >> QN_USPACE_OUT_MSS_SHIFT;
    if (mss > tcpLen - 20U && mss - (tcpLen - 20U) >= kMinSegment && mss - (tcpLen - 20U) < seg)
        seg = mss - (tcpLen - 20U);
    if (Length - hl <= seg)
        return;
    Hdr->GsoType = v4 ? QNENV_VNET_HDR_GSO_TCPV4 : QNENV_VNET_HDR_GSO_TCPV6;
    if (Bytes[l3len + 13] & 0x80)
        Hdr->GsoType |= QNENV_VNET_HDR_GSO_ECN;
    Hdr->GsoSize = static_cast<uint16_t>(seg);
    Hdr->HdrLen = static_cast<uint16_t>(hl);
}

uint32_t QNEnv_TunFlowHash(const uint8_t *Bytes, uint32_t Length)
{
    if (Bytes == nullptr || Length < 20)
        return 0;
    uint32_t h;
    uint16_t sport = 0, dport = 0;
    if ((Bytes[0] >> 4) == 4) {
        const uint32_t l3len = (Bytes[0] & 0x0f) * 4U;
        const uint8_t proto = Bytes[9];
        const uint16_t frag = static_cast<uint16_t>(Bytes[6] << 8 | Bytes[7]);
        // Ports only where no packet of the flow can be a fragment (which carries none): with
        // don't-fragment set nothing on the way cuts the packet.
        if ((proto == IPPROTO_TCP || proto == IPPROTO_UDP) && (frag & 0x4000) != 0 && (frag & 0x3fff) == 0 &&
            l3len >= 20 && l3len + 4 <= Length) {
            sport = static_cast<uint16_t>(Bytes[l3len] << 8 | Bytes[l3len + 1]);
            dport = static_cast<uint16_t>(Bytes[l3len + 2] << 8 | Bytes[l3len + 3]);
        }
        QN_BE32 src, dst;
        memcpy(&src, Bytes + 12, 4);
        memcpy(&dst, Bytes + 16, 4);
        h = QN_DoCalcToeplitzHashBy5TupleIPv4(src, dst, proto, sport, dport);
    } else if ((Bytes[0] >> 4) == 6 && Length >= 40) {
        const uint8_t proto = Bytes[6];
        // TCP segments are never cut into IPv6 fragments here; a UDP flow's large datagrams may be.
        if (proto == IPPROTO_TCP && Length >= 44) {
            sport = static_cast<uint16_t>(Bytes[40] << 8 | Bytes[41]);
            dport = static_cast<uint16_t>(Bytes[42] << 8 | Bytes[43]);
        }
        QN_IN6_ADDR src, dst;
        memcpy(&src, Bytes + 8, 16);
        memcpy(&dst, Bytes + 24, 16);
        h = QN_DoCalcToeplitzHashBy5TupleIPv6(&src, &dst, proto, sport, dport);
    } else {
        return 0;
    }
    // The writer is picked from the top bits: spread the hash's bits over them.
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

int QNEnv_TunSend(int Direction, const uint8_t *Bytes, uint32_t Length, int Arg)
{
    int fd = QN_TunFd();
    if (fd < 0)
        return EBADF;
    QNENV_VNET_HDR hdr;
    QNEnv_TunVnetHdr(Bytes, Length, Arg, &hdr);
    const uint32_t hash = QNEnv_TunWriterCount() > 1 ? QNEnv_TunFlowHash(Bytes, Length) : 0;
    // Direction 1: the datapath's own packet towards the network (a connection's tunnel packet).
    if (QNEnv_TunWriterPut(hash, &hdr, sizeof(hdr), Bytes, Length, Direction == 1) == 0)
        return 0;
    struct iovec iov[2] = {{&hdr, sizeof(hdr)}, {const_cast<uint8_t *>(Bytes), Length}};
    ssize_t n;
    do {
        n = writev(fd, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    return n == static_cast<ssize_t>(sizeof(hdr) + Length) ? 0 : EIO;
}
