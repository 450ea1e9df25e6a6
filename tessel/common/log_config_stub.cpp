// Stand-in for the log configuration commands until the dispatch channel serves them: starting
// them succeeds and does nothing. Remove this file when the real commands are added.
#include "qn_log_config.h"

__attribute__((weak)) int QN_LogConfigInit(void)
{
    return 0;
}

__attribute__((weak)) void QN_LogConfigExit(void) {}
