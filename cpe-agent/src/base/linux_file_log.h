// The file-log settings read from product.conf by the program's entry and handed to the agent.
#ifndef QN_LINUX_FILE_LOG_H
#define QN_LINUX_FILE_LOG_H

#include <stdint.h>

#define QN_LINUX_LOG_PATH_ROOT_LEN 256

typedef struct _QN_LINUX_FILE_LOG {
    char LogPathRoot[QN_LINUX_LOG_PATH_ROOT_LEN]; // folder of the log files
    uint32_t LogNum;                              // rotated files kept; 0 keeps the default
    uint32_t LogMaxSize;                          // bytes per file; 0 keeps the default
} QN_LINUX_FILE_LOG;

#endif
