// Log configuration commands: the dispatch handlers that read and change module levels and
// rate limits by name. Started by QN_LogModuleInit and stopped by QN_LogModuleExit.
#ifndef QN_LOG_CONFIG_H
#define QN_LOG_CONFIG_H

int QN_LogConfigInit(void);
void QN_LogConfigExit(void);

#endif
