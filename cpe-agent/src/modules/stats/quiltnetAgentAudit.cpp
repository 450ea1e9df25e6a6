#include "cpe-agent/src/modules/stats/quiltnetAgentAudit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

namespace {

// The pending URL flows. NodeNum and Size change only under Mutex; they are atomics because the
// exit path reads NodeNum without the lock, and tests read both.
struct QN_ACCESS_AUDIT_STATS_HEAD {
    std::atomic<uint32_t> NodeNum{0};
    std::atomic<uint32_t> Size{0};
    std::mutex Mutex;
    QN_LIST_HEAD Head;
    QN_ACCESS_AUDIT_STATS_HEAD() { QN_InitListHead(&Head); }
};

QN_ACCESS_AUDIT_STATS_HEAD s_AccessAuditList;

// The domain and flow counters are advanced on the notification thread, the access counter under
// the list lock from two threads: all three are atomics so that no caller depends on which.
std::atomic<uint32_t> s_DomainAuditMessageId{0};
std::atomic<uint32_t> s_FlowAuditMessageId{0};
std::atomic<uint32_t> s_AccessAuditMessageId{0};

std::atomic<uint64_t> s_BadNotices{0};

uint32_t NextMessageId(std::atomic<uint32_t> &Counter)
{
    uint32_t cur = Counter.load();
    uint32_t next;
    do {
        next = cur >= QN_AUDIT_MESSAGE_ID_MAX ? 0 : cur + 1;
    } while (!Counter.compare_exchange_weak(cur, next));
    return next;
}

// The message of one report: freed on every way out unless the message layer took it.
class MsgOwner {
public:
    explicit MsgOwner(QN_MSG *Msg) : msg_(Msg) {}
    ~MsgOwner()
    {
        if (msg_ != nullptr)
            QN_FreeMsg(msg_);
    }
    MsgOwner(const MsgOwner &) = delete;
    MsgOwner &operator=(const MsgOwner &) = delete;
    void Sent() { msg_ = nullptr; }

private:
    QN_MSG *msg_;
};

struct AgentMemFree {
    void operator()(void *P) const { QN_AgentMemFree(P); }
};

// The message with its envelope and BaseType, or none (logged, *Rc set).
QN_MSG *AllocReportMsg(int *Rc)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        *Rc = -ENOMEM;
        return nullptr;
    }
    if (msg->Payload == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg payload is null.\n");
        QN_FreeMsg(msg);
        *Rc = -ENOENT;
        return nullptr;
    }
    if (msg->Payload->msgbase == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        QN_FreeMsg(msg);
        *Rc = -ENOENT;
        return nullptr;
    }
    return msg;
}

// The notice's record count (the notice's bytes carry no alignment promise).
size_t NoticeCount(const QN_DP_NOTIFY_INFO *Notify)
{
    uint16_t n;
    memcpy(&n, reinterpret_cast<const uint8_t *>(Notify) + offsetof(QN_DP_NOTIFY_INFO, DataNum), sizeof(n));
    return n;
}

const uint8_t *NoticeRecords(const QN_DP_NOTIFY_INFO *Notify)
{
    return reinterpret_cast<const uint8_t *>(Notify) + sizeof(QN_DP_NOTIFY_INFO);
}

// Record i of the notice, copied out (the notice's bytes carry no alignment promise).
template <typename Rec>
Rec NoticeRecord(const QN_DP_NOTIFY_INFO *Notify, size_t I)
{
    Rec r;
    memcpy(&r, NoticeRecords(Notify) + I * sizeof(Rec), sizeof(Rec));
    return r;
}

// A fixed text field copied into the arena up to its NUL, or up to the field's end without one.
template <size_t N>
bool CopyText(QN_MSG *PMsg, char **Dst, const char (&Field)[N])
{
    *Dst = QnArenaStrDup(PMsg, Field, strnlen(Field, N));
    return *Dst != nullptr;
}

// ---- protocol audits ----

Flow5Tuple *MakeFlow5Tuple(QN_MSG *PMsg, const QN_5TUPLE &T)
{
    Flow5Tuple *t = QnArenaNew(PMsg, flow5_tuple__init);
    if (t == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return nullptr;
    }
    t->protocol = T.Proto;
    // The type is read as the 4 bytes that arrived: any value but 0 is IPv6.
    uint32_t ipType;
    memcpy(&ipType, &T.IpType, sizeof(ipType));
    if (ipType != QN_IN_ADDR_TYPE_IPV4) {
        if (QN_SetIpv6PbByIpv6Addr(PMsg, T.SrcIp.In6.In6.U6Addr8, &t->srcipv6) != 0)
            return nullptr;
        t->has_srcipv6 = 1;
        if (QN_SetIpv6PbByIpv6Addr(PMsg, T.DstIp.In6.In6.U6Addr8, &t->dstipv6) != 0)
            return nullptr;
        t->has_dstipv6 = 1;
        t->addrtype = QN_NET_ADDR_IPV6;
    } else {
        t->has_srcipv4 = 1;
        t->srcipv4 = ntohl(T.SrcIp.Ip);
        t->has_dstipv4 = 1;
        t->dstipv4 = ntohl(T.DstIp.Ip);
        t->addrtype = QN_NET_ADDR_IPV4;
    }
    t->srcport = T.SrcPort;
    t->dstport = T.DstPort;
    return t;
}

// The common builder of the nine members: entry, flow, numbers, then the member's texts.
template <typename Rec, typename Entry>
void BuildProtocolEntries(QN_MSG *PMsg, Entry **Entries, size_t *Num, const QN_DP_NOTIFY_INFO *Notify,
                          void (*Init)(Entry *), bool EntryLogTypo, bool (*Texts)(QN_MSG *, Entry *, const Rec &))
{
    *Num = 0;
    for (size_t i = 0; i < NoticeCount(Notify); i++) {
        const Rec r = NoticeRecord<Rec>(Notify, i);
        Entry *e = QnArenaNew(PMsg, Init);
        if (e == nullptr) {
            if (EntryLogTypo)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for messgae failed\n");
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        e->flow5tuple = MakeFlow5Tuple(PMsg, r.Head.Flow5Tuple);
        if (e->flow5tuple == nullptr)
            return;
        e->vpnid = r.Head.VpnId;
        e->customerid = r.Head.CustomerId;
        e->eventtime = r.Head.EventTime;
        if (!Texts(PMsg, e, r)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for messgae failed\n");
            return;
        }
        Entries[(*Num)++] = e;
    }
}

template <typename Entry, typename Rec>
bool MailTexts(QN_MSG *PMsg, Entry *E, const Rec &R)
{
    return CopyText(PMsg, &E->fromemail, R.FromEmail) && CopyText(PMsg, &E->sendemail, R.SendEmail) &&
           CopyText(PMsg, &E->emailobject, R.EmailObject) && CopyText(PMsg, &E->attachment, R.Attachment);
}

template <typename Entry, typename Rec>
bool VersionText(QN_MSG *PMsg, Entry *E, const Rec &R)
{
    return CopyText(PMsg, &E->version, R.Version);
}

// What differs between the nine protocol reports.
template <typename Report, typename Entry>
struct ProtocolReport {
    void (*InitReport)(Report *);
    Report *BaseType::*Slot;
    size_t Report::*Count;
    Entry **Report::*Items;
    void (*Build)(QN_MSG *, Entry **, size_t *, const QN_DP_NOTIFY_INFO *);
    uint16_t Frame;
    const char *Name; // selects the kind's own log texts
    void (*LogSendFailure)(int Rc);
};

template <typename Report, typename Entry>
int SendProtocolReport(QN_MSG *Msg, BaseType *Base, const QN_DP_NOTIFY_INFO *Notify,
                       const ProtocolReport<Report, Entry> &K)
{
    const bool telnet = strcmp(K.Name, "telnet") == 0;
    const bool pop3 = strcmp(K.Name, "pop3") == 0;
    Report *report = QnArenaNew(Msg, K.InitReport);
    if (report == nullptr) {
        if (telnet)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "telnet audit Messgae is too long.\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    Base->*K.Slot = report;
    Entry **items = QnArenaArray<Entry *>(Msg, NoticeCount(Notify));
    if (items == nullptr) {
        if (telnet)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "telnet audit Apply memory failed\n");
        else if (pop3)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pop3 audit Apply memory failed\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    size_t n = 0;
    K.Build(Msg, items, &n, Notify);
    report->*K.Items = items;
    report->*K.Count = n;
    int rc = QN_SendMsg(Msg, Base, K.Frame, 0, nullptr);
    if (rc != 0)
        K.LogSendFailure(rc);
    return rc;
}

// The report's pointer array, taken before its entries so that an arena the entries exhaust
// still sends those that fit; none (logged) when even that cannot be had.
template <typename Entry>
Entry **ArenaSlots(QN_MSG *Msg, size_t N)
{
    Entry **items = QnArenaArray<Entry *>(Msg, N);
    if (items == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
    return items;
}

template <typename Entry>
std::unique_ptr<Entry *[], AgentMemFree> TempArray(size_t N) {
    return std::unique_ptr<Entry *[], AgentMemFree>(
        static_cast<Entry **>(QN_AgentMemZeroAlloc((N == 0 ? 1 : N) * sizeof(Entry *))));
}

int SendDomainAuditReport(QN_MSG *Msg, BaseType *Base, const QN_DP_NOTIFY_INFO *Notify)
{
    auto *report = QnArenaNew(Msg, domain_audit_report__c2_o__init);
    if (report == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    Base->domainauditreport = report;
    auto temp = TempArray<DomainAuditStats>(NoticeCount(Notify));
    if (temp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    DomainAuditStats **items = ArenaSlots<DomainAuditStats>(Msg, NoticeCount(Notify));
    if (items == nullptr)
        return -ENOMEM;
    size_t n = 0;
    _QN_CreateDomainAuditStatsReportMsg(Msg, temp.get(), &n, Notify);
    memcpy(static_cast<void *>(items), temp.get(), n * sizeof(*items));
    report->domainauditstats = items;
    report->n_domainauditstats = n;
    Msg->Payload->has_messageid = 1;
    Msg->Payload->messageid = _QN_AgentGetDomainAuditMessageId();
    int rc = QN_SendMsg(Msg, Base, QN_MSG_TYPE_DOMAIN_AUDIT_REPORT, 0, nullptr);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send domain audit stats report msg failed, ret = %d!\n\n", rc);
    return rc;
}

int SendFlowAuditReport(QN_MSG *Msg, BaseType *Base, const QN_DP_NOTIFY_INFO *Notify)
{
    auto *report = QnArenaNew(Msg, flow_audit_report__c2_o__init);
    if (report == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    Base->flowauditreport = report;
    auto temp = TempArray<FlowAuditItem>(NoticeCount(Notify));
    if (temp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    FlowAuditItem **items = ArenaSlots<FlowAuditItem>(Msg, NoticeCount(Notify));
    if (items == nullptr)
        return -ENOMEM;
    size_t n = 0;
    _QN_CreateFlowAuditReportMsg(Msg, temp.get(), &n, Notify);
    memcpy(static_cast<void *>(items), temp.get(), n * sizeof(*items));
    report->flowaudititem = items;
    report->n_flowaudititem = n;
    Msg->Payload->has_messageid = 1;
    Msg->Payload->messageid = _QN_AgentGetFlowAuditMessageId();
    int rc = QN_SendMsg(Msg, Base, QN_MSG_TYPE_FLOW_AUDIT_REPORT, 0, nullptr);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send flow audit report msg failed, ret = %d!\n\n", rc);
    return rc;
}

const ProtocolReport<TelnetAuditReportC2O, TelnetAuditReport> kTelnet = {
    telnet_audit_report__c2_o__init,
    &BaseType::telnetauditreport,
    &TelnetAuditReportC2O::n_telnetauditreport,
    &TelnetAuditReportC2O::telnetauditreport,
    _QN_CreateProtocolTelnetAuditStatsReportMsg,
    QN_MSG_TYPE_TELNET_AUDIT_REPORT,
    "telnet",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send telnet Audit stats report msg failed,ret = %d\n\n", Rc); },
};
const ProtocolReport<POP3AuditReportC2O, POP3AuditReport> kPop3 = {
    pop3_audit_report__c2_o__init,
    &BaseType::pop3auditreport,
    &POP3AuditReportC2O::n_pop3auditreport,
    &POP3AuditReportC2O::pop3auditreport,
    _QN_CreateProtocolPOP3AuditStatsReportMsg,
    QN_MSG_TYPE_POP3_AUDIT_REPORT,
    "pop3",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send POP3 Audit stats report msg failed,ret = %d\n\n", Rc); },
};
const ProtocolReport<FtpAuditReportC2O, FtpAuditStats> kFtp = {
    ftp_audit_report__c2_o__init,
    &BaseType::ftpauditrport,
    &FtpAuditReportC2O::n_ftpauditstats,
    &FtpAuditReportC2O::ftpauditstats,
    _QN_CreateFtpAuditStatsReportMsg,
    QN_MSG_TYPE_FTP_AUDIT_REPORT,
    "ftp",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send ftp audit stats report msg failed, ret = %d!\n\n", Rc); },
};
const ProtocolReport<SmtpAuditReportC2O, SmtpAuditStats> kSmtp = {
    smtp_audit_report__c2_o__init,
    &BaseType::smtpauditrport,
    &SmtpAuditReportC2O::n_smtpauditstats,
    &SmtpAuditReportC2O::smtpauditstats,
    _QN_CreateSmtpAuditStatsReportMsg,
    QN_MSG_TYPE_SMTP_AUDIT_REPORT,
    "smtp",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send smtp audit stats report msg failed, ret = %d!\n\n", Rc); },
};
const ProtocolReport<NetbiosAuditReportC2O, NetbiosAuditStats> kNetbios = {
    netbios_audit_report__c2_o__init,
    &BaseType::netbiosauditreport,
    &NetbiosAuditReportC2O::n_netbiosauditstats,
    &NetbiosAuditReportC2O::netbiosauditstats,
    _QN_CreateNetbiosAuditStatsReportMsg,
    QN_MSG_TYPE_NETBIOS_AUDIT_REPORT,
    "netbios",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send netbios audit stats report msg failed, ret = %d!\n\n", Rc); },
};
const ProtocolReport<ImapAuditReportC2O, ImapAuditStats> kImap = {
    imap_audit_report__c2_o__init,
    &BaseType::imapauditreport,
    &ImapAuditReportC2O::n_imapauditstats,
    &ImapAuditReportC2O::imapauditstats,
    _QN_CreateImapAuditStatsReportMsg,
    QN_MSG_TYPE_IMAP_AUDIT_REPORT,
    "imap",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send imap audit stats report msg failed, ret = %d!\n\n", Rc); },
};
const ProtocolReport<SyslogAuditReportC2O, SyslogAuditStats> kSyslog = {
    syslog_audit_report__c2_o__init,
    &BaseType::syslogauditreport,
    &SyslogAuditReportC2O::n_syslogauditstats,
    &SyslogAuditReportC2O::syslogauditstats,
    _QN_CreateSyslogAuditStatsReportMsg,
    QN_MSG_TYPE_SYSLOG_AUDIT_REPORT,
    "syslog",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send syslog audit stats report msg failed, ret = %d!\n\n", Rc); },
};
const ProtocolReport<SshAuditReportC2O, SshAuditStats> kSsh = {
    ssh_audit_report__c2_o__init,
    &BaseType::sshauditreport,
    &SshAuditReportC2O::n_sshauditstats,
    &SshAuditReportC2O::sshauditstats,
    _QN_CreateSshAuditStatsReportMsg,
    QN_MSG_TYPE_SSH_AUDIT_REPORT,
    "ssh",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send ssh audit stats report msg failed, ret = %d!\n\n", Rc); },
};
const ProtocolReport<HttpsAuditReportC2O, HttpsAuditStats> kHttps = {
    https_audit_report__c2_o__init,
    &BaseType::httpsauditreport,
    &HttpsAuditReportC2O::n_httpsauditstats,
    &HttpsAuditReportC2O::httpsauditstats,
    _QN_CreateHttpsAuditStatsReportMsg,
    QN_MSG_TYPE_HTTPS_AUDIT_REPORT,
    "https",
    [](int Rc) { QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send https audit stats report msg failed, ret = %d!\n\n", Rc); },
};

// The audit kinds in the order they are tested, with their record sizes.
struct AuditKind {
    uint16_t DataType;
    size_t RecSize;
    int (*Send)(QN_MSG *, BaseType *, const QN_DP_NOTIFY_INFO *);
};

const AuditKind kAuditKinds[] = {
    {QN_DP_REPORT_TYPE_DOMAIN_AUDIT, sizeof(QN_DP_REPORT_DOMAIN_AUDIT), SendDomainAuditReport},
    {QN_DP_REPORT_TYPE_FLOW_AUDIT, sizeof(QN_DP_REPORT_FLOW_AUDIT), SendFlowAuditReport},
    {QN_DP_REPORT_TYPE_TELNET_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_TELNET_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kTelnet); }},
    {QN_DP_REPORT_TYPE_POP3_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_POP3_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kPop3); }},
    {QN_DP_REPORT_TYPE_FTP_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_FTP_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kFtp); }},
    {QN_DP_REPORT_TYPE_SMTP_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_SMTP_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kSmtp); }},
    {QN_DP_REPORT_TYPE_NETBIOS_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kNetbios); }},
    {QN_DP_REPORT_TYPE_SSH_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_SSH_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kSsh); }},
    {QN_DP_REPORT_TYPE_SYSLOG_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kSyslog); }},
    {QN_DP_REPORT_TYPE_IMAP_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_IMAP_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kImap); }},
    {QN_DP_REPORT_TYPE_HTTPS_AUDIT, sizeof(QN_IMC_AUDIT_NOTIFY_HTTPS_INFO),
     [](QN_MSG *M, BaseType *B, const QN_DP_NOTIFY_INFO *N) { return SendProtocolReport(M, B, N, kHttps); }},
};

bool TupleTypeKnown(const QN_DP_REPORT_FOUR_TUPLE &T)
{
    return T.IpType == QN_IN_ADDR_TYPE_IPV4 || T.IpType == QN_IN_ADDR_TYPE_IPV6;
}

// ---- access audit ----

uint32_t NodeCharge(const QN_ACCESS_AUDIT_STATS_NODE *Node)
{
    return Node->UrlLen + QN_ACCESS_AUDIT_NODE_CHARGE;
}

void _QN_CreateAccessAuditReportMsg_NL(QN_MSG *PMsg, AccessAuditStats **AccessAuditStatsMsg, size_t *Num)
{
    *Num = 0;
    QN_ACCESS_AUDIT_STATS_NODE *node;
    QN_ACCESS_AUDIT_STATS_NODE *next;
    QN_ListForEachEntrySafe(node, next, &s_AccessAuditList.Head, List)
    {
        if (s_AccessAuditList.NodeNum.load() == 0 || s_AccessAuditList.Size.load() == 0)
            break;
        AccessAuditStats *e = QnArenaNew(PMsg, access_audit_stats__init);
        char *url = e != nullptr ? QnArenaStrDup(PMsg, node->Url, node->UrlLen) : nullptr;
        if (url == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            continue;
        }
        e->url = url;
        if (node->IpType != 0) {
            e->srcip = 0;
            e->dstip = 0;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, node->SrcIp6, &e->srcipv6) != 0)
                continue;
            e->has_srcipv6 = 1;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, node->DstIp6, &e->dstipv6) != 0)
                continue;
            e->has_dstipv6 = 1;
        } else {
            e->srcip = node->SrcIp;
            e->dstip = node->DstIp;
        }
        e->srcport = node->SrcPort;
        e->dstport = node->DstPort;
        e->has_ipprotocol = 1;
        e->ipprotocol = node->IpProtocol;
        e->starttime = node->StartTime;
        e->endtime = node->EndTime;
        e->rxbytes = node->RxBytes;
        e->txbytes = node->TxBytes;
        e->has_relatedflag = 1;
        e->relatedflag = node->RelatedFlag != 0;
        s_AccessAuditList.NodeNum.fetch_sub(1);
        s_AccessAuditList.Size.fetch_sub(NodeCharge(node));
        QN_ListDel(&node->List);
        QN_AgentMemFree(node);
        AccessAuditStatsMsg[(*Num)++] = e;
    }
}

int _QN_SendAccessAuditReport_NL(void)
{
    int rc = 0;
    QN_MSG *msg = AllocReportMsg(&rc);
    if (msg == nullptr)
        return rc;
    MsgOwner owner(msg);
    BaseType *base = msg->Payload->msgbase;
    auto *report = QnArenaNew(msg, access_audit_report__c2_o__init);
    if (report == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -EOVERFLOW;
    }
    base->accessauditreport = report;
    auto temp = TempArray<AccessAuditStats>(s_AccessAuditList.NodeNum.load());
    if (temp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    AccessAuditStats **items = ArenaSlots<AccessAuditStats>(msg, s_AccessAuditList.NodeNum.load());
    if (items == nullptr)
        return -ENOMEM;
    size_t n = 0;
    _QN_CreateAccessAuditReportMsg_NL(msg, temp.get(), &n);
    memcpy(static_cast<void *>(items), temp.get(), n * sizeof(*items));
    report->accessauditstats = items;
    report->n_accessauditstats = n;
    msg->Payload->has_messageid = 1;
    msg->Payload->messageid = _QN_AgentGetAccessAuditMessageId();
    rc = QN_SendMsg(msg, base, QN_MSG_TYPE_ACCESS_AUDIT_REPORT, 0, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send access audit stats report msg failed, ret = %d!\n\n", rc);
        return rc;
    }
    owner.Sent();
    return 0;
}

int _QN_AddAccessAuditNode2List_NL(const uint8_t *Notify)
{
    QN_DP_REPORT_FLOW_URL_AUDIT rec;
    memcpy(&rec, Notify, sizeof(rec));
    const char *url = reinterpret_cast<const char *>(Notify) + sizeof(rec);
    // The receiver ends the URL with a NUL inside the notice; a URL whose charge alone would pass
    // the budget is cut, so that the list never holds more than the budget.
    size_t urlLen = strnlen(url, static_cast<size_t>(QN_ACCESS_AUDIT_URL_MAX) + 1);
    if (urlLen > QN_ACCESS_AUDIT_URL_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Access audit url longer than %u bytes is cut to fit.\n",
                     static_cast<unsigned>(QN_ACCESS_AUDIT_URL_MAX));
        urlLen = QN_ACCESS_AUDIT_URL_MAX;
    }
    const uint32_t charge = static_cast<uint32_t>(urlLen) + QN_ACCESS_AUDIT_NODE_CHARGE;
    if (charge > QN_ACCESS_AUDIT_BUDGET - s_AccessAuditList.Size.load()) {
        // While the controller link is not up a flush would only lose the pending records: they
        // wait, and the new one is dropped.
        if (!_QN_SendMsgStatusCheck(QN_MSG_TYPE_ACCESS_AUDIT_REPORT))
            return -ENOBUFS;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "No enough room to insert node, send buf info first\n");
        int rc = _QN_SendAccessAuditReport_NL();
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send access audit report failed.\n");
            return rc;
        }
    }
    auto *node = static_cast<QN_ACCESS_AUDIT_STATS_NODE *>(
        QN_AgentMemZeroAlloc(sizeof(QN_ACCESS_AUDIT_STATS_NODE) + urlLen + 1));
    if (node == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    s_AccessAuditList.NodeNum.fetch_add(1);
    s_AccessAuditList.Size.fetch_add(charge);
    memcpy(node->Url, url, urlLen);
    node->Url[urlLen] = '\0';
    node->UrlLen = static_cast<uint32_t>(urlLen);
    node->IpType = rec.IpType;
    if (rec.IpType != 0) {
        memcpy(node->SrcIp6, rec.Src.Ip6, sizeof(node->SrcIp6));
        memcpy(node->DstIp6, rec.Dst.Ip6, sizeof(node->DstIp6));
    } else {
        node->SrcIp = rec.Src.Ip;
        node->DstIp = rec.Dst.Ip;
    }
    node->SrcPort = rec.SrcPort;
    node->DstPort = rec.DstPort;
    node->IpProtocol = rec.Protocol;
    node->RelatedFlag = (rec.Flags & QN_DP_REPORT_RELATED) != 0 ? 1 : 0;
    node->StartTime = rec.StartTime;
    node->EndTime = rec.StopTime;
    node->RxBytes = rec.RxBytes;
    node->TxBytes = rec.TxBytes;
    QN_ListAddTail(&node->List, &s_AccessAuditList.Head);
    return 0;
}

} // namespace

// ---- message ids ----

uint32_t _QN_AgentGetDomainAuditMessageId(void)
{
    return NextMessageId(s_DomainAuditMessageId);
}

uint32_t _QN_AgentGetFlowAuditMessageId(void)
{
    return NextMessageId(s_FlowAuditMessageId);
}

uint32_t _QN_AgentGetAccessAuditMessageId(void)
{
    return NextMessageId(s_AccessAuditMessageId);
}

void _QN_AgentSetAuditMessageIds(uint32_t Domain, uint32_t Flow, uint32_t Access)
{
    s_DomainAuditMessageId.store(Domain);
    s_FlowAuditMessageId.store(Flow);
    std::lock_guard<std::mutex> g(s_AccessAuditList.Mutex);
    s_AccessAuditMessageId.store(Access);
}

// ---- access audit ----

int QN_DataPathAuditReportInit(void)
{
    // The list and its lock are ready from process start.
    return 0;
}

int QN_UrlFlowStatsReportEntry(const void *UrlFlowNotify)
{
    std::lock_guard<std::mutex> g(s_AccessAuditList.Mutex);
    int rc = 0;
    if (UrlFlowNotify != nullptr) {
        rc = _QN_AddAccessAuditNode2List_NL(static_cast<const uint8_t *>(UrlFlowNotify));
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "add access audit report node failed(%d:%s).\n", -rc, strerror(-rc));
    } else if (s_AccessAuditList.NodeNum.load() != 0 && _QN_SendMsgStatusCheck(QN_MSG_TYPE_ACCESS_AUDIT_REPORT)) {
        // The records are taken off the list as the report is built: they wait for a link that
        // lets the report out.
        rc = _QN_SendAccessAuditReport_NL();
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send access audit report failed(%d:%s).\n", -rc, strerror(-rc));
    }
    return rc;
}

void QN_AgentAccessAuditReport(int, short, void *)
{
    if (QN_GetAgentStatus() == QN_AGENT_STATUS_BACKUP)
        return;
    if (QN_UrlFlowStatsReportEntry(nullptr) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send access audit report failed.\n");
}

void QN_ReleaseAccessAuditList(void)
{
    if (s_AccessAuditList.NodeNum.load() == 0)
        return;
    std::lock_guard<std::mutex> g(s_AccessAuditList.Mutex);
    QN_ACCESS_AUDIT_STATS_NODE *node;
    QN_ACCESS_AUDIT_STATS_NODE *next;
    QN_ListForEachEntrySafe(node, next, &s_AccessAuditList.Head, List)
    {
        QN_ListDel(&node->List);
        QN_AgentMemFree(node);
    }
    s_AccessAuditList.NodeNum.store(0);
    s_AccessAuditList.Size.store(0);
}

uint32_t _QN_AccessAuditNodeNum(void)
{
    return s_AccessAuditList.NodeNum.load();
}

uint32_t _QN_AccessAuditSize(void)
{
    return s_AccessAuditList.Size.load();
}

// ---- notices ----

bool _QN_DpNotifyRecordsFit(const QN_DP_NOTIFY_INFO *Head, size_t RecSize)
{
    const uint32_t len = Head->DataLen;
    if (len >= sizeof(QN_DP_NOTIFY_INFO) &&
        static_cast<uint64_t>(Head->DataNum) * RecSize <= len - sizeof(QN_DP_NOTIFY_INFO))
        return true;
    s_BadNotices.fetch_add(1);
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                 "Datapath report type %u refused: %u records of %zu bytes run beyond its length %u.\n", Head->DataType,
                 Head->DataNum, RecSize, len);
    return false;
}

uint64_t QN_AgentReportBadNoticeCount(void)
{
    return s_BadNotices.load();
}

// ---- domain, flow and protocol audits ----

NetAddr *_QN_CreateNetAddrMsg(QN_MSG *PMsg, uint32_t AddrType, uint32_t Ipv4, const uint8_t Ipv6Addr[16])
{
    if (AddrType != QN_IN_ADDR_TYPE_IPV4 && AddrType != QN_IN_ADDR_TYPE_IPV6)
        return nullptr;
    NetAddr *a = QnArenaNew(PMsg, net_addr__init);
    if (a == nullptr)
        return nullptr;
    if (AddrType == QN_IN_ADDR_TYPE_IPV4) {
        a->addrtype = QN_NET_ADDR_IPV4;
        a->has_ipv4 = 1;
        a->ipv4 = Ipv4;
    } else {
        a->addrtype = QN_NET_ADDR_IPV6;
        if (QN_SetIpv6PbByIpv6Addr(PMsg, Ipv6Addr, &a->ipv6) != 0)
            return nullptr;
        a->has_ipv6 = 1;
    }
    return a;
}

FourTuple *_QN_CreateFourTupleMsg(QN_MSG *PMsg, const QN_DP_REPORT_FOUR_TUPLE *Tuple)
{
    FourTuple *t = QnArenaNew(PMsg, four_tuple__init);
    if (t == nullptr)
        return nullptr;
    // Both addresses are required: a tuple without one would make the whole report undecodable.
    t->srcip = _QN_CreateNetAddrMsg(PMsg, Tuple->IpType, Tuple->Src.Ip, Tuple->Src.Ip6);
    t->dstip = _QN_CreateNetAddrMsg(PMsg, Tuple->IpType, Tuple->Dst.Ip, Tuple->Dst.Ip6);
    if (t->srcip == nullptr || t->dstip == nullptr)
        return nullptr;
    t->srcport = Tuple->SrcPort;
    t->dstport = Tuple->DstPort;
    return t;
}

ConnId *_QN_CreateConnIdMsg(QN_MSG *PMsg, uint32_t ConnectionId)
{
    ConnId *c = QnArenaNew(PMsg, conn_id__init);
    if (c == nullptr)
        return nullptr;
    c->netid = ConnectionId >> 24;
    c->vni = (ConnectionId >> 21) & 7u;
    c->label = ConnectionId & 0x1fffffu;
    return c;
}

void _QN_CreateDomainAuditStatsReportMsg(QN_MSG *PMsg, DomainAuditStats **Entries, size_t *Num,
                                         const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    *Num = 0;
    for (size_t i = 0; i < NoticeCount(DatapathNotify); i++) {
        const auto r = NoticeRecord<QN_DP_REPORT_DOMAIN_AUDIT>(DatapathNotify, i);
        DomainAuditStats *e = QnArenaNew(PMsg, domain_audit_stats__init);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        if (r.IpType != 0) {
            e->srcip = 0;
            e->dstip = 0;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, r.Src.Ip6, &e->srcipv6) != 0)
                return;
            e->has_srcipv6 = 1;
            if (QN_SetIpv6PbByIpv6Addr(PMsg, r.Dst.Ip6, &e->dstipv6) != 0)
                return;
            e->has_dstipv6 = 1;
        } else {
            e->srcip = r.Src.Ip;
            e->dstip = r.Dst.Ip;
            e->has_communicationip = 1;
            e->communicationip = r.Communication.Ip;
        }
        e->accesstime = r.AccessTime;
        e->policyid = r.PolicyId;
        e->policystatus = r.PolicyStatus;
        e->fromlocal = (r.Flags & QN_DP_REPORT_DOMAIN_FROM_LOCAL) != 0;
        e->has_vpnid = 1;
        e->vpnid = r.VpnId;
        if (r.CustomerId != 0) {
            e->has_customerid = 1;
            e->customerid = r.CustomerId;
        }
        e->has_relatedflag = 1;
        e->relatedflag = (r.Flags & QN_DP_REPORT_DOMAIN_RELATED) != 0;
        if (!CopyText(PMsg, &e->dstdomain, r.Domain)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        Entries[(*Num)++] = e;
    }
}

void _QN_CreateFlowAuditReportMsg(QN_MSG *PMsg, FlowAuditItem **Entries, size_t *Num,
                                  const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    *Num = 0;
    for (size_t i = 0; i < NoticeCount(DatapathNotify); i++) {
        const auto r = NoticeRecord<QN_DP_REPORT_FLOW_AUDIT>(DatapathNotify, i);
        // A tuple of another address family has no place in the report: its record is skipped,
        // since an item without its required tuple would make the whole report undecodable.
        if (!TupleTypeKnown(r.OriginalTuple) || (r.NatType != 0 && !TupleTypeKnown(r.NatTuple))) {
            s_BadNotices.fetch_add(1);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Flow audit record %zu has address types %u/%u: skipped.\n", i,
                         r.OriginalTuple.IpType, r.NatTuple.IpType);
            continue;
        }
        FlowAuditItem *e = QnArenaNew(PMsg, flow_audit_item__init);
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        e->originaltuple = _QN_CreateFourTupleMsg(PMsg, &r.OriginalTuple);
        if (r.NatType != 0)
            e->nattuple = _QN_CreateFourTupleMsg(PMsg, &r.NatTuple);
        if (e->originaltuple == nullptr || (r.NatType != 0 && e->nattuple == nullptr)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        e->nattype = r.NatType;
        e->protocol = r.Protocol;
        e->accessedflag = (r.Flags & QN_DP_REPORT_FLOW_AUDIT_ACCESSED) != 0;
        e->relatedflag = (r.Flags & QN_DP_REPORT_FLOW_AUDIT_RELATED) != 0;
        e->inporttype = r.InPortType;
        e->inportid = r.InPortId;
        e->outporttype = r.OutPortType;
        e->outportid = r.OutPortId;
        e->vpnid = r.VpnId;
        e->customerid = r.CustomerId;
        e->policyid = r.PolicyId;
        e->accesstime = r.AccessTime;
        if (!CopyText(PMsg, &e->domain, r.Domain)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
            return;
        }
        e->audittype = r.AuditType;
        if (r.InPortType == QN_CONF_DP_IF_TYPE_QNCONN_C2C || r.InPortType == QN_CONF_DP_IF_TYPE_QNCONN_C2P)
            e->inportconn = _QN_CreateConnIdMsg(PMsg, r.InPortId);
        if (r.OutPortType == QN_CONF_DP_IF_TYPE_QNCONN_C2C || r.OutPortType == QN_CONF_DP_IF_TYPE_QNCONN_C2P)
            e->outportconn = _QN_CreateConnIdMsg(PMsg, r.OutPortId);
        Entries[(*Num)++] = e;
    }
}

void _QN_CreateProtocolTelnetAuditStatsReportMsg(QN_MSG *PMsg, TelnetAuditReport **Entries, size_t *Num,
                                                 const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_TELNET_INFO, TelnetAuditReport>(
        PMsg, Entries, Num, DatapathNotify, telnet_audit_report__init, true,
        [](QN_MSG *M, TelnetAuditReport *E, const QN_IMC_AUDIT_NOTIFY_TELNET_INFO &R) {
            return CopyText(M, &E->username, R.Username) && CopyText(M, &E->commond, R.Commond);
        });
}

void _QN_CreateProtocolPOP3AuditStatsReportMsg(QN_MSG *PMsg, POP3AuditReport **Entries, size_t *Num,
                                               const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_POP3_INFO, POP3AuditReport>(
        PMsg, Entries, Num, DatapathNotify, pop3_audit_report__init, true,
        MailTexts<POP3AuditReport, QN_IMC_AUDIT_NOTIFY_POP3_INFO>);
}

void _QN_CreateImapAuditStatsReportMsg(QN_MSG *PMsg, ImapAuditStats **Entries, size_t *Num,
                                       const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_IMAP_INFO, ImapAuditStats>(
        PMsg, Entries, Num, DatapathNotify, imap_audit_stats__init, true,
        MailTexts<ImapAuditStats, QN_IMC_AUDIT_NOTIFY_IMAP_INFO>);
}

void _QN_CreateSmtpAuditStatsReportMsg(QN_MSG *PMsg, SmtpAuditStats **Entries, size_t *Num,
                                       const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_SMTP_INFO, SmtpAuditStats>(
        PMsg, Entries, Num, DatapathNotify, smtp_audit_stats__init, false,
        MailTexts<SmtpAuditStats, QN_IMC_AUDIT_NOTIFY_SMTP_INFO>);
}

void _QN_CreateFtpAuditStatsReportMsg(QN_MSG *PMsg, FtpAuditStats **Entries, size_t *Num,
                                      const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    // The command is copied before the user name, backwards through the record.
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_FTP_INFO, FtpAuditStats>(
        PMsg, Entries, Num, DatapathNotify, ftp_audit_stats__init, false,
        [](QN_MSG *M, FtpAuditStats *E, const QN_IMC_AUDIT_NOTIFY_FTP_INFO &R) {
            return CopyText(M, &E->commond, R.Commond) && CopyText(M, &E->username, R.Username);
        });
}

void _QN_CreateNetbiosAuditStatsReportMsg(QN_MSG *PMsg, NetbiosAuditStats **Entries, size_t *Num,
                                          const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO, NetbiosAuditStats>(
        PMsg, Entries, Num, DatapathNotify, netbios_audit_stats__init, false,
        [](QN_MSG *M, NetbiosAuditStats *E, const QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO &R) {
            return CopyText(M, &E->command, R.Command) && CopyText(M, &E->username, R.Username);
        });
}

void _QN_CreateSyslogAuditStatsReportMsg(QN_MSG *PMsg, SyslogAuditStats **Entries, size_t *Num,
                                         const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO, SyslogAuditStats>(
        PMsg, Entries, Num, DatapathNotify, syslog_audit_stats__init, false,
        [](QN_MSG *M, SyslogAuditStats *E, const QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO &R) {
            return CopyText(M, &E->content, R.Content);
        });
}

void _QN_CreateSshAuditStatsReportMsg(QN_MSG *PMsg, SshAuditStats **Entries, size_t *Num,
                                      const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_SSH_INFO, SshAuditStats>(
        PMsg, Entries, Num, DatapathNotify, ssh_audit_stats__init, false,
        VersionText<SshAuditStats, QN_IMC_AUDIT_NOTIFY_SSH_INFO>);
}

void _QN_CreateHttpsAuditStatsReportMsg(QN_MSG *PMsg, HttpsAuditStats **Entries, size_t *Num,
                                        const QN_DP_NOTIFY_INFO *DatapathNotify)
{
    BuildProtocolEntries<QN_IMC_AUDIT_NOTIFY_HTTPS_INFO, HttpsAuditStats>(
        PMsg, Entries, Num, DatapathNotify, https_audit_stats__init, false,
        VersionText<HttpsAuditStats, QN_IMC_AUDIT_NOTIFY_HTTPS_INFO>);
}

int QN_DataPathAuditReportEntry(const void *DatapathNotify)
{
    int rc = 0;
    QN_MSG *msg = AllocReportMsg(&rc);
    if (msg == nullptr)
        return rc;
    MsgOwner owner(msg);
    QN_DP_NOTIFY_INFO head;
    memcpy(&head, DatapathNotify, sizeof(head));
    if (head.DataNum == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid datapath notify dataNum which equals to 0\n");
        return -EBADMSG;
    }
    const AuditKind *kind = nullptr;
    for (const auto &k : kAuditKinds) {
        if (k.DataType == head.DataType) {
            kind = &k;
            break;
        }
    }
    if (kind == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Datapath stats type (%d) is unknown.\n", head.DataType);
        return -EINVAL;
    }
    if (!_QN_DpNotifyRecordsFit(&head, kind->RecSize))
        return -EINVAL;
    rc = kind->Send(msg, msg->Payload->msgbase, static_cast<const QN_DP_NOTIFY_INFO *>(DatapathNotify));
    if (rc == 0)
        owner.Sent();
    return rc;
}
