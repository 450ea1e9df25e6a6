#include "cpe-agent/src/core/recv_stats.h"

#include <stdio.h>

#include "cpe-agent/src/core/cmd_line_sock.h"
#include "tessel/common/qn_flex_msg.h"

void QnRecvStats::Account(uint64_t ElapsedUs, bool Failed)
{
    RecvNum.fetch_add(1, std::memory_order_relaxed);
    uint64_t us = TotalTimeTmpUs.load(std::memory_order_relaxed) + ElapsedUs;
    if (us > 999) {
        TotalTimeMs.fetch_add(us / 1000, std::memory_order_relaxed);
        us %= 1000;
    }
    TotalTimeTmpUs.store(static_cast<uint32_t>(us), std::memory_order_relaxed);
    if (Failed)
        FailNum.fetch_add(1, std::memory_order_relaxed);
}

void QnRecvStats::Reset(void)
{
    RecvNum.store(0);
    FailNum.store(0);
    BypassNum.store(0);
    TotalTimeMs.store(0);
    TotalTimeTmpUs.store(0);
}

QN_AGENT_RECV_STATS QnRecvStats::Get(void) const
{
    QN_AGENT_RECV_STATS out;
    out.RecvNum = RecvNum.load(std::memory_order_relaxed);
    out.FailNum = FailNum.load(std::memory_order_relaxed);
    out.BypassNum = BypassNum.load(std::memory_order_relaxed);
    out.TotalTimeMs = TotalTimeMs.load(std::memory_order_relaxed);
    out.TotalTimeTmpUs = TotalTimeTmpUs.load(std::memory_order_relaxed);
    return out;
}

void QnRecvStatsReply(int32_t Fd, const char *FirstColumn, const QnRecvStats *Table, const std::atomic<bool> *Bypass,
                      size_t Count, void (*Name)(size_t Index, char *Buf, size_t Size))
{
    QN_FLEXIBLE_MSG *flex = QN_FlexMsgAlloc();
    if (flex == nullptr)
        return;
    int rc = QN_FlexMsgSetFormatData(flex, "%-32s%-16s%-16s%-16s%-16s%-16s\n", FirstColumn, "RecvNum", "FailNum",
                                     "BypassNum", "TotalTime(ms)", "Time/recv (ms)");
    // The table ends at the last whole line that fits one reply: a longer text would be refused
    // and the operator left without an answer.
    for (size_t i = 0; rc >= 0 && i < Count; i++) {
        QN_AGENT_RECV_STATS s = Table[i].Get();
        if (s.RecvNum == 0 && s.BypassNum == 0)
            continue;
        char name[64];
        Name(i, name, sizeof(name));
        char line[256];
        int n = snprintf(line, sizeof(line), "%-26s%-6s%-16lu%-16lu%-16lu%-16lu%-16lu\n", name,
                         Bypass[i].load() ? "(b)" : "", s.RecvNum, s.FailNum, s.BypassNum, s.TotalTimeMs,
                         s.RecvNum != 0 ? s.TotalTimeMs / s.RecvNum : 0);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(line) ||
            flex->Pos + static_cast<size_t>(n) > QN_CMD_LINE_REPLY_TEXT_MAX)
            break;
        rc = QN_FlexMsgSetFormatData(flex, "%s", line);
    }
    QN_CmdLineReply(Fd, 0, "%s", QN_FlexMsgDataHead(flex));
    QN_FlexMsgFree(flex);
}
