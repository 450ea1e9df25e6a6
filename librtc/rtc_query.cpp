#include "librtc/rtc_query.h"

#include <errno.h>
#include <string.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

namespace {

const uint8_t kFlowModGetDualFlowNum = 1;

QN_LIST_HEAD *NewHead(void)
{
    auto *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error\n");
        return nullptr;
    }
    QN_InitListHead(head);
    return head;
}

// The reply head of a list, checked: FALSE (logged) when it is short or its DataLen does not
// match the payload.
BOOL ReadMultiHead(const void *Reply, size_t ReplyBytes, QN_CONF_MULTI_ENTRY_MSG_HEAD *Head)
{
    if (Reply == nullptr || ReplyBytes < sizeof(*Head)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Reply message length is less than msg header\n");
        return FALSE;
    }
    memcpy(Head, Reply, sizeof(*Head));
    if (static_cast<uint64_t>(Head->DataLen) + sizeof(*Head) != ReplyBytes) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Invalid message DataLen(%u), which is greater than ReplyBytes(%zu)\n",
                     Head->DataLen, ReplyBytes);
        return FALSE;
    }
    return TRUE;
}

} // namespace

void QN_RTCQNConnNodeListRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos = Head->next;
    while (pos != Head) {
        QN_LIST_HEAD *next = pos->next;
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
        pos = next;
    }
    QN_LibrtcMemFree(Head);
}

QN_ERR_T _QN_LinkGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    auto *list = static_cast<QN_RtcQNConnListCount *>(Args);
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    if (!ReadMultiHead(Reply, ReplyBytes, &head))
        return 0;
    const uint8_t *data = static_cast<const uint8_t *>(Reply) + sizeof(head);
    size_t left = head.DataLen;
    while (left >= sizeof(QN_IMC_LINK_INFO)) {
        auto *node = static_cast<QN_RTCLinkListNode *>(QN_LibrtcMemAlloc(sizeof(QN_RTCLinkListNode)));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error\n");
            return -ENOMEM;
        }
        memcpy(&node->LinkInfo, data, sizeof(node->LinkInfo));
        QN_ListAddTail(&node->list, list->Head);
        list->Count++;
        data += sizeof(QN_IMC_LINK_INFO);
        left -= sizeof(QN_IMC_LINK_INFO);
    }
    if (left != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Incompleted link info left\n");
    return 0;
}

QN_LIST_HEAD *QN_RtcQNConnLinkGetAll(uint32_t *LinkCount)
{
    QN_LIST_HEAD *head = NewHead();
    if (head == nullptr)
        return nullptr;
    QN_RtcQNConnListCount arg = {head, 0};
    int rc =
        QN_ImcConfGetByFunc(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_LINK_ALL, nullptr, 0, _QN_LinkGetAllProcess, &arg);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGetByFunc failed, ret: %d\n", rc);
        QN_RTCQNConnNodeListRelease(head);
        return nullptr;
    }
    if (LinkCount != nullptr)
        *LinkCount = arg.Count;
    return head;
}

QN_ERR_T _QN_LinkGetOneProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    if (Reply == nullptr || ReplyBytes < sizeof(QN_IMC_LINK_INFO)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Incompleted link info left\n");
        return -EINVAL;
    }
    memcpy(Args, Reply, sizeof(QN_IMC_LINK_INFO));
    return 0;
}

int QN_RtcQNConnLinkGetOne(QN_IMC_LINK_INFO *LinkInfo, uint32_t LinkId)
{
    if (LinkInfo == nullptr)
        return -EINVAL;
    QN_IMC_LINK_GET_REQ req = {(LinkId & QN_CONF_LINK_ID_MAX) << 8};
    int rc = QN_ImcConfGetByFunc(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_LINK, &req, sizeof(req), _QN_LinkGetOneProcess,
                                 LinkInfo);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGetByFunc failed, ret: %d\n", rc);
    return rc;
}

QN_ERR_T _QN_ConnectionGetAllProcess(void *Request, size_t RequestBytes, const void *Reply, size_t ReplyBytes,
                                     BOOL *IsContinue, void *Args)
{
    auto *list = static_cast<QN_RtcQNConnListCount *>(Args);
    *IsContinue = FALSE;
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    if (!ReadMultiHead(Reply, ReplyBytes, &head))
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "nextoffset:%u, count:%u, totalcount:%u, datalen:%u, islastentry:%u\n",
                 head.NextOffset, head.Count, head.TotalCount, head.DataLen, head.IsLastEntry);
    const uint8_t *data = static_cast<const uint8_t *>(Reply) + sizeof(head);
    uint64_t left = head.DataLen;
    while (left >= sizeof(QN_IMC_CONN_INFO_HEAD)) {
        QN_IMC_CONN_INFO_HEAD entry;
        memcpy(&entry, data, sizeof(entry));
        const uint64_t after = left - sizeof(entry);
        // The entry must hold the connection record, and the LTT block when it says so.
        uint64_t need = sizeof(QN_IMC_CONN_INFO) + (entry.LttInfoIsInclude ? sizeof(QN_IMC_CONN_LTT_INFO) : 0);
        if (entry.DataLen > after || entry.DataLen < need) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Incompleted connection info left\n");
            return -EINVAL;
        }
        const uint8_t *rec = data + sizeof(entry);
        QN_IMC_CONN_INFO info;
        memcpy(&info, rec, sizeof(info));
        const uint32_t tunnels = QN_ConfConnTunNum(&info.Config);
        QN_IMC_CONN_LTT_INFO ltt;
        memset(&ltt, 0, sizeof(ltt));
        if (entry.LttInfoIsInclude) {
            memcpy(&ltt, rec + sizeof(info), sizeof(ltt));
            if (static_cast<uint64_t>(ltt.DataLen) > entry.DataLen - need) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Incompleted connection info left\n");
                return -EINVAL;
            }
        }
        const size_t size = sizeof(QN_RTCConnectionListNode) + tunnels * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO);
        auto *node = static_cast<QN_RTCConnectionListNode *>(QN_LibrtcMemAlloc(size));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error\n");
            return -ENOMEM;
        }
        memset(node, 0, size);
        node->ConnInfo = info;
        if (entry.LttInfoIsInclude) {
            const uint8_t *ent = rec + sizeof(info) + sizeof(ltt);
            const uint64_t whole = ltt.DataLen / sizeof(QN_IMC_CONN_LTT_ENTRY_INFO);
            for (uint32_t i = 0; i < tunnels && i < whole; i++)
                memcpy(&node->LttInfo[i], ent + i * sizeof(QN_IMC_CONN_LTT_ENTRY_INFO),
                       sizeof(QN_IMC_CONN_LTT_ENTRY_INFO));
        }
        QN_ListAddTail(&node->list, list->Head);
        list->Count++;
        data += sizeof(entry) + entry.DataLen;
        left -= sizeof(entry) + entry.DataLen;
    }
    if (left != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Incompleted link info left\n");
    if (head.IsLastEntry)
        return 0;
    if (Request == nullptr || RequestBytes < sizeof(QN_CONF_MULTI_REQUEST_HEAD))
        return -EINVAL;
    QN_CONF_MULTI_REQUEST_HEAD req;
    memcpy(&req, Request, sizeof(req));
    // A page that does not move the walk forward would be asked for again and again.
    if (head.NextOffset <= req.Offset) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Invalid next offset %u after offset %u\n", head.NextOffset, req.Offset);
        return -EINVAL;
    }
    req.Offset = head.NextOffset;
    memcpy(Request, &req, sizeof(req));
    *IsContinue = TRUE;
    return 0;
}

QN_LIST_HEAD *QN_RtcQNConnConnectionGetAll(uint32_t *ConnCount)
{
    QN_LIST_HEAD *head = NewHead();
    if (head == nullptr)
        return nullptr;
    QN_RtcQNConnListCount arg = {head, 0};
    QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, QN_CONF_MULTI_MAX_DATA_LEN};
    int rc = QN_ImcConfGetMultiByFunc(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, &req, sizeof(req),
                                      _QN_ConnectionGetAllProcess, &arg);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGetByFunc failed, ret: %d\n", rc);
        QN_RTCQNConnNodeListRelease(head);
        return nullptr;
    }
    if (ConnCount != nullptr)
        *ConnCount = arg.Count;
    return head;
}

int QN_RtcQNConnConnectionGetOne(uint32_t Netid, uint32_t Vni, uint32_t Label, QN_IMC_CONN_INFO *ConnInfo)
{
    QN_LIST_HEAD *head = QN_RtcQNConnConnectionGetAll(nullptr);
    if (head == nullptr)
        return -ENOENT;
    int rc = -ENOENT;
    for (QN_LIST_HEAD *p = head->next; p != head; p = p->next) {
        auto *node = reinterpret_cast<QN_RTCConnectionListNode *>(p);
        const uint32_t w = QN_ConfConnLabelWord(&node->ConnInfo.Config);
        if ((w & 0x1FFFFFU) == Label && ((w >> 21) & 0x7U) == Vni && (w >> 24) == Netid) {
            if (ConnInfo != nullptr)
                *ConnInfo = node->ConnInfo;
            rc = 0;
            break;
        }
    }
    QN_RTCQNConnNodeListRelease(head);
    return rc;
}

namespace {

QN_ERR_T EngineStatProcess(const void *Reply, size_t ReplyBytes, void *Args)
{
    if (Reply == nullptr || ReplyBytes < QN_ENGINE_STATS_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Incompleted engine stats left\n");
        return -EINVAL;
    }
    memcpy(Args, Reply, QN_ENGINE_STATS_LEN);
    return 0;
}

} // namespace

int QN_RtcQNConnGetEngineStat(void *EngineStat)
{
    if (EngineStat == nullptr)
        return -EINVAL;
    int rc = QN_ImcConfGetByFunc(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_ENGINE_STAT, nullptr, 0, EngineStatProcess,
                                 EngineStat);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGetByFunc failed, ret: %d\n", rc);
    return rc;
}

int QN_RtcFlowGetDualFlowNumber(int32_t *DualFlowNumber)
{
    int32_t count = 0;
    int rc = QN_ImcConfGet(QN_IMC_MOD_FLOW, kFlowModGetDualFlowNum, nullptr, 0, &count, sizeof(count));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ImcConfGet failed, ret: %d\n", rc);
        return rc;
    }
    if (DualFlowNumber != nullptr)
        *DualFlowNumber = count;
    return rc;
}

int QN_RtcDatapathFeatureListGet(BOOL *FeatureList, size_t FeatureListSize)
{
    return QN_ImcConfGet(QN_IMC_MOD_DATAPATH, QN_IMC_DATAPATH_OPTYPE_GET_FEATURE_LIST, nullptr, 0, FeatureList,
                         FeatureListSize);
}
