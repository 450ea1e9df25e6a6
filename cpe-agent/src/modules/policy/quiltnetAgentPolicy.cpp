/*
 * Turns controller messages, JSON entries and the agent's built-in needs into rule records and
 * hands them to the RTC rule layer. An add fills a zeroed heap record, marks it as an insert for
 * the policy or DNS table and passes it to QN_RtcRuleConfAdd; a delete passes just the rule's key
 * to QN_RtcRuleConfDel. Controller policies also prepare the address sets they refer to before the
 * install and inform optional hooks in g_AgentCoreHooks after it. The last part keeps a list of
 * WAN outputs for the comm server, shared between calls under one mutex and built by the init
 * functions.
 */
#include "cpe-agent/src/modules/policy/quiltnetAgentPolicy.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <json-c/json.h>

#include <mutex>
#include <new>
#include <string>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/policy/policy_rule_services.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPbToConfRule.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentRuleConfAndStrTrans.h"
#include "cpe-agent/src/services/configure_handlers.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_rule.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Records are large (17544 bytes): each operation takes its own from the heap.
struct RuleBuf {
    // The empty parentheses zero the whole record. The fill functions rely on that: they set just
    // the fields they need, raise counters from 0 and OR bits into the flags. When memory is short
    // Rule is null instead of an exception being thrown, so each user tests it and returns
    // -ENOMEM.
    QN_CONF_RULE *Rule = new (std::nothrow) QN_CONF_RULE();
    ~RuleBuf() { delete Rule; }
    RuleBuf() = default;
    // A copy would hold the same pointer, and both destructors would then delete one record.
    RuleBuf(const RuleBuf &) = delete;
    RuleBuf &operator=(const RuleBuf &) = delete;
};

constexpr uint32_t kSuperIpsetInitSize = 64;

} // namespace

// Creates the destination set when it is a super set. For another set it returns 0 without
// touching anything, so its creation is not this function's work. The size is tested against 0 and
// not used further; the name itself must be terminated.
QN_ERR_T QN_ConfPolicyDstIpsetCreate(uint32_t, BOOL IsSuperIpset, const char *DstIpset, size_t DstIpsetSize)
{
    if (DstIpset == nullptr || DstIpsetSize == 0)
        return -EINVAL;
    if (!IsSuperIpset)
        return 0;
    int ret = QN_RTCIpsetCreateSuper(DstIpset, kSuperIpsetInitSize);
    // An edit runs through the same add path as the first add, so the set may already be there.
    // Treating -EEXIST as success lets the edit go on to the rule.
    if (ret == 0 || ret == -EEXIST)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create super peer ipset failed(ret = %d DstIpset = [%s]).\n", ret, DstIpset);
    return ret;
}

// Installs a policy in a fixed order: convert the message, create or fill the sets the rule names,
// add the rule, then tell the subnet and probe hooks. The sets come first because the rule refers
// to them by name. It returns at the first failing step except the probe, and steps already done
// are not undone.
QN_ERR_T _QN_ConfigAddPolicy(const PolicyItem *Policy)
{
    if (Policy->forwardparams == nullptr || Policy->action == nullptr || Policy->match == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Received add/edit policy msg incomplete: policy->forwardparams = %p, policy->action = %p, "
                     "policy->match = %p, policy->ratelimitid = %d\n",
                     static_cast<const void *>(Policy->forwardparams), static_cast<const void *>(Policy->action),
                     static_cast<const void *>(Policy->match), static_cast<int>(Policy->ratelimitid));
        return -EINVAL;
    }
    // The destructor frees the record on each of the returns below, so no error path needs its own
    // cleanup. Pointers into the record must not be kept after the call.
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    QN_CONF_RULE *rule = buf.Rule;
    // These must start as FALSE, because the converter writes them only when it produces the
    // matching set name. An uninitialised one could start a flush for a set the policy does not
    // have.
    BOOL superDst = FALSE, superSrcSite = FALSE, superDstSite = FALSE;
    QN_ERR_T ret = QN_PbToConfPolicyRule(Policy, rule, &superDst, &superSrcSite, &superDstSite);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_PbToConfPolicyRule failed :%s \n", strerror(-ret));
        return ret;
    }
    (void)QN_ConfigAddPolicyExt(Policy, rule);
    rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end. One is added for the terminator: a name of 10 characters passes 11, and even
    // an empty name passes 1, which keeps clear of the zero-size check in the callee.
    if (rule->Match.Flags & QN_CONF_RULE_MATCH_DST_IPSET) {
        ret = QN_ConfPolicyDstIpsetCreate(rule->VpnId, superDst, rule->Match.Dst.IpSetName,
                                          strnlen(rule->Match.Dst.IpSetName, QN_CONF_RULE_NAME_LEN) + 1);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ConfPolicyDstIpsetCreate failed(ret = %d DstIpSetName = [%.64s]).\n",
                         ret, rule->Match.Dst.IpSetName);
            return ret;
        }
    }
    // A site set needs this hook to get its members. When it is not registered, a policy with such
    // a set fails with -ENOSYS, while the two hooks used after the install are simply skipped when
    // null.
    const auto flush = g_AgentCoreHooks.FlushSiteIpsetAmongSuperAndRequest;
    if (superSrcSite) {
        ret = flush != nullptr
                  ? flush(Policy->match->srcipsetids, Policy->match->n_srcipsetids, rule->Match.Src.IpSetName)
                  : -ENOSYS;
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ERROR: handle SiteIpsets failed (%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
        // The flag is raised after the flush succeeded, so the rule is not installed matching on a
        // set whose members could not be worked out.
        rule->Match.Flags |= QN_CONF_RULE_MATCH_SRC_IPSET;
    }
    if (superDstSite) {
        ret = flush != nullptr
                  ? flush(Policy->match->dstipsetids, Policy->match->n_dstipsetids, rule->Match.Dst.IpSetName)
                  : -ENOSYS;
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ERROR: handle SiteIpsets failed (%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
        // This comes after the creation step above, which therefore acts on the flag as the
        // converter left it and not on the one raised here.
        rule->Match.Flags |= QN_CONF_RULE_MATCH_DST_IPSET;
    }
    // The last argument is FALSE here and in the matching delete, while the rules the agent makes
    // for itself pass TRUE in both. Keep an add and its delete on the same value.
    ret = QN_RtcRuleConfAdd(rule, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, FALSE);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add policy config failed, ret = %d\n", ret);
        return ret;
    }
    if (g_AgentCoreHooks.SiteSubnetPolicyAdd != nullptr) {
        // Only the first output decides whether the policy counts as a drop; further outputs are
        // not looked at.
        const BOOL drop = rule->Actions.OutputArray[0].Type == QN_CONF_DP_IF_TYPE_DROP ? TRUE : FALSE;
        ret = g_AgentCoreHooks.SiteSubnetPolicyAdd(
            rule->VpnId, rule->Zone, Policy->forwardparams->id, (rule->Flags & QN_CONF_RULE_INVALID) ? TRUE : FALSE,
            (rule->Flags & QN_CONF_RULE_REVAL) ? TRUE : FALSE, Policy->has_transit && Policy->transit ? TRUE : FALSE,
            Policy->match, drop);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SiteSubnetPolicyAdd failed(ret = %d),\n", ret);
            return ret;
        }
    }
    if (g_AgentCoreHooks.PolicyProbeConfigByPolicy != nullptr) {
        // The rule is in place: a policy probe that cannot take it is logged, the reply stays.
        ret = g_AgentCoreHooks.PolicyProbeConfigByPolicy(rule, QN_METHOD_ADD);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add policy probe failed(%d:%s)\n", -ret, strerror(-ret));
    }
    return 0;
}

// Removes a policy by its key, so the message needs forwardparams but neither match nor action.
// The rule goes first and the hooks follow. Unlike the add, a failing probe hook is returned to
// the caller here, after the rule itself is already gone.
QN_ERR_T _QN_ConfigDelPolicy(const PolicyItem *Policy)
{
    if (Policy->forwardparams == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received del policy msg incomplete, policy->forwardparams = %p",
                     static_cast<const void *>(Policy->forwardparams));
        return -EINVAL;
    }
    const BaseForward *f = Policy->forwardparams;
    // The message carries the zone in more bits than the rule key does. Without this check zone
    // 257 would be cut to 1 and the delete would hit a rule with the same id in zone 1.
    if (f->zone > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del policy: zone %u does not fit in 8 bits\n", f->zone);
        return -EOVERFLOW;
    }
    const uint8_t zone = static_cast<uint8_t>(f->zone);
    // The customer id is part of the key. The message's own value wins when it is present, and the
    // agent's id is the fallback.
    const uint32_t customer = Policy->has_customerid ? Policy->customerid : QN_PlatformGetCustomerId();
    (void)QN_ConfigDelPolicyExt(Policy);
    QN_ERR_T ret = QN_RtcRuleConfDel(zone, f->id, customer, QN_IMC_OP_TYPE_RULE_POLICY_DELETE, FALSE);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "del policy failed, ret = %d\n", ret);
        return ret;
    }
    if (g_AgentCoreHooks.SiteSubnetPolicyDel != nullptr) {
        ret = g_AgentCoreHooks.SiteSubnetPolicyDel(0, zone, f->id);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SiteSubnetPolicyDel failed(ret = %d),\n", ret);
            return ret;
        }
    }
    if (g_AgentCoreHooks.PolicyProbeConfigByPolicy != nullptr) {
        RuleBuf buf;
        if (buf.Rule == nullptr)
            return -ENOMEM;
        // The probe hook takes a whole record even for a delete. Just the key is filled in and the
        // rest stays zero, so a hook called with QN_METHOD_DELETE can't rely on match or actions.
        buf.Rule->Zone = zone;
        buf.Rule->CustomerId = customer;
        buf.Rule->Id = f->id;
        buf.Rule->VpnId = 0;
        ret = g_AgentCoreHooks.PolicyProbeConfigByPolicy(buf.Rule, QN_METHOD_DELETE);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete policy probe failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

// The DNS counterpart of the policy add: convert, mark for the DNS table, install. It prepares no
// sets and calls no hooks, so the result of the install is the result of the call.
QN_ERR_T _QN_ConfigAddDnsPolicy(const DnsPolicyItem *Policy)
{
    if (Policy->forwardparams == nullptr || Policy->action == nullptr || Policy->match == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Received add/edit dns policy msg incomplete: policy->forwardparams = %p, policy->action = %p, "
                     "policy->match = %p\n",
                     static_cast<const void *>(Policy->forwardparams), static_cast<const void *>(Policy->action),
                     static_cast<const void *>(Policy->match));
        return -EINVAL;
    }
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = QN_PbToConfDnsPolicyRule(Policy, buf.Rule);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_PbToConfRule failed :%s \n", strerror(-ret));
        return ret;
    }
    // The table and the operation code passed below both name DNS and must be changed together;
    // the policy add pairs its own two in the same way.
    buf.Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    buf.Rule->Table = QN_CONF_RULE_TBL_TYPE_DNS;
    ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_DNS_INSERT, FALSE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "add policy config failed, ret = %d\n", ret);
    return ret;
}

// Deletes by zone, id and the agent's own customer id. The message is not asked for a customer id
// here, unlike in the policy delete.
QN_ERR_T _QN_ConfigDelDnsPolicy(const DnsPolicyItem *Policy)
{
    if (Policy->forwardparams == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received del policy msg incomplete, policy->forwardparams = %p",
                     static_cast<const void *>(Policy->forwardparams));
        return -EINVAL;
    }
    const BaseForward *f = Policy->forwardparams;
    // The same narrowing guard as in the policy delete: zone 256 would otherwise become 0 and
    // address a rule there.
    if (f->zone > UINT8_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del dns policy: zone %u does not fit in 8 bits\n", f->zone);
        return -EOVERFLOW;
    }
    QN_ERR_T ret = QN_RtcRuleConfDel(static_cast<uint8_t>(f->zone), f->id, QN_PlatformGetCustomerId(),
                                     QN_IMC_OP_TYPE_RULE_DNS_DELETE, FALSE);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "del policy failed, ret = %d\n", ret);
    return ret;
}

// Entry point for a policy message. EDIT is handled exactly like ADD, as an insert under the same
// key, and nothing here deletes the earlier rule first. The helpers expect a non-null policy, so
// the null check has to stay in front of the switch.
QN_ERR_T QN_ConfigPolicy(PolicyItem *Policy, uint32_t Method)
{
    if (Policy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received del policy msg is NULL\n");
        return -EINVAL;
    }
    QN_ERR_T ret;
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        ret = _QN_ConfigAddPolicy(Policy);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add policy failed! ret = %d\n", ret);
        return ret;
    case QN_METHOD_DELETE:
        ret = _QN_ConfigDelPolicy(Policy);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del policy failed! ret = %d\n", ret);
        return ret;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure PolicyItem:%u\n", Method);
        return -EINVAL;
    }
}

// Entry point for a DNS policy message, with the same mapping of methods as QN_ConfigPolicy. The
// null check protects the helpers, which read the message's fields straight away.
QN_ERR_T QN_ConfigDnsPolicy(DnsPolicyItem *Policy, uint32_t Method)
{
    if (Policy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Received del policy msg is NULL\n");
        return -EINVAL;
    }
    switch (Method) {
    case QN_METHOD_ADD:
    case QN_METHOD_EDIT:
        return _QN_ConfigAddDnsPolicy(Policy);
    case QN_METHOD_DELETE:
        return _QN_ConfigDelDnsPolicy(Policy);
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unsupport method of configure dns PolicyItem:%u\n", Method);
        return -EINVAL;
    }
}

// Passes a policy's state on to the peer-site hooks. Just the one unavailable value takes the
// first branch; any other state is reported as available. A hook that is not registered counts as
// success, and since nothing is returned, a failure shows up in the log alone.
void QN_PolicyStateNotify(uint32_t VpnId, uint32_t, uint32_t PolicyId, uint8_t ZoneId, uint8_t State)
{
    int ret;
    if (State == QN_POLICY_STATE_UNAVAILABLE) {
        ret = g_AgentCoreHooks.PeerHostUnAvailable != nullptr
                  ? g_AgentCoreHooks.PeerHostUnAvailable(VpnId, ZoneId, PolicyId)
                  : 0;
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "update peerSite info failed!(ret = %d)\n", ret);
        return;
    }
    ret = g_AgentCoreHooks.PeerSitePolicyAvailable != nullptr
              ? g_AgentCoreHooks.PeerSitePolicyAvailable(VpnId, ZoneId, PolicyId)
              : 0;
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Deal policy available failed!(ret = %d)\n", ret);
}

// Fills one built-in rule that lets traffic from a LAN port reach the device itself. Index picks
// the same position in both tables and must be below QN_AGENT_RULE_MAX. For example, the second
// position gives the HTTP rule id with protocol 6 (TCP), and QN_AGENT_HTTP_RULE then adds port
// 20080. The record must arrive zeroed, since ICMP sets no ports at all.
void _QN_LanToLocalRuleFill(uint32_t Index, QN_CONF_RULE *Rule)
{
    static const uint32_t kIds[QN_AGENT_RULE_MAX] = {QN_POLICY_TBL_ZONE0_RULE_ID_ICMP, QN_POLICY_TBL_ZONE0_RULE_ID_HTTP,
                                                     QN_POLICY_TBL_ZONE0_RULE_ID_DHCP};
    // IP protocol numbers in the order of kIds: ICMP, TCP, UDP. The order must also agree with the
    // QN_AGENT_ index constants, or a rule would get the ports of another protocol.
    static const uint8_t kProto[QN_AGENT_RULE_MAX] = {1, 6, 17};
    Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    Rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    Rule->Zone = QN_POLICY_TBL_ZONE_ID_LAN_TO_LOCAL;
    Rule->Id = kIds[Index];
    QN_CONF_RULE_MATCH *m = &Rule->Match;
    m->InPortNum = 1;
    m->InPort[0].Type = QN_CONF_DP_IF_TYPE_LAN;
    m->OutPortNum = 1;
    m->OutPort[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    m->ProtoNum = 1;
    m->Proto[0] = kProto[Index];
    if (Index == QN_AGENT_HTTP_RULE) {
        m->DstPortNum = 1;
        // A range with equal ends stands for a single port. DHCP below needs two entries, one for
        // the server port 67 and one for the client port 68.
        m->DstPort[0] = {20080, 20080};
    } else if (Index == QN_AGENT_DHCP_RULE) {
        m->DstPortNum = 2;
        m->DstPort[0] = {67, 67};
        m->DstPort[1] = {68, 68};
    }
    QN_CONF_RULE_ACTIONS *a = &Rule->Actions;
    a->OutputStrategy = QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_FAILOVER;
    a->OutputNum = 1;
    a->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    a->OutputArray[0].Id = 0;
    a->OutputArray[0].Bits = QN_CONF_RULE_OUTPUT_PRIORITY;
}

// Installs the entries of the "policies" array one after another, reusing a single record. A
// configuration that can't be read gives a warning and 0, while a malformed or empty one gives
// -EINVAL. The loop stops at the first entry that fails, and the entries before it stay installed.
QN_ERR_T QN_SetPolicyByFile(const char *ConfPath)
{
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    char *text = QN_AllocAndGetConf(ConfPath);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Can't get configuration from %s!\n", ConfPath);
        return 0;
    }
    json_object *doc = json_tokener_parse(text);
    // The parsed document holds its own copies of the strings, so the text can go right after
    // parsing, before the result is even checked.
    QN_FreeConf(text);
    if (doc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s format is invalid!\n", ConfPath);
        return -EINVAL;
    }
    QN_ERR_T ret = 0;
    json_object *list = nullptr;
    if (!json_object_object_get_ex(doc, "policies", &list) || !json_object_is_type(list, json_type_array)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid Param: Lack of policies in %s!\n", ConfPath);
        ret = -EINVAL;
    } else if (json_object_array_length(list) == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid Param: One policy item at least!\n");
        ret = -EINVAL;
    }
    // After an error the count is 0, which skips the loop and lets every case reach the one
    // release of the document at the end.
    const size_t n = ret == 0 ? json_object_array_length(list) : 0;
    for (size_t i = 0; i < n; i++) {
        json_object *item = json_object_array_get_idx(list, i);
        if (item == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid Param: One policy item at least!\n");
            ret = -EINVAL;
            break;
        }
        // The string belongs to the item and lives only as long as it does. It must not be freed
        // here or used after the document is released.
        const char *entry = json_object_to_json_string(item);
        if (entry == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans json object to json string failed\n");
            ret = -EINVAL;
            break;
        }
        // Each entry starts from a zero record: a key it leaves out must not take the value
        // that the entry before it gave (an invalid flag, a source list, an output).
        memset(buf.Rule, 0, sizeof(*buf.Rule));
        ret = QN_AgentRuleJsonStrToConf(buf.Rule, entry);
        if (ret < 0) {
            printf("Convert rule json str to conf failed\n");
            fflush(stdout);
            break;
        }
        ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfAdd failed: %s\n", strerror(-ret));
            break;
        }
    }
    // This drops the document together with the array and the items, which were borrowed from it
    // and have no references of their own to give back.
    json_object_put(doc);
    // Positive results of the rule calls are not errors in this function, so they are folded into
    // 0.
    return ret < 0 ? ret : 0;
}

// Installs the policies of the configuration file, if there is one, and then the built-in LAN
// rules. A missing or faulty file is just logged, so the built-in rules are attempted in any case
// and the return value speaks for them alone.
int QN_AddLanToLocalDefaultPolicy(void)
{
    if (access(QN_AGENT_POLICY_CONF_PATH, F_OK) == 0) {
        if (QN_SetPolicyByFile(QN_AGENT_POLICY_CONF_PATH) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Make sure your configuration(%s) is correct! \n",
                         QN_AGENT_POLICY_CONF_PATH);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "policy conf(%s) is not exist.\n", QN_AGENT_POLICY_CONF_PATH);
    }
    // Heap memory because of the size: three records of 17544 bytes already come to 52632. The
    // trailing parentheses zero them, which _QN_LanToLocalRuleFill depends on.
    QN_CONF_RULE *rules = new (std::nothrow) QN_CONF_RULE[QN_AGENT_RULE_MAX]();
    if (rules == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_MALLOC failed: %s\n", strerror(ENOMEM));
        return -ENOMEM;
    }
    int ret = 0;
    for (uint32_t i = 0; i < QN_AGENT_RULE_MAX; i++) {
        _QN_LanToLocalRuleFill(i, &rules[i]);
        ret = QN_RtcRuleConfAdd(&rules[i], QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfAdd failed: %s, ruleId: %d \n", strerror(-ret),
                         static_cast<int>(i));
            // Leaving the loop instead of returning keeps the array's release on the common path.
            // Rules added before the failing one stay in place.
            break;
        }
    }
    delete[] rules;
    return ret;
}

namespace {

// Deletes three rules of the LAN-to-local zone. The parameter is a reference to an array of
// exactly three ids, so a table of another length does not compile. Customer id 0 matches the
// default rules, whose fill leaves that field zero. A failure ends the loop, and the ids after it
// are not tried.
int DelZone0Rules(const uint32_t (&Ids)[3])
{
    for (uint32_t i = 0; i < 3; i++) {
        int ret =
            QN_RtcRuleConfDel(QN_POLICY_TBL_ZONE_ID_LAN_TO_LOCAL, Ids[i], 0, QN_IMC_OP_TYPE_RULE_POLICY_DELETE, TRUE);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfDel failed: %s, ruleId: %d \n", strerror(-ret),
                         static_cast<int>(i));
            return ret;
        }
    }
    return 0;
}

} // namespace

// The ids must be the ones _QN_LanToLocalRuleFill assigns, because the delete finds the rules by
// key and not by content.
int QN_DelLanToLocalDefaultPolicy(void)
{
    static const uint32_t kIds[3] = {QN_POLICY_TBL_ZONE0_RULE_ID_ICMP, QN_POLICY_TBL_ZONE0_RULE_ID_HTTP,
                                     QN_POLICY_TBL_ZONE0_RULE_ID_DHCP};
    return DelZone0Rules(kIds);
}

// These WAN rules live in the same zone as the LAN defaults and differ from them by id alone, so
// both deletes can share one helper.
QN_ERR_T QN_DelWanToLocalDefaultPolicy(void)
{
    static const uint32_t kIds[3] = {QN_POLICY_TBL_ZONE0_WAN_RULE_ID_ICMP, QN_POLICY_TBL_ZONE0_WAN_RULE_ID_HTTP,
                                     QN_POLICY_TBL_ZONE0_WAN_RULE_ID_DHCP};
    return DelZone0Rules(kIds);
}

// Fills a rule for TCP traffic that the device itself sends and that matches the given access-unit
// name, sending it to a WAN output with acceleration set. It needs a zeroed record. Name and
// length are checked before the first write, so a refused call leaves the record as it was.
QN_ERR_T _QN_AccessunitByPassRuleFill(uint32_t VpnId, const char *AcesName, uint32_t PolicyId, QN_CONF_RULE *Rule)
{
    if (AcesName == nullptr || Rule == nullptr)
        return -EINVAL;
    // The scan stops at the field's size, so an overlong name is not read further. With the
    // 64-byte field a name of 63 characters fits with its terminator, and one of 64 is refused
    // with -EOVERFLOW.
    const size_t len = strnlen(AcesName, QN_CONF_RULE_NAME_LEN);
    if (len >= QN_CONF_RULE_NAME_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Accessunit %.*s if overflow\n", QN_Utf8PrintLen(AcesName, 64), AcesName);
        return -EOVERFLOW;
    }
    // The extra byte copies the terminator, which the length check has made room for.
    memcpy(Rule->Match.AcsName, AcesName, len + 1);
    Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    Rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    Rule->Zone = QN_POLICY_TBL_ZONE_ID_SERVICE;
    Rule->Id = PolicyId;
    Rule->VpnId = VpnId;
    Rule->Match.InPortNum = 1;
    Rule->Match.InPort[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    Rule->Match.Flags |= QN_CONF_RULE_MATCH_ACS_NAME;
    Rule->Match.ProtoNum = 1;
    Rule->Match.Proto[0] = 6;
    Rule->Actions.Flags |= QN_CONF_RULE_ACTION_ACCE;
    Rule->Actions.OutputNum = 1;
    Rule->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    Rule->Actions.OutputArray[0].Id = 65535;
    return 0;
}

int QN_AddAccessunitByPassPolicy(uint32_t VpnId, const char *AcesName, uint32_t PolicyId)
{
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = _QN_AccessunitByPassRuleFill(VpnId, AcesName, PolicyId, buf.Rule);
    if (ret != 0)
        return ret;
    return QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
}

// Fills the rule for reaching the test comm server from the device, restricted to the given
// addresses and to the destination's port. The id is a constant, so there is one such rule key
// however often the addresses change, and the delete needs no addresses.
void _QN_TestCommuServerRuleFill(const QN_CLIENT_IP_ADDR *SrcAddr, const QN_CLIENT_IP_ADDR *DstAddr, QN_CONF_RULE *Rule)
{
    static const QN_IN6_ADDR kZero6 = {};
    Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    Rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    Rule->Zone = QN_POLICY_TBL_ZONE_ID_SERVICE;
    Rule->Id = QN_POLICY_TBL_ZONE2_RULE_ID_TEST_COMMUSRV_REACHABLE;
    Rule->Flags |= QN_CONF_RULE_CTRL_FLOW;
    QN_CONF_RULE_MATCH *m = &Rule->Match;
    // Appends the address families that are present, with no gaps, and counts them. IPv4 alone
    // gives one entry with mask 32, IPv6 alone puts its entry with mask 128 at position 0, and
    // both give two entries. A zero address counts as absent. The counter is also the write
    // position, so it must start at 0.
    auto addrs = [](const QN_CLIENT_IP_ADDR *A, QN_CONF_IP_MASK *List, uint8_t *Num) {
        if (A->Ipv4 != 0) {
            List[*Num].Ip = A->Ipv4;
            List[*Num].IpType = 0;
            List[*Num].Mask = 32;
            (*Num)++;
        }
        if (memcmp(&A->Ipv6, &kZero6, sizeof(kZero6)) != 0) {
            List[*Num].Ip6 = A->Ipv6;
            List[*Num].IpType = 1;
            List[*Num].Mask = 128;
            (*Num)++;
        }
    };
    addrs(SrcAddr, m->Src.Ip, &m->SrcIpNum);
    addrs(DstAddr, m->Dst.Ip, &m->DstIpNum);
    m->DstPortNum = 1;
    m->DstPort[0] = {DstAddr->Port, DstAddr->Port};
    m->InPortNum = 1;
    m->InPort[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    Rule->Actions.Flags |= QN_CONF_RULE_ACTION_ACCE;
    Rule->Actions.OutputNum = 1;
    Rule->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_NORMAL;
}

// Both addresses are required, because the fill reads them without a check of its own. A failure
// to install is logged and returned.
QN_ERR_T QN_AddTestCommuServerReachablePolicy(const QN_CLIENT_IP_ADDR *SrcAddr, const QN_CLIENT_IP_ADDR *DstAddr)
{
    if (SrcAddr == nullptr || DstAddr == nullptr)
        return -EINVAL;
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    _QN_TestCommuServerRuleFill(SrcAddr, DstAddr, buf.Rule);
    QN_ERR_T ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfAdd failed: %s\n", strerror(-ret));
    return ret;
}

// The key has to repeat what the fill produces: the service zone, the fixed id and customer id 0,
// which the fill never sets.
QN_ERR_T QN_DelTestCommuServerReachablePolicy(void)
{
    QN_ERR_T ret = QN_RtcRuleConfDel(QN_POLICY_TBL_ZONE_ID_SERVICE, QN_POLICY_TBL_ZONE2_RULE_ID_TEST_COMMUSRV_REACHABLE,
                                     0, QN_IMC_OP_TYPE_RULE_POLICY_DELETE, TRUE);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfDel failed: %s\n", strerror(-ret));
    return ret;
}

namespace {

// The rule that lets IKE (UDP 500 and 4500) leave from the IPsec address through its WAN.
void IpsecRuleFill(uint32_t RuleId, uint32_t SrcIp, uint32_t WanId, QN_CONF_RULE *Rule)
{
    Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    Rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    Rule->Zone = QN_POLICY_TBL_ZONE_ID_SERVICE;
    Rule->Id = RuleId;
    // The IPsec deletes pass the agent's customer id as part of the key, so the rule must carry
    // the same one to be found again.
    Rule->CustomerId = QN_PlatformGetCustomerId();
    QN_CONF_RULE_MATCH *m = &Rule->Match;
    // With no address known the source list stays empty and the rule holds no source condition,
    // instead of one on 0.0.0.0.
    if (SrcIp != 0) {
        m->Src.Ip[0].Ip = SrcIp;
        m->Src.Ip[0].Mask = 32;
        m->SrcIpNum = 1;
    }
    m->InPortNum = 1;
    m->InPort[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    m->DstPortNum = 2;
    m->DstPort[0] = {500, 500};
    m->DstPort[1] = {4500, 4500};
    Rule->Actions.OutputNum = 1;
    Rule->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    Rule->Actions.OutputArray[0].Id = WanId;
}

QN_ERR_T AddLocalRule(QN_CONF_RULE *Rule)
{
    QN_ERR_T ret = QN_RtcRuleConfAdd(Rule, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfAdd failed: %s\n", strerror(-ret));
    return ret;
}

// Shared by the two IPsec deletes. It fixes the zone to the one IpsecRuleFill uses, so a caller
// supplies just the remaining parts of the key.
QN_ERR_T DelServiceRule(uint32_t RuleId, uint32_t CustomerId)
{
    QN_ERR_T ret =
        QN_RtcRuleConfDel(QN_POLICY_TBL_ZONE_ID_SERVICE, RuleId, CustomerId, QN_IMC_OP_TYPE_RULE_POLICY_DELETE, TRUE);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfDel failed: %s\n", strerror(-ret));
    return ret;
}

// Reads an optional address from a message. A missing sub-message and a missing field both become
// 0, the value IpsecRuleFill takes as having no source address.
uint32_t IpOf(const IpType *Ip)
{
    return Ip != nullptr && Ip->has_ip ? Ip->ip : 0;
}

} // namespace

// Installs the IKE rule for the first WAN in the message; further entries are not read. The rule
// id is fixed, so the delete needs no argument.
QN_ERR_T QN_AddIpsecServicePolicy(const IpsecConfig *IpsecPb)
{
    if (IpsecPb == nullptr || IpsecPb->n_ipsecwan == 0 || IpsecPb->ipsecwan[0] == nullptr)
        return -EINVAL;
    const ServiceWanConfig *wan = IpsecPb->ipsecwan[0];
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    IpsecRuleFill(QN_POLICY_TBL_ZONE2_RULE_ID_IPSEC_LOCAL2WAN, IpOf(wan->wanip), wan->wanid, buf.Rule);
    return AddLocalRule(buf.Rule);
}

QN_ERR_T QN_DelIpsecServicePolicy(void)
{
    return DelServiceRule(QN_POLICY_TBL_ZONE2_RULE_ID_IPSEC_LOCAL2WAN, QN_PlatformGetCustomerId());
}

// Installs the IKE rule of one connection. Ruleid is an offset that is added to the start of the
// id range. If the range bounds were 100 and 200, offsets 1 to 99 would pass and give ids 101 to
// 199, so both bounds themselves stay unused.
QN_ERR_T QN_AddIpsecV2ServicePolicy(const IpsecConfigV2 *IpsecV2Pb, uint32_t Ruleid)
{
    if (IpsecV2Pb == nullptr || IpsecV2Pb->ipsecinterface == nullptr)
        return -EINVAL;
    // The connection's rule id must name a rule of the zone's IPsec range.
    if (Ruleid == 0 || Ruleid > QN_POLICY_TBL_ZONE2_RULE_ID_IPSECV2_MAX - 1 - QN_POLICY_TBL_ZONE2_RULE_ID_IPSECV2_MIN) {
        // The connection part of the message serves the log text alone, so its absence is
        // tolerated and printed as empty.
        const IpsecConnectionConfigV2 *conn = IpsecV2Pb->ipsecconnectionconfig;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid ipsecv2 connection id: %s\n",
                     conn != nullptr && conn->connid != nullptr ? conn->connid : "");
        return -EINVAL;
    }
    const IpsecInterface *inf = IpsecV2Pb->ipsecinterface;
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    IpsecRuleFill(QN_POLICY_TBL_ZONE2_RULE_ID_IPSECV2_MIN + Ruleid, IpOf(inf->boundip),
                  inf->has_boundwanid ? inf->boundwanid : 0, buf.Rule);
    return AddLocalRule(buf.Rule);
}

// Takes the same Ruleid as the add, since it adds the same base to get the rule's id back.
QN_ERR_T QN_DelIpsecV2ServicePolicy(uint32_t Ruleid)
{
    return DelServiceRule(QN_POLICY_TBL_ZONE2_RULE_ID_IPSECV2_MIN + Ruleid, QN_PlatformGetCustomerId());
}

namespace {

// A required integer key: 0 and its value, or -22 (logged) when it is missing or not a number.
QN_ERR_T JsonInt(json_object *Obj, const char *Key, int64_t *Out)
{
    json_object *v = nullptr;
    // The type is tested because json-c would convert other types silently: the string "5" would
    // read as 5. Here it is refused like a missing key, and the output keeps its earlier value.
    if (!json_object_object_get_ex(Obj, Key, &v) || !json_object_is_type(v, json_type_int)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found %s key in json\n", Key);
        return -EINVAL;
    }
    *Out = json_object_get_int64(v);
    return 0;
}

// A required boolean key. Just JSON true and false are accepted, so 0 or 1 gives -EINVAL. On
// failure the output is not written, and callers start it as false.
QN_ERR_T JsonBool(json_object *Obj, const char *Key, bool *Out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(Obj, Key, &v) || !json_object_is_type(v, json_type_boolean)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found %s key in json\n", Key);
        return -EINVAL;
    }
    *Out = json_object_get_boolean(v) != 0;
    return 0;
}

// The lists of the record hold QN_CONF_RULE_LIST_MAX entries; a longer list is refused rather
// than cut or written past the record.
constexpr size_t kOldDocListMax = QN_CONF_RULE_LIST_MAX;

} // namespace

// Reads the match part, of which only "outport" is taken. The array must be there but may be
// empty. Each entry needs an integer id and type, and the first bad one ends the call with
// -EINVAL.
QN_ERR_T _QN_JsonToConfRuleMatch(json_object *MatchObj, QN_CONF_RULE_MATCH *Match)
{
    json_object *outport = nullptr;
    if (MatchObj == nullptr || !json_object_object_get_ex(MatchObj, "outport", &outport) ||
        !json_object_is_type(outport, json_type_array)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outport is not json array\n");
        return -EINVAL;
    }
    const size_t n = json_object_array_length(outport);
    // This must come before the loop, which writes to the record's fixed array by index.
    if (n > kOldDocListMax) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outport is overflow\n");
        return -EINVAL;
    }
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(outport, i);
        json_object *id = nullptr, *type = nullptr;
        if (e == nullptr || !json_object_object_get_ex(e, "id", &id) || !json_object_is_type(id, json_type_int)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outport[%d] id is invalid\n", static_cast<int>(i));
            return -EINVAL;
        }
        if (!json_object_object_get_ex(e, "type", &type) || !json_object_is_type(type, json_type_int)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outport[%d] type is invalid\n", static_cast<int>(i));
            return -EINVAL;
        }
        Match->OutPort[i].Id = static_cast<uint32_t>(json_object_get_int64(id));
        Match->OutPort[i].Type = static_cast<uint8_t>(json_object_get_int(type));
    }
    // The count is written after all entries passed, so an error halfway leaves entries in the
    // array that the record does not count.
    if (n != 0)
        Match->OutPortNum = static_cast<uint8_t>(n);
    return 0;
}

// Reads the actions. The keys outputidtype, priority and acce are required, while outputid is
// optional; without a non-empty array the record keeps a single output with id 1. A failure can
// leave the record half filled, so the caller has to drop it.
QN_ERR_T _QN_JsonToConfRuleAction(json_object *ActionObj, QN_CONF_RULE_ACTIONS *Actions)
{
    if (ActionObj == nullptr)
        return -EINVAL;
    int64_t type = 0;
    bool priority = false, acce = false;
    QN_ERR_T ret = JsonInt(ActionObj, "outputidtype", &type);
    if (ret != 0)
        return ret;
    Actions->OutputNum = 1;
    Actions->OutputArray[0].Id = 1;
    if ((ret = JsonBool(ActionObj, "priority", &priority)) != 0 || (ret = JsonBool(ActionObj, "acce", &acce)) != 0)
        return ret;
    if (priority)
        Actions->OutputArray[0].Bits |= QN_CONF_RULE_OUTPUT_PRIORITY;
    if (acce)
        Actions->Flags |= QN_CONF_RULE_ACTION_ACCE;
    json_object *ids = nullptr;
    if (json_object_object_get_ex(ActionObj, "outputid", &ids) && json_object_is_type(ids, json_type_array) &&
        json_object_array_length(ids) != 0) {
        const size_t n = json_object_array_length(ids);
        if (n > kOldDocListMax) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "outputid is overflow\n");
            return -EINVAL;
        }
        // The priority bit goes to the first output alone. With ids [7, 9] and priority true,
        // output 7 gets the bit, output 9 gets 0, both get the same type, and OutputNum becomes 2.
        const uint8_t bits = Actions->OutputArray[0].Bits;
        for (size_t i = 0; i < n; i++) {
            Actions->OutputArray[i].Id =
                static_cast<uint32_t>(json_object_get_int64(json_object_array_get_idx(ids, i)));
            Actions->OutputArray[i].Type = static_cast<uint8_t>(type);
            Actions->OutputArray[i].Bits = i == 0 ? bits : 0;
        }
        Actions->OutputNum = static_cast<uint8_t>(n);
    }
    return 0;
}

// Reads a whole rule from JSON in a fixed order: zone, id, preid, dualflag, match, actions. All
// six are required, and the first one missing or of the wrong type ends the call. Values already
// read stay in the record, which is why the caller discards it on error.
QN_ERR_T _QN_PolicyJsonToStruct(json_object *Obj, QN_CONF_RULE *Rule)
{
    int64_t zone = 0, id = 0, preid = 0;
    bool dual = false;
    QN_ERR_T ret;
    if ((ret = JsonInt(Obj, "zone", &zone)) != 0)
        return ret;
    // The record holds the zone in 8 bits. A zone of 256 would turn into 0 in the cast and a
    // negative one into some other valid zone, so both are refused.
    if (zone < 0 || zone > 255) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not found %s key in json\n", "zone");
        return -EINVAL;
    }
    Rule->Zone = static_cast<uint8_t>(zone);
    if ((ret = JsonInt(Obj, "id", &id)) != 0)
        return ret;
    Rule->Id = static_cast<uint32_t>(id);
    if ((ret = JsonInt(Obj, "preid", &preid)) != 0)
        return ret;
    Rule->PreId = static_cast<uint32_t>(preid);
    if ((ret = JsonBool(Obj, "dualflag", &dual)) != 0)
        return ret;
    if (dual)
        Rule->Flags |= QN_CONF_RULE_DUAL;
    json_object *match = nullptr, *actions = nullptr;
    if (!json_object_object_get_ex(Obj, "match", &match) || !json_object_is_type(match, json_type_object))
        return -EINVAL;
    if ((ret = _QN_JsonToConfRuleMatch(match, &Rule->Match)) != 0)
        return ret;
    if (!json_object_object_get_ex(Obj, "actions", &actions) || !json_object_is_type(actions, json_type_object))
        return -EINVAL;
    return _QN_JsonToConfRuleAction(actions, &Rule->Actions);
}

// Converts one JSON rule and installs it in the policy table. The object stays with the caller and
// is not released here. A null object is reported as -EINVAL along the same path as a failed
// conversion.
QN_ERR_T QN_RuleConfigAddByJsonObj(json_object *Obj)
{
    RuleBuf buf;
    if (buf.Rule == nullptr)
        return -ENOMEM;
    QN_ERR_T ret = Obj != nullptr ? _QN_PolicyJsonToStruct(Obj, buf.Rule) : -EINVAL;
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "_QN_PolicyJsonToStruct failed, ret = %d.\n", ret);
        return ret;
    }
    buf.Rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    buf.Rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    ret = QN_RtcRuleConfAdd(buf.Rule, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, FALSE);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "QN_RtcRuleConfAdd failed, ret = %d.\n", ret);
    return ret;
}

void QN_PolicyRuleServicesRegister(void)
{
    // Other code reaches these functions through the hook table instead of calling them directly,
    // so this registration has to run before the hooks are expected to work.
    g_AgentCoreHooks.DelLanToLocalDefaultPolicy = QN_DelLanToLocalDefaultPolicy;
    g_AgentCoreHooks.AddAccessunitByPassPolicy = QN_AddAccessunitByPassPolicy;
    g_AgentCoreHooks.PolicyStateNotify = QN_PolicyStateNotify;
}

// ---- the comm-server rule ----

namespace {

// Guards the rule, its output list and the built flag below. It is not recursive: a function that
// takes it must not be called while it is held, and the helpers that expect it to be held must not
// lock it again.
std::mutex s_CommuServerRuleLock;
// CurOutput is null or points to an entry of the list, and OutputNum is the number of entries;
// code that adds or frees entries has to keep both in step. The list head starts out linked to
// itself, so freeing or walking the list works before the first init.
QN_COMMU_SERVER_RULE s_CommuServerRule = {0, nullptr, QN_LIST_HEAD_INIT(s_CommuServerRule.OutputIdHead), 0};
// TRUE once a build from the WAN list went through completely. Until then dumping, updating and
// releasing do nothing.
BOOL s_IsCommuServerRuleInited = FALSE;

constexpr uint8_t kWanOrch = 0x10U;     // TypeBits bit 4
constexpr uint8_t kWanMinUsage = 0x80U; // TypeBits bit 7
constexpr uint8_t kWanBackup = 0x04U;   // Flags bit 2

// The lock is held.
void _QN_DumpCommuServerRuleAllOutput(void)
{
    if (!s_IsCommuServerRuleInited)
        return;
    // Building the text can run out of memory. The exception is caught here because a log line
    // must not make the operation that asked for it fail, and its callers have no handler.
    try {
        char head[160];
        snprintf(head, sizeof(head),
                 "CommuServer Rule Output { Output Number=%u; Current Output WanId=%u; Fail Connect Count=%u; Output "
                 "List=",
                 s_CommuServerRule.OutputNum,
                 s_CommuServerRule.CurOutput != nullptr ? s_CommuServerRule.CurOutput->WanId : 0U,
                 static_cast<unsigned>(QN_GetClientCommServerFailCount()));
        std::string text(head);
        QN_COMMU_SERVER_RULE_OUTPUT *o;
        QN_ListForEachEntry(o, &s_CommuServerRule.OutputIdHead, List)
        {
            // The longest entry takes 55 characters: 22 for the three labels, 10 for the id, 16
            // for the name, 5 for "false" and 2 at the end. With the terminator that fits in 64
            // bytes.
            char item[64];
            snprintf(item, sizeof(item), "{WanId=%u IfName=%.16s Valid=%s} ", o->WanId, o->IfName,
                     o->Valid ? "true" : "false");
            text += item;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", text.c_str());
    } catch (const std::bad_alloc &) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dump commu server rule output conf failed(%d:%s)\n", ENOMEM,
                     strerror(ENOMEM));
    }
}

// The lock is held.
QN_ERR_T InstallLocked(void)
{
    // CurOutput may be null when there is no usable output, so its WAN id can't be read in that
    // case; count and id are then both passed as 0, along with the port.
    QN_ERR_T ret = s_CommuServerRule.CurOutput == nullptr
                       ? _QN_SetCommuServerPolicy(0, s_CommuServerRule.DstPort, 0)
                       : _QN_SetCommuServerPolicy(s_CommuServerRule.OutputNum, s_CommuServerRule.DstPort,
                                                  s_CommuServerRule.CurOutput->WanId);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set commuServer policy failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

// A new output for the WAN, listed and made current; nullptr when memory is short. The lock is
// held.
QN_COMMU_SERVER_RULE_OUTPUT *AddOutputLocked(const QN_CONF_WAN *Wan)
{
    auto *o = static_cast<QN_COMMU_SERVER_RULE_OUTPUT *>(QN_AgentMemZeroAlloc(sizeof(QN_COMMU_SERVER_RULE_OUTPUT)));
    if (o == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for commu server rule output ID failed\n");
        return nullptr;
    }
    o->WanId = Wan->CommConf.WanId;
    QN_SafeStrCopy(o->IfName, sizeof(o->IfName), Wan->PhyIfName);
    o->Valid = TRUE;
    // WANs marked as backup or minimum usage go to the end and the others to the front, so the
    // preferred ones precede them. Adding WAN 1, then backup WAN 2, then WAN 3 gives the order 3,
    // 1, 2.
    if ((Wan->CommConf.TypeBits & kWanMinUsage) || (Wan->CommConf.Flags & kWanBackup))
        QN_ListAddTail(&o->List, &s_CommuServerRule.OutputIdHead);
    else
        QN_ListAdd(&o->List, &s_CommuServerRule.OutputIdHead);
    // Each call replaces the current output. A caller that wants to keep the earlier one has to
    // save it before the call and put it back afterwards.
    s_CommuServerRule.CurOutput = o;
    s_CommuServerRule.OutputNum++;
    return o;
}

// Also what a construction that did not complete left behind. The lock is held.
void FreeOutputsLocked(void)
{
    // The second pointer holds the next entry before the present one is freed. CurOutput and
    // OutputNum are not touched here, so the caller must reset both or CurOutput would point to
    // freed memory.
    QN_COMMU_SERVER_RULE_OUTPUT *o;
    QN_COMMU_SERVER_RULE_OUTPUT *n;
    QN_ListForEachEntrySafe(o, n, &s_CommuServerRule.OutputIdHead, List)
    {
        QN_ListDel(&o->List);
        QN_AgentMemFree(o);
    }
    QN_InitListHead(&s_CommuServerRule.OutputIdHead);
}

// The entry returned may be freed as soon as the lock is released, so it must be used while the
// lock is still held.
QN_COMMU_SERVER_RULE_OUTPUT *FindOutputLocked(uint32_t WanId)
{
    QN_COMMU_SERVER_RULE_OUTPUT *o;
    QN_ListForEachEntry(o, &s_CommuServerRule.OutputIdHead, List)
    {
        if (o->WanId == WanId)
            return o;
    }
    return nullptr;
}

} // namespace

QN_ERR_T _QN_SetCommuServerPolicy(uint8_t OutputCnt, uint16_t Port, uint32_t OutputId)
{
    (void)OutputCnt;
    (void)Port;
    (void)OutputId;
    return 0;
}

// Rebuilds the outputs from a list of WANs. The old state is cleared first, so a repeated init
// does not list a WAN twice, and a null list leaves an empty, unbuilt state with -ENOENT. The
// built flag is set last, after all outputs and the install succeeded.
QN_ERR_T _QN_InitCommuServerRuleFromWans(QN_LIST_HEAD *WanList)
{
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    FreeOutputsLocked();
    s_IsCommuServerRuleInited = FALSE;
    s_CommuServerRule.OutputNum = 0;
    s_CommuServerRule.CurOutput = nullptr;
    QN_ERR_T ret = 0;
    if (WanList == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't get wan conf\n");
        return -ENOENT;
    }
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, WanList)
    {
        // The cast from the link to its node is valid just as long as the link is the first member
        // of QN_RTCWanListNode.
        const QN_CONF_WAN *wan = &reinterpret_cast<QN_RTCWanListNode *>(pos)->WanConf;
        // Here a WAN without the bit is passed over and gets no output, which is not an error; a
        // list with none of them still builds successfully.
        if (!(wan->CommConf.TypeBits & kWanOrch))
            continue;
        if (AddOutputLocked(wan) == nullptr) {
            ret = -ENOMEM;
            break;
        }
    }
    if (ret == 0)
        ret = InstallLocked();
    if (ret == 0)
        s_IsCommuServerRuleInited = TRUE;
    _QN_DumpCommuServerRuleAllOutput();
    return ret;
}

// Gets the WAN list, builds from it and gives it back. The release is correct after the build
// because the outputs hold copies of the id and the interface name, not pointers into the list.
QN_ERR_T _QN_InitCommuServerRule(void)
{
    QN_LIST_HEAD *wans = QN_RtcNetioWanGetAll(nullptr);
    QN_ERR_T ret = _QN_InitCommuServerRuleFromWans(wans);
    if (wans != nullptr)
        QN_RtcNetioNodeListRelease(wans);
    return ret;
}

int QN_CommuServerInit(void)
{
    QN_ERR_T ret = _QN_InitCommuServerRule();
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to init commu server rule, ret = %d\n", ret);
    return ret;
}

// Takes over the comm server's current port, marks all outputs valid again and repeats the
// install. The result is not returned; InstallLocked logs its own failure.
void QN_RevalidateCommuServerRule(void)
{
    QN_BASE_CONF_CSVR csvr;
    memset(&csvr, 0, sizeof(csvr));
    // The configuration is read into a local copy before the lock is taken, so that call does not
    // run with the lock held.
    QN_AgentCsvrGetCsvrConf(&csvr);
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    s_CommuServerRule.DstPort = csvr.CsvrPort;
    QN_COMMU_SERVER_RULE_OUTPUT *o;
    QN_ListForEachEntry(o, &s_CommuServerRule.OutputIdHead, List)
    {
        o->Valid = TRUE;
    }
    InstallLocked();
}

// Deletes the comm-server rule and then forgets its outputs. When the delete fails the list and
// the flag stay as they were, so the call can be repeated. Before a completed init there is
// nothing to do and it returns 0.
QN_ERR_T QN_ReleaseCommuServerRule(void)
{
    if (!s_IsCommuServerRuleInited)
        return 0;
    QN_ERR_T ret = QN_RtcRuleConfDel(QN_POLICY_TBL_ZONE_ID_SERVICE, QN_POLICY_TBL_ZONE2_RULE_ID_COMM_SVR, 0,
                                     QN_IMC_OP_TYPE_RULE_POLICY_DELETE, TRUE);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcRuleConfDel failed: %s\n", strerror(-ret));
        return ret;
    }
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    FreeOutputsLocked();
    s_CommuServerRule.OutputNum = 0;
    s_CommuServerRule.CurOutput = nullptr;
    s_IsCommuServerRuleInited = FALSE;
    return ret;
}

void QN_CommuServerExit(void)
{
    QN_ERR_T ret = QN_ReleaseCommuServerRule();
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Release commuserver fule failed, ret = %d\n", ret);
}

// Adds a WAN as an output. A known WAN with the same interface name is left alone with 0, one
// whose name changed is handed to the update, and a new one is listed. The WAN's data is read
// before the lock is taken, and a WAN that can't be read ends the call with that error.
QN_ERR_T QN_AddCommuServerRuleOutput(uint32_t WanId)
{
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    QN_ERR_T ret = QN_RtcNetioWanGetById(static_cast<uint8_t>(WanId), &wan);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't get wan by id %u(%d:%s)\n", WanId, -ret, strerror(-ret));
        return ret;
    }
    std::unique_lock<std::mutex> lock(s_CommuServerRuleLock);
    QN_COMMU_SERVER_RULE_OUTPUT *o = FindOutputLocked(WanId);
    if (o != nullptr) {
        if (strncasecmp(o->IfName, wan.PhyIfName, QN_CONF_IF_NAME_LEN) == 0)
            return 0;
        // The update takes the same lock, so calling it with the lock held would block this thread
        // on itself. The entry found above must not be used after this point.
        lock.unlock();
        ret = QN_UpdateCommuServerRuleOutput(WanId);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Update commserver rule failed\n");
        return ret;
    }
    // Both values are saved before the addition because AddOutputLocked overwrites CurOutput. On
    // the second WAN this keeps the first one current.
    const bool hadCurrent = s_CommuServerRule.CurOutput != nullptr;
    QN_COMMU_SERVER_RULE_OUTPUT *cur = s_CommuServerRule.CurOutput;
    if (AddOutputLocked(&wan) == nullptr) {
        ret = -ENOMEM;
    } else if (hadCurrent) {
        // Only an output added while there is none becomes current.
        s_CommuServerRule.CurOutput = cur;
    } else if (QN_GetAgentStatus() == QN_AGENT_STATUS_RUNNING) {
        // The first output after a time with none can carry a connection again, so a running agent
        // is sent to the reconnecting state. In any other status it is left as it is.
        QN_SetAgentStatus(QN_AGENT_STATUS_RECONNECTING);
    }
    _QN_DumpCommuServerRuleAllOutput();
    return ret;
}

// Refreshes a listed output from the WAN's present configuration. It returns 0 on every path: an
// unbuilt rule, an unreadable WAN, one without the 0x10 bit or one not listed means there is
// nothing to refresh. The lock is taken inside, so the caller must not hold it.
QN_ERR_T QN_UpdateCommuServerRuleOutput(uint32_t WanId)
{
    if (!s_IsCommuServerRuleInited)
        return 0;
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    if (QN_RtcNetioWanGetById(static_cast<uint8_t>(WanId), &wan) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get wan by id %u failed\n", WanId);
        return 0;
    }
    if (!(wan.CommConf.TypeBits & kWanOrch))
        return 0;
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    QN_COMMU_SERVER_RULE_OUTPUT *o = FindOutputLocked(WanId);
    if (o != nullptr) {
        o->Valid = TRUE;
        QN_SafeStrCopy(o->IfName, sizeof(o->IfName), wan.PhyIfName);
    }
    if (s_CommuServerRule.CurOutput == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Current output pointer is null, maybe no wan in output list\n");
    } else {
        QN_CONF_WAN cur;
        // Only the return code is used, to warn when the current output's WAN can no longer be
        // read. The record it fills is not looked at.
        const int rc = QN_RtcNetioWanGetById(static_cast<uint8_t>(s_CommuServerRule.CurOutput->WanId), &cur);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get wan by id %u failed %d\n", s_CommuServerRule.CurOutput->WanId, rc);
    }
    _QN_DumpCommuServerRuleAllOutput();
    return 0;
}

// Removes a WAN's output; an unknown WAN is no error. When the current output goes, none of the
// remaining ones takes its place here, and the next one added becomes current because CurOutput is
// then null.
QN_ERR_T QN_DelCommuServerRuleOutput(uint32_t WanId)
{
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    QN_COMMU_SERVER_RULE_OUTPUT *o = FindOutputLocked(WanId);
    if (o != nullptr) {
        // No output stays current after it is freed.
        if (s_CommuServerRule.CurOutput == o)
            s_CommuServerRule.CurOutput = nullptr;
        // The entry is unlinked before it is freed, since its links are part of the same memory,
        // and the count goes down with it.
        QN_ListDel(&o->List);
        QN_AgentMemFree(o);
        s_CommuServerRule.OutputNum--;
    }
    _QN_DumpCommuServerRuleAllOutput();
    return 0;
}

QN_ERR_T QN_SwitchCommuServerRuleOutput(void)
{
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    _QN_DumpCommuServerRuleAllOutput();
    return 0;
}

// No output at all also counts as single: counts 0 and 1 give TRUE, 2 and more give FALSE.
BOOL QN_IsCommuServerRuleSingleOutput(void)
{
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    return s_CommuServerRule.OutputNum < 2 ? TRUE : FALSE;
}

// Gives 0 when the list is empty and the current WAN's id when there is one. When outputs exist
// but none is current, the target is not written, so the caller must set it beforehand.
void QN_GetCurrentCommuServerRuleOutputId(uint32_t *WanId)
{
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    if (s_CommuServerRule.OutputNum == 0)
        *WanId = 0;
    else if (s_CommuServerRule.CurOutput != nullptr)
        *WanId = s_CommuServerRule.CurOutput->WanId;
}

void QN_SetCurrentCommuServerSrcIp(void)
{
    uint32_t wanId = 0;
    QN_GetCurrentCommuServerRuleOutputId(&wanId);
}

// Copies the rule and up to Max outputs under one lock, so the two belong to the same moment.
// Rule's OutputNum can be larger than Max, and the caller must not read more entries than were
// copied. The pointers in the copies still refer to the live list, so only the plain values may be
// used afterwards. The return value tells whether the rule was fully built.
BOOL _QN_CommuServerRuleSnapshot(QN_COMMU_SERVER_RULE *Rule, QN_COMMU_SERVER_RULE_OUTPUT *Outputs, uint32_t Max)
{
    std::lock_guard<std::mutex> lock(s_CommuServerRuleLock);
    *Rule = s_CommuServerRule;
    uint32_t i = 0;
    QN_COMMU_SERVER_RULE_OUTPUT *o;
    QN_ListForEachEntry(o, &s_CommuServerRule.OutputIdHead, List)
    {
        if (i < Max)
            Outputs[i++] = *o;
    }
    return s_IsCommuServerRuleInited;
}
