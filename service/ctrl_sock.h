// The control sockets: abstract-namespace UNIX stream sockets carrying short text commands in
// control frames (ctrl_frame.h). Id 0 is the datapath process's "cfg.acce.quiltnet", id 1 the
// service daemon's "cfg.service.quiltnet". The same code is the server in both processes and
// the client of both.
//
// Abstract names can be bound by anyone, so both ends check each other: the daemon's server
// serves peers of credential class 1 or 2 and answers class 0 with result 13; the datapath's
// server serves uid 0 only; a client talks only to a server run by root (or by its own user).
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
    uid_t PeerUid; // (uid_t)-1 when the credentials could not be read
    char *DiscCmd; // owned; no request stores one
} QN_BASE_CFG_UDS_SVR_CONN;

// Called with 1 and the connection's disconnect command when its peer closed.
typedef void (*QN_BaseCfgUdsDiscCallback)(int Kind, const char *DiscCmd);
// Called with the whole command text; 0, or an error that ends the owning loop (the client is
// answered with the error as a positive number first).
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
void QN_BaseCfgSockServerDestroy(void);
// Stores each value that is not -1.
void QN_BaseCfgSockServerSetOwner(uid_t Uid, gid_t Gid, uint32_t Mode);
void QN_BaseCfgSockServerSetCallback(QN_BaseCfgUdsDiscCallback Callback);
void QN_BaseCfgSockServerSetCmdHandler(QN_BaseCfgUdsCmdHandler Handler, void *Arg);
// Entries used: 0 when ConnNum is not below Room, else 1 + ConnNum (the listening socket first,
// then the connections in slot order, all waiting for input).
int QN_BaseCfgSockInitPollFds(struct pollfd *Fds, int Room);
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
