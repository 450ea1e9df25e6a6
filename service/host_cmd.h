// A fixed host command given as one formatted text.
#ifndef QN_HOST_CMD_H
#define QN_HOST_CMD_H

// Formats a fixed command (at most 255 characters), logs it as "<Info>%s\n" and runs it
// without a shell, split at blanks: the exit status, or -1 when it is empty, too long, holds
// shell syntax (it then needs an argument vector, run_cmd.h), or did not end normally.
int QNEnv_RunCmd(const char *Format, ...) __attribute__((format(printf, 1, 2)));

#endif
