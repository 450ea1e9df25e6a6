// The rule engine's built-in default policies and the full-configuration bookkeeping of its
// tables (start: note every controller rule; a rule sent again is struck off; end: remove what
// is still noted; stop: forget the notes).
#ifndef QN_RULE_INIT_H
#define QN_RULE_INIT_H

#include <stdint.h>

int QN_PolicyInitDefaultPolicy(void);
int QN_PolicyAddLocalInDefaultPolicy(void);
int QN_PolicyAddLocalOutDefaultPolicy(void);
int QN_PolicyAddDpDefaultPolicy(void);
int QN_PolicyAddDnsRelayPolicy(void);
int QN_SnatInitDefaultSnat(void);
int QN_SnatAddDpDefaultSnat(void);
uint8_t QN_GetRuleTblZoneMax(uint8_t Table);
// The set "LoopDst", or -1 while the engine is down.
int32_t QN_RuleLoopDstIpsetId(void);
// A zeroed buffer for a rule text page, and its release (none is allowed).
#define QN_RULE_BUF_SIZE 32768U
void *QN_RuleBufMemPoolAlloc(void);
void QN_RuleBufMemPoolFree(void *Buf);
// Releases the table of one kind with every rule it holds.
void _QN_RuleTableDestroy(uint32_t Kind);

// Full configuration of the rule tables. Start records the controller's rules (0), a rule sent
// again with INSERT or UPDATE is struck off (in every zone), End removes the rules still
// recorded, Stop forgets the records.
void QN_RuleFullConfigTableInit(void);
void QN_RuleFullConfigTableExit(void);
int QN_RuleFullConfigStart(void);
void QN_RuleFullConfigTableDel(uint8_t Table, uint32_t CustomerId, uint32_t Id);
void QN_RuleFullConfigEnd(void);
void QN_RuleFullConfigStop(void);
const char *_QN_GetRuleTableName(uint32_t Table);
uint32_t _QN_GetRuleFullConfigTableHashSize(uint32_t Table);

#endif
