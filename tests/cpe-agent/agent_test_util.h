// Helpers shared by the agent's tests: private folders, whole-file reads and writes, and
// waiting for a condition with a deadline.
#ifndef QN_AGENT_TEST_UTIL_H
#define QN_AGENT_TEST_UTIL_H

#include "tests/common/qn_test_common.h"

namespace qnagenttest {

using qntest::AppendFile;
using qntest::ReadFile;
using qntest::TempDir;
using qntest::WaitUntil;
using qntest::WriteFile;

} // namespace qnagenttest

#endif
