// The datapath process, forked by the service daemon on "start".
#ifndef QN_DATAPATH_PROCESS_H
#define QN_DATAPATH_PROCESS_H

#include <sys/types.h>

#include "linux_file_log.h"
#include "service_args.h"

#define QN_DATAPATH_PROC_NAME "quiltnet_datapath"

// In the daemon: 0 with the child's pid in *Pid, or the negative errno value of a failed fork.
// In the child, after the datapath has run: its result (the caller then ends the process).
int QN_CreateDatapathProcess(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf, pid_t *Pid);

#endif
