// The base library logs to standard output until a log file is opened: a fuzz entry point
// sends that output to /dev/null once, so millions of inputs do not flood the terminal.
#ifndef QN_FUZZ_QUIET_H
#define QN_FUZZ_QUIET_H

#include <fcntl.h>
#include <unistd.h>

inline void QN_FuzzQuietStdout(void)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

#endif
