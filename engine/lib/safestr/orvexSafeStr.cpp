#include "engine/lib/safestr/orvexSafeStr.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

inline bool Blank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}
inline bool Digit(char c)
{
    return c >= '0' && c <= '9';
}

const char *SkipBlanks(const char *p)
{
    while (*p && Blank(*p))
        ++p;
    return p;
}

} // namespace

uint32_t ORV_SafeStrCopy(char *OutStr, uint32_t CharCnt, const char *SrcStr)
{
    if (CharCnt == 0)
        return 0;
    uint32_t i = 0;
    for (; i < CharCnt - 1 && SrcStr[i]; ++i)
        OutStr[i] = SrcStr[i];
    OutStr[i] = '\0';
    return SrcStr[i] ? CharCnt : i;
}

uint32_t ORV_SafeStrCat(char *DstStr, uint32_t CharCnt, const char *SrcStr)
{
    if (CharCnt == 0)
        return 0;
    uint32_t len = 0;
    while (len < CharCnt && DstStr[len])
        ++len;
    if (len == CharCnt) { // no terminator within the buffer
        DstStr[CharCnt - 1] = '\0';
        return CharCnt;
    }
    const uint32_t n = ORV_SafeStrCopy(DstStr + len, CharCnt - len, SrcStr);
    return n == CharCnt - len ? CharCnt : len + n;
}

int ORV_SafeStrCmp(const char *Str1, const char *Str2, uint32_t CharCnt)
{
    return strncmp(Str1, Str2, CharCnt);
}

int ORV_SafeStrCaseCmp(const char *Str1, const char *Str2, uint32_t CharCnt)
{
    return strncasecmp(Str1, Str2, CharCnt);
}

uint32_t ORV_SNPrintf(char *OutStr, uint32_t CharCnt, const char *Format, ...)
{
    if (CharCnt == 0)
        return 0;
    va_list ap;
    va_start(ap, Format);
    const int n = vsnprintf(OutStr, CharCnt, Format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<uint32_t>(n) < CharCnt)
        return static_cast<uint32_t>(n);
    OutStr[CharCnt - 1] = '\0';
    return CharCnt - 1;
}

char *ORV_SEPrintf(char *OutStr, char *EndPtr, const char *Format, ...)
{
    if (OutStr >= EndPtr)
        return OutStr;
    const size_t room = static_cast<size_t>(EndPtr - OutStr);
    va_list ap;
    va_start(ap, Format);
    const int n = vsnprintf(OutStr, room, Format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < room)
        return OutStr + n;
    EndPtr[-1] = '\0';
    return EndPtr - 1;
}

const char *ORV_SafeStrGetStr(const char *SrcStr, char *OutStr, uint32_t CharCnt)
{
    const char *p = SrcStr ? SkipBlanks(SrcStr) : nullptr;
    if (!p || !*p) {
        if (CharCnt > 0)
            OutStr[0] = '\0';
        return nullptr;
    }
    if (CharCnt == 0)
        return nullptr;
    uint32_t n = 0;
    while (*p && !Blank(*p)) {
        if (n == CharCnt - 1) { // no room for the terminator: the token is cut and refused
            OutStr[n] = '\0';
            return nullptr;
        }
        OutStr[n++] = *p++;
    }
    OutStr[n] = '\0';
    return SkipBlanks(p);
}

const char *ORV_SafeStrGetU32(const char *SrcStr, int Radix, uint32_t *OutU32)
{
    *OutU32 = 0;
    if (!SrcStr)
        return nullptr;
    const char *p = SkipBlanks(SrcStr);
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(p, &end, Radix);
    if (end == p || errno == ERANGE || v > UINT32_MAX)
        return nullptr; // no digits, or a number (a negative one too) that 32 bits cannot hold
    *OutU32 = static_cast<uint32_t>(v);
    return SkipBlanks(end);
}

const char *ORV_SafeStrGetI32(const char *SrcStr, int Radix, int32_t *OutI32)
{
    *OutI32 = 0;
    if (!SrcStr)
        return nullptr;
    const char *p = SkipBlanks(SrcStr);
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(p, &end, Radix);
    if (end == p || errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
        return nullptr;
    *OutI32 = static_cast<int32_t>(v);
    return SkipBlanks(end);
}

const char *ORV_SafeStrGetIp4Addr(const char *SrcStr, uint32_t CharCnt, uint32_t *OutIp4Addr)
{
    *OutIp4Addr = 0;
    if (!SrcStr || CharCnt < 7)
        return nullptr;
    const char *p = SrcStr, *end = SrcStr + CharCnt;
    while (end - p >= 7 && Blank(*p))
        ++p;
    if (end - p < 7)
        return nullptr;
    uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.')
                return nullptr;
            ++p;
        }
        if (p == end || !Digit(*p))
            return nullptr;
        uint32_t v = 0;
        while (p < end && Digit(*p)) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (v >= 256)
                return nullptr;
            ++p;
        }
        addr = (addr << 8) | v;
    }
    while (p < end && Blank(*p))
        ++p;
    *OutIp4Addr = addr;
    return p;
}

const char *ORV_SafeStrGetPort(const char *SrcStr, uint32_t CharCnt, uint16_t *OutPort)
{
    *OutPort = 0;
    if (!SrcStr || CharCnt == 0)
        return nullptr;
    const char *p = SrcStr, *end = SrcStr + CharCnt;
    while (p < end && Blank(*p))
        ++p;
    if (p == end || !Digit(*p))
        return nullptr;
    uint32_t v = 0;
    while (p < end && Digit(*p)) {
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > 65535)
            return nullptr;
        ++p;
    }
    while (p < end && Blank(*p))
        ++p;
    *OutPort = static_cast<uint16_t>(v);
    return p;
}
