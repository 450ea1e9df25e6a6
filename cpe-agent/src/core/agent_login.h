// The login to the controller (Type 401) and its reply (Type 402).
#ifndef QN_AGENT_LOGIN_H
#define QN_AGENT_LOGIN_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_MSG QN_MSG;

typedef enum _QN_LOGIN_REASON_E {
    QN_REASON_NORMAL = 0,
    QN_REASON_UPGRADE_FAILED = 1,
    QN_REASON_UPGRADE_SUCCESS = 2,
    QN_REASON_TIMEOUT_RECONNECT = 3,
    QN_REASON_WANCHANGE_RECONNECT = 4,
} QN_LOGIN_REASON_E;

// Why the next login is made (QN_LOGIN_REASON_E): set by the comm-server switch and the
// start, carried by the login.
void QN_SetLoginReason(int32_t Reason);
int32_t QN_GetLoginReason(void);

void QN_LoginTimeLockInit(void);
// Builds and queues a login: 0 (also when declined because one went out within 2 s or is still
// queued) or a negative errno value.
int QN_SendLogin(void);
BOOL _QN_IsNeedSendLoginMsg(void);
// The reply is accepted only in LOGIN and only without an error code; anything else is logged
// and changes nothing (the login schedule retries).
int QN_ProcLoginReply(const PayloadType *Reply);
int _QN_GetFeatureList(QN_MSG *PMsg, LoginC2O *LoginPb);
uint32_t _QN_DatapathFeatureTransToReportNum(unsigned DataPathFeature);
void _QN_OrchFeatureListGet(int32_t *OrchFeaArr, uint32_t FeaSize);
// Forgets the last login time: at each new connection to the controller, and in tests.
void _QN_LoginResetTimeGuard(void);

#endif
