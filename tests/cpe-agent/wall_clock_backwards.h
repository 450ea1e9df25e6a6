// A wall clock that runs backwards for one thread of the test program, for code that must time
// intervals on the monotonic clock. While a WallClockBackwards lives, every read of the real-time
// clock (clock_gettime, gettimeofday) on a thread of the given name comes one second earlier
// than the read before; other threads and other clocks see the C library's values.
#ifndef QN_TEST_WALL_CLOCK_BACKWARDS_H
#define QN_TEST_WALL_CLOCK_BACKWARDS_H

#include <string>

namespace qnagenttest {

class WallClockBackwards {
public:
    explicit WallClockBackwards(const std::string &ThreadName);
    ~WallClockBackwards();
    WallClockBackwards(const WallClockBackwards &) = delete;
    WallClockBackwards &operator=(const WallClockBackwards &) = delete;
};

} // namespace qnagenttest

#endif
