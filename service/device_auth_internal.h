// The steps of device authentication, for tests and fuzzing.
#ifndef QN_DEVICE_AUTH_INTERNAL_H
#define QN_DEVICE_AUTH_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "service/device_auth.h"

// Requests that time out are asked again at most this many times, after 1, 2, 4 ... 64 and
// then 128 seconds; then the server counts as unreachable.
#define QN_AUTH_MAX_TIMEOUT_RETRIES 8
#define QN_AUTH_REQUEST_TIMEOUT_MS 30000U
// An answer larger than this is refused.
#define QN_AUTH_MAX_RESPONSE_LEN (1024U * 1024U)

// The time-out of one request and the wait between attempts (tests shorten both).
extern uint32_t g_QnAuthRequestTimeoutMs;
extern void (*g_QnAuthSleepFn)(uint32_t Seconds);

int _QN_ReadAuthConf(FILE *Fp, const char *Path, QN_AUTH_SERVER *Server, QN_AUTH_INFO *Info);
int _QN_ReadProductConf(FILE *Fp, QN_AUTH_INFO *Info);
int _QN_GetAuthInfo(QN_AUTH_SERVER *Server, QN_AUTH_INFO *Info);
int _QN_AuthCore(const QN_AUTH_SERVER *Server, const QN_AUTH_INFO *Info, QN_AUTH_RESULT *Result);
int _QN_AuthResponseConvert(const char *Response, QN_AUTH_RESULT *Result);
uint32_t _QN_GetReauthSleepTime(uint32_t Attempt);
int _QN_SaveBaseConf(const QN_AUTH_RESULT *Result, int32_t CustomerId);
// 0 when auth.conf holds a SIP account, -5 when it cannot be read; otherwise waits for the
// modification that adds one.
int _QN_DetermineIfGetSipAccount(void);
// 0 found, 1 not found, -22 only an empty account found, -5 the file cannot be read.
int _QN_DeterminIfConfHasSip(void);

// The parameter text that is signed (ending with the secret key) and the one that is sent
// (without it): 0 or -22 when it does not fit.
int QN_AuthBuildParams(const QN_AUTH_INFO *Info, char *Signed, size_t SignedLen, char *Sent, size_t SentLen);
// "sign: " and the MD5 of the text as 32 upper-case hexadecimal digits.
int QN_AuthSignHeader(const char *Signed, char *Header, size_t HeaderLen);

#endif
