#include "tessel/common/qn_log_mask.h"

#include <string.h>

#include "tessel/common/qn_safe_str.h"

uint32_t QN_SafeStrFuzzyOnce(char *Val, const char *Seperator)
{
    if (Val == nullptr)
        return 0;
    const char *ends = Seperator != nullptr ? Seperator : QN_FUZZY_DEFAULT_SEPARATORS;
    char *p = Val;
    while (*p == ' ' || *p == '"')
        p++;
    uint32_t skipped = static_cast<uint32_t>(p - Val);
    uint32_t len = 0;
    while (p[len] != '\0' && strchr(ends, p[len]) == nullptr)
        len++;
    // The whole value: even its first and last characters narrow a short secret down.
    memset(p, '*', len);
    return skipped + len;
}

uint32_t QN_SafeStrFuzzy(char *OutStr, uint32_t CharCnt, const char *SrcStr)
{
    if (SrcStr == nullptr || OutStr == nullptr)
        return 0;
    uint32_t ret = QN_SafeStrCopy(OutStr, CharCnt, SrcStr);
    if (CharCnt == 0)
        return ret;
    for (size_t i = 0; i < s_FuzzyKeyCount; i++) {
        const QN_FUZZY_KEY &key = s_FuzzyKeyString[i];
        size_t keyLen = strlen(key.Keyword);
        char *p = OutStr;
        while ((p = strstr(p, key.Keyword)) != nullptr) {
            char *val = p + keyLen;
            p = val + QN_SafeStrFuzzyOnce(val, key.Seperator);
        }
    }
    return ret;
}
