// The start of a worker process (the datapath, the agent) forked by the service daemon.
#ifndef QN_WORKER_FORK_H
#define QN_WORKER_FORK_H

#include <sys/types.h>

// Forks a worker: in the daemon the child's pid, or the negative errno value of a failed fork
// (logged); in the child 0, once the child is bound to the daemon (it dies with it), has an
// empty signal mask and SIGCHLD at its default, and has closed the daemon's control server,
// its log and every other inherited descriptor. Name appears in the child's "created" line.
pid_t QNEnv_ForkWorker(const char *Name);

#endif
