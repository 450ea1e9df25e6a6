// What the engines report about their tunnels (LTTs), taken off each engine's thread and handled
// one at a time on the work queue: a connection's LTT set follows its tunnels (Created on
// ESTABLISHED, with the slaves made from the master's export; the trouble flags and the time
// since when; PMTU), the connection goes UP when all its LTTs are up and DOWN when one is
// destroyed or all stop answering, the agent hears of it through connection notices (some of
// them at most once a second), and LTTs that stay in trouble past g_LttRecoverTimeoutJiffies are
// recreated on their back port.
//
// The connection layer owns the connections; it hands this module the few things it needs
// through QN_ENG_LTT_EVENT_OPS (filled at start, or by a test), so the handling does not depend
// on how a connection keeps its set.
#ifndef QN_ENGINE_LTT_EVENT_H
#define QN_ENGINE_LTT_EVENT_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpTunnelMigrate.h"
#include "qnconn/qn_engine.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "qnconn/qn_engineltt.h"
#include "qnconn/qn_engineltt_event_result.h"
#include "tessel/linux-uspace/qn_list.h"

#define QN_ERR_ENGINE_LTT_EVENT_INIT_FAILED 14007
#define QN_ERR_ENGINE_LTT_SERIALIZE_FAILED 14008
#define QN_ERR_ENGINE_LTT_DESERIALIZE_FAILED 14009

// Connection notices this module sends (the agent's numbering).
#define QNC_NOTIFY_TUNNEL_RST 66
#define QNC_NOTIFY_TUNNEL_NO_RSP 67
#define QNC_NOTIFY_TUNNEL_RECOVERED 68
#define QNC_NOTIFY_TUNNEL_LONG_0WIN 69
#define QNC_NOTIFY_TUNNEL_CONFLICT 70
#define QNC_NOTIFY_TUNNEL_BAD_3WHS 71
#define QNC_NOTIFY_TUNNEL_MALFORMED 72
#define QNC_NOTIFY_TUNNEL_EXIST_ID 73
#define QNC_NOTIFY_TUNNEL_NO_RESOURCE 74
#define QNC_NOTIFY_TUNNEL_UNEXPECTED 75
#define QNC_NOTIFY_TUNNEL_SLA_RTO 76
#define QNC_NOTIFY_TUNNEL_SLA_CONGESTED 78
#define QNC_NOTIFY_TUNNEL_SLA_CONGESTED_CLEAR 79
#define QNC_NOTIFY_TUNNEL_PMTU 80
#define QNC_NOTIFY_TUNNEL_EXCEED_LIMIT 83
#define QNC_NOTIFY_SPEC_DUPCONN_UP 128
#define QNC_NOTIFY_SPEC_DUPCONN_DOWN 129

// Out-queue state of a connection.
#define QN_ENG_LTT_OUTQ_CLEAR 0u
#define QN_ENG_LTT_OUTQ_PENDING 1u // the connection's timer reports it in a second
#define QN_ENG_LTT_OUTQ_REPORTED 2u

// One event as the engine reported it, with its own copy of the packet (or none) and, for an
// established tunnel, the tunnel as exported on the engine's thread.
typedef struct _QN_ENG_LTT_EVENT {
    QN_LIST_HEAD List;
    ORV_LTT_INFO Info;
    ORV_LTT_SRL Srl;
    uint8_t EngineId;
    uint8_t SrlFailed;
} QN_ENG_LTT_EVENT;

typedef struct _QN_LTT_RECOVER_REQ {
    QN_LIST_HEAD List;
    uint32_t ConnId;
    uint8_t LttIndex;
    uint32_t IsTcp;
} QN_LTT_RECOVER_REQ;

// What the handling reads of a connection (looked up inside an RCU read section; Set stays valid
// within it).
typedef struct _QN_ENG_LTT_CONN_FACTS {
    QN_ENG_LTT_CFG *Set;
    uint32_t BuddyId;
    uint32_t SessionId;
    uint32_t VpnId;
    uint8_t ShaperId;
    uint8_t State; // QNCONN_STATE_*
    bool EopReset; // LttDelEopResetFlag
    bool RecoverEnabled;
    uint32_t NoticeCounter;
    bool CryptoReady; // no encryption, or exactly one key state
    bool ClearDF;
    uint32_t BwFigure;        // the current outbound bandwidth figure
    uint32_t OutBWLow;        // ConnOutBWLow
    QN_CONN_LTT_MARKS *Marks; // the connection's own, written by the handling
} QN_ENG_LTT_CONN_FACTS;

// The connection layer's side. Conn is the connection layer's own record; every call but Lookup
// and the LTT operations is made with it inside the read section that found it.
typedef struct _QN_ENG_LTT_EVENT_OPS {
    void *(*Lookup_RCU)(uint32_t ConnId);
    void (*Facts)(void *Conn, QN_ENG_LTT_CONN_FACTS *Out);
    int (*StateUpdate)(void *Conn, uint8_t State);
    // Marks an up or down notice pending (re-sent every 10 s until acknowledged): the new counter.
    uint32_t (*NoticePend)(void *Conn);
    // Arms the connection's notice timer: Ms, or its re-send time when Ms is 0.
    int (*NoticeTimerArm)(void *Conn, uint32_t Ms);
    // Moves the out queue's state in one step (the connection's timer moves it from PENDING to
    // REPORTED meanwhile): to CLEAR from any state, to PENDING only from CLEAR; keeps the length;
    // answers the state before.
    uint8_t (*OutQueueSet)(void *Conn, uint8_t State, uint32_t OutQueueLen);
    int (*Notify)(uint32_t Id, uint8_t Type, uint8_t SubType, uint32_t Value, uint32_t SessionId, uint32_t BuddyId);
    int (*PmtuIgnoredNotify)(uint32_t Id, uint32_t Value);
    // The connection's count of ignored path-MTU reports, and its mark that one was reported
    // (TRUE when this call set it; the connection clears it when its clear-DF choice changes).
    void (*PmtuIgnoredCount)(void *Conn);
    bool (*PmtuIgnoredReportMark)(void *Conn);
    void (*FlowPmtuIgnoredSet)(uint32_t FlowId, uint32_t HashIdx);
    void (*FlowSetForceFrag)(uint32_t FlowId, uint32_t HashIdx);
    void (*LogMalformed)(uint8_t EngineId, const QN_OPAQUE_PACKET *Packet);
    bool (*IsHABackup)(void);
    uint8_t (*NetId)(void);
    uint64_t (*NowMs)(void);
    // One LTT of a set on its engine (0 or a negative code), its deletion (set lock held), all of
    // a set, and a slave made from an exported master on an engine, waiting for that engine.
    int (*LttCreate)(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *Entry, uint32_t ConnId, uint32_t VpnId, uint8_t ShaperId);
    void (*LttDelete_NL)(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *Entry, bool EopReset);
    void (*LttDeleteAll)(QN_ENG_LTT_CFG *Set, bool EopReset);
    int (*CreateSlaveWait)(uint8_t EngineId, const ORV_LTT_SRL *Srl);
    // Transparent connections (one version 1 tunnel each), by their tunnel's tuple; the notice
    // goes for the transparent connection with the tuple's addresses (id 0 when there is none).
    // Unset: the connection layer's own creation and destruction.
    int (*TransConnCreate)(const QN_TRANS_CONN_TUPLE *Tuple, uint32_t PolicyId);
    void (*TransConnDestroy)(const QN_TRANS_CONN_TUPLE *Tuple);
    int (*TransNotify)(uint8_t Type, const QN_TRANS_CONN_TUPLE *Tuple, uint32_t Value, uint32_t PolicyId);
    // The connection an LTT create request was made for, and the connection's mark that it
    // reported the engine's tunnel limit since it last went UP (TRUE when this call set it).
    uint32_t (*RequestConnId)(const void *Request);
    bool (*ExceedLimitMark)(void *Conn);
} QN_ENG_LTT_EVENT_OPS;

// Null restores the defaults (no connection is known).
void QN_EngineLttEventOpsSet(const QN_ENG_LTT_EVENT_OPS *Ops);

// 0, or -QN_ERR_ENGINE_LTT_EVENT_INIT_FAILED when the event pool cannot be made.
int QN_EngineLttEventInit(void);
// The engines' callback (their processor thread): copies, exports an established tunnel, queues.
void QN_EngineLttEventCallbackFn(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const ORV_LTT_INFO *Info);
// _QN_EngLttCreateResult (qn_engineltt_event_result.h): the result of an LTT create request
// (Request: the request the event carried) once an engine ran it; a creation refused for the
// engine's tunnel limit is reported once per connection until it is UP again.

// Once a second per connection with recovery enabled; the connection layer calls it by the name
// below.
void QN_LttRecoverCheck(uint8_t NetId, uint32_t Label, uint8_t Vni, QN_ENG_LTT_CFG *Set);
static inline void QN_EngLttRecoverCheck(uint8_t NetId, uint32_t Label, uint8_t Vni, QN_ENG_LTT_CFG *Set)
{
    QN_LttRecoverCheck(NetId, Label, Vni, Set);
}
// QN_EngineLttEventStop (qnconn/qos/qn_engine.h) ends the acceptance of events.
void QN_EngineLttEventRelease(void);

bool QN_IsTimeInSection(uint64_t Now, uint64_t Start, uint64_t End);
void QN_EngineLttRecoverAddToList(QN_LTT_RECOVER_REQ *Req);
void QN_EngineLttEventAddToList(QN_ENG_LTT_EVENT *Event);

// The handling of one event and one recovery request (work-queue thread); exposed for tests.
int _QN_Lttv2EventHandle(QN_ENG_LTT_EVENT *Event);
int _QN_Lttv1EventHandle(const QN_ENG_LTT_EVENT *Event);
void _LttRecoverProcess(const QN_LTT_RECOVER_REQ *Req);
const char *QN_EngLttEventStatusName(int32_t Status);

#endif
