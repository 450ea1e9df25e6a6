#include "cpe-agent/src/modules/stats/stat_fragment.h"

#include <errno.h>

#include "cpe-agent/src/base/device_info.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"

namespace {

uint32_t s_StatsItemPbMsgSize[QN_STATS_TYPE_MAX] = {2200, 328, 554, 880, 264, 112, 576, 376, 84};

constexpr uint32_t kCPopFixed = 48;
constexpr uint32_t kCPopWan = 328;

} // namespace

void _QN_CalculateStatsPbMsgSize(void)
{
    const uint32_t p = g_CpuNum;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_WAN] = 2200;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_LAN] = 328;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_LINK] = 554;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_CONN] = 880 + 144 * p;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_POLICY] = 264;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_ONLINEIP] = 112;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_ENGINE] = 576;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_CPOP] = kCPopFixed + kCPopWan;
    s_StatsItemPbMsgSize[QN_STATS_TYPE_DEV] = 4 * (p + 21);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "Agent stats protobuf msg size : Wan{%u} Lan{%u} Link{%u} Connection{%u} Policy{%u} OnlinIp{%u} "
                 "CPop{%u + CPopWanNum * %u} Engine{%u} Dev{%u}\n",
                 s_StatsItemPbMsgSize[QN_STATS_TYPE_WAN], s_StatsItemPbMsgSize[QN_STATS_TYPE_LAN],
                 s_StatsItemPbMsgSize[QN_STATS_TYPE_LINK], s_StatsItemPbMsgSize[QN_STATS_TYPE_CONN],
                 s_StatsItemPbMsgSize[QN_STATS_TYPE_POLICY], s_StatsItemPbMsgSize[QN_STATS_TYPE_ONLINEIP], kCPopFixed,
                 s_StatsItemPbMsgSize[QN_STATS_TYPE_CPOP], s_StatsItemPbMsgSize[QN_STATS_TYPE_ENGINE],
                 s_StatsItemPbMsgSize[QN_STATS_TYPE_DEV]);
}

uint32_t _QN_StatsItemPbMsgSize(uint32_t MsgType)
{
    return MsgType < QN_STATS_TYPE_MAX ? s_StatsItemPbMsgSize[MsgType] : 0;
}

BOOL _QN_CheckIfSpaceEnoughForOneItem(const QN_MSG *Msg, uint32_t MsgType)
{
    if (MsgType >= QN_STATS_TYPE_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input msg type is invalid\n");
        return FALSE;
    }
    const uint32_t free = QN_GetMsgBufferFreeSize(Msg);
    return free >= QN_STATS_MSG_FREE_RESERVE && free - QN_STATS_MSG_FREE_RESERVE > s_StatsItemPbMsgSize[MsgType]
               ? TRUE
               : FALSE;
}

QN_ERR_T _QN_CalculateStatsPbMsgFreeStatsItemNum(const QN_MSG *Msg, uint32_t MsgType, uint32_t *Num)
{
    if (MsgType >= QN_STATS_TYPE_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input msg type is invalid\n");
        return -EINVAL;
    }
    const uint32_t free = QN_GetMsgBufferFreeSize(Msg);
    *Num = free < QN_STATS_MSG_FREE_RESERVE ? 0 : (free - QN_STATS_MSG_FREE_RESERVE) / s_StatsItemPbMsgSize[MsgType];
    return 0;
}

QN_MSG *_QN_CreateStatsMsg(uint32_t FragSeqNum)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return nullptr;
    }
    FragInfo *frag = QnArenaNew(msg, frag_info__init);
    if (frag == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return nullptr;
    }
    frag->fragseq = FragSeqNum;
    frag->endflag = FALSE;
    msg->Payload->fraginfo = frag;
    // The slot list of the elements: its size bounds the elements of one message.
    auto **slots =
        static_cast<StatsReportV2C2O **>(QN_GetMsgFieldBuffer(msg, QN_STATS_MSG_SLOT_NUM * sizeof(StatsReportV2C2O *)));
    if (slots == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return nullptr;
    }
    msg->Payload->msgbase->statsreportv2 = slots;
    msg->Payload->msgbase->n_statsreportv2 = 0;
    return msg;
}

QN_ERR_T _QN_ResetStatsMsg(QN_MSG **Msg, uint32_t FragSeqNum)
{
    if (*Msg != nullptr) {
        if ((*Msg)->Payload->fraginfo != nullptr)
            (*Msg)->Payload->fraginfo->fragseq = FragSeqNum;
        (*Msg)->Payload->msgbase->statsreportv2 = nullptr;
        (*Msg)->Payload->msgbase->n_statsreportv2 = 0;
        return 0;
    }
    *Msg = _QN_CreateStatsMsg(FragSeqNum);
    return *Msg != nullptr ? 0 : -ENOMEM;
}

QN_MSG *_QN_SendMsgAndRecreateStatsMsg(QN_MSG *Msg, uint32_t *FragSeq)
{
    const FragInfo *frag = Msg->Payload->fraginfo;
    *FragSeq = frag != nullptr ? frag->fragseq + 1 : 0;
    // A non-zero result leaves the message with us (the gate refused it, or the queue could not
    // take its copy): it is freed here, exactly once.
    if (QN_SendMsg(Msg, Msg->Payload->msgbase, QN_STATS_MSG_TYPE, 0, nullptr) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Send stats report msg failed\n");
        QN_FreeMsg(Msg);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Stats msg is more than 1M, send current stats msg and realloc pMsg for Filling "
                                    "remain stats msg\n");
    QN_MSG *next = _QN_CreateStatsMsg(*FragSeq);
    if (next == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc pMsg failed\n");
    return next;
}
