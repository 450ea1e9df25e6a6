// The connection table's start and stop, and a connection's path, MTU and SLA alarms.
#include "qnconn/conn/qn_conn_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "tessel/common/qn_log.h"

namespace {

// The header lengths come off a path MTU one after another: a PMtu of 1500 gives a connection 1488
// without a buddy and 1484 with one, and its engine tunnels 1452 or 1448.
const uint16_t kQncHdrLen = 12;
const uint16_t kPktIdHdrLen = 4;
const uint16_t kLttHdrLen = 36;
// QN_ConnUpdatePath passes on only a PMtu above this, so 384 itself, like a 0 for "not known",
// leaves the MTU as it was.
const uint16_t kPMtuFloor = 384;

// One metric's two alarms; only the smoothed one is reported.
void CheckMetric(QN_CONN *Conn, uint16_t Low, uint16_t High, uint16_t Smooth, uint16_t Rt, uint16_t Bit, uint16_t RtBit,
                 uint8_t Type)
{
    // A bound of 0 switches the metric off; alarm bits already raised then stay as they are.
    if (Low == 0 || High == 0)
        return;
    QN_CONN_SLA_STATS &s = Conn->SlaStats;
    // The measurements are kept in eighths while the bounds are whole units: a stored 808 is
    // compared, and reported, as 101.
    uint32_t smooth = Smooth / 8U;
    uint32_t rt = Rt / 8U;
    // Two bounds keep the alarm from flapping. With Low 50 and High 100, 101 raises it, 50 to 100
    // change nothing and 49 clears it. The bit remembers the state, so each crossing is notified
    // once.
    if ((s.Flags & Bit) == 0 && High < smooth) {
        s.Flags = static_cast<uint16_t>(s.Flags | Bit);
        (void)QN_ConnGenlStateNotify(Conn->Id, Type, 1, smooth, Conn->SessionId, Conn->BuddyConnId.load());
    } else if ((s.Flags & Bit) != 0 && smooth < Low) {
        s.Flags = static_cast<uint16_t>(s.Flags & ~Bit);
        (void)QN_ConnGenlStateNotify(Conn->Id, Type, 0, smooth, Conn->SessionId, Conn->BuddyConnId.load());
    }
    // The unsmoothed value runs through the same two bounds, but only its bit in Flags changes.
    if ((s.Flags & RtBit) == 0 && High < rt)
        s.Flags = static_cast<uint16_t>(s.Flags | RtBit);
    else if ((s.Flags & RtBit) != 0 && rt < Low)
        s.Flags = static_cast<uint16_t>(s.Flags & ~RtBit);
}

} // namespace

int QN_ConnTblInit(void)
{
    return QN_ConnHashTblInit();
}

void QN_ConnTblRelease(void)
{
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Conn Table release\n");
    QN_ConnHashTblRelease();
}

int QN_ConnUpdatePath(QN_CONN *Conn, uint16_t PMtu, uint8_t LinkCount, const uint32_t *LinkIds, uint64_t TimeStamp)
{
    // The path array holds six hops; a longer claim from the wire is refused whole.
    if (Conn == nullptr || LinkCount > QN_CONN_PATH_MAX || (LinkCount != 0 && LinkIds == nullptr))
        return -EINVAL;
    int changed = 0;
    // The signed difference orders the time stamps: 90 after a stored 100 gives -10 and is stale,
    // an equal one still counts. A connection without a path, or a report without a time stamp,
    // skips the test.
    bool considered =
        Conn->LinkNum == 0 || TimeStamp == 0 || static_cast<int64_t>(TimeStamp - Conn->PathTimeStamp) >= 0;
    if (considered) {
        changed = LinkCount != Conn->LinkNum;
        memset(Conn->StagingPath, 0, sizeof(Conn->StagingPath));
        // The list arrives last hop first and is stored first hop first: ids 7, 5 become the path
        // 5, 7, 0, 0, 0, 0.
        for (uint8_t i = 0; i < LinkCount; i++)
            Conn->StagingPath[i] = static_cast<int32_t>(ntohl(LinkIds[LinkCount - 1 - i]));
        for (uint32_t i = 0; i < QN_CONN_PATH_MAX; i++)
            if (Conn->StagingPath[i] != Conn->Path[i])
                changed = 1;
    }
    // The MTU is taken even when the path in the same report was too old to consider.
    if (PMtu > kPMtuFloor)
        QN_ConnMtuUpdateFromPMtu(Conn, PMtu);
    if (changed) {
        Conn->LinkNum = LinkCount;
        const int32_t *o = Conn->Path;
        const int32_t *n = Conn->StagingPath;
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
               "{%u:%u:%u}: path=%d,%d,%d,%d,%d,%d => path=%d,%d,%d,%d,%d,%d timestamp=%" PRIu64 " Pmtu=%u\n",
               QN_CONN_ID_NETID(Conn->Id), QN_CONN_ID_LABEL(Conn->Id), QN_CONN_ID_VNI(Conn->Id), o[0], o[1], o[2], o[3],
               o[4], o[5], n[0], n[1], n[2], n[3], n[4], n[5], Conn->PathTimeStamp, static_cast<unsigned>(PMtu));
        memcpy(Conn->Path, Conn->StagingPath, sizeof(Conn->Path));
        // A passive end still hears its peer on the link it leaves until the peer is heard on
        // the new one (the peer moves once it has the answer).
        const uint32_t before =
            Conn->FirstLinkId.exchange(static_cast<uint32_t>(Conn->Path[0]), std::memory_order_acq_rel);
        if (Conn->Passive && before != static_cast<uint32_t>(Conn->Path[0]))
            Conn->PrevLinkId.store(before, std::memory_order_relaxed);
        // The stored time moves only together with a changed path, and a report without a time
        // stamp leaves it alone.
        if (TimeStamp != 0)
            Conn->PathTimeStamp = TimeStamp;
        // Smoothed values measured on the old path must not raise or hold alarms on the new one.
        _QN_ConnResetSlaStat_NL(&Conn->SlaStats);
    }
    return changed;
}

void QN_ConnMtuUpdateFromPMtu(QN_CONN *Conn, uint16_t PMtu)
{
    if (Conn == nullptr || PMtu <= kQncHdrLen + kPktIdHdrLen)
        return;
    uint16_t mtu = static_cast<uint16_t>(PMtu - kQncHdrLen);
    if (Conn->BuddyConnId.load() != 0)
        mtu = static_cast<uint16_t>(mtu - kPktIdHdrLen);
    // A configured MTU only lowers the result; 0 sets no cap.
    if (Conn->CfgMtu != 0 && Conn->CfgMtu < mtu)
        mtu = Conn->CfgMtu;
    Conn->QNConnMtu.store(mtu, std::memory_order_release);
    QN_ENG_LTT_CFG *ltt = Conn->LttSet;
    // At 36 or less the subtraction would leave nothing or wrap around in 16 bits, so the tunnels
    // keep their former Mtu.
    if (ltt != nullptr && mtu > kLttHdrLen) {
        QN_SpinLock(&ltt->Lock);
        ltt->Mtu = static_cast<uint16_t>(mtu - kLttHdrLen);
        QN_SpinUnlock(&ltt->Lock);
    }
}

void QN_ConnCheckSla(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    const QN_CONN_SLA_CFG &c = Conn->SlaCfg;
    const QN_CONN_SLA_STATS &s = Conn->SlaStats;
    CheckMetric(Conn, c.ConnSRttLow, c.ConnSRttHigh, s.ConnSmoothSRtt, s.ConnSRtt, QN_CONN_SLA_SRTT_HIGH,
                QN_CONN_SLA_RT_SRTT_HIGH, QNC_NOTIFY_CONN_SRTT);
    CheckMetric(Conn, c.ConnJitterLow, c.ConnJitterHigh, s.ConnSmoothJitter, s.ConnJitter, QN_CONN_SLA_JITTER_HIGH,
                QN_CONN_SLA_RT_JITTER_HIGH, QNC_NOTIFY_CONN_JITTER);
    CheckMetric(Conn, c.ConnLossRateLow, c.ConnLossRateHigh, s.ConnSmoothDualLossRate, s.ConnDualLossRate,
                QN_CONN_SLA_DUAL_LOSS_HIGH, QN_CONN_SLA_RT_DUAL_LOSS_HIGH, QNC_NOTIFY_CONN_LOSSRATE);
}

void QN_ConnClearSlaStat_NL(QN_CONN_SLA_STATS *Sla)
{
    if (Sla == nullptr)
        return;
    memset(Sla, 0, sizeof(*Sla));
    Sla->Flags = QN_CONN_SLA_SMOOTH_LOSS_VALID | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID;
}

// Unlike QN_ConnClearSlaStat_NL this keeps the unsmoothed values and their alarm bits. The
// smoothed alarms drop without a notification, and QN_CONN_SLA_NEED_RESET is left set for whoever
// measures next.
void _QN_ConnResetSlaStat_NL(QN_CONN_SLA_STATS *Sla)
{
    if (Sla == nullptr)
        return;
    Sla->Flags = static_cast<uint16_t>(
        (Sla->Flags & ~(QN_CONN_SLA_SRTT_HIGH | QN_CONN_SLA_JITTER_HIGH | QN_CONN_SLA_DUAL_LOSS_HIGH |
                        QN_CONN_SLA_SMOOTH_LOSS_VALID | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID)) |
        QN_CONN_SLA_NEED_RESET);
    Sla->ConnSmoothSRtt = 0;
    Sla->ConnSmoothJitter = 0;
    Sla->ConnSmoothLossRate = 0;
    Sla->ConnPeerSmoothLossRate = 0;
    Sla->ConnSmoothDualLossRate = 0;
}
