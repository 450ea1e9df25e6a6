#include "qnconn/flow/qn_domain_audit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/flow/qn_audit_queue.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// The pending record: the reported fields and the transaction id that de-duplicates it.
struct DomainRecord {
    QN_DP_REPORT_DOMAIN_AUDIT Rep;
    uint16_t TransactionId;
};
using Queue = QN_AuditQueue<DomainRecord>;

constexpr char kSetName[] = "DomainAudit";
constexpr uint32_t kSetSize = 4096;
constexpr uint32_t s_DomainAuditMaxInterval = 60;

std::atomic<uint32_t> s_DomainAuditOn{0};
Queue s_DomainAuditQueue;
int32_t s_DomainAuditIpset = -1;
uint32_t s_DomainAuditNextInterval = s_DomainAuditMaxInterval; // the timer thread's
bool s_Inited = false;

uint8_t IpByte(uint32_t HostOrder, int I)
{
    return static_cast<uint8_t>(HostOrder >> (24 - 8 * I));
}

// The first 32 bits of the source address in host order, for the log lines.
uint32_t LogIp(const QN_DP_REPORT_DOMAIN_AUDIT *R)
{
    if (R->IpType == 0)
        return R->Src.Ip;
    uint32_t v;
    memcpy(&v, R->Src.Ip6, 4);
    return ntohl(v);
}

// The de-duplication key is the whole source address with the transaction id as the port: two
// IPv6 clients of one prefix may well pick the same id.
int KeyQuery(const QN_DP_REPORT_DOMAIN_AUDIT *R, uint16_t Trans)
{
    QN_CONF_IPSET_QUERY_OPTION opt = {};
    QN_IPSET_QUERY_RESULT res = {};
    if (R->IpType == 0)
        return QN_IPSetQueryIpPortById(s_DomainAuditIpset, htonl(R->Src.Ip), Trans, &opt, &res);
    return QN_IPSetQueryIp6PortById(s_DomainAuditIpset, R->Src.Ip6, Trans, &opt, &res);
}

int KeyAdd(const QN_DP_REPORT_DOMAIN_AUDIT *R, uint16_t Trans)
{
    if (R->IpType == 0)
        return QN_IPSetAddIpPortById(s_DomainAuditIpset, htonl(R->Src.Ip), Trans, 0);
    return QN_IPSetAddIp6PortById(s_DomainAuditIpset, R->Src.Ip6, Trans, 0);
}

int RecordAdd(Queue::Record *Rec)
{
    uint32_t h = LogIp(&Rec->Rec.Rep);
    uint16_t trans = Rec->Rec.TransactionId;
    if (KeyQuery(&Rec->Rec.Rep, trans) == 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "The domain audit record has exsisted, srcip=%u.%u.%u.%u transId=%u\n", IpByte(h, 0), IpByte(h, 1),
                  IpByte(h, 2), IpByte(h, 3), trans);
        return -EEXIST;
    }
    QN_SpinLock_BH(s_DomainAuditQueue.Lock());
    // The add under the lock settles a race between two equal records: the second gets -17.
    int ret = KeyAdd(&Rec->Rec.Rep, trans);
    if (ret == 0)
        s_DomainAuditQueue.Append_NL(Rec);
    QN_SpinUnlock_BH(s_DomainAuditQueue.Lock());
    if (ret == 0)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "QN_DomainAuditRecordAdd: record number=%u.\n",
                  s_DomainAuditQueue.Num());
    else if (ret == -EEXIST)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG,
                  "Add an existed domain audit record: err=%d, srcip=%u.%u.%u.%u transId=%u\n", ret, IpByte(h, 0),
                  IpByte(h, 1), IpByte(h, 2), IpByte(h, 3), trans);
    else
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "Add domain audit record error: err=%d, srcip=%u.%u.%u.%u transId=%u\n", ret, IpByte(h, 0),
                  IpByte(h, 1), IpByte(h, 2), IpByte(h, 3), trans);
    return ret;
}

// Takes every pending record and forgets the transactions, so each is recorded at most once per
// report period.
Queue::Record *PopAll(uint32_t *Num)
{
    QN_SpinLock_BH(s_DomainAuditQueue.Lock());
    QN_IPSetFlushById(s_DomainAuditIpset);
    QN_SpinUnlock_BH(s_DomainAuditQueue.Lock());
    return s_DomainAuditQueue.PopAll(Num);
}

const QN_AUDIT_REPORT_DESC kDesc = {
    QN_DP_REPORT_TYPE_DOMAIN_AUDIT,
    QN_STATS_IDX_DpNotifyDomainAuditFail,
    QN_STATS_IDX_DpAuditDnsNum,
    "Domain audit report buffer size is less than report header: ReportBufSize=%u, ReportHeaderSize=%u\n",
    "Domain Audit Report: reportNum=%u, reportLen=%u\n",
    "Failed to send domain audit report to agent: ret=%d, len=%u\n",
};

} // namespace

static_assert(sizeof(QN_AUDIT_RECORD<DomainRecord>) >= sizeof(QN_DP_REPORT_DOMAIN_AUDIT), "domain record");

int QN_DomainAuditInit(void)
{
    if (s_DomainAuditQueue.Init("mempool_domain_audit_record") != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Domain audit record memory pool allocation error!\n");
        return -ENOMEM;
    }
    int ret = QN_IPSetCreateWithIdOut(kSetName, sizeof(kSetName) - 1, QN_IPSET_TYPE_HASH_IP_PORT, kSetSize,
                                      &s_DomainAuditIpset);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Domain audit ipset initialization error!\n");
        s_DomainAuditQueue.Exit();
        s_DomainAuditIpset = -1;
        return ret;
    }
    s_DomainAuditNextInterval = s_DomainAuditMaxInterval;
    s_Inited = true;
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_DOMAIN_AUDIT);
    return 0;
}

void QN_DomainAuditExit(void)
{
    if (!s_Inited)
        return;
    s_Inited = false;
    uint32_t n = 0;
    s_DomainAuditQueue.FreeList(PopAll(&n));
    s_DomainAuditQueue.Exit();
    // The set goes with the set module's own shutdown; it is destroyed here so that a new start
    // can make it again.
    QN_IPSetDestroyById(s_DomainAuditIpset, 0);
    s_DomainAuditIpset = -1;
    QN_DatapathFeatureDisable(QN_DATAPATH_FEATURE_DPP_DOMAIN_AUDIT);
}

uint32_t QN_GetDomainAuditFeature(void)
{
    return s_DomainAuditOn.load(std::memory_order_relaxed);
}

void QN_SetDomainAuditFeature(uint32_t On)
{
    s_DomainAuditOn.store(On, std::memory_order_relaxed);
}

uint32_t QN_GetDomainAuditRecordNum(void)
{
    return s_Inited ? s_DomainAuditQueue.Num() : 0;
}

int QN_DomainAuditRecordGenerate(const QN_FLOW *Flow, const char *Domain, uint8_t AddrType, const void *Addr)
{
    if (Flow == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "The Flow is NULL in generating domain audit record.\n");
        return -EINVAL;
    }
    if (!s_Inited)
        return -ENOENT;
    Queue::Record *rec = s_DomainAuditQueue.Alloc();
    if (rec == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Domain audit record allocation error!\n");
        return -ENOMEM;
    }
    QN_DP_REPORT_DOMAIN_AUDIT *r = &rec->Rec.Rep;
    struct timeval tv;
    r->AccessTime = QN_GetTimeOfDay(&tv) == 0 ? static_cast<uint64_t>(tv.tv_sec) : 0;
    const QN_FLOW_KEY *k = &Flow->Key;
    bool v4 = k->EthType == htons(QN_ETH_TYPE_IPV4), v6 = k->EthType == htons(QN_ETH_TYPE_IPV6);
    if ((AddrType == QN_DOMAIN_AUDIT_ADDR_IPV4 && !v4) || (AddrType == QN_DOMAIN_AUDIT_ADDR_IPV6 && !v6) ||
        (!v4 && !v6) || (AddrType != QN_DOMAIN_AUDIT_ADDR_NONE && Addr == nullptr)) {
        s_DomainAuditQueue.Free(rec);
        return -EINVAL;
    }
    if (v4) {
        r->IpType = 0;
        r->Src.Ip = ntohl(k->Ip.V4.SrcAddr);
        r->Dst.Ip = ntohl(k->Ip.V4.DstAddr);
        if (AddrType == QN_DOMAIN_AUDIT_ADDR_IPV4) {
            uint32_t a;
            memcpy(&a, Addr, 4);
            r->Communication.Ip = ntohl(a);
        }
    } else {
        r->IpType = 1;
        memcpy(r->Src.Ip6, k->Ip.V6.SrcAddr, 16);
        memcpy(r->Dst.Ip6, k->Ip.V6.DstAddr, 16);
        if (AddrType == QN_DOMAIN_AUDIT_ADDR_IPV6)
            memcpy(r->Communication.Ip6, Addr, 16);
    }
    if (Flow->RuleTblType == 0 && Flow->AcsNameId != 0 && Flow->AcsNameId != 0xFFFF) {
        r->PolicyId = Flow->PolicyId;
        if (QN_FlagTest(&Flow->Flags3, QN_FLOW_F3_RELATED))
            r->Flags |= QN_DP_REPORT_DOMAIN_RELATED;
    }
    r->PolicyStatus = Flow->Acts[0].OutputIdType == QN_CONF_DP_IF_TYPE_DROP ? 1 : 0;
    if (QN_Flow2RevFlow(Flow)->Acts[0].OutputIdType == QN_CONF_DP_IF_TYPE_LOCAL)
        r->Flags |= QN_DP_REPORT_DOMAIN_FROM_LOCAL;
    r->VpnId = k->VpnId;
    r->CustomerId = Flow->CustomerId;
    rec->Rec.TransactionId = k->TransactionId;
    if (Domain != nullptr) {
        size_t n = strnlen(Domain, QN_DP_REPORT_DOMAIN_LEN - 1);
        memcpy(r->Domain, Domain, n);
    }
    int ret = RecordAdd(rec);
    if (ret != 0)
        s_DomainAuditQueue.Free(rec);
    return ret;
}

void QN_DomainAuditReport(void)
{
    if (!s_Inited)
        return;
    uint32_t interval = QN_GetDpReportTimerInterval();
    if (s_DomainAuditQueue.Num() < QN_AUDIT_RECORD_MAX && interval < s_DomainAuditNextInterval) {
        s_DomainAuditNextInterval -= interval;
        return;
    }
    uint32_t left = 0;
    Queue::Record *list = PopAll(&left);
    // Batches carry the 336-byte reported part only.
    uint32_t batches = (left + QN_AUDIT_RECORD_MAX - 1) / QN_AUDIT_RECORD_MAX;
    for (uint32_t i = 0; i < batches && left > 0; i++) {
        memset(s_DomainAuditQueue.Buf(), 0, s_DomainAuditQueue.BufSize());
        uint32_t sent = 0;
        uint32_t limit = left < QN_AUDIT_RECORD_MAX ? left : QN_AUDIT_RECORD_MAX;
        uint8_t *buf = s_DomainAuditQueue.Buf();
        uint32_t used = sizeof(QN_DP_NOTIFY_INFO);
        while (sent < limit && list != nullptr) {
            Queue::Record *rec = list;
            list = rec->Next;
            memcpy(buf + used, &rec->Rec.Rep, sizeof(QN_DP_REPORT_DOMAIN_AUDIT));
            QN_StatsInc(QN_STATS_IDX_DpAuditDnsNum);
            s_DomainAuditQueue.Free(rec);
            used += sizeof(QN_DP_REPORT_DOMAIN_AUDIT);
            sent++;
        }
        QN_DP_NOTIFY_INFO hdr = {QN_DP_REPORT_TYPE_DOMAIN_AUDIT, static_cast<uint16_t>(sent), used};
        memcpy(buf, &hdr, sizeof(hdr));
        QN_AuditLog(QN_LOG_LEVEL_DEBUG, kDesc.DebugText, sent, used);
        int ret = QN_DpNotify(QN_DP_NOTIFY_MOD_DATAPATH, QN_DP_NOTIFY_TYPE_REPORT, buf, used);
        if (ret != 0) {
            QN_StatsInc(kDesc.FailCounter);
            QN_AuditLog(QN_LOG_LEVEL_ERROR, kDesc.FailText, ret, used);
        }
        left -= sent;
        if (sent == 0)
            break;
    }
    s_DomainAuditQueue.FreeList(list);
    s_DomainAuditNextInterval = s_DomainAuditMaxInterval;
}
