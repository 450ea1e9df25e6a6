// The audit reports the agent builds from datapath notices: the access audit (URL flows gathered
// in one list under a lock and sent as one report every 60 s, or earlier when the list's byte
// budget would overflow), and the domain, flow and nine protocol audits (one report per notice).
// The URL flows arrive on the notification thread, the 60 s flush runs on the "StatReport"
// thread; the audit reports run on the notification thread only.
//
// Outside bytes: a notice's records are read only within the length it declares (the receiver
// has bounded that length by what arrived), and each text only within its fixed field.
#ifndef QN_AGENT_AUDIT_H
#define QN_AGENT_AUDIT_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_list.h"

// Frame Types of the reports.
#define QN_MSG_TYPE_ACCESS_AUDIT_REPORT 605
#define QN_MSG_TYPE_FLOW_REPORT 609
#define QN_MSG_TYPE_RATELIMIT_REPORT 611
#define QN_MSG_TYPE_DOMAIN_AUDIT_REPORT 623
#define QN_MSG_TYPE_FLOW_AUDIT_REPORT 675
#define QN_MSG_TYPE_TELNET_AUDIT_REPORT 697
#define QN_MSG_TYPE_POP3_AUDIT_REPORT 699
#define QN_MSG_TYPE_FTP_AUDIT_REPORT 701
#define QN_MSG_TYPE_SMTP_AUDIT_REPORT 703
#define QN_MSG_TYPE_NETBIOS_AUDIT_REPORT 707
#define QN_MSG_TYPE_IMAP_AUDIT_REPORT 709
#define QN_MSG_TYPE_SYSLOG_AUDIT_REPORT 711
#define QN_MSG_TYPE_SSH_AUDIT_REPORT 713
#define QN_MSG_TYPE_HTTPS_AUDIT_REPORT 715

// Each pending URL flow is charged its URL length plus this; the list holds at most the budget.
#define QN_ACCESS_AUDIT_NODE_CHARGE 105
#define QN_ACCESS_AUDIT_BUDGET 65535
// The longest URL one record keeps: a longer one is cut so that its charge meets the budget.
#define QN_ACCESS_AUDIT_URL_MAX (QN_ACCESS_AUDIT_BUDGET - QN_ACCESS_AUDIT_NODE_CHARGE)
// Message ids run 1 .. this, then 0.
#define QN_AUDIT_MESSAGE_ID_MAX 2147483646u

typedef struct _QN_ACCESS_AUDIT_STATS_NODE {
    uint8_t IpType;
    union {
        uint32_t SrcIp;
        uint8_t SrcIp6[16];
    };
    union {
        uint32_t DstIp;
        uint8_t DstIp6[16];
    };
    uint16_t SrcPort;
    uint16_t DstPort;
    uint8_t IpProtocol;
    uint8_t RelatedFlag;
    uint64_t StartTime;
    uint64_t EndTime;
    uint64_t RxBytes;
    uint64_t TxBytes;
    QN_LIST_HEAD List;
    uint32_t UrlLen;
    char Url[]; // UrlLen bytes and a NUL
} QN_ACCESS_AUDIT_STATS_NODE;

// Pending URL flows, the list's figures, and the access audit's own lock.
int QN_DataPathAuditReportInit(void);
// With a record (a URL-flow notice whose URL ends with a NUL, as the receiver hands it): adds it,
// sending the list first when it does not fit. Without one: sends the list when it is not empty.
// While the agent's state lets no access audit out, the list is kept and a record that does not
// fit is dropped (-105). 0 or a negative errno value.
int QN_UrlFlowStatsReportEntry(const void *UrlFlowNotify);
// The 60 s timer of the "StatReport" thread: flushes the list unless the agent is in BACKUP.
void QN_AgentAccessAuditReport(int Fd, short Event, void *Arg);
// Frees every pending record (the agent's exit).
void QN_ReleaseAccessAuditList(void);

uint32_t _QN_AgentGetDomainAuditMessageId(void);
uint32_t _QN_AgentGetFlowAuditMessageId(void);
uint32_t _QN_AgentGetAccessAuditMessageId(void);

// The domain, flow and protocol audit reports: one message of the notice's kind; 0 or a
// negative errno value (-74 without records, -22 for a kind not reported or a notice whose
// records run beyond its length).
int QN_DataPathAuditReportEntry(const void *DatapathNotify);

// Entry builders: one entry per record in record order, their addresses stored in Entries from
// its first slot on, *Num set to the entries completed (arena exhaustion stops the building).
void _QN_CreateDomainAuditStatsReportMsg(QN_MSG *PMsg, DomainAuditStats **Entries, size_t *Num,
                                         const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateFlowAuditReportMsg(QN_MSG *PMsg, FlowAuditItem **Entries, size_t *Num,
                                  const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateProtocolTelnetAuditStatsReportMsg(QN_MSG *PMsg, TelnetAuditReport **Entries, size_t *Num,
                                                 const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateProtocolPOP3AuditStatsReportMsg(QN_MSG *PMsg, POP3AuditReport **Entries, size_t *Num,
                                               const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateImapAuditStatsReportMsg(QN_MSG *PMsg, ImapAuditStats **Entries, size_t *Num,
                                       const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateFtpAuditStatsReportMsg(QN_MSG *PMsg, FtpAuditStats **Entries, size_t *Num,
                                      const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateNetbiosAuditStatsReportMsg(QN_MSG *PMsg, NetbiosAuditStats **Entries, size_t *Num,
                                          const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateSyslogAuditStatsReportMsg(QN_MSG *PMsg, SyslogAuditStats **Entries, size_t *Num,
                                         const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateSshAuditStatsReportMsg(QN_MSG *PMsg, SshAuditStats **Entries, size_t *Num,
                                      const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateHttpsAuditStatsReportMsg(QN_MSG *PMsg, HttpsAuditStats **Entries, size_t *Num,
                                        const QN_DP_NOTIFY_INFO *DatapathNotify);
void _QN_CreateSmtpAuditStatsReportMsg(QN_MSG *PMsg, SmtpAuditStats **Entries, size_t *Num,
                                       const QN_DP_NOTIFY_INFO *DatapathNotify);
// Sub-messages of the flow audit, or none (arena exhausted; an address type other than 0 and 1).
NetAddr *_QN_CreateNetAddrMsg(QN_MSG *PMsg, uint32_t AddrType, uint32_t Ipv4, const uint8_t Ipv6Addr[16]);
FourTuple *_QN_CreateFourTupleMsg(QN_MSG *PMsg, const QN_DP_REPORT_FOUR_TUPLE *Tuple);
ConnId *_QN_CreateConnIdMsg(QN_MSG *PMsg, uint32_t ConnectionId);

// Whether DataNum records of RecSize bytes lie within the notice's declared length. A notice that
// fails is counted and logged (the agent log is rate-limited).
bool _QN_DpNotifyRecordsFit(const QN_DP_NOTIFY_INFO *Head, size_t RecSize);
// Notices refused because their records ran beyond their length, since start.
uint64_t QN_AgentReportBadNoticeCount(void);

// The pending list's figures (tests): records and charged bytes.
uint32_t _QN_AccessAuditNodeNum(void);
uint32_t _QN_AccessAuditSize(void);
// Sets the three message-id counters (tests: the wrap).
void _QN_AgentSetAuditMessageIds(uint32_t Domain, uint32_t Flow, uint32_t Access);

#endif
