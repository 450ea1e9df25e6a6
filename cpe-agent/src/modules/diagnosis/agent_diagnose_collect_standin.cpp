// Stand-in for the system and host collectors until they land: their folders stay empty.
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"

void _QN_CreateDiagHealthCheck(const char *) {}
void _QN_CreateDiagHardwareInfo(const char *) {}
void _QN_CreateDiagNetstatInfo(const char *) {}
void _QN_CreateDiagConsoleInfo(const char *) {}
void _QN_CreateDiagNICInfo(const char *) {}
void _QN_CreateDiagSshConfig(const char *) {}
void _QN_CreateDiagRouteTable(const char *) {}
void _QN_CreateSysAndServiceVersionInfo(const char *) {}
