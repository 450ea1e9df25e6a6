// The agent's dispatch client: the configuration connection, on which any thread sends a
// request and waits for its reply (one request at a time), and the notify connection, on which
// the thread "NotifyClient" takes the datapath's notifications and hands each to the handler
// of its module. Both connections are opened again after a failure.
#ifndef QN_DISPATCH_CLIENT_H
#define QN_DISPATCH_CLIENT_H

#include <stdint.h>

#include "tessel/common/dispatch_frame.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"

typedef struct _QN_DISPATCH_NOTIFY_ENTRY {
    QN_SOCKET Sock; // -1 while there is none
    QN_THREAD_T Thread;
} QN_DISPATCH_NOTIFY_ENTRY;

extern QN_SOCKET g_DispatchConfigSock;
extern QN_MUTEX_T g_ConfigMutexLock;
extern QN_DISPATCH_NOTIFY_ENTRY g_DispatchNotify;
extern QN_DISPATCH_FUNC g_DispatchClientFunc[QN_DISPATCH_MOD_MAX];

// 0 or a negative code; a second start returns 0.
int QN_DispatchClientInit(void);
int QN_DispatchClientInitNoNotify(void);
// Closes both connections and waits for the receiver thread.
void QN_DispatchClientExit(void);
BOOL QN_DispatchClientIsInited(void);

// Sends the request in Desc and receives the reply into it: 0, or a negative code (the
// connection is then dropped and the next request connects again). The reply's own return
// code is not part of the result.
int QN_DispatchConfigure(QN_DISPATCH_DESC *Desc);
// Sends one frame on the notify connection when it is up; the outcome is not reported.
void QN_DispatchNotifyReply(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

// The notification handlers: they must neither free nor replace the descriptor.
int QN_DispatchClientAddModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc);
void QN_DispatchClientDelModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc);
QN_DISPATCH_FUNC QN_DispatchClientGetModuleFunc(uint8_t Module);

// From now on every connection is dropped (-13) unless the server that took it is root: for
// clients that run as another user.
void QN_DispatchClientRequireRootServer(BOOL Require);

// Connects to a dotted IPv4 address: 0 and the socket stored, or a negative code.
int _QN_DispatchConnect(const char *IpAddr, uint16_t Port, QN_SOCKET *Sock);

#endif
