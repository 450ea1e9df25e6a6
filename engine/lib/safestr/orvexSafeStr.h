// Bounded string functions of the engine: copy, append and format that never write past the
// buffer, and parsers of blank-delimited tokens, 32-bit numbers, IPv4 addresses and ports that
// answer null (output 0 or an empty text) on anything they cannot take whole.
#ifndef ORVEX_SAFE_STR_H
#define ORVEX_SAFE_STR_H

#include <stddef.h>
#include <stdint.h>

// CharCnt: the buffer's size in characters, terminator included.
uint32_t ORV_SafeStrCopy(char *OutStr, uint32_t CharCnt, const char *SrcStr);
uint32_t ORV_SafeStrCat(char *DstStr, uint32_t CharCnt, const char *SrcStr);
int ORV_SafeStrCmp(const char *Str1, const char *Str2, uint32_t CharCnt);
int ORV_SafeStrCaseCmp(const char *Str1, const char *Str2, uint32_t CharCnt);
uint32_t ORV_SNPrintf(char *OutStr, uint32_t CharCnt, const char *Format, ...) __attribute__((format(printf, 3, 4)));
char *ORV_SEPrintf(char *OutStr, char *EndPtr, const char *Format, ...) __attribute__((format(printf, 3, 4)));

// Parsers: the position after the value and the blanks behind it, or null.
const char *ORV_SafeStrGetStr(const char *SrcStr, char *OutStr, uint32_t CharCnt);
// A number that does not fit 32 bits is refused (null, output 0), never cut.
const char *ORV_SafeStrGetU32(const char *SrcStr, int Radix, uint32_t *OutU32);
const char *ORV_SafeStrGetI32(const char *SrcStr, int Radix, int32_t *OutI32);
// a.b.c.d in host order (a the most significant byte).
const char *ORV_SafeStrGetIp4Addr(const char *SrcStr, uint32_t CharCnt, uint32_t *OutIp4Addr);
const char *ORV_SafeStrGetPort(const char *SrcStr, uint32_t CharCnt, uint16_t *OutPort);

#endif
