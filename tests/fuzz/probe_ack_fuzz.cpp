// Arbitrary bytes as what a probe server sends on the control connection before closing it:
// _QN_ProbeRecvDataPort reads one 84-byte acknowledgement from a socketpair fed with them. It reads
// exactly 84 bytes or fewer, yields a port only for a data message whose operation is an
// acknowledgement, and -61 when the bytes run out first.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    if (Size > 65536)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    size_t off = 0;
    while (off < Size) {
        ssize_t n = send(sv[1], Data + off, Size - off, MSG_DONTWAIT);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    struct timeval tv = {0, 100000};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint16_t port = 0;
    QN_ERR_T ret = _QN_ProbeRecvDataPort(sv[0], &port);
    const bool ack = off >= 84 && Data[0] == 0 && Data[4] == 0 && Data[5] == 3;
    if (off < 84 && ret != -ENODATA)
        abort();
    if (off >= 84 && (ret == 0) != ack)
        abort();
    if (ret == 0 && port != static_cast<uint16_t>((Data[6] << 8) | Data[7]))
        abort();
    if (ret != 0 && port != 0)
        abort();
    // Exactly one acknowledgement was taken off the stream.
    if (off >= 84) {
        char rest[1];
        ssize_t left = recv(sv[0], rest, sizeof(rest), MSG_DONTWAIT);
        if ((off > 84) != (left == 1))
            abort();
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
