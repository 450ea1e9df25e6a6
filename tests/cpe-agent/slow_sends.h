// Sends that take their time on one thread of the test program, for work that has to outlast a
// deadline. While a SlowSends lives, every sendto on a thread of the given name waits the given
// time before it goes; other threads send at once.
#ifndef QN_TEST_SLOW_SENDS_H
#define QN_TEST_SLOW_SENDS_H

#include <chrono>
#include <string>

namespace qnagenttest {

class SlowSends {
public:
    SlowSends(const std::string &ThreadName, std::chrono::milliseconds Delay);
    ~SlowSends();
    SlowSends(const SlowSends &) = delete;
    SlowSends &operator=(const SlowSends &) = delete;
};

} // namespace qnagenttest

#endif
