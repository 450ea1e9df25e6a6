// The reader of the kernel's socket-diagnostics answers on arbitrary bytes.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tessel/linux-uspace/sock_peer_uid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    struct sockaddr_storage local, peer;
    memset(&local, 0, sizeof(local));
    memset(&peer, 0, sizeof(peer));
    auto *l = reinterpret_cast<struct sockaddr_in *>(&local);
    auto *p = reinterpret_cast<struct sockaddr_in *>(&peer);
    l->sin_family = p->sin_family = AF_INET;
    l->sin_port = htons(5000);
    p->sin_port = htons(40000);
    l->sin_addr.s_addr = p->sin_addr.s_addr = htonl(0x7f000001);
    // A copy of exactly Size bytes, so that any read past the input is caught.
    std::vector<uint8_t> copy(Data, Data + Size);
    uint32_t uid = 0;
    (void)_QN_SockDiagParseReply(copy.data(), copy.size(), &local, &peer, &uid);
    // The same bytes as the answer about a datagram's sender.
    (void)_QN_SockDiagParseDgramReply(copy.data(), copy.size(), &peer, &uid);
    return 0;
}
