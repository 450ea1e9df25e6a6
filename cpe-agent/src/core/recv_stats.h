// Receive statistics kept per message type and per configuration-task category: written by the
// comm-client receive thread, read and cleared by the command line. Each counter is atomic so
// that neither side ever sees a torn value.
#ifndef QN_RECV_STATS_H
#define QN_RECV_STATS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// A copy of one row's counters.
typedef struct _QN_AGENT_RECV_STATS {
    uint64_t RecvNum;
    uint64_t FailNum;
    uint64_t BypassNum;
    uint64_t TotalTimeMs;
    uint32_t TotalTimeTmpUs; // microseconds not yet carried; below 1000 after each carry
} QN_AGENT_RECV_STATS;

struct QnRecvStats {
    std::atomic<uint64_t> RecvNum{0};
    std::atomic<uint64_t> FailNum{0};
    std::atomic<uint64_t> BypassNum{0};
    std::atomic<uint64_t> TotalTimeMs{0};
    std::atomic<uint32_t> TotalTimeTmpUs{0};

    // One handled item that took ElapsedUs; whole milliseconds are carried into TotalTimeMs.
    void Account(uint64_t ElapsedUs, bool Failed);
    void Reset(void);
    QN_AGENT_RECV_STATS Get(void) const;
};

// Answers the command-line client on Fd with the table: a header whose first column is
// FirstColumn, then one row per entry that received or bypassed anything, named by Name and
// marked "(b)" while its bypass is on.
void QnRecvStatsReply(int32_t Fd, const char *FirstColumn, const QnRecvStats *Table, const std::atomic<bool> *Bypass,
                      size_t Count, void (*Name)(size_t Index, char *Buf, size_t Size));

#endif
