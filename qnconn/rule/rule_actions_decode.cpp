// Decoding of a rule record's actions part into the rule's actions, their release after a grace
// period, and the action extensions (carried, never resolved: no attack-zone table exists).
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/qn_mem.h"

#define QN_LOG_PREFIX_RULE_ACTIONS "<%s:%s:rule_actions>%s[%s:%d] "
#define QN_RULE_ACTIONS_LOG(Level, Format, ...)                                                                        \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_RULE_ACTIONS, Format, ##__VA_ARGS__)

namespace {

bool AddrSet(const QN_INET_ADDR &A, uint8_t Family)
{
    if (Family == 0)
        return A.Ip != 0;
    return !QN_Ipv6AddrZero(&A.In6);
}

// The counted entries of the record's NAT list, in record order; none when nothing counts.
int DecodeNat(const QN_CONF_RULE_ACTION_NAT &N, QN_RULE_NAT_ADDRS **Out)
{
    *Out = nullptr;
    const uint8_t family = N.IpType;
    if (N.IpNum == 0 || family > 1)
        return 0;
    const uint8_t num = N.IpNum > QN_CONF_RULE_LIST_MAX ? QN_CONF_RULE_LIST_MAX : N.IpNum;
    QN_RULE_NAT_ADDR entries[QN_CONF_RULE_LIST_MAX];
    uint8_t count = 0;
    for (uint8_t i = 0; i < num; i++) {
        QN_RULE_NAT_ADDR e;
        memset(&e, 0, sizeof(e));
        switch (N.NatIpMode) {
        case QN_CONF_RULE_NAT_IP_MODE_SINGLE:
            if (family == 0)
                e.Addr.Ip = N.Ip[i];
            else
                e.Addr.In6 = N.Ip6[i];
            if (!AddrSet(e.Addr, family))
                continue;
            if (family == 0)
                e.Addr.Ip = htonl(e.Addr.Ip);
            break;
        case QN_CONF_RULE_NAT_IP_MODE_MASK: {
            const QN_CONF_IP_MASK &m = N.IpMask[i];
            QN_INET_ADDR raw;
            memset(&raw, 0, sizeof(raw));
            if (family == 0)
                raw.Ip = m.Ip;
            else
                raw.In6 = m.Ip6;
            if (!AddrSet(raw, family) && m.Mask == 0)
                continue;
            // A prefix longer than its family is refused: it would be taken as a table index.
            const uint8_t max = family == 0 ? 32 : 128;
            if (m.Mask > max) {
                QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode failed (invalid nat ip mask): %u.", m.Mask);
                return -EINVAL;
            }
            e.Prefix = m.Mask;
            if (family == 0)
                QN_Ipv4AddrPrefix(&e.Addr.Ip, htonl(raw.Ip), e.Prefix);
            else
                QN_Ipv6AddrPrefix(&e.Addr.In6, &raw.In6, e.Prefix);
            break;
        }
        case QN_CONF_RULE_NAT_IP_MODE_RANGE: {
            const QN_CONF_IP_RANGE &r = N.IpRange[i];
            if (!AddrSet(r.LowerIp, family) && !AddrSet(r.UpperIp, family))
                continue;
            e.Addr = r.LowerIp;
            e.Upper = r.UpperIp;
            if (family == 0) {
                e.Addr.Ip = htonl(r.LowerIp.Ip);
                e.Upper.Ip = htonl(r.UpperIp.Ip);
            }
            break;
        }
        default:
            continue;
        }
        entries[count++] = e;
    }
    if (count == 0)
        return 0;
    QN_RULE_NAT_ADDRS *a = static_cast<QN_RULE_NAT_ADDRS *>(
        QN_MemZeroAlloc_NoTrace(QN_GetRuleMemModId(), sizeof(QN_RULE_NAT_ADDRS) + count * sizeof(QN_RULE_NAT_ADDR), 0));
    if (a == nullptr) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "Rule actions decode failed (no memory for nat addresses).");
        return -ENOMEM;
    }
    a->NatIpMode = N.NatIpMode;
    a->Num = count;
    a->Family = family;
    memcpy(a->Entry, entries, count * sizeof(QN_RULE_NAT_ADDR));
    *Out = a;
    return 0;
}

uint32_t RateLimitIndex(uint32_t CustomerId, uint32_t *Id, bool Inbound)
{
    if (*Id == 0)
        return 0;
    uint32_t index = 0;
    if (QN_RateLimitMemIndexGet(CustomerId, *Id, &index) != 0) {
        if (Inbound)
            QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode warning (invalid inbound ratelimit id): %u.",
                                *Id);
        else
            QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode warning (invalid outbound ratelimit id): %u.",
                                *Id);
        *Id = 0;
        return 0;
    }
    return index;
}

void _QN_RuleActionsFreeCallback(QN_RCU_HEAD *Head)
{
    QN_RuleActionsFree(
        reinterpret_cast<QN_RULE_ACTIONS *>(reinterpret_cast<uint8_t *>(Head) - offsetof(QN_RULE_ACTIONS, Rcu)));
}

} // namespace

int QN_RuleActionsDecode(uint32_t CustomerId, QN_CONF_RULE_ACTIONS *Conf, QN_RULE_ACTIONS **Actions, int *HasContinue)
{
    *Actions = nullptr;
    uint32_t n = Conf->OutputNum;
    if (n > QN_CONF_RULE_LIST_MAX) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode warning (output number is more than %u): %u.",
                            QN_CONF_RULE_LIST_MAX, n);
        n = QN_CONF_RULE_LIST_MAX;
    }
    uint8_t strategy = Conf->OutputStrategy;
    if (strategy > QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode warning (invalid output strategy): %u.", strategy);
        strategy = QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_FAILOVER;
    }
    const bool snat = (Conf->Flags & QN_CONF_RULE_ACTION_SNAT) != 0,
               dnat = (Conf->Flags & QN_CONF_RULE_ACTION_DNAT) != 0;
    if (snat && dnat) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode failed (snatflag and dnatflag are both set).");
        return -EINVAL;
    }
    if ((snat || dnat) && (n == 0 || (n == 1 && Conf->OutputArray[0].Type == QN_CONF_DP_IF_TYPE_NORMAL))) {
        // A NAT rule without a real output goes on to the next table.
        memset(&Conf->OutputArray[0], 0, sizeof(Conf->OutputArray[0]));
        Conf->OutputArray[0].Type = QN_CONF_DP_IF_TYPE_CONTINUE;
        Conf->OutputNum = 1;
        n = 1;
    }
    if (n == 0) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "Rule actions decode failed (no output).");
        return -EINVAL;
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t t = Conf->OutputArray[i].Type;
        const bool valid = t <= QN_CONF_DP_IF_TYPE_LOCAL || t == QN_CONF_DP_IF_TYPE_CONTINUE ||
                           t == QN_CONF_DP_IF_TYPE_DROP || t == QN_DP_IF_TYPE_PHY;
        if (!valid) {
            QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions decode failed (invalid output type): %u.", t);
            return -EINVAL;
        }
    }
    QN_RULE_ACTIONS *a = new (std::nothrow) QN_RULE_ACTIONS();
    if (a == nullptr) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "Rule actions decode failed (no memory for rule actions).");
        return -ENOMEM;
    }
    a->Flags = Conf->Flags;
    a->Flags2 = static_cast<uint8_t>(
        ((Conf->MoreFlags & QN_CONF_RULE_ACTION_RESUBMIT) ? QN_RULE_ACTIONS_F2_RESUBMIT : 0) |
        ((Conf->MoreFlags & QN_CONF_RULE_ACTION_REV_OUT_FORCE) ? QN_RULE_ACTIONS_F2_REV_OUT_FORCE : 0));
    a->InboundRateLimitId = Conf->InboundRateLimitId;
    a->InboundRateLimitIdx = RateLimitIndex(CustomerId, &a->InboundRateLimitId, true);
    a->OutboundRateLimitId = Conf->OutboundRateLimitId;
    a->OutboundRateLimitIdx = RateLimitIndex(CustomerId, &a->OutboundRateLimitId, false);
    if (snat || dnat) {
        const QN_CONF_RULE_ACTION_NAT &nat = Conf->NatInfo;
        a->NatMode = nat.NatMode;
        QN_RULE_NAT_ADDRS *addrs = nullptr;
        int rc = DecodeNat(nat, &addrs);
        if (rc < 0) {
            delete a;
            return rc;
        }
        QN_RcuAssignPointer(a->NatAddrs, addrs);
        if (snat) {
            uint16_t lo = nat.PortRange.Min, hi = nat.PortRange.Max;
            if (hi < lo) {
                QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN,
                                    "Rule actions decode warning (invalid snat port range): %u - %u.", lo, hi);
                std::swap(lo, hi);
            }
            a->NatPortLow = lo;
            a->NatPortHigh = hi;
        } else {
            a->NatPortLow = nat.Port;
        }
    }
    if (Conf->Flags & QN_CONF_RULE_ACTION_SET_DSCP)
        a->SetDscpValue = Conf->SetDscpValue;
    if (Conf->Flags & QN_CONF_RULE_ACTION_SET_REG)
        a->SetRegValue = Conf->SetRegValue;
    if (Conf->Flags & QN_CONF_RULE_ACTION_SET_VPN)
        a->SetVpnId = Conf->SetVpnId;
    if (Conf->Flags & QN_CONF_RULE_ACTION_SET_POLICY)
        a->SetPolicyId = Conf->SetPolicyId;
    a->OutputNum = static_cast<uint8_t>(n);
    // Load sharing takes the module's default algorithm: by remaining bandwidth.
    a->Strategy = strategy;
    for (uint32_t i = 0; i < n; i++) {
        const QN_CONF_RULE_ACTION_OUTPUT &o = Conf->OutputArray[i];
        QN_RULE_ACTION_OUTPUT &d = a->Output[i];
        d.Type = o.Type;
        const bool bare = o.Type == QN_CONF_DP_IF_TYPE_NORMAL || o.Type == QN_CONF_DP_IF_TYPE_LOCAL ||
                          o.Type == QN_CONF_DP_IF_TYPE_CONTINUE || o.Type == QN_CONF_DP_IF_TYPE_DROP;
        d.Id = bare ? 0 : o.Id;
        d.Flags = bare ? 0 : (o.Bits & QN_CONF_RULE_OUTPUT_PRIORITY);
        if (o.Type == QN_CONF_DP_IF_TYPE_CONTINUE)
            *HasContinue = 1;
    }
    int rc = QN_RuleActionsExtDecode(Conf->ExtensionArray, &a->Ext);
    if (rc != 0) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_WARN, "Rule actions ext decode failed, err: %d.", rc);
        if (rc < 0) {
            QN_RuleActionsFree(a);
            return rc;
        }
    }
    *Actions = a;
    return 0;
}

void QN_RuleActionsFree(QN_RULE_ACTIONS *Actions)
{
    if (Actions == nullptr)
        return;
    QN_RuleMemFree(Actions->NatAddrs);
    delete Actions;
}

void QN_RuleActionsFree_RCU(QN_RULE_ACTIONS *Actions)
{
    if (Actions != nullptr)
        QN_CallRcu(&Actions->Rcu, _QN_RuleActionsFreeCallback);
}

int QN_RuleActionsHasRateLimit_RCU(const QN_RULE_ACTIONS *Actions)
{
    return Actions != nullptr && (Actions->InboundRateLimitId != 0 || Actions->OutboundRateLimitId != 0) ? 1 : 0;
}

int QN_RuleActionsExtDecode(const QN_CONF_RULE_ACTION_EXT *Conf, QN_RULE_ACTIONS_EXT *Ext)
{
    memset(Ext, 0, sizeof(*Ext));
    const QN_CONF_RULE_ACTION_EXT &atk = Conf[QN_CONF_RULE_ACTION_EXT_TYPE_ATK_ZONE];
    if (atk.Avail) {
        // At most the field's length less its end, never half a character of the zone's name.
        const size_t len = QN_Utf8CutLen(atk.IdStr, strnlen(atk.IdStr, QN_RULE_ACTIONS_EXT_NAME_LEN - 1));
        memcpy(Ext->AtkZoneName, atk.IdStr, len);
        Ext->AtkZoneName[len] = '\0';
        QN_RcuReadGuard g;
        Ext->AtkZone = nullptr;
        Ext->AtkZoneState = 0;
    }
    const QN_CONF_RULE_ACTION_EXT &app = Conf[QN_CONF_RULE_ACTION_EXT_TYPE_APP_PROFILE];
    Ext->AppProfileId = app.Avail ? static_cast<int32_t>(app.Id) : -1;
    return 0;
}

int QN_RuleIsExtUnavail(const QN_RULE_ACTIONS_EXT *Ext, int *Unavail)
{
    *Unavail = Ext->AtkZone == nullptr ? 1 : 0;
    return 0;
}

int QN_RuleActionsExtUpdateAtk(QN_RULE_ACTIONS_EXT *Ext)
{
    QN_RcuReadGuard g;
    Ext->AtkZone = nullptr;
    if (Ext->AtkZoneName[0] != '\0')
        Ext->AtkZoneState = 0;
    return 0;
}

int QN_RuleActionsExtPrintf(char *Buf, int Size, const QN_RULE_ACTIONS_EXT *Ext)
{
    if (Ext->AtkZoneName[0] == '\0' && Ext->AppProfileId == -1)
        return 0;
    int n = snprintf(Buf, static_cast<size_t>(Size), "ext=<");
    if (n < 0 || n >= Size)
        return Size;
    if (n > 0 && Buf[n - 1] == ' ')
        Buf[--n] = '\0';
    int m = snprintf(Buf + n, static_cast<size_t>(Size - n), "> ");
    if (m < 0 || n + m >= Size)
        return Size;
    return n + m;
}

// The action extensions have no treatment in this system: a packet always goes on.
int QN_DoRuleOffloadActionsExt(const QN_RULE_ACTIONS *Actions, QN_OPAQUE_PACKET *Packet)
{
    (void)Actions;
    (void)Packet;
    return 1;
}

int QN_DoRuleActionsExt(void)
{
    return 1;
}
