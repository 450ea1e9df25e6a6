// The controller-silence counter, the libcurl receive callbacks the agent's HTTP clients
// install on their transfers, and the transfer itself as a thread of a group runs it.
#ifndef QN_AGENT_HTTP_CB_H
#define QN_AGENT_HTTP_CB_H

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

// A body or one header line: ResponseStr holds ResponseLen bytes and a NUL after an append; it
// belongs to the record's user, who frees it with QN_AgentMemFree. Starts empty (0, none).
typedef struct _QN_HTTP_RESPONSE_INFO {
    size_t ResponseLen;
    char *ResponseStr;
} QN_HTTP_RESPONSE_INFO;

#define QN_HTTP_HDR_MAX 64

// Header lines: the n-th kept line (from 1) is in place n; place 0 stays empty, so at most 63
// lines are kept. The records belong to the user.
typedef struct _QN_HTTP_HDR_INFO {
    size_t HdrContentNum;
    QN_HTTP_RESPONSE_INFO *HdrContent[QN_HTTP_HDR_MAX];
} QN_HTTP_HDR_INFO;

// libcurl write callback (user data: QN_HTTP_RESPONSE_INFO): the bytes taken, 0 when memory is
// short (the old buffer is freed and the transfer ends with a write error).
size_t QN_WriteResponseFunc(void *Data, size_t Size, size_t Nmemb, void *UserData);
// libcurl header callback (user data: QN_HTTP_HDR_INFO): the bytes taken, 0 for the 64th line.
size_t QN_CurlGetResponseHeaderFunc(void *Data, size_t Size, size_t Nmemb, void *UserData);

// Performs the transfer of Easy as curl_easy_perform does. On a thread of a group
// (base/agent_thread_group.h) the group's stop ends it at once, whatever it waits for (connection,
// name, server), with CURLE_ABORTED_BY_CALLBACK; a transfer started while the group stops is not
// started. The handle stays the caller's, its results readable with curl_easy_getinfo.
CURLcode QN_AgentCurlPerform(CURL *Easy);

// Controller silence: the statistics tick counts one silent period per check, every received
// frame clears the count. TRUE while below 2 periods in LOGIN, 10 in every other state.
BOOL QN_CheckCommuPeerValid(void);
void QN_ClearAgentTimeOuts(void);
uint32_t QN_GetAgentTimeOuts(void);

#endif
