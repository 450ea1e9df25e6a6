// The communication keys on disk, below the agent's configuration root: the group file
// "crypto/commkey_group" (the valid group's record, 2048 bytes; the older 2056-byte form is
// migrated) and one file per key, "crypto/comm_key/sm4_<seq>.dat".
//
// Both folders are 0700 and refused when they are links or others may write them; every file
// is 0600, opened O_NOFOLLOW and replaced through a temporary file and a rename. A key file is
// never the clear key: it holds the key SM4-ECB-enciphered (still 16 bytes) under a key-file key
// taken from a 32-byte host secret, "crypto/comm_key/keyfile.secret" (root only, 0600, made on
// first use). Nothing here logs a key byte.
#ifndef QN_CTRL_KM_KEY_INFO_FILE_H
#define QN_CTRL_KM_KEY_INFO_FILE_H

#include <stdint.h>

#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoDefs.h"
#include "tessel/include/qn_types.h"

#define QNCTRL_KMKEY_PATH_LEN 1024

QN_ERR_T QNCtrl_KMKeySaveFile(const QNCTRL_KMKEYINFO_GROUP_INFO *GroupConf);
// -2 for a missing or empty file, -22 for another size than 2048 or 2056 or a KeyNum above 254.
QN_ERR_T QNCtrl_KMKeyFileLoad(QNCTRL_KMKEYINFO_GROUP_INFO *GroupInfo);
QN_ERR_T QNCtrl_KMKeyDelGroupFile(void);
QN_ERR_T QNCtrl_KMKeyFileDirRemove(void);
// Writes key-table entry KeyId into the key file of sequence number KeyIndex.
QN_ERR_T QNCrypto_SaveKeyToFile(uint32_t KeyId, uint32_t KeyIndex);
// Reads the key file of KeyIndex into the key table; *KeyId the new id. -2 missing or empty,
// -22 for a size that is not whole blocks of 16 to 128 bytes.
QN_ERR_T QNCrypto_LoadKeyFromFile(uint32_t KeyIndex, uint32_t *KeyId);
QN_ERR_T QNCrypto_DelKeyFile(uint32_t KeyIndex);
void QNCrypto_CreateKeyFile(void);

// The key file's clear key from its bytes (the first 16 are used): 0 or -22. For the readers
// of outside bytes and their tests.
QN_ERR_T QNCrypto_KeyFileDecode(const uint8_t *Bytes, size_t Len, uint8_t Key[16]);
// The group file's record from its bytes, migrating the older form, each key in the place of its
// sequence number: 0, or -22 (a wrong size, more than 254 keys, numbers that are not 1..KeyNum
// each once); *Migrated and *Reordered tell whether the file should be written again.
QN_ERR_T QNCtrl_KMKeyGroupFileDecode(const uint8_t *Bytes, size_t Len, QNCTRL_KMKEYINFO_GROUP_INFO *GroupInfo,
                                     bool *Migrated, bool *Reordered = nullptr);

#endif
