// Controller key items to the group configuration record. Every count and length of the
// message is checked against the record before it is copied.
#ifndef QN_CTRL_KM_KEY_INFO_PB_TO_CONF_H
#define QN_CTRL_KM_KEY_INFO_PB_TO_CONF_H

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoDefs.h"
#include "tessel/include/qn_types.h"

// The one group of a KMKeyInfo into GroupConf (cleared by the caller): 0 or -22.
QN_ERR_T QNCtrl_KMKeyInfoPbToConf(const KMKeyInfo *KeyInfoPb, QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf);
// One group item: 0 or -22 (a method other than SM4, a KID of 1 to 256, a digest of 128
// characters or more, more than 254 keys, more than 128 key bytes, keyLen beyond its text).
QN_ERR_T QNCtrl_KMGroupKeyItmePbToConf(const KMGroupKeyItem *GroupKeyItem, QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf);

#endif
