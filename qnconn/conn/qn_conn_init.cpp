// The connection layer's start and stop: the left-over tables of the full configuration, the
// connection hash tables, the net of the configured net id with its link and host tables, the
// IMC module, and the 100 ms timer that advances the second tick and runs the per-second link
// work.
#include <errno.h>

#include <atomic>

#include "qnconn/base/qn_features.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/conn/qn_prot_v2_link.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_datapath_feature.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"

#define QN_ERR_INIT_NO_MEM_FAILED (-11216)
#define QN_ERR_INIT_TIMER_FAILED (-11217)
#define QN_ERR_INIT_FAILED (-11218)

std::atomic<uint8_t> g_ConnSecondTicks{0};
std::atomic<uint32_t> g_ConnSeconds{0};
std::atomic<uint16_t> g_Per100MsTimerCpuConsumeMsPer10S{0};
std::atomic<uint16_t> g_Per100MsTimerCpuId{0};

namespace {

QN_TIMER_S s_Per100MsTimer;
std::atomic<bool> s_Per100MsTimerInitedFlag{false};
std::atomic<bool> s_LogRegistered{false};
std::atomic<bool> s_NetAdded{false};
std::atomic<bool> s_ImcStarted{false};
std::atomic<bool> s_TblInited{false};
uint8_t s_NetId = 0;

// The tick's position within the second (0..10) and the time it spent: timer thread only.
uint32_t s_TickCnt = 0;
uint64_t s_TickUs = 0;
// With no connection, link or switching entry the tick runs once a second and walks the whole
// table each time (s_Slow); the run that finds something goes back to 100 ms, and the slices
// left of that second walk nothing, since that run already did (s_WalkedWhole). s_Seen counts the
// connections met so far this second. Timer thread only.
bool s_Slow = false;
bool s_WalkedWhole = false;
uint32_t s_Seen = 0;

const uint32_t kTicksPerSecond = 10;
const uint32_t kSliceBuckets = 820;

std::atomic<void (*)(QN_CONN *)> s_PerSecondFn{nullptr};

void PerSecond(QN_CONN *Conn, void *Arg)
{
    ++*static_cast<uint32_t *>(Arg);
    void (*fn)(QN_CONN *) = s_PerSecondFn.load(std::memory_order_acquire);
    (fn != nullptr ? fn : _QN_ConnPerSecondHandle)(Conn);
}

bool NoLinkNorSwitchEntry()
{
    const QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(0);
    if (tbl != nullptr && tbl->LinkList.load(std::memory_order_acquire) != nullptr)
        return false;
    return QN_LswtblEntryCnt(0) == 0;
}

void SetSlow(bool Slow)
{
    s_Slow = Slow;
    if (s_Per100MsTimerInitedFlag.load())
        QN_TimerMod(&s_Per100MsTimer, Slow ? 1 : 0, Slow ? 0 : 100 * 1000 * 1000);
}

} // namespace

// Each run walks a tenth of the id table, so every connection gets its per-second work once a
// second without one tick walking them all; the run after the tenth starts the next second.
void _QN_ConnPer100MsTimerFn(QN_TIMER_S *Timer)
{
    (void)Timer;
    const uint64_t start = QN_GetCurrentUsecs();
    bool second = false;
    uint32_t seenBefore = 0;
    if (s_Slow)
        s_TickCnt = kTicksPerSecond; // each run is a whole second
    if (s_TickCnt == kTicksPerSecond) {
        s_TickCnt = 0;
        g_ConnSeconds.fetch_add(1, std::memory_order_acq_rel);
        g_ConnSecondTicks.fetch_add(1, std::memory_order_acq_rel);
        g_Per100MsTimerCpuConsumeMsPer10S.store(static_cast<uint16_t>(s_TickUs / 1000), std::memory_order_relaxed);
        g_Per100MsTimerCpuId.store(0, std::memory_order_relaxed);
        s_TickUs = 0;
        second = true;
        seenBefore = s_Seen;
        s_Seen = 0;
        s_WalkedWhole = s_Slow;
    }
    const uint32_t slice = s_TickCnt++;
    uint32_t first = slice * kSliceBuckets;
    uint32_t last = slice == kTicksPerSecond - 1 ? QN_CONN_ID_HTBL_BUCKETS - 1 : first + kSliceBuckets - 1;
    if (s_Slow) {
        first = 0;
        last = QN_CONN_ID_HTBL_BUCKETS - 1;
    }
    if (!s_WalkedWhole || second) {
        QN_RcuReadGuard g;
        QN_ConnIdHtblWalk_RCU(first, last, PerSecond, &s_Seen);
    }
    if (second) {
        QN_LswReclaimFn();
        QN_LinkPeriodFn();
        const bool idle = seenBefore == 0 && s_Seen == 0 && NoLinkNorSwitchEntry();
        if (idle != s_Slow)
            SetSlow(idle);
    }
    // The links' asks again leave on this run's grain.
    QN_LinkAskAgainFn();
    const uint64_t end = QN_GetCurrentUsecs();
    s_TickUs += end > start ? end - start : 0;
}

void QN_ConnPerSecondFnSet(void (*Fn)(QN_CONN *))
{
    s_PerSecondFn.store(Fn, std::memory_order_release);
}

void QN_ConnPer100MsTickReset(void)
{
    s_Slow = false;
    s_WalkedWhole = false;
    s_Seen = 0;
    s_TickCnt = 0;
    s_TickUs = 0;
}

int QN_ConnInit(uint32_t LowMem)
{
    int ret = 0;
    QN_ConnTempIdTableInit();
    QN_LinkTempIdTableInit();
    if (QN_ConnTblInit() != 0) {
        QN_ConnExit();
        return QN_ERR_INIT_NO_MEM_FAILED;
    }
    s_TblInited.store(true);
    for (uint32_t f : {QN_DATAPATH_FEATURE_SUPPORT_RECREATE, QN_DATAPATH_FEATURE_QNCONN_L2ONLYENCAPIPHDR,
                       QN_DATAPATH_FEATURE_ENGINE_PMTU_RECOVER, QN_DATAPATH_FEATURE_ENGINE_MULTI_LTT_KEEPALIVE,
                       QN_DATAPATH_FEATURE_SUPPORT_CLEARDFFLAG})
        QN_DatapathFeatureEnable(f);
    // A module registered by someone else (a test capturing the log) is used as it stands.
    ret = QN_LogModuleRegister(QN_LOG_MOD_QNCONN, "QNCONN", QN_LOG_LEVEL_INFO, 5, 30);
    if (ret == 0)
        s_LogRegistered.store(true);
    else if (ret != -EEXIST) {
        QN_ConnExit();
        return QN_ERR_INIT_NO_MEM_FAILED;
    }
    ret = QN_NetInit();
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "NET Init failed, ret = %d\n", ret);
        QN_ConnExit();
        return QN_ERR_INIT_FAILED;
    }
    s_NetId = QN_ConnNetIdGet();
    ret = QNCon_NetAdd(s_NetId, 1, LowMem & 1);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "NET Add failed, ret = %d\n", ret);
        QN_ConnExit();
        return QN_ERR_INIT_FAILED;
    }
    s_NetAdded.store(true);
    ret = QNCon_ImcConfigInit();
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Imc init failed, ret = %d\n", ret);
        QN_ConnExit();
        return QN_ERR_INIT_FAILED;
    }
    s_ImcStarted.store(true);
    QN_ConnPer100MsTickReset();
    if (QN_TimerInit(&s_Per100MsTimer, _QN_ConnPer100MsTimerFn, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init 100ms Timer failed\n");
        QN_ConnExit();
        return QN_ERR_INIT_TIMER_FAILED;
    }
    s_Per100MsTimerInitedFlag.store(true);
    if (QN_TimerMod(&s_Per100MsTimer, 0, 100 * 1000 * 1000) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Per100msTimer modify failed\n");
        QN_ConnExit();
        return QN_ERR_INIT_TIMER_FAILED;
    }
    (void)QN_QncProtV2Init();
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "QNCon loaded, version 6.1.0.1436\n");
    return 0;
}

void QN_ConnExit(void)
{
    if (s_ImcStarted.exchange(false))
        QNCon_ImcConfigExit();
    if (s_Per100MsTimerInitedFlag.exchange(false) && QN_TimerDelSync(&s_Per100MsTimer) != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Delete Recover Timer failed\n");
    QN_LinkTempIdTableExit();
    QN_ConnTempIdTableExit();
    // Every connection leaves the tables and is freed before the tables go.
    QN_TransConnFlush();
    QN_ConnDeleteAll();
    if (s_TblInited.exchange(false))
        QN_ConnTblRelease();
    if (s_NetAdded.exchange(false))
        (void)QNCon_NetDelete(s_NetId);
    QN_NetExit();
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "QNCon released, version 6.1.0.1436\n");
    if (s_LogRegistered.exchange(false))
        QN_LogModuleUnregister(QN_LOG_MOD_QNCONN);
}
