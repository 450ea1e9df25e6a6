// Device authentication: a provisioning step that obtains zovorivu.conf for a device that has
// none. It reads the device's identity from product.conf and the authentication server's
// settings from auth.conf, sends a signed HTTPS request and writes the device id, orchestrator
// id, customer id and comm servers of the answer into zovorivu.conf. A terminal variant
// (IsNeedSipMonitor=TRUE in product.conf) first waits until auth.conf carries a SIP account.
#ifndef QN_DEVICE_AUTH_H
#define QN_DEVICE_AUTH_H

#include <stdint.h>

#define QN_AUTH_ORCH_VERSION_LEN 16
#define QN_AUTH_SN_LEN 128
#define QN_AUTH_MODEL_LEN 64
#define QN_AUTH_SECRET_KEY_LEN 64
#define QN_AUTH_TOKEN_LEN 64
#define QN_AUTH_DEV_MODE_LEN 16
#define QN_AUTH_NIC_TYPE_LEN 16
#define QN_AUTH_SIP_LEN 64
#define QN_AUTH_SIP_MONITOR_LEN 16
#define QN_AUTH_URL_LEN 2048
#define QN_AUTH_CA_FILE_LEN 1024
#define QN_AUTH_CSVR_MAX 16
#define QN_AUTH_CSVR_ADDR_LEN 2083

#define QN_AUTH_DEFAULT_ORCH_VERSION "0_0_0"
#define QN_AUTH_DEFAULT_MODEL "linux"

// The request data.
typedef struct _QN_AUTH_INFO {
    int32_t CustomerId;
    char OrchVersion[QN_AUTH_ORCH_VERSION_LEN];
    char Sn[QN_AUTH_SN_LEN];
    char Model[QN_AUTH_MODEL_LEN];
    char SecretKey[QN_AUTH_SECRET_KEY_LEN];
    char Token[QN_AUTH_TOKEN_LEN];
    char DevMode[QN_AUTH_DEV_MODE_LEN];
    char NicType[QN_AUTH_NIC_TYPE_LEN];
    char Sip[QN_AUTH_SIP_LEN];
    char IsNeedSipMonitor[QN_AUTH_SIP_MONITOR_LEN];
    uint64_t Timestamp; // seconds
} QN_AUTH_INFO;

// The authentication server: its URL, a backup URL, and the CA certificates (a PEM file)
// that its certificate must chain to; without CaFile the system's trust store is used.
typedef struct _QN_AUTH_SERVER {
    char AuthUrl[QN_AUTH_URL_LEN];
    char BakAuthUrl[QN_AUTH_URL_LEN];
    char CaFile[QN_AUTH_CA_FILE_LEN];
} QN_AUTH_SERVER;

// The server's answer.
typedef struct _QN_AUTH_RESULT {
    int32_t DeviceId;
    int32_t OrchId;
    char CommuServerAddr[QN_AUTH_CSVR_MAX][QN_AUTH_CSVR_ADDR_LEN];
    uint32_t CommuServerCnt;
} QN_AUTH_RESULT;

// 0 on success; 2 when gathering the request data failed; 3 when the authentication failed;
// 4 when writing zovorivu.conf failed.
int QN_Auth(QN_AUTH_RESULT *Result);

// Read auth.conf and product.conf from the program's path table: 0 or a negative code.
int QN_LoadBaseConf(QN_AUTH_SERVER *Server, QN_AUTH_INFO *Info);
int QN_LoadProductConf(QN_AUTH_INFO *Info);

#endif
