// Records and numbers of the communication-key groups: a group as the controller sent it, and a
// held group, which is also the image of the group file.
#ifndef QN_CTRL_KM_KEY_INFO_DEFS_H
#define QN_CTRL_KM_KEY_INFO_DEFS_H

#include <stddef.h>
#include <stdint.h>

typedef enum _QN_KM_OPERATION_TYPE {
    QN_KM_OPERATION_TYPE_NONE = 0,
    QN_KM_OPERATION_TYPE_DISPATCH = 1,
    QN_KM_OPERATION_TYPE_DESTROY = 2,
    QN_KM_OPERATION_TYPE_MAX = 3,
} QN_KM_OPERATION_TYPE;

typedef enum _QN_KM_KEY_TYPE {
    QN_KM_KEY_TYPE_NONE = 0,
    QN_KM_KEY_TYPE_COMM_KEY = 1,
    QN_KM_KEY_TYPE_MAX = 2,
} QN_KM_KEY_TYPE;

typedef enum _QN_KM_ENCRYPT_METHOD {
    QN_KM_ENCRYPT_METHOD_NONE = 0,
    QN_KM_ENCRYPT_METHOD_SM4 = 1,
    QN_KM_ENCRYPT_METHOD_MAX = 2,
} QN_KM_ENCRYPT_METHOD;

#define QNCTRL_KMKEYINFO_KEY_MAX 254
#define QNCTRL_KMKEYINFO_KEY_VALUE_MAX 128
#define QNCTRL_KMKEYINFO_DIGEST_MAX 128
// A KID: group id x 256 + sequence number (1 to 254).
#define QNCTRL_KMKEYINFO_KID(GroupId, Seq) (((uint64_t)(GroupId) << 8) | (uint64_t)((Seq)&0xFF))

// One key as the controller sent it (cipher text when EncryptKId is not 0).
typedef struct _QNCTRL_KMKEYINFO_KEY_CONF {
    uint32_t Seq;
    uint32_t KeyLen; // bytes in KeyValue
    uint64_t EncryptKId;
    uint8_t KeyValue[QNCTRL_KMKEYINFO_KEY_VALUE_MAX];
    char KeyDigest[QNCTRL_KMKEYINFO_DIGEST_MAX]; // lower-case SM3 hex; empty: no check
} QNCTRL_KMKEYINFO_KEY_CONF;

typedef struct _QNCTRL_KMKEYINFO_GROUP_CONF {
    uint64_t GroupId;
    uint32_t KeyNum;
    QNCTRL_KMKEYINFO_KEY_CONF KeyConf[QNCTRL_KMKEYINFO_KEY_MAX];
} QNCTRL_KMKEYINFO_GROUP_CONF;

typedef struct _QNCTRL_KMKEYINFO_KEY_MAP {
    uint32_t Seq;
    uint32_t KeyId; // key-table id; 0: none
} QNCTRL_KMKEYINFO_KEY_MAP;

// A held group; its bytes are the group file (little-endian on the hosts served).
typedef struct _QNCTRL_KMKEYINFO_GROUP_INFO {
    uint64_t GroupId;
    uint32_t KeyNum;
    QNCTRL_KMKEYINFO_KEY_MAP KeyMaps[QNCTRL_KMKEYINFO_KEY_MAX];
    uint32_t Rsvd;
} QNCTRL_KMKEYINFO_GROUP_INFO;
static_assert(sizeof(QNCTRL_KMKEYINFO_GROUP_INFO) == 2048, "group file");
static_assert(offsetof(QNCTRL_KMKEYINFO_GROUP_INFO, KeyNum) == 8, "group file");
static_assert(offsetof(QNCTRL_KMKEYINFO_GROUP_INFO, KeyMaps) == 12, "group file");

// The older group file: an 8-byte version field after GroupId.
#define QNCTRL_KMKEYINFO_GROUP_FILE_LEN 2048
#define QNCTRL_KMKEYINFO_GROUP_FILE_OLD_LEN 2056

#endif
