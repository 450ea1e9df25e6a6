#include "tessel/common/addr_text.h"

#include <ctype.h>
#include <string.h>

#include "tessel/common/qn_safe_str.h"

int _QN_SafeStrHexDigitValue(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

namespace {

bool IsSpace(char C)
{
    return isspace((unsigned char)C) != 0;
}

bool IsDigit(char C)
{
    return C >= '0' && C <= '9';
}

const char *SkipSpace(const char *P, const char *End)
{
    while (P < End && IsSpace(*P))
        P++;
    return P;
}

// Decimal digits (at least one) up to Limit; the position after them or nullptr.
const char *ReadDecimal(const char *P, const char *End, uint32_t Limit, uint32_t *Value)
{
    uint32_t v = 0;
    const char *start = P;
    while (P < End && IsDigit(*P)) {
        v = v * 10 + (uint32_t)(*P - '0');
        if (v > Limit)
            return nullptr;
        P++;
    }
    if (P == start)
        return nullptr;
    *Value = v;
    return P;
}

char *Rest(const char *P)
{
    return const_cast<char *>(P);
}

void StoreBe32(uint8_t *Out, uint32_t HostValue)
{
    Out[0] = (uint8_t)(HostValue >> 24);
    Out[1] = (uint8_t)(HostValue >> 16);
    Out[2] = (uint8_t)(HostValue >> 8);
    Out[3] = (uint8_t)HostValue;
}

} // namespace

char *QN_SafeStrGetIp4Addr(const char *SrcStr, uint32_t CharCnt, uint32_t *Ip4Addr)
{
    *Ip4Addr = 0;
    if (SrcStr == nullptr || CharCnt < 7)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    const char *p = SrcStr;
    while (end - p >= 7 && IsSpace(*p))
        p++;
    if (end - p < 7)
        return nullptr;
    uint32_t addr = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (p >= end || *p != '.')
                return nullptr;
            p++;
        }
        uint32_t v;
        p = ReadDecimal(p, end, 255, &v);
        if (p == nullptr)
            return nullptr;
        addr = addr << 8 | v;
    }
    *Ip4Addr = addr;
    return Rest(SkipSpace(p, end));
}

char *QN_SafeStrGetPort(const char *SrcStr, uint32_t CharCnt, uint16_t *Port)
{
    *Port = 0;
    if (SrcStr == nullptr)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    uint32_t v;
    const char *p = ReadDecimal(SkipSpace(SrcStr, end), end, 65535, &v);
    if (p == nullptr)
        return nullptr;
    *Port = (uint16_t)v;
    return Rest(SkipSpace(p, end));
}

char *QN_SafeStrGetMask(const char *SrcStr, uint32_t CharCnt, uint8_t *Mask)
{
    *Mask = 0;
    if (SrcStr == nullptr)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    uint32_t v;
    const char *p = ReadDecimal(SkipSpace(SrcStr, end), end, 32, &v);
    if (p == nullptr)
        return nullptr;
    *Mask = (uint8_t)v;
    return Rest(SkipSpace(p, end));
}

char *QN_SafeStrGetIp4AddrPort(const char *SrcStr, uint32_t CharCnt, char Delimiter, uint32_t *Ip4Addr, uint16_t *Port)
{
    *Ip4Addr = 0;
    *Port = 0;
    if (SrcStr == nullptr || CharCnt < 9)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    uint32_t addr;
    const char *p = QN_SafeStrGetIp4Addr(SrcStr, CharCnt, &addr);
    if (p == nullptr)
        return nullptr;
    if (Delimiter != 0) {
        if (p >= end || *p != Delimiter)
            return nullptr;
        p++;
    }
    uint16_t port = 0;
    if (p < end) {
        p = QN_SafeStrGetPort(p, (uint32_t)(end - p), &port);
        if (p == nullptr)
            return nullptr;
    }
    *Ip4Addr = addr;
    *Port = port;
    return Rest(p);
}

char *QN_SafeStrGetIp4AddrMask(const char *SrcStr, uint32_t CharCnt, uint32_t *Ip4Addr, uint8_t *Mask)
{
    *Ip4Addr = 0;
    if (SrcStr == nullptr || CharCnt < 9)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    uint32_t addr;
    const char *p = QN_SafeStrGetIp4Addr(SrcStr, CharCnt, &addr);
    if (p == nullptr)
        return nullptr;
    uint8_t mask = 32;
    if (p < end && *p == '/') {
        p = QN_SafeStrGetMask(p + 1, (uint32_t)(end - p - 1), &mask);
        if (p == nullptr)
            return nullptr;
    }
    *Ip4Addr = addr;
    *Mask = mask;
    return Rest(p);
}

char *QN_SafeStrGetIp6Addr(const char *SrcStr, uint32_t CharCnt, QN_IN6_ADDR *Ip6Addr)
{
    if (SrcStr == nullptr)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    const char *p = SkipSpace(SrcStr, end);
    uint8_t tmp[16] = {0};
    int tp = 0;      // bytes written
    int colonp = -1; // where the "::" stands
    if (p < end && *p == ':') {
        if (p + 1 >= end || p[1] != ':')
            return nullptr;
        p++;
    }
    const char *curtok = p;
    bool sawDigit = false;
    int digits = 0;
    uint32_t val = 0;
    bool sawIpv4 = false;
    while (p < end) {
        char c = *p;
        int hex = _QN_SafeStrHexDigitValue(c);
        if (hex >= 0) {
            if (++digits > 4)
                return nullptr;
            val = val << 4 | (uint32_t)hex;
            sawDigit = true;
            p++;
            continue;
        }
        if (c == ':') {
            curtok = p + 1;
            if (!sawDigit) {
                if (colonp >= 0)
                    return nullptr; // a second "::"
                colonp = tp;
                p++;
                continue;
            }
            if (p + 1 >= end)
                return nullptr; // a single ':' ends the counted text
            if (tp + 2 > 16)
                return nullptr;
            tmp[tp++] = (uint8_t)(val >> 8);
            tmp[tp++] = (uint8_t)val;
            sawDigit = false;
            digits = 0;
            val = 0;
            p++;
            continue;
        }
        if (c == '.' && tp + 4 <= 16) {
            uint32_t v4;
            const char *r = QN_SafeStrGetIp4Addr(curtok, (uint32_t)(end - curtok), &v4);
            if (r != nullptr) {
                StoreBe32(tmp + tp, v4);
                tp += 4;
                sawDigit = false;
                sawIpv4 = true;
                p = r;
            }
        }
        break;
    }
    if (sawDigit) {
        if (tp + 2 > 16)
            return nullptr;
        tmp[tp++] = (uint8_t)(val >> 8);
        tmp[tp++] = (uint8_t)val;
    }
    if (colonp >= 0) {
        if (tp == 16)
            return nullptr; // "::" would stand for no group at all
        int n = tp - colonp;
        memmove(tmp + 16 - n, tmp + colonp, (size_t)n);
        memset(tmp + colonp, 0, (size_t)(16 - n - colonp));
        tp = 16;
    }
    if (tp != 16)
        return nullptr;
    memcpy(Ip6Addr, tmp, 16);
    // The embedded IPv4 reader already skipped the whitespace after it.
    return Rest(sawIpv4 ? p : SkipSpace(p, end));
}

char *QN_SafeStrGetIp6AddrPrefix(const char *SrcStr, uint32_t CharCnt, QN_IN6_ADDR *Ip6Addr, uint32_t *Prefix)
{
    if (SrcStr == nullptr || CharCnt < 6) {
        memset(Ip6Addr, 0, sizeof(*Ip6Addr));
        *Prefix = 0;
        return nullptr;
    }
    const char *end = SrcStr + CharCnt;
    QN_IN6_ADDR addr;
    const char *p = QN_SafeStrGetIp6Addr(SrcStr, CharCnt, &addr);
    if (p == nullptr)
        return nullptr;
    uint32_t prefix = 128;
    if (p < end && *p == '/') {
        // The number reader works on terminated text: give it the counted rest only.
        char num[32];
        size_t n = (size_t)(end - p - 1);
        if (n >= sizeof(num))
            n = sizeof(num) - 1;
        memcpy(num, p + 1, n);
        num[n] = '\0';
        const char *r = QN_SafeStrGetU32(num, 0, &prefix);
        if (r == nullptr || prefix < 1 || prefix > 128)
            return nullptr;
        p = p + 1 + (r - num);
    }
    *Ip6Addr = addr;
    *Prefix = prefix;
    return Rest(p);
}

char *QN_SafeStrGetIpAddr(const char *SrcStr, uint32_t CharCnt, QN_IN_ADDR_TYPE AddrType, void *Addr)
{
    if (AddrType == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t host;
        char *rest = QN_SafeStrGetIp4Addr(SrcStr, CharCnt, &host);
        if (rest != nullptr)
            StoreBe32((uint8_t *)Addr, host);
        return rest;
    }
    if (AddrType == QN_IN_ADDR_TYPE_IPV6) {
        QN_IN6_ADDR a;
        char *rest = QN_SafeStrGetIp6Addr(SrcStr, CharCnt, &a);
        if (rest != nullptr)
            memcpy(Addr, &a, 16);
        return rest;
    }
    return nullptr;
}

BOOL QN_SafeStrGetIpTypeAddr(const char *IpStr, uint32_t IpStrLen, QN_IP_TYPE_ADDR *IpTypeAddr)
{
    memset(IpTypeAddr, 0, sizeof(*IpTypeAddr));
    if (IpStr == nullptr)
        return FALSE;
    QN_IN_ADDR_TYPE type = QN_IN_ADDR_TYPE_IPV4;
    for (uint32_t i = 0; i < IpStrLen && IpStr[i] != '\0'; i++) {
        if (IpStr[i] == ':') {
            type = QN_IN_ADDR_TYPE_IPV6;
            break;
        }
    }
    QN_INET_ADDR addr;
    memset(&addr, 0, sizeof(addr));
    QN_SafeStrGetIpAddr(IpStr, IpStrLen, type, &addr);
    if (QN_IsInetAddrZero(&addr))
        return FALSE;
    IpTypeAddr->AddrType = type;
    IpTypeAddr->Addr = addr;
    return TRUE;
}

char *QN_SafeStrGetEthAddr(const char *SrcStr, uint32_t CharCnt, QN_ETH_ADDR *EthAddr)
{
    if (SrcStr == nullptr || CharCnt < 17)
        return nullptr;
    const char *end = SrcStr + CharCnt;
    const char *p = SkipSpace(SrcStr, end);
    uint8_t mac[6];
    int group = 0, digits = 0;
    uint32_t val = 0;
    for (; p < end; p++) {
        int hex = _QN_SafeStrHexDigitValue(*p);
        if (hex >= 0) {
            if (++digits > 2)
                return nullptr;
            val = val << 4 | (uint32_t)hex;
        } else if (*p == ':') {
            if (group >= 5)
                return nullptr; // a seventh group
            mac[group++] = (uint8_t)val;
            digits = 0;
            val = 0;
        } else {
            break;
        }
    }
    if (group != 5 || digits != 2)
        return nullptr;
    mac[5] = (uint8_t)val;
    memcpy(EthAddr->Addr, mac, 6);
    return Rest(SkipSpace(p, end));
}

uint32_t QN_SafeStrFormatIp4Addr(char *OutStr, uint32_t CharCnt, QN_IN_ADDR Addr)
{
    uint8_t b[4];
    memcpy(b, &Addr.S4Addr, 4);
    return QN_SNPrintf(OutStr, CharCnt, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

uint32_t QN_SafeStrFormatIp6Addr(char *OutStr, uint32_t CharCnt, const QN_IN6_ADDR *Addr)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(Addr);
    uint16_t words[8];
    for (int i = 0; i < 8; i++)
        words[i] = (uint16_t)(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    // The longest run of zero groups (the first of equal ones), if at least two long.
    int bestBase = -1, bestLen = 0, curBase = -1, curLen = 0;
    for (int i = 0; i <= 8; i++) {
        if (i < 8 && words[i] == 0) {
            if (curBase < 0) {
                curBase = i;
                curLen = 0;
            }
            curLen++;
        } else if (curBase >= 0) {
            if (curLen > bestLen) {
                bestBase = curBase;
                bestLen = curLen;
            }
            curBase = -1;
        }
    }
    if (bestLen < 2)
        bestBase = -1;

    char text[QN_IP6_ADDR_STR_LEN];
    char *tp = text;
    char *te = text + sizeof(text);
    for (int i = 0; i < 8; i++) {
        if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
            if (i == bestBase)
                *tp++ = ':';
            continue;
        }
        if (i != 0)
            *tp++ = ':';
        if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
            tp = QN_SEPrintf(tp, te, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
            break;
        }
        tp = QN_SEPrintf(tp, te, "%x", words[i]);
    }
    if (bestBase >= 0 && bestBase + bestLen == 8)
        *tp++ = ':';
    *tp = '\0';
    return QN_SNPrintf(OutStr, CharCnt, "%s", text);
}

uint32_t QN_SafeStrFormatIpAddr(char *OutStr, uint32_t CharCnt, QN_IN_ADDR_TYPE AddrType, const void *Addr)
{
    if (AddrType == QN_IN_ADDR_TYPE_IPV4) {
        QN_IN_ADDR a;
        memcpy(&a, Addr, sizeof(a));
        return QN_SafeStrFormatIp4Addr(OutStr, CharCnt, a);
    }
    if (AddrType == QN_IN_ADDR_TYPE_IPV6)
        return QN_SafeStrFormatIp6Addr(OutStr, CharCnt, (const QN_IN6_ADDR *)Addr);
    return 0;
}

char *QN_SafeStrFormatIpTypeAddr(char *Buffer, uint32_t BufferSize, const QN_IP_TYPE_ADDR *IpTypeAddr)
{
    if (IpTypeAddr->AddrType == QN_IN_ADDR_TYPE_IPV4)
        QN_SafeStrFormatIp4Addr(Buffer, BufferSize, IpTypeAddr->Addr.In);
    else
        QN_SafeStrFormatIp6Addr(Buffer, BufferSize, &IpTypeAddr->Addr.In6);
    return Buffer;
}
