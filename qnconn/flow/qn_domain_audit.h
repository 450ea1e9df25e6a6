// The domain audit: one record per DNS exchange the pipeline inspects (client, server, name,
// answer, policy), de-duplicated per report period by (client, transaction id) in the set
// "DomainAudit", sent in batches of up to 150 at most every 60 s.
#ifndef QN_DOMAIN_AUDIT_H
#define QN_DOMAIN_AUDIT_H

#include <stdint.h>

struct _QN_FLOW;

// Kinds of answer address of QN_DomainAuditRecordGenerate.
#define QN_DOMAIN_AUDIT_ADDR_IPV4 0 // 4 bytes, network order
#define QN_DOMAIN_AUDIT_ADDR_IPV6 1 // 16 bytes
#define QN_DOMAIN_AUDIT_ADDR_NONE 2 // the request itself, dropped by policy

int QN_DomainAuditInit(void);
void QN_DomainAuditExit(void);
uint32_t QN_GetDomainAuditFeature(void);
// Switching off keeps the pending records.
void QN_SetDomainAuditFeature(uint32_t On);
uint32_t QN_GetDomainAuditRecordNum(void);
// Queues one record made from the request-direction flow: 0, -22 (no flow, or an answer of the
// other family), -12 (pool exhausted) or -17 (this transaction is already pending).
int QN_DomainAuditRecordGenerate(const struct _QN_FLOW *Flow, const char *Domain, uint8_t AddrType, const void *Addr);
// One report run (the report tick, while the switch is on).
void QN_DomainAuditReport(void);

#endif
