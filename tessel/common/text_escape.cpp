#include "tessel/common/text_escape.h"

#include <stdio.h>
#include <string.h>

std::string QN_TextEscape(const void *Data, size_t Len, size_t Max)
{
    std::string out;
    if (Data == nullptr)
        return out;
    const auto *p = static_cast<const unsigned char *>(Data);
    const size_t len = strnlen(reinterpret_cast<const char *>(p), Len);
    const size_t shown = len < Max ? len : Max;
    for (size_t i = 0; i < shown; i++) {
        const unsigned char c = p[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        }
    }
    if (shown < len)
        out += "...";
    return out;
}

std::string QN_TextEscapeStr(const char *Text, size_t Max)
{
    return Text == nullptr ? std::string() : QN_TextEscape(Text, strlen(Text), Max);
}
