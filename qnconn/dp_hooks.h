// The records of functions through which the lower layers of the datapath reach the upper ones
// (packet I/O's upcalls, the worker kinds and engine operations of the processors, the flow
// table's rule operations and hooks, IMC module 2's full-configuration operations), filled from
// the functions of the layers above.
#ifndef QN_DP_HOOKS_H
#define QN_DP_HOOKS_H

// Fills every record; idempotent. Runs before main() in every program that links the datapath
// (dp_hooks.cpp is linked into each of them, see qnconn/CMakeLists.txt), and again at the
// datapath's start.
void QN_DpHooksInstall(void);

#endif
