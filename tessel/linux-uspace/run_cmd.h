// Host commands, run without a shell.
//
// A command is an argument vector: the first word names the program, the others are handed to
// it unchanged, so an interface name, a set name or an address can never be read as shell
// syntax (no quoting, globbing, pipes, redirection or command substitution exist here). Filtering
// that a shell pipeline would do ("| grep") is done by the caller on the captured output.
//
// The program is looked up in a fixed search path (/usr/sbin:/usr/bin:/sbin:/bin) unless its
// name holds a slash; the environment of the child is only that PATH and LC_ALL=C, so tools
// print their untranslated texts. The child starts with standard input on /dev/null, standard
// output (and standard error) on pipes read by the caller, no other descriptor, an empty signal
// mask, default signal dispositions and its own process group. A command still running at its
// time-out is killed together with its process group.
//
// A thread may name a cancel descriptor (QN_RunCmdSetThreadCancelFd, for example an eventfd its
// owner makes readable to stop it): while it is readable no command of that thread starts, and a
// command running when it becomes readable is killed with its process group at once.
//
// The caller waits only for the child it started (never waitpid(-1)), so a process that reaps
// its own children by pid elsewhere is not disturbed. SIGCHLD must not be ignored by the caller:
// the kernel would then reap the child itself and the status would be lost (-1).
//
// Usage:
//   int st = QN_RunArgv({"iptables", "-t", "mangle", "-N", chain});     // exit status or -1
//   QN_RUN_CMD_RESULT r;
//   QN_RunCmdArgv(argv, nullptr, &r);                                    // with the output
//   for (const std::string &line : QN_RunCmdSplitLines(r.Output)) ...
#ifndef QN_RUN_CMD_H
#define QN_RUN_CMD_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tessel/include/qn_types.h"

#define QN_RUN_CMD_DEFAULT_TIMEOUT_MS 30000U
// Bytes of each output stream kept; the rest is read and dropped so the child never blocks.
#define QN_RUN_CMD_OUTPUT_MAX (1024U * 1024U)
#define QN_RUN_CMD_SEARCH_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

typedef struct _QN_RUN_CMD_OPTS {
    uint32_t TimeoutMs; // 0: QN_RUN_CMD_DEFAULT_TIMEOUT_MS
    BOOL MergeStderr;   // standard error goes into Output, interleaved as written
    BOOL Quiet;         // do not log the command line ("<Info>%s\n") before running it
} QN_RUN_CMD_OPTS;

typedef struct _QN_RUN_CMD_RESULT {
    int Status;            // exit status 0-255; -1 when the command did not end normally
    int TermSignal;        // the signal that ended it, 0 when none
    BOOL TimedOut;         // killed at its time-out
    int SpawnErr;          // errno when the command could not be started, else 0
    std::string Output;    // standard output (with MergeStderr also standard error)
    std::string ErrOutput; // standard error, unless merged
    BOOL Canceled;         // not started, or killed, because the thread's cancel descriptor was readable
} QN_RUN_CMD_RESULT;

// Runs Argv (null-terminated; Argv[0] non-empty) and waits for it. Returns Result->Status: the
// exit status, or -1 when the command could not be started, was killed by a signal or timed out
// (-1 also for an empty vector). Opts and Result may be null (defaults; output dropped).
int QN_RunCmdArgv(const char *const *Argv, const QN_RUN_CMD_OPTS *Opts, QN_RUN_CMD_RESULT *Result);
int QN_RunCmdVec(const std::vector<std::string> &Argv, const QN_RUN_CMD_OPTS *Opts, QN_RUN_CMD_RESULT *Result);

// The calling thread's cancel descriptor; -1 (the default) for none.
void QN_RunCmdSetThreadCancelFd(int Fd);

// The common case: logs the command line, runs it with the default time-out, drops its output,
// returns the exit status or -1.
int QN_RunArgv(std::initializer_list<std::string> Argv);
int QN_RunArgv(const std::vector<std::string> &Argv);
// The same, keeping standard output in *Output (may be null).
int QN_RunArgvOutput(const std::vector<std::string> &Argv, std::string *Output);

// The command line as it is logged: the words joined by blanks; a word that is empty or holds
// a blank, a quote, a backslash or a control character is shown in single quotes with those
// characters escaped, so the log line is unambiguous.
std::string QN_RunCmdLine(const std::vector<std::string> &Argv);

// Splits captured output into lines (without their newline); a last line without a newline is
// kept.
std::vector<std::string> QN_RunCmdSplitLines(const std::string &Output);

// Splits a fixed command text into words at blanks and tabs. Refuses (FALSE) a text that holds
// anything a shell would interpret (quotes, backslash, $, `, |, &, ;, <, >, (, ), *, ?, [, ], {, },
// ~, #, newline) or no word at all: such a command needs an explicit argument vector.
BOOL QN_RunCmdSplitWords(const char *Text, std::vector<std::string> *Words);

#endif
