// IMC module 4: rule records applied to the rule tables (operation = table x 256 + action),
// the statistics of every rule of a table in one reply, and the flush of a table.
#include "qnconn/rule/rule_imc.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_engine.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_RULE_IMC_LOG(Level, Format, ...)                                                                            \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", "<%s:%s>%s[%s:%d] ", Format, ##__VA_ARGS__)

namespace {

QN_ERR_T Reply(QN_FLEXIBLE_MSG *Msg, int32_t Code)
{
    QN_ImcReplyInitHdr(Msg, Code);
    return Code;
}

QN_CONF_MULTI_ENTRY_MSG_HEAD *Head(QN_FLEXIBLE_MSG *Msg)
{
    // The buffer may move as it grows: the head is found anew after every growth.
    return reinterpret_cast<QN_CONF_MULTI_ENTRY_MSG_HEAD *>(Msg->FlexBuf + QN_IMC_HDR_LEN);
}

} // namespace

int _QN_RuleImcConfDumpRuleStat(QN_FLEXIBLE_MSG *Msg, QN_RULE_ENUM *Enum, QN_RULE_ENTRY *Entry)
{
    QN_CONF_RULE_STATS stats;
    memset(&stats, 0, sizeof(stats));
    if (!QN_FlexMsgDataMaybePull(Msg, sizeof(stats)))
        return -ENOMEM;
    int rc;
    {
        QN_RcuReadGuard g;
        rc = QN_RuleDumpStatInfo(Entry, Enum, &stats);
    }
    if (rc != 0)
        return rc;
    QN_FlexMsgUnsafeSetData(Msg, &stats, sizeof(stats));
    QN_CONF_MULTI_ENTRY_MSG_HEAD *h = Head(Msg);
    h->Count++;
    h->DataLen += sizeof(stats);
    return 0;
}

QN_ERR_T _QN_RuleImcConfGetStatsALL(QN_FLEXIBLE_MSG *Msg, uint8_t Action, uint8_t Table)
{
    (void)Action;
    QN_RULE_IMC_LOG(QN_LOG_LEVEL_DEBUG, "Start get all rule state.");
    QN_ImcReplyInitHdr(Msg, 0);
    QN_CONF_MULTI_ENTRY_MSG_HEAD zero;
    memset(&zero, 0, sizeof(zero));
    if (QN_FlexMsgSafeSetData(Msg, &zero, sizeof(zero)) != 0) {
        QN_ImcSetReplyHdr(Msg, -ENOMEM, 0);
        return -ENOMEM;
    }
    // The table lock is held only while the counters are copied out: the reply is built after,
    // sized once, so a large table neither grows the reply record by record nor keeps the
    // lock during that. The access lock before the enumerator and the enumerator freed before
    // the lock, as every whole-table walker: a reader waiting for the lock then finds the
    // enumerator free.
    std::vector<QN_CONF_RULE_STATS> records;
    QN_RuleTableAccessLock(Table);
    QN_RULE_ENUM *e = QN_RuleEnumAlloc(Table);
    if (e == nullptr) {
        QN_RuleTableAccessUnlock(Table);
        QN_ImcSetReplyHdr(Msg, 0, sizeof(zero));
        return 0;
    }
    try {
        const QN_RULE_TBL *t = _QN_GetRuleTbl(Table);
        if (t != nullptr)
            records.reserve(t->RuleNum.load(std::memory_order_relaxed));
        while (QN_RuleEnumNext(e, Table) > 0) {
            QN_RULE_ENTRY *entry = QN_RuleEnumCurrent(e);
            if (entry == nullptr)
                continue;
            QN_CONF_RULE_STATS stats;
            memset(&stats, 0, sizeof(stats));
            int rc;
            {
                QN_RcuReadGuard g;
                rc = QN_RuleDumpStatInfo(entry, e, &stats);
            }
            if (rc == 0)
                records.push_back(stats);
        }
    } catch (const std::bad_alloc &) {
        // Short of memory: the records copied so far are answered.
    }
    QN_RuleEnumFree(e, Table);
    QN_RuleTableAccessUnlock(Table);

    size_t kept = records.size();
    if (!QN_FlexMsgDataMaybePull(Msg, kept * sizeof(QN_CONF_RULE_STATS))) {
        // Not room for all of them: as many as the message can take.
        kept = 0;
        while (kept < records.size() && QN_FlexMsgDataMaybePull(Msg, (kept + 1) * sizeof(QN_CONF_RULE_STATS)))
            kept++;
    }
    if (kept > 0)
        QN_FlexMsgUnsafeSetData(Msg, records.data(), kept * sizeof(QN_CONF_RULE_STATS));
    QN_CONF_MULTI_ENTRY_MSG_HEAD *h = Head(Msg);
    h->Count = static_cast<uint32_t>(kept);
    h->DataLen = static_cast<uint32_t>(kept * sizeof(QN_CONF_RULE_STATS));
    h->TotalCount = h->Count;
    h->IsLastEntry = 1;
    QN_RULE_IMC_LOG(QN_LOG_LEVEL_DEBUG, "End get all rule state. rule count:%u, datalen:%u", h->Count, h->DataLen);
    QN_ImcSetReplyHdr(Msg, 0, sizeof(*h) + h->DataLen);
    return 0;
}

QN_ERR_T _QN_RuleImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    const uint8_t table = static_cast<uint8_t>(hdr.OpType >> 8), action = static_cast<uint8_t>(hdr.OpType & 0xFFU);
    if (table >= __QN_CONF_RULE_TBL_TYPE_MAX) {
        QN_RULE_IMC_LOG(QN_LOG_LEVEL_WARN, "Invalid rule type from Imc: %u.", table);
        return Reply(Msg, -EINVAL);
    }
    if (action >= __QN_CONF_RULE_OP_TYPE_MAX) {
        QN_RULE_IMC_LOG(QN_LOG_LEVEL_WARN, "Invalid rule operation from Imc: %u.", action);
        return Reply(Msg, -EINVAL);
    }
    if (action == QN_CONF_RULE_OP_TYPE_GET_STATS_ALL)
        return _QN_RuleImcConfGetStatsALL(Msg, action, table);
    if (action == QN_CONF_RULE_OP_TYPE_FLUSH)
        return Reply(Msg, QN_RuleTableFlush(table));
    // The record must be there in full, as said and as received.
    if (hdr.PayloadBytes < sizeof(QN_CONF_RULE) || Msg->Pos < QN_IMC_HDR_LEN + sizeof(QN_CONF_RULE)) {
        QN_RULE_IMC_LOG(QN_LOG_LEVEL_WARN, "The length of payload is less than QN_CONF_RULE: %u, %u.",
                        static_cast<uint32_t>(hdr.PayloadBytes), static_cast<uint32_t>(sizeof(QN_CONF_RULE)));
        return Reply(Msg, -EINVAL);
    }
    std::unique_ptr<QN_CONF_RULE> rule(new (std::nothrow) QN_CONF_RULE);
    if (rule == nullptr)
        return Reply(Msg, -ENOMEM);
    memcpy(rule.get(), Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(QN_CONF_RULE));
    const int rc = QN_RuleConfig(rule.get(), action, table);
    if (rc >= 0 && (action == QN_CONF_RULE_OP_TYPE_INSERT || action == QN_CONF_RULE_OP_TYPE_UPDATE))
        QN_RuleFullConfigTableDel(table, rule->CustomerId, rule->Id);
    else if (rc == -EBADSLT && action == QN_CONF_RULE_OP_TYPE_INSERT)
        // Placed at the end of its zone: still a rule sent again.
        QN_RuleFullConfigTableDel(table, rule->CustomerId, rule->Id);
    return Reply(Msg, rc);
}

int QN_RuleImcConfInit(void)
{
    return QN_ImcConfRegister(QN_IMC_MOD_RULE, _QN_RuleImcConfFunc);
}

void QN_RuleImcConfExit(void)
{
    QN_ImcConfUnregister(QN_IMC_MOD_RULE);
}
