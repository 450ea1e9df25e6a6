/*
 * Converts addresses, ranges and masks between protobuf fields, text and the agent's own
 * structures. IPv4 numbers parsed from text or taken from a resolver come out in host byte order,
 * whereas IPv6 stays 16 bytes in network order. Most converters return 0 or a negative errno
 * value; the mask and IPv4 text helpers return 0 for bad input, which their callers cannot tell
 * from a real zero. The conversions keep no state between calls.
 */
#include "cpe-agent/src/base/format_convert.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"

namespace {

constexpr uint32_t kIpv6Len = 16;

// Whether inet_pton of the family accepts the text up to its first '/'.
BOOL IsStrIpOfFamily(const char *Str, int Family)
{
    if (Str == nullptr)
        return FALSE;
    size_t len = strlen(Str);
    char *copy = static_cast<char *>(QN_AgentMemZeroAlloc(len + 1));
    if (copy == nullptr) {
        if (Family == AF_INET)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for ipv4 add string failed\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for ipv6 add string failed\n");
        return FALSE;
    }
    memcpy(copy, Str, len);
    char *slash = strchr(copy, '/');
    if (slash != nullptr)
        *slash = '\0';
    // Sized for IPv6, the larger of the two results inet_pton may write here.
    uint8_t buf[kIpv6Len];
    BOOL ok = inet_pton(Family, copy, buf) == 1 ? TRUE : FALSE;
    QN_AgentMemFree(copy);
    return ok;
}

// One octet as "%hhu" reads it: optional blanks, an optional sign, decimal digits, the value
// taken modulo 256. Returns the position after it, or nullptr when there is no number.
const char *ReadOctet(const char *P, uint8_t *Out)
{
    while (isspace(static_cast<unsigned char>(*P)))
        P++;
    bool negative = false;
    if (*P == '+' || *P == '-') {
        negative = *P == '-';
        P++;
    }
    if (!isdigit(static_cast<unsigned char>(*P)))
        return nullptr;
    uint8_t v = 0;
    // Wraps at each step: "300" runs through 3 and 30 to 44. With a minus sign, "-1" gives 255.
    for (; isdigit(static_cast<unsigned char>(*P)); P++)
        v = static_cast<uint8_t>(v * 10 + (*P - '0'));
    *Out = negative ? static_cast<uint8_t>(-v) : v;
    return P;
}

} // namespace

// Turns a start and a length into inclusive bounds: begin 8000 with len 10 gives 8000 to 8009. A
// missing or zero length means the single port begin. Begin 65535 with len 2 would end at 65536
// and is refused with -EOVERFLOW.
int QN_PbToConfPortRange(const Range *PbRange, QN_AGENT_PORT_RANGE *ConfRange)
{
    if (PbRange == nullptr || ConfRange == nullptr)
        return -EINVAL;
    if (PbRange->begin > 0xFFFFU) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%u can't be assigned to lower port\n", PbRange->begin);
        return -EOVERFLOW;
    }
    ConfRange->LowerPort = static_cast<uint16_t>(PbRange->begin);
    // Computed wide: a length that wraps 32 bits must not come back as a small upper port.
    uint64_t upper = PbRange->begin;
    if (PbRange->has_len && PbRange->len != 0)
        upper = uint64_t(PbRange->begin) + PbRange->len - 1;
    if (upper > 0xFFFFU) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%llu can't be assigned to upper port\n",
                     static_cast<unsigned long long>(upper));
        return -EOVERFLOW;
    }
    ConfRange->UpperPort = static_cast<uint16_t>(upper);
    return 0;
}

// Same inclusive rule as for ports, over 32-bit addresses: begin 0x0A000000 with len 256 ends at
// 0x0A0000FF. The sum is taken in 64 bits, so 0xFFFFFFFF with len 2 gives 0x100000000 and is
// refused instead of wrapping to 0. Both ends are stored only after that check, so a refused range
// leaves ConfRange as it was.
int QN_PbToConfIpRange(const Range *PbRange, QN_AGENT_IP_RANGE *ConfRange)
{
    if (PbRange == nullptr || ConfRange == nullptr)
        return -EINVAL;
    uint64_t end = PbRange->begin;
    if (PbRange->has_len && PbRange->len != 0)
        end = uint64_t(PbRange->begin) + PbRange->len - 1;
    if (end > 0xFFFFFFFFULL) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%llu can't be assigned to end ip\n", static_cast<unsigned long long>(end));
        return -EOVERFLOW;
    }
    ConfRange->StartIp = PbRange->begin;
    ConfRange->EndIp = static_cast<uint32_t>(end);
    return 0;
}

int QN_PbToConfNetAddr(const NetAddr *PbAddr, QN_AGENT_NET_ADDR *ConfAddr)
{
    if (PbAddr == nullptr || ConfAddr == nullptr)
        return -EINVAL;
    if (PbAddr->addrtype == QN_NET_ADDR_IPV4) {
        if (!PbAddr->has_ipv4) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netaddr protobuf is IPV4 but ipv4 addr is not exist\n");
            return -EINVAL;
        }
        // Cleared only once the input has been accepted, so a rejected address leaves ConfAddr
        // untouched.
        memset(ConfAddr, 0, sizeof(*ConfAddr));
        ConfAddr->Ip = PbAddr->ipv4;
        ConfAddr->IpType = 0;
        return 0;
    }
    if (PbAddr->addrtype == QN_NET_ADDR_IPV6) {
        // Copied for the length the peer sent, never 16 bytes regardless: a shorter field
        // would otherwise be read past its end.
        size_t len = PbAddr->has_ipv6 ? PbAddr->ipv6.len : 0;
        // An absent field counts as length 0 and is refused here too; the upper limit keeps the
        // copy within the 16 address bytes.
        if (len == 0 || len > kIpv6Len || PbAddr->ipv6.data == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netaddr protobuf is IPV6 but ipv6 addr length %zu is invalid\n", len);
            return -EINVAL;
        }
        memset(ConfAddr, 0, sizeof(*ConfAddr));
        // A shorter field fills the leading bytes and the rest stay zero from the memset: 8 bytes
        // sent set the first half of the address.
        memcpy(ConfAddr->Ip6, PbAddr->ipv6.data, len);
        ConfAddr->IpType = 1;
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Netaddr type(%u) is invalid\n", PbAddr->addrtype);
    return -EINVAL;
}

// Copies the address into a buffer obtained for PMsg and points Field at it, so Field does not
// refer to the caller's Ipv6Addr afterwards.
int QN_SetIpv6PbByIpv6Addr(QN_MSG *PMsg, const uint8_t Ipv6Addr[16], ProtobufCBinaryData *Field)
{
    if (Field == nullptr || Ipv6Addr == nullptr)
        return -EINVAL;
    void *buf = QN_GetMsgFieldBuffer(PMsg, kIpv6Len);
    if (buf == nullptr) {
        // Leaves an empty field rather than an old pointer when no buffer is to be had.
        Field->data = nullptr;
        Field->len = 0;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory fot ipv6 protobuf data failed\n");
        return -ENOMEM;
    }
    memcpy(buf, Ipv6Addr, kIpv6Len);
    Field->data = static_cast<uint8_t *>(buf);
    Field->len = kIpv6Len;
    return 0;
}

BOOL QN_IsStrIpv4(const char *Str)
{
    return IsStrIpOfFamily(Str, AF_INET);
}

BOOL QN_IsStrIpv6(const char *Str)
{
    return IsStrIpOfFamily(Str, AF_INET6);
}

int QN_ConvertIpStrToIpNum(const char *IpStr, int Family, void *IpNum, size_t IpNumLen)
{
    // Checked before anything is written: IPv4 needs room for 4 bytes, IPv6 for 16, and any other
    // family is refused here as well.
    if ((Family != AF_INET || IpNumLen < 4) && (Family != AF_INET6 || IpNumLen < kIpv6Len)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipNum length %zu!\n", IpNumLen);
        return -EINVAL;
    }
    if (IpStr == nullptr || IpNum == nullptr)
        return -EINVAL;
    int rc = inet_pton(Family, IpStr, IpNum);
    // inet_pton sets errno only when it returns a negative value; 0 means the text is no address
    // of that family and has to be mapped by hand.
    if (rc < 0)
        return -errno;
    if (rc == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ip %s is wrong!\n", IpStr);
        return -EINVAL;
    }
    if (Family == AF_INET) {
        uint32_t be;
        memcpy(&be, IpNum, 4);
        uint32_t host = ntohl(be);
        memcpy(IpNum, &host, 4);
    }
    return 0;
}

uint32_t QN_FormatIpv4Str2U32(const char *Str)
{
    if (Str == nullptr)
        return 0;
    uint8_t octet[4] = {0, 0, 0, 0};
    const char *p = Str;
    for (int i = 0; i < 4; i++) {
        p = ReadOctet(p, &octet[i]);
        if (p == nullptr || i == 3 || *p != '.')
            break;
        p++;
    }
    if (octet[0] == 0)
        return 0;
    return (uint32_t(octet[0]) << 24) | (uint32_t(octet[1]) << 16) | (uint32_t(octet[2]) << 8) | octet[3];
}

uint8_t QN_FormatMaskNum2PrefixLen(uint32_t Mask)
{
    // Shortcuts for common masks; the loop below would give the same lengths.
    switch (Mask) {
    case 0:
        return 0;
    case 0xFF000000U:
        return 8;
    case 0xFFFF0000U:
        return 16;
    case 0xFFFFFF00U:
        return 24;
    case 0xFFFFFFFFU:
        return 32;
    default:
        break;
    }
    // From the lowest bit: zeros before the first one are skipped, ones counted, and a zero
    // after a one means the ones do not form one run; the scan ends with the last one bit.
    uint8_t ones = 0;
    // 0xFFFFFE00 skips 9 zeros and counts 23 ones. 0xFF00FF00 counts 8 ones, meets a zero and
    // returns 0, the same result as for an empty mask.
    for (; Mask != 0; Mask >>= 1) {
        if ((Mask & 1U) != 0)
            ones++;
        else if (ones != 0)
            return 0;
    }
    return ones;
}

uint8_t QN_FormatMaskStr2PrefixLen(const char *Str)
{
    return QN_FormatMaskNum2PrefixLen(QN_FormatIpv4Str2U32(Str));
}

int QN_GetIpNumByDomain(const char *Domain, int Family, void *IpNum, size_t IpNumLen)
{
    if (Domain == nullptr || IpNum == nullptr)
        return -EINVAL;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = Family;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(Domain, nullptr, &hints, &res);
    if (gai != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get %s addr info by domain %s failed(%d:%s)\n",
                     Family == AF_INET ? "ipv4" : "ipv6", Domain, gai, gai_strerror(gai));
        return -EINVAL;
    }
    // Stays in force when no entry matches the family or IpNumLen is too small for the address.
    int rc = -EINVAL;
    bool found = false;
    for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != Family || ai->ai_addr == nullptr)
            continue;
        found = true;
        if (Family == AF_INET && IpNumLen >= 4 && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin;
            // Copied into a typed local rather than read through a cast of the generic sockaddr
            // pointer.
            memcpy(&sin, ai->ai_addr, sizeof(sin));
            uint32_t host = ntohl(sin.sin_addr.s_addr);
            memcpy(IpNum, &host, 4);
            rc = 0;
        } else if (Family == AF_INET6 && IpNumLen >= kIpv6Len && ai->ai_addrlen >= sizeof(struct sockaddr_in6)) {
            struct sockaddr_in6 sin6;
            memcpy(&sin6, ai->ai_addr, sizeof(sin6));
            memcpy(IpNum, &sin6.sin6_addr, kIpv6Len);
            rc = 0;
        }
        // Only the first entry of the wanted family is considered, even if it could not be stored.
        break;
    }
    if (!found)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get Ip from domain %s failed\n", Domain);
    // Reached on every path after a successful lookup; the early return above has no list to free.
    freeaddrinfo(res);
    return rc;
}

int QN_GetIpNumByDomainTimeouts(const char *Domain, int Family, void *IpNum, size_t IpNumLen, int TimeoutMs,
                                uint32_t Ipv4SrcIp, const uint8_t *Ipv6SrcIp)
{
    // A null Domain is logged as an empty text because %s must not be given null; the lookup below
    // then refuses it with -EINVAL.
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "QN_GetIpNumByDomainTimeouts: Domain: %s, Family: %d, IpNum: %p, IpNumLen: %zu, TimeoutMs: %d, "
                 "Ipv4SrcIp: %u, Ipv6SrcIp: %p\n",
                 Domain != nullptr ? Domain : "", Family, IpNum, IpNumLen, TimeoutMs, Ipv4SrcIp,
                 static_cast<const void *>(Ipv6SrcIp));
    return QN_GetIpNumByDomain(Domain, Family, IpNum, IpNumLen);
}
