#include "qnconn/flow/qn_dp_report.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/flow/qn_domain_audit.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

constexpr uint32_t kRecLen = sizeof(QN_DP_REPORT_FLOW_STATS);
constexpr uint32_t kHdrLen = sizeof(QN_DP_NOTIFY_INFO);

// Written by the IMC and dispatch threads, read by the timer thread.
std::atomic<uint32_t> s_DpReportTimerInterval{10};
std::atomic<uint32_t> s_DpReportTimerModFlag{0};
std::atomic<uint32_t> s_FlowReportOn{0};
std::atomic<uint32_t> s_FlowReportMaxNumEachInterval{1024};
std::atomic<uint32_t> s_FlowReportMinInterval{60};
constexpr uint32_t s_FlowReportRatedCycle = QN_FLOW_REPORT_RATED_CYCLE;
// The timer thread's.
std::atomic<uint32_t> s_FlowReportNextInterval{0};
std::atomic<uint32_t> s_FlowReportScanIdx{0};
// Where a notice that filled inside bucket s_FlowReportScanIdx stopped: the forward flows of that
// bucket already reported in this pass, sorted; empty at a bucket's start. Any flow of the
// bucket may end between two runs, so the resume is found by what was reported, never by a
// position or by one flow that may be gone. The pointers are only compared with the bucket's
// live entries, never followed (a new flow that takes a freed one's place waits for the next
// pass, as every flow made during a pass may).
std::vector<const QN_FLOW *> s_FlowReportDone;
// s_FlowReportDone as it was before the pass, for a notice that could not be sent.
std::vector<const QN_FLOW *> s_FlowReportDoneRestore;
std::vector<uint8_t> s_FlowReportBuf;

QN_TIMER_S s_DpReportTimer;
bool s_TimerInited = false;

bool LanSide(uint8_t T)
{
    return T == QN_CONF_DP_IF_TYPE_LAN || T == QN_CONF_DP_IF_TYPE_LOCAL || T == QN_DP_IF_TYPE_PHY;
}

bool WanSide(uint8_t T)
{
    return T >= QN_CONF_DP_IF_TYPE_WAN && T <= QN_CONF_DP_IF_TYPE_TRANSCONN;
}

// One record in view A (Tx the forward flow), B (Tx the reverse flow, F's key) or C (the reverse
// flow's key); false when the key's family is neither IPv4 nor IPv6.
bool FillRecord(QN_DP_REPORT_FLOW_STATS *R, const QN_DUAL_FLOW *D, char View, uint8_t First, uint32_t Stamp)
{
    const QN_FLOW *f = &D->Flow[0], *r = &D->Flow[1];
    const QN_FLOW *keyFlow = View == 'C' ? r : f;
    const QN_FLOW *tx = View == 'A' ? f : r;
    const QN_FLOW *rx = View == 'A' ? r : f;
    const QN_FLOW_KEY *k = &keyFlow->Key;
    if (k->EthType == htons(QN_ETH_TYPE_IPV4)) {
        R->IpType = 0;
        R->Src.Ip = ntohl(k->Ip.V4.SrcAddr);
        R->Dst.Ip = ntohl(k->Ip.V4.DstAddr);
    } else if (k->EthType == htons(QN_ETH_TYPE_IPV6)) {
        R->IpType = 1;
        memcpy(R->Src.Ip6, k->Ip.V6.SrcAddr, 16);
        memcpy(R->Dst.Ip6, k->Ip.V6.DstAddr, 16);
    } else {
        return false;
    }
    R->SrcPort = k->SrcPort;
    R->DstPort = k->DstPort;
    R->Protocol = k->Proto;
    R->Flags = QN_FlagTest(&tx->Flags3, QN_FLOW_F3_RELATED) ? QN_DP_REPORT_RELATED : 0;
    R->OutputType = tx->Acts[0].OutputIdType;
    R->OutputId = tx->Acts[0].OutputId;
    R->InputType = rx->Acts[0].OutputIdType;
    R->InputId = rx->Acts[0].OutputId;
    R->VpnId = k->VpnId;
    R->CustomerId = tx->CustomerId;
    R->PolicyId = tx->PolicyId;
    R->OrchDomainSetId = tx->OrchDomainSetId;
    R->OrchIpSetId = tx->OrchIpSetId;
    R->OrchAppId = tx->OrchAppId;
    R->CreateTime = D->CreateTime;
    R->TxBytes = tx->Stats.Bytes;
    R->TxPackets = tx->Stats.Packets;
    R->RxBytes = rx->Stats.Bytes;
    R->RxPackets = rx->Stats.Packets;
    if (View != 'C') {
        R->IsFirstReport = First;
        R->NextReportInterval = Stamp;
    }
    return true;
}

void BufferFull(uint32_t Size, uint32_t Need)
{
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Flow Stats Report Buffer is full: BufSize=%u NeedSize=%u\n",
              Size, Need);
}

// The records of one dual flow at Buf with Room bytes: the bytes written (0, 136 or 272), or
// -12 without room. *Records counts them.
int _QN_FlowStatsReportFromDualFlow(QN_DUAL_FLOW *D, uint8_t *Buf, uint32_t Room, uint32_t Stamp, uint32_t *Records)
{
    if (Room < kRecLen) {
        BufferFull(Room, kRecLen);
        return -ENOMEM;
    }
    uint8_t fo = D->Flow[0].Acts[0].OutputIdType, ro = D->Flow[1].Acts[0].OutputIdType;
    char view = 0;
    bool two = false;
    if (LanSide(ro)) {
        view = WanSide(fo) ? 'A' : 0;
    } else if (LanSide(fo)) {
        view = WanSide(ro) ? 'B' : 0;
    } else if ((fo == QN_CONF_DP_IF_TYPE_WAN && ro == QN_CONF_DP_IF_TYPE_QNCONN_C2C) ||
               (fo == QN_CONF_DP_IF_TYPE_QNCONN_C2P && ro == QN_CONF_DP_IF_TYPE_WAN)) {
        view = 'A';
    } else if ((fo == QN_CONF_DP_IF_TYPE_QNCONN_C2C &&
                (ro == QN_CONF_DP_IF_TYPE_QNCONN_C2C || ro == QN_CONF_DP_IF_TYPE_WAN)) ||
               (fo == QN_CONF_DP_IF_TYPE_WAN && ro == QN_CONF_DP_IF_TYPE_WAN) ||
               (D->Flow[0].Acts[1].OutputIdType == QN_CONF_DP_IF_TYPE_WAN &&
                D->Flow[1].Acts[1].OutputIdType == QN_CONF_DP_IF_TYPE_WAN)) {
        view = 'A';
        two = true;
    }
    if (two && Room < 2 * kRecLen) {
        // Not marked: the flow goes whole into the next notice, still as a first report.
        BufferFull(Room, 2 * kRecLen);
        return -ENOMEM;
    }
    // Packet threads set other bits of the same byte: the reported bit is set atomically.
    uint8_t old = __atomic_fetch_or(&D->Flags, QN_DUAL_FLOW_F_REPORTED, __ATOMIC_RELAXED);
    uint8_t first = (old & QN_DUAL_FLOW_F_REPORTED) == 0 ? 1 : 0;
    if (view == 0)
        return 0;
    auto *rec = reinterpret_cast<QN_DP_REPORT_FLOW_STATS *>(Buf);
    if (!FillRecord(rec, D, view, first, Stamp)) {
        memset(rec, 0, kRecLen);
        return 0;
    }
    *Records += 1;
    if (!two)
        return kRecLen;
    if (!FillRecord(rec + 1, D, 'C', first, Stamp)) {
        memset(rec + 1, 0, kRecLen);
        return kRecLen;
    }
    *Records += 1;
    return 2 * kRecLen;
}

bool FlowReportSkips(const QN_FLOW *Fl)
{
    return QN_FlowIsRev(Fl) || QN_FlagTest(&Fl->Flags2, QN_FLOW_F2_PROBE | QN_FLOW_F2_POLICY_PROBE);
}

uint32_t _QN_FlowReportOnce(uint32_t Limit, uint32_t Average, uint32_t Stamp)
{
    uint32_t size = static_cast<uint32_t>(s_FlowReportBuf.size());
    if (size <= kHdrLen) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "Flow stats report buffer size is less than report header: ReportBufSize=%u, "
                  "ReportHeaderSize=%u\n",
                  size, kHdrLen);
        return 0;
    }
    uint8_t *buf = s_FlowReportBuf.data();
    uint32_t buckets = QN_GetFlowTableSize();
    uint32_t used = kHdrLen, records = 0, completed = 0;
    uint32_t idx = s_FlowReportScanIdx.load(std::memory_order_relaxed);
    std::vector<const QN_FLOW *> &done = s_FlowReportDone;
    uint32_t restoreIdx = idx;
    s_FlowReportDoneRestore.assign(done.begin(), done.end());
    bool left = false; // a flow of bucket idx waits for the next notice
    bool cut = false;  // and this notice holds something
    while (records < Limit && used < size && idx < buckets) {
        if (Limit - records < Average && Average <= Limit)
            break; // a bucket of average size would not fit the quota left
        const size_t sorted = done.size();
        const auto reported = [&done, sorted](const QN_FLOW *Fl) {
            return std::binary_search(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(sorted), Fl);
        };
        bool wrote = false;
        {
            QN_RcuReadGuard rcu;
            QN_HLIST_HEAD *head = QN_GetFlowTableHlist(idx);
            QN_HLIST_NODE *n;
            // A walk that has to stop goes on only to find whether a flow is left for the next
            // notice; when none is left the bucket is done.
            bool stop = false;
            QN_HlistForEach_RCU(n, head)
            {
                QN_FLOW *fl = QN_HlistEntry(n, QN_FLOW, Node);
                if (FlowReportSkips(fl) || reported(fl))
                    continue;
                if (stop) {
                    left = true;
                    break;
                }
                int w = _QN_FlowStatsReportFromDualFlow(QN_Flow2DualFlow(fl), buf + used, size - used, Stamp, &records);
                if (w < 0) {
                    left = true;
                    break;
                }
                done.push_back(fl);
                wrote = true;
                used += static_cast<uint32_t>(w);
                if (used >= size || records >= Limit)
                    stop = true;
            }
        }
        if (left) {
            std::sort(done.begin(), done.end());
            cut = wrote || completed > 0;
            break;
        }
        idx++;
        completed++;
        done.clear();
    }
    if (left && !cut) {
        // Not even one flow of the bucket fitted in a fresh notice.
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The flows in one hash entry are more than we can report.\n");
        idx++;
        done.clear();
        restoreIdx = idx;
        s_FlowReportDoneRestore.clear();
    }
    s_FlowReportScanIdx.store(idx, std::memory_order_relaxed);
    QN_DP_NOTIFY_INFO hdr = {QN_DP_REPORT_TYPE_FLOW_STATS, static_cast<uint16_t>(records), used};
    memcpy(buf, &hdr, sizeof(hdr));
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "Flow Stats Report: reportNum=%u, reportLen=%u scanIdx=%u\n",
              records, used, idx);
    int ret = QN_DpNotify(QN_DP_NOTIFY_MOD_DATAPATH, QN_DP_NOTIFY_TYPE_REPORT, buf, used);
    if (ret != 0) {
        QN_StatsInc(QN_STATS_IDX_DpNotifyFlowReportFail);
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "Failed to send flow stats report to agent, ret=%d, len=%u\n", ret, used);
        s_FlowReportScanIdx.store(restoreIdx, std::memory_order_relaxed);
        done.swap(s_FlowReportDoneRestore);
        return 0;
    }
    return records;
}

uint32_t CeilDiv(uint32_t A, uint32_t B)
{
    return B == 0 ? 0 : (A + B - 1) / B;
}

void TimerCb(QN_TIMER_S *Timer)
{
    (void)Timer;
    _QN_DpReportTimerFunc();
}

} // namespace

uint32_t QN_FlowReport(void)
{
    if (s_FlowReportBuf.empty())
        return 0;
    uint32_t n = static_cast<uint32_t>(QN_GetFlowNum() < 0 ? 0 : QN_GetFlowNum());
    uint32_t b = QN_GetFlowTableSize();
    uint32_t t = s_DpReportTimerInterval.load(std::memory_order_relaxed);
    uint32_t m = s_FlowReportMaxNumEachInterval.load(std::memory_order_relaxed);
    uint32_t minInterval = s_FlowReportMinInterval.load(std::memory_order_relaxed);
    uint32_t average = n == 0 || b == 0 ? 0 : (n + b / 2) / b;
    uint32_t next = s_FlowReportNextInterval.load(std::memory_order_relaxed);
    if (t < next) {
        s_FlowReportNextInterval.store(next - t, std::memory_order_relaxed);
        return 0;
    }
    uint32_t runs = CeilDiv(n / 2, m);
    uint32_t stamp = runs * t;
    if (stamp < minInterval)
        stamp = minInterval;
    uint32_t quota = m, total = 0;
    uint32_t passes = CeilDiv(m, QN_FLOW_REPORT_BUF_RECORDS);
    for (uint32_t i = 0; i < passes; i++) {
        memset(s_FlowReportBuf.data(), 0, s_FlowReportBuf.size());
        uint32_t got =
            _QN_FlowReportOnce(quota < QN_FLOW_REPORT_BUF_RECORDS ? quota : QN_FLOW_REPORT_BUF_RECORDS, average, stamp);
        total += got;
        quota = got < quota ? quota - got : 0;
        uint32_t idx = s_FlowReportScanIdx.load(std::memory_order_relaxed);
        if (idx >= b) {
            s_FlowReportScanIdx.store(idx - b, std::memory_order_relaxed);
            break;
        }
        if (quota == 0)
            break;
    }
    uint32_t interval = t;
    uint32_t h = CeilDiv(minInterval, t);
    if (s_FlowReportScanIdx.load(std::memory_order_relaxed) == 0 && s_FlowReportDone.empty() && runs < h)
        interval = t * (h - runs + 1);
    s_FlowReportNextInterval.store(interval, std::memory_order_relaxed);
    return total;
}

void _QN_DpReportTimerFunc(void)
{
    if (s_FlowReportOn.load(std::memory_order_relaxed) != 0)
        QN_FlowReport();
    if (QN_GetDomainAuditFeature() != 0)
        QN_DomainAuditReport();
    QN_FlowAuditReport();
    const QN_FLOW_HOOKS *hooks = QN_FlowHooks();
    hooks->RateLimitReport();
    hooks->ShaperBandWidthUsedCalculate();
    QN_SAClusterStatusCheckAndReport(1);
    hooks->RuleTableCheckOutput();
    if (s_DpReportTimerModFlag.load(std::memory_order_acquire) != 0 && s_TimerInited &&
        QN_TimerMod(&s_DpReportTimer, s_DpReportTimerInterval.load(std::memory_order_relaxed), 0) == 0)
        s_DpReportTimerModFlag.store(0, std::memory_order_release);
}

uint32_t QN_GetDpReportTimerInterval(void)
{
    return s_DpReportTimerInterval.load(std::memory_order_relaxed);
}

void QN_SetDpReportTimerInterval(uint32_t Secs)
{
    if (Secs == 0 || Secs == s_DpReportTimerInterval.load(std::memory_order_relaxed))
        return;
    s_DpReportTimerInterval.store(Secs, std::memory_order_relaxed);
    s_DpReportTimerModFlag.store(1, std::memory_order_release);
}

uint32_t QN_GetFlowReportFeature(void)
{
    return s_FlowReportOn.load(std::memory_order_relaxed);
}

void QN_SetFlowReportFeature(uint32_t On)
{
    s_FlowReportOn.store(On, std::memory_order_relaxed);
}

uint32_t QN_GetFlowReportMaxNumEachInterval(void)
{
    return s_FlowReportMaxNumEachInterval.load(std::memory_order_relaxed);
}

void QN_SetFlowReportMaxNumEachInterval(uint32_t Num)
{
    s_FlowReportMaxNumEachInterval.store(Num, std::memory_order_relaxed);
}

uint32_t QN_GetFlowReportMinInterval(void)
{
    return s_FlowReportMinInterval.load(std::memory_order_relaxed);
}

void QN_SetFlowReportMinInterval(uint32_t Secs)
{
    if (Secs != 0)
        s_FlowReportMinInterval.store(Secs, std::memory_order_relaxed);
}

uint32_t QN_GetFlowReportNextInterval(void)
{
    return s_FlowReportNextInterval.load(std::memory_order_relaxed);
}

uint32_t QN_GetFlowReportScanIdx(void)
{
    return s_FlowReportScanIdx.load(std::memory_order_relaxed);
}

uint32_t QN_GetFlowReportNotifyBufCnt(void)
{
    uint32_t perRun = (1U << QN_FLOW_HASH_BITS_DEFAULT) / s_FlowReportRatedCycle;
    uint32_t bits = QN_GetFlowTableHashBits();
    if (bits >= QN_FLOW_HASH_BITS_MIN && bits <= QN_FLOW_HASH_BITS_MAX)
        perRun = static_cast<uint32_t>((1ULL << bits) / s_FlowReportRatedCycle);
    return (perRun + QN_FLOW_REPORT_BUF_RECORDS - 1) / QN_FLOW_REPORT_BUF_RECORDS;
}

int QN_FlowReportInit(void)
{
    s_FlowReportMaxNumEachInterval.store(QN_GetFlowTableSize() / s_FlowReportRatedCycle, std::memory_order_relaxed);
    s_FlowReportBuf.assign(kHdrLen + QN_FLOW_REPORT_BUF_RECORDS * kRecLen, 0);
    s_FlowReportNextInterval.store(0, std::memory_order_relaxed);
    s_FlowReportScanIdx.store(0, std::memory_order_relaxed);
    s_FlowReportDone.clear();
    s_FlowReportDone.reserve(QN_FLOW_REPORT_BUF_RECORDS);
    s_FlowReportDoneRestore.clear();
    s_FlowReportDoneRestore.reserve(QN_FLOW_REPORT_BUF_RECORDS);
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_FLOW_REPORT);
    return 0;
}

void QN_FlowReportExit(void)
{
    std::vector<uint8_t>().swap(s_FlowReportBuf);
    std::vector<const QN_FLOW *>().swap(s_FlowReportDone);
    std::vector<const QN_FLOW *>().swap(s_FlowReportDoneRestore);
}

uint32_t QN_GetNatAuditFeature(void)
{
    return 0;
}

int QN_NatAuditInit(void)
{
    return 0;
}

void QN_NatAuditExit(void) {}

void QN_SAClusterStatusCheckAndReport(uint32_t Arg)
{
    (void)Arg;
}

int QN_DpReportInit(void)
{
    int ret = QN_DomainAuditInit();
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Domain Audit init error!\n");
        return ret;
    }
    ret = QN_NatAuditInit();
    if (ret != 0) {
        QN_DomainAuditExit();
        return ret;
    }
    ret = QN_FlowReportInit();
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow report initialization error!\n");
        QN_NatAuditExit();
        QN_DomainAuditExit();
        return ret;
    }
    const char *failText = nullptr;
    if (QN_TimerInit(&s_DpReportTimer, TimerCb, QN_TIMER_TYPE_LOOP, 0) != 0)
        failText = "DpReport Timer init error!\n";
    else if (QN_TimerMod(&s_DpReportTimer, s_DpReportTimerInterval.load(std::memory_order_relaxed), 0) != 0)
        failText = "DpReport timer add error!\n";
    if (failText != nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "%s", failText);
        QN_TimerDelSync(&s_DpReportTimer);
        QN_FlowReportExit();
        QN_NatAuditExit();
        QN_DomainAuditExit();
        return -ENOMEM;
    }
    s_TimerInited = true;
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_DPP_REPORT);
    return 0;
}

void QN_DpReportExit(void)
{
    if (s_TimerInited)
        QN_TimerDelSync(&s_DpReportTimer);
    s_TimerInited = false;
    QN_FlowReportExit();
    QN_NatAuditExit();
    QN_DomainAuditExit();
}
