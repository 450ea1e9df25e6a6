// The statistics report's fragments: one report travels as one or more messages of Type 635,
// each with a FragInfo (fragSeq 0, 1, 2, ...; endFlag on the last) and elements of the
// statsReportV2 list. A message is full when its field arena keeps less than a 64 KiB reserve
// beyond the byte estimate of the next item; nothing is encoded to measure it.
#ifndef QN_STAT_FRAGMENT_H
#define QN_STAT_FRAGMENT_H

#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_STATS_MSG_ITEM_TYPE {
    QN_STATS_TYPE_WAN = 0,
    QN_STATS_TYPE_LAN = 1,
    QN_STATS_TYPE_LINK = 2,
    QN_STATS_TYPE_CONN = 3,
    QN_STATS_TYPE_POLICY = 4,
    QN_STATS_TYPE_ONLINEIP = 5,
    QN_STATS_TYPE_ENGINE = 6,
    QN_STATS_TYPE_CPOP = 7,
    QN_STATS_TYPE_DEV = 8,
    QN_STATS_TYPE_MAX = 9,
} QN_STATS_MSG_ITEM_TYPE;

#define QN_STATS_MSG_FREE_RESERVE 0x10000u
#define QN_STATS_MSG_SLOT_NUM 65536u
#define QN_STATS_MSG_TYPE 635

// Fills the per-kind estimates from g_CpuNum.
void _QN_CalculateStatsPbMsgSize(void);
// The estimate of a kind (0 for an invalid kind), for the tests.
uint32_t _QN_StatsItemPbMsgSize(uint32_t MsgType);
BOOL _QN_CheckIfSpaceEnoughForOneItem(const QN_MSG *Msg, uint32_t MsgType);
QN_ERR_T _QN_CalculateStatsPbMsgFreeStatsItemNum(const QN_MSG *Msg, uint32_t MsgType, uint32_t *Num);
QN_MSG *_QN_CreateStatsMsg(uint32_t FragSeqNum);
QN_ERR_T _QN_ResetStatsMsg(QN_MSG **Msg, uint32_t FragSeqNum);
// Sends Msg (never touched again) and returns the next fragment message, or none.
QN_MSG *_QN_SendMsgAndRecreateStatsMsg(QN_MSG *Msg, uint32_t *FragSeq);

#endif
