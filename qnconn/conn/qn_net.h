// Tunnel nets: one per net id, each owning a link table; the process-wide resources they share
// (the tunnel port set and the link record budget) and the accessors by net id.
#ifndef QN_NET_H
#define QN_NET_H

#include <stdint.h>

#include "qnconn/conn/qn_link.h"

typedef struct _QN_LTT_NET {
    uint8_t NetId;
    uint8_t Flags;
    QN_LINK_TBL LinkTbl;
} QN_LTT_NET;

int QN_NetInit(void);
void QN_NetExit(void);
int QNCon_NetAdd(uint8_t NetId, uint32_t Flag, uint32_t LowMem);
int QNCon_NetDelete(uint8_t NetId);
QN_LINK_TBL *QN_NetLinkDirTblGet(uint8_t NetId);
int QN_NetLinkCnt(uint8_t NetId);
QN_LINK_INFO_LIST *QN_NetLinkTblDup(uint8_t NetId, int32_t *Count);
void QN_NetLinkTblDupFree(QN_LINK_INFO_LIST *List);

#endif
