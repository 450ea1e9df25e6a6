// Process-wide set-up of the libraries the agent uses (c-ares, OpenSSL, libcurl, libevent and
// the protobuf-c allocator), each behind one start and one stop.
#ifndef QN_THIRD_LIB_INIT_H
#define QN_THIRD_LIB_INIT_H

#include <protobuf-c/protobuf-c.h>

#include "tessel/include/qn_types.h"

// protobuf-c allocations of the agent, counted in its memory module.
extern ProtobufCAllocator g_AgentLibProtoAllocator;

QN_ERR_T QN_AresGlobalInit(void);
void QN_AresGlobalExit(void);
QN_ERR_T QN_OpensslGlobalInit(void);
void QN_OpensslGlobalExit(void);
QN_ERR_T QN_CurlGlobalInit(void);
void QN_CurlGlobalExit(void);
QN_ERR_T QN_ProtobufGlobalInit(void);
void QN_ProtobufGlobalExit(void);

#endif
