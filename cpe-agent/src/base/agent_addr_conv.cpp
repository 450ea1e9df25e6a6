#include "cpe-agent/src/base/agent_addr_conv.h"

#include <ctype.h>
#include <stdarg.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr size_t kIpTypesMax = 64;

uint32_t Bound(size_t Len)
{
    return Len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(Len);
}

// Appends formatted text at *Pos within [Buf, Buf + Size); later items are dropped once full.
void AppendText(char *Buf, size_t Size, size_t *Pos, const char *Format, ...) __attribute__((format(printf, 4, 5)));
void AppendText(char *Buf, size_t Size, size_t *Pos, const char *Format, ...)
{
    if (*Pos + 1 >= Size)
        return;
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(Buf + *Pos, Size - *Pos, Format, ap);
    va_end(ap);
    if (n < 0)
        return;
    *Pos = *Pos + static_cast<size_t>(n) >= Size ? Size - 1 : *Pos + static_cast<size_t>(n);
}

void DotText(uint32_t Ip, char *Out, size_t Size)
{
    QN_SNPrintf(Out, Bound(Size), "%u.%u.%u.%u", Ip >> 24, (Ip >> 16) & 0xff, (Ip >> 8) & 0xff, Ip & 0xff);
}

} // namespace

int QN_GetIpv6AddrFromIpv6Pb(const ProtobufCBinaryData *Ipv6Pb, QN_IN6_ADDR *Ipv6Addr)
{
    if (Ipv6Pb == nullptr || Ipv6Addr == nullptr)
        return -EINVAL;
    if (Ipv6Pb->len == 0 || Ipv6Pb->data == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipv6 addr length is 0\n");
        return -EINVAL;
    }
    if (Ipv6Pb->len > sizeof(QN_IN6_ADDR)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipv6 addr protobuf is invalid\n");
        return -EINVAL;
    }
    memcpy(Ipv6Addr, Ipv6Pb->data, Ipv6Pb->len);
    return 0;
}

int QN_GetIpv6AddrAndMaskFromIpv6CidrPb(const Ipv6Cidr *Ipv6CidrPb, QN_IN6_ADDR *Ipv6Addr, uint8_t *Mask)
{
    if (Ipv6CidrPb == nullptr || Mask == nullptr)
        return -EINVAL;
    int ret = QN_GetIpv6AddrFromIpv6Pb(&Ipv6CidrPb->ipv6, Ipv6Addr);
    if (ret != 0)
        return ret;
    if (Ipv6CidrPb->ipv6mask > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ipv6 addr mask is overflow\n");
        return -EINVAL;
    }
    *Mask = static_cast<uint8_t>(Ipv6CidrPb->ipv6mask);
    return 0;
}

int QN_GetIpv6WithMaskByIpv6Type(const Ipv6Type *Ipv6TypePb, QN_IN6_ADDR *Ipv6Addr, uint8_t *Mask)
{
    if (Ipv6TypePb == nullptr || Mask == nullptr)
        return -EINVAL;
    if (Ipv6TypePb->has_ipv6) {
        *Mask = 128;
        return QN_GetIpv6AddrFromIpv6Pb(&Ipv6TypePb->ipv6, Ipv6Addr);
    }
    if (Ipv6TypePb->ipv6cidr != nullptr)
        return QN_GetIpv6AddrAndMaskFromIpv6CidrPb(Ipv6TypePb->ipv6cidr, Ipv6Addr, Mask);
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Invalid ip type\n");
    return -ENOENT;
}

int QN_GetIpv6RangeByIpv6Type(const Ipv6Type *Ipv6TypePb, QN_IN6_ADDR *LowerIpv6Addr, QN_IN6_ADDR *UpperIpv6Addr)
{
    if (Ipv6TypePb == nullptr || Ipv6TypePb->ipv6range == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipv6Type\n");
        return -EINVAL;
    }
    int ret = QN_GetIpv6AddrFromIpv6Pb(&Ipv6TypePb->ipv6range->ipv6begin, LowerIpv6Addr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipv6begin\n");
        return ret;
    }
    ret = QN_GetIpv6AddrFromIpv6Pb(&Ipv6TypePb->ipv6range->ipv6end, UpperIpv6Addr);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipv6end\n");
    return ret;
}

int QN_IpTypes2Cidr(const IpType *IpTypePtr, uint32_t *Ip, uint8_t *Mask)
{
    if (IpTypePtr == nullptr || Ip == nullptr || Mask == nullptr)
        return -EINVAL;
    if (IpTypePtr->has_ip) {
        *Ip = IpTypePtr->ip;
        *Mask = 32;
        return 0;
    }
    if (IpTypePtr->cidr != nullptr) {
        // A prefix length is 0 to 32; cut to 8 bits, 256 would read as /0 and match every address.
        if (IpTypePtr->cidr->mask > 32)
            return -EINVAL;
        *Ip = IpTypePtr->cidr->ip;
        *Mask = static_cast<uint8_t>(IpTypePtr->cidr->mask);
        return 0;
    }
    return -EINVAL;
}

int QN_IpTypes2Range(const IpType *IpTypePtr, uint32_t *LowerIp, uint32_t *UpperIp)
{
    if (IpTypePtr == nullptr || IpTypePtr->iprange == nullptr || LowerIp == nullptr || UpperIp == nullptr)
        return -EINVAL;
    const Range *r = IpTypePtr->iprange;
    // In 64 bits: a length of 0 or one that runs past the last address would wrap into a
    // reversed or tiny range.
    uint64_t upper = r->has_len ? static_cast<uint64_t>(r->begin) + r->len - 1U : r->begin;
    if (r->has_len && (r->len == 0 || upper > UINT32_MAX))
        return -EOVERFLOW;
    *LowerIp = r->begin;
    *UpperIp = static_cast<uint32_t>(upper);
    return 0;
}

int QN_GetIpMaskByIPtype(const IpType *IPTypePb, uint32_t *Ip, uint8_t *Mask)
{
    if (IPTypePb == nullptr || Ip == nullptr || Mask == nullptr)
        return -EINVAL;
    if (IPTypePb->has_ip) {
        *Ip = IPTypePb->ip;
        *Mask = 32;
        return 0;
    }
    if (IPTypePb->cidr != nullptr) {
        uint32_t m = IPTypePb->cidr->mask;
        // Masks outside 1..32 keep the address as it came.
        uint32_t bits = m >= 1 && m <= 32 ? ~0U << (32 - m) : ~0U;
        *Ip = IPTypePb->cidr->ip & bits;
        *Mask = static_cast<uint8_t>(m);
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ip type\n");
    return -EINVAL;
}

int QN_GetConfIpMaskFromIpCdir(const Cidr *IPv4Cidr, const Ipv6Cidr *IPv6Cidr, QN_CONF_IP_MASK *IpMask)
{
    if (IpMask == nullptr)
        return -EINVAL;
    if (IPv4Cidr == nullptr && IPv6Cidr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IPv4Cidr and IPv6Cidr is NULL\n");
        return -EINVAL;
    }
    if (IPv6Cidr != nullptr) {
        int ret = QN_GetIpv6AddrAndMaskFromIpv6CidrPb(IPv6Cidr, &IpMask->Ip6, &IpMask->Mask);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_GetIpv6AddrAndMaskFromIpv6CidrPb failed(ret = %d).\n", ret);
            return ret;
        }
        IpMask->IpType = QN_IN_ADDR_TYPE_IPV6;
        return 0;
    }
    if (IPv4Cidr->mask > 32)
        return -EINVAL;
    IpMask->IpType = QN_IN_ADDR_TYPE_IPV4;
    IpMask->Ip = IPv4Cidr->ip;
    IpMask->Mask = static_cast<uint8_t>(IPv4Cidr->mask);
    return 0;
}

int QN_IPNum2IPStr(uint32_t IP, uint32_t Mask, char *IPStr, size_t IPStrLen)
{
    if (IPStr == nullptr || Mask > 32)
        return -EINVAL;
    if (Mask == 0)
        DotText(IP, IPStr, IPStrLen);
    else
        QN_SNPrintf(IPStr, Bound(IPStrLen), "%u.%u.%u.%u/%u", IP >> 24, (IP >> 16) & 0xff, (IP >> 8) & 0xff, IP & 0xff,
                    Mask);
    return 0;
}

void QN_IPNum2DotIPStr(uint32_t IP, char *IPStr, size_t IPStrLen)
{
    if (IPStr != nullptr)
        DotText(IP, IPStr, IPStrLen);
}

int QN_IPNum2DotIPStrWithMask(uint32_t IP, uint8_t Mask, char *IPStr, size_t IPStrLen)
{
    if (IPStr == nullptr || Mask > 32)
        return -EINVAL;
    QN_SNPrintf(IPStr, Bound(IPStrLen), "%u.%u.%u.%u/%u", IP >> 24, (IP >> 16) & 0xff, (IP >> 8) & 0xff, IP & 0xff,
                Mask);
    return 0;
}

int QN_Ipv6AddrToStringWithMask(const QN_IN6_ADDR *Ipv6Addr, uint8_t Mask, char *Ipv6Str, size_t Ipv6Len)
{
    if (Ipv6Addr == nullptr || Ipv6Str == nullptr || Ipv6Len == 0)
        return -EINVAL;
    char addr[50];
    if (QN_SafeStrFormatIp6Addr(addr, sizeof(addr), Ipv6Addr) >= sizeof(addr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipv6 addr string is overflow\n");
        return -EOVERFLOW;
    }
    if (QN_SNPrintf(Ipv6Str, Bound(Ipv6Len), "%s/%u", addr, Mask) >= Ipv6Len) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipv6 addr with mask string is overflow\n");
        return -EOVERFLOW;
    }
    return 0;
}

int QN_IpMaskToStr(const QN_CONF_IP_MASK *IpMask, char *IpMaskStr, size_t IpMaskStrLen)
{
    if (IpMask == nullptr || IpMaskStr == nullptr)
        return -EINVAL;
    if (IpMask->IpType == QN_IN_ADDR_TYPE_IPV4)
        return QN_IPNum2IPStr(IpMask->Ip, IpMask->Mask, IpMaskStr, IpMaskStrLen);
    if (IpMask->IpType == QN_IN_ADDR_TYPE_IPV6)
        return QN_Ipv6AddrToStringWithMask(&IpMask->Ip6, IpMask->Mask, IpMaskStr, IpMaskStrLen);
    return 0;
}

int QN_GetIPStrByIPtype(const IpType *IPType, char *IPStr, size_t IPStrLen)
{
    if (IPType == nullptr || IPStr == nullptr)
        return -EINVAL;
    if (IPType->has_ip) {
        DotText(IPType->ip, IPStr, IPStrLen);
        return 0;
    }
    if (IPType->cidr != nullptr)
        return QN_IPNum2IPStr(IPType->cidr->ip, IPType->cidr->mask, IPStr, IPStrLen);
    return 0;
}

int QN_GetIPRangeStrByIPtype(const IpType *IPType, char *BeginIPStr, char *EndIPStr, size_t IPStrLen)
{
    if (IPType == nullptr || BeginIPStr == nullptr || EndIPStr == nullptr)
        return -EINVAL;
    const Range *r = IPType->iprange;
    if (r == nullptr)
        return 0;
    DotText(r->begin, BeginIPStr, IPStrLen);
    // The last address of the range, as every other range conversion here gives it.
    if (r->has_len && r->len != 0)
        DotText(r->begin + r->len - 1U, EndIPStr, IPStrLen);
    return 0;
}

int QN_IPNetmaskStr2CidrStr(const char *IP, const char *Netmask, char *CidrStr, size_t CidrStrLen)
{
    if (IP == nullptr || Netmask == nullptr || CidrStr == nullptr)
        return -EINVAL;
    uint32_t mask = 0;
    if (QN_SafeStrGetIp4Addr(Netmask, Bound(strlen(Netmask)), &mask) == nullptr)
        return -EINVAL;
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000U >> bits)) != 0)
        bits++;
    if (bits == 0)
        return -EINVAL;
    QN_SNPrintf(CidrStr, Bound(CidrStrLen), "%s/%d", IP, bits);
    return 0;
}

void QN_GetIPNumByIPStr(uint32_t *IP, uint8_t *Mask, const char *IPStr, size_t IPStrLen)
{
    if (IP == nullptr || Mask == nullptr || IPStr == nullptr)
        return;
    uint32_t ip = 0;
    const char *rest = QN_SafeStrGetIp4Addr(IPStr, Bound(IPStrLen), &ip);
    if (rest == nullptr)
        return;
    *IP = ip;
    const char *slash = strchr(IPStr, '/');
    if (slash != nullptr && static_cast<size_t>(slash - IPStr) < IPStrLen)
        *Mask = static_cast<uint8_t>(strtoul(slash + 1, nullptr, 10));
    else
        *Mask = ip == 0 ? 0 : 32;
}

void QN_GetIpv6AddrByIpv6Str(QN_IN6_ADDR *Ipv6, uint8_t *Mask, const char *Ipv6Str, size_t Ipv6StrLen)
{
    if (Ipv6 == nullptr || Mask == nullptr || Ipv6Str == nullptr)
        return;
    QN_IN6_ADDR addr;
    memset(&addr, 0, sizeof(addr));
    if (QN_SafeStrGetIp6Addr(Ipv6Str, Bound(Ipv6StrLen), &addr) == nullptr)
        return;
    *Ipv6 = addr;
    const char *slash = strchr(Ipv6Str, '/');
    static const QN_IN6_ADDR kZero = {};
    if (slash != nullptr && static_cast<size_t>(slash - Ipv6Str) < Ipv6StrLen)
        *Mask = static_cast<uint8_t>(strtoul(slash + 1, nullptr, 10));
    else
        *Mask = memcmp(&addr, &kZero, sizeof(addr)) == 0 ? 0 : 128;
}

void stringfyIpTypes(size_t n_ips, IpType **iptypes, char *stringIP, size_t totalIPLen)
{
    if (stringIP == nullptr || totalIPLen == 0)
        return;
    stringIP[0] = '\0';
    if (iptypes == nullptr)
        return;
    size_t pos = 0;
    char a[QN_IP4_ADDR_STR_LEN];
    char b[QN_IP4_ADDR_STR_LEN];
    for (size_t i = 0; i < n_ips; i++) {
        if (i >= kIpTypesMax) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "index %zd >= iplist max %d, break loop\n", i,
                         static_cast<int>(kIpTypesMax));
            break;
        }
        const IpType *t = iptypes[i];
        if (t == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get null iptype of index %zd\n", i);
            continue;
        }
        if (t->has_ip) {
            DotText(t->ip, a, sizeof(a));
            AppendText(stringIP, totalIPLen, &pos, "%s,", a);
        }
        if (t->cidr != nullptr) {
            DotText(t->cidr->ip, a, sizeof(a));
            AppendText(stringIP, totalIPLen, &pos, "%s/%u,", a, t->cidr->mask);
        }
        if (t->iprange != nullptr) {
            const Range *r = t->iprange;
            DotText(r->begin, a, sizeof(a));
            if (!r->has_len || r->len <= 1) {
                AppendText(stringIP, totalIPLen, &pos, "%s,", a);
            } else {
                DotText(r->begin + r->len - 1U, b, sizeof(b));
                AppendText(stringIP, totalIPLen, &pos, "%s-%s,", a, b);
            }
        }
    }
}

void stringfyPorts(size_t n_ports, Range **ports, char *stringPort, size_t totalPortLen)
{
    if (stringPort == nullptr || totalPortLen == 0)
        return;
    stringPort[0] = '\0';
    if (ports == nullptr)
        return;
    size_t pos = 0;
    bool first = true;
    for (size_t i = 0; i < n_ports; i++) {
        const Range *r = ports[i];
        if (r == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "ports[%zd] == NULL, continue\n", i);
            continue;
        }
        const char *sep = first ? "" : ",";
        first = false;
        if (!r->has_len || r->len <= 1)
            AppendText(stringPort, totalPortLen, &pos, "%s%u", sep, r->begin);
        else
            AppendText(stringPort, totalPortLen, &pos, "%s%u-%u", sep, r->begin, r->begin + r->len - 1U);
    }
}

void QN_ConvertKeyStrToHex(const char *KeyStr, uint32_t KeyLen, uint8_t *KeyHex)
{
    if (KeyStr == nullptr || KeyHex == nullptr)
        return;
    size_t avail = strlen(KeyStr);
    for (uint32_t i = 0; i < KeyLen && 2 * static_cast<size_t>(i) < avail; i++) {
        char pair[3] = {KeyStr[2 * i], 2 * static_cast<size_t>(i) + 1 < avail ? KeyStr[2 * i + 1] : '\0', '\0'};
        if (!isxdigit(static_cast<unsigned char>(pair[0])))
            continue;
        KeyHex[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
}
