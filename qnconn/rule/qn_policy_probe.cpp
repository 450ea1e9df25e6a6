/*
 * Keeps a hash table of time-limited probe entries that tell which ICMP echo ids, TCP source ports
 * or DNS name belong to a policy's probe, and which output such a probe takes. Changes arrive as
 * IMC messages, pass through the config call and lock one bucket, while packet lookups walk the
 * same bucket under RCU without a lock. Lookups skip expired entries at once and the timer removes
 * them later. Init must succeed before changes are accepted, and exit refuses new work before it
 * frees anything. The rest parses the text form of a change and prints the table.
 */
#include "qnconn/rule/qn_policy_probe.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <new>
#include <string>

#include "qnconn/base/dp_settings.h"
#include "qnconn/flow/qn_flow_key.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Customer, policy and probe sub id together identify an entry. Its fields are not written once it
// is linked: an update links a new entry in place of the old one, so a reader without a lock
// cannot see a half-changed one.
typedef struct _QN_POLICY_PROBE_ENTRY {
    QN_RCU_HEAD Rcu;
    QN_HLIST_NODE Node;
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint32_t ProbeSubId;
    uint32_t TimeOut; // seconds
    // The moment the entry was built, so adding the same key again starts its timeout afresh.
    uint64_t CreateTime;
    uint8_t IcmpEnable;
    uint16_t LowerEchoId;
    uint16_t UpperEchoId;
    uint8_t TcpEnable;
    uint16_t LowerSrcPort;
    uint16_t UpperSrcPort;
    uint8_t DnsEnable;
    char Domain[QN_CONF_POLICY_PROBE_DOMAIN_LEN];
    uint32_t OutputId;
    uint8_t OutputType;
    uint8_t OutputPriority;
} QN_POLICY_PROBE_ENTRY;

// The lock serialises writers of this one chain; readers rely on RCU instead.
struct Bucket {
    QN_HLIST_HEAD Head;
    QN_SPINLOCK_T Lock;
};

struct Table {
    // Atomic because it is shared by all buckets, while writers hold only the lock of their own.
    std::atomic<int32_t> Count{0};
    Bucket Buckets[QN_POLICY_PROBE_TABLE_SIZE];
};

// Read per packet without locks: the table pointer and the running word are atomics.
std::atomic<Table *> s_PolicyProbeTable{nullptr};
// Tested apart from the table pointer, so that exit can turn work away while the table is still
// there to be emptied.
std::atomic<uint32_t> s_PolicyProbeIsRun{0};
int s_PolicyProbeMemModId = -1;
int s_PolicyProbeEntryMemPoolId = -1;
// Taken only by the access lock calls at the end. Adds, deletes and lookups do not take it, so
// holding it does not freeze the entries.
QN_MUTEX_T s_PolicyProbeTblAcsMutex;
std::atomic<uint64_t (*)(void)> s_Now{nullptr};

// Uses the replacement clock if one is set; setting nullptr brings back the real time.
uint64_t Now(void)
{
    uint64_t (*f)(void) = s_Now.load(std::memory_order_relaxed);
    return f != nullptr ? f() : QN_GetCurrentTime();
}

// Only the policy id is hashed, so all entries of a policy share one bucket and a wildcard delete
// has one chain to walk. The mask yields an even spread over the whole table only if the table
// size is a power of two.
uint32_t BucketOf(uint32_t PolicyId)
{
    return QN_Jhash2(&PolicyId, 1, 0) & (QN_POLICY_PROBE_TABLE_SIZE - 1);
}

uint64_t EndOf(const QN_POLICY_PROBE_ENTRY *E)
{
    return QN_GetTimeAfterSecs(E->CreateTime, E->TimeOut);
}

bool Expired(const QN_POLICY_PROBE_ENTRY *E, uint64_t T)
{
    return QN_TimeAfter(T, EndOf(E));
}

// Runs after a grace period and uses the global pool id, so the pool must outlive each pending
// callback; exit waits for them.
void FreeEntryRcu(QN_RCU_HEAD *Head)
{
    QN_MemPoolFree(s_PolicyProbeEntryMemPoolId, QN_CONTAINER_OF(Head, QN_POLICY_PROBE_ENTRY, Rcu));
}

bool Running(void)
{
    return s_PolicyProbeIsRun.load(std::memory_order_acquire) != 0;
}

int EntryAdd(Table *T, const QN_CONF_POLICY_PROBE_ENTRY *C)
{
    // The zeroed memory is relied on: the domain is copied below without its terminator, and the
    // parts that are not enabled stay 0.
    auto *e = static_cast<QN_POLICY_PROBE_ENTRY *>(QN_MemPoolZeroAlloc(s_PolicyProbeEntryMemPoolId));
    if (e == nullptr)
        return -ENOMEM;
    e->CustomerId = C->CustomerId;
    e->PolicyId = C->PolicyId;
    e->ProbeSubId = C->ProbeSubId;
    e->TimeOut = C->TimeOut;
    if ((C->Icmp.Enable & QN_CONF_POLICY_PROBE_ENABLE) != 0) {
        e->IcmpEnable = 1;
        // The bounds are put in order here, since the lookup tests low <= id <= high: a request
        // for 200 to 100 is stored as 100 to 200. The TCP ports get the same treatment.
        e->LowerEchoId = C->Icmp.LowerEchoId < C->Icmp.UpperEchoId ? C->Icmp.LowerEchoId : C->Icmp.UpperEchoId;
        e->UpperEchoId = C->Icmp.LowerEchoId < C->Icmp.UpperEchoId ? C->Icmp.UpperEchoId : C->Icmp.LowerEchoId;
    }
    if ((C->Tcp.Enable & QN_CONF_POLICY_PROBE_ENABLE) != 0) {
        e->TcpEnable = 1;
        e->LowerSrcPort = C->Tcp.LowerSrcPort < C->Tcp.UpperSrcPort ? C->Tcp.LowerSrcPort : C->Tcp.UpperSrcPort;
        e->UpperSrcPort = C->Tcp.LowerSrcPort < C->Tcp.UpperSrcPort ? C->Tcp.UpperSrcPort : C->Tcp.LowerSrcPort;
    }
    if ((C->Dns.Enable & QN_CONF_POLICY_PROBE_ENABLE) != 0) {
        e->DnsEnable = 1;
        // The record's name need not be terminated: at most 255 characters are kept.
        memcpy(e->Domain, C->Dns.Domain, strnlen(C->Dns.Domain, sizeof(C->Dns.Domain) - 1));
    }
    e->OutputId = C->Output.Id;
    e->OutputType = C->Output.Type;
    // Reduced to 0 or 1, which is also how the table is printed.
    e->OutputPriority = (C->Output.Bits & QN_CONF_RULE_OUTPUT_PRIORITY) != 0 ? 1 : 0;
    e->CreateTime = Now();

    Bucket &b = T->Buckets[BucketOf(e->PolicyId)];
    QN_POLICY_PROBE_ENTRY *old = nullptr;
    // The entry is complete before the lock is taken, so the lock covers only the search and the
    // relinking.
    QN_SpinLock_BH(&b.Lock);
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &b.Head)
    {
        QN_POLICY_PROBE_ENTRY *x = QN_HlistEntry(n, QN_POLICY_PROBE_ENTRY, Node);
        if (x->CustomerId == e->CustomerId && x->PolicyId == e->PolicyId && x->ProbeSubId == e->ProbeSubId) {
            old = x;
            break;
        }
    }
    // A replacement leaves Count alone, since one entry goes and one comes; only a new key raises
    // it.
    if (old != nullptr)
        QN_HlistDel_RCU(&old->Node);
    else
        T->Count.fetch_add(1);
    // The newest entry goes to the head, so the packet lookup meets it first when several entries
    // of a policy match.
    QN_HlistAddHead_RCU(&e->Node, &b.Head);
    QN_SpinUnlock_BH(&b.Lock);
    // Readers may still be on the old entry, so it is freed after a grace period and not here.
    if (old != nullptr)
        QN_CallRcu(&old->Rcu, FreeEntryRcu);
    return 0;
}

// Unlinks the entries of one policy: the one with the given sub id, or with the wildcard option
// all of them. The skip option spares entries with DNS matching in both cases. Returns -ENOENT if
// nothing was removed.
int EntryDel(Table *T, const QN_CONF_POLICY_PROBE_ENTRY *C)
{
    bool wild = (C->DelOption & QN_CONF_POLICY_PROBE_DEL_WILDCARD) != 0;
    bool skipDns = (C->DelOption & QN_CONF_POLICY_PROBE_DEL_SKIP_DNS) != 0;
    Bucket &b = T->Buckets[BucketOf(C->PolicyId)];
    int deleted = 0;
    QN_SpinLock_BH(&b.Lock);
    QN_HLIST_NODE *n;
    QN_HLIST_NODE *next;
    // The successor is fetched before the body runs, because the body unlinks the current node.
    QN_HlistForEachSafe(n, next, &b.Head)
    {
        QN_POLICY_PROBE_ENTRY *x = QN_HlistEntry(n, QN_POLICY_PROBE_ENTRY, Node);
        // Only the policy id is compared: the customer id names the request in the log only.
        if (x->PolicyId != C->PolicyId)
            continue;
        if (skipDns && x->DnsEnable != 0)
            continue;
        if (!wild && x->ProbeSubId != C->ProbeSubId)
            continue;
        QN_HlistDel_RCU(&x->Node);
        T->Count.fetch_sub(1);
        QN_CallRcu(&x->Rcu, FreeEntryRcu);
        deleted++;
        // Without the wildcard, one call removes at most one entry.
        if (!wild)
            break;
    }
    QN_SpinUnlock_BH(&b.Lock);
    if (deleted > 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "Policy probe deleted successfully. customer_id=%u, policy_id=%u.\n", C->CustomerId, C->PolicyId);
        return 0;
    }
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
              "Failed to delete policy probe: customer_id=%u, policy_id=%u, errno=%d.\n", C->CustomerId, C->PolicyId,
              -ENOENT);
    return -ENOENT;
}

// Shared by the timer, which drops only what has expired at time At, and by exit, which drops
// everything and passes an unused 0.
void EmptyBucket(Bucket &B, Table *T, bool OnlyExpired, uint64_t At)
{
    QN_SpinLock_BH(&B.Lock);
    QN_HLIST_NODE *n;
    QN_HLIST_NODE *next;
    QN_HlistForEachSafe(n, next, &B.Head)
    {
        QN_POLICY_PROBE_ENTRY *x = QN_HlistEntry(n, QN_POLICY_PROBE_ENTRY, Node);
        if (OnlyExpired && !Expired(x, At))
            continue;
        QN_HlistDel_RCU(&x->Node);
        T->Count.fetch_sub(1);
        QN_CallRcu(&x->Rcu, FreeEntryRcu);
    }
    QN_SpinUnlock_BH(&B.Lock);
}

} // namespace

void _QN_PolicyProbeClockSet(uint64_t (*NowFn)(void))
{
    s_Now.store(NowFn, std::memory_order_relaxed);
}

int QN_PolicyProbeConfig(const QN_CONF_POLICY_PROBE_ENTRY *Conf, uint8_t OpType)
{
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    // Tested before the arguments, so a stopped module answers -ESRCH whatever the operation or
    // record.
    if (!Running() || t == nullptr)
        return -ESRCH;
    switch (OpType) {
    case QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY:
        if (Conf == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The PolicyProbeEntryConf is NULL for add entry.\n");
            return -EINVAL;
        }
        return EntryAdd(t, Conf);
    case QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY:
        if (Conf == nullptr) {
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The PolicyProbeEntryConf is NUL for del entry.\n");
            return -EINVAL;
        }
        return EntryDel(t, Conf);
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid policy probe operation: %u.\n", unsigned(OpType));
        return -EINVAL;
    }
}

bool QN_GetPolicyProbeOn(void)
{
    // The table goes only after a grace period: it is loaded inside a read section.
    QN_RcuReadGuard rcu;
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    // Expired entries count until the timer removes them, so true means that a lookup is worth
    // doing, not that it will hit.
    return Running() && t != nullptr && t->Count.load(std::memory_order_relaxed) > 0;
}

// Says whether a packet is a live probe of the given customer's policy. The first entry that
// matches wins and hands out its sub id; without a match ProbeSubId is not written.
bool QN_PolicyProbeTestDpKey(const QN_DP_KEY *Key, uint32_t CustomerId, uint32_t PolicyId, uint32_t *ProbeSubId)
{
    QN_RcuReadGuard rcu;
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    if (!Running() || t == nullptr || Key == nullptr)
        return false;
    const uint8_t proto = Key->FlowKey.Proto;
    const uint16_t port = Key->FlowKey.SrcPort;
    // Read once, so that all entries of the walk are judged at the same moment.
    const uint64_t now = Now();
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &t->Buckets[BucketOf(PolicyId)].Head)
    {
        const QN_POLICY_PROBE_ENTRY *e = QN_HlistEntry(n, QN_POLICY_PROBE_ENTRY, Node);
        if (e->CustomerId != CustomerId || e->PolicyId != PolicyId || Expired(e, now))
            continue;
        // The protocol picks the one test that applies: 1 is ICMP and 58 ICMPv6, where SrcPort is
        // compared as the echo id, and 6 is TCP. The DNS name is tried for other protocols only,
        // so a TCP packet with the DNS flag is still judged by its port.
        bool hit;
        if (proto == 1 || proto == 58)
            hit = e->IcmpEnable != 0 && port >= e->LowerEchoId && port <= e->UpperEchoId;
        else if (proto == 6)
            hit = e->TcpEnable != 0 && port >= e->LowerSrcPort && port <= e->UpperSrcPort;
        else if ((Key->MatchFlags & QN_DP_KEY_MF_DNS) != 0)
            hit = e->DnsEnable != 0 && Key->DomainInfo != nullptr &&
                  strncasecmp(Key->DomainInfo->Domain, e->Domain, QN_CONF_POLICY_PROBE_DOMAIN_LEN) == 0;
        else
            hit = false;
        if (hit) {
            if (ProbeSubId != nullptr)
                *ProbeSubId = e->ProbeSubId;
            return true;
        }
    }
    return false;
}

// Finds the output of one exact entry. Output may be null if the caller only wants to know whether
// the entry is live.
int QN_PolicyProbeGetOutput(uint32_t CustomerId, uint32_t PolicyId, uint32_t ProbeSubId,
                            QN_CONF_RULE_ACTION_OUTPUT *Output)
{
    QN_RcuReadGuard rcu;
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    if (!Running() || t == nullptr)
        return -ESRCH;
    const uint64_t now = Now();
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &t->Buckets[BucketOf(PolicyId)].Head)
    {
        const QN_POLICY_PROBE_ENTRY *e = QN_HlistEntry(n, QN_POLICY_PROBE_ENTRY, Node);
        if (e->CustomerId != CustomerId || e->PolicyId != PolicyId || e->ProbeSubId != ProbeSubId)
            continue;
        // An add replaces the entry with the same key, so there is no second one to look for and
        // the search can end here.
        if (Expired(e, now))
            return -ENOENT;
        if (Output != nullptr) {
            Output->Id = e->OutputId;
            Output->Type = e->OutputType;
            // Only the priority bit is replaced; the other bits keep what the caller had in them.
            Output->Bits = static_cast<uint8_t>((Output->Bits & ~QN_CONF_RULE_OUTPUT_PRIORITY) |
                                                (e->OutputPriority != 0 ? QN_CONF_RULE_OUTPUT_PRIORITY : 0));
        }
        return 0;
    }
    return -ENOENT;
}

void QN_PolicyProbeTimerFunc(void)
{
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    if (!Running() || t == nullptr)
        return;
    const uint64_t now = Now();
    for (Bucket &b : t->Buckets) {
        // A look without the lock saves locking the empty buckets. An entry added just after it is
        // seen on a later run.
        if (!QN_HlistEmpty(&b.Head))
            EmptyBucket(b, t, true, now);
    }
}

// Does not test the running word, so during exit it still reports the entries not yet removed.
int32_t QN_PolicyProbeEntryCount(void)
{
    QN_RcuReadGuard rcu;
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    return t != nullptr ? t->Count.load() : 0;
}

// Sets up the memory module, the pool and the table in that order. Each failure undoes the steps
// before it and resets the ids to -1, so nothing is left behind.
int QN_PolicyProbeInit(void)
{
    s_PolicyProbeMemModId = QN_MemModRegister("memmod_policy_probe", sizeof("memmod_policy_probe") - 1);
    if (s_PolicyProbeMemModId < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Policy probe memory module register error!\n");
        return -ENOMEM;
    }
    s_PolicyProbeEntryMemPoolId =
        QN_MemPoolCreate("mempool_policy_probe_entry", sizeof("mempool_policy_probe_entry") - 1,
                         sizeof(QN_POLICY_PROBE_ENTRY), QN_POLICY_PROBE_POOL_ENTRIES, 0);
    if (s_PolicyProbeEntryMemPoolId < 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Policy probe entry memory pool allocation error!\n");
        QN_MemModUnRegister(s_PolicyProbeMemModId);
        s_PolicyProbeMemModId = -1;
        return -ENOMEM;
    }
    Table *t = new (std::nothrow) Table;
    if (t == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Policy probe table allocation error!\n");
        QN_MemPoolDestroy(s_PolicyProbeEntryMemPoolId);
        QN_MemModUnRegister(s_PolicyProbeMemModId);
        s_PolicyProbeEntryMemPoolId = s_PolicyProbeMemModId = -1;
        return -ENOMEM;
    }
    for (Bucket &b : t->Buckets) {
        QN_InitHlistHead(&b.Head);
        QN_SpinlockInit(&b.Lock);
    }
    QN_MutexInit(&s_PolicyProbeTblAcsMutex);
    // Published only after each bucket is ready, and before the running word: the release stores
    // ensure that whoever sees the module running also sees a usable table.
    s_PolicyProbeTable.store(t, std::memory_order_release);
    s_PolicyProbeIsRun.store(1, std::memory_order_release);
    return 0;
}

void QN_PolicyProbeExit(void)
{
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    // Covers a second exit and an exit after a failed init, as in both cases no table is
    // published.
    if (t == nullptr)
        return;
    // Cleared first, so that new changes and lookups turn back before the buckets are emptied.
    s_PolicyProbeIsRun.store(0, std::memory_order_release);
    QN_MutexDestroy(&s_PolicyProbeTblAcsMutex);
    for (Bucket &b : t->Buckets)
        EmptyBucket(b, t, false, 0);
    // The emptied entries are still queued for FreeEntryRcu, which returns them to the pool; they
    // must all be back before the pool is destroyed below.
    QN_RcuBarrier();
    s_PolicyProbeTable.store(nullptr, std::memory_order_release);
    // Readers that loaded the table before it left see the running word off first; a grace
    // period covers the ones still inside a read section.
    QN_SynchronizeRcu();
    for (Bucket &b : t->Buckets)
        QN_SpinlockDestroy(&b.Lock);
    delete t;
    QN_MemPoolDestroy(s_PolicyProbeEntryMemPoolId);
    QN_MemModUnRegister(s_PolicyProbeMemModId);
    s_PolicyProbeEntryMemPoolId = s_PolicyProbeMemModId = -1;
}

int _QN_PolicyProbeImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    const uint32_t op = hdr->OpType;
    // The bytes received bound the payload, whatever the header claims.
    size_t have = Msg->Pos > QN_IMC_HDR_LEN ? Msg->Pos - QN_IMC_HDR_LEN : 0;
    // The smaller of the two counts: a header that claims 400 bytes when 100 arrived gives 100.
    size_t len = hdr->PayloadBytes < have ? static_cast<size_t>(hdr->PayloadBytes) : have;
    int rc;
    // Tested at full width, because the cast to uint8_t below would turn 257 into 1 and run
    // another operation.
    if (op > QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid policy probe operation from Imc: %u.\n", op);
        rc = -EINVAL;
    } else if (len < sizeof(QN_CONF_POLICY_PROBE_ENTRY)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "The length of payload is less than QN_CONF_POLICY_PROBE_ENTRY: %u, %u.\n", unsigned(len),
                  unsigned(sizeof(QN_CONF_POLICY_PROBE_ENTRY)));
        rc = -EINVAL;
    } else {
        QN_CONF_POLICY_PROBE_ENTRY conf;
        // Copied into a local record, as the payload's place in the message need not suit the
        // structure's alignment.
        memcpy(&conf, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(conf));
        rc = QN_PolicyProbeConfig(&conf, static_cast<uint8_t>(op));
    }
    // The result goes into the reply header and is also returned, for refused requests as well.
    QN_ImcReplyInitHdr(Msg, rc);
    return rc;
}

int QN_PolicyProbeImcConfInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_POLICY_PROBE, _QN_PolicyProbeImcConfFunc);
}

void QN_PolicyProbeImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_POLICY_PROBE);
}

namespace {

// Cuts the next word out of Text and moves Pos behind it; an empty result means the end of the
// text.
std::string NextWord(const char *Text, size_t *Pos)
{
    const char *sep = ", \t\r\n";
    size_t i = *Pos;
    // The end is tested before strchr, which would find the terminating zero in sep as well and
    // carry the loop past the text.
    while (Text[i] != '\0' && strchr(sep, Text[i]) != nullptr)
        i++;
    size_t start = i;
    while (Text[i] != '\0' && strchr(sep, Text[i]) == nullptr)
        i++;
    *Pos = i;
    return std::string(Text + start, i - start);
}

bool Number(const std::string &Word, uint32_t *Out)
{
    // strtoull would take leading blanks and a sign, and turn "-1" into a huge number, so the
    // first character must be a digit.
    if (Word.empty() || Word[0] < '0' || Word[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(Word.c_str(), &end, 10);
    // The whole word must be used and fit 32 bits: "12x" and "4294967296" both fail.
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFULL)
        return false;
    *Out = static_cast<uint32_t>(v);
    return true;
}

// "n" or "low-high", each a 16-bit number.
bool Range(const std::string &Word, uint16_t *Low, uint16_t *High)
{
    size_t dash = Word.find('-');
    uint32_t a = 0, b = 0;
    if (dash == std::string::npos) {
        // A single number becomes a range of one: "80" gives 80 to 80. For "low-high" the order is
        // not checked, because EntryAdd sorts the bounds.
        if (!Number(Word, &a) || a > 0xffff)
            return false;
        b = a;
    } else if (!Number(Word.substr(0, dash), &a) || !Number(Word.substr(dash + 1), &b) || a > 0xffff || b > 0xffff) {
        return false;
    }
    *Low = static_cast<uint16_t>(a);
    *High = static_cast<uint16_t>(b);
    return true;
}

bool OutputTypeWithoutId(uint32_t T)
{
    return T == 0 || T == 6 || T == 9 || T == 10 || T == 11;
}

bool OutputTypeWithId(uint32_t T)
{
    return (T >= 1 && T <= 5) || T == 12 || T == 14;
}

int ParseFail(const char *Field, const std::string &Bad)
{
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Policy probe entry parse failed (wrong %s): %s.\n", Field,
              Bad.c_str());
    return -EINVAL;
}

} // namespace

// Turns a line such as "add customerid=1 policyid=2 probesubid=3 output=6 timeout=60" into a
// record and an operation. On failure Conf may be partly filled, and OpType may already be set.
int QN_PolicyProbeCmdParse(const char *Text, QN_CONF_POLICY_PROBE_ENTRY *Conf, uint8_t *OpType)
{
    if (Text == nullptr || Conf == nullptr || OpType == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Policy probe operation parse failed (wrong string).\n");
        return -EINVAL;
    }
    // Clears the delete options too, so a "del" line removes the one entry with the given sub id.
    memset(Conf, 0, sizeof(*Conf));
    size_t pos = 0;
    std::string op = NextWord(Text, &pos);
    if (strcasecmp(op.c_str(), "add") == 0) {
        *OpType = QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY;
    } else if (strcasecmp(op.c_str(), "del") == 0) {
        *OpType = QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY;
    } else {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Policy probe operation parse failed (wrong operation type string): %s.\n", op.c_str());
        return -EINVAL;
    }
    // One bit per required field; 1 + 2 + 4 + 8 + 16 = 31 means that all five were given. They are
    // required for "del" too.
    enum { kCustomer = 1, kPolicy = 2, kSub = 4, kOutput = 8, kTimeout = 16, kAll = 31 };
    unsigned seen = 0;
    // The order of the fields is free, a repeated one overrides the earlier value, and an unknown
    // key is passed over without an error.
    for (std::string w = NextWord(Text, &pos); !w.empty(); w = NextWord(Text, &pos)) {
        // Only the first separator splits the word, so "output=3:77" gives the key "output" and
        // the value "3:77".
        size_t cut = w.find_first_of("=:");
        std::string key = w.substr(0, cut);
        std::string val = cut == std::string::npos ? std::string() : w.substr(cut + 1);
        uint32_t v = 0;
        if (strcasecmp(key.c_str(), "customerid") == 0 || strcasecmp(key.c_str(), "policyid") == 0 ||
            strcasecmp(key.c_str(), "probesubid") == 0 || strcasecmp(key.c_str(), "timeout") == 0) {
            if (!Number(val, &v))
                return ParseFail(key.c_str(), val);
            // The first letter tells customerid and timeout apart from the two keys in p, which
            // need the full comparison.
            char k = static_cast<char>(tolower(static_cast<unsigned char>(key[0])));
            if (k == 'c') {
                Conf->CustomerId = v;
                seen |= kCustomer;
            } else if (k == 'p' && strcasecmp(key.c_str(), "policyid") == 0) {
                Conf->PolicyId = v;
                seen |= kPolicy;
            } else if (k == 'p') {
                Conf->ProbeSubId = v;
                seen |= kSub;
            } else {
                Conf->TimeOut = v;
                seen |= kTimeout;
            }
        } else if (strcasecmp(key.c_str(), "priority") == 0) {
            if (!Number(val, &v))
                return ParseFail("priority", val);
            // Values 0 to 7 are accepted, but the record holds a single bit, which only 1 sets.
            if (v > 7) {
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                          "Policy probe entry parse failed (wrong priority): priority=%u.\n", v);
                return -EINVAL;
            }
            Conf->Output.Bits = v == 1 ? QN_CONF_RULE_OUTPUT_PRIORITY : 0;
        } else if (strcasecmp(key.c_str(), "output") == 0) {
            size_t colon = val.find(':');
            uint32_t type = 0, id = 0;
            // The type is stored in one byte, so a larger number is refused before the cast could
            // cut it down.
            if (!Number(val.substr(0, colon), &type) || type > 0xff)
                return ParseFail("output", val);
            if (colon == std::string::npos) {
                // Without a colon only the types that need no id pass: "6" is stored as type 6
                // with id 0, while "3" alone is refused and "3:77" is accepted.
                if (!OutputTypeWithoutId(type))
                    return ParseFail("output", val);
            } else if (!(OutputTypeWithId(type) || OutputTypeWithoutId(type)) || !Number(val.substr(colon + 1), &id)) {
                return ParseFail("output", val);
            }
            Conf->Output.Type = static_cast<uint8_t>(type);
            Conf->Output.Id = id;
            seen |= kOutput;
        } else if (strcasecmp(key.c_str(), "tcp") == 0) {
            if (!Range(val, &Conf->Tcp.LowerSrcPort, &Conf->Tcp.UpperSrcPort))
                return ParseFail("tcp", val);
            Conf->Tcp.Enable = QN_CONF_POLICY_PROBE_ENABLE;
        } else if (strcasecmp(key.c_str(), "icmp") == 0) {
            if (!Range(val, &Conf->Icmp.LowerEchoId, &Conf->Icmp.UpperEchoId))
                return ParseFail("icmp", val);
            Conf->Icmp.Enable = QN_CONF_POLICY_PROBE_ENABLE;
        } else if (strcasecmp(key.c_str(), "dns") == 0) {
            // The text form has no domain: it only switches the DNS match on.
            Conf->Dns.Enable = QN_CONF_POLICY_PROBE_ENABLE;
        }
    }
    if ((seen & kAll) != kAll) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Policy probe entry parse failed (incomplete customer, policy, probesubid, output and timeout).\n");
        return -EINVAL;
    }
    return 0;
}

namespace {

const char kRowTitles[] = "%-15s%-15s%-15s%-15s%-15s%-10s%-10s%-15s%-20s%s\n";
const char kRow[] = "%-15u%-15u%-15u%-15u%-15s%-10u%-10s%-15s%-20s%s\n";

// snprintf returns the length it wanted, not the length it wrote. This maps the result into 0 to
// Size: with Size 256, 300 gives 256 and -1 gives 0.
uint32_t Clip(int N, uint32_t Size)
{
    return N < 0 ? 0 : (static_cast<uint32_t>(N) < Size ? static_cast<uint32_t>(N) : Size);
}

} // namespace

uint32_t QN_PolicyProbeTableInfoPrintf(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    int n = snprintf(Buf, Size, "Policy Probe Table\nVersion v.%s\nTable Size: %u\nEntry Number: %d\n\n",
                     QN_DpVersion(), QN_POLICY_PROBE_TABLE_SIZE, QN_PolicyProbeEntryCount());
    uint32_t used = Clip(n, Size);
    // A result equal to Size tells the caller that the text was cut; it also keeps Size - used
    // above zero for the next call.
    if (used >= Size)
        return Size;
    n = snprintf(Buf + used, Size - used, kRowTitles, "Customer Id", "Policy Id", "Probe SubId", "Output Type",
                 "Output Id", "Priority", "Timeout", "TCP Probe Port", "ICMP Probe Echo Id", "DNS Probe");
    return used + Clip(n, Size - used);
}

// Prints one bucket, so a dump goes through the table with QN_PolicyProbeEntryNext. Expired
// entries are shown too, until the timer drops them.
uint32_t QN_PolicyProbeEntryPrintf(char *Buf, uint32_t Size, uint32_t BucketIdx)
{
    QN_RcuReadGuard rcu;
    Table *t = s_PolicyProbeTable.load(std::memory_order_acquire);
    if (Buf == nullptr || Size == 0 || t == nullptr || BucketIdx >= QN_POLICY_PROBE_TABLE_SIZE)
        return 0;
    const uint64_t now = Now();
    uint32_t used = 0;
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &t->Buckets[BucketIdx].Head)
    {
        const QN_POLICY_PROBE_ENTRY *e = QN_HlistEntry(n, QN_POLICY_PROBE_ENTRY, Node);
        char out[40], timeout[32], tcp[16], icmp[16];
        // For these two types the id is printed as three bit fields: the top 8 bits, the low 21
        // and the 3 between them. 0x01400005 prints as 1:5:2.
        if (e->OutputType == 3 || e->OutputType == 4)
            snprintf(out, sizeof(out), "%u:%u:%u", e->OutputId >> 24, e->OutputId & 0x1fffff,
                     (e->OutputId >> 21) & 0x7);
        else
            snprintf(out, sizeof(out), "%u", e->OutputId);
        const uint64_t end = EndOf(e);
        // The two times are subtracted in the order that suits the case, so the figure is the
        // seconds overdue or the seconds left.
        if (QN_TimeAfter(now, end))
            snprintf(timeout, sizeof(timeout), "exceeded(%u)", QN_TimeDiffSecs(now, end));
        else
            snprintf(timeout, sizeof(timeout), "%u", QN_TimeDiffSecs(end, now));
        if (e->TcpEnable != 0)
            snprintf(tcp, sizeof(tcp), "%u-%u", e->LowerSrcPort, e->UpperSrcPort);
        else
            snprintf(tcp, sizeof(tcp), "n/a");
        if (e->IcmpEnable != 0)
            snprintf(icmp, sizeof(icmp), "%u-%u", e->LowerEchoId, e->UpperEchoId);
        else
            snprintf(icmp, sizeof(icmp), "n/a");
        int w = snprintf(Buf + used, Size - used, kRow, e->CustomerId, e->PolicyId, e->ProbeSubId,
                         unsigned(e->OutputType), out, unsigned(e->OutputPriority), timeout, tcp, icmp,
                         e->DnsEnable != 0 && e->Domain[0] != '\0' ? e->Domain : "n/a");
        // A row that does not fit ends the dump with Size, which a complete dump cannot return, as
        // it leaves room for the terminator.
        if (w < 0 || static_cast<uint32_t>(w) >= Size - used)
            return Size;
        used += static_cast<uint32_t>(w);
    }
    return used;
}

bool QN_PolicyProbeEntryNext(uint32_t *BucketIdx)
{
    // At the last bucket the index is left as it is and false ends the caller's loop, which starts
    // at bucket 0.
    if (BucketIdx == nullptr || *BucketIdx + 1 >= QN_POLICY_PROBE_TABLE_SIZE)
        return false;
    (*BucketIdx)++;
    return true;
}

// Init creates this mutex and exit destroys it, so it may be taken only between the two.
void QN_PolicyProbeTableAccessLock(void)
{
    QN_MutexLock(&s_PolicyProbeTblAcsMutex);
}

void QN_PolicyProbeTableAccessUnlock(void)
{
    QN_MutexUnlock(&s_PolicyProbeTblAcsMutex);
}

// Charged to the module's memory id, so it needs a successful init, and the buffer must go back
// through QN_PolicyProbeBufVmemFree before exit gives that id up.
char *QN_PolicyProbeBufVmemAlloc(uint32_t Size)
{
    return static_cast<char *>(QN_VmemZeroAlloc(s_PolicyProbeMemModId, Size));
}

void QN_PolicyProbeBufVmemFree(char *Buf)
{
    QN_VmemFree(s_PolicyProbeMemModId, Buf);
}
