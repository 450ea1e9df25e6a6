// The controller's communication-key groups: notification 151 (add or delete, answered with
// 152 in the notification's own buffer) and configuration category 101 (add).
#ifndef QN_CTRL_KM_KEY_INFO_CONF_H
#define QN_CTRL_KM_KEY_INFO_CONF_H

#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoDefs.h"
#include "tessel/include/qn_types.h"

// The processing result travels in the reply; the result is the reply's send result.
int QNCtrl_KMKeyInfoCommKeyNotify(QN_MSG *PMsg, CommKeyNotifyO2C *CommKeyNotify);
int32_t QNCtrl_KMKeyInfoConfig(KMKeyInfo *KeyInfo);
QN_ERR_T QNCtrl_KMKeyNotifyReplySend(QN_MSG *PMsg, uint64_t GroupId, QN_KM_OPERATION_TYPE OperationType,
                                     int32_t Result);

#endif
