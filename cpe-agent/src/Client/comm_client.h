// The comm-server client: one connection to a comm server at a time, kept by the "CommClient"
// thread, which reports connect and disconnect through QN_CommuClientCallBack.
#ifndef QN_COMM_CLIENT_H
#define QN_COMM_CLIENT_H

#include "tessel/include/qn_types.h"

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
