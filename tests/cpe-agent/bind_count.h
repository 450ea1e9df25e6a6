// Binds counted on one thread of the test program: while a BindCount lives, every bind made on the
// thread that made it is counted (and still goes to the C library's bind).
#ifndef QN_TEST_BIND_COUNT_H
#define QN_TEST_BIND_COUNT_H

#include <stddef.h>

namespace qnagenttest {

class BindCount {
public:
    BindCount();
    ~BindCount();
    BindCount(const BindCount &) = delete;
    BindCount &operator=(const BindCount &) = delete;
    // The binds counted so far.
    size_t Calls() const;
};

} // namespace qnagenttest

#endif
