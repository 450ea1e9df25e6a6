// The system resource collectors of a diagnosis run: processor load and interrupt counters into
// "performance_data"; processes, memory, PCI and MDIO devices, disk space and the agent's memory
// report into "system_info". Host commands run from argument vectors with a time-out.
#ifndef QN_AGENT_DIAGNOSE_SYSRES_H
#define QN_AGENT_DIAGNOSE_SYSRES_H

#include <string>
#include <vector>

enum _QN_NIC_INTERFACES_STAT_CMD_TYPE {
    QN_NIC_INTERFACES_STAT_TYPE_ETHTOOL_S = 0,
    QN_NIC_INTERFACES_STAT_TYPE_ETHTOOL_SHOW_NTUPLE = 1,
    QN_NIC_INTERFACES_STAT_TYPE_ETHTOOL_SHOW_RXFH_INDIR = 2,
    QN_NIC_INTERFACES_STAT_TYPE_ETHTOOL_SHOW_CHANNELS = 3,
};

int _QN_DiagCollectLSPCIInfo(const char *RootPath);
int _QN_CreateMDIODeviceInfo(const char *RootPath);
int _QN_CreateDiagSysDiskSpaceUsage(const char *RootPath);
int _QN_CreateDiagSysMem(const char *RootPath);
// Creates nothing: 0 for every kind.
int _QN_CreateDiagNICInterfacsStatInfo(const char *RootPath, int NicInterfacesCmdType);

// Shared by the collectors: a command's standard output when it ends with status 0 (else
// empty), and a kernel or host file's text (empty when unreadable); both bounded.
std::string QN_DiagCmdOutput(const std::vector<std::string> &Argv);
std::string QN_DiagFileText(const char *Path);
// Writes Text to RootPath/Name when it is not empty: 0 or a negative errno.
int QN_DiagWriteNamed(const char *RootPath, const char *Name, const std::string &Text);

// Test hook: the MDIO device folder (null: the system's).
void QN_DiagnoseSetMdioDir(const char *Dir);

#endif
