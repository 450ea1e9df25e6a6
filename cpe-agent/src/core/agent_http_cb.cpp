#include "cpe-agent/src/core/agent_http_cb.h"

#include <string.h>

#include <atomic>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/core/agent_status.h"
#include "librtc/agent_log.h"

namespace {

constexpr uint32_t kLoginSilentLimit = 2;
constexpr uint32_t kSilentLimit = 10;

// Cleared on the comm-client receive thread, counted on the statistics thread.
std::atomic<uint32_t> g_AgentTimeOuts{0};

} // namespace

CURLcode QN_AgentCurlPerform(CURL *Easy)
{
    const int stopFd = QN_AgentThreadStopFd();
    if (stopFd < 0)
        return curl_easy_perform(Easy);
    if (QN_AgentThreadStopping())
        return CURLE_ABORTED_BY_CALLBACK;
    // The easy interface waits inside libcurl; a multi handle of its own lets the wait include the
    // group's stop descriptor.
    CURLM *multi = curl_multi_init();
    if (multi == nullptr)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, Easy) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg *m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == Easy) {
                result = m->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        struct curl_waitfd stop = {stopFd, CURL_WAIT_POLLIN, 0};
        if (curl_multi_poll(multi, &stop, 1, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if ((stop.revents & CURL_WAIT_POLLIN) != 0 || QN_AgentThreadStopping()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
    }
    curl_multi_remove_handle(multi, Easy);
    curl_multi_cleanup(multi);
    return result;
}

size_t QN_WriteResponseFunc(void *Data, size_t Size, size_t Nmemb, void *UserData)
{
    auto *info = static_cast<QN_HTTP_RESPONSE_INFO *>(UserData);
    size_t n = Size * Nmemb;
    size_t len = info->ResponseLen + n;
    auto *buf = static_cast<char *>(QN_AgentMemRealloc(info->ResponseStr, len + 1));
    if (buf == nullptr) {
        QN_AgentMemFree(info->ResponseStr);
        info->ResponseStr = nullptr;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't malloc for json string buf\n");
        return 0;
    }
    if (n != 0)
        memcpy(buf + info->ResponseLen, Data, n);
    buf[len] = '\0';
    info->ResponseStr = buf;
    info->ResponseLen = len;
    return n;
}

size_t QN_CurlGetResponseHeaderFunc(void *Data, size_t Size, size_t Nmemb, void *UserData)
{
    auto *hdr = static_cast<QN_HTTP_HDR_INFO *>(UserData);
    size_t n = Size * Nmemb;
    if (hdr->HdrContentNum >= QN_HTTP_HDR_MAX - 1)
        return 0;
    auto *rec = static_cast<QN_HTTP_RESPONSE_INFO *>(QN_AgentMemZeroAlloc(sizeof(QN_HTTP_RESPONSE_INFO)));
    if (rec == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't malloc for header content\n");
        return 0;
    }
    rec->ResponseStr = static_cast<char *>(QN_AgentMemZeroAlloc(n + 1));
    if (rec->ResponseStr == nullptr) {
        QN_AgentMemFree(rec);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't malloc for header content str\n");
        return 0;
    }
    if (n != 0)
        memcpy(rec->ResponseStr, Data, n);
    rec->ResponseLen = n;
    hdr->HdrContentNum++;
    hdr->HdrContent[hdr->HdrContentNum] = rec;
    return n;
}

BOOL QN_CheckCommuPeerValid(void)
{
    uint32_t n = g_AgentTimeOuts.fetch_add(1) + 1;
    uint32_t limit = QN_GetAgentStatus() == QN_AGENT_STATUS_LOGIN ? kLoginSilentLimit : kSilentLimit;
    return n < limit ? TRUE : FALSE;
}

void QN_ClearAgentTimeOuts(void)
{
    g_AgentTimeOuts.store(0);
}

uint32_t QN_GetAgentTimeOuts(void)
{
    return g_AgentTimeOuts.load();
}
