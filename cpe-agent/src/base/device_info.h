// Probes of the host the agent runs on: disk space of "/", memory from "/proc/meminfo", per-CPU
// time counters from "/proc/stat", the error and drop counters of an interface (sysfs and the
// queueing disciplines as `tc` reports them), and the hardware-information operations (CPU
// count, total memory), which stay empty until a setter installs them. Each probe reads the host
// when called and keeps nothing; a probe that fails leaves the caller's outputs as they were.
#ifndef QN_DEVICE_INFO_H
#define QN_DEVICE_INFO_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tessel/include/qn_types.h"

// Text outputs of the disk and memory probes: decimal, no sign, no unit.
#define QN_DEVICE_INFO_TEXT_LEN 32

typedef struct _QN_NIC_STATS {
    uint64_t TxErrPkts;     // tx_errors
    uint64_t RxErrPkts;     // rx_errors
    uint64_t TxDropPkts;    // tx_dropped
    uint64_t RxDropPkts;    // rx_dropped
    uint64_t QdiscDropPkts; // dropped by the interface's queueing disciplines (the last listed)
    uint64_t TxOverRuns;    // tx_fifo_errors
    uint64_t RxOverRuns;    // rx_fifo_errors
} QN_NIC_STATS;

typedef struct _QN_AGENT_HARDWARE_INFO_OPERATIONS {
    int (*GetCpuNum)(uint32_t *CpuNum);
    int (*GetTotalMem)(uint32_t *TotalMem); // MiB
} QN_AGENT_HARDWARE_INFO_OPERATIONS;

// KiB of "/" (total, free, used) into 32-character texts: 0, or -1 when it cannot be queried.
int QN_GetDiskInfo(char *TotalDisk, char *FreeDisk, char *UsedDisk);
// KiB from "/proc/meminfo": MemTotal, MemAvailable and their difference.
void QN_GetMemInfo(char *TotalMem, char *FreeMem, char *UsedMem);
// The number of online processors now (sysconf).
int32_t QN_GetCPUNum(void);
// The number of online processors when statistics started: the entries of the per-CPU figures.
extern uint32_t g_CpuNum;

// The first g_CpuNum per-CPU lines of "/proc/stat": the sum of each line's figures and its idle
// figure (the fourth). 0, or -1 when the file cannot be opened.
int QN_GetTotalCpu(uint64_t *Totals, uint64_t *Idles);
// 0 or a negative errno value; VpnId is not used.
int QN_GetNicStats(uint32_t VpnId, const char *IfName, QN_NIC_STATS *NicStats);

// The installed operation's result, or -2 (output untouched) while none is installed.
int QN_GetCpuNum(uint32_t *CpuNum);
int QN_GetTotalMem(uint32_t *TotalMem);
// Both install the Linux pair; nothing in the agent's start calls either.
void QN_AgentSetCPEHardwareInfoOps(void);
void QN_AgentSetPOPHardwareInfoOps(void);

// The same probes over another file or figures, for the tests.
void _QN_GetMemInfoFrom(const char *Path, char *TotalMem, char *FreeMem, char *UsedMem);
int _QN_GetTotalCpuFrom(const char *Path, uint32_t CpuNum, uint64_t *Totals, uint64_t *Idles);
// Blocks of FrameSize bytes, in KiB.
void _QN_DiskFigures(uint64_t Blocks, uint64_t FreeBlocks, uint64_t FrameSize, char *TotalDisk, char *FreeDisk,
                     char *UsedDisk);
// The dropped count of the last "(dropped N" in `tc -s qdisc show` output: 0 (Drops set, or
// untouched when no line reports one), or -22 for a count that does not parse.
int _QN_ParseQdiscDrops(const std::string &Output, uint64_t *Drops);
// The interface counters under Root ("<Root>/<IfName>/statistics"), then the queue drops.
int _QN_GetNicStatsUnder(const char *Root, const char *IfName, QN_NIC_STATS *NicStats);
void _QN_AgentClearHardwareInfoOps(void);

#endif
