// Flow time-outs, the TCP handshake and teardown seen by the lookup, and the aging walk that
// removes idle flows a share of the table per tick and hands a pending request to revalidate all
// flows to the rule engine.
#include <arpa/inet.h>
#include <errno.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/flow/qn_flow_internal.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

std::atomic<uint32_t> s_FlowDefaultTimeOut{60};
std::atomic<uint32_t> s_FlowDefaultTcpTimeOut{1200};
std::atomic<uint32_t> s_FlowDefaultTcpSynTimeOut{3};
std::atomic<uint32_t> s_FlowDefaultTcpFinTimeOut{30};
std::atomic<uint32_t> s_FlowTcpSynRttThreshold{60000};
std::atomic<uint32_t> s_FlowRevalidateInterval{0};
constexpr uint32_t s_FlowTimerInterval = 1;
constexpr uint32_t s_FlowTimerMaxCycle = 64;
std::atomic<uint32_t> s_FlowTimerScanNum{0};
std::atomic<uint32_t> s_FlowTimerScanIdx{0};
std::atomic<uint32_t> s_FlowUpdateRevalVer{0};
std::atomic<uint32_t> s_FlowUpdateRevalVerIdleTime{0};
constexpr uint32_t s_FlowUpdateRevalVerInterval = 8;

std::atomic<QN_FLOW_CLOCK_FUNC> s_Clock{nullptr};
QN_TIMER_S s_FlowTimer;
bool s_TimerInited = false;

void TimerCb(QN_TIMER_S *Timer)
{
    (void)Timer;
    _QN_FlowTimerFunc();
}

void SetSyn(QN_FLOW *F, bool On)
{
    QN_FlagAssign(&F->Flags2, QN_FLOW_F2_SYN, On);
}

bool Has(const QN_FLOW *F, uint8_t Mask)
{
    return QN_FlagTest(&F->Flags2, Mask);
}

void HalveTimeOut(QN_DUAL_FLOW *D)
{
    QN_SpinGuard g(&D->Lock);
    D->TimeOut.store(D->TimeOut.load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
}

// One bucket: the first expired dual flow, referenced, after updating the flags of the flows
// visited on the way; nullptr when the bucket holds none.
QN_DUAL_FLOW *ScanBucket(QN_HLIST_HEAD *Head, uint64_t Now)
{
    QN_RcuReadGuard rcu;
    QN_HLIST_NODE *n;
    bool auth = QN_GetDpDeviceAuthFeature() != 0;
    QN_HlistForEach_RCU(n, Head)
    {
        QN_FLOW *f = QN_HlistEntry(n, QN_FLOW, Node);
        QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
        if (Has(f, QN_FLOW_F2_NOT_LEARN_ACTION) && !QN_FlagTest(&f->Flags1, QN_FLOW_F1_ASYM_ROUTING)) {
            if (Has(f, QN_FLOW_F2_NOT_LEARN_AGED))
                QN_FlagClear(&f->Flags2, QN_FLOW_F2_NOT_LEARN_ACTION | QN_FLOW_F2_NOT_LEARN_AGED);
            else
                QN_FlagSet(&f->Flags2, QN_FLOW_F2_NOT_LEARN_AGED);
        }
        if (auth && QN_FlagTest(&f->Flags3, QN_FLOW_F3_AUTH_SET) && QN_FlagTest(&f->Flags3, QN_FLOW_F3_AUTH_PENDING) &&
            f->AuthedSetId != 0) {
            if (f->Key.EthType == htons(QN_ETH_TYPE_IPV4))
                QN_IPSetAddIpById(static_cast<int32_t>(f->AuthedSetId), f->Key.Ip.V4.SrcAddr,
                                  QN_GetDpDeviceAuthTimeOut());
            else
                QN_IPSetAddIp6ById(static_cast<int32_t>(f->AuthedSetId), f->Key.Ip.V6.SrcAddr,
                                   QN_GetDpDeviceAuthTimeOut());
            QN_FlagClear(&f->Flags3, QN_FLOW_F3_AUTH_PENDING);
        }
        uint64_t last = d->LastUsedTime.load(std::memory_order_relaxed);
        uint64_t timeout = d->TimeOut.load(std::memory_order_relaxed);
        if (Now > last + timeout * 1000) {
            if (QN_FlowHooks()->GetDpNatAlgH323() == 1) {
                QN_FlowHooks()->H245UnregistNatHelperforFlow(&d->Flow[0]);
                QN_FlowHooks()->H245UnregistNatHelperforFlow(&d->Flow[1]);
            }
            QN_DualFlowRef(d);
            return d;
        }
    }
    return nullptr;
}

} // namespace

void QN_FlowClockSet(QN_FLOW_CLOCK_FUNC Func)
{
    s_Clock.store(Func);
}

uint64_t QN_FlowNow(void)
{
    QN_FLOW_CLOCK_FUNC f = s_Clock.load(std::memory_order_relaxed);
    return f != nullptr ? f() : QN_GetCurrentTime();
}

uint32_t QN_GetFlowDefaultTimeOut(void)
{
    return s_FlowDefaultTimeOut.load();
}
void QN_SetFlowDefaultTimeOut(uint32_t Secs)
{
    s_FlowDefaultTimeOut.store(Secs);
}
uint32_t QN_GetFlowDefaultTcpTimeOut(void)
{
    return s_FlowDefaultTcpTimeOut.load();
}
void QN_SetFlowDefaultTcpTimeOut(uint32_t Secs)
{
    s_FlowDefaultTcpTimeOut.store(Secs);
}
uint32_t QN_GetFlowDefaultTcpSynTimeOut(void)
{
    return s_FlowDefaultTcpSynTimeOut.load();
}
void QN_SetFlowDefaultTcpSynTimeOut(uint32_t Secs)
{
    s_FlowDefaultTcpSynTimeOut.store(Secs);
}
uint32_t QN_GetFlowDefaultTcpFinTimeOut(void)
{
    return s_FlowDefaultTcpFinTimeOut.load();
}
void QN_SetFlowDefaultTcpFinTimeOut(uint32_t Secs)
{
    s_FlowDefaultTcpFinTimeOut.store(Secs);
}
uint32_t QN_GetFlowTcpSynRttThreshold(void)
{
    return s_FlowTcpSynRttThreshold.load();
}
void QN_SetFlowTcpSynRttThreshold(uint32_t Msecs)
{
    s_FlowTcpSynRttThreshold.store(Msecs);
}
uint32_t QN_GetFlowRevalidateInterval(void)
{
    return s_FlowRevalidateInterval.load();
}
void QN_SetFlowRevalidateInterval(uint32_t Secs)
{
    s_FlowRevalidateInterval.store(Secs);
}
uint32_t QN_GetFlowRevalidate(void)
{
    return s_FlowUpdateRevalVer.load();
}
void QN_SetFlowRevalidate(void)
{
    s_FlowUpdateRevalVer.store(1);
}
void QN_ResetFlowRevalidate(void)
{
    s_FlowUpdateRevalVer.store(0);
}

uint32_t QN_GetFlowDefaultTimeOutFromKey(const QN_DP_KEY *Key)
{
    if (Key->FlowKey.Proto == 6 && Key->OutPortType != QN_CONF_DP_IF_TYPE_DROP) {
        if (Key->L4Info & QN_DP_KEY_L4_SYN)
            return QN_GetFlowDefaultTcpSynTimeOut();
        if (Key->L4Info & (QN_DP_KEY_L4_FIN | QN_DP_KEY_L4_RST))
            return QN_GetFlowDefaultTcpFinTimeOut();
        return QN_GetFlowDefaultTcpTimeOut();
    }
    return QN_GetFlowDefaultTimeOut();
}

void _QN_FlowTcpStep(QN_DUAL_FLOW *D, QN_FLOW *R, const QN_DP_KEY *Key, uint8_t MatchType)
{
    QN_FLOW *O = QN_Flow2RevFlow(R);
    uint8_t l4 = Key->L4Info;
    uint32_t fin = QN_GetFlowDefaultTcpFinTimeOut();
    if (l4 & QN_DP_KEY_L4_RST) {
        QN_FlagSet(&R->Flags2, QN_FLOW_F2_RST);
        SetSyn(R, false);
        SetSyn(O, false);
        QN_SpinGuard g(&D->Lock);
        if (fin < D->TimeOut.load(std::memory_order_relaxed))
            D->TimeOut.store(fin, std::memory_order_relaxed);
        return;
    }
    if (l4 & QN_DP_KEY_L4_FIN) {
        QN_FlagSet(&R->Flags2, QN_FLOW_F2_FIN);
        bool otherFin = Has(O, QN_FLOW_F2_FIN);
        bool finNow = MatchType == 0 ? (otherFin || O->Stats.Bytes == 0) : otherFin;
        if (finNow) {
            D->TimeOut.store(fin, std::memory_order_relaxed);
            SetSyn(R, false);
            SetSyn(O, false);
        } else if (Has(R, QN_FLOW_F2_SYN) && Has(O, QN_FLOW_F2_SYN)) {
            HalveTimeOut(D);
        }
        return;
    }
    if ((l4 & QN_DP_KEY_L4_SYN) && !(l4 & QN_DP_KEY_L4_ACK)) {
        if (!Has(O, QN_FLOW_F2_SYN)) {
            D->TimeOut.store(QN_GetFlowDefaultTcpSynTimeOut(), std::memory_order_relaxed);
            D->SynTime = QN_FlowNow();
            D->SynAckTime = 0;
            SetSyn(R, true);
            QN_FlagClear(&R->Flags2, QN_FLOW_F2_FIN | QN_FLOW_F2_RST);
            QN_FlagClear(&O->Flags2, QN_FLOW_F2_FIN | QN_FLOW_F2_RST);
        }
        return;
    }
    if ((l4 & QN_DP_KEY_L4_SYN) && (l4 & QN_DP_KEY_L4_ACK) && Has(O, QN_FLOW_F2_SYN)) {
        D->TimeOut.store(QN_GetFlowDefaultTcpTimeOut(), std::memory_order_relaxed);
        D->SynAckTime = QN_FlowNow();
        D->SynRtt = D->SynAckTime >= D->SynTime ? D->SynAckTime - D->SynTime : 0;
        SetSyn(R, true);
        uint32_t threshold = QN_GetFlowTcpSynRttThreshold();
        if (threshold != 0 && D->SynRtt > threshold) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The Flow TCP SYN RTT exceeds the threshold (%u ms).\n",
                      threshold);
            _QN_DualFlowWarnLog(D);
        }
    }
}

void _QN_FlowTimerFunc(void)
{
    uint32_t size = QN_GetFlowTableSize();
    uint32_t quota = s_FlowTimerScanNum.load();
    uint32_t idx = s_FlowTimerScanIdx.load();
    for (uint32_t done = 0; size != 0 && done < quota;) {
        if (idx >= size)
            idx = 0;
        QN_DUAL_FLOW *d = ScanBucket(QN_GetFlowTableHlist(idx), QN_FlowNow());
        if (d != nullptr) {
            QN_FlowAuditCheckAndGenerate(d);
            QN_DualFlowScheduleDestroy(d);
            QN_DualFlowUnref(d);
            continue;
        }
        idx = idx + 1 == size ? 0 : idx + 1;
        done++;
    }
    s_FlowTimerScanIdx.store(idx);
    uint32_t idle = s_FlowUpdateRevalVerIdleTime.load() + 1;
    if (idle >= s_FlowUpdateRevalVerInterval) {
        idle -= s_FlowUpdateRevalVerInterval;
        uint32_t one = 1;
        if (s_FlowUpdateRevalVer.compare_exchange_strong(one, 0))
            QN_FlowRuleOps()->UpdateRevalidateVersion();
    }
    s_FlowUpdateRevalVerIdleTime.store(idle);
}

int _QN_FlowTimerStart(uint32_t TableSize)
{
    s_FlowTimerScanNum.store(TableSize / s_FlowTimerMaxCycle);
    s_FlowTimerScanIdx.store(0);
    s_FlowUpdateRevalVerIdleTime.store(0);
    if (!s_TimerInited) {
        if (QN_TimerInit(&s_FlowTimer, TimerCb, QN_TIMER_TYPE_LOOP, 0) != 0) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow Timer init error!\n");
            return -ENOMEM;
        }
        s_TimerInited = true;
    }
    if (QN_TimerMod(&s_FlowTimer, s_FlowTimerInterval, 0) != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Flow timer add error!\n");
        return -ENOMEM;
    }
    return 0;
}

void _QN_FlowTimerStop(void)
{
    if (s_TimerInited)
        QN_TimerDelSync(&s_FlowTimer);
}
