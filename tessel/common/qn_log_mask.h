// Masking of sensitive values before a text is logged: the value after each known keyword is
// overwritten with asterisks, whole. The keywords are in qn_log_mask_keys.cpp.
#ifndef QN_LOG_MASK_H
#define QN_LOG_MASK_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
    const char *Keyword;   // matched case-sensitively, with its blank, colon, quote or '=' exactly
    const char *Seperator; // characters that end the value; nullptr: QN_FUZZY_DEFAULT_SEPARATORS
} QN_FUZZY_KEY;

#define QN_FUZZY_DEFAULT_SEPARATORS " ,\n\""

extern const QN_FUZZY_KEY s_FuzzyKeyString[];
extern const size_t s_FuzzyKeyCount;

// Copies SrcStr into OutStr (bounded, QN_SafeStrCopy's result) and masks every value after a
// keyword of the table; 0 for no source.
uint32_t QN_SafeStrFuzzy(char *OutStr, uint32_t CharCnt, const char *SrcStr);
// Masks the value at the start of Val (after leading blanks and double quotes) in place; returns
// the characters passed over.
uint32_t QN_SafeStrFuzzyOnce(char *Val, const char *Seperator);

#endif
