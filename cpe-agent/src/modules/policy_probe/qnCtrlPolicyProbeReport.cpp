/*
 * Closes a probe round by turning the task records of each entry into current and smoothed figures
 * per output and sending them, one message per entry. The table walk holds a slot exclusively
 * while it smooths, builds and sends for that slot's entries, in that order, because the message
 * carries the averages just updated. The parts of a message are allocated through the message
 * itself, so a failure on the way releases the message and nothing else.
 */
#include <errno.h>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "librtc/agent_log.h"

namespace {

ConnId *_QNCtrl_CreateConnIdMsg(QN_MSG *Msg, uint32_t Id)
{
    ConnId *c = QnArenaNew<ConnId>(Msg, conn_id__init);
    if (c == nullptr)
        return nullptr;
    // The id packs three fields into 32 bits: 8 for netid, 3 for vni, 21 for label. 0x01200005
    // gives netid 1, vni 1 (the shift leaves 9, the mask keeps 1) and label 5.
    c->netid = Id >> 24;
    c->vni = (Id >> 21) & 0x7u;
    c->label = Id & 0x1fffffu;
    return c;
}

PolicyProbeOutPortResult *_QNCtrl_CreatePolicyProbeOutPortResultMsg(QN_MSG *Msg, const POLICY_PROBE_TASK_PER_OUTPUT &O)
{
    PolicyProbeOutPortResult *r = QnArenaNew<PolicyProbeOutPortResult>(Msg, policy_probe_out_port_result__init);
    if (r == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed.");
        return nullptr;
    }
    r->outporttype = O.Output.Type;
    r->outportid = O.Output.Id;
    if (O.Output.Type == QN_CONF_DP_IF_TYPE_QNCONN_C2C || O.Output.Type == QN_CONF_DP_IF_TYPE_QNCONN_C2P)
        r->outportconn = _QNCtrl_CreateConnIdMsg(Msg, O.Output.Id); // left out when it does not fit
    r->errcode = O.CurResult.ErrCode;
    // Integer division drops the remainder: 1999 is reported as 1 and 999 as 0. Packet loss is
    // passed on unscaled.
    r->latency = O.SmoothResult.Latency / 1000;
    r->jitter = O.SmoothResult.Jitter / 1000;
    r->pktloss = O.SmoothResult.PktLoss;
    r->realtimelatency = O.CurResult.Latency / 1000;
    r->realtimejitter = O.CurResult.Jitter / 1000;
    r->realtimepktloss = O.CurResult.PktLoss;
    return r;
}

int _QNCtrl_CreatePolicyProbeReportMsg(QN_MSG *Msg, PolicyProbeReportC2O *Report, const POLICY_PROBE_ENTRY *Entry)
{
    Report->policyprobeitem = QnArenaArray<PolicyProbeItem *>(Msg, 1);
    PolicyProbeItem *item =
        Report->policyprobeitem != nullptr ? QnArenaNew<PolicyProbeItem>(Msg, policy_probe_item__init) : nullptr;
    if (item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.");
        return -ENOMEM;
    }
    Report->policyprobeitem[0] = item;
    Report->n_policyprobeitem = 1;
    item->customerid = Entry->CustomerId;
    item->policyid = Entry->PolicyId;
    uint32_t n = Entry->Task.OutputNum < POLICY_PROBE_OUTPUT_MAX ? Entry->Task.OutputNum : POLICY_PROBE_OUTPUT_MAX;
    // An entry without outputs still gives a valid message that carries its two ids.
    if (n == 0)
        return 0;
    item->outport = QnArenaArray<PolicyProbeOutPortResult *>(Msg, n);
    if (item->outport == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed.");
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < n; ++i) {
        item->outport[i] = _QNCtrl_CreatePolicyProbeOutPortResultMsg(Msg, Entry->Task.PerOutputTask[i]);
        if (item->outport[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get policy probe outport result failed");
            return -ENOMEM;
        }
        // Raised only once the pointer is filled, so the count never covers an empty element.
        item->n_outport = i + 1;
    }
    return 0;
}

} // namespace

void QNCtrl_PolicyProbeResultCalculate_NL(POLICY_PROBE_ENTRY *Entry)
{
    for (uint32_t i = 0; i < Entry->Task.OutputNum && i < POLICY_PROBE_OUTPUT_MAX; ++i) {
        POLICY_PROBE_TASK_PER_OUTPUT &o = Entry->Task.PerOutputTask[i];
        // The first protocol on the first target stands for the whole output; results of its other
        // tasks stay in their records and do not enter these figures.
        const POLICY_PROBE_TASK_PER_TARGET &tk = o.Task[0][0];
        if (tk.Status == POLICY_PROBE_TASK_STATUS_SUCCESS) {
            o.CurResult = tk.Result;
            o.SmoothResult.ErrCode = tk.Result.ErrCode;
            // The old average weighs seven eighths, the new value one eighth. From a cleared
            // average, two results of 8000 give 1000 and then (7000 + 8000) / 8 = 1875, so the
            // figure climbs over several rounds.
            o.SmoothResult.Latency = (7u * o.SmoothResult.Latency + tk.Result.Latency) >> 3;
            o.SmoothResult.Jitter = (7u * o.SmoothResult.Jitter + tk.Result.Jitter) >> 3;
            o.SmoothResult.PktLoss = (7u * o.SmoothResult.PktLoss + tk.Result.PktLoss) >> 3;
        } else {
            // A task that timed out or was never handed to the engine still has the error code 0
            // from its reset and is reported as output down. The averages are zeroed as well, so
            // the next success starts smoothing from 0 again.
            uint32_t err = tk.Result.ErrCode != 0 ? tk.Result.ErrCode
                                                  : static_cast<uint32_t>(POLICY_PROBE_TASK_ERRCODE_OUTPUT_DOWN);
            o.CurResult = POLICY_PROBE_TASK_RESULT{err, 0, 0, 0};
            o.SmoothResult = POLICY_PROBE_TASK_RESULT{err, 0, 0, 0};
        }
    }
}

// Owns the message from allocation until a successful send. The caller holds the slot lock, as the
// entry's results are read while the message is built.
int QNCtrl_PolicyProbeTableReportOnce_NL(const POLICY_PROBE_ENTRY *Entry)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed");
        return -ENOMEM;
    }
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null");
        QN_FreeMsg(msg);
        return -ENOENT;
    }
    PolicyProbeReportC2O *report = QnArenaNew<PolicyProbeReportC2O>(msg, policy_probe_report__c2_o__init);
    if (report == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.");
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    int rc = _QNCtrl_CreatePolicyProbeReportMsg(msg, report, Entry);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create policy probe report msg failed");
        QN_FreeMsg(msg);
        return rc;
    }
    // Linked in only after the report is complete; the error paths above leave the base without
    // it.
    base->policyprobereport = report;
    // 0: the message layer took the message and freed it; otherwise it is still ours, freed once here.
    rc = QN_SendMsg(msg, base, POLICY_PROBE_REPORT_MSG_TYPE, 0, nullptr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send policy probe report msg failed, ret = %d", rc);
        QN_FreeMsg(msg);
    }
    return rc;
}

void QNCtrl_PolicyProbeReport(void)
{
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        // The smoothing changes the entries' results: the slot is held exclusively.
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            // Entries with IsSkipReport set had no output, protocol or target, or were waiting for
            // an address reset when the round prepared them. Skipping them here also leaves their
            // averages untouched.
            if (e->IsNeedDelete || e->IsSkipReport)
                continue;
            // The send's return value is not used: one entry that fails does not keep the rest of
            // the table from being reported.
            QNCtrl_PolicyProbeResultCalculate_NL(e);
            QNCtrl_PolicyProbeTableReportOnce_NL(e);
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
}
