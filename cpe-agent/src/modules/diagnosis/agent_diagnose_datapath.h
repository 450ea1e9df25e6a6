// The datapath state collector of a diagnosis run: text dumps of the datapath's tables, counters,
// engine state, shaper table and processor statistics into the folder "datapath_info", asked
// over the dispatch and IMC channels. Every failure leaves only its own file missing.
#ifndef QN_AGENT_DIAGNOSE_DATAPATH_H
#define QN_AGENT_DIAGNOSE_DATAPATH_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"

typedef struct _QN_DIAGNOSE_LOG_DISPATCH {
    uint8_t Module;
    uint16_t Type;
    const char *DiagLogName;
} QN_DIAGNOSE_LOG_DISPATCH;

typedef struct _QN_DIAGNOSE_LOG_IMC {
    uint32_t Module;
    uint32_t Type;
    const char *DiagLogName;
} QN_DIAGNOSE_LOG_IMC;

enum _QN_DIAG_PROCESSOR_ITEM {
    QN_DIAG_PROCESSOR_CPU = 0,
    QN_DIAG_PROCESSOR_DP = 1,
    QN_DIAG_PROCESSOR_ENGINE = 2,
    QN_DIAG_PROCESSOR_TXQ = 3,
    QN_DIAG_PROCESSOR_FLOW = 4,
    QN_DIAG_PROCESSOR_MAX = 5,
};

typedef struct _QN_DIAG_PROCESSOR_STATS {
    char *Info[QN_DIAG_PROCESSOR_MAX]; // reply payloads, each followed by a zero byte
    size_t Len[QN_DIAG_PROCESSOR_MAX];
} QN_DIAG_PROCESSOR_STATS;

#define QN_DIAG_LOG_DISPATCH_NUM 30
extern const QN_DIAGNOSE_LOG_DISPATCH s_DiagLogDispatch[QN_DIAG_LOG_DISPATCH_NUM];
extern const QN_DIAGNOSE_LOG_IMC s_DiagLogImc[1];

int _QN_WriteDiagLogToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch,
                           const char *CmdConfInfo);
int _QN_WriteOneEngineLogToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch,
                                uint32_t EngineId);
int _QN_WriteEngineLogToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch);
int _QN_WriteEngineVersionToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch);
int _QN_WriteFlowTableToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch);
int _QN_WriteDiagLogByDispatchParam(const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch, const char *DispatchParam,
                                    const char *DiagLogPath);
// The per-set and per-access-name passes over the lists just written; names holding "/" are
// skipped, since each names a file in the folder.
int _QN_DealWithEveryIpsetDiagLog(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch);
int _QN_DealWithEveryAcsNameDiagLog(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch);
int _QN_DispatchShaperConfGet(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_IMC *DiagLogImc);
int _QN_DispatchToolShaperGetAll(const void *Reply, size_t ReplyBytes, void *Args);
int _QN_DispatchShaperEntryToStr(const QN_CONF_SHAPER *Shaper, char *Buf, size_t BufSize);
// One request whose reply payload comes back in a new buffer (QN_AgentMemFree) with a zero byte
// after it: 0; -2 for a bare non-negative return code, the code when negative, -22, -12.
int _QN_DispatchGetPayloadCopy(uint8_t Module, uint16_t Type, const char *DispatchParam, char **Payload,
                               size_t *PayloadLen);
int _QN_CreateDiagProcessor(const char *RootPath);
int _QN_DiagProcessorFetchStats(uint32_t CpuId, QN_DIAG_PROCESSOR_STATS *Stats);
int _QN_DiagProcessorWriteStats(const char *RootPath, uint32_t CpuId, const QN_DIAG_PROCESSOR_STATS *Stats);
int _QN_DiagWriteOneProcessorFile(const char *RootPath, uint32_t CpuId, const char *PathFmt, const char *Data,
                                  size_t DataLen);
void _QN_DiagProcessorStatsFree(QN_DIAG_PROCESSOR_STATS *Stats);
// Test hook: the flow table file read for "flow_table" (null: the datapath's).
void QN_DiagnoseSetFlowTablePath(const char *Path);

#endif
