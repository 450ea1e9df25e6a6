#include "librtc/rtc_recovery.h"

#include <errno.h>
#include <string.h>

#include <functional>
#include <memory>

#include "librtc/agent_log.h"
#include "librtc/rtc_link.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_rule.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

// Sends each node's record (right after its list link) in list order; Send returns the
// result to keep and whether to go on.
int Replay(QN_PersistentConfList *List, const std::function<int(const void *Record, bool *GoOn)> &Send)
{
    int rc = 0;
    if (List != nullptr && List->Count != 0) {
        for (QN_LIST_HEAD *p = List->Head.next; p != &List->Head; p = p->next) {
            bool goOn = true;
            rc = Send(p + 1, &goOn);
            if (!goOn)
                break;
        }
    }
    QN_SqliteConfListRelease(List);
    return rc;
}

// One stored rule table, sent with the table's insert: a refused rule is logged and the next one
// sent; the table's result is that of its last rule.
int _QN_RtcRulePersistentConfRecoveryBase(QN_RULE_CONF_LIST_GET GetTable, QN_SQL_CONF_TBL RuleTable,
                                          uint16_t RuleOpType)
{
    return Replay(GetTable(RuleTable), [RuleTable, RuleOpType](const void *Rec, bool *) {
        QN_CONF_RULE *rule = static_cast<QN_CONF_RULE *>(const_cast<void *>(Rec));
        // Address translations stored without a zone belong to zone 1, unless agent-local.
        if ((RuleTable == QN_SQL_CONF_SNAT || RuleTable == QN_SQL_CONF_DNAT) && rule->Zone == 0 &&
            (rule->Id & QN_CONF_RULE_LOCAL_ID) == 0)
            rule->Zone = 1;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "RuleConfList(table:%d zone:%d, id: %d, preid: %d)\n", RuleTable, rule->Zone,
                     static_cast<int>(rule->Id), static_cast<int>(rule->PreId));
        int rc = QN_RtcRuleConfAdd(rule, RuleOpType, FALSE);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcRuleConfAdd(zone:%d, id: %d, table: %d) failed(%d):%s\n", rule->Zone,
                         static_cast<int>(rule->Id), RuleTable, -rc, strerror(-rc));
        return rc;
    });
}

bool Ipv6IsZero(const QN_IN6_ADDR &A)
{
    static const uint8_t zero[16] = {};
    return memcmp(&A, zero, sizeof(zero)) == 0;
}

// Gives the WAN's interface its stored master addresses when the datapath knows it without any.
int _QN_RtcWanRecoverIpConf(const QN_CONF_WAN *Wan)
{
    struct Free {
        void operator()(QN_CONF_IF *P) const { QN_LibrtcMemFree(P); }
    };
    std::unique_ptr<QN_CONF_IF, Free> ifConf(static_cast<QN_CONF_IF *>(QN_LibrtcMemAlloc(sizeof(QN_CONF_IF))));
    if (ifConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ifConf malloc error\n");
        return -ENOMEM;
    }
    memset(ifConf.get(), 0, sizeof(QN_CONF_IF));
    char name[QN_CONF_IF_NAME_LEN + 1] = {};
    memcpy(name, Wan->PhyIfName, QN_CONF_IF_NAME_LEN);
    if (QN_RtcNetioInterfaceGet(name, ifConf.get()) >= 0 &&
        (ifConf->CommConf.IpMulti.IpCnt != 0 || ifConf->CommConf.Ip6Multi.IpCnt != 0))
        return 0;
    memset(ifConf.get(), 0, sizeof(QN_CONF_IF));
    const QN_CONF_WAN_COMMON &w = Wan->CommConf;
    bool filled = false;
    if (w.MasterIp != 0) {
        ifConf->CommConf.IpMulti.IpCnt = 1;
        ifConf->CommConf.IpMulti.Ip[0] = w.MasterIp;
        ifConf->CommConf.IpMulti.Mask[0] = w.MasterIpMask;
        filled = true;
    }
    if (!Ipv6IsZero(w.MasterIp6)) {
        ifConf->CommConf.Ip6Multi.IpCnt = 1;
        ifConf->CommConf.Ip6Multi.Ip[0] = w.MasterIp6;
        ifConf->CommConf.Ip6Multi.Mask[0] = w.MasterIp6Mask;
        filled = true;
    }
    if (!filled)
        return 0;
    if (strlen(name) >= QN_CONF_IF_NAME_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the name of the interface %s is too long\n", name);
        return -EOVERFLOW;
    }
    memcpy(ifConf->CommConf.IfName, name, strlen(name) + 1);
    QN_ConfIfSetType(ifConf.get(), QN_CONF_IF_TYPE_PYHSICAL);
    int rc = QN_RtcNetioInterfaceAdd(ifConf.get());
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set pop if-tbl for %s failed, ret = %d.\n", name, rc);
    return rc;
}

} // namespace

int QN_RtcConnLinkPersistentConfRecovery(void)
{
    return Replay(QN_RtcConnLinkGetAllPersistentconf(), [](const void *Rec, bool *GoOn) {
        int rc = QN_RtcConnLinkAdd(static_cast<const QN_CONF_LINK *>(Rec), FALSE);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcConnLinkAdd failed(%d):%s\n", -rc, strerror(-rc));
            *GoOn = false;
        }
        return rc;
    });
}

int QN_RtcConnLinkIpPersistentConfRecovery(void)
{
    return Replay(QN_RtcConnLinkIpGetAllPersistentconf(), [](const void *Rec, bool *GoOn) {
        int rc = QN_RtcConnLinkIpAdd(static_cast<const QN_CONF_LINK_IP_ENTRY *>(Rec), FALSE);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcConnLinkIpAdd failed(%d):%s\n", -rc, strerror(-rc));
            *GoOn = false;
        }
        return rc;
    });
}

int QN_RtcShaperPersistentConfRecovery(void)
{
    return Replay(QN_RtcShaperGetAllPersistentconf(), [](const void *Rec, bool *GoOn) {
        int rc = QN_ImcConfSet(QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_ADD, Rec, QN_CONF_SHAPER_LEN);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcShaperAdd failed(%d):%s\n", -rc, strerror(-rc));
            *GoOn = false;
        }
        return rc;
    });
}

int QN_RtcRateLimitPersistentConfRecovery(void)
{
    return Replay(QN_RtcRateLimitGetAllPersistentconf(), [](const void *Rec, bool *GoOn) {
        int rc = QN_ImcConfSet(QN_IMC_MOD_RATELIMIT, QN_IMC_RATELIMIT_OP_ADD, Rec, QN_CONF_RATELIMIT_LEN);
        if (rc == -QN_ERR_RATELIMIT_EXIST) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "ratelimit is exist, no need to add\n");
            return 0;
        }
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "ratelimit failed(%d):%s\n", -rc, strerror(-rc));
            *GoOn = false;
        }
        return rc;
    });
}

int QN_RtcDupConnConfListReplay(QN_PersistentConfList *List)
{
    // A group node: the member count (u64), then that many connection records.
    return Replay(List, [](const void *Rec, bool *) {
        uint64_t count = 0;
        memcpy(&count, Rec, sizeof(count));
        const QN_CONF_CONN *members =
            reinterpret_cast<const QN_CONF_CONN *>(static_cast<const uint8_t *>(Rec) + sizeof(count));
        if (count == 0 || count > QN_RTC_DUPCONN_MEMBER_MAX)
            return 0;
        // A group goes only when every member's WAN can carry connections.
        for (uint64_t i = 0; i < count; i++)
            if (!QN_RtcNetioWanIsValidForConnection(members[i].WanId))
                return 0;
        int rc = QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_ADD_DUPCONN, members,
                               static_cast<size_t>(count) * sizeof(QN_CONF_CONN));
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcDupConnAdd failed(%d):%s\n", -rc, strerror(-rc));
        return 0;
    });
}

int QN_RtcDupConnPersistentConfRecovery(void)
{
    return QN_RtcDupConnConfListReplay(QN_RtcDupConnGetAllPersistentconf());
}

int QN_RtcWanSubIfConfListReplay(QN_PersistentConfList *List)
{
    return Replay(List, [](const void *Rec, bool *GoOn) {
        int rc = QN_RtcNetioWanSubIfAdd(static_cast<const QN_CONF_WAN_SUBIF *>(Rec));
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "wan subif recover failed(%d):%s\n", -rc, strerror(-rc));
            *GoOn = false;
        }
        return rc;
    });
}

int QN_RtcWanSubIfPersistentConfRecovery(void)
{
    return QN_RtcWanSubIfConfListReplay(QN_RtcWanSubIfGetAllPersistentconf());
}

int QN_RtcWanConfListReplay(QN_PersistentConfList *List)
{
    return Replay(List, [](const void *Rec, bool *GoOn) {
        // The node's own copy: the add may fill in what the datapath answers.
        QN_CONF_WAN wan;
        memcpy(&wan, Rec, sizeof(wan));
        if (wan.CommConf.MasterIp != 0 || !Ipv6IsZero(wan.CommConf.MasterIp6)) {
            int ipRc = _QN_RtcWanRecoverIpConf(&wan);
            if (ipRc < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to recover ip addr for %.*s, ret = %d\n", QN_CONF_IF_NAME_LEN,
                             wan.PhyIfName, ipRc);
        }
        int rc = QN_RtcNetioWanAdd(&wan, FALSE);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "wan add failed(%d):%s\n", -rc, strerror(-rc));
            *GoOn = false;
        }
        return rc;
    });
}

int QN_RtcPopWanPersistentConfRecovery(void)
{
    return QN_RtcWanConfListReplay(QN_RtcWanGetAllPersistentconf());
}

int QN_RtcRuleConfReplayAll(QN_RULE_CONF_LIST_GET GetTable)
{
    static const struct {
        QN_SQL_CONF_TBL Table;
        uint16_t Op;
    } order[] = {
        {QN_SQL_CONF_POLICY, QN_IMC_OP_TYPE_RULE_POLICY_INSERT},
        {QN_SQL_CONF_SNAT, QN_IMC_OP_TYPE_RULE_SNAT_INSERT},
        {QN_SQL_CONF_DNAT, QN_IMC_OP_TYPE_RULE_DNAT_INSERT},
        {QN_SQL_CONF_DNS, QN_IMC_OP_TYPE_RULE_DNS_INSERT},
    };
    int rc = 0;
    for (const auto &t : order) {
        rc = _QN_RtcRulePersistentConfRecoveryBase(GetTable, t.Table, t.Op);
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "_QN_RtcRulePersistentConfRecoveryBase failed(%d):%s\n", -rc,
                         strerror(-rc));
            return rc;
        }
    }
    return rc;
}

int QN_RtcRulePersistentConfRecovery(void)
{
    return QN_RtcRuleConfReplayAll(QN_SqliteGetRuleConf);
}
