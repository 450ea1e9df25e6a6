// The local diagnosis collection of agent command 26: the same driver and collectors as a
// controller-ordered run, packed into R_Local.tar.gz beside the folder; nothing is uploaded or
// reported.
#ifndef QN_AGENT_DIAGNOSE_CMDLINE_H
#define QN_AGENT_DIAGNOSE_CMDLINE_H

#include <stdint.h>

typedef struct _QN_CMD_DIAGNOSE_PARAM {
    uint32_t LogDuration; // seconds of log history; 0 collects no log files
} QN_CMD_DIAGNOSE_PARAM;

// The command's text (an optional number of days, leading blanks allowed): a parameter from the
// agent allocator, or null when memory is short. Only the low 16 bits of Len are looked at.
QN_CMD_DIAGNOSE_PARAM *_QN_DiagnoseCmdParamParse(const char *Buf, uint32_t Len);
// The body of the thread "DiagLogByCmd"; frees the parameter.
void *_QN_AgentCollectDiagLogByCmd(void *Arg);
// True while a collection ordered by the command runs; another command meanwhile is refused.
bool _QN_DiagnoseCmdCollectRunning(void);

#endif
