// Reads of the datapath's live state: links, tunnel connections (paged), engine statistics,
// dual flows and the feature list. The lists are allocated from the library's memory module
// and given back with QN_RTCQNConnNodeListRelease.
#ifndef QN_RTC_QUERY_H
#define QN_RTC_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_RTCLinkListNode {
    QN_LIST_HEAD list;
    QN_IMC_LINK_INFO LinkInfo;
} QN_RTCLinkListNode;

static_assert(sizeof(QN_RTCLinkListNode) == 152, "QN_RTCLinkListNode layout");

typedef struct _QN_RTCConnectionListNode {
    QN_LIST_HEAD list;
    QN_IMC_CONN_INFO ConnInfo;
    QN_IMC_CONN_LTT_ENTRY_INFO LttInfo[]; // TcpTunNum + UdpTunNum of the connection's Config
} QN_RTCConnectionListNode;

static_assert(sizeof(QN_RTCConnectionListNode) == 928, "QN_RTCConnectionListNode layout");

typedef struct _QN_RtcQNConnListCount {
    QN_LIST_HEAD *Head;
    uint32_t Count;
} QN_RtcQNConnListCount;

// The list head, or NULL on any failure (never a partial list).
QN_LIST_HEAD *QN_RtcQNConnLinkGetAll(uint32_t *LinkCount);
int QN_RtcQNConnLinkGetOne(QN_IMC_LINK_INFO *LinkInfo, uint32_t LinkId);
QN_LIST_HEAD *QN_RtcQNConnConnectionGetAll(uint32_t *ConnCount);
// 0, or -2 when no connection has that identity (or the read failed).
int QN_RtcQNConnConnectionGetOne(uint32_t Netid, uint32_t Vni, uint32_t Label, QN_IMC_CONN_INFO *ConnInfo);
void QN_RTCQNConnNodeListRelease(QN_LIST_HEAD *Head);
int QN_RtcQNConnGetEngineStat(void *EngineStat);
int QN_RtcFlowGetDualFlowNumber(int32_t *DualFlowNumber);
// The datapath's 122 feature flags (IMC module 2 op 4), one 32-bit word each (488 bytes): the IMC
// result; a smaller buffer is filled and gets -105.
int QN_RtcDatapathFeatureListGet(BOOL *FeatureList, size_t FeatureListSize);

// The reply handlers, exposed for the fuzz entry points.
QN_ERR_T _QN_LinkGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args);
QN_ERR_T _QN_LinkGetOneProcess(const void *Reply, size_t ReplyBytes, void *Args);
// Checks every entry's length against the bytes left, the connection record, the LTT block
// and its entries; a page that does not move the offset forward ends the walk with -22.
QN_ERR_T _QN_ConnectionGetAllProcess(void *Request, size_t RequestBytes, const void *Reply, size_t ReplyBytes,
                                     BOOL *IsContinue, void *Args);

#endif
