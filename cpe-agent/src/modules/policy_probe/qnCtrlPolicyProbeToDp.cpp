#include <errno.h>
#include <arpa/inet.h>
#include <string.h>

#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"

namespace {

int SendEntry(uint16_t Op, const QN_CONF_POLICY_PROBE_ENTRY &Rec)
{
    // Every resolve pass deletes the policy's DNS entry, whether or not the pass added one: an
    // entry the datapath no longer holds is the state asked for, not an error.
    const bool del = Op == QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY;
    int rc = del ? QN_ImcConfSetQuiet(QN_IMC_MOD_POLICY_PROBE, Op, &Rec, sizeof(Rec))
                 : QN_ImcConfSet(QN_IMC_MOD_POLICY_PROBE, Op, &Rec, sizeof(Rec));
    if (rc == -ENOENT && del)
        return 0;
    if (rc < 0) {
        if (Op == QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc set add policy probe entry failed, ret: %d\n", rc);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc set del policy probe entry failed, ret: %d\n", rc);
    }
    return rc;
}

} // namespace

int QNCtrl_PolicyProbeOutputDpConfig_NL(const POLICY_PROBE_ENTRY *Entry, uint32_t OutPutIndex)
{
    QN_CONF_POLICY_PROBE_ENTRY rec;
    memset(&rec, 0, sizeof(rec));
    const POLICY_PROBE_TASK_PER_OUTPUT &o = Entry->Task.PerOutputTask[OutPutIndex % POLICY_PROBE_OUTPUT_MAX];
    rec.CustomerId = Entry->CustomerId;
    rec.PolicyId = Entry->PolicyId;
    rec.ProbeSubId = OutPutIndex + 1;
    rec.TimeOut = QNCtrl_PolicyProbeIntervalGet();
    if (o.LowerSrcPort != 0 || o.UpperSrcPort != 0) {
        rec.Tcp.Enable = QN_CONF_POLICY_PROBE_ENABLE;
        rec.Tcp.LowerSrcPort = o.LowerSrcPort;
        rec.Tcp.UpperSrcPort = o.UpperSrcPort;
    }
    if (o.LowerEchoId != 0 || o.UpperEchoId != 0) {
        rec.Icmp.Enable = QN_CONF_POLICY_PROBE_ENABLE;
        rec.Icmp.LowerEchoId = o.LowerEchoId;
        rec.Icmp.UpperEchoId = o.UpperEchoId;
    }
    rec.Output = o.Output;
    return SendEntry(QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY, rec);
}

int QNCtrl_PolicyProbeOutputDpReset_NL(const POLICY_PROBE_ENTRY *Entry)
{
    QN_CONF_POLICY_PROBE_ENTRY rec;
    memset(&rec, 0, sizeof(rec));
    rec.CustomerId = Entry->CustomerId;
    rec.PolicyId = Entry->PolicyId;
    rec.DelOption = QN_CONF_POLICY_PROBE_DEL_WILDCARD | QN_CONF_POLICY_PROBE_DEL_SKIP_DNS;
    return SendEntry(QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY, rec);
}

int QNCtrl_PolicyProbeDnsOutputDpConfig_NL(const POLICY_PROBE_ENTRY *Entry, uint32_t OutPutIndex, uint32_t TargetIndex)
{
    QN_CONF_POLICY_PROBE_ENTRY rec;
    memset(&rec, 0, sizeof(rec));
    rec.CustomerId = Entry->CustomerId;
    rec.PolicyId = Entry->PolicyId;
    rec.ProbeSubId = 0;
    rec.TimeOut = QNCtrl_PolicyProbeIntervalGet();
    rec.Dns.Enable = QN_CONF_POLICY_PROBE_ENABLE;
    memcpy(rec.Dns.Domain, Entry->Probe.Target[TargetIndex % POLICY_PROBE_TARGET_MAX].Domain, sizeof(rec.Dns.Domain));
    rec.Output = Entry->OutputArray[OutPutIndex % POLICY_PROBE_OUTPUT_MAX];
    return SendEntry(QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY, rec);
}

int QNCtrl_PolicyProbeDnsOutputDpReset_NL(const POLICY_PROBE_ENTRY *Entry)
{
    QN_CONF_POLICY_PROBE_ENTRY rec;
    memset(&rec, 0, sizeof(rec));
    rec.CustomerId = Entry->CustomerId;
    rec.PolicyId = Entry->PolicyId;
    return SendEntry(QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY, rec);
}

int QNCtrl_PolicyProbeEntryProbeSet_NL(POLICY_PROBE_ENTRY *Entry, const QN_CONF_ACS_PROBE *Probe)
{
    // The datapath's counts are bounded by the record's arrays before anything reads them.
    if (Probe->ProtocolNum > POLICY_PROBE_PROTOCOL_MAX || Probe->TargetNum > POLICY_PROBE_TARGET_MAX)
        return -EBADMSG;
    // An address target names its family; read as a number, as the bytes may hold any value.
    uint32_t family = 0;
    memcpy(&family, &Probe->Target[0].Ip.AddrType, sizeof(family));
    if (Probe->TargetNum != 0 && Probe->Target[0].Type == QN_CONF_ACS_PROBE_TARGET_TYPE_IP &&
        family != QN_IN_ADDR_TYPE_IPV4 && family != QN_IN_ADDR_TYPE_IPV6)
        return -EBADMSG;
    Entry->Probe = *Probe;
    Entry->Probe.Target[0].Domain[sizeof(Entry->Probe.Target[0].Domain) - 1] = '\0';
    Entry->IsNeedUpdateAu = 0;
    Entry->IsNeedResetAddr = 1;
    return 0;
}

int QNCtrl_PolicyProbeEntryUpdateAu_NL(POLICY_PROBE_ENTRY *Entry)
{
    QN_CONF_ACS acs;
    memset(&acs, 0, sizeof(acs));
    memcpy(acs.Name, Entry->AcsName, sizeof(acs.Name) - 1);
    int rc = QN_ImcConfGet(QN_IMC_MOD_ACS, QN_CONF_ACS_OP_TYPE_GET_PROBE, &acs, sizeof(acs), &acs, sizeof(acs));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc get probe error. acsName: %s.(ret:%d)", Entry->AcsName, rc);
        return rc;
    }
    int set = QNCtrl_PolicyProbeEntryProbeSet_NL(Entry, &acs.Probe);
    if (set < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "imc get probe error. acsName: %s.(ret:%d)", Entry->AcsName, set);
        return set;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "customer %u polciy %u update acsname %s success", Entry->CustomerId,
                 Entry->PolicyId, Entry->AcsName);
    return rc;
}
