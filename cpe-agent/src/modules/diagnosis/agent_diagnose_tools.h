// Tools that write the datapath's state into an open descriptor: the answers of a fixed list of
// dispatch requests, the statistics and shaper texts over IMC, and the capture switches of the
// datapath and the acceleration engine. The `dispatch` program of the GUI's diagnosis runs them.
#ifndef QN_AGENT_DIAGNOSE_TOOLS_H
#define QN_AGENT_DIAGNOSE_TOOLS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/dispatch_frame.h"

typedef struct _QN_DISPATCH_DIAGNOSE_COMMAND {
    const char *CmdName; // heading written before the reply
    uint8_t Module;
    uint16_t Type;
} QN_DISPATCH_DIAGNOSE_COMMAND;

typedef int (*QN_ImcConfigFunc)(const char *ConfigStr, char *OutStr, size_t OutStrSize, uint16_t OpType);

typedef struct _QN_IMC_DIAGNOSE_COMMAND {
    const char *CmdName;
    QN_ImcConfigFunc Func;
    uint16_t OpType;
} QN_IMC_DIAGNOSE_COMMAND;

#define QN_DISPATCH_DIAGNOSE_CMD_NUM 40
extern const QN_DISPATCH_DIAGNOSE_COMMAND g_cmd[QN_DISPATCH_DIAGNOSE_CMD_NUM];
extern const QN_IMC_DIAGNOSE_COMMAND g_ImcCmd[2];

// A time line and the answers of the g_cmd requests: 0 or more, -19 before the dispatch client
// is started, -12, or the first failing row's result.
int QN_DispatchDiagnose(int Fd);
int _QN_DispatchDiagnoseByCmd(QN_DISPATCH_DESC *Desc, int Fd, const QN_DISPATCH_DIAGNOSE_COMMAND *Cmd);
int _QN_DispatchAnalysisIpsetName(int Fd, const char *Ptr);
int _QN_DispatchGetIpsetDetails(int Fd, const char *IpsetName);
int _QN_DispatchAnalysisAcsId(int Fd, const char *Ptr);
int _QN_DispatchGetAcsCmd(int Fd, const char *AcsEntry);
int QN_ImcDiagnose(int Fd);
// One row: its heading and text written to Fd; a text that did not fit its 10 KiB (the row's
// -75) is written as far as it goes and ends in "...". 0, or the row's or the write's failure.
int _QN_ImcDiagnoseByCmd(int Fd, const QN_IMC_DIAGNOSE_COMMAND *Cmd);
int _QN_DispatchToolStatsConfGet(const char *ConfigStr, char *OutStr, size_t OutStrSize, uint16_t OpType);
// Capture switches, PcapOp 0 (off) or 1 (on): the reply's return code, -22, -19 or -12.
int QN_DispatchDiagnosePcapOp(uint8_t PcapOp);
int QN_DispatchDiagnoseDpPcapOp(uint8_t PcapOp);

// The shaper table as text (from the datapath collectors).
int QN_DispatchToolShaperTblGet(const char *ConfigStr, char *OutStr, size_t OutStrSize, uint16_t OpType);

#endif
