// The agent liveness watchdog of host mode: the agent sends a keepalive over dispatch module 13
// whose token proves it comes from the agent; after six silent 30-second periods the datapath
// puts packet I/O into bypass. The token table is a key shared with the sender, so it is a
// setting: 16 numbers in a root-owned 0600 file (QN_SECURITY_TOKEN_FILE); without it the
// watchdog does not start. Started only in host mode.
#ifndef QN_SECURITY_H
#define QN_SECURITY_H

#include <stdint.h>

#include "tessel/common/dispatch_frame.h"

#ifndef QN_SECURITY_TOKEN_FILE
#define QN_SECURITY_TOKEN_FILE "/etc/quiltnet/keepalive.tokens"
#endif

#define QN_SECURITY_TOKEN_NUM 16
#define QN_SECURITY_TIMER_INTERVAL 30U
#define QN_SECURITY_LOST_PERIODS 5
#define QN_DISPATCH_TYPE_SECURITY_KEEPALIVE 1

int QN_SecurityInit(void);
void QN_SecurityExit(void);
int QN_SecurityConfigInit(void);
void QN_SecurityConfigExit(void);

// Checks one keepalive payload (8 bytes: the sender's value, then its token) and moves the token
// index to the received token's low 4 bits; a matching token resets the silent-period count.
void QN_SecurityKeepAliveCheck(const uint8_t *Payload);
// The mixed value XORed with the table entry at Index and with ExtraMask.
void QN_SecurityKeepAliveEncrypt32(const uint8_t *Value, uint32_t *Output, uint32_t Index, uint32_t ExtraMask);

// The handler, one timer run, the count, and the token file's path (tests use their own).
QN_DISPATCH_DESC *_QN_SecurityConfigFunc(QN_DISPATCH_DESC *Desc);
void _QN_SecurityTimerFunc(void);
int32_t _QN_SecurityAgentAlivedErr(void);
void _QN_SecurityTokenFileSet(const char *Path);

#endif
