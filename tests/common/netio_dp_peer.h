// The datapath's NETIO tables and their IMC module 5 handler (the real ones), started as the
// datapath starts them (the default "mobile" interface, LAN 1, WAN 1 and shaper 0), for tests
// that push interfaces, LANs and WANs through the agent's client. The handler is wrapped so that
// a test can count the requests per operation and have the next request of one operation
// answered with a code of its choice (the LAN and WAN adds and deletes then still carry their
// 17-byte acknowledgement, all zero, as the datapath's do).
//
// Header only: only programs that link qnconn include it. The IMC server itself is the
// caller's (QN_ImcConfServerInit after QnNetioDpStart).
#ifndef QN_TEST_NETIO_DP_PEER_H
#define QN_TEST_NETIO_DP_PEER_H

#include <stdint.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace qnnetiodp {

struct State {
    std::mutex Lock;
    std::map<uint16_t, uint32_t> Counts;
    std::map<uint16_t, int> FailNext;
};

inline State &Peer(void)
{
    static State s;
    return s;
}

inline bool AckedOp(uint16_t Op)
{
    return Op == QN_IMC_NETIO_OPTYPE_ADD_LANIF || Op == QN_IMC_NETIO_OPTYPE_DEL_LANIF ||
           Op == QN_IMC_NETIO_OPTYPE_ADD_WANIF || Op == QN_IMC_NETIO_OPTYPE_DEL_WANIF;
}

inline QN_ERR_T Module5(QN_FLEXIBLE_MSG *Msg)
{
    const uint16_t op = QN_ImcRequestHdr(Msg)->OpType;
    int code = 0;
    {
        State &s = Peer();
        std::lock_guard<std::mutex> g(s.Lock);
        s.Counts[op]++;
        auto it = s.FailNext.find(op);
        if (it != s.FailNext.end()) {
            code = it->second;
            s.FailNext.erase(it);
        }
    }
    if (code == 0)
        return _QN_NetIoImcConfigFunc(Msg);
    QN_ImcReplyInitHdr(Msg, code);
    if (AckedOp(op)) {
        QN_CONF_ACK ack;
        memset(&ack, 0, sizeof(ack));
        QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack));
    }
    return code;
}

} // namespace qnnetiodp

// What QnNetioDpStart started of the process-wide modules, for QnNetioDpStop to stop again.
struct QnNetioDpModules {
    bool Started = false;
    bool Timer = false; // the timer module was not running before
};

inline QnNetioDpModules &QnNetioDpStarted(void)
{
    static QnNetioDpModules m;
    return m;
}

// Starts the modules the tables need and the tables with the datapath's defaults, and registers
// module 5: 0 or the first failure. QnNetioDpStop stops all of it again, its worker thread too:
// a test leaves nothing running behind (a later fork would take over a worker that is gone).
inline int QnNetioDpStart(void)
{
    QnNetioDpModules &m = QnNetioDpStarted();
    if (!m.Started) {
        QN_RcuRegisterThread();
        int rc = QN_FlexMsgInit();
        if (rc != 0) {
            QN_RcuUnregisterThread();
            return rc;
        }
        m.Timer = __atomic_load_n(&g_QNEpollTimerFd, __ATOMIC_ACQUIRE) < 0;
        rc = QN_TimerModuleInit(nullptr);
        if (rc == 0)
            rc = QN_WorkQueueInit();
        if (rc != 0) {
            if (m.Timer)
                QN_TimerModuleExit();
            QN_FlexMsgRelease();
            QN_RcuUnregisterThread();
            return rc;
        }
        m.Started = true;
    }
    // The tables log on the NETIO module, as in the datapath (already registered is fine).
    QN_LogModuleRegister(QN_LOG_MOD_NETIO, "NETIO", QN_LOG_LEVEL_INFO, 5, 30);
    int rc = QN_IPSetInit();
    // The tables need the set engine for the LAN's set names, not its dispatch door: that stays
    // free for the caller's own handler of set commands.
    if (rc == 0)
        QN_IpsetDispatchExit();
    // The rule tables that the LAN policies and the virtual address's rules go into, without the
    // datapath's built-in policies.
    for (uint32_t k = 0; rc == 0 && k < QN_RULE_TBL_NUM; k++)
        rc = _QN_RuleTableInit(k);
    if (rc == 0)
        rc = QN_NetIoMemModRegister();
    if (rc == 0)
        rc = QN_NetIoVirtualIpInit();
    if (rc == 0)
        rc = QN_IfTblInit();
    if (rc == 0)
        rc = QN_LanTblInit();
    if (rc == 0)
        rc = QN_WanTblInit();
    if (rc == 0)
        rc = QN_NetIoDefaultConfAdd();
    if (rc == 0)
        rc = QN_ImcConfRegister(QN_IMC_MOD_NETIO, qnnetiodp::Module5);
    qnnetiodp::State &s = qnnetiodp::Peer();
    std::lock_guard<std::mutex> g(s.Lock);
    s.Counts.clear();
    s.FailNext.clear();
    return rc;
}

// Unregisters module 5, empties the tables and stops what QnNetioDpStart started (the IMC server
// must be stopped first).
inline void QnNetioDpStop(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
    QN_NetIoDefaultConfDel();
    QN_WanTblRelease();
    QN_LanTblRelease();
    QN_IfTblRelease();
    QN_NetIoVirtualIpExit();
    QN_NetIoMemModUnregister();
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        _QN_RuleTableExit(k);
    QN_IPSetExit();
    QnNetioDpModules &m = QnNetioDpStarted();
    if (m.Started) {
        QN_WorkQueueExit();
        if (m.Timer)
            QN_TimerModuleExit();
        QN_FlexMsgRelease();
        QN_RcuUnregisterThread();
        m = QnNetioDpModules();
    }
}

inline void QnNetioDpFailNext(uint16_t Op, int Code)
{
    qnnetiodp::State &s = qnnetiodp::Peer();
    std::lock_guard<std::mutex> g(s.Lock);
    s.FailNext[Op] = Code;
}

inline uint32_t QnNetioDpCount(uint16_t Op)
{
    qnnetiodp::State &s = qnnetiodp::Peer();
    std::lock_guard<std::mutex> g(s.Lock);
    auto it = s.Counts.find(Op);
    return it == s.Counts.end() ? 0 : it->second;
}

#endif
