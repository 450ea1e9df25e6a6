// Outside text shown in a log line: printable ASCII stays, a backslash is doubled and every
// other byte (line ends, control characters, bytes above 0x7e) becomes "\xNN", so a request can
// neither forge log lines nor hide in them. Longer texts are cut, marked with "...".
#ifndef QN_TEXT_ESCAPE_H
#define QN_TEXT_ESCAPE_H

#include <stddef.h>

#include <string>

#define QN_TEXT_ESCAPE_MAX 256U

// At most Max bytes of Data (up to its first NUL), escaped.
std::string QN_TextEscape(const void *Data, size_t Len, size_t Max = QN_TEXT_ESCAPE_MAX);
// A terminated text.
std::string QN_TextEscapeStr(const char *Text, size_t Max = QN_TEXT_ESCAPE_MAX);

#endif
