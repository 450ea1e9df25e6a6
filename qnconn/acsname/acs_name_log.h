// The access names' log lines: log module 0 ("ACS"), with the module-log prefix. The texts carry
// their own line feed.
#ifndef QN_ACS_NAME_LOG_H
#define QN_ACS_NAME_LOG_H

#include "tessel/common/qn_log.h"

#define QN_ACS_LOG(Level, Format, ...) QN_LOG(QN_LOG_MOD_ACS, Level, Format, ##__VA_ARGS__)
#define QN_ACS_ERR(Format, ...) QN_ACS_LOG(QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)
#define QN_ACS_WARN(Format, ...) QN_ACS_LOG(QN_LOG_LEVEL_WARN, Format, ##__VA_ARGS__)
#define QN_ACS_INFO(Format, ...) QN_ACS_LOG(QN_LOG_LEVEL_INFO, Format, ##__VA_ARGS__)

#endif
