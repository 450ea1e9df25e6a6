// What the controller link's receive path and login use of other modules (the key groups are
// the key-management module's, the route tables, full-configuration marks, version answers and
// difference flags the site-subnet module's); each module defines its own.
#ifndef QN_LINK_NEIGHBOURS_H
#define QN_LINK_NEIGHBOURS_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_persist_replay.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/include/qn_types.h"

// Full configuration, routes, notices.
void QN_SiteSubnetFullConfStartASync(void);
void QN_SiteSubnetFullConfEndASync(void);
void QN_ClearUnusedAcsName(void);
int QN_InsertPeerSubnetQueue_RT(RouteTable *Rt, uint16_t Type);
BOOL QN_GetIpDetectColseStatus(void);
int QNCtrl_KMKeyInfoCommKeyNotify(QN_MSG *PMsg, CommKeyNotifyO2C *Notify);
int QN_RequestDiagnoseResult(DiagnoseO2C *Diagnose);
int QN_SiteSubnetSynVerReply(SynDynRouteVersionC2O *Ver);
int QN_AccessUnitResultReportReplyHandle(AUConfigResultC2O *Result);
// Login.
void QN_PeerSiteClearDiffFlag(void);
void QNCtrl_KMKeyInfoGetActiveGroupId(uint64_t *GroupId);
int QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(char *Buf, size_t Size);

#endif
