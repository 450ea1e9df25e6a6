// What fuzz entry points assert about a parser's results: a failed check ends the run as a crash.
#ifndef QN_FUZZ_CHECK_H
#define QN_FUZZ_CHECK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

namespace qnfuzz {

inline void Check(bool Ok)
{
    if (!Ok)
        abort();
}

// As Check, first saying on stderr what was found (printf format).
inline void CheckSays(bool Ok, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
inline void CheckSays(bool Ok, const char *Fmt, ...)
{
    if (Ok)
        return;
    va_list ap;
    va_start(ap, Fmt);
    fputs("check failed: ", stderr);
    vfprintf(stderr, Fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

// A parser's rest lies within the text.
inline void CheckRest(const char *Rest, const char *Text, size_t Size)
{
    Check(Rest == nullptr || (Rest >= Text && Rest <= Text + Size));
}

} // namespace qnfuzz

#endif
