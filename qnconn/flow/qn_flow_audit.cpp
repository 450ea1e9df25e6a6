// The flow audit: each dual flow is audited once, at the first answer or at its expiry, into the
// bounded queue that the report tick empties every 10 s.
#include "qnconn/flow/qn_flow_audit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/flow/qn_audit_queue.h"
#include "qnconn/flow/qn_dp_report.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

namespace {

using Queue = QN_AuditQueue<QN_DP_REPORT_FLOW_AUDIT>;

std::atomic<uint32_t> s_FlowAuditType{QN_CONF_FLOW_AUDIT_TYPE_NONE};
std::atomic<bool> s_IsModuleInit{false};
Queue s_FlowAuditQueue;
constexpr uint32_t s_FlowAuditMaxInterval = 10;
uint32_t s_FlowAuditNextInterval = s_FlowAuditMaxInterval; // the timer thread's

constexpr uint32_t kLocalRule = 0x80000000U;

bool InLanRange(uint8_t T)
{
    return T == QN_CONF_DP_IF_TYPE_LAN || T == QN_CONF_DP_IF_TYPE_LOCAL;
}

bool InWanRange(uint8_t T)
{
    return T >= QN_CONF_DP_IF_TYPE_WAN && T <= QN_CONF_DP_IF_TYPE_TRANSCONN;
}

bool InConnRange(uint8_t T)
{
    return T >= QN_CONF_DP_IF_TYPE_QNCONN_C2C && T <= QN_CONF_DP_IF_TYPE_TRANSCONN;
}

// Bit 0: a record from the forward flow; bit 1: one from the reverse flow.
uint32_t GetRecordGenMode(const QN_DUAL_FLOW *D)
{
    uint32_t type = s_FlowAuditType.load(std::memory_order_relaxed);
    const QN_FLOW *f = &D->Flow[0];
    if (type == QN_CONF_FLOW_AUDIT_TYPE_NONE || QN_FlagTest(&D->Flags, QN_DUAL_FLOW_F_DNS) ||
        QN_FlagTest(&f->Flags2, QN_FLOW_F2_PROBE | QN_FLOW_F2_POLICY_PROBE))
        return 0;
    uint8_t fo = f->Acts[0].OutputIdType;
    uint8_t ro = D->Flow[1].Acts[0].OutputIdType;
    uint32_t mode = 1; // outbound and anything else
    if (InWanRange(ro) && InLanRange(fo))
        mode = 2; // inbound
    else if (InWanRange(ro) && InWanRange(fo))
        mode = 3; // transit
    if (type != QN_CONF_FLOW_AUDIT_TYPE_NECESSARY)
        return mode;
    bool keep = (mode == 2 && InConnRange(ro)) || (mode == 3 && InConnRange(fo) && InConnRange(ro)) ||
                (mode == 1 && InConnRange(fo));
    return keep ? mode : 0;
}

void FillTuple(QN_DP_REPORT_FOUR_TUPLE *T, const QN_FLOW_KEY *K, bool Swap)
{
    if (K->EthType == htons(QN_ETH_TYPE_IPV4)) {
        T->IpType = 0;
        T->Src.Ip = ntohl(Swap ? K->Ip.V4.DstAddr : K->Ip.V4.SrcAddr);
        T->Dst.Ip = ntohl(Swap ? K->Ip.V4.SrcAddr : K->Ip.V4.DstAddr);
    } else {
        T->IpType = 1;
        memcpy(T->Src.Ip6, Swap ? K->Ip.V6.DstAddr : K->Ip.V6.SrcAddr, 16);
        memcpy(T->Dst.Ip6, Swap ? K->Ip.V6.SrcAddr : K->Ip.V6.DstAddr, 16);
    }
    T->SrcPort = Swap ? K->DstPort : K->SrcPort;
    T->DstPort = Swap ? K->SrcPort : K->DstPort;
}

// A tunnel connection whose VNI is 1 is reported as the WAN it leaves through.
void PortOf(const QN_FLOW_ACTIONS *A, uint8_t *Type, uint32_t *Id)
{
    if (InConnRange(A->OutputIdType) && ((A->OutputId >> 21) & 0x7U) == 1) {
        int wan = QN_FlowHooks()->ConnWanIdGet(A->OutputId);
        *Type = QN_CONF_DP_IF_TYPE_WAN;
        *Id = wan < 0 ? 0xFFFFFFFFU : static_cast<uint32_t>(wan);
        return;
    }
    *Type = A->OutputIdType;
    *Id = A->OutputId;
}

int RecordGenerate(const QN_DUAL_FLOW *D, const QN_FLOW *X, const QN_FLOW *Y)
{
    if ((X->PolicyId & kLocalRule) != 0)
        return 0;
    Queue::Record *rec = s_FlowAuditQueue.Alloc();
    if (rec == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow audit record allocation error!\n");
        return -ENOMEM;
    }
    QN_DP_REPORT_FLOW_AUDIT *r = &rec->Rec;
    uint8_t flags = static_cast<uint8_t>(X->Acts[0].Flags | X->Acts[1].Flags);
    r->NatType =
        static_cast<uint8_t>(((flags & QN_FLOW_ACT_F_SNAT) != 0 ? 1 : 0) | ((flags & QN_FLOW_ACT_F_DNAT) != 0 ? 2 : 0));
    FillTuple(&r->OriginalTuple, &X->Key, false);
    if (r->NatType != 0)
        FillTuple(&r->NatTuple, &Y->Key, true);
    r->Protocol = X->Key.Proto;
    if (QN_FlagTest(&D->Flags, QN_DUAL_FLOW_F_ANSWERED))
        r->Flags |= QN_DP_REPORT_FLOW_AUDIT_ACCESSED;
    if (QN_FlagTest(&X->Flags3, QN_FLOW_F3_RELATED))
        r->Flags |= QN_DP_REPORT_FLOW_AUDIT_RELATED;
    PortOf(&Y->Acts[0], &r->InPortType, &r->InPortId);
    PortOf(&X->Acts[0], &r->OutPortType, &r->OutPortId);
    r->VpnId = X->Key.VpnId;
    r->CustomerId = X->CustomerId;
    r->PolicyId = X->PolicyId;
    r->AccessTime = D->CreateTime;
    if (D->Domain != nullptr) {
        size_t n = strnlen(D->Domain, QN_DP_REPORT_DOMAIN_LEN - 1);
        memcpy(r->Domain, D->Domain, n);
    }
    r->AuditType = InConnRange(X->Acts[0].OutputIdType) || InConnRange(Y->Acts[0].OutputIdType) ? 1 : 2;
    s_FlowAuditQueue.Append(rec);
    return 0;
}

const QN_AUDIT_REPORT_DESC kDesc = {
    QN_DP_REPORT_TYPE_FLOW_AUDIT,
    QN_STATS_IDX_DpNotifyFlowAuditFail,
    -1,
    "Flow audit report buffer size is less than report header: ReportBufSize=%u, ReportHeaderSize=%u\n",
    "Flow Audit Report: reportNum=%u, reportLen=%u\n",
    "Failed to send flow audit report to agent: ret=%d, len=%u\n",
};

void _QN_FLowAuditReportFromRecord(QN_DP_REPORT_FLOW_AUDIT *Dst, const QN_DP_REPORT_FLOW_AUDIT *Rec)
{
    memcpy(Dst, Rec, sizeof(*Dst));
}

} // namespace

int QN_FlowAuditInit(void)
{
    if (s_FlowAuditQueue.Init("flow_audit") != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow audit record memory pool allocation retor!\n");
        QN_DatapathFeatureDisable(QN_DATAPATH_FEATURE_DPP_FLOW_AUDIT);
        return -ENOMEM;
    }
    s_FlowAuditNextInterval = s_FlowAuditMaxInterval;
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_FLOW_AUDIT);
    s_IsModuleInit.store(true, std::memory_order_release);
    return 0;
}

void QN_FlowAuditExit(void)
{
    if (!s_IsModuleInit.exchange(false))
        return;
    QN_DatapathFeatureDisable(QN_DATAPATH_FEATURE_DPP_FLOW_AUDIT);
    s_FlowAuditQueue.Exit();
}

uint32_t QN_GetFlowAuditType(void)
{
    return s_FlowAuditType.load(std::memory_order_relaxed);
}

void QN_SetFlowAuditType(uint32_t Type)
{
    uint32_t old = s_FlowAuditType.exchange(Type);
    if (Type == QN_CONF_FLOW_AUDIT_TYPE_NONE && old != QN_CONF_FLOW_AUDIT_TYPE_NONE &&
        s_IsModuleInit.load(std::memory_order_acquire))
        s_FlowAuditQueue.FreeList(s_FlowAuditQueue.PopAll());
}

void QN_FlowAuditCheckAndGenerate(QN_DUAL_FLOW *DualFlow)
{
    if (DualFlow == nullptr || !s_IsModuleInit.load(std::memory_order_acquire))
        return;
    // Lookup and aging may ask at once: one test-and-set decides who audits.
    if ((__atomic_fetch_or(&DualFlow->Flags, QN_DUAL_FLOW_F_AUDITED, __ATOMIC_ACQ_REL) & QN_DUAL_FLOW_F_AUDITED) != 0)
        return;
    uint32_t mode = GetRecordGenMode(DualFlow);
    if ((mode & 1) != 0)
        RecordGenerate(DualFlow, &DualFlow->Flow[0], &DualFlow->Flow[1]);
    if ((mode & 2) != 0)
        RecordGenerate(DualFlow, &DualFlow->Flow[1], &DualFlow->Flow[0]);
}

uint32_t QN_FlowAuditGetRecordNum(void)
{
    return s_IsModuleInit.load(std::memory_order_acquire) ? s_FlowAuditQueue.Num() : 0;
}

void QN_FlowAuditReport(void)
{
    if (!s_IsModuleInit.load(std::memory_order_acquire))
        return;
    QN_AuditReport(s_FlowAuditQueue, QN_GetDpReportTimerInterval(), &s_FlowAuditNextInterval, s_FlowAuditMaxInterval,
                   kDesc, _QN_FLowAuditReportFromRecord);
}

int QN_FlowAuditIpsetCreate(uint32_t VpnId, uint32_t *SetId)
{
    char name[QN_IPSET_NAME_LEN];
    int n = snprintf(name, sizeof(name), "vpn%u_FlowAudit", VpnId);
    int32_t id = -1;
    int ret = QN_IPSetCreateWithIdOut(name, static_cast<size_t>(n), QN_IPSET_TYPE_HASH_NET_EXT, 65535, &id);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow audit ipset for vpn %u initialization error!\n",
                  VpnId);
        return ret;
    }
    *SetId = static_cast<uint32_t>(id);
    return 0;
}

int QN_FlowAuditIpsetDestroy(uint32_t SetId)
{
    return QN_IPSetDestroyById(static_cast<int32_t>(SetId), 0);
}
