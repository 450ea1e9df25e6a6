// The report buffers: for every reported object (a WAN, a WAN priority, a LAN, a connection, a
// connection's tunnel, a policy, a link) the counters, smoothed rates and time of its previous
// sample, found by the object's name. The collectors hand each object's counters over once per
// report and get its rates, smoothed rates and increments back. Used by the "StatReport"
// thread only, hence no lock.
#ifndef QN_STAT_RATE_BUFFER_H
#define QN_STAT_RATE_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "quiltnetMsg.pb-c.h"

#define QN_STATS_REPORT_NAME_LEN 32

typedef struct _QN_STATS_REPORT_BUF_NODE {
    char Name[QN_STATS_REPORT_NAME_LEN];
    uint64_t RxBytes;
    uint64_t TxBytes;
    uint64_t RxPackets;
    uint64_t TxPackets;
    uint64_t RxBps; // smoothed rates of the previous sample; 0: none yet
    uint64_t TxBps;
    uint64_t RxPps;
    uint64_t TxPps;
    uint64_t Timestamp; // wall-clock seconds of the previous sample
    uint64_t TxBytesRealSend;
    uint64_t TxRealSendBps;
    QN_LIST_HEAD List;
    QN_HLIST_NODE HList;
} QN_STATS_REPORT_BUF_NODE;

QN_ERR_T _QN_StatsReportBufferInit(void);
QN_ERR_T _QN_StatsReportBufferHeadInit(QN_STATS_REPORT_HEAD *Head);
void _QN_StatsReportBufferRelease(void);
void _QN_StatsReportBufferHeadRelease(QN_STATS_REPORT_HEAD *Head);
uint32_t _QN_StatsReportBufferHashKeyCalcu(const char *String, size_t Leng, uint32_t HashBit);

// Fills the rate fields of IntfStats from its counters and the object's previous sample, and
// remembers the new sample. Types 7 and above 8 do nothing.
void _QN_CalculateListStatsRate(InterfaceStats *IntfStats, const char *Name, uint32_t Type);
QN_STATS_REPORT_BUF_NODE *_QN_GetStatsNodeFromList(const char *Name, QN_STATS_REPORT_HEAD *Head);
void _QN_InsertNewNodeToList(const InterfaceStats *IntfStats, const char *Name, QN_STATS_REPORT_HEAD *Head,
                             uint32_t Type);
void _QN_UpdateStatsBufData(InterfaceStats *IntfStats, QN_STATS_REPORT_BUF_NODE *Node, uint32_t Type);

// The wall clock the buffer reads (seconds; 0 when it cannot be read). Tests drive their own.
typedef uint64_t (*QN_STATS_CLOCK_FUNC)(void);
void _QN_StatsSetClock(QN_STATS_CLOCK_FUNC Clock);

#endif
