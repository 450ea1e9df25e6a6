// The agent's local command line: an abstract UNIX stream socket ("\0UNIX.domain", address
// length 110) served on the agent's main event loop, one request and at most one reply per
// connection. Only root may talk to it: the server checks every peer with SO_PEERCRED at accept
// and closes any other peer unanswered (logged, rate-limited). Its client is run by the
// agent entry's command words in the service daemon's process.
// Any local user may bind the abstract name first. The server's init then fails (-22) only when
// the name's holder is root; held by another user (or by a socket that takes no connection),
// the init returns 0 without the command line, logs the holder once and tries the name again
// every 3 s on the loop until it gets it.
//   request: {Module u8, reserved u8, Cmd u16, Len u16} + Len payload bytes (host order)
//   reply:   {RetCode i32, BuffLength u32} + BuffLength text bytes (no NUL)
#ifndef QN_CMD_LINE_SOCK_H
#define QN_CMD_LINE_SOCK_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/agent_event.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_CMD_LINE_SOCKET_MOD {
    AGENT_CMD_LINE_MOD_NONE = 0,
    AGENT_CMD_LINE_MOD_AGENT_MAIN = 1,
    AGENT_CMD_LINE_MOD_AGENT_HOSTMODE = 2,
    AGENT_CMD_LINE_MOD_MAX = 3,
} QN_CMD_LINE_SOCKET_MOD;

typedef enum _QN_CMD_LINE_SOCKET_CMD {
    AGENT_CMD_LINE_CMD_NONE = 0,
    AGENT_CMD_LINE_CMD_STOP = 1,
    AGENT_CMD_LINE_CMD_QUIT = 2,
    AGENT_CMD_LINE_CMD_CRASH = 3,
    AGENT_CMD_LINE_CMD_RELOAD = 4,
    AGENT_CMD_LINE_CMD_STATUS = 5,
    AGENT_CMD_LINE_CMD_DEBUG = 6,
    AGENT_CMD_LINE_CMD_MEMINFO = 7,
    AGENT_CMD_LINE_CMD_TRACE_HUNG = 8,
    AGENT_CMD_LINE_CMD_STATS = 9,
    AGENT_CMD_LINE_CMD_OPEN_STATS = 10,
    AGENT_CMD_LINE_CMD_CLOSE_STATS = 11,
    AGENT_CMD_LINE_CMD_LOG_SET_MODULE_STATUS = 12,
    AGENT_CMD_LINE_CMD_LOG_GET_MODULE_STATUS = 13,
    AGENT_CMD_LINE_CMD_ENABLE_PERSISTENT = 14,
    AGENT_CMD_LINE_CMD_DISABLE_PERSISTENT = 15,
    AGENT_CMD_LINE_CMD_HA_MASTER = 16,
    AGENT_CMD_LINE_CMD_HA_SLAVE = 17,
    AGENT_CMD_LINE_CMD_HA_FAULT = 18,
    AGENT_CMD_LINE_CMD_VERSION = 19,
    AGENT_CMD_LINE_CMD_INTF_NOTIFY = 20,
    AGENT_CMD_LINE_CMD_GET_STATUS = 21,
    AGENT_CMD_LINE_CMD_GET_CLIENT_ID = 22,
    AGENT_CMD_LINE_CMD_GET_CUSTOMER_ID = 23,
    AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_START = 24,
    AGENT_CMD_LINE_CMD_RECV_MSG_BYPASS_STOP = 25,
    AGENT_CMD_LINE_CMD_COLLECT_DIAGNOSE_INFO = 26,
    AGENT_CMD_LINE_CMD_UPGRADE_FAILED = 27,
    AGENT_CMD_LINE_CMD_UPGRADE_SUCCESS = 28,
    AGENT_CMD_LINE_CMD_CONFIG_TOOL_START = 29,
    AGENT_CMD_LINE_CMD_CONFIG_TOOL_STOP = 30,
    AGENT_CMD_LINE_CMD_DYNAMIC_INTERFACE = 31,
    AGENT_CMD_LINE_CMD_WWAN_MANAGER = 32,
    AGENT_CMD_LINE_CMD_DNS_SWITCH = 33,
    AGENT_CMD_LINE_CMD_CRYPTO_HMONITOR_ENABLE = 34,
    AGENT_CMD_LINE_CMD_CRYPTO_HMONITOR_DISABLE = 35,
    AGENT_CMD_LINE_CMD_WIFI_STA_START = 36,
    AGENT_CMD_LINE_CMD_WIFI_STA_STOP = 37,
    AGENT_CMD_LINE_CMD_SECURITY_INSTANCE_GET_STATUS = 38,
    AGENT_CMD_LINE_CMD_POLICY_PROBE_STATUS = 39,
    AGENT_CMD_LINE_CMD_SET_INTERVAL = 40,
    AGENT_CMD_LINE_CMD_DUMP_AGENT_CONF = 41,
    AGENT_CMD_LINE_CMD_DIAGNOSE = 42,
    AGENT_CMD_LINE_CMD_CONFIGURE_STATS = 43,
    AGENT_CMD_LINE_CMD_CONFIGURE_RESET = 44,
    AGENT_CMD_LINE_CMD_GET_PROBE_CLIENT_STATUS = 45,
    AGENT_CMD_LINE_DUMP_HEALTH_MONITOR_INFO = 46,
    AGENT_CMD_LINE_SET_HEALTH_MONITOR_DEAD_TIME = 47,
    AGENT_CMD_LINE_CMD_MSG_STATS = 48,
    AGENT_CMD_LINE_CMD_MSG_RESET = 49,
    AGENT_CMD_LINE_CMD_DUPIP_DETECT = 50,
    AGENT_CMD_LINE_CMD_DUMP_PEERSITE_INFO = 51,
    AGENT_CMD_LINE_CMD_CLEAR_DCPE_ALL = 52,
    AGENT_CMD_LINE_CMD_CLEAR_DCPE = 53,
    AGENT_CMD_LINE_CMD_MAX = 54,
} QN_CMD_LINE_SOCKET_CMD;

#pragma pack(push, 1)
typedef struct _QN_CMD_LINE_REQ_HDR {
    uint8_t Module;
    uint8_t Reserved;
    uint16_t Cmd;
    uint16_t Len;
} QN_CMD_LINE_REQ_HDR;
typedef struct _QN_CMD_LINE_REPLY_HDR {
    int32_t RetCode;
    uint32_t BuffLength;
} QN_CMD_LINE_REPLY_HDR;
#pragma pack(pop)
static_assert(sizeof(QN_CMD_LINE_REQ_HDR) == 6, "command-line request header");
static_assert(sizeof(QN_CMD_LINE_REPLY_HDR) == 8, "command-line reply header");

// One request as an operation receives it; Buff is followed by at least two NULs.
typedef struct _QN_CMD_LINE_MSG {
    int32_t Fd;
    uint16_t Len;
    char Buff[];
} QN_CMD_LINE_MSG;

typedef void (*QN_CMD_LINE_FUNC)(QN_CMD_LINE_MSG *Msg);

#define QN_CMD_LINE_REPLY_TEXT_MAX 65526u
#define QN_CMD_LINE_REPLY_BUF_SIZE 65535u
#define QN_CMD_LINE_ADDR_LEN 110
#define QN_CMD_LINE_CLIENT_MAX 5

// Exactly Size bytes: 0; -121 when the peer closed; the negative errno of the call otherwise
// (-11 when the socket's time-out expired). EINTR is retried.
QN_ERR_T QN_CmdLineMsgRecv(int32_t Sock, void *Buff, size_t Size);
QN_ERR_T QN_CmdLineMsgSend(int32_t Sock, const void *Buff, size_t Size);

void QN_CmdLineSocketInit(void);
// The read step of one accepted connection (the loop's callback, Arg the loop): reads one
// request, calls its operation, then removes Fd from the loop and closes it.
void _QN_CmdLineRead(evutil_socket_t Fd, short Events, void *Arg);
QN_ERR_T QN_CmdLineServerInit(QN_EVENT_T *Event);
void QN_CmdLineServerRelease(QN_EVENT_T *Event);
// 0, or -22 for a module above 2, a command above 53 or no operation.
QN_ERR_T QN_CmdLineSetOperations(uint16_t Module, uint16_t Cmd, QN_CMD_LINE_FUNC Func);
// One reply: 0, -12 for a text over 65526 bytes, the formatter's or the send's negative result.
QN_ERR_T QN_CmdLineReply(int32_t Fd, int32_t RetCode, const char *Format, ...) __attribute__((format(printf, 3, 4)));

// The client (one request per connection; prints the reply on standard output). Init refuses
// (-13, nothing sent) a server that is not root: anyone may bind an abstract name first.
QN_ERR_T QN_CmdLineClientInit(void);
void QN_CmdLineClientRelease(void);
// Where the client's answers go on the calling thread: Func gets each piece of text; null (the
// default) prints on standard output. A process that serves requests of its own hands the
// agent's answer on to its requester this way.
typedef void (*QN_CMD_LINE_OUT_FUNC)(const char *Text, void *Arg);
void QN_CmdLineClientSetOutput(QN_CMD_LINE_OUT_FUNC Func, void *Arg);
// Text for the client's user, through the output of the calling thread.
void QN_CmdLineClientPrint(const char *Format, ...) __attribute__((format(printf, 1, 2)));
QN_ERR_T QN_CmdLineSendAndGetReply(uint8_t Module, uint16_t Cmd);
QN_ERR_T QN_CmdLineSendStringAndGetReply(uint8_t Module, uint16_t Cmd, const char *Str, uint16_t Len);
QN_ERR_T QN_CmdLineSendWithoutReply(uint8_t Module, uint16_t Cmd);
QN_ERR_T QN_CmdLineMsgRecvAndGetReply(char *ReplyBuf);

#endif
