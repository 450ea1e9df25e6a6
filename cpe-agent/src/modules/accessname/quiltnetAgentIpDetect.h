// IP detection: the controller asks whether a URL can be reached over each WAN (IpDetect_O2C,
// type 3). The first URL's host goes into the agent-owned access name "AcesIpdetect" with a
// bypass rule, then one "IpDetect" thread per item fetches its URL and answers it alone
// (IpDetectReply_C2O, type 4): 0 for status 200, 100 otherwise, 45 for an unknown WAN.
#ifndef QN_AGENT_IP_DETECT_H
#define QN_AGENT_IP_DETECT_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

#define QN_IP_DETECT_MAX 128
#define QN_IP_DETECT_KEY_LEN 1024
#define QN_IP_DETECT_URL_LEN 4096
#define QN_IP_DETECT_ACS_NAME "AcesIpdetect"
#define QN_IP_DETECT_BYPASS_POLICY_ID 2
#define QN_MSG_TYPE_IP_DETECT_REPLY 4

#define QN_IP_DETECT_RESULT_OK 0
#define QN_IP_DETECT_RESULT_FAILED 100
#define QN_IP_DETECT_RESULT_NO_WAN 45

typedef struct _QN_IP_DETECT_ITEM {
    char BussinessKey[QN_IP_DETECT_KEY_LEN];
    uint32_t VpnId;
    uint32_t WanId;
    char Url[QN_IP_DETECT_URL_LEN];
} QN_IP_DETECT_ITEM;

typedef struct _QN_IP_DETECT_CONF {
    uint32_t IpdetectNum;
    QN_IP_DETECT_ITEM IpdetectItem[QN_IP_DETECT_MAX];
} QN_IP_DETECT_CONF;

// 0, or -22 for more than 128 items or an item without a usable URL. A missing business key is
// taken as an empty one, so every reply still carries the member.
int QN_PbToConfIpDetect(const IpDetectO2C *IpDetectPb, QN_IP_DETECT_CONF *IpDetectConf, const char *BussinessKey);
// The "Ipdetect" thread's body: handles the request and frees it.
void *QN_HandleIpDetect(void *IpDetectParam);
// Converts the request and starts the "Ipdetect" thread on it: 0 or a negative errno value.
int QN_StartIpDetect(const IpDetectO2C *IpDetectPb, const char *BussinessKey);
// Cuts the running detections and joins their threads (the agent's exit); without Reopen none
// starts afterwards. A cut detection answers nothing (it tells nothing of the WAN).
void QN_IpDetectStop(BOOL Reopen);
size_t _QN_IpDetectThreadsRunning(void);
BOOL QN_GetIpDetectColseStatus(void);
void QN_SetIpDetectCloseStatus(uint32_t IsCloseIpDetect);

int _QN_ProcIpDetect(QN_IP_DETECT_CONF *IpDetectConf);
int _QN_IpDetectAllowAccessUrl(const char *Url);
// The host of an "http://" or "https://" URL that has a path; a port is dropped. Url is changed.
int _QN_GetHostNameFromUrl(char *Url, char *HostName, size_t Size);
int _QN_AccessUrl(const QN_IP_DETECT_ITEM *Item);
int _QN_SendIpDetectResult(const QN_IP_DETECT_ITEM *DetectItem, uint32_t Result);

#endif
