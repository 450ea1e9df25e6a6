// The datapath process, forked by the service daemon on "start".
#ifndef QN_DATAPATH_PROCESS_H
#define QN_DATAPATH_PROCESS_H

#include <sys/types.h>

#include "cpe-agent/src/base/linux_file_log.h"
#include "service/service_args.h"
#include "tessel/linux-uspace/qn_timer.h"

#define QN_DATAPATH_PROC_NAME "quiltnet_datapath"
// The run's result after "quit": a clean end.
#define QN_DATAPATH_RESULT_QUIT (-32700)
// The child's result when it cannot open its own log, and the exit status it then ends with: the
// daemon says so in its log (the child never writes the daemon's file).
#define QN_DATAPATH_RESULT_NO_LOG (-32701)
#define QN_DATAPATH_EXIT_NO_LOG 73

// In the daemon: 0 with the child's pid in *Pid, or the negative errno value of a failed fork.
// In the child, after the datapath has run: its result (the caller then ends the process).
int QN_CreateDatapathProcess(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf, pid_t *Pid);
// The host side's run: rules, sysctl monitor, TUN device, NFQUEUE, interface watcher, the two
// timers, then the poll loop until "quit" (-32700) or a poll error; everything is undone after
// but the TUN device, which the caller closes once the packet threads have stopped.
int _QNEnv_RunDatapath(QN_SERVICE_ARGS *Args);
// Every 5 s on the timer thread: switches the rp_filter of the TUN interface (-t) off when it was turned on.
void _QN_RpFilterMonitorFunc(QN_TIMER_S *Timer);
// The control socket's disconnect callback: runs the stored command (split into words, without
// a shell) for kind 1.
void _QNEnv_SockEventCallback(int Kind, const char *DiscCmd);

#endif
