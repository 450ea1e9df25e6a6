// Process services of the service side: descriptors, standard streams, the daemon fork, signal
// dispositions, process names and the bond between a worker process and the daemon.
#ifndef QN_PROC_ENV_H
#define QN_PROC_ENV_H

#include <sys/types.h>

#include "tessel/include/qn_types.h"

// Closes every descriptor from 3 up.
void QNEnv_CloseFds(void);
// Points descriptors 0, 1 and 2 at /dev/null (0 for reading, 1 and 2 for writing).
void QNEnv_CloseAndRedirectStdios(void);
void _QNEnv_CloseAndRedirectStdios(void);
// fork: 0 in the child, 1 in the parent, the negative errno value when the fork failed (logged
// as "<Error>failed to fork daemon: %s (%d).\n"). The child becomes a session leader with the
// service's signal dispositions, file-creation mask 022 and "/" as its directory.
int _QNEnv_ForkDaemon(void);
// SIGINT, SIGTERM and SIGPIPE ignored, SIGCHLD default.
void _QNEnv_SetSignalHandler(void);

// Records the argument block (argv[0] up to the end of the last argument) over which the
// process names are written. Call once in main, after everything needed from the arguments has
// been copied out.
void QNEnv_ProcNameInit(int Argc, char **Argv);
// Names the process: the text over the argument block (what ps shows; the whole block is used,
// and a block shorter than the name is replaced by a copy when the kernel allows it) and the
// thread name (/proc/PID/comm, cut to 15 characters by the kernel).
void QNEnv_SetProcName(char *ProcName, const char *Name);

// In a freshly forked worker: asks for SIGKILL when the parent dies, then checks that the
// parent (ParentPid) is still there, closing the window in which it could have died before the
// request. FALSE when the parent is already gone: the worker must end.
BOOL QNEnv_BindToParent(pid_t ParentPid);
// In a freshly forked worker: an empty signal mask and SIGCHLD at its default, so the worker
// neither inherits the daemon's blocked child signal nor its reaping.
void QNEnv_ResetChildSignals(void);

// Sets the nice value of every thread of the process: on Linux it belongs to each thread, and one
// set on the calling thread alone leaves the threads started before it where they were. 0, or the
// errno value of the first thread that refused (the others are still set).
int QNEnv_SetProcessPriority(int Nice);

#endif
