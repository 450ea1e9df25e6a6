/*
 * Turns incoming configuration into changes of the policy probe table and of the probe interval.
 * Rules arrive with a method: add and edit share one path, which stores the rule or marks its
 * entry for deletion, while delete goes straight to the marking. The other two entry points pass
 * an AcsName on to the table and check a new interval before storing it. A null argument is
 * refused with -EINVAL at these entry points, so the helpers dereference the rule without asking.
 */
#include <errno.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "librtc/agent_log.h"

namespace {

int _QNCtrl_PolicyProbeDel(const QN_CONF_RULE *Policy)
{
    QNCtrl_PolicyProbeTableMarkDel(Policy->CustomerId, Policy->Id);
    return 0;
}

int _QNCtrl_PolicyProbeAddOrEdit(const QN_CONF_RULE *Policy)
{
    // An edit can also take a rule out of probing: when it lacks the probe flag or the AcsName
    // match, or is flagged invalid, it falls through to the delete below.
    if ((Policy->Flags & QN_CONF_RULE_PROBE) != 0 && (Policy->Flags & QN_CONF_RULE_INVALID) == 0 &&
        (Policy->Match.Flags & QN_CONF_RULE_MATCH_ACS_NAME) != 0) {
        // A refused add reaches the policy configuration, which logs it; the rule stays.
        return QNCtrl_PolicyProbeTableAdd(Policy);
    }
    return _QNCtrl_PolicyProbeDel(Policy);
}

} // namespace

int QNCtrl_PolicyProbeConfigByPolicy(const QN_CONF_RULE *Policy, uint32_t Method)
{
    if (Policy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received policy is NULL");
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "CustomerId: %u,  PolicyId: %u, Method:%u", Policy->CustomerId, Policy->Id,
                 Method);
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT: {
        int rc = _QNCtrl_PolicyProbeAddOrEdit(Policy);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add policy probe failed! ret = %d", rc);
        return rc;
    }
    case QN_METHOD_DELETE:
        return _QNCtrl_PolicyProbeDel(Policy);
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure PolicyProbe:%u", Method);
        return -EINVAL;
    }
}

int QNCtrl_PolicyProbeConfigByAu(const char *AcsName)
{
    if (AcsName == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received acsname is NULL");
        return -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "AcsName: %s", AcsName);
    QNCtrl_PolicyProbeTableUpdateByAcsName(AcsName);
    return 0;
}

int32_t QNCtrl_PolicyProbeConfig(PolicyProbeConf *PolicyProbePb)
{
    if (PolicyProbePb == nullptr)
        return -EINVAL;
    // An absent field counts as 0 and meets the same range check as a value that was sent.
    uint32_t interval = PolicyProbePb->has_probeinterval ? PolicyProbePb->probeinterval : 0;
    // An interval whose task time-out would not fit 32 bits is refused, never wrapped.
    if (interval < POLICY_PROBE_INTERVAL_MIN || interval > POLICY_PROBE_INTERVAL_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set policy probe interval %u failed, Must be greater than or equal to %d",
                     interval, POLICY_PROBE_INTERVAL_MIN);
        return -EINVAL;
    }
    // A round under way keeps the deadline computed at its start; the next one takes the new
    // value.
    QNCtrl_PolicyProbeIntervalSet(interval);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set policy probe interval %u", interval);
    return 0;
}
