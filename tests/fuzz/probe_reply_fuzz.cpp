// Arbitrary bytes as a received reply of the probe client. Byte 0 is the length of the query the
// reply answers (the answer walk starts there); the rest is the datagram. It goes through the DNS
// identifier check, the name reader at every offset and the recording of a matched reply, and
// through the IPv4 and IPv6 echo reply parsers: no read leaves the datagram, a name stays
// terminated within its 256 bytes, and no entry or address past the tables is written.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    if (Size < 1)
        return 0;
    size_t queryLen = Data[0];
    size_t len = Size - 1;
    // An exact-size copy, so that a read past the datagram is caught.
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[len > 0 ? len : 1]);
    memcpy(pkt.get(), Data + 1, len);

    uint16_t seq = 0;
    (void)QN_GetDgramSockDNSReplyInfo(pkt.get(), len, &seq);

    std::unique_ptr<char[]> name(new char[QN_DNS_NAME_LEN]);
    for (size_t off = 0; off < len && off < 64; off++) {
        int32_t count = 0;
        QN_ERR_T ret = QN_ReadName(pkt.get() + off, pkt.get(), len, &count, name.get());
        if (memchr(name.get(), '\0', QN_DNS_NAME_LEN) == nullptr || count < 1 ||
            (ret == 0 && static_cast<size_t>(count) > len - off))
            abort();
    }

    static QN_AGENT_PROBE_DNS_RESULT res;
    memset(&res, 0, sizeof(res));
    res.PktRecvCnt = Size % 2 == 0 ? 0 : QN_PROBE_DNS_PKT_MAX - 1;
    for (int i = 0; i < 2; i++)
        QN_UpdateCurrentDNSResult(&res, 100, pkt.get(), len, queryLen);
    for (uint32_t i = 0; i < QN_PROBE_DNS_PKT_MAX; i++) {
        if (res.DnsPkt[i].RecvIpCount > QN_PROBE_DNS_IP_MAX)
            abort();
    }
    if (res.TaskStartTimeStamp != 0 || res.Head != nullptr)
        abort();

    struct sockaddr_in from4 = {};
    from4.sin_addr.s_addr = htonl(0x0A000002);
    uint16_t id = 0;
    (void)QN_GetRawSockIcmpEchoReplyInfo(pkt.get(), len, &from4, 0x0A000002, &id, &seq);
    struct sockaddr_in6 from6 = {};
    QN_IN6_ADDR dst6 = {};
    (void)QN_GetRawSockIcmpv6EchoReplyInfo(pkt.get(), len, &from6, dst6, &id, &seq);
    (void)QN_GetDgramSockIcmpEchoReplyInfo(pkt.get(), len, &seq);
    return 0;
}
