// What fuzz entry points assert about a parser's results: a failed check ends the run as a crash.
#ifndef QN_FUZZ_CHECK_H
#define QN_FUZZ_CHECK_H

#include <stddef.h>
#include <stdlib.h>

namespace qnfuzz {

inline void Check(bool Ok)
{
    if (!Ok)
        abort();
}

// A parser's rest lies within the text.
inline void CheckRest(const char *Rest, const char *Text, size_t Size)
{
    Check(Rest == nullptr || (Rest >= Text && Rest <= Text + Size));
}

} // namespace qnfuzz

#endif
