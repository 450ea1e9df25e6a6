// A wall clock that runs backwards, or one stepped ahead, for one thread of the test program, for
// code that must time intervals on the monotonic clock. While a WallClockBackwards lives, every
// read of the real-time clock (clock_gettime, gettimeofday) on a thread of the given name comes
// one second earlier than the read before; while a WallClockAhead lives, every such read is the
// given number of seconds later than the real one. Other threads and other clocks see the C
// library's values. One of them lives at a time.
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

class WallClockAhead {
public:
    WallClockAhead(const std::string &ThreadName, long Seconds);
    ~WallClockAhead();
    WallClockAhead(const WallClockAhead &) = delete;
    WallClockAhead &operator=(const WallClockAhead &) = delete;
};

} // namespace qnagenttest

#endif
