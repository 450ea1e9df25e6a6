// Every address-text parser over arbitrary text given as an exact-size, unterminated buffer
// (a read past the count is caught). Whatever parses is formatted and must read back the same.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tessel/common/addr_text.h"
#include "tests/fuzz/fuzz_check.h"

using qnfuzz::Check;
using qnfuzz::CheckRest;

// Feeds one buffer to each parser in turn and passes the returned rest pointer to CheckRest with
// the text's start and size. IPv4, IPv6 and typed addresses that parse also go through their
// formatter and back; ports, masks, prefixes and Ethernet addresses get the position check alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<char> buf(data, data + size);
    const char *text = buf.empty() ? nullptr : buf.data();
    uint32_t n = (uint32_t)size;
    // Empty input ends here, so no parser is called with a count of zero.
    if (text == nullptr)
        return 0;

    uint32_t v4 = 0;
    char *rest = QN_SafeStrGetIp4Addr(text, n, &v4);
    CheckRest(rest, text, size);
    if (rest != nullptr) {
        QN_IN_ADDR a;
        a.S4Addr = htonl(v4);
        char out[QN_IP4_ADDR_STR_LEN];
        uint32_t len = QN_SafeStrFormatIp4Addr(out, sizeof(out), a);
        uint32_t back = 0;
        // Parses by the length the formatter returned, so a wrong length shows up as well as wrong
        // text.
        Check(QN_SafeStrGetIp4Addr(out, len, &back) != nullptr && back == v4);
    }

    uint16_t port;
    CheckRest(QN_SafeStrGetPort(text, n, &port), text, size);
    uint8_t mask;
    CheckRest(QN_SafeStrGetMask(text, n, &mask), text, size);
    CheckRest(QN_SafeStrGetIp4AddrPort(text, n, ':', &v4, &port), text, size);
    CheckRest(QN_SafeStrGetIp4AddrPort(text, n, 0, &v4, &port), text, size);
    CheckRest(QN_SafeStrGetIp4AddrMask(text, n, &v4, &mask), text, size);

    QN_IN6_ADDR v6;
    rest = QN_SafeStrGetIp6Addr(text, n, &v6);
    CheckRest(rest, text, size);
    if (rest != nullptr) {
        char out[QN_IP6_ADDR_STR_LEN];
        uint32_t len = QN_SafeStrFormatIp6Addr(out, sizeof(out), &v6);
        char ref[INET6_ADDRSTRLEN];
        // inet_ntop is the independent reference: the text must match it exactly, zero compression
        // included, so ::1 may not come out as 0:0:0:0:0:0:0:1.
        Check(inet_ntop(AF_INET6, &v6, ref, sizeof(ref)) != nullptr && strcmp(out, ref) == 0);
        QN_IN6_ADDR back;
        Check(QN_SafeStrGetIp6Addr(out, len, &back) != nullptr && memcmp(&back, &v6, 16) == 0);
    }
    uint32_t prefix;
    CheckRest(QN_SafeStrGetIp6AddrPrefix(text, n, &v6, &prefix), text, size);

    QN_IP_TYPE_ADDR typed;
    // This parser's result is only tested for success, so there is no rest pointer to check.
    if (QN_SafeStrGetIpTypeAddr(text, n, &typed)) {
        char out[QN_IP6_ADDR_STR_LEN];
        QN_SafeStrFormatIpTypeAddr(out, sizeof(out), &typed);
        QN_IP_TYPE_ADDR back;
        Check(QN_SafeStrGetIpTypeAddr(out, (uint32_t)strlen(out), &back) && back.AddrType == typed.AddrType &&
              memcmp(&back.Addr, &typed.Addr, sizeof(typed.Addr)) == 0);
    }

    QN_ETH_ADDR mac;
    CheckRest(QN_SafeStrGetEthAddr(text, n, &mac), text, size);
    return 0;
}
