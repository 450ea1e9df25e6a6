// IMC module 3: the agent's host interfaces, links, connections and global arguments, each
// request size-checked before it is read, answered with its code and, for objects the agent
// stores, a 17-byte acknowledgement.
#ifndef QN_CONN_IMC_H
#define QN_CONN_IMC_H

#include <stdint.h>

#include <atomic>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// Requests inside the handler; the exit waits for none to be left.
extern std::atomic<int32_t> g_ConnImcConfigRef;

// Registers IMC module 3, then dispatch module 2 (the agent's acknowledgements, type 240).
int QNCon_ImcConfigInit(void);
void QNCon_ImcConfigExit(void);
QN_ERR_T _QNCon_ImcConf(QN_FLEXIBLE_MSG *Msg);
int QNCon_ConfigInit(void);
void QNCon_ConfigExit(void);
struct _QN_DISPATCH_DESC;
struct _QN_DISPATCH_DESC *_QNCon_ConfigFunc(struct _QN_DISPATCH_DESC *Desc);
struct _QN_CON_STATE_NOTIFY;
// The agent's acknowledgement of a notice.
void QN_ConnGenlStateReply(const struct _QN_CON_STATE_NOTIFY *Reply);

// The applier of global arguments (operation 26), set at the datapath's start: each record
// received is answered with its result.
struct _QN_GLOBAL_ARG;
typedef int (*QN_CONN_GLOBAL_ARGS_FUNC)(const struct _QN_GLOBAL_ARG *Arg);
void QN_ConnGlobalArgsFuncSet(QN_CONN_GLOBAL_ARGS_FUNC Func);

// Operation 32 adds each engine's statistics into one record: the IPv4 and IPv6 general
// counters together, the layer-2 untunnelled drops, every other field from the engine counter
// of its name.
struct _QN_ENGINE_STATS;
struct _ORV_ENGINE_STATISTICS;
void QN_ConnEngineStatsAdd(struct _QN_ENGINE_STATS *Sum, const struct _ORV_ENGINE_STATISTICS *One);

#endif
