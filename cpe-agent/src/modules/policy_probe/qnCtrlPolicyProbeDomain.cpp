#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

const QN_TIME_T s_PolicyProbeAddrTimeOut = 120 * 1000;
QN_PLATFORM_THREAD_T s_PolicyProbeDomain = {0, TRUE};
// The resolver sleeps between its rounds here; a stop wakes it at once.
// Never destroyed: a thread may still wait on it while the process exits, and destroying a
// condition with a waiter blocks the exit for good.
std::mutex &s_DomainSleepMu = *new std::mutex;
std::condition_variable &s_DomainSleepCond = *new std::condition_variable;

void *QN_PolicyProbeDomainThread(void *)
{
    while (!QN_ThreadShouldStop(s_PolicyProbeDomain)) {
        if (QNCtrl_PolicyProbeEntryNumGet() != 0)
            QNCtrl_PolicyProbeTableDomainResolve();
        std::unique_lock<std::mutex> lock(s_DomainSleepMu);
        s_DomainSleepCond.wait_for(lock, std::chrono::seconds(2),
                                   [] { return QN_ThreadShouldStop(s_PolicyProbeDomain); });
    }
    return nullptr;
}

// A slot's lock held exclusively for the scope.
class SlotWriteGuard {
public:
    explicit SlotWriteGuard(uint32_t Slot) : slot_(Slot) { QNCtrl_PolicyProbeTableSlotWriteLock(slot_); }
    ~SlotWriteGuard() { QNCtrl_PolicyProbeTableSlotWriteUnLock(slot_); }
    SlotWriteGuard(const SlotWriteGuard &) = delete;
    SlotWriteGuard &operator=(const SlotWriteGuard &) = delete;

private:
    uint32_t slot_;
};

// Resolves the domain in the entry's address family into Addr; the resolver may wait up to its
// time-out, so no slot lock is held around this call by the table pass.
int Resolve(const char *Domain, uint8_t IpType, uint32_t VpnId, QN_IP_TYPE_ADDR *Addr)
{
    int rc = 0;
    if (IpType == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t ip = 0;
        Addr->AddrType = QN_IN_ADDR_TYPE_IPV4;
        rc = QN_PolicyProbeEngineHooks()->GetIpNumByDomainWithTimeout(Domain, 2, &ip, sizeof(ip), VpnId);
        if (rc == 0)
            Addr->Addr.Ip = htonl(ip);
    } else if (IpType == QN_IN_ADDR_TYPE_IPV6) {
        uint8_t ip6[16] = {};
        Addr->AddrType = QN_IN_ADDR_TYPE_IPV6;
        rc = QN_PolicyProbeEngineHooks()->GetIpNumByDomainWithTimeout(Domain, 10, ip6, sizeof(ip6), VpnId);
        if (rc == 0)
            memcpy(Addr->Addr.In6.In6.U6Addr8, ip6, sizeof(ip6));
    }
    return rc;
}

// Keeps the outcome of one resolution of target T through output O (Rc from the DNS entry's add
// or the resolver).
void Store(POLICY_PROBE_ENTRY *Entry, uint32_t O, uint32_t T, int Rc, const QN_IP_TYPE_ADDR &Addr, QN_TIME_T Now)
{
    POLICY_PROBE_TARGET_ADDR &ta = Entry->Addr.TargetAddr[O][T];
    ta.Addr = Addr;
    char text[46] = "";
    if (Rc >= 0) {
        ta.FailCnt = 0;
        ta.NextTime = Now + s_PolicyProbeAddrTimeOut;
        QN_SafeStrFormatIpTypeAddr(text, sizeof(text), &ta.Addr);
    } else if (++ta.FailCnt > 2) {
        memset(&ta, 0, sizeof(ta));
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "policyId:%u, domain:%s, output:%u:%u, addr:%s", Entry->PolicyId,
                 Entry->Probe.Target[T].Domain, Entry->OutputArray[O].Type, Entry->OutputArray[O].Id, text);
}

// Step 1 of a pass over one entry: the addresses emptied when asked.
void ResetAddrIfAsked(POLICY_PROBE_ENTRY *Entry)
{
    if (!Entry->IsNeedResetAddr)
        return;
    POLICY_PROBE_ADDR &a = Entry->Addr;
    a.OutputNum = Entry->OutputNum;
    a.TargetNum = Entry->Probe.TargetNum;
    memset(a.TargetAddr, 0, sizeof(a.TargetAddr));
}

uint32_t TargetCount(const POLICY_PROBE_ENTRY *Entry)
{
    return Entry->Probe.TargetNum < POLICY_PROBE_TARGET_MAX ? Entry->Probe.TargetNum : POLICY_PROBE_TARGET_MAX;
}

bool Due(const POLICY_PROBE_ENTRY *Entry, uint32_t O, uint32_t T, QN_TIME_T Now)
{
    const POLICY_PROBE_TARGET_ADDR &ta = Entry->Addr.TargetAddr[O][T];
    return Entry->Probe.Target[T].Type == QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN &&
           (ta.NextTime == 0 || Now >= ta.NextTime);
}

// What a pass over one entry asked for, kept while the slot lock is let go: an answer is stored
// only while the entry, looked up again, still asks the same.
struct Asked {
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint32_t VpnId;
    bool Reset;
    uint8_t OutputNum;
    QN_CONF_RULE_ACTION_OUTPUT OutputArray[POLICY_PROBE_OUTPUT_MAX];
    QN_CONF_ACS_PROBE Probe;
};

POLICY_PROBE_ENTRY *StillAsked(const Asked &A)
{
    POLICY_PROBE_ENTRY *e = QNCtrl_PolicyProbeEntryFind_NL(A.CustomerId, A.PolicyId);
    if (e == nullptr || e->IsNeedDelete || e->IsNeedUpdateAu || e->OutputNum != A.OutputNum ||
        memcmp(e->OutputArray, A.OutputArray, sizeof(A.OutputArray)) != 0 ||
        memcmp(&e->Probe, &A.Probe, sizeof(A.Probe)) != 0)
        return nullptr;
    return e;
}

// One entry's pass as the table pass runs it: the same steps as
// QNCtrl_PolicyProbeEntryDomainResolve_NL, but the slot lock is held exclusively only while the
// entry is read or changed, never while the resolver waits; the result callback and the round
// thread would otherwise stall behind a domain that does not answer.
void EntryResolveUnlocked(uint32_t Slot, uint32_t CustomerId, uint32_t PolicyId, QN_TIME_T Now)
{
    std::unique_ptr<Asked> asked(new (std::nothrow) Asked());
    if (asked == nullptr)
        return;
    std::vector<std::pair<uint32_t, uint32_t>> due;
    {
        SlotWriteGuard g(Slot);
        POLICY_PROBE_ENTRY *e = QNCtrl_PolicyProbeEntryFind_NL(CustomerId, PolicyId);
        if (e == nullptr || e->IsNeedDelete || e->IsNeedUpdateAu)
            return;
        asked->CustomerId = CustomerId;
        asked->PolicyId = PolicyId;
        asked->VpnId = e->VpnId;
        asked->Reset = e->IsNeedResetAddr;
        asked->OutputNum = e->OutputNum;
        memcpy(asked->OutputArray, e->OutputArray, sizeof(asked->OutputArray));
        memcpy(&asked->Probe, &e->Probe, sizeof(asked->Probe));
        ResetAddrIfAsked(e);
        for (uint32_t o = 0; o < e->Addr.OutputNum && o < POLICY_PROBE_OUTPUT_MAX; ++o)
            for (uint32_t t = 0; t < TargetCount(e); ++t)
                if (Due(e, o, t, Now))
                    due.emplace_back(o, t);
    }
    for (const auto &d : due) {
        QN_IP_TYPE_ADDR addr;
        int rc;
        {
            SlotWriteGuard g(Slot);
            POLICY_PROBE_ENTRY *e = StillAsked(*asked);
            if (e == nullptr)
                break;
            addr = e->Addr.TargetAddr[d.first][d.second].Addr;
            rc = QNCtrl_PolicyProbeDnsOutputDpConfig_NL(e, d.first, d.second);
        }
        if (rc >= 0)
            rc = Resolve(asked->Probe.Target[d.second].Domain, asked->Probe.IpType, asked->VpnId, &addr);
        SlotWriteGuard g(Slot);
        POLICY_PROBE_ENTRY *e = StillAsked(*asked);
        if (e == nullptr)
            break;
        Store(e, d.first, d.second, rc, addr, Now);
    }
    SlotWriteGuard g(Slot);
    POLICY_PROBE_ENTRY *e = StillAsked(*asked);
    if (e != nullptr && asked->Reset)
        e->IsNeedResetAddr = 0;
    // The DNS entry goes whatever became of the policy's entry meanwhile: its delete spares it.
    POLICY_PROBE_ENTRY *key = e;
    std::unique_ptr<POLICY_PROBE_ENTRY> gone;
    if (key == nullptr) {
        gone.reset(new (std::nothrow) POLICY_PROBE_ENTRY());
        if (gone == nullptr)
            return;
        gone->CustomerId = CustomerId;
        gone->PolicyId = PolicyId;
        key = gone.get();
    }
    (void)QNCtrl_PolicyProbeDnsOutputDpReset_NL(key);
}

} // namespace

int QNCtrl_PolicyProbeEntryDomainResolve_NL(POLICY_PROBE_ENTRY *Entry, QN_TIME_T Now)
{
    const bool reset = Entry->IsNeedResetAddr;
    ResetAddrIfAsked(Entry);
    int rc = 0;
    for (uint32_t o = 0; o < Entry->Addr.OutputNum && o < POLICY_PROBE_OUTPUT_MAX; ++o) {
        for (uint32_t t = 0; t < TargetCount(Entry); ++t) {
            if (!Due(Entry, o, t, Now))
                continue;
            QN_IP_TYPE_ADDR addr = Entry->Addr.TargetAddr[o][t].Addr;
            rc = QNCtrl_PolicyProbeDnsOutputDpConfig_NL(Entry, o, t);
            if (rc >= 0)
                rc = Resolve(Entry->Probe.Target[t].Domain, Entry->Probe.IpType, Entry->VpnId, &addr);
            Store(Entry, o, t, rc, addr, Now);
        }
    }
    if (reset)
        Entry->IsNeedResetAddr = 0;
    int del = QNCtrl_PolicyProbeDnsOutputDpReset_NL(Entry);
    (void)del;
    return rc;
}

void QNCtrl_PolicyProbeTableDomainResolve(void)
{
    QN_TIME_T now = QNCtrl_PolicyProbeNowMs();
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        std::vector<std::pair<uint32_t, uint32_t>> keys;
        QNCtrl_PolicyProbeTableSlotReadLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            if (!e->IsNeedDelete && !e->IsNeedUpdateAu)
                keys.emplace_back(e->CustomerId, e->PolicyId);
        }
        QNCtrl_PolicyProbeTableSlotReadUnLock(i);
        for (const auto &k : keys)
            EntryResolveUnlocked(i, k.first, k.second, now);
    }
}

int QNCtrl_PolicyProbeDomainInit(void)
{
    s_PolicyProbeDomain.IsStop = FALSE;
    int rc = QN_ThreadRun(&s_PolicyProbeDomain, nullptr, QN_PolicyProbeDomainThread, nullptr, "pol_pb_domain");
    if (rc != 0)
        s_PolicyProbeDomain.IsStop = TRUE;
    return rc;
}

void QNCtrl_PolicyProbeDomainExit(void)
{
    if (s_PolicyProbeDomain.Tid == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(s_DomainSleepMu);
        QN_ThreadSetStop(&s_PolicyProbeDomain);
        s_DomainSleepCond.notify_all();
    }
    pthread_join(s_PolicyProbeDomain.Tid, nullptr);
    s_PolicyProbeDomain.Tid = 0;
}
