// The dispatch server of the datapath: two loopback TCP ports, the configuration port (one
// reply per request) and the notify port (notifications pushed to every client), each with at
// most four clients served by a thread apiece. Requests go to the handler of their module.
//
// Only root and the owner set for the process may connect; anyone else is closed unanswered
// (channel_server.h says who may hold a connection and for how long).
#ifndef QN_DISPATCH_SERVER_H
#define QN_DISPATCH_SERVER_H

#include <stdint.h>
#include <sys/types.h>

#include "tessel/common/dispatch_frame.h"
#include "tessel/linux-uspace/channel_server.h"
#include "tessel/linux-uspace/qn_atomic.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"

// Slots of each port: the agent, the desktop user's GUI and one of its tools, and root's tools.
#define QN_DISPATCH_MAX_CONN 4
// Connections the desktop user may hold on each port: its GUI and one tool.
#define QN_DISPATCH_USER_CONNS 2
// No owner: only root may connect.
#define QN_DISPATCH_NO_OWNER (static_cast<uid_t>(-1))

// A port: its listening socket and thread, and its connections (socket, client's port, thread).
typedef QN_CHANNEL_SERVER QN_DISPATCH_CONFIG_CTX;
typedef QN_DISPATCH_CONFIG_CTX QN_DISPATCH_NOTIFY_CTX;

extern QN_DISPATCH_CONFIG_CTX g_DispatchConfigCtx;
extern QN_DISPATCH_NOTIFY_CTX g_DispatchNotifyCtx;
extern QN_DISPATCH_FUNC g_DispatchFunc[QN_DISPATCH_MOD_MAX];

// 0 or a negative code. The two arguments are not used.
int QN_DispatchServerInit(uint32_t BigBufCnt, uint32_t BigBufSize);
// Stops the listeners and every connection, and waits for their threads.
void QN_DispatchServerExit(void);

// 0, -52 when the slot already holds a handler, -22 for a module of 17 or more.
int QN_DispatchAddModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc);
// Empties the slot only while it still holds ModNotifyFunc.
void QN_DispatchDelModuleFunc(uint8_t Module, QN_DISPATCH_FUNC ModNotifyFunc);
QN_DISPATCH_FUNC QN_DispatchGetModuleFunc(uint8_t Module);

// Hands one frame to every connected notify client: 0 once it is built, whatever each client
// does with it (-90 above the largest frame, -12 without memory). Each client has a sender of its
// own, so a client that does not read never holds the caller; it is dropped once too much waits
// for it.
int QN_DispatchNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);
// The same to the notify clients of root only: for frames that carry secrets.
int QN_DispatchNotifyRoot(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size);

// The user besides root allowed on the dispatch ports (the service daemon's owner);
// QN_DISPATCH_NO_OWNER for none.
void QN_DispatchServerSetOwner(uid_t Uid);
uid_t QN_DispatchServerGetOwner(void);
// The user of the peer whose request the calling thread is serving (root outside a request):
// handlers that change datapath state refuse the owner, who may only read.
uint32_t QN_DispatchRequestUid(void);

#endif
