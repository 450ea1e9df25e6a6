#include "librtc/linuxRtcPolicy.h"

#include <errno.h>
#include <string.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/linuxRtcProcPolicy.h"
#include "librtc/rtc_client.h"

int32_t QN_RTCPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyStatGet(Head, PolicyCount);
    return QN_RTCProcPolicyStatGet(Head, PolicyCount);
}

// The /proc road has no LAN counts: nothing is done there.
QN_ERR_T QN_RTCLanIpStatGet(uint32_t *LanIpNum)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigLanIpStatGet(LanIpNum);
    return 0;
}

QN_ERR_T QN_RTCLanIpStatFlush(void)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigLanIpStatFlush();
    return 0;
}

// Bit 31 of the id tells a rule of the agent's own; it is set in the caller's record.
QN_ERR_T QN_RTCPolicyConfigAdd(QN_RTCPolicyConfig *Policy)
{
    if (Policy != nullptr) {
        if (Policy->IsLocalRule)
            Policy->Id |= QN_RTC_POLICY_LOCAL_RULE_BIT;
        else
            Policy->Id &= ~QN_RTC_POLICY_LOCAL_RULE_BIT;
    }
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyConfigAdd(Policy);
    return QN_RTCProcPolicyConfigAdd(Policy);
}

int32_t QN_RTCPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyConfigAddByStr(Policy, PolicySize);
    return QN_RTCProcPolicyConfigAddByStr(Policy, PolicySize);
}

int32_t QN_RTCRatelimitUpdate(QN_RTCRatelimitConfig *Ratelimit)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigRatelimitUpdate(Ratelimit);
    return QN_RTCProcRatelimitUpdate(Ratelimit);
}

// A failed add becomes an update of the same record; the update's result is the answer.
int32_t QN_RTCRatelimitAdd(QN_RTCRatelimitConfig *Ratelimit)
{
    if (QN_RTCisSocketConfig()) {
        const int32_t r = QN_RTCConfigRatelimitAdd(Ratelimit);
        return r < 0 ? QN_RTCConfigRatelimitUpdate(Ratelimit) : r;
    }
    const int32_t r = QN_RTCProcRatelimitAdd(Ratelimit);
    return r < 0 ? QN_RTCProcRatelimitUpdate(Ratelimit) : r;
}

int32_t QN_RTCRatelimitConf(QN_RTCRatelimitConfig *Ratelimit)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigRatelimitConfig(Ratelimit);
    return QN_RTCProcRatelimitConfig(Ratelimit);
}

int32_t QN_RTCRatelimitDelById(uint32_t Id)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigRatelimitDelById(Id);
    return QN_RTCProcRatelimitDelById(Id);
}

int32_t QN_RTCPolicySnatGet(QN_LIST_HEAD **Head)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicySnatGet(Head);
    return QN_RTCProcPolicySnatGet(Head);
}

int32_t QN_RTCPolicyDnatGet(QN_LIST_HEAD **Head)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyDnatGet(Head);
    return QN_RTCProcPolicyDnatGet(Head);
}

// The dispatch road has no gateway switch: nothing is done there.
int32_t QN_RTCNATEnable(uint32_t NatSwitchType, BOOL Enable)
{
    if (QN_RTCisSocketConfig())
        return 0;
    return QN_RTCProcNATEnalbe(NatSwitchType, Enable);
}

int32_t QN_RTCPolicyTblVersionUpdate(void)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigFlowRevalidate();
    return QN_RTCProcFlowRevalidate();
}

QN_ERR_T _QN_PolicyGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    auto *list = static_cast<QN_RtcRuleListCount *>(Args);
    if (Reply == nullptr || list == nullptr || list->Head == nullptr)
        return -EINVAL;
    if (ReplyBytes < sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Reply message length is less than msg header\n");
        return 0;
    }
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    memcpy(&head, Reply, sizeof(head));
    // 64-bit sum: a DataLen near 4 GiB must not wrap onto the reply's length.
    if (static_cast<uint64_t>(head.DataLen) + sizeof(head) != ReplyBytes) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Invalid message DataLen(%u), which is greater than ReplyBytes(%zu)\n",
                     head.DataLen, ReplyBytes);
        return 0;
    }
    const uint8_t *at = static_cast<const uint8_t *>(Reply) + sizeof(head);
    size_t left = head.DataLen;
    while (left >= sizeof(QN_CONF_RULE_STATS)) {
        auto *node = static_cast<QN_RTCRuleListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCRuleListNode)));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error\n");
            return -ENOMEM;
        }
        memcpy(&node->RuleStats, at, sizeof(node->RuleStats));
        QN_ListAddTail(&node->list, list->Head);
        list->Count++;
        at += sizeof(QN_CONF_RULE_STATS);
        left -= sizeof(QN_CONF_RULE_STATS);
    }
    if (left > 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Incompleted policy stats left\n");
    return 0;
}

QN_LIST_HEAD *QN_RtcRulePolicyGetAll(int32_t *PolicyCount)
{
    QN_RtcRuleListCount list = {nullptr, 0};
    auto *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error\n");
        return nullptr;
    }
    QN_InitListHead(head);
    list.Head = head;
    int ret = QN_ImcConfGetByFunc(QN_IMC_MOD_RULE, QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL, nullptr, 0,
                                  _QN_PolicyGetAllProcess, &list);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGetByFunc failed, ret: %d\n", ret);
        QN_RTCRuleNodeListRelease(head);
        return nullptr;
    }
    if (PolicyCount != nullptr)
        *PolicyCount = list.Count;
    return head;
}

void QN_RTCRuleNodeListRelease(QN_LIST_HEAD *Head)
{
    QN_LIST_HEAD *pos = Head->next;
    while (pos != Head) {
        QN_LIST_HEAD *next = pos->next;
        QN_ListDelInit(pos);
        // The link heads every node of the library's lists: the node is freed through it.
        QN_LibrtcMemFree(pos);
        pos = next;
    }
    QN_LibrtcMemFree(Head);
}
