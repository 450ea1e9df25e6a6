#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "librtc/agent_log.h"

namespace {

// Bit n set: echo id n is taken. Its users apply and free on different threads (agent start and
// stop, the policy probe's configuration and clean-up), so one lock serialises them.
uint64_t sg_IcmpEchoIdFullMap[QNCTRL_PROBE_C_ECHO_ID_BITS / 64];
std::mutex sg_IcmpEchoIdLock;

bool TestBit(uint32_t N)
{
    return (sg_IcmpEchoIdFullMap[N / 64] >> (N % 64)) & 1u;
}

void SetBits(uint32_t First, uint32_t Last, bool Set)
{
    for (uint32_t n = First; n <= Last; ++n) {
        uint64_t m = uint64_t(1) << (n % 64);
        if (Set)
            sg_IcmpEchoIdFullMap[n / 64] |= m;
        else
            sg_IcmpEchoIdFullMap[n / 64] &= ~m;
    }
}

uint32_t FindNextSetBit(uint32_t Offset)
{
    for (uint32_t n = Offset; n < QNCTRL_PROBE_C_ECHO_ID_BITS; ++n)
        if (TestBit(n))
            return n;
    return QNCTRL_PROBE_C_ECHO_ID_BITS;
}

} // namespace

uint32_t QN_FindNextZeroBit(const uint64_t *Bitmap, uint32_t NBits, uint32_t Offset)
{
    if (Bitmap == nullptr || Offset >= NBits)
        return NBits;
    uint32_t words = (NBits + 63) / 64;
    for (uint32_t w = Offset / 64; w < words; ++w) {
        uint64_t v = Bitmap[w];
        if (w == Offset / 64 && Offset % 64 != 0)
            v |= (uint64_t(1) << (Offset % 64)) - 1; // bits below Offset count as set
        if (w == words - 1 && NBits % 64 != 0)
            v |= ~((uint64_t(1) << (NBits % 64)) - 1); // bits at or above NBits count as set
        if (v != ~uint64_t(0))
            return w * 64 + static_cast<uint32_t>(__builtin_ctzll(~v));
    }
    return NBits;
}

QN_ERR_T QNCtrl_ProbeCApplyIcmpEchoIdBlock(uint32_t BlockNum, uint16_t *Start)
{
    uint64_t need = static_cast<uint64_t>(BlockNum) * QNCTRL_PROBE_C_ECHO_ID_BLOCK;
    if (Start == nullptr || need > 65535)
        return -EINVAL;
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    // Id 0 is never handed out, whether or not the engine has reserved it yet.
    uint32_t start = QN_FindNextZeroBit(sg_IcmpEchoIdFullMap, QNCTRL_PROBE_C_ECHO_ID_BITS, 1);
    while (start < QNCTRL_PROBE_C_ECHO_ID_BITS) {
        uint32_t next = FindNextSetBit(start);
        // The run must end at 65535 at the latest: the free tail counts only when it holds it.
        if (next - start >= need && start + need <= QNCTRL_PROBE_C_ECHO_ID_BITS)
            break;
        if (next >= QNCTRL_PROBE_C_ECHO_ID_BITS) {
            start = QNCTRL_PROBE_C_ECHO_ID_BITS;
            break;
        }
        start = QN_FindNextZeroBit(sg_IcmpEchoIdFullMap, QNCTRL_PROBE_C_ECHO_ID_BITS, next);
    }
    if (start >= QNCTRL_PROBE_C_ECHO_ID_BITS) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "EchoId BitMap Trace: no room for %u blocks\n", BlockNum);
        return -ENOSPC;
    }
    if (need > 0)
        SetBits(start, start + static_cast<uint32_t>(need) - 1, true);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "EchoId BitMap Trace: applyed [%u, %u]", start,
                 start + static_cast<uint32_t>(need) - 1);
    *Start = static_cast<uint16_t>(start);
    return 0;
}

void QNCtrl_ProbeCFreeIcmpEchoIdBlock(uint32_t BlockNum, uint16_t Start)
{
    uint64_t need = static_cast<uint64_t>(BlockNum) * QNCTRL_PROBE_C_ECHO_ID_BLOCK;
    if (need == 0)
        return;
    uint64_t last = Start + need - 1;
    if (last > QNCTRL_PROBE_C_ECHO_ID_BITS - 1)
        last = QNCTRL_PROBE_C_ECHO_ID_BITS - 1;
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    SetBits(Start, static_cast<uint32_t>(last), false);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "EchoId BitMap Trace: free [%u, %u]", Start, static_cast<uint32_t>(last));
}

void QNCtrl_ProbeCPingMethodInit(void)
{
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    SetBits(0, 0, true);
}

BOOL QnProbeCEchoIdTaken(uint32_t Id)
{
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    return Id < QNCTRL_PROBE_C_ECHO_ID_BITS && TestBit(Id) ? TRUE : FALSE;
}

void QnProbeCEchoIdMapResetForTest(void)
{
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    memset(sg_IcmpEchoIdFullMap, 0, sizeof(sg_IcmpEchoIdFullMap));
}

void QNCtrl_ProbeCPingCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_PING_RESULT *Result)
{
    if (Node == nullptr || Result == nullptr)
        return;
    uint32_t tx = Node->PingStat.CurrentPktTx;
    uint32_t rx = Node->PingStat.CurrentPktRx;
    if (tx < rx) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Abnormal packet count: Rx(%u) > Tx(%u) for TaskId=%u\n", rx, tx, Node->TaskId);
        Result->PktLoss = 0;
        return;
    }
    Result->PktLoss = tx > 0 ? 1000 - rx * 1000 / tx : 1000;
    if (Result->PktLoss == 1000)
        return;
    const QNCTRL_PROBE_C_PING_PKT_INFO *pkts = QNCtrl_ProbeCPingPkts(Node);
    uint32_t min = 0, max = 0, sum = 0, jitterSum = 0, prev = 0;
    bool first = true;
    for (size_t i = 0; i < Node->SpecCount; ++i) {
        if (pkts[i].SendTimestamp == 0 || pkts[i].RecvTimestamp == 0)
            continue;
        uint32_t lat = static_cast<uint32_t>(pkts[i].RecvTimestamp - pkts[i].SendTimestamp);
        if (first || lat < min)
            min = lat;
        if (first || lat > max)
            max = lat;
        first = false;
        sum += lat;
        if (prev != 0)
            jitterSum += lat > prev ? lat - prev : prev - lat;
        prev = lat;
    }
    Result->Latency = rx > 0 ? sum / rx : 0;
    Result->Jitter = rx > 1 ? jitterSum / (rx - 1) : 0;
    Result->MaxLatency = max;
    Result->MinLatency = min;
    const QNCTRL_PROBE_C_PING_TASK_CONF &m = Node->MethodConf.PingConf;
    if (m.DstAddrType == QN_NET_ADDR_IPV6) {
        Result->DstIp.IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(Result->DstIp.Ip6, m.DstIp.Ipv6.In6.U6Addr8, sizeof(Result->DstIp.Ip6));
    } else {
        Result->DstIp.IpType = QN_IN_ADDR_TYPE_IPV4;
        Result->DstIp.Ip = m.DstIp.Ipv4;
    }
}
