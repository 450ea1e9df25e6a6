// Tunnel nets: one per net id, each owning a link table; the process-wide resources they share
// (the tunnel port set and the link record budget) and the accessors by net id.
#ifndef QN_NET_H
#define QN_NET_H

#include <stdint.h>

#include <atomic>

#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"

typedef struct _QN_LTT_NET {
    uint8_t NetId;
    uint8_t Flags;
    QN_LINK_TBL LinkTbl;
    QN_HOST_INFO_TBL PopTbl;
    std::atomic<QN_LSW_TBL *> LswTbl{nullptr};
} QN_LTT_NET;

int QN_NetInit(void);
void QN_NetExit(void);
int QNCon_NetAdd(uint8_t NetId, uint32_t Flag, uint32_t LowMem);
int QNCon_NetDelete(uint8_t NetId);
QN_LINK_TBL *QN_NetLinkDirTblGet(uint8_t NetId);
int QN_NetLinkCnt(uint8_t NetId);
QN_LINK_INFO_LIST *QN_NetLinkTblDup(uint8_t NetId, int32_t *Count);
void QN_NetLinkTblDupFree(QN_LINK_INFO_LIST *List);
// The net's label-switch table (null without the net or its table), read without locks; the
// table's start and release put it in and take it out.
QN_LSW_TBL *QN_NetLswTblGet(uint8_t NetId);
QN_LSW_TBL *QN_NetLswTblExchange(uint8_t NetId, QN_LSW_TBL *Tbl);
QN_HOST_INFO_TBL *QNCon_PopTblGet(uint8_t NetId);
QN_HOST_INFO_LIST *QNCon_PopIfTblDup(uint8_t NetId, int32_t *Count);
// QN_ERR_NONET without the net.
int QNCon_PopTblIfAdd(uint8_t NetId, const QN_CONF_LINK_IP_ENTRY *Entry, uint8_t *Ack);
// 0 also without the net.
int QNCon_PopTblIfDel(uint8_t NetId, uint32_t CustomerId, uint32_t SiteId, uint32_t VpnId, uint8_t SiteIpId,
                      uint8_t IsIpv6, uint8_t *Ack);

#endif
