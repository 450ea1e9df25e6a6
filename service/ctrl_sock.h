// The control sockets: abstract-namespace UNIX stream sockets carrying short text commands in
// control frames (ctrl_frame.h). Id 0 is the datapath process's "cfg.acce.quiltnet", id 1 the
// service daemon's "cfg.service.quiltnet". The same code is the server in both processes and
// the client of both.
//
// Abstract names can be bound by anyone, so both ends check each other: the daemon's server
// serves peers of credential class 1 or 2, the datapath's server uid 0 only; any other peer is
// answered 13 and closed as soon as it is accepted, before it holds a slot. A client talks only
// to a server run by root (or by its own user). An "adagent" command reaches the agent's
// command line, which is root's: from any other peer only the commands that read the agent's
// state are passed on, the rest are answered 13.
//
// No local user can lock root out: one slot is kept for root, a connection that has not
// completed a request for QN_BASE_CFG_UDS_IDLE_MS is closed, and a reply that cannot be sent at
// once drops its connection (the serving loop never blocks on a peer that does not read).
#ifndef QN_CTRL_SOCK_H
#define QN_CTRL_SOCK_H

#include <poll.h>
#include <stdint.h>
#include <sys/types.h>

#include "service/ctrl_frame.h"
#include "tessel/include/qn_types.h"

#define QN_UDS_ID_DATAPATH 0
#define QN_UDS_ID_MONITOR 1
#define QN_UDS_ID_MAX 2
#define _QN_UDS_PATH_DATAPATH "cfg.acce.quiltnet"
#define _QN_UDS_PATH_MONITOR "cfg.service.quiltnet"
#define QN_BASE_CFG_UDS_CONN_MAX 4
#define QN_BASE_CFG_UDS_CMD_NAME_MAX 2047
#define QN_BASE_CFG_UDS_IDLE_MS 10000

#define _QN_UDS_CMD_QUIT "quit"
#define _QN_UDS_CMD_MEMINFO "meminfo"
#define _QN_UDS_CMD_AGENT_CMD "adagent"

// Credential classes of a server connection.
#define QN_UDS_CRED_CLASS_NONE 0  // anyone else
#define QN_UDS_CRED_CLASS_GROUP 1 // the owner group, by id or membership
#define QN_UDS_CRED_CLASS_OWNER 2 // root (user or group) or the owner user

typedef struct _QN_BASE_CFG_UDS_CONN {
    int Sock; // -1 while the slot is free
    uint8_t *RxBuf;
    uint32_t RxCapacity;
    uint32_t RxLen;
    BOOL Eof;
} QN_BASE_CFG_UDS_CONN;

typedef struct _QN_BASE_CFG_UDS_SVR_CONN {
    QN_BASE_CFG_UDS_CONN Conn;
    int CredClass;
    uid_t PeerUid;   // (uid_t)-1 when the credentials could not be read
    char *DiscCmd;   // owned; no request stores one
    uint64_t LastMs; // monotonic ms of the accept or of the last complete request
} QN_BASE_CFG_UDS_SVR_CONN;

// Called with 1 and the connection's disconnect command when its peer closed.
typedef void (*QN_BaseCfgUdsDiscCallback)(int Kind, const char *DiscCmd);
// Called with the whole command text; 0, or an error the client is answered with (as a positive
// number). The loop goes on either way; a handler ends it through its own state.
typedef int (*QN_BaseCfgUdsCmdHandler)(const char *Cmd, void *Arg);

typedef struct _QN_BASE_CFG_UDS {
    uid_t OwnerUid;
    gid_t OwnerGid;
    uint32_t OwnerMode; // recorded only
    int Id;             // which socket this process serves, -1 while none
    int ListenSock;
    uint32_t ConnNum;
    QN_BASE_CFG_UDS_SVR_CONN Conns[QN_BASE_CFG_UDS_CONN_MAX];
    QN_BaseCfgUdsDiscCallback DiscCallback;
    QN_BaseCfgUdsCmdHandler CmdHandler;
    void *CmdHandlerArg;
} QN_BASE_CFG_UDS;

// The server state of this process (a forked child inherits a copy and destroys it first).
extern QN_BASE_CFG_UDS _QN_BaseCfgUds;

// Server side, served from one poll loop.
// 0 or a positive errno value. Listens (backlog 4) on the id's abstract address.
int QN_BaseCfgSockServerCreate(int Id);
// Closes the listening socket and every connection; the owner ids stay.
// Closes the listening socket only, so its name is free at once; the connections stay until
// they end or the server is destroyed.
void QN_BaseCfgSockServerCloseListen(void);
void QN_BaseCfgSockServerDestroy(void);
// Stores each value that is not -1.
void QN_BaseCfgSockServerSetOwner(uid_t Uid, gid_t Gid, uint32_t Mode);
void QN_BaseCfgSockServerSetCallback(QN_BaseCfgUdsDiscCallback Callback);
void QN_BaseCfgSockServerSetCmdHandler(QN_BaseCfgUdsCmdHandler Handler, void *Arg);
// Closes the connections past their idle time-out, then fills the entries. Entries used: 0
// when ConnNum is not below Room, else 1 + ConnNum (the listening socket first, then the
// connections in slot order, all waiting for input). Call before every poll.
int QN_BaseCfgSockInitPollFds(struct pollfd *Fds, int Room);
// The poll time-out that keeps the idle time-outs: Max (-1: none) or less.
int QN_BaseCfgSockPollTimeoutMs(int Max);
// During a command handler: a text line that the client receives before the result (the
// client prints it). Kept until the reply is sent.
void QN_BaseCfgSockReplyText(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// Whether someone listens on the id's abstract name: 0 with the holder's uid ((uid_t)-1 when it
// cannot be read), or the connect error (111 when nobody does).
int QN_BaseCfgSockHolder(int Id, uid_t *Uid);
// The id's abstract name, for messages.
const char *QN_BaseCfgSockName(int Id);
// The ready count left over, or -1 when a command asked the owning loop to end. The entries
// must be rebuilt before the next poll.
int QN_BaseCfgSockProcessPollFds(struct pollfd *Fds, int Num, int Ready);

// Client side. Sends each text over one connection, with TimeoutMs (0: none) as send and
// receive time-out; a text reply goes to OutFd (-1: none) and, when Reply is given, into an
// allocated text the caller frees with free(). 0, a positive errno value, or the server's
// nonzero result code.
int QN_BaseCfgSockCommand(int Id, int Count, const char *const *Cmds, int TimeoutMs, int OutFd, char **Reply);
// With a 10000 ms time-out and standard output; 115 and 110 become 11.
int QN_IssueUdsCommand(int Id, const char *const *Cmds, int Count, char **Reply);

// The credential class of a peer for the given owner ids (exposed for tests).
int QN_BaseCfgUdsCredClass(uid_t PeerUid, gid_t PeerGid, uid_t OwnerUid, gid_t OwnerGid);

#endif
