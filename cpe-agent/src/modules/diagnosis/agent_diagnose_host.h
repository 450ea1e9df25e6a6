// The network and host state collectors of a diagnosis run: health-check files, hardware
// identification, sockets and IPsec state, the serial console, interfaces and bridges, ssh and
// login files, route rules and tables, and the versions of the host's services. Every command
// runs from an argument vector with a time-out and its output is written here; none goes
// through a shell.
#ifndef QN_AGENT_DIAGNOSE_HOST_H
#define QN_AGENT_DIAGNOSE_HOST_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tessel/include/qn_types.h"

#define QN_HEALTH_CHECK_SCRIPT_PATH "/bin/orvex/check.sh"

// The interface flags of every entry of the net class folder into "sys_class_net": 0, -22 for a
// missing RootPath, -75 when the output path does not fit.
QN_ERR_T _QN_CreateInterfaceInfoFromSysClass(const char *RootPath);
// One NIC item into RootPath/NicInfoFileName: 0, or -22 when the path does not fit.
QN_ERR_T _QN_RunSomeNicCmd(const char *RootPath, const char *NicInfoFileName,
                           const std::vector<std::string> &NicInfoCmd, int NicInfoCmdType);
// The route table file names of the named tables and of the WANs with these ids.
std::vector<std::string> QN_DiagRouteTableNames(const std::vector<uint8_t> &WanIds);

// Test hooks: the net class folder and the health-check script (null: the system's).
void QN_DiagnoseSetSysClassNetDir(const char *Dir);
void QN_DiagnoseSetHealthCheckScript(const char *Path);

#endif
