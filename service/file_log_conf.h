// The process log settings read from product.conf in the work directory: LogPath, LogNum and
// LogSize (MiB). The same settings serve the service daemon's log, the datapath's log and the
// agent's log.
#ifndef QN_FILE_LOG_CONF_H
#define QN_FILE_LOG_CONF_H

#include "cpe-agent/src/base/linux_file_log.h"

#define QN_PRODUCT_CONF_NAME "product.conf"
#define QN_SERVICED_LOG_NAME "quiltnet_serviced.log"
#define QN_DATAPATH_LOG_NAME "quiltnet_datapath.log"
#define QN_FILE_LOG_DEFAULT_NUM 3U
#define QN_FILE_LOG_DEFAULT_SIZE 20971520U // 20 MiB
#define QN_FILE_LOG_NUM_MAX 100U           // a larger LogNum is held at this

// A new record, or nullptr: for a missing directory, a path that does not fit, a product.conf
// that is refused or invalid (the program then runs without a file log). product.conf is read
// only when it is a regular file of root's own (one link, of at most 1 MiB) that no one else may
// write. Without the file: the work directory, 3 files of 20 MiB. A LogPath folder that exists
// but is not root's, or that others may write, is refused and the logs stay in the work
// directory.
QN_LINUX_FILE_LOG *_QN_GetFileLogConf(const char *WorkPath);
// What the last _QN_GetFileLogConf refused and why ("settings file <path> is a symbolic link",
// "log folder <path> is not owned by root"), or nullptr: the caller reports it once it can.
const char *_QN_FileLogConfRefusal(void);
// Opens the process log "<LogPathRoot>/<FileName>": 0 and no log without settings; -22 for an
// empty root or a missing name; -75 for a path of 256 characters or more; else the log's result.
int _QN_InitFileLog(const QN_LINUX_FILE_LOG *FileLogConf, const char *FileName);
void _QN_ReleaseFileLogConf(QN_LINUX_FILE_LOG *FileLogConf);

#endif
