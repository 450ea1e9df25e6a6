// The held communication-key groups: the valid group (used, announced in the login, kept in the
// group file) and the soon-expire group (the one valid before the last add). A group's keys are
// decrypted or taken in clear, checked against their SM3 digests, kept in the key table and in
// key files. One lock guards the two slots; it is never held across crypto, files or logging.
#ifndef QN_CTRL_KM_KEY_INFO_MANA_H
#define QN_CTRL_KM_KEY_INFO_MANA_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoDefs.h"
#include "tessel/include/qn_types.h"

// Processes the group and makes it the valid group; the valid one becomes soon-expire.
QN_ERR_T QNCtrl_KMKeyInfoGroupAdd(const QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf);
// Deletes the held group with GroupConf's id (the valid one first): always 0.
QN_ERR_T QNCtrl_KMKeyInfoGroupDel(const QNCTRL_KMKEYINFO_GROUP_CONF *GroupConf);
// The key-table id of a KID: 0; -22 for a group id of 0 or a sequence of 0 or 255; -2 when no
// held group has it.
QN_ERR_T QNCtrl_KMKeyInfoGetKeyIdByKid(uint64_t KId, uint32_t *KeyId);
// The valid group's id; *GroupId stays as it was without one.
void QNCtrl_KMKeyInfoGetActiveGroupId(uint64_t *GroupId);
// The SM3 hex of the valid group's first key: -2 without one, -75 for a size of 64 or less.
int QNCtrl_KMKeyInfoGetActiveFirstKeyDigest(char *DigestStr, size_t DigestStrSize);
BOOL QNCtrl_KMKeyInfoIsGroupExist(uint64_t GroupId);
// Start-up load of the valid group from its files.
QN_ERR_T QNCtrl_KMKeyInfoInit(void);
void QNCtrl_KMKeyInfoRelease(void);
void QNCtrl_KMKeyInfoCleanup(void);

// Hands the connection-key converter the KID lookup, the SM4 decryption and the digest.
void QNCtrl_KMKeyServicesRegister(void);

// For the tests: both slots emptied (keys freed, files kept).
void QNCtrl_KMKeyInfoResetForTest(void);

#endif
