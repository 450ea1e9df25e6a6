// Dispatch module 2's text commands: host addresses, links and tunnels added and removed from
// one-line texts, the global-argument command, and the host, link, connection, global
// configuration, label-switch, counter, half-connection and engine flow texts. Writes answer a
// code, reads a text. Only root may write; the owner user keeps the reads.
#ifndef QN_CONN_TEXT_CMD_H
#define QN_CONN_TEXT_CMD_H

#include <stdint.h>

#include <atomic>

#define QN_DISPATCH_TYPE_CONN_ADD_CPEIP 1
#define QN_DISPATCH_TYPE_CONN_DEL_CPEIP 2
#define QN_DISPATCH_TYPE_CONN_UPD_CPEIP 3
#define QN_DISPATCH_TYPE_CONN_GET_CPEIP 4
#define QN_DISPATCH_TYPE_CONN_ADD_POPIP 5
#define QN_DISPATCH_TYPE_CONN_DEL_POPIP 6
#define QN_DISPATCH_TYPE_CONN_UPD_POPIP 7
#define QN_DISPATCH_TYPE_CONN_GET_POPIP 8
#define QN_DISPATCH_TYPE_CONN_ADD_LINK 9
#define QN_DISPATCH_TYPE_CONN_DEL_LINK 10
#define QN_DISPATCH_TYPE_CONN_UPD_LINK 11
#define QN_DISPATCH_TYPE_CONN_GET_LINK 12
#define QN_DISPATCH_TYPE_CONN_ADD_TUNNEL 13
#define QN_DISPATCH_TYPE_CONN_DEL_TUNNEL 14
#define QN_DISPATCH_TYPE_CONN_UPD_TUNNEL 15
#define QN_DISPATCH_TYPE_CONN_GET_TUNNEL 16
#define QN_DISPATCH_TYPE_CONN_UDP_CMD 17
#define QN_DISPATCH_TYPE_CONN_GET_CMD 18
#define QN_DISPATCH_TYPE_CONN_GET_LABELSWITCH 19
#define QN_DISPATCH_TYPE_CONN_GET_STATS 20
#define QN_DISPATCH_TYPE_CONN_GET_HALFCONN 21
#define QN_DISPATCH_TYPE_CONN_GET_ENGINEDIAGNOSE 22

// Module 2 calls in progress; the module's exit waits for none to be left.
extern std::atomic<int32_t> g_ConnConfigRef;

// The datapath settings the texts reach above the connection layer, filled at the datapath's
// start: the global-argument command (0, -22 or its setter's result) and the global
// configuration text (0 or QN_ERR_QNCONN_CONVERT_TO_STR_FAILED).
// The engine's TCP statistics of the tunnel that carries a flow (Tuple a QN_5TUPLE, the two
// records ORV_TCP_FLOW_STATS and ORV_TCP_FLOW_STATS_INTERNAL): 0, -QN_ERR_NOENGINE or another
// negative code when the engine holds no such tunnel.
typedef struct _QN_CONN_TEXT_OPS {
    int (*CmdUpd)(const char *CmdStr);
    int (*GlobalConfToStr)(char *Buf, int32_t Size);
    int (*LttStatsByFlow)(const struct _QN_5TUPLE *Tuple, uint8_t EngineId, void *Stats, void *StatsInternal);
    // The same records of one engine tunnel by its id on its engine: 0, -QN_ERR_NOENGINE or
    // another negative code.
    int (*LttStatsByTid)(uint8_t EngineId, uint32_t TunnelId, void *Stats, void *StatsInternal);
} QN_CONN_TEXT_OPS;
void QN_ConnTextOpsSet(const QN_CONN_TEXT_OPS *Ops);

struct _QN_DISPATCH_DESC;
struct _QN_CONN;
// Appends the engine's flow rows of one connection's tunnels (nothing for a connection without
// engine tunnels): 0, or the first failure (-14000 when a tunnel's engine does not exist).
int _QNCon_GetLttFlowStats(const struct _QN_CONN *Conn, struct _QN_DISPATCH_DESC *Desc);
// Types 1 to 22 of module 2 (240 is the acknowledgement, served beside it).
struct _QN_DISPATCH_DESC *_QNCon_ConfigTextFunc(struct _QN_DISPATCH_DESC *Desc);

#endif
