// The runtime-configuration client: the agent's library toward the datapath. Its start brings
// up the dispatch and IMC clients, the notification decoder and the kernel monitor; it also
// offers small host helpers (commands without a shell, a subnet text, a text into a file).
// The pieces of the library have their own headers, included here for the callers:
// agent_log.h (the agent log), rtc_mem.h (memory module, banner, process stop), rtc_sqlite.h
// and rtc_persistent.h (the store kept across restarts).
#ifndef QN_RTC_CLIENT_H
#define QN_RTC_CLIENT_H

#include <stdint.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_persistent.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/include/qn_types.h"

// Bytes of a command text (terminator included) the helpers accept.
#define QN_RTC_CMD_BUF_LEN 1024
// The helpers' time-out for one command.
#define QN_RTC_CMD_TIMEOUT_MS 30000U
// "could not run" of QN_RTCSystemAndGetExitStatus.
#define QN_RTC_CMD_NOT_RUN (-253)

// Starts the library (reference counted): 0 or the first negative result. With no datapath
// listening the start still returns 0 and the count stays 0.
int QN_RTCInit(const char *LogFile);
void QN_RTCExit(void);
int QN_RTCBaseInit(const char *LogFile);
void QN_RTCBaseExit(void);
// The start reference count (0: stopped).
uint16_t QN_RTCInitRef(void);
BOOL QN_RTCisSocketConfig(void);

// Host commands. A command text is split at blanks and run without a shell; a text holding
// shell syntax is not run. Texts are logged with secrets masked.
// Output (standard error included) into buf, zeroed first, whole lines while they fit below
// size: the bytes collected (0 when the command could not run).
int QN_RTCExecCmd(const char *cmd, char *buf, int size);
int QN_RTCVpnExecCmd(char *ResultBuf, int ResultBufSize, uint32_t VpnId, const char *CmdFormat, ...)
    __attribute__((format(printf, 4, 5)));
// 0 when the command ran and exited with 0, else -1.
int QN_RTCSystem(const char *cmd);
int QN_RTCVpnSystem(uint32_t VpnId, const char *CmdFormat, ...) __attribute__((format(printf, 2, 3)));
// 0 for exit code 0; -253 otherwise; *OutStatus: the exit code, or -1 when it did not end
// normally or could not run.
int QN_RTCSystemAndGetExitStatus(const char *Cmd, int32_t *OutStatus);

// "a.b.c.d/len" (the '/' becomes a terminator) or "a.b.c.d" (mask 32): 0, -3 when the '/' lies
// at or beyond IpSubnetLen, -11 for an unreadable address or mask (text behind either, or a
// mask above 255, included). The mask is not checked against 32.
int QN_RTCParseIpSubnet(char *IpSubnet, int IpSubnetLen, uint32_t *Ip, uint8_t *Mask);
// Writes CmdLen bytes into an existing file (kernel files): 0, the negative open error, or -5.
int QN_RTCWriteFile(const char *Cmd, uint32_t CmdLen, const char *FilePath);
// The same, creating (0644) or truncating the file, with synchronous writes.
int QN_RTCWriteFileSync(const char *Cmd, uint32_t CmdLen, const char *FilePath);

#endif
