// The rate limiter's control API (one mutex over add, update, delete and bonus, and the
// acknowledgement the agent keeps its store with) and the full-configuration table: the rate
// limits a transaction has not seen again are deleted at its end.
#include <errno.h>
#include <string.h>

#include "qnconn/qos/qn_ratelimit_dp.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/qn_hash.h"

// Control calls change the rate limiter under gs_CtlRLLock, so that the lookup deciding between
// add and update and the change itself run as one step. A second part tracks a full configuration
// in a hash table of (CustomerId, RateLimitId) pairs under its own mutex: Start fills it,
// QN_RateLimitFullConfigTableDel takes out a pair, End deletes the limits still named and Stop
// only forgets them. Both parts need their init call first; the table functions that take the
// mutex return early without it, the control calls do not check.
extern int g_RateLimitModId;

namespace {

QN_MUTEX_T gs_CtlRLLock;
bool gs_IsInited = false;

constexpr uint32_t kFullConfigChains = 1024;

// One rate limit not yet taken out of the running transaction. Its chain owns it, and whoever
// unlinks it frees it.
typedef struct _QN_RATE_LIMIT_FULL_CONFIG_ENTRY {
    QN_LIST_HEAD Node;
    uint32_t CustomerId;
    uint32_t RateLimitId;
} QN_RATE_LIMIT_FULL_CONFIG_ENTRY;

QN_LIST_HEAD s_RateLimitFullConfigHashTable[kFullConfigChains];
QN_MUTEX_T s_RateLimitFullConfigHashTableMutexLock;
// Keeps the functions that test it off unset chains and off a destroyed mutex.
bool s_RateLimitFullConfigInited = false;

#define QN_RL_DEFAULT_LOG(Level, Format, ...) QN_LOG(QN_LOG_MOD_DEFAULT, Level, Format, ##__VA_ARGS__)

uint32_t ChainOf(uint32_t CustomerId, uint32_t RateLimitId)
{
    // The mask works as a modulo only because the chain count is a power of two: 1024 - 1 = 0x3FF,
    // so chains run from 0 to 1023.
    return QN_Jhash2Words(CustomerId, RateLimitId, 0) & (kFullConfigChains - 1);
}

// Frees every entry; with DelLeft the rate limit it names is deleted too.
void FullConfigDrain(int DelLeft)
{
    for (auto &head : s_RateLimitFullConfigHashTable) {
        // Starting again from the head after a removal keeps the loop off freed memory. The caller
        // holds the table mutex.
        while (!QN_ListEmpty(&head)) {
            auto *e = QN_CONTAINER_OF(head.next, QN_RATE_LIMIT_FULL_CONFIG_ENTRY, Node);
            QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_INFO,
                              "Delete ratelimit full config entry: CustomerId:%u, RuleId:%u, IsDelLeft:%d.\n",
                              e->CustomerId, e->RateLimitId, DelLeft);
            QN_ListDel(&e->Node);
            if (DelLeft != 0)
                QN_RateLimitDelete(e->CustomerId, e->RateLimitId);
            QN_MemFree_NoTrace(g_RateLimitModId, e);
        }
    }
}

} // namespace

int QN_CtlRLInit(void)
{
    QN_MutexInit(&gs_CtlRLLock);
    gs_IsInited = true;
    return 0;
}

void QN_CtlRLExit(void)
{
    if (!gs_IsInited)
        return;
    QN_MutexDestroy(&gs_CtlRLLock);
    gs_IsInited = false;
}

int QN_CtlRLAdd(const QN_CONF_RATELIMIT *Conf, QN_CONF_ACK *Ack)
{
    QN_MutexGuard g(&gs_CtlRLLock);
    uint8_t old = 0;
    // Any result other than not-exist counts as found and sends the record to the update path.
    const bool found =
        QN_RateLimitPersistentFlagGet(Conf->CustomerId, Conf->RateLimitId, &old) != -QN_ERR_RATELIMIT_NOT_EXIST;
    // The flags are set before the change is tried, so they do not tell whether it succeeded. A
    // persistent limit replaced by a non-persistent one gives the update and old-persistent flags
    // without the new-persistent one.
    if (Ack != nullptr) {
        Ack->Flags = 0;
        if (found)
            Ack->Flags |= QN_CONF_ACK_IS_UPDATE;
        if (old != 0)
            Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
        if ((Conf->Flags & QN_RATELIMIT_PERSISTENT) != 0)
            Ack->Flags |= QN_CONF_ACK_NEW_PERSISTENT;
    }
    return found ? QN_RateLimitUpdate(Conf) : QN_RateLimitAdd(Conf);
}

int QN_CtlRLDelete(uint32_t CustomerId, uint32_t RateLimitId, QN_CONF_ACK *Ack)
{
    QN_MutexGuard g(&gs_CtlRLLock);
    // Flags are only added here, so the caller must pass a zeroed acknowledgement, as the IMC
    // handler does. The persistent flag has to be read before the delete, while the entry can
    // still answer.
    if (Ack != nullptr) {
        uint8_t old = 0;
        QN_RateLimitPersistentFlagGet(CustomerId, RateLimitId, &old);
        if (old != 0)
            Ack->Flags |= QN_CONF_ACK_OLD_PERSISTENT;
    }
    QN_RateLimitDelete(CustomerId, RateLimitId);
    return 0;
}

int QN_CtlRLBonusAdd(const QN_RL_BONUS_TOKENS *Bonus)
{
    QN_MutexGuard g(&gs_CtlRLLock);
    return QN_RateLimitBonusTokensAdd(Bonus);
}

int QN_CtlRLArgSet(const QN_RL_ARGU *Argu)
{
    // A Type outside 0 to 2 changes nothing and still returns 0.
    switch (Argu->Type) {
    case 0:
        QN_RateLimitReportIntervalSet(Argu->Value);
        break;
    case 1:
        QN_RateLimitReclaimIntervalSet(Argu->Value);
        break;
    case 2:
        QN_RateLimitMaxInstanceSet(Argu->Value);
        break;
    default:
        break;
    }
    return 0;
}

int QN_CtlRLFlush(void)
{
    QN_RateLimitFlush();
    return 0;
}

// ---- full configuration ----

int QN_RatelimitFullConfigTableInit(void)
{
    QN_MutexInit(&s_RateLimitFullConfigHashTableMutexLock);
    for (auto &head : s_RateLimitFullConfigHashTable)
        QN_InitListHead(&head);
    s_RateLimitFullConfigInited = true;
    return 0;
}

void QN_RateLimitFullConfigTableExit(void)
{
    if (!s_RateLimitFullConfigInited)
        return;
    {
        // The inner block releases the guard before the mutex it holds is destroyed.
        QN_MutexGuard g(&s_RateLimitFullConfigHashTableMutexLock);
        FullConfigDrain(0);
    }
    QN_MutexDestroy(&s_RateLimitFullConfigHashTableMutexLock);
    s_RateLimitFullConfigInited = false;
}

// Takes no lock, so the caller must hold the table mutex, as QN_RateLimitFullConfigStart does
// around the walk. A pair already present is not looked for, so a repeated add leaves two entries.
int QN_RateLimitFullConfigTableAdd_NL(uint32_t CustomerId, uint32_t RateLimitId)
{
    auto *e = static_cast<QN_RATE_LIMIT_FULL_CONFIG_ENTRY *>(
        QN_MemZeroAlloc_NoTrace(g_RateLimitModId, sizeof(QN_RATE_LIMIT_FULL_CONFIG_ENTRY), 0));
    if (e == nullptr) {
        QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc ratelimit full config entry struct.\n");
        return -ENOMEM;
    }
    e->CustomerId = CustomerId;
    e->RateLimitId = RateLimitId;
    QN_ListAdd(&e->Node, &s_RateLimitFullConfigHashTable[ChainOf(CustomerId, RateLimitId)]);
    QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_INFO, "Add ratelimit full config entry: CustomerId:%u, RuleId:%u.\n", CustomerId,
                      RateLimitId);
    return 0;
}

int QN_RateLimitFullConfigStart(void)
{
    if (!s_RateLimitFullConfigInited)
        return 0;
    QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_INFO, "RateLimit start full config.\n");
    QN_MutexGuard g(&s_RateLimitFullConfigHashTableMutexLock);
    QN_RateLimitGenerateFullConfigTable();
    return 0;
}

void QN_RateLimitFullConfigEnd(void)
{
    if (!s_RateLimitFullConfigInited)
        return;
    QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_INFO, "RateLimit end full config.\n");
    QN_MutexGuard g(&s_RateLimitFullConfigHashTableMutexLock);
    FullConfigDrain(1);
}

void QN_RateLimitFullConfigStop(void)
{
    if (!s_RateLimitFullConfigInited)
        return;
    QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_INFO, "RateLimit stop full config.\n");
    QN_MutexGuard g(&s_RateLimitFullConfigHashTableMutexLock);
    // Only the entries are freed; the rate limits they name stay.
    FullConfigDrain(0);
}

void QN_RateLimitFullConfigTableDel(uint32_t CustomerId, uint32_t RateLimitId)
{
    if (!s_RateLimitFullConfigInited)
        return;
    QN_MutexGuard g(&s_RateLimitFullConfigHashTableMutexLock);
    QN_LIST_HEAD *head = &s_RateLimitFullConfigHashTable[ChainOf(CustomerId, RateLimitId)];
    QN_LIST_HEAD *p, *n;
    // The current node may be freed, hence the safe iterator. The walk goes on after a match, so
    // duplicates of the pair go too.
    QN_ListForEachSafe(p, n, head)
    {
        auto *e = QN_CONTAINER_OF(p, QN_RATE_LIMIT_FULL_CONFIG_ENTRY, Node);
        if (e->CustomerId != CustomerId || e->RateLimitId != RateLimitId)
            continue;
        QN_RL_DEFAULT_LOG(QN_LOG_LEVEL_INFO, "Delete ratelimit config table entry: CustomerId:%u, RateLimitId:%u\n",
                          CustomerId, RateLimitId);
        QN_ListDel(&e->Node);
        QN_MemFree_NoTrace(g_RateLimitModId, e);
    }
}
