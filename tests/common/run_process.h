// Runs a program with an argument vector (no shell), feeding it bytes on standard input and
// collecting its standard output, for tests that check frames with outside tools.
#ifndef QN_TEST_RUN_PROCESS_H
#define QN_TEST_RUN_PROCESS_H

#include <string>
#include <vector>

// The program's exit status (as from waitpid), or -1 when it cannot be started.
int QnTestRun(const std::vector<std::string> &argv, const std::string &input, std::string *output);

// A copy of the program at Path that another user may run (what a test starts as uid 65534):
// the build tree may lie in a folder only its owner can enter. The copy lives in a private
// temporary folder removed when the test process ends; "" when it cannot be made.
std::string QnTestCopyForOtherUser(const std::string &Path);

#endif
