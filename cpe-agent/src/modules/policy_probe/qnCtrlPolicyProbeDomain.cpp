#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "librtc/agent_log.h"
#include "tessel/common/addr_text.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

const QN_TIME_T s_PolicyProbeAddrTimeOut = 120 * 1000;
QN_PLATFORM_THREAD_T s_PolicyProbeDomain = {0, TRUE};

void *QN_PolicyProbeDomainThread(void *)
{
    while (!QN_ThreadShouldStop(s_PolicyProbeDomain)) {
        if (QNCtrl_PolicyProbeEntryNumGet() != 0)
            QNCtrl_PolicyProbeTableDomainResolve();
        for (int i = 0; i < 20 && !QN_ThreadShouldStop(s_PolicyProbeDomain); ++i)
            usleep(100 * 1000);
    }
    return nullptr;
}

} // namespace

int QNCtrl_PolicyProbeEntryDomainResolve_NL(POLICY_PROBE_ENTRY *Entry, QN_TIME_T Now)
{
    const bool reset = Entry->IsNeedResetAddr;
    POLICY_PROBE_ADDR &a = Entry->Addr;
    if (reset) {
        a.OutputNum = Entry->OutputNum;
        a.TargetNum = Entry->Probe.TargetNum;
        memset(a.TargetAddr, 0, sizeof(a.TargetAddr));
    }
    int rc = 0;
    uint32_t targets =
        Entry->Probe.TargetNum < POLICY_PROBE_TARGET_MAX ? Entry->Probe.TargetNum : POLICY_PROBE_TARGET_MAX;
    for (uint32_t o = 0; o < a.OutputNum && o < POLICY_PROBE_OUTPUT_MAX; ++o) {
        for (uint32_t t = 0; t < targets; ++t) {
            const QN_CONF_ACS_PROBE_TARGET &tg = Entry->Probe.Target[t];
            POLICY_PROBE_TARGET_ADDR &ta = a.TargetAddr[o][t];
            if (tg.Type != QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN || (ta.NextTime != 0 && Now < ta.NextTime))
                continue;
            rc = QNCtrl_PolicyProbeDnsOutputDpConfig_NL(Entry, o, t);
            if (rc >= 0) {
                if (Entry->Probe.IpType == QN_IN_ADDR_TYPE_IPV4) {
                    uint32_t ip = 0;
                    ta.Addr.AddrType = QN_IN_ADDR_TYPE_IPV4;
                    rc = QN_PolicyProbeEngineHooks()->GetIpNumByDomainWithTimeout(tg.Domain, 2, &ip, sizeof(ip),
                                                                                  Entry->VpnId);
                    if (rc == 0)
                        ta.Addr.Addr.Ip = htonl(ip);
                } else if (Entry->Probe.IpType == QN_IN_ADDR_TYPE_IPV6) {
                    uint8_t ip6[16] = {};
                    ta.Addr.AddrType = QN_IN_ADDR_TYPE_IPV6;
                    rc = QN_PolicyProbeEngineHooks()->GetIpNumByDomainWithTimeout(tg.Domain, 10, ip6, sizeof(ip6),
                                                                                  Entry->VpnId);
                    if (rc == 0)
                        memcpy(ta.Addr.Addr.In6.In6.U6Addr8, ip6, sizeof(ip6));
                }
            }
            char text[46] = "";
            if (rc >= 0) {
                ta.FailCnt = 0;
                ta.NextTime = Now + s_PolicyProbeAddrTimeOut;
                QN_SafeStrFormatIpTypeAddr(text, sizeof(text), &ta.Addr);
            } else if (++ta.FailCnt > 2) {
                memset(&ta, 0, sizeof(ta));
            }
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "policyId:%u, domain:%s, output:%u:%u, addr:%s", Entry->PolicyId,
                         tg.Domain, Entry->OutputArray[o].Type, Entry->OutputArray[o].Id, text);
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
        // The pass changes the entries' addresses and flags: the slot is held exclusively.
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            if (!e->IsNeedDelete && !e->IsNeedUpdateAu)
                QNCtrl_PolicyProbeEntryDomainResolve_NL(e, now);
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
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
    QN_ThreadSetStop(&s_PolicyProbeDomain);
    pthread_join(s_PolicyProbeDomain.Tid, nullptr);
    s_PolicyProbeDomain.Tid = 0;
}
