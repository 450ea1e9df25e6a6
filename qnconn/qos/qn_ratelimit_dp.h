// The rate limiter's table, instances and buckets, shared by its own files and its tests.
#ifndef QN_RATELIMIT_DP_H
#define QN_RATELIMIT_DP_H

#include <stdint.h>

#include <atomic>
#include <initializer_list>

#include "qnconn/qos/qn_ratelimit.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"

#define QN_RL_LOG(Level, Format, ...) QN_LOG(QN_LOG_MOD_RATELIMIT, Level, Format, ##__VA_ARGS__)
#define QN_RL_DEBUG(Format, ...) QN_RL_LOG(QN_LOG_LEVEL_DEBUG, Format, ##__VA_ARGS__)
#define QN_RL_INFO(Format, ...) QN_RL_LOG(QN_LOG_LEVEL_INFO, Format, ##__VA_ARGS__)
#define QN_RL_ERR(Format, ...) QN_RL_LOG(QN_LOG_LEVEL_ERROR, Format, ##__VA_ARGS__)

#define QN_RL_BLOCK_SIZE 1024U
#define QN_RL_BLOCK_MAX 1024U
#define QN_RL_PERIP_CHAINS 512U
#define QN_RL_PERIP_HASH_BITS 9U
#define QN_RL_LOCAL_ID_BITS 0x100000U
#define QN_RL_LOCAL_ID_FLAG 0x80000000U
#define QN_RL_CBS_MAX 400000000000ULL
#define QN_RL_REFILL_MIN_MS 100U

#define QN_RL_MARK_GREEN 0
#define QN_RL_MARK_YELLOW 1
#define QN_RL_MARK_RED 2

#define QN_RL_FLAG_PERSISTENT 0x01U
#define QN_RL_FLAG_IPV4 0x02U

typedef struct _QN_RATE_LIMIT_BUCKET {
    uint8_t Mark;
    uint8_t throttleCnt; // green-to-yellow transitions by TCP charges: the flows' episode number
    uint32_t BucketRate; // bytes per second; 0 switches the bucket off
    uint64_t CBS;
    int64_t Tu; // non-TCP tokens
    int64_t Tc; // TCP tokens; decides the mark
    uint32_t GreenThresh;
    uint64_t PassedBytes;
    uint64_t MatchedBytes;
    uint64_t CurRate;
    uint64_t MatchedRate;
    uint32_t LastTokenTs;
    uint16_t UpdateCnt;
} QN_RATE_LIMIT_BUCKET;

typedef struct _QN_RATE_LIMIT_PERIP_TBL {
    uint32_t EntryNum;
    uint32_t PerIpBucketRate;
    uint64_t PerIpCBS;
    QN_LIST_HEAD Chain[QN_RL_PERIP_CHAINS];
} QN_RATE_LIMIT_PERIP_TBL;

typedef struct _QN_RATE_LIMIT {
    QN_LIST_HEAD List;
    QN_SPINLOCK_T Lock;
    // Holders: the table, packet checks (up to nine each), reports, prints, the engine hook.
    int32_t ref;
    uint8_t Type;
    uint32_t mid;
    uint32_t RateLimitId;
    uint32_t RateLimitObjId;
    uint32_t CustomerId;
    uint32_t TimestampMs;
    QN_RATE_LIMIT_BUCKET Bucket;
    uint8_t flags;
    // The table's reference was dropped (delete, reclaim); a second delete finds it gone.
    uint8_t Deleted;
    // Sub-limits: in the parent's chain. Guarded by the parent's lock; the chain membership
    // and the table's reference end together.
    uint8_t InChain;
    QN_LIST_HEAD ChainNode;
    uint32_t parentMid;
    uint32_t ParentRateLimitId;
    const struct _QN_RATE_LIMIT *Parent; // identity only, never followed
    uint8_t Addr[16];
    QN_RATE_LIMIT_PERIP_TBL *PerIpTbl[2];
    QN_RCU_HEAD Rcu;
} QN_RATE_LIMIT;

typedef struct _QN_RATE_LIMIT_BLOCK {
    QN_RATE_LIMIT *Slot[QN_RL_BLOCK_SIZE];
} QN_RATE_LIMIT_BLOCK;

typedef struct _QN_RATE_LIMIT_TBL {
    uint16_t BlockNum;
    uint32_t MaxRlMemId;
    uint32_t NextRlMemId;
    uint32_t NormalNum;
    uint32_t PerIpNum;
    QN_RATE_LIMIT_BLOCK *Block[QN_RL_BLOCK_MAX];
    QN_SPINLOCK_T Lock;
    QN_LIST_HEAD NormalList;
    QN_LIST_HEAD PerIpList;
    // Local ids of sub-limits: set by the packet path, cleared by removal; atomic words so
    // that the two never interleave.
    std::atomic<uint64_t> LocalId[QN_RL_LOCAL_ID_BITS / 64];
    uint16_t ReportInterval;
    uint16_t ReclaimInterval;
    uint8_t Rounds;
    uint64_t LastReportMs;
    QN_TIMER_S ReportTimer;
    QN_TIMER_S ReclaimTimer;
} QN_RATE_LIMIT_TBL;

extern QN_RATE_LIMIT_TBL g_RateLimitTable;

// The millisecond clock the rate limiter reads; tests drive their own (nullptr restores).
typedef uint64_t (*QN_RL_CLOCK_FUNC)(void);
void QN_RateLimitClockSet(QN_RL_CLOCK_FUNC Func);
uint32_t QN_RateLimitNowMs(void);

QN_RATE_LIMIT *_QN_RateLimitGet(uint32_t CustomerId, uint32_t RateLimitId);
QN_RATE_LIMIT *_QN_RateLimitGetByMID(uint32_t Mid);
QN_RATE_LIMIT *_QN_IsRateLimitValidUnref(uint32_t Mid);
void _QN_RateLimitPut(QN_RATE_LIMIT *Rl);
void _QN_RateLimitDelete(QN_RATE_LIMIT *Rl);
QN_RATE_LIMIT *_QN_RateLimitCreate(uint8_t Type);
QN_RATE_LIMIT *_QN_PerIpSubRateLimitGet(QN_RATE_LIMIT *Parent, int Row, int IsIpv4, const uint8_t *Addr);
void _QN_PerIpRateLimitRecalim(void);
void _QN_RateLimitReport(void);

void _QN_BucketInit_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint32_t Rate, uint64_t Cbs);
void _QN_UpdateToken_NL(QN_RATE_LIMIT *Rl);
void _QN_RateLimitAddToken_NL(QN_RATE_LIMIT *Rl, int64_t Increment);
void _QN_AddToken_NL(uint32_t CustomerId, uint32_t RateLimitId, QN_RATE_LIMIT_BUCKET *Bucket, int64_t Increment,
                     int64_t Cap);
void _QN_SubToken_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint32_t Bytes, int PktType);
int _QN_BucketAction_NL(QN_RATE_LIMIT_BUCKET *Bucket, int Dir, int PktType, int8_t CurAction, uint8_t *FlowThrottleCnt);
void _QN_BucketUpdateSmoothRate_NL(QN_RATE_LIMIT_BUCKET *Bucket, uint64_t Last, uint64_t Now);
void _QN_UpdateReportInfo_NL(uint32_t CustomerId, uint32_t RateLimitId, QN_RATE_LIMIT_BUCKET *Bucket, uint64_t Now,
                             QN_RATE_LIMIT_REPORT_STATE *Record);

// The full-configuration walk of the normal list.
int QN_RateLimitGenerateFullConfigTable(void);

#endif
