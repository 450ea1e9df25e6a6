// The comm-server client: one connection to a comm server at a time, kept by the "CommClient"
// thread. It knows nothing of the agent above it: received messages, connect and disconnect,
// the server to dial and the switch to another, and the health registration of its threads go
// through the hook record that the agent's start fills (QN_CommClientSetHooks).
#ifndef QN_COMM_CLIENT_H
#define QN_COMM_CLIENT_H

#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_types.h"

struct _QN_CLIENT_IP_ADDR;

typedef enum _QN_CONNECTION_STATUS {
    QN_TCP_CONNECTED = 0,
    QN_TCP_DISCONNECTED = 1,
} QN_CONNECTION_STATUS;

// What the client asks of the agent. Filled before the client starts; a member left empty is
// skipped (a received message is then freed).
typedef struct _QN_COMM_CLIENT_HOOKS {
    // A received message: 0 when the agent took it, otherwise the client frees it.
    int (*MsgIn)(QN_MSG *Msg);
    // The connection came up or went down.
    void (*LinkState)(QN_CONNECTION_STATUS Status);
    // The comm server to dial now.
    void (*GetServer)(QN_BASE_CONF_CSVR *Csvr);
    // The server in use stays unreachable: 0 when another one was taken.
    int (*SwitchServer)(void);
    // Called before each dial: the way to the comm server is kept open.
    void (*RevalidateServerRule)(void);
    // The source context changed: a running connection is made again from the new source.
    void (*SourceChanged)(void);
    // The rule that lets a reachability test out, and its removal.
    QN_ERR_T (*AddTestServerRule)(const struct _QN_CLIENT_IP_ADDR *SrcAddr, const struct _QN_CLIENT_IP_ADDR *DstAddr);
    QN_ERR_T (*DelTestServerRule)(void);
    // Health registration of the client's threads.
    QN_ERR_T (*HealthRegister)(const char *ThreadName, uint32_t DeadTimeout);
    void (*HealthTick)(void);
    void (*HealthUnregister)(void);
} QN_COMM_CLIENT_HOOKS;

// Copies the record; the client's threads read it from their next step on.
void QN_CommClientSetHooks(const QN_COMM_CLIENT_HOOKS *Hooks);
// The record in force (all empty until set).
const QN_COMM_CLIENT_HOOKS *QN_CommClientHooks(void);

QN_ERR_T QN_CommClientModuleInit(void);
QN_ERR_T QN_CommClientModuleStart(void);
// Ends the connection and the threads; the module may be started again.
void QN_CommClientModuleStop(void);
void QN_CommClientModuleExit(void);
// Drops the connection in use; the client connects anew.
void QN_CommClientReconnect(void);
// The socket of the connection in use, or -1.
int QN_GetCommSrvSocketFd(void);

#endif
