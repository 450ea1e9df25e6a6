#include "tessel/common/qn_safe_str.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

bool IsSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

const char *SkipSpace(const char *s)
{
    while (*s != '\0' && IsSpace(*s))
        s++;
    return s;
}

// Ends the cut text Text (Len bytes before its terminator) before a character that the cut
// split, clearing the bytes it drops so that nothing of the character stays behind.
void EndCutText(char *Text, size_t Len)
{
    const size_t keep = QN_Utf8CutLen(Text, Len);
    memset(Text + keep, 0, Len - keep);
}

} // namespace

size_t QN_Utf8CutLen(const char *Text, size_t Len)
{
    if (Text == nullptr)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(Text);
    size_t lead = Len;
    while (lead > 0 && Len - lead < 3 && (p[lead - 1] & 0xC0) == 0x80)
        lead--;
    if (lead == 0)
        return Len;
    const unsigned char c = p[lead - 1];
    const size_t need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : 0;
    const size_t have = Len - lead;
    return need > have ? lead - 1 : Len;
}

int QN_Utf8PrintLen(const char *Text, size_t Max)
{
    if (Text == nullptr)
        return 0;
    const size_t bound = Max < INT32_MAX ? Max : INT32_MAX;
    const size_t len = strnlen(Text, bound);
    return static_cast<int>(len < bound ? len : QN_Utf8CutLen(Text, len));
}

uint32_t QN_SafeStrCopy(char *OutStr, uint32_t CharCnt, const char *SrcStr)
{
    if (CharCnt == 0)
        return 0;
    size_t len = strnlen(SrcStr, CharCnt);
    if (len >= CharCnt) {
        memcpy(OutStr, SrcStr, CharCnt - 1);
        OutStr[CharCnt - 1] = '\0';
        EndCutText(OutStr, CharCnt - 1);
        return CharCnt;
    }
    memcpy(OutStr, SrcStr, len + 1);
    return static_cast<uint32_t>(len);
}

uint32_t QN_SafeStrCat(char *DstStr, uint32_t CharCnt, const char *SrcStr)
{
    if (CharCnt == 0)
        return 0;
    size_t dlen = strnlen(DstStr, CharCnt);
    if (dlen >= CharCnt) {
        DstStr[CharCnt - 1] = '\0';
        return CharCnt;
    }
    uint32_t copied = QN_SafeStrCopy(DstStr + dlen, static_cast<uint32_t>(CharCnt - dlen), SrcStr);
    if (copied == CharCnt - dlen)
        return CharCnt;
    return static_cast<uint32_t>(dlen + copied);
}

int QN_SafeStrCmp(const char *Str1, const char *Str2, uint32_t CharCnt)
{
    return strncmp(Str1, Str2, CharCnt);
}

int QN_SafeStrCaseCmp(const char *Str1, const char *Str2, uint32_t CharCnt)
{
    return strncasecmp(Str1, Str2, CharCnt);
}

char *QN_SafeStrFindStrInRange(const char *Start, const char *End, const char *Str, uint32_t CharCnt)
{
    if (Start == nullptr || End == nullptr || Str == nullptr || End < Start)
        return nullptr;
    if (CharCnt == 0)
        return const_cast<char *>(Start);
    if (static_cast<size_t>(End - Start) < CharCnt)
        return nullptr;
    for (const char *p = Start; p + CharCnt <= End; p++) {
        uint32_t i = 0;
        for (; i < CharCnt; i++) {
            if (tolower(static_cast<unsigned char>(p[i])) != tolower(static_cast<unsigned char>(Str[i])))
                break;
            if (Str[i] == '\0') {
                i = CharCnt; // both texts end here
                break;
            }
        }
        if (i == CharCnt)
            return const_cast<char *>(p);
    }
    return nullptr;
}

char *QN_StrStr(const char *Haystack, const char *Needle)
{
    if (Haystack == nullptr || Needle == nullptr || Haystack[0] == '\0')
        return nullptr;
    return const_cast<char *>(strstr(Haystack, Needle));
}

char *QN_StrCaseStr(const char *Haystack, const char *Needle)
{
    if (Haystack == nullptr || Needle == nullptr || Haystack[0] == '\0')
        return nullptr;
    return const_cast<char *>(strcasestr(Haystack, Needle));
}

uint32_t QN_VSNPrintf(char *OutStr, uint32_t CharCnt, const char *Format, va_list Args)
{
    if (CharCnt == 0)
        return 0;
    int n = vsnprintf(OutStr, CharCnt, Format, Args);
    if (n < 0 || static_cast<uint32_t>(n) >= CharCnt) {
        OutStr[CharCnt - 1] = '\0';
        if (n >= 0)
            EndCutText(OutStr, CharCnt - 1);
        return CharCnt;
    }
    return static_cast<uint32_t>(n);
}

uint32_t QN_SNPrintf(char *OutStr, uint32_t CharCnt, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    uint32_t n = QN_VSNPrintf(OutStr, CharCnt, Format, ap);
    va_end(ap);
    return n;
}

char *QN_SEPrintf(char *OutStr, char *EndPtr, const char *Format, ...)
{
    if (OutStr == nullptr || EndPtr == nullptr || OutStr >= EndPtr)
        return OutStr;
    size_t room = static_cast<size_t>(EndPtr - OutStr);
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(OutStr, room, Format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        EndPtr[-1] = '\0';
        // The end stays at the bound, so that later appends are cut too instead of filling the
        // bytes the split character left.
        if (n >= 0)
            EndCutText(OutStr, room - 1);
        return EndPtr - 1;
    }
    return OutStr + n;
}

char *QN_VSEPrintf(char *OutStr, QN_TEXT_END &End, const char *Format, va_list Args)
{
    if (OutStr == nullptr || End.End == nullptr || OutStr >= End.End) {
        va_list copy;
        va_copy(copy, Args);
        if (vsnprintf(nullptr, 0, Format, copy) != 0)
            End.Cut = true;
        va_end(copy);
        return OutStr;
    }
    size_t room = static_cast<size_t>(End.End - OutStr);
    int n = vsnprintf(OutStr, room, Format, Args);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        End.End[-1] = '\0';
        if (n >= 0)
            EndCutText(OutStr, room - 1);
        End.Cut = true;
        return End.End - 1;
    }
    return OutStr + n;
}

void QN_TextMarkCut(char *Buf, size_t Size)
{
    if (Buf == nullptr || Size < 4)
        return;
    size_t len = strnlen(Buf, Size - 1);
    if (len + 3 >= Size)
        len = QN_Utf8CutLen(Buf, Size - 4);
    memcpy(Buf + len, "...", 4);
}

char *QN_SEPrintf(char *OutStr, QN_TEXT_END &End, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    char *p = QN_VSEPrintf(OutStr, End, Format, ap);
    va_end(ap);
    return p;
}

char *QN_SafeStrGetStr(const char *SrcStr, char *OutStr, uint32_t CharCnt)
{
    if (CharCnt > 0)
        OutStr[0] = '\0';
    if (SrcStr == nullptr)
        return nullptr;
    const char *p = SkipSpace(SrcStr);
    if (*p == '\0')
        return nullptr;
    uint32_t n = 0;
    while (*p != '\0' && !IsSpace(*p) && n < CharCnt)
        OutStr[n++] = *p++;
    p = SkipSpace(p);
    if (n >= CharCnt) {
        if (CharCnt > 0)
            OutStr[CharCnt - 1] = '\0';
        return nullptr;
    }
    OutStr[n] = '\0';
    return const_cast<char *>(p);
}

namespace {

template <typename Out, typename Conv>
char *GetNumber(const char *SrcStr, Out *Value, Conv Convert)
{
    if (Value != nullptr)
        *Value = 0;
    if (SrcStr == nullptr)
        return nullptr;
    const char *p = SkipSpace(SrcStr);
    char *end = nullptr;
    auto v = Convert(p, &end);
    if (end == nullptr || end == p)
        return nullptr;
    if (Value != nullptr)
        *Value = static_cast<Out>(v); // the 32-bit forms keep the low 32 bits
    return const_cast<char *>(SkipSpace(end));
}

} // namespace

char *QN_SafeStrGetU32(const char *SrcStr, int Radix, uint32_t *Value)
{
    return GetNumber(SrcStr, Value, [Radix](const char *p, char **end) { return strtoul(p, end, Radix); });
}

char *QN_SafeStrGetI32(const char *SrcStr, int Radix, int32_t *Value)
{
    return GetNumber(SrcStr, Value, [Radix](const char *p, char **end) { return strtol(p, end, Radix); });
}

char *QN_SafeStrGetU64(const char *SrcStr, int Radix, uint64_t *Value)
{
    return GetNumber(SrcStr, Value, [Radix](const char *p, char **end) { return strtoull(p, end, Radix); });
}

char *QN_SafeStrGetI64(const char *SrcStr, int Radix, int64_t *Value)
{
    return GetNumber(SrcStr, Value, [Radix](const char *p, char **end) { return strtoll(p, end, Radix); });
}

BOOL QN_StrSpecKeyValueParse(char **TextPos, char **Key, char **Value, uint32_t *KeyLen, uint32_t *ValueLen)
{
    *Key = nullptr;
    *Value = nullptr;
    *KeyLen = 0;
    *ValueLen = 0;
    if (TextPos == nullptr || *TextPos == nullptr)
        return FALSE;
    char *p = *TextPos;
    while (*p != '\0' && strchr(", \t\r\n", *p) != nullptr)
        p++;
    if (*p == '\0') {
        *TextPos = p;
        return FALSE;
    }

    char *key = p;
    while (*p != '\0' && strchr(":=( \t\r\n", *p) == nullptr)
        p++;
    char sep = *p;
    size_t keyLen = static_cast<size_t>(p - key);
    if (sep != '\0') {
        *p = '\0';
        p++;
    }
    *Key = key;
    *KeyLen = static_cast<uint32_t>(keyLen);

    const char *valueEnds;
    if (sep == '(')
        valueEnds = ")";
    else if (sep == ':' || sep == '=')
        valueEnds = " ,\t\r\n"; // a comma also separates pairs
    else {
        *Value = key + keyLen; // bare key: empty value at the key's end
        *TextPos = p;
        return TRUE;
    }

    char *value = p;
    while (*p != '\0' && strchr(valueEnds, *p) == nullptr)
        p++;
    *Value = value;
    *ValueLen = static_cast<uint32_t>(p - value);
    if (*p != '\0') {
        *p = '\0';
        p++;
    }
    *TextPos = p;
    return TRUE;
}

void QN_StringGetSize(uint64_t Size, QN_STRING_SIZE_UNITS Units, char *Buf, uint32_t BufSize)
{
    static const char *const kUnits10[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char *const kUnits2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    const char *const *names = Units == QN_STRING_SIZE_UNITS_2 ? kUnits2 : kUnits10;
    const uint64_t divisor = Units == QN_STRING_SIZE_UNITS_2 ? 1024 : 1000;
    const size_t nameCount = QN_ARRAY_SIZE(kUnits10);

    uint64_t quotient = Size;
    uint64_t remainder = 0;
    size_t unit = 0;
    while (quotient >= divisor && unit + 1 < nameCount) {
        remainder = quotient % divisor;
        quotient /= divisor;
        unit++;
    }

    // Up to three significant digits in all: 1.50KiB, 12.5KiB, 123KiB.
    int digits = 0;
    for (uint64_t scaled = quotient * 10; digits < 2 && scaled < 1000; scaled *= 10)
        digits++;

    char fraction[8] = "";
    if (digits > 0 && remainder != 0) {
        snprintf(fraction, sizeof(fraction), ".%03llu", static_cast<unsigned long long>(remainder * 1000 / divisor));
        fraction[1 + digits] = '\0';
    }
    QN_SNPrintf(Buf, BufSize, "%llu%s%s", static_cast<unsigned long long>(quotient), fraction, names[unit]);
}
