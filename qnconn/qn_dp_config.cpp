#include "qnconn/qn_dp_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_init.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

constexpr uint32_t kFlowBufSize = 2048;
constexpr int kRuleBufSize = 32768;

// The flow table as text: its header, then one line per dual flow. The whole-table mutex keeps
// two dumps from interleaving; packets keep flowing (they read under RCU). A reply that reaches
// the message limit keeps the whole lines before it.
void _QN_DpConfigReadAllFlows(QN_DISPATCH_DESC *Desc)
{
    QN_FlowTableAccessLock();
    QN_DUAL_FLOW_ENUM *e = QN_DualFlowEnumAlloc();
    if (e == nullptr) {
        QN_FlowTableAccessUnlock();
        return;
    }
    bool room = true;
    do {
        char *buf = QN_FlowBufMemPoolAlloc();
        if (buf == nullptr) {
            room = QN_DispatchPrintf(Desc, "No memory for flow buffer.\n") >= 0;
            continue;
        }
        const uint32_t cnt = QN_DualFlowEnumCnt(e);
        uint32_t n;
        if (cnt == 0) {
            n = QN_FlowTblInfoPrintf(buf, kFlowBufSize);
        } else {
            QN_RcuReadGuard g;
            n = QN_DualFlowPrintf(buf, kFlowBufSize, QN_DualFlowEnumCurrent(e), cnt);
        }
        if (n >= kFlowBufSize)
            room = QN_DispatchPrintf(Desc, "This Flow is too long.\n") >= 0;
        else
            room = QN_DispatchPrintf(Desc, "%s\n", buf) >= 0;
        QN_FlowBufMemPoolFree(buf);
    } while (room && QN_DualFlowEnumNext(e) > 0);
    // Stopped before the end: the dual flow it stands on must not keep pointing at it, or a
    // deletion there would move the next enumeration's position.
    if (!room)
        QN_DualFlowEnumReset(e);
    QN_DualFlowEnumFree(e);
    QN_FlowTableAccessUnlock();
}

// One rule table as text: its header, then one line per rule.
void _QN_DpConfigReadAllRules(QN_DISPATCH_DESC *Desc, uint32_t Table)
{
    QN_RuleTableAccessLock(Table);
    QN_RULE_ENUM *e = QN_RuleEnumAlloc(Table);
    if (e == nullptr) {
        QN_RuleTableAccessUnlock(Table);
        return;
    }
    bool room = true;
    do {
        char *buf = static_cast<char *>(QN_RuleBufMemPoolAlloc());
        if (buf == nullptr)
            continue;
        int n;
        if (QN_RuleEnumCnt(e) == 0) {
            n = QN_RuleTblInfoPrintf(buf, kRuleBufSize, Table);
        } else {
            QN_RULE_ENTRY *entry = QN_RuleEnumCurrent(e);
            if (entry == nullptr) {
                room = QN_DispatchPrintf(Desc, "Empty Rule Entry.\n") >= 0;
                QN_RuleBufMemPoolFree(buf);
                continue;
            }
            QN_RcuReadGuard g;
            n = QN_RulePrintf(buf, kRuleBufSize, Table, entry, e);
        }
        if (n < 0)
            n = 0;
        buf[n < kRuleBufSize ? n : kRuleBufSize - 1] = '\0';
        if (n >= kRuleBufSize)
            room = QN_DispatchPrintf(Desc, "This Rule is too long.\n") >= 0;
        else
            room = QN_DispatchPrintf(Desc, "%s\n", buf) >= 0;
        QN_RuleBufMemPoolFree(buf);
    } while (room && QN_RuleEnumNext(e, Table) > 0);
    QN_RuleEnumFree(e, Table);
    QN_RuleTableAccessUnlock(Table);
}

bool IsBlank(char C)
{
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// Rule text to one table, line by line: the first failing line's code ends the work, the lines
// before it stay applied.
int32_t _QN_DpConfigWriteRule(QN_DISPATCH_DESC *Desc, uint8_t Table)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const uint32_t room = QN_DispatchSize(Desc) > QN_DISPATCH_HDR_LEN ? QN_DispatchSize(Desc) - QN_DISPATCH_HDR_LEN : 0;
    const uint32_t frame = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
    char *p = QN_DispatchPayload(Desc);
    // The text must end within the request: the receive puts a NUL right after every frame, so a
    // request without one was not framed by us and is refused, never ended here. Bytes past that
    // NUL are not part of the request.
    if (frame > room || memchr(p, '\0', frame < room ? frame + 1 : room) == nullptr)
        return -EINVAL;
    while (IsBlank(*p))
        p++;
    int32_t ret = 0;
    while (*p != '\0') {
        char *end = p + strcspn(p, "\r\n");
        const bool more = *end != '\0';
        *end = '\0';
        ret = QN_RuleCmdConfig(p, Table);
        if (ret < 0)
            return ret;
        if (!more)
            break;
        p = end + 1;
        while (IsBlank(*p))
            p++;
    }
    return ret < 0 ? ret : 0;
}

// The LAN online count of one VPN when the payload starts with a number, else of all VPNs.
void _QN_DpConfigReadLanOnlineIpStats(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    const uint32_t frame = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
    char text[32];
    const uint32_t len = frame < sizeof(text) - 1 ? frame : static_cast<uint32_t>(sizeof(text) - 1);
    memcpy(text, QN_DispatchPayload(Desc), len);
    text[len] = '\0';
    char *end = nullptr;
    const unsigned long vpn = strtoul(text, &end, 0);
    uint32_t count;
    if (end != text && strchr(text, '-') == nullptr)
        count = QN_DpVpnGetLanOnlineIpNum(static_cast<uint32_t>(vpn));
    else
        count = QN_DpVpnGetAllLanOnlineIpNum();
    QN_DispatchResetPayload(Desc);
    QN_DispatchPrintf(Desc, "%u\n", count);
}

// The rule table a listing or write type names; -1 for the other types.
int TableOf(uint16_t Type, bool *Write)
{
    static const struct {
        uint16_t Get;
        uint8_t Table;
    } kTables[] = {
        {QN_DISPATCH_TYPE_DP_GET_POLICY_RULE, QN_CONF_RULE_TBL_TYPE_POLICY},
        {QN_DISPATCH_TYPE_DP_GET_SNAT_RULE, QN_CONF_RULE_TBL_TYPE_SNAT},
        {QN_DISPATCH_TYPE_DP_GET_DNAT_RULE, QN_CONF_RULE_TBL_TYPE_DNAT},
        {QN_DISPATCH_TYPE_DP_GET_DNS_RULE, QN_CONF_RULE_TBL_TYPE_DNS},
        {QN_DISPATCH_TYPE_DP_GET_DNSPROXY_RULE, QN_CONF_RULE_TBL_TYPE_DNSPROXY},
        {QN_DISPATCH_TYPE_DP_GET_AUTH_RULE, QN_CONF_RULE_TBL_TYPE_AUTH},
    };
    for (const auto &t : kTables) {
        if (Type >= t.Get && Type <= t.Get + 4) {
            *Write = Type != t.Get;
            return t.Table;
        }
    }
    return -1;
}

} // namespace

QN_DISPATCH_DESC *_QN_DpConfigFunc(QN_DISPATCH_DESC *Desc)
{
    if (Desc == nullptr)
        return Desc;
    const uint16_t type = QN_DispatchHeader(Desc)->Type;
    // Reads stay open to the desktop owner; whatever changes datapath state is root's.
    const bool root = QN_DispatchRequestUid() == 0;
    bool write = false;
    const int table = TableOf(type, &write);
    if (table >= 0) {
        if (!write) {
            QN_DispatchResetPayload(Desc);
            _QN_DpConfigReadAllRules(Desc, static_cast<uint32_t>(table));
        } else if (!root) {
            QN_DispatchSetRetCode(Desc, -EACCES);
        } else {
            QN_DispatchSetRetCode(Desc, _QN_DpConfigWriteRule(Desc, static_cast<uint8_t>(table)));
        }
        return Desc;
    }
    switch (type) {
    case QN_DISPATCH_TYPE_DP_GET_FLOW:
        QN_DispatchResetPayload(Desc);
        _QN_DpConfigReadAllFlows(Desc);
        break;
    case QN_DISPATCH_TYPE_DP_GET_LAN_ONLINE_IP_STATS:
        _QN_DpConfigReadLanOnlineIpStats(Desc);
        break;
    case QN_DISPATCH_TYPE_DP_FLUSH_LAN_ONLINE_IP_STATS:
        if (!root) {
            QN_DispatchSetRetCode(Desc, -EACCES);
            break;
        }
        QN_DpVpnFlushAllLanOnlineStats();
        QN_DispatchSetRetCode(Desc, 0);
        break;
    case QN_DISPATCH_TYPE_DP_SET_FLOW_REVALIDATE:
        if (!root) {
            QN_DispatchSetRetCode(Desc, -EACCES);
            break;
        }
        QN_SetFlowRevalidate();
        QN_DispatchSetRetCode(Desc, 0);
        break;
    default:
        // 0, the notification types (29, 30, 32, 38) and 39 or more.
        QN_DispatchSetRetCode(Desc, -EINVAL);
        break;
    }
    return Desc;
}

int QN_DpConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_DATAPATH, _QN_DpConfigFunc);
}

void QN_DpConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_DATAPATH, _QN_DpConfigFunc);
}
