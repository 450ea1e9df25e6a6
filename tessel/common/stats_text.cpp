#include "tessel/common/stats_text.h"

#include <errno.h>
#include <stdarg.h>

#include "tessel/common/qn_safe_str.h"

namespace {

const char *const kCounterNames[QN_STATS_NUM] = {
#define QN_STATS_NAME_(name) #name,
    QN_STATS_COUNTERS(QN_STATS_NAME_)
#undef QN_STATS_NAME_
};

// Bounded append with the contract of QN_SEPrintf (the new end of the text, or EndPtr - 1 when
// cut) that also records whether anything was cut.
char *Append(char *Ptr, char *EndPtr, bool *Cut, const char *Format, ...) __attribute__((format(printf, 4, 5)));

char *Append(char *Ptr, char *EndPtr, bool *Cut, const char *Format, ...)
{
    if (Ptr >= EndPtr) {
        *Cut = true;
        return Ptr;
    }
    uint32_t room = (uint32_t)(EndPtr - Ptr);
    va_list args;
    va_start(args, Format);
    uint32_t n = QN_VSNPrintf(Ptr, room, Format, args);
    va_end(args);
    if (n >= room) {
        *Cut = true;
        return EndPtr - 1;
    }
    return Ptr + n;
}

// Whether the snapshot is the first: no previous time (milliseconds are not looked at).
bool IsFirst(const QN_STATS_SHOW *Stats)
{
    const QN_SYSTIME_T &t = Stats->LastTime;
    return t.Year == 0 && t.Month == 0 && t.Day == 0 && t.Hour == 0 && t.Minute == 0 && t.Second == 0;
}

char *Table(const QN_STATS_SHOW *Stats, char *Ptr, char *EndPtr, bool IsFirst, bool *Cut, const char *Title,
            const uint16_t *Rows, uint32_t RowCount)
{
    Ptr = Append(Ptr, EndPtr, Cut, "Module: %s\n", Title);
    if (IsFirst)
        Ptr = Append(Ptr, EndPtr, Cut, "%-30s\t%-10s\n", "item", "Total");
    else
        Ptr = Append(Ptr, EndPtr, Cut, "%-30s\t%-10s\t%-10s\n", "item", "Total", "Inc");
    const uint64_t *total = QN_StatsCounters(&Stats->Total);
    const uint64_t *inc = QN_StatsCounters(&Stats->Inc);
    for (uint32_t i = 0; i < RowCount; i++) {
        uint16_t idx = Rows[i];
        if (total[idx] == 0)
            continue;
        if (IsFirst)
            Ptr = Append(Ptr, EndPtr, Cut, "%-30s\t%-10lu\n", kCounterNames[idx], (unsigned long)total[idx]);
        else
            Ptr = Append(Ptr, EndPtr, Cut, "%-30s\t%-10lu\t%-10lu\n", kCounterNames[idx], (unsigned long)total[idx],
                         (unsigned long)inc[idx]);
    }
    return Append(Ptr, EndPtr, Cut, "\n");
}

// Rows of a table that lists a contiguous range of counters in index order.
struct RangeRows {
    uint16_t Rows[QN_STATS_NUM];
    uint32_t Count = 0;
    RangeRows(uint16_t First, uint16_t Last)
    {
        for (uint16_t i = First; i <= Last; i++)
            Rows[Count++] = i;
    }
};

// The Datapath table prints DpKeyParseFailDrop before DPTTLZeroDrop and leaves out the two
// ipset query counters, which no table shows.
struct DatapathRows {
    uint16_t Rows[QN_STATS_NUM];
    uint32_t Count = 0;
    DatapathRows()
    {
        for (uint16_t i = QN_STATS_DATAPATH_FIRST; i < QN_STATS_MATCH_FIRST; i++)
            if (i != QN_STATS_IDX_DpIpsetQueryResultAllocFail && i != QN_STATS_IDX_DpIpsetQueryResultPolicyAllocFail)
                Rows[Count++] = i;
        static_assert(QN_STATS_IDX_DPTTLZeroDrop == QN_STATS_DATAPATH_FIRST + 1, "Datapath rows");
        static_assert(QN_STATS_IDX_DpKeyParseFailDrop == QN_STATS_DATAPATH_FIRST + 2, "Datapath rows");
        uint16_t second = Rows[1];
        Rows[1] = Rows[2];
        Rows[2] = second;
    }
};

const RangeRows kNetIoRows(QN_STATS_NETIO_FIRST, QN_STATS_RATELIMIT_FIRST - 1);
const RangeRows kRateLimitRows(QN_STATS_RATELIMIT_FIRST, QN_STATS_DATAPATH_FIRST - 1);
const DatapathRows kDatapathRows;
const RangeRows kMatchRows(QN_STATS_MATCH_FIRST, QN_STATS_NUM - 1);

char *_QN_StatsToStrNetIo(const QN_STATS_SHOW *Stats, char *Ptr, char *EndPtr, bool IsFirst, bool *Cut)
{
    return Table(Stats, Ptr, EndPtr, IsFirst, Cut, "NetIO", kNetIoRows.Rows, kNetIoRows.Count);
}

char *_QN_StatsToStrRateLimit(const QN_STATS_SHOW *Stats, char *Ptr, char *EndPtr, bool IsFirst, bool *Cut)
{
    return Table(Stats, Ptr, EndPtr, IsFirst, Cut, "RateLimit", kRateLimitRows.Rows, kRateLimitRows.Count);
}

char *_QN_StatsToStrDatapath(const QN_STATS_SHOW *Stats, char *Ptr, char *EndPtr, bool IsFirst, bool *Cut)
{
    return Table(Stats, Ptr, EndPtr, IsFirst, Cut, "Datapath", kDatapathRows.Rows, kDatapathRows.Count);
}

char *_QN_StatsToStrMatch(const QN_STATS_SHOW *Stats, char *Ptr, char *EndPtr, bool IsFirst, bool *Cut)
{
    return Table(Stats, Ptr, EndPtr, IsFirst, Cut, "Match", kMatchRows.Rows, kMatchRows.Count);
}

} // namespace

const char *QN_StatsCounterName(uint32_t Index)
{
    return Index < QN_STATS_NUM ? kCounterNames[Index] : nullptr;
}

QN_ERR_T QN_StatsToStr(const QN_STATS_SHOW *Stats, char *OutStr, uint32_t OutStrSize)
{
    if (Stats == nullptr || OutStr == nullptr || OutStrSize == 0)
        return -EINVAL;
    char *ptr = OutStr;
    char *end = OutStr + OutStrSize;
    *ptr = '\0';
    bool cut = false;
    bool first = IsFirst(Stats);
    const QN_SYSTIME_T &c = Stats->CurrentTime;
    const QN_SYSTIME_T &l = Stats->LastTime;
    ptr = Append(ptr, end, &cut, "CurrentTime: %04u/%02u/%02u %02u:%02u:%02u\n", c.Year, c.Month, c.Day, c.Hour,
                 c.Minute, c.Second);
    if (!first)
        ptr = Append(ptr, end, &cut, "LastTime:    %04u/%02u/%02u %02u:%02u:%02u\n", l.Year, l.Month, l.Day, l.Hour,
                     l.Minute, l.Second);
    ptr = Append(ptr, end, &cut, "Total: Total amount from start to now\n");
    if (!first)
        ptr = Append(ptr, end, &cut, "Inc:   Increment from last read\n");
    ptr = Append(ptr, end, &cut, "\n");
    ptr = _QN_StatsToStrNetIo(Stats, ptr, end, first, &cut);
    ptr = _QN_StatsToStrRateLimit(Stats, ptr, end, first, &cut);
    ptr = _QN_StatsToStrDatapath(Stats, ptr, end, first, &cut);
    ptr = _QN_StatsToStrMatch(Stats, ptr, end, first, &cut);
    return cut ? -EOVERFLOW : 0;
}
