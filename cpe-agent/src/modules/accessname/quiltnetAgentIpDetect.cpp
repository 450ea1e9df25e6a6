#include "cpe-agent/src/modules/accessname/quiltnetAgentIpDetect.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <curl/curl.h>

#include <atomic>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAccesslist.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_thread.h"

#define IPD_ERR(Fmt, ...) QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, Fmt, ##__VA_ARGS__)

namespace {

std::atomic<uint32_t> s_IsCloseIpDetect{0};

constexpr int kAttempts = 3;
constexpr long kConnectTimeoutS = 10;
constexpr long kTimeoutMs = 10000;
constexpr uint32_t kBypassAllVpns = 0xFFFFFFFFU;

bool UrlUsable(const char *Url)
{
    return Url[0] != '\0' && memchr(Url, '\0', QN_IP_DETECT_URL_LEN) != nullptr;
}

QN_IP_DETECT_ITEM *_QN_CreateIpDetectItem(uint32_t VpnId, uint32_t WanId, const char *BussinessKey, const char *Url)
{
    if (strnlen(BussinessKey, QN_IP_DETECT_KEY_LEN) >= QN_IP_DETECT_KEY_LEN) {
        IPD_ERR("BussinessKey for ipdetect overflowed\n");
        return nullptr;
    }
    if (strnlen(Url, QN_IP_DETECT_URL_LEN) >= QN_IP_DETECT_URL_LEN) {
        IPD_ERR("Url for ipdetect overflowed\n");
        return nullptr;
    }
    QN_IP_DETECT_ITEM *item = static_cast<QN_IP_DETECT_ITEM *>(QN_AgentMemZeroAlloc(sizeof(QN_IP_DETECT_ITEM)));
    if (item == nullptr) {
        IPD_ERR("Can't Aplly memory\n");
        return nullptr;
    }
    item->VpnId = VpnId;
    item->WanId = WanId;
    QN_SafeStrCopy(item->BussinessKey, sizeof(item->BussinessKey), BussinessKey);
    QN_SafeStrCopy(item->Url, sizeof(item->Url), Url);
    return item;
}

void *_QN_IpDetectThread(void *Arg)
{
    QN_IP_DETECT_ITEM *item = static_cast<QN_IP_DETECT_ITEM *>(Arg);
    uint32_t result = QN_IP_DETECT_RESULT_FAILED;
    if (UrlUsable(item->Url) && _QN_AccessUrl(item) >= 0)
        result = QN_IP_DETECT_RESULT_OK;
    if (result != QN_IP_DETECT_RESULT_OK && QN_AgentThreadStopping()) {
        // Cut by the agent's exit: that says nothing of the WAN, so nothing is answered.
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ipdetect wanid = %d url = %s cut: the agent exits\n",
                     static_cast<int>(item->WanId), item->Url);
        QN_AgentMemFree(item);
        return nullptr;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ipdetect wanid = %d url = %s %s\n", static_cast<int>(item->WanId), item->Url,
                 result == QN_IP_DETECT_RESULT_OK ? "succeed" : "failed");
    (void)_QN_SendIpDetectResult(item, result);
    QN_AgentMemFree(item);
    return nullptr;
}

// The threads "Ipdetect" (one request) and "IpDetect" (one URL): the agent's exit cuts and joins
// them before it tears down the message queue, libcurl and the access names they use.
QN_AGENT_THREAD_GROUP s_IpDetectThreads;

int RunInGroup(void *(*Func)(void *), void *Arg, const char *Name)
{
    return s_IpDetectThreads.Run(Func, Arg, Name);
}

} // namespace

int QN_PbToConfIpDetect(const IpDetectO2C *IpDetectPb, QN_IP_DETECT_CONF *IpDetectConf, const char *BussinessKey)
{
    if (IpDetectPb == nullptr || IpDetectConf == nullptr)
        return -EINVAL;
    if (IpDetectPb->n_ipdetectitems > QN_IP_DETECT_MAX) {
        IPD_ERR("Ipdetect number is more than %u\n", QN_IP_DETECT_MAX);
        return -EINVAL;
    }
    // A request without a business key is answered with an empty one.
    const char *key = BussinessKey != nullptr ? BussinessKey : "";
    IpDetectConf->IpdetectNum = static_cast<uint32_t>(IpDetectPb->n_ipdetectitems);
    for (size_t i = 0; i < IpDetectPb->n_ipdetectitems; i++) {
        const IpDetectItem *it = IpDetectPb->ipdetectitems[i];
        if (it == nullptr) {
            IPD_ERR("IpDetectPb->ipdetectitems[%zu] is null\n", i);
            return -EINVAL;
        }
        if (it->url == nullptr || it->url[0] == '\0' || strlen(it->url) >= QN_IP_DETECT_URL_LEN) {
            IPD_ERR("IpDetectPb->ipdetectitems[%zu]->url is invalid\n", i);
            return -EINVAL;
        }
        QN_IP_DETECT_ITEM &d = IpDetectConf->IpdetectItem[i];
        d.WanId = it->wanid;
        QN_SafeStrCopy(d.Url, sizeof(d.Url), it->url);
        QN_SafeStrCopy(d.BussinessKey, sizeof(d.BussinessKey), key);
    }
    return 0;
}

int _QN_GetHostNameFromUrl(char *Url, char *HostName, size_t Size)
{
    if (Url == nullptr || HostName == nullptr || Size == 0)
        return -EINVAL;
    char *host;
    if (strncmp(Url, "https://", 8) == 0) {
        host = Url + 8;
    } else if (strncmp(Url, "http://", 7) == 0) {
        host = Url + 7;
    } else {
        IPD_ERR("not found https or http head!\n");
        return -EINVAL;
    }
    char *slash = strchr(host, '/');
    if (slash == nullptr) {
        IPD_ERR("no separator!\n");
        return -EINVAL;
    }
    *slash = '\0';
    char *colon = strchr(host, ':');
    if (colon != nullptr)
        *colon = '\0';
    if (strlen(host) >= Size) {
        IPD_ERR("Addr(%s) is overflow\n", host);
        return -EOVERFLOW;
    }
    QN_SafeStrCopy(HostName, static_cast<uint32_t>(Size), host);
    return 0;
}

int _QN_IpDetectAllowAccessUrl(const char *Url)
{
    char work[QN_IP_DETECT_URL_LEN];
    char host[256];
    QN_SafeStrCopy(work, sizeof(work), Url);
    int ret = _QN_GetHostNameFromUrl(work, host, sizeof(host));
    if (ret != 0) {
        IPD_ERR("Url parse failed, ret = %d\n", ret);
        return ret;
    }
    ret = QN_SetAgentAccessUnit(QN_IP_DETECT_ACS_NAME, host);
    if (ret < 0) {
        IPD_ERR("Set ipdetect accessunit failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    ret = g_AgentCoreHooks.AddAccessunitByPassPolicy != nullptr
              ? g_AgentCoreHooks.AddAccessunitByPassPolicy(kBypassAllVpns, QN_IP_DETECT_ACS_NAME,
                                                           QN_IP_DETECT_BYPASS_POLICY_ID)
              : 0;
    if (ret < 0)
        IPD_ERR("Ipdetect policy add failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

int _QN_AccessUrl(const QN_IP_DETECT_ITEM *Item)
{
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        IPD_ERR("init curl failed \n");
        return -ENOMEM;
    }
    QN_HTTP_RESPONSE_INFO body = {0, nullptr};
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The URL comes from the controller and is fetched as root: only a web address is fetched,
    // never a local file or another protocol spoken to a local service.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_URL, Item->Url);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    if (strstr(Item->Url, "https") != nullptr) {
        // A reachability check only: nothing secret is sent and nothing received is trusted or
        // used beyond the status, so the server's certificate is not verified.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, QN_WriteResponseFunc);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    int ret = -EINVAL;
    for (size_t i = 0; i < static_cast<size_t>(kAttempts); i++) {
        CURLcode res = QN_AgentCurlPerform(curl);
        if (body.ResponseStr != nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "http response info = %s\n", body.ResponseStr);
            QN_AgentMemFree(body.ResponseStr);
            body.ResponseStr = nullptr;
            body.ResponseLen = 0;
        }
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (res == CURLE_OK && code == 200) {
            ret = 0;
            break;
        }
        IPD_ERR("curl %s via wanid %u error for %zu times, res = %d(%s) response code = %ld \n", Item->Url, Item->WanId,
                i, res, curl_easy_strerror(res), code);
        ret = -EINVAL;
        if (QN_AgentThreadStopping())
            break;
    }
    curl_easy_cleanup(curl);
    return ret;
}

int _QN_SendIpDetectResult(const QN_IP_DETECT_ITEM *DetectItem, uint32_t Result)
{
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        IPD_ERR("Alloc for msg failed\n");
        return -ENOMEM;
    }
    int ret = 0;
    size_t keyLen = strnlen(DetectItem->BussinessKey, sizeof(DetectItem->BussinessKey));
    char *key = static_cast<char *>(QN_GetMsgFieldBuffer(msg, keyLen + 1));
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    IpDetectReplyC2O *reply = nullptr;
    IpDetectResultItem **list = nullptr;
    IpDetectResultItem *item = nullptr;
    char *url = nullptr;
    size_t urlLen = strnlen(DetectItem->Url, sizeof(DetectItem->Url));
    if (key == nullptr) {
        IPD_ERR("Message is too long.\n");
        ret = -EOVERFLOW;
        goto fail;
    }
    memcpy(key, DetectItem->BussinessKey, keyLen);
    msg->Payload->businesskey = key;
    if (base == nullptr) {
        IPD_ERR("base is null.\n");
        ret = -ENOENT;
        goto fail;
    }
    if (urlLen == 0) {
        IPD_ERR("Invalid ipdetect url for wanid %u\n", DetectItem->WanId);
        ret = -EINVAL;
        goto fail;
    }
    reply = QnArenaNew<IpDetectReplyC2O>(msg, ip_detect_reply__c2_o__init);
    list = reply != nullptr ? QnArenaArray<IpDetectResultItem *>(msg, 1) : nullptr;
    item = list != nullptr ? QnArenaNew<IpDetectResultItem>(msg, ip_detect_result_item__init) : nullptr;
    url = item != nullptr ? static_cast<char *>(QN_GetMsgFieldBuffer(msg, urlLen + 1)) : nullptr;
    if (url == nullptr) {
        IPD_ERR("Message is too long.\n");
        ret = -EOVERFLOW;
        goto fail;
    }
    memcpy(url, DetectItem->Url, urlLen);
    item->wanid = DetectItem->WanId;
    item->url = url;
    item->result = Result;
    list[0] = item;
    reply->n_result = 1;
    reply->result = list;
    base->ipdetectreply = reply;
    ret = QN_SendMsg(msg, base, QN_MSG_TYPE_IP_DETECT_REPLY, 0, nullptr);
    if (ret == 0)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Send ipdetect reply for wanid %u failed.\n", DetectItem->WanId);
fail:
    // Not handed to the send queue: the message is still ours.
    QN_FreeMsg(msg);
    return ret;
}

int _QN_ProcIpDetect(QN_IP_DETECT_CONF *IpDetectConf)
{
    if (s_IsCloseIpDetect.load() == 1) {
        IPD_ERR("ipdetect alread close.\n");
        return 0;
    }
    if (IpDetectConf->IpdetectNum == 0 || IpDetectConf->IpdetectNum > QN_IP_DETECT_MAX) {
        IPD_ERR("ipdetect wan num is wrong\n");
        return -EINVAL;
    }
    int ret = _QN_IpDetectAllowAccessUrl(IpDetectConf->IpdetectItem[0].Url);
    if (ret < 0) {
        for (uint32_t i = 0; i < IpDetectConf->IpdetectNum; i++) {
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Ipdetect wanid = %d failed due to access name error ret %d\n",
                         static_cast<int>(IpDetectConf->IpdetectItem[i].WanId), ret);
            (void)_QN_SendIpDetectResult(&IpDetectConf->IpdetectItem[i], QN_IP_DETECT_RESULT_FAILED);
        }
        return ret;
    }
    for (uint32_t i = 0; i < IpDetectConf->IpdetectNum; i++) {
        QN_IP_DETECT_ITEM &it = IpDetectConf->IpdetectItem[i];
        QN_CONF_WAN wan;
        memset(&wan, 0, sizeof(wan));
        ret = QN_RtcNetioWanGetById(static_cast<uint8_t>(it.WanId & 0xFFU), &wan);
        if (ret < 0) {
            IPD_ERR("Get wan by id %u failed(%d:%s)\n", it.WanId, -ret, strerror(-ret));
            (void)_QN_SendIpDetectResult(&it, QN_IP_DETECT_RESULT_NO_WAN);
            continue;
        }
        it.VpnId = wan.CommConf.VpnId;
        QN_IP_DETECT_ITEM *copy = _QN_CreateIpDetectItem(it.VpnId, it.WanId, it.BussinessKey, it.Url);
        if (copy == nullptr) {
            ret = -ENOMEM;
            (void)_QN_SendIpDetectResult(&it, QN_IP_DETECT_RESULT_NO_WAN);
            continue;
        }
        ret = RunInGroup(_QN_IpDetectThread, copy, "IpDetect");
        if (ret == -ECANCELED) {
            QN_AgentMemFree(copy);
            continue; // the agent exits: nothing is answered
        }
        if (ret != 0) {
            IPD_ERR("Create ipdetect thread for wanid %u failed, ret = %d\n", it.WanId, ret);
            (void)_QN_SendIpDetectResult(&it, QN_IP_DETECT_RESULT_FAILED);
            QN_AgentMemFree(copy);
        }
    }
    return ret;
}

void *QN_HandleIpDetect(void *IpDetectParam)
{
    QN_IP_DETECT_CONF *conf = static_cast<QN_IP_DETECT_CONF *>(IpDetectParam);
    if (conf == nullptr) {
        IPD_ERR("Input ipdetect param is null\n");
        return nullptr;
    }
    int ret = _QN_ProcIpDetect(conf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "ipdetect job failed %d %s\n", ret, strerror(-ret));
    QN_AgentMemFree(conf);
    return nullptr;
}

int QN_StartIpDetect(const IpDetectO2C *IpDetectPb, const char *BussinessKey)
{
    QN_IP_DETECT_CONF *conf = static_cast<QN_IP_DETECT_CONF *>(QN_AgentMemZeroAlloc(sizeof(QN_IP_DETECT_CONF)));
    if (conf == nullptr)
        return -ENOMEM;
    int ret = QN_PbToConfIpDetect(IpDetectPb, conf, BussinessKey);
    if (ret == 0)
        ret = RunInGroup(QN_HandleIpDetect, conf, "Ipdetect");
    if (ret != 0)
        QN_AgentMemFree(conf);
    return ret;
}

void QN_IpDetectStop(BOOL Reopen)
{
    s_IpDetectThreads.Stop(nullptr, Reopen == TRUE);
}

size_t _QN_IpDetectThreadsRunning(void)
{
    return s_IpDetectThreads.Running();
}

BOOL QN_GetIpDetectColseStatus(void)
{
    return s_IsCloseIpDetect.load() != 0 ? TRUE : FALSE;
}

void QN_SetIpDetectCloseStatus(uint32_t IsCloseIpDetect)
{
    s_IsCloseIpDetect.store(IsCloseIpDetect);
}
