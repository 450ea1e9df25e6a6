// The collectors the diagnosis driver calls, one per module folder. Each writes only into the
// folder it is given, logs its own failures and never fails the run.
#ifndef QN_AGENT_DIAGNOSE_COLLECT_H
#define QN_AGENT_DIAGNOSE_COLLECT_H

#include <stdint.h>

void _QN_CreateDiagHealthCheck(const char *DiagPath);
void _QN_CreateDiagHardwareInfo(const char *DiagPath);
void _QN_CreateDiagNetstatInfo(const char *DiagPath);
void _QN_CreateDiagConsoleInfo(const char *DiagPath);
void _QN_CreateDiagSysInfo(const char *DiagPath);
void _QN_CreateDiagNICInfo(const char *DiagPath);
void _QN_CreatePerformanceData(const char *DiagPath);
void _QN_CreateDiagSshConfig(const char *DiagPath);
void _QN_CreateDiagPersistentConf(const char *DiagPath);
void _QN_CreateDiagDatapathInfo(const char *DiagPath);
void _QN_CreateDiagRouteTable(const char *DiagPath);
void _QN_CreateSysAndServiceVersionInfo(const char *DiagPath);
// LogDuration: seconds of history, never 0 here.
void _QN_CreateDiagLogFiles(const char *DiagPath, uint32_t LogDuration);

#endif
