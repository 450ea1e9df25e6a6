// Log configuration commands: the handler of dispatch module 8, which reads and changes the
// level and rate limit of the process's log modules by name. Started by QN_LogModuleInit and
// stopped by QN_LogModuleExit.
//
// Setting text: items separated by white space, each "<module>=<level>[,<interval>,<burst>]",
// the module name case-insensitive, the level 0 (trace) to 6 (disable). Example:
//   "DATAPATH=1 ENGINE=3,10,200"
#ifndef QN_LOG_CONFIG_H
#define QN_LOG_CONFIG_H

#include "tessel/common/dispatch_frame.h"

typedef enum _QN_DISPATCH_TYPE_LOG {
    QN_DISPATCH_TYPE_LOG_UNSPEC = 0,
    QN_DISPATCH_TYPE_LOG_CONFIG = 1, // apply a setting text; the reply is return code 0
    QN_DISPATCH_TYPE_LOG_GET = 2,    // the reply is the listing of every module
    QN_DISPATCH_TYPE_LOG_MAX = 3,
} QN_DISPATCH_TYPE_LOG;

// 0, or -52 when module 8 already has a handler.
int QN_LogConfigInit(void);
void QN_LogConfigExit(void);
// The module-8 handler; returns Desc as the reply.
QN_DISPATCH_DESC *_QN_LogConfigFunc(QN_DISPATCH_DESC *Desc);

#endif
