// Bounded text operations. Copy, append and formatting never write past their bound, always
// terminate what they write, and report a cut by returning the bound itself. A cut falls before
// a UTF-8 character that it would split (names and labels from the controller or the user reach
// logs, dumps and reports through these), so a cut text may end up to 3 bytes short of its
// bound; bytes that are not UTF-8 are cut where they fall. Parsers return the
// position just after what they consumed (trailing whitespace included), or nullptr when the
// text does not hold what was asked for. None of them allocates.
#ifndef QN_SAFE_STR_H
#define QN_SAFE_STR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

typedef enum {
    QN_STRING_SIZE_UNITS_10 = 0, // powers of 1000: B, KB, MB, ...
    QN_STRING_SIZE_UNITS_2 = 1,  // powers of 1024: B, KiB, MiB, ...
} QN_STRING_SIZE_UNITS;

// The first Len bytes of Text less an incomplete UTF-8 sequence at their end (at most 3 bytes):
// where a text was cut by bytes, it then ends before the character that the cut split.
size_t QN_Utf8CutLen(const char *Text, size_t Len);
// The bytes of Text to show within Max (for "%.*s" or a bounded copy): strnlen(Text, Max), less
// a character that Max splits when the text reaches it.
int QN_Utf8PrintLen(const char *Text, size_t Max);

// Characters copied; CharCnt when the source did not fit (the copy is cut); 0 for CharCnt 0.
uint32_t QN_SafeStrCopy(char *OutStr, uint32_t CharCnt, const char *SrcStr);
// The new length; CharCnt when cut or when DstStr held no terminator within CharCnt.
uint32_t QN_SafeStrCat(char *DstStr, uint32_t CharCnt, const char *SrcStr);
int QN_SafeStrCmp(const char *Str1, const char *Str2, uint32_t CharCnt);
int QN_SafeStrCaseCmp(const char *Str1, const char *Str2, uint32_t CharCnt);
// First position in [Start, End) where Str matches case-insensitively over CharCnt characters.
char *QN_SafeStrFindStrInRange(const char *Start, const char *End, const char *Str, uint32_t CharCnt);
char *QN_StrStr(const char *Haystack, const char *Needle);
char *QN_StrCaseStr(const char *Haystack, const char *Needle);

// The value of one hexadecimal digit (either case), or -1.
int _QN_SafeStrHexDigitValue(char C);
// Characters written; CharCnt when cut or when formatting failed.
uint32_t QN_SNPrintf(char *OutStr, uint32_t CharCnt, const char *Format, ...) __attribute__((format(printf, 3, 4)));
uint32_t QN_VSNPrintf(char *OutStr, uint32_t CharCnt, const char *Format, va_list Args)
    __attribute__((format(printf, 3, 0)));
// Appends at OutStr and returns the new end of the text (its terminator); EndPtr - 1 when cut.
char *QN_SEPrintf(char *OutStr, char *EndPtr, const char *Format, ...) __attribute__((format(printf, 3, 4)));

// The end of a fixed buffer that a text is built into by appends, and whether any append was
// cut. A builder that must say when its text was cut appends through this: the end position
// alone cannot tell a cut text from one that fills the buffer to its last byte, nor from a cut
// that falls right after a line end.
struct QN_TEXT_END {
    char *End;
    bool Cut;
};
static inline QN_TEXT_END QN_TextEnd(char *Buf, size_t Size)
{
    return QN_TEXT_END{Buf + Size, false};
}
// QN_SEPrintf into [OutStr, End.End) that also sets End.Cut (it never clears it) when the text
// did not fit, when formatting failed, or when a text that is not empty found no room at all.
char *QN_SEPrintf(char *OutStr, QN_TEXT_END &End, const char *Format, ...) __attribute__((format(printf, 3, 4)));
char *QN_VSEPrintf(char *OutStr, QN_TEXT_END &End, const char *Format, va_list Args)
    __attribute__((format(printf, 3, 0)));
// Ends the text in Buf (Size bytes), which was cut, with "...": appended when there is room, else
// over its last characters, so a reader of a log line or a dump sees that more was there.
// Nothing for a buffer under 4 bytes.
void QN_TextMarkCut(char *Buf, size_t Size);

// Next whitespace-delimited token into OutStr; nullptr at the end of the text or when the token
// does not fit (OutStr then holds its first CharCnt - 1 characters).
char *QN_SafeStrGetStr(const char *SrcStr, char *OutStr, uint32_t CharCnt);
// Next number in base Radix (0: C prefixes). The out value is always set (0 on failure).
char *QN_SafeStrGetU32(const char *SrcStr, int Radix, uint32_t *Value);
char *QN_SafeStrGetI32(const char *SrcStr, int Radix, int32_t *Value);
char *QN_SafeStrGetU64(const char *SrcStr, int Radix, uint64_t *Value);
char *QN_SafeStrGetI64(const char *SrcStr, int Radix, int64_t *Value);

// Splits the next "key=value", "key:value", "key(value)" or bare "key" of a writable text in
// place; *TextPos moves past it. FALSE at the end of the text.
BOOL QN_StrSpecKeyValueParse(char **TextPos, char **Key, char **Value, uint32_t *KeyLen, uint32_t *ValueLen);

// "1.50KiB", "1KB", "999B".
void QN_StringGetSize(uint64_t Size, QN_STRING_SIZE_UNITS Units, char *Buf, uint32_t BufSize);

static inline char *QN_DiscardConst(const char *Str)
{
    return const_cast<char *>(Str);
}

#endif
