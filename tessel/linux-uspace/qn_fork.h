// Forking a process whose child goes on running this program's code (a daemon, a worker, a
// test's child in a namespace of its own). A child that only resets a few settings and execs
// (or ends) needs none of this: it runs no code that could wait for the parent's threads.
//
// The child has only the forking thread. Whatever another thread held or was doing at the
// fork stays so for ever in the child: a lock stays taken, a reader listed by RCU stays listed,
// a queue waits for a worker that is not there. So:
// - QN_ForkProcess refuses to fork while another thread of the process is a registered RCU
//   reader, and brings liburcu's own call_rcu threads to rest outside the reader list for the
//   fork; the child gets call_rcu threads of its own when the parent had some.
// - The caller forks only from a process whose other threads (if any) are liburcu's, or whose
//   child never touches what they own; the service daemon is single-threaded.
#ifndef QN_FORK_H
#define QN_FORK_H

#include <sys/types.h>

// As fork(): the child's pid in the parent, 0 in the child, -1 with errno set when no child was
// made: EBUSY while another thread is a registered RCU reader, EDEADLK inside a read section,
// or fork's own error.
pid_t QN_ForkProcess(void);

#endif
