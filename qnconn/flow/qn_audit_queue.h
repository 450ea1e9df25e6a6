// The bounded queue that carries audit records from the processor threads to the report timer:
// records come from a fixed pool of 150, wait in arrival order under a bottom-half spin lock, and are
// taken all at once by the report, which then works on its private list without the lock.
#ifndef QN_AUDIT_QUEUE_H
#define QN_AUDIT_QUEUE_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_lock.h"

#define QN_AUDIT_RECORD_MAX 150U

template <typename R>
struct QN_AUDIT_RECORD {
    QN_AUDIT_RECORD *Next;
    R Rec;
};

template <typename R>
class QN_AuditQueue {
public:
    using Record = QN_AUDIT_RECORD<R>;

    // The pool and the report buffer: 0 or -12.
    int Init(const char *PoolName)
    {
        (void)PoolName;
        Pool_.assign(QN_AUDIT_RECORD_MAX, Record());
        Buf_.assign(sizeof(QN_DP_NOTIFY_INFO) + QN_AUDIT_RECORD_MAX * sizeof(R), 0);
        QN_SpinlockInit(&Lock_);
        Head_ = Tail_ = nullptr;
        Num_ = 0;
        FreeHead_ = nullptr;
        for (Record &r : Pool_) {
            r.Next = FreeHead_;
            FreeHead_ = &r;
        }
        Ready_ = true;
        return 0;
    }
    void Exit()
    {
        if (!Ready_)
            return;
        Ready_ = false;
        FreeList(PopAll());
        std::vector<uint8_t>().swap(Buf_);
        std::vector<Record>().swap(Pool_);
        FreeHead_ = nullptr;
        QN_SpinlockDestroy(&Lock_);
    }
    bool Ready() const { return Ready_; }
    uint32_t BufSize() const { return static_cast<uint32_t>(Buf_.size()); }
    // A zeroed record of the fixed pool; nullptr when all are pending.
    Record *Alloc()
    {
        QN_SpinLock_BH(&Lock_);
        Record *r = FreeHead_;
        if (r != nullptr)
            FreeHead_ = r->Next;
        QN_SpinUnlock_BH(&Lock_);
        if (r != nullptr)
            memset(static_cast<void *>(r), 0, sizeof(*r));
        return r;
    }
    void Free(Record *Rec)
    {
        QN_SpinLock_BH(&Lock_);
        Rec->Next = FreeHead_;
        FreeHead_ = Rec;
        QN_SpinUnlock_BH(&Lock_);
    }
    void FreeList(Record *List)
    {
        while (List != nullptr) {
            Record *next = List->Next;
            Free(List);
            List = next;
        }
    }
    // Under the lock already taken by the caller (QN_AuditQueueLock).
    void Append_NL(Record *Rec)
    {
        Rec->Next = nullptr;
        if (Tail_ != nullptr)
            Tail_->Next = Rec;
        else
            Head_ = Rec;
        Tail_ = Rec;
        Num_++;
    }
    void Append(Record *Rec)
    {
        QN_SpinLock_BH(&Lock_);
        Append_NL(Rec);
        QN_SpinUnlock_BH(&Lock_);
    }
    Record *PopAll(uint32_t *Num = nullptr)
    {
        QN_SpinLock_BH(&Lock_);
        Record *list = Head_;
        if (Num != nullptr)
            *Num = Num_;
        Head_ = Tail_ = nullptr;
        Num_ = 0;
        QN_SpinUnlock_BH(&Lock_);
        return list;
    }
    uint32_t Num()
    {
        QN_SpinLock_BH(&Lock_);
        uint32_t n = Num_;
        QN_SpinUnlock_BH(&Lock_);
        return n;
    }
    QN_SPINLOCK_T *Lock() { return &Lock_; }
    uint8_t *Buf() { return Buf_.data(); }

private:
    bool Ready_ = false;
    std::vector<Record> Pool_; // the fixed pool: no allocation on the packet path
    Record *FreeHead_ = nullptr;
    QN_SPINLOCK_T Lock_;
    Record *Head_ = nullptr;
    Record *Tail_ = nullptr;
    uint32_t Num_ = 0;
    std::vector<uint8_t> Buf_;
};

// The texts and counters of one audit's report.
typedef struct _QN_AUDIT_REPORT_DESC {
    uint16_t DataType;
    uint32_t FailCounter;     // QN_STATS index counted when a batch cannot be sent
    int32_t SentCounter;      // QN_STATS index counted per record sent, or -1
    const char *SmallBufText; // "... buffer size is less than report header: ..."
    const char *DebugText;    // "... Report: reportNum=%u, reportLen=%u"
    const char *FailText;     // "Failed to send ... report to agent: ret=%d, len=%u"
} QN_AUDIT_REPORT_DESC;

// Logs one of an audit's texts (its format given by the audit's description).
template <typename A, typename B>
void QN_AuditLog(uint8_t Level, const char *Format, A First, B Second)
{
    char text[256];
    snprintf(text, sizeof(text), Format, First, Second);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, Level, "%s", text);
}

// One batch: up to Limit records of *List written behind the header, each freed once written,
// sent as one report. The number written.
template <typename R, typename Fill>
uint32_t QN_AuditReportOnce(QN_AuditQueue<R> &Queue, QN_AUDIT_RECORD<R> **List, uint32_t Limit,
                            const QN_AUDIT_REPORT_DESC &Desc, Fill FillFunc)
{
    uint32_t size = Queue.BufSize();
    if (size <= sizeof(QN_DP_NOTIFY_INFO)) {
        QN_AuditLog(QN_LOG_LEVEL_ERROR, Desc.SmallBufText, size, static_cast<uint32_t>(sizeof(QN_DP_NOTIFY_INFO)));
        return 0;
    }
    uint8_t *buf = Queue.Buf();
    uint32_t used = sizeof(QN_DP_NOTIFY_INFO);
    uint32_t num = 0;
    while (num < Limit && used + sizeof(R) <= size && *List != nullptr) {
        QN_AUDIT_RECORD<R> *rec = *List;
        *List = rec->Next;
        FillFunc(reinterpret_cast<R *>(buf + used), &rec->Rec);
        if (Desc.SentCounter >= 0)
            QN_StatsInc(static_cast<uint32_t>(Desc.SentCounter));
        Queue.Free(rec);
        used += sizeof(R);
        num++;
    }
    QN_DP_NOTIFY_INFO hdr = {Desc.DataType, static_cast<uint16_t>(num), used};
    memcpy(buf, &hdr, sizeof(hdr));
    QN_AuditLog(QN_LOG_LEVEL_DEBUG, Desc.DebugText, num, used);
    int ret = QN_DpNotify(QN_DP_NOTIFY_MOD_DATAPATH, QN_DP_NOTIFY_TYPE_REPORT, buf, used);
    if (ret != 0) {
        QN_StatsInc(Desc.FailCounter);
        QN_AuditLog(QN_LOG_LEVEL_ERROR, Desc.FailText, ret, used);
    }
    return num;
}

// One report run on a report tick of Interval seconds: waits while fewer than a pool's worth
// are pending and the next run is not due; otherwise sends everything pending in batches.
template <typename R, typename Fill>
void QN_AuditReport(QN_AuditQueue<R> &Queue, uint32_t Interval, uint32_t *NextInterval, uint32_t MaxInterval,
                    const QN_AUDIT_REPORT_DESC &Desc, Fill FillFunc)
{
    if (Queue.Num() < QN_AUDIT_RECORD_MAX && Interval < *NextInterval) {
        *NextInterval -= Interval;
        return;
    }
    uint32_t left = 0;
    QN_AUDIT_RECORD<R> *list = Queue.PopAll(&left);
    uint32_t batches = (left + QN_AUDIT_RECORD_MAX - 1) / QN_AUDIT_RECORD_MAX;
    for (uint32_t i = 0; i < batches && left > 0; i++) {
        memset(Queue.Buf(), 0, Queue.BufSize());
        uint32_t sent =
            QN_AuditReportOnce(Queue, &list, left < QN_AUDIT_RECORD_MAX ? left : QN_AUDIT_RECORD_MAX, Desc, FillFunc);
        left = sent < left ? left - sent : 0;
        if (sent == 0)
            break;
    }
    Queue.FreeList(list);
    *NextInterval = MaxInterval;
}

#endif
