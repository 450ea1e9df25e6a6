/*
 * Exchanges framed messages with the datapath and reads its text answers. A query allocates a
 * descriptor, writes the header and passes it to _QN_WinDispatchConfigure, which connects if
 * needed, sends the frame and receives the reply into the same descriptor. The query then reads
 * the text behind the header and frees the descriptor. The exchanges share one static socket
 * without a lock, and a failed one closes it, so that the next query starts on a fresh connection.
 */
#include "QN-LinuxUI/quiltnetGetFlowStatistics.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QtGlobal>

#include "QN-LinuxUI/dlgmain.h"

namespace {

int sg_WinDispatchSock = -1;

constexpr uint32_t HDR_LEN = sizeof(_QN_DISPATCH_HDR);

_QN_DISPATCH_HDR *hdrOf(_QN_DISPATCH_DESC *desc)
{
    return reinterpret_cast<_QN_DISPATCH_HDR *>(desc->Buff);
}

void closeSocket()
{
    if (sg_WinDispatchSock >= 0)
        close(sg_WinDispatchSock);
    sg_WinDispatchSock = -1;
}

} // namespace

int QN_WinDispatchSocket()
{
    return sg_WinDispatchSock;
}

int _QN_WinSocketConnect(const char *addr, uint16_t port)
{
    // The old connection goes first: the datapath counts the desktop user's connections, and
    // the new one must never find the old still holding a place.
    closeSocket();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Splits milliseconds into seconds and microseconds: 5000 gives 5 and 0. Set before connect(),
    // since on Linux the send time-out bounds the connection attempt as well.
    struct timeval tv = {QN_WIN_DISPATCH_IO_TIMEOUT_MS / 1000, (QN_WIN_DISPATCH_IO_TIMEOUT_MS % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1 ||
        connect(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(s);
        return -1;
    }
    // Stored only after connect() has succeeded, so the shared descriptor is either -1 or a socket
    // that was connected.
    sg_WinDispatchSock = s;
    return 0;
}

_QN_DISPATCH_DESC *_QN_WinDispatchAllocDesc()
{
    auto *desc = static_cast<_QN_DISPATCH_DESC *>(calloc(1, sizeof(_QN_DISPATCH_DESC)));
    if (desc == nullptr)
        return nullptr;
    // A starting size only: a long reply makes _QN_WinDispatchRecv reallocate Buff, so no pointer
    // into it may be kept across an exchange.
    desc->Buff = static_cast<char *>(calloc(1, 4096));
    if (desc->Buff == nullptr) {
        free(desc);
        return nullptr;
    }
    desc->Size = 4096;
    return desc;
}

void _QN_WinDispatchFreeDesc(_QN_DISPATCH_DESC *desc)
{
    if (desc == nullptr)
        return;
    free(desc->Buff);
    free(desc);
}

void _QN_WinDispatchInitHdr(_QN_DISPATCH_DESC *desc, uint8_t module, uint16_t type)
{
    _QN_DISPATCH_HDR *hdr = hdrOf(desc);
    hdr->Version = 0;
    hdr->Module = module;
    hdr->Type = type;
    // Length counts the header too, so a request without payload has length 8.
    hdr->Length = HDR_LEN;
}

void _QN_WinDispatchResetPayload(_QN_DISPATCH_DESC *desc)
{
    _QN_DISPATCH_HDR *hdr = hdrOf(desc);
    // The smaller value keeps the clearing inside the buffer if Length exceeds it. With Length 100
    // in a 4096-byte buffer, 92 bytes from offset 8 are zeroed.
    const uint32_t end = qMin(hdr->Length, desc->Size);
    if (end > HDR_LEN)
        memset(desc->Buff + HDR_LEN, 0, end - HDR_LEN);
    hdr->Length = HDR_LEN;
}

int _QN_WinDispatchSend(int sock, _QN_DISPATCH_DESC *desc)
{
    const uint32_t len = hdrOf(desc)->Length;
    if (static_cast<int32_t>(len) <= 0)
        return 0;
    uint32_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process. A partial send continues at the offset reached.
        const ssize_t n = send(sock, desc->Buff + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A send time-out is a broken channel too; only a plain EAGAIN on a socket without
            // one would be worth repeating, and this socket always has one.
            return -errno;
        }
        sent += static_cast<uint32_t>(n);
    }
    return 0;
}

namespace {

// Reads exactly len bytes; false on an error, a time-out or the peer's close.
bool readFull(int sock, char *buf, uint32_t len)
{
    uint32_t got = 0;
    while (got < len) {
        const ssize_t n = recv(sock, buf + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

} // namespace

int _QN_WinDispatchRecv(int sock, _QN_DISPATCH_DESC *desc)
{
    // The header goes into a local first, so its length is checked before the descriptor's buffer
    // is touched.
    _QN_DISPATCH_HDR hdr;
    if (!readFull(sock, reinterpret_cast<char *>(&hdr), HDR_LEN))
        return -EIO;
    if (hdr.Version != 0)
        return -EBADR;
    // The lower bound protects the unsigned subtraction below: a Length of 4 minus 8 would wrap to
    // 4294967292 bytes to read.
    if (hdr.Length < HDR_LEN || hdr.Length > QN_WIN_DISPATCH_MAX_FRAME)
        return -EIO;
    // Equality also grows the buffer, to leave a byte for the terminator: a 4096-byte frame needs
    // 4097, while 4095 fits. If realloc fails, the old buffer stays with the descriptor for the
    // caller to free.
    if (hdr.Length >= desc->Size) {
        char *bigger = static_cast<char *>(realloc(desc->Buff, static_cast<size_t>(hdr.Length) + 1));
        if (bigger == nullptr)
            return -ENOMEM;
        desc->Buff = bigger;
        desc->Buff[hdr.Length] = 0;
        desc->Size = hdr.Length + 1;
    }
    memcpy(desc->Buff, &hdr, HDR_LEN);
    if (!readFull(sock, desc->Buff + HDR_LEN, hdr.Length - HDR_LEN))
        return -EIO;
    return 0;
}

int _QN_WinDispatchConfigure(_QN_DISPATCH_DESC *desc)
{
    if (sg_WinDispatchSock < 0 &&
        _QN_WinSocketConnect("127.0.0.1", static_cast<uint16_t>(DlgMain::dispatchPort & 0xffff)) != 0)
        return -1;
    int ret = _QN_WinDispatchSend(sg_WinDispatchSock, desc);
    if (ret == 0) {
        // The request is wiped here and the reply's header takes its place, so a descriptor must
        // be initialised again before another exchange.
        memset(desc->Buff, 0, desc->Size);
        ret = _QN_WinDispatchRecv(sg_WinDispatchSock, desc);
    }
    // After a broken exchange, leftover bytes could be taken for the next reply's header.
    if (ret < 0)
        closeSocket();
    return ret;
}

int QN_GetFlowStatisticsInit()
{
    qDebug("Dispatch comm port: %d", DlgMain::dispatchPort);
    return _QN_WinSocketConnect("127.0.0.1", static_cast<uint16_t>(DlgMain::dispatchPort & 0xffff)) == 0 ? 0 : -1;
}

void QN_GetFlowStatisticsExit()
{
    closeSocket();
}

void QN_ParseTunnelDump(const char *text, int64_t &Txbytes, int64_t &Rxbytes, bool &TunnelAllDown, bool &HasTunnel)
{
    static const char kTunnel[] = "Tunnel(txbytes/rxbytes/txpkts/rxpkts):";
    int64_t tx = 0;
    int64_t rx = 0;
    TunnelAllDown = true;
    HasTunnel = false;
    const char *pos = text;
    for (;;) {
        // States are searched only until the first UP. "State: DOWN", a tunnel line with 10,20,
        // "State: UP" and a tunnel line with 5,6 give 15 sent, 26 received and TunnelAllDown
        // false. A text without any state ends at once with zero sums and HasTunnel false.
        if (TunnelAllDown) {
            const char *state = strstr(pos, "State: ");
            if (state == nullptr)
                break;
            TunnelAllDown = strncmp(state, "State: UP", 9) != 0;
            pos = state;
        }
        const char *tun = strstr(pos, kTunnel);
        if (tun == nullptr)
            break;
        long long t = 0;
        long long r = 0;
        if (sscanf(tun, "Tunnel(txbytes/rxbytes/txpkts/rxpkts): %lld,%lld", &t, &r) == 2) {
            tx += t;
            rx += r;
        }
        // Set even when the two counters could not be read and nothing was added.
        HasTunnel = true;
        // One step past the match, or strstr would find the same line forever.
        pos = tun + 1;
    }
    Txbytes = tx;
    Rxbytes = rx;
}

int QN_DispatchGetFlow(int64_t &Txbytes, int64_t &Rxbytes, bool &TunnelAllDown, bool &HasTunnel)
{
    // What a failed query leaves behind: zero counters, but no claim that the tunnels are down or
    // absent.
    Txbytes = 0;
    Rxbytes = 0;
    TunnelAllDown = false;
    HasTunnel = true;
    _QN_DISPATCH_DESC *desc = _QN_WinDispatchAllocDesc();
    if (desc == nullptr)
        return -EINVAL;
    _QN_WinDispatchInitHdr(desc, 2, 16);
    const int ret = _QN_WinDispatchConfigure(desc);
    if (ret != 0) {
        _QN_WinDispatchFreeDesc(desc);
        return ret;
    }
    // The reply is terminated: the buffer was zeroed before the receive and grown by one byte
    // for a frame that fills it.
    QN_ParseTunnelDump(desc->Buff + HDR_LEN, Txbytes, Rxbytes, TunnelAllDown, HasTunnel);
    _QN_WinDispatchFreeDesc(desc);
    return 0;
}

int QN_DispatchGetTunIp(char *Ip, int Size)
{
    if (Ip == nullptr || Size <= 0)
        return -EINVAL;
    // Stays in place when the exchange fails or the address does not fit.
    snprintf(Ip, static_cast<size_t>(Size), "%s", "Unknown");
    _QN_DISPATCH_DESC *desc = _QN_WinDispatchAllocDesc();
    if (desc == nullptr)
        return -EINVAL;
    _QN_WinDispatchInitHdr(desc, 4, 22);
    int ret = _QN_WinDispatchConfigure(desc);
    if (ret == 0) {
        const char *text = desc->Buff + HDR_LEN;
        const size_t len = strlen(text);
        // Strictly greater, for the terminator: a 10-character address needs a Size of at least
        // 11.
        if (static_cast<size_t>(Size) > len)
            memcpy(Ip, text, len + 1);
        else
            ret = -EINVAL;
    }
    _QN_WinDispatchFreeDesc(desc);
    return ret;
}
