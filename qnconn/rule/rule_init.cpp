// The rule engine's start and stop, its built-in default policies, and the entry-level services
// other parts of the datapath call: a rule entry by table and index, its rate limits, and the
// full-configuration bookkeeping of the rule tables.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_init.h"
#include "qnconn/rule/rule_settings.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/qn_datapath_feature.h"
#include "tessel/linux-uspace/qn_rcu.h"

// Brings the rule engine up in fixed stages (rule memory, tables, two IP sets, built-in rules,
// feature flags) and takes it down again. QN_RuleInit runs the stages in order and undoes the
// tables and sets it made if a later stage fails; QN_RuleExit does the full teardown. Built-in
// rules are text commands that go through QN_RuleCmdConfig. The set ids and the memory module id
// are kept in atomics, with -1 for none, so the small accessors read them without a lock. Entry
// lookups return bare pointers, so callers hold an RCU read guard while they use them.
#define QN_RULE_INIT_LOG(Sub, Level, Format, ...)                                                                      \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", "<%s:%s:" Sub ">%s[%s:%d] ", Format, ##__VA_ARGS__)

namespace {

constexpr const char kLoopDst[] = "LoopDst";
constexpr const char kNameserver[] = "Nameserver";
constexpr uint32_t kRuleSetSize = 65536;

// -1 stands for no set: the value before a start, after a failed one and after QN_RuleExit.
std::atomic<int32_t> s_NameserverSetId{-1};
std::atomic<int32_t> s_LoopDstSetId{-1};
// Access from WANs to the device itself; nothing turns it on.
int s_RuleAllowWanAccess = 0;

const char *const kLocalInDefault[4] = {
    "insert zone=0 vpn=0xffffffff customer=0 preid=0 id=2147483658 revalflag=0 dualflag=0 persistflag=0 timestamp=0 "
    "match=(inport=2;outport=6) actions=(output=0)",
    "insert zone=0 vpn=0xffffffff customer=0 preid=0 id=2147483659 revalflag=0 dualflag=0 persistflag=0 timestamp=0 "
    "match=(inport=2;proto=1,58;outport=6) actions=(output=6;priority=1)",
    "insert zone=0 vpn=0xffffffff customer=0 preid=2147483659 id=2147483660 revalflag=0 dualflag=0 persistflag=0 "
    "timestamp=0 match=(inport=2;proto=6;dstport=20080,20022,179;outport=6) actions=(output=6;priority=1)",
    "insert zone=0 vpn=0xffffffff customer=0 preid=2147483660 id=2147483661 revalflag=0 dualflag=0 persistflag=0 "
    "timestamp=0 match=(inport=2;proto=17;dstport=67,68;outport=6) actions=(output=6;priority=1)",
};
const char kLocalOutDefault[] = "insert zone=9 vpn=0 customer=0 preid=0 id=2147483668 revalflag=0 dualflag=0 "
                                "persistflag=0 timestamp=0 match=(inport=6) actions=(output=0)";
const char kDpDefault[] = "insert zone=10 vpn=0xffffffff customer=0 preid=0 id=2147483678 revalflag=0 dualflag=0 "
                          "persistflag=0 timestamp=0 match=() actions=(output=0)";
const char kDpDefaultSnat[] = "";

const uint32_t kFeatures[] = {QN_DATAPATH_FEATURE_DPP_NAT_ENHANCE_V2, QN_DATAPATH_FEATURE_DPP_NAT_MULTI_ZONE,
                              QN_DATAPATH_FEATURE_DPP_DNAT_MATCH_INTERFACE_IP,
                              QN_DATAPATH_FEATURE_DPP_POLICY_STATS_REAL_SEND_COUNT};

// Applies one built-in command from a writable copy; an empty command is skipped.
int Apply(const char *Cmd, uint8_t Kind)
{
    if (Cmd[0] == '\0')
        return 0;
    // The config call takes a non-const pointer and the commands are constants, so it gets a
    // private copy that lives until the call returns.
    std::string copy(Cmd);
    return QN_RuleCmdConfig(&copy[0], Kind);
}

} // namespace

// Stops at the first command that fails and leaves the earlier ones in place; during a start,
// QN_RuleInit then drops the whole table.
int QN_PolicyAddLocalInDefaultPolicy(void)
{
    static const char *const kNames[4] = {"localInDefault1", "localInDefault2", "localInDefault3", "localInDefault4"};
    // With the switch at 0 only the first command is applied. The other three go in together or
    // not at all, since they are chained by preid.
    const int n = s_RuleAllowWanAccess ? 4 : 1;
    for (int i = 0; i < n; i++) {
        const int rc = Apply(kLocalInDefault[i], QN_CONF_RULE_TBL_TYPE_POLICY);
        if (rc < 0) {
            QN_RULE_INIT_LOG("policy", QN_LOG_LEVEL_ERROR, "Parse rule cmd error, %s:%s.", kNames[i],
                             kLocalInDefault[i]);
            return rc;
        }
    }
    return 0;
}

int QN_PolicyAddLocalOutDefaultPolicy(void)
{
    // The result is passed on unchanged. Callers test for below 0, so a positive result would
    // count as success.
    const int rc = Apply(kLocalOutDefault, QN_CONF_RULE_TBL_TYPE_POLICY);
    if (rc < 0)
        QN_RULE_INIT_LOG("policy", QN_LOG_LEVEL_ERROR, "Parse rule cmd error, localOutDefault:%s.", kLocalOutDefault);
    return rc;
}

int QN_PolicyAddDpDefaultPolicy(void)
{
    const int rc = Apply(kDpDefault, QN_CONF_RULE_TBL_TYPE_POLICY);
    if (rc < 0)
        QN_RULE_INIT_LOG("policy", QN_LOG_LEVEL_ERROR, "Parse rule cmd error, dpDefault:%s.", kDpDefault);
    return rc;
}

int QN_PolicyAddDnsRelayPolicy(void)
{
    return 0;
}

// Runs the policy steps in turn and returns the first failure without removing what earlier steps
// added; that cleanup belongs to QN_RuleInit.
int QN_PolicyInitDefaultPolicy(void)
{
    int rc = QN_PolicyAddLocalInDefaultPolicy();
    if (rc < 0) {
        QN_RULE_INIT_LOG("policy", QN_LOG_LEVEL_ERROR, "add local in default policy error.");
        return rc;
    }
    rc = QN_PolicyAddLocalOutDefaultPolicy();
    if (rc < 0) {
        QN_RULE_INIT_LOG("policy", QN_LOG_LEVEL_ERROR, "add local out default policy error.");
        return rc;
    }
    rc = QN_PolicyAddDpDefaultPolicy();
    if (rc < 0) {
        QN_RULE_INIT_LOG("policy", QN_LOG_LEVEL_ERROR, "add dp default policy error.");
        return rc;
    }
    return QN_PolicyAddDnsRelayPolicy();
}

int QN_SnatAddDpDefaultSnat(void)
{
    const int rc = Apply(kDpDefaultSnat, QN_CONF_RULE_TBL_TYPE_SNAT);
    if (rc < 0)
        QN_RULE_INIT_LOG("snat", QN_LOG_LEVEL_ERROR, "Parse rule cmd error, dpDefaultSnat:%s.", kDpDefaultSnat);
    return rc;
}

int QN_SnatInitDefaultSnat(void)
{
    const int rc = QN_SnatAddDpDefaultSnat();
    if (rc < 0)
        QN_RULE_INIT_LOG("snat", QN_LOG_LEVEL_ERROR, "add dp default snat rule error.");
    return rc;
}

namespace {

// Filled in on first use by QN_GetRuleMemModId and taken back by QN_RuleExit.
std::atomic<int> s_RuleMemModId{-1};
const char kRuleMemMod[] = "memmod_rule";

} // namespace

int QN_GetRuleMemModId(void)
{
    // The acquire load pairs with the release store below, so a thread that sees the id also sees
    // the registration behind it.
    int id = s_RuleMemModId.load(std::memory_order_acquire);
    if (id < 0) {
        // The same name gives the same id: two first asks at once agree.
        id = QN_MemModRegister(kRuleMemMod, sizeof(kRuleMemMod) - 1);
        // A failed registration is not stored, so the next call tries again.
        if (id >= 0)
            s_RuleMemModId.store(id, std::memory_order_release);
    }
    return id;
}

void *QN_RuleMemZeroAlloc(size_t Size, uint32_t Flags)
{
    const int id = QN_GetRuleMemModId();
    // Without a module id there is nothing to charge the memory to, so the caller sees the same
    // null as when memory runs out.
    return id < 0 ? nullptr : QN_MemZeroAlloc_NoTrace(id, Size, Flags);
}

void QN_RuleMemFree(void *Ptr)
{
    // The id is asked for again here, so rule memory has to be freed before QN_RuleExit gives the
    // id up; a later call would register the module anew.
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(QN_GetRuleMemModId(), Ptr);
}

int QN_NatAuditRecordGenerate(const struct _QN_DP_KEY *, const struct _QN_RULE_ENTRY *)
{
    return 0;
}

// Returns 0 or a negative error. Stages after the tables run only while rc is still good, so one
// unwind block further down serves them all.
int QN_RuleInit(void)
{
    static const char *const kTableErr[QN_RULE_TBL_NUM] = {
        "Policy Table initialization error!",    "SNAT Table initialization error!",
        "DNAT Table initialization error!",      "DNS Table initialization error!",
        "DNS Proxy Table initialization error!", "Auth Table initialization error!"};
    _QN_RuleRevalidateVersionSet(0);
    int rc = _QN_RuleDefaultDns6Init();
    if (rc != 0)
        return rc;
    // Registers the module up front, so a failure shows here rather than at the first rule
    // allocation.
    if (QN_GetRuleMemModId() < 0) {
        QN_RULE_INIT_LOG("rule", QN_LOG_LEVEL_ERROR, "Rule memory module register error!");
        _QN_RuleDefaultDns6Clear();
        return -ENOMEM;
    }
    // Counts the tables whose init succeeded. If table 3 fails, built stays 3 and the unwind exits
    // 2, 1 and 0, but not table 3 itself.
    uint32_t built = 0;
    bool loopDst = false, nameserver = false;
    for (; built < QN_RULE_TBL_NUM; built++) {
        rc = _QN_RuleTableInit(built);
        if (rc != 0) {
            QN_RULE_INIT_LOG("rule", QN_LOG_LEVEL_ERROR, "%s", kTableErr[built]);
            break;
        }
    }
    if (rc == 0) {
        int32_t id = -1;
        rc = QN_IPSetCreateWithIdOut(kLoopDst, sizeof(kLoopDst) - 1, QN_IPSET_TYPE_HASH_NET_EXT, kRuleSetSize, &id);
        if (rc != 0)
            QN_RULE_INIT_LOG("rule", QN_LOG_LEVEL_ERROR, "Loop destination ipset initialization error!");
        // Remembers that this call created the set, so the unwind does not destroy a set of that
        // name it did not make.
        loopDst = rc == 0;
        s_LoopDstSetId.store(rc == 0 ? id : -1);
    }
    if (rc == 0) {
        int32_t id = -1;
        rc = QN_IPSetCreateWithIdOut(kNameserver, sizeof(kNameserver) - 1, QN_IPSET_TYPE_HASH_NET_EXT, kRuleSetSize,
                                     &id);
        if (rc != 0)
            QN_RULE_INIT_LOG("rule", QN_LOG_LEVEL_ERROR, "Nameserver ipset initialization error!");
        nameserver = rc == 0;
        s_NameserverSetId.store(rc == 0 ? id : -1);
    }
    if (rc == 0) {
        rc = QN_PolicyInitDefaultPolicy();
        if (rc < 0)
            QN_RULE_INIT_LOG("rule", QN_LOG_LEVEL_ERROR, "init default policy error.");
    }
    // From here on the test is for 0 or more, because the rule commands report failure only by a
    // negative value.
    if (rc >= 0) {
        rc = QN_SnatInitDefaultSnat();
        if (rc < 0)
            QN_RULE_INIT_LOG("rule", QN_LOG_LEVEL_ERROR, "init default snat rule error.");
    }
    // Unwinds in reverse: sets, then tables, then the default DNS state. Built-in rules already
    // inserted need no step of their own, as they sit in the tables.
    if (rc < 0) {
        if (nameserver)
            QN_IPSetDestroyByName(kNameserver, sizeof(kNameserver) - 1, 0);
        if (loopDst)
            QN_IPSetDestroyByName(kLoopDst, sizeof(kLoopDst) - 1, 0);
        s_NameserverSetId.store(-1);
        s_LoopDstSetId.store(-1);
        // The test reads built before the decrement, so with all six tables up the body sees 5
        // down to 0, and with none it does not run.
        while (built-- > 0)
            _QN_RuleTableExit(built);
        _QN_RuleDefaultDns6Clear();
        return rc;
    }
    // Features are switched on only after the last step that can fail, so the unwind has none to
    // switch off.
    for (uint32_t f : kFeatures)
        QN_DatapathFeatureEnable(f);
    QN_RuleFullConfigTableInit();
    // Set last, so code that sees the engine as inited finds tables, sets and built-in rules in
    // place.
    QN_RuleTblSetInited(true);
    return 0;
}

void QN_RuleExit(void)
{
    // Cleared before anything is torn down, the mirror of its place at the end of QN_RuleInit.
    QN_RuleTblSetInited(false);
    QN_IPSetDestroyByName(kLoopDst, sizeof(kLoopDst) - 1, 0);
    QN_IPSetDestroyByName(kNameserver, sizeof(kNameserver) - 1, 0);
    s_NameserverSetId.store(-1);
    s_LoopDstSetId.store(-1);
    QN_RuleFullConfigTableExit();
    for (uint32_t k = QN_RULE_TBL_NUM; k-- > 0;)
        _QN_RuleTableDestroy(k);
    // Sits between the table teardown and the unregistering below, so that rule memory released
    // through RCU goes back while its module id still exists.
    QN_RcuBarrier();
    // The exchange hands the id to one caller only, so a second exit does not unregister it twice.
    const int mod = s_RuleMemModId.exchange(-1);
    if (mod >= 0)
        QN_MemModUnRegister(mod);
}

// Null for an unknown table. The pointer carries no reference: both callers below hold a
// QN_RcuReadGuard from before the lookup until their last use of the entry.
QN_RULE_ENTRY *QN_GetRuleEntry(uint8_t Table, uint16_t Index)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Table);
    return t == nullptr ? nullptr : _QN_GetRuleEntry(t, Index);
}

// Text pages of the rule listings: zeroed 32 KiB buffers. Plain allocation keeps no stock, so
// as many pages as memory allows can be had at once.
void *QN_RuleBufMemPoolAlloc(void)
{
    return calloc(1, QN_RULE_BUF_SIZE);
}

void QN_RuleBufMemPoolFree(void *Buf)
{
    free(Buf);
}

void _QN_RuleTableDestroy(uint32_t Kind)
{
    _QN_RuleTableExit(Kind);
}

uint8_t QN_GetRuleTblZoneMax(uint8_t Table)
{
    return _QN_GetRuleTblZoneMax(Table);
}

int32_t QN_RuleLoopDstIpsetId(void)
{
    return s_LoopDstSetId.load();
}

uint32_t QN_GetNameserverIpsetId(void)
{
    const int32_t id = s_NameserverSetId.load();
    // The result is unsigned, so a missing set reads as 0 here, whereas QN_RuleLoopDstIpsetId
    // returns -1.
    return id < 0 ? 0 : static_cast<uint32_t>(id);
}

// Side 0 picks the inbound limit and 1 the outbound one. An entry without actions is not an error:
// it yields rate limit id 0.
int QN_GetRateLimitInfoFromRuleEntry(uint8_t Table, uint16_t Index, uint8_t Side, QN_RL_STATUS *Status)
{
    if (Side > 1 || Status == nullptr)
        return -EINVAL;
    QN_RcuReadGuard g;
    QN_RULE_ENTRY *e = QN_GetRuleEntry(Table, Index);
    if (e == nullptr)
        return -EINVAL;
    // The pointer is loaded once, so the null test and the read of the limit see the same actions
    // even if the rule is changed meanwhile.
    const QN_RULE_ACTIONS *a = QN_RcuDereference(e->Actions);
    // Only these two fields of the first entry are written; the rest of Status keeps what the
    // caller put there.
    Status->Entry[0].CustomerId = e->CustomerId;
    Status->Entry[0].RateLimitId = a == nullptr ? 0 : (Side == 0 ? a->InboundRateLimitId : a->OutboundRateLimitId);
    return 0;
}

bool QN_RuleHasRateLimit(uint8_t Table, uint16_t Index)
{
    QN_RcuReadGuard g;
    QN_RULE_ENTRY *e = QN_GetRuleEntry(Table, Index);
    // A missing entry counts as having no limit, so the caller cannot tell the two cases apart.
    return e != nullptr && QN_RuleActionsHasRateLimit_RCU(QN_RcuDereference(e->Actions)) != 0;
}
