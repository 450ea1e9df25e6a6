/*
 * Turns raw counters into per-second rates, smoothed rates and increments by comparing them with
 * the sample kept for the same name. _QN_CalculateListStatsRate is the way in: the type selects a
 * head of g_StatsReportBuf, the name selects a node, and the node is either updated or, for a new
 * name, created as the baseline for the next sample. A head is a plain list or a hash table, and
 * lookup, insert and release handle both. _QN_StatsReportBufferInit has to run first: until then
 * lookups find nothing and inserts are logged and dropped.
 */
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_time.h"

// The types are fixed here and decide how each head is set up. Null pointers mark a head that is
// not set up yet, and lookup, insert and release test for them.
QN_STATS_REPORT_BUFFER g_StatsReportBuf = {
    {QN_STATS_LIST_TYPE, {nullptr, nullptr}, nullptr},  {QN_STATS_HLIST_TYPE, {nullptr, nullptr}, nullptr},
    {QN_STATS_HLIST_TYPE, {nullptr, nullptr}, nullptr}, {QN_STATS_HLIST_TYPE, {nullptr, nullptr}, nullptr},
    {QN_STATS_LIST_TYPE, {nullptr, nullptr}, nullptr},  {QN_STATS_LIST_TYPE, {nullptr, nullptr}, nullptr},
    {QN_STATS_HLIST_TYPE, {nullptr, nullptr}, nullptr}, {QN_STATS_LIST_TYPE, {nullptr, nullptr}, nullptr},
};

namespace {

// Whole seconds only, so two samples within one second are no time apart. A clock that cannot be
// read gives 0, which the update treats like a clock that went back.
uint64_t WallClockSecs(void)
{
    struct timeval tv;
    if (QN_GetTimeOfDay(&tv) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec);
}

// Never null, since _QN_StatsSetClock replaces null with the wall clock, so it is called without a
// check.
QN_STATS_CLOCK_FUNC s_StatsClock = WallClockSecs;

// The buffer heads in the order of the buffer, with the line that names each in a failure.
struct HeadName {
    QN_STATS_REPORT_HEAD *Head;
    // A format with a single %u, which takes the head's type.
    const char *InitFail;
};

// Init and release both walk this table, so a new head has to be added here to be set up and
// freed.
const HeadName kHeads[] = {
    {&g_StatsReportBuf.WanHead, "Init stats report buffer wan head[%u] failed!\n"},
    {&g_StatsReportBuf.ConnHead, "Init stats report buffer conn head[%u] failed!\n"},
    {&g_StatsReportBuf.TunnelHead, "Init stats report buffer tunnel head[%u] failed!\n"},
    {&g_StatsReportBuf.PolicyHead, "Init stats report buffer policy head[%u] failed!\n"},
    {&g_StatsReportBuf.WanPriHead, "Init stats report buffer wanpri head[%u] failed!\n"},
    {&g_StatsReportBuf.LanHead, "Init stats report buffer lan head[%u] failed!\n"},
    {&g_StatsReportBuf.LinkHead, "Init stats report buffer link head[%u] failed!\n"},
    {&g_StatsReportBuf.CPopHead, "Init stats report buffer cPop head[%u] failed!\n"},
};

// The lookup key of a name: at most 31 characters, as a node keeps it, so that a longer name
// finds the node it made instead of adding one on every report.
size_t KeyLen(const char *Name)
{
    return strnlen(Name, QN_STATS_REPORT_NAME_LEN - 1);
}

// Len is the cut length from KeyLen, and Name itself may be longer. Comparing the lengths first
// keeps a name from matching its own prefix, such as wan1 and wan10.
bool NameEquals(const QN_STATS_REPORT_BUF_NODE *Node, const char *Name, size_t Len)
{
    return strlen(Node->Name) == Len && memcmp(Node->Name, Name, Len) == 0;
}

// Weighs the new rate one eighth and the previous smoothed rate seven eighths, each term rounded
// down: a rate of 800 after 1600 gives 100 + 1400 = 1500. A previous value of 0 counts as none,
// and the new rate is taken whole.
uint64_t Smooth(uint64_t Rate, uint64_t Prev)
{
    return Prev != 0 ? Rate / 8 + (Prev * 7) / 8 : Rate;
}

} // namespace

void _QN_StatsSetClock(QN_STATS_CLOCK_FUNC Clock)
{
    s_StatsClock = Clock != nullptr ? Clock : WallClockSecs;
}

// Returns null for a type that has no head, which the caller takes as nothing to do.
QN_STATS_REPORT_HEAD *_QN_StatsGetBufHead(uint32_t Type)
{
    switch (Type) {
    case QN_WAN_STATS:
        return &g_StatsReportBuf.WanHead;
    case QN_CONN_STATS:
        return &g_StatsReportBuf.ConnHead;
    case QN_TUNNEL_STATS:
        return &g_StatsReportBuf.TunnelHead;
    case QN_POLICY_STATS:
        return &g_StatsReportBuf.PolicyHead;
    case QN_WAN_PRI_STATS:
        return &g_StatsReportBuf.WanPriHead;
    case QN_LAN_STATS:
        return &g_StatsReportBuf.LanHead;
    case QN_LINK_STATS:
        return &g_StatsReportBuf.LinkHead;
    case QN_CPOP_STATS:
        return &g_StatsReportBuf.CPopHead;
    default:
        return nullptr;
    }
}

// The result indexes HashHead without a further check, so HashBit has to match the table size.
// Insert and lookup must hash the same cut length, or a long name would be sought in another slot
// than its own.
uint32_t _QN_StatsReportBufferHashKeyCalcu(const char *String, size_t Leng, uint32_t HashBit)
{
    return QN_Hash32(QN_Crc32(0xFFFFFFFFu, String, Leng), HashBit);
}

// Starts the head empty without looking at what it held, so a head in use has to be released first
// or its nodes are lost.
QN_ERR_T _QN_StatsReportBufferHeadInit(QN_STATS_REPORT_HEAD *Head)
{
    switch (Head->Type) {
    case QN_STATS_HLIST_TYPE:
        Head->HashHead =
            static_cast<QN_HLIST_HEAD *>(QN_AgentMemZeroAlloc(QN_STATS_REPORT_HASH_SIZE * sizeof(QN_HLIST_HEAD)));
        if (Head->HashHead == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Allocate memory for report buffer hash slot failed.\n");
            return -ENOMEM;
        }
        for (uint32_t i = 0; i < QN_STATS_REPORT_HASH_SIZE; i++)
            QN_InitHlistHead(&Head->HashHead[i]);
        return 0;
    case QN_STATS_LIST_TYPE:
        QN_InitListHead(&Head->ListHead);
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error stats buffer head type[%u]\n", Head->Type);
        return -EINVAL;
    }
}

// Stops at the first head that fails. The heads before it stay set up, and
// _QN_StatsReportBufferRelease can still free them, as it frees nothing for a head whose pointers
// are null.
QN_ERR_T _QN_StatsReportBufferInit(void)
{
    for (const HeadName &h : kHeads) {
        QN_ERR_T rc = _QN_StatsReportBufferHeadInit(h.Head);
        if (rc != 0) {
            // The format comes from the table, so the line is built here and logged through a
            // literal format. The longest one, with a ten-digit type, needs 58 bytes with its
            // terminator.
            char line[64];
            snprintf(line, sizeof(line), h.InitFail, h.Head->Type);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", line);
            return rc;
        }
    }
    return 0;
}

// Frees the head's nodes. A list head stays a valid empty list and can be used again, while a hash
// head loses its table and needs a new init.
void _QN_StatsReportBufferHeadRelease(QN_STATS_REPORT_HEAD *Head)
{
    if (Head->Type == QN_STATS_HLIST_TYPE && Head->HashHead != nullptr) {
        for (uint32_t i = 0; i < QN_STATS_REPORT_HASH_SIZE; i++) {
            QN_HLIST_NODE *pos;
            QN_HLIST_NODE *n;
            QN_HlistForEachSafe(pos, n, &Head->HashHead[i])
            {
                QN_HlistDel(pos);
                QN_AgentMemFree(QN_HlistEntry(pos, QN_STATS_REPORT_BUF_NODE, HList));
            }
        }
        QN_AgentMemFree(Head->HashHead);
        // Without this a later lookup or a second release would go through the freed table.
        Head->HashHead = nullptr;
        return;
    }
    if (Head->Type == QN_STATS_LIST_TYPE) {
        // A list that was never initialised has no links to follow.
        if (Head->ListHead.next == nullptr)
            return;
        QN_LIST_HEAD *pos;
        QN_LIST_HEAD *n;
        QN_ListForEachSafe(pos, n, &Head->ListHead)
        {
            QN_ListDel(pos);
            QN_AgentMemFree(QN_ListEntry(pos, QN_STATS_REPORT_BUF_NODE, List));
        }
        return;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error stats buffer head type[%u]\n", Head->Type);
}

void _QN_StatsReportBufferRelease(void)
{
    for (const HeadName &h : kHeads)
        _QN_StatsReportBufferHeadRelease(h.Head);
}

// Returns the node kept for the name, or null when there is none or the head is not set up. The
// node stays owned by the head.
QN_STATS_REPORT_BUF_NODE *_QN_GetStatsNodeFromList(const char *Name, QN_STATS_REPORT_HEAD *Head)
{
    const size_t len = KeyLen(Name);
    if (Head->Type == QN_STATS_LIST_TYPE && Head->ListHead.next != nullptr) {
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, &Head->ListHead)
        {
            QN_STATS_REPORT_BUF_NODE *node = QN_ListEntry(pos, QN_STATS_REPORT_BUF_NODE, List);
            if (NameEquals(node, Name, len))
                return node;
        }
        return nullptr;
    }
    if (Head->Type == QN_STATS_HLIST_TYPE && Head->HashHead != nullptr) {
        uint32_t key = _QN_StatsReportBufferHashKeyCalcu(Name, len, QN_STATS_REPORT_HASH_BITS);
        QN_HLIST_NODE *pos;
        QN_HlistForEach(pos, &Head->HashHead[key])
        {
            QN_STATS_REPORT_BUF_NODE *node = QN_HlistEntry(pos, QN_STATS_REPORT_BUF_NODE, HList);
            if (NameEquals(node, Name, len))
                return node;
        }
    }
    return nullptr;
}

// Stores the first sample of an object. There is nothing to compare it with, so the caller's rate
// fields stay as they were, and the node's zero rates make the next update take its rates
// unsmoothed.
void _QN_InsertNewNodeToList(const InterfaceStats *IntfStats, const char *Name, QN_STATS_REPORT_HEAD *Head,
                             uint32_t Type)
{
    uint64_t now = s_StatsClock();
    if (now == 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_GetTimeOfDay failed.\n");
    auto *node = static_cast<QN_STATS_REPORT_BUF_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_STATS_REPORT_BUF_NODE)));
    // Nothing is remembered then, so the object's next sample comes here again as a first one.
    if (node == nullptr)
        return;
    const size_t len = KeyLen(Name);
    memcpy(node->Name, Name, len);
    node->Name[len] = '\0';
    node->RxBytes = IntfStats->rxbytes;
    node->TxBytes = IntfStats->txbytes;
    node->RxPackets = IntfStats->rxpackets;
    node->TxPackets = IntfStats->txpackets;
    node->Timestamp = now;
    if (Type == QN_POLICY_STATS) {
        node->TxBytesRealSend = IntfStats->txbytesrealsend;
        node->TxRealSendBps = 0;
    }
    if (Head->Type == QN_STATS_LIST_TYPE && Head->ListHead.next != nullptr) {
        QN_ListAdd(&node->List, &Head->ListHead);
    } else if (Head->Type == QN_STATS_HLIST_TYPE && Head->HashHead != nullptr) {
        uint32_t key = _QN_StatsReportBufferHashKeyCalcu(node->Name, len, QN_STATS_REPORT_HASH_BITS);
        QN_HlistAddHead(&node->HList, &Head->HashHead[key]);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Error stats buffer list type[%u]\n", Head->Type);
        // No head took the node, so it is freed here or it would leak.
        QN_AgentMemFree(node);
    }
}

// Compares the new counters with the node, fills the rates, and only then overwrites the node. The
// order matters, because the old counters and smoothed rates are gone after the copy at the end.
void _QN_UpdateStatsBufData(InterfaceStats *IntfStats, QN_STATS_REPORT_BUF_NODE *Node, uint32_t Type)
{
    const uint64_t now = s_StatsClock();
    // Set for both branches, so a clock that did not advance reports smoothed rates of 0, while
    // the increment flags are left alone.
    IntfStats->has_smoothrxbps = IntfStats->has_smoothtxbps = TRUE;
    IntfStats->has_smoothrxpps = IntfStats->has_smoothtxpps = TRUE;
    if (Node->Timestamp < now) {
        const uint64_t elapsed = now - Node->Timestamp;
        // Plain counter units per second: bytes going from 5000 to 8000 in 60 seconds give 50. A
        // counter that fell gives 0, where the unsigned subtraction would give a huge rate.
        auto rate = [elapsed](uint64_t New, uint64_t Old) { return New > Old ? (New - Old) / elapsed : 0; };
        IntfStats->rxbps = rate(IntfStats->rxbytes, Node->RxBytes);
        IntfStats->txbps = rate(IntfStats->txbytes, Node->TxBytes);
        IntfStats->rxpps = rate(IntfStats->rxpackets, Node->RxPackets);
        IntfStats->txpps = rate(IntfStats->txpackets, Node->TxPackets);
        if (Type == QN_POLICY_STATS)
            IntfStats->txrealsendbps = rate(IntfStats->txbytesrealsend, Node->TxBytesRealSend);
        IntfStats->smoothrxbps = Smooth(IntfStats->rxbps, Node->RxBps);
        IntfStats->smoothtxbps = Smooth(IntfStats->txbps, Node->TxBps);
        IntfStats->smoothrxpps = Smooth(IntfStats->rxpps, Node->RxPps);
        IntfStats->smoothtxpps = Smooth(IntfStats->txpps, Node->TxPps);
        // An increment only while the counter did not fall (a restart or a wrap gives none).
        if (IntfStats->rxbytes >= Node->RxBytes) {
            IntfStats->has_incrxbytes = TRUE;
            IntfStats->incrxbytes = IntfStats->rxbytes - Node->RxBytes;
        }
        if (IntfStats->txbytes >= Node->TxBytes) {
            IntfStats->has_inctxbytes = TRUE;
            IntfStats->inctxbytes = IntfStats->txbytes - Node->TxBytes;
        }
        if (IntfStats->rxpackets >= Node->RxPackets) {
            IntfStats->has_incrxpkts = TRUE;
            IntfStats->incrxpkts = IntfStats->rxpackets - Node->RxPackets;
        }
        if (IntfStats->txpackets >= Node->TxPackets) {
            IntfStats->has_inctxpkts = TRUE;
            IntfStats->inctxpkts = IntfStats->txpackets - Node->TxPackets;
        }
    } else {
        // Also reached when no full second has passed, so handing the same name over twice within
        // a second zeroes its rates.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "CPE timestamp may roll back, now is %lu, last is  %lu.\n",
                     static_cast<unsigned long>(now), static_cast<unsigned long>(Node->Timestamp));
        IntfStats->rxbps = IntfStats->txbps = IntfStats->rxpps = IntfStats->txpps = 0;
        IntfStats->smoothrxbps = IntfStats->smoothtxbps = IntfStats->smoothrxpps = IntfStats->smoothtxpps = 0;
        IntfStats->txrealsendbps = 0;
    }
    // Done in both branches: after a clock step back, the new time and counters become the
    // baseline, and rates resume with the next later sample.
    Node->RxBytes = IntfStats->rxbytes;
    Node->TxBytes = IntfStats->txbytes;
    Node->RxPackets = IntfStats->rxpackets;
    Node->TxPackets = IntfStats->txpackets;
    // The smoothed rate is kept, not the raw one, so each sample builds on all the earlier ones.
    // The zeros of the rollback branch restart the smoothing.
    Node->RxBps = IntfStats->smoothrxbps;
    Node->TxBps = IntfStats->smoothtxbps;
    Node->RxPps = IntfStats->smoothrxpps;
    Node->TxPps = IntfStats->smoothtxpps;
    if (Type == QN_POLICY_STATS)
        Node->TxBytesRealSend = IntfStats->txbytesrealsend;
    Node->Timestamp = now;
}

void _QN_CalculateListStatsRate(InterfaceStats *IntfStats, const char *Name, uint32_t Type)
{
    if (Type > QN_CPOP_STATS || Type == QN_LINK_DIAG_STATS || IntfStats == nullptr || Name == nullptr)
        return;
    QN_STATS_REPORT_HEAD *head = _QN_StatsGetBufHead(Type);
    if (head == nullptr)
        return;
    QN_STATS_REPORT_BUF_NODE *node = _QN_GetStatsNodeFromList(Name, head);
    if (node != nullptr)
        _QN_UpdateStatsBufData(IntfStats, node, Type);
    else
        _QN_InsertNewNodeToList(IntfStats, Name, head, Type);
}
