// The probe task engine's records and its task table: the task configuration the callers fill,
// the result handed to their callback, the task node, the 64-bucket table keyed by
// (module id << 16) | task id, the admission check of a new task and the status text.
#ifndef QUILTNET_PROBE_C_ENGINE_H
#define QUILTNET_PROBE_C_ENGINE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_thread.h"

typedef enum _QNCTRL_PROBE_C_DST_TYPE {
    QNCTRL_PROBE_C_DST_TYPE_UNSPEC = 0,
    QNCTRL_PROBE_C_DST_TYPE_IP_V4 = 1,
    QNCTRL_PROBE_C_DST_TYPE_IP_V6 = 2,
    QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4 = 3,
    QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6 = 4,
} QNCTRL_PROBE_C_DST_TYPE;

typedef enum _QNCTRL_PROBE_TASK_STATS {
    QNCTRL_PROBE_TASK_STATS_UNSPEC = 0,
    QNCTRL_PROBE_TASK_STATS_NOENT = 1,
    QNCTRL_PROBE_TASK_STATS_RUNNING = 2,
    QNCTRL_PROBE_TASK_STATS_SLEEPING = 3,
} QNCTRL_PROBE_TASK_STATS;

typedef enum _QNCTRL_PROBE_ERROR_CODE {
    QNCTRL_PROBE_ERROR_CODE_START = 256,
    QNCTRL_PROBE_ERROR_MODULE_NOT_INITED = 257,
    QNCTRL_PROBE_ERROR_INVALID_PARAM = 258,
    QNCTRL_PROBE_ERROR_PARSE_DOMAIN_FAILED = 259,
    QNCTRL_PROBE_ERROR_ALLOC_MEM_FAILED = 260,
    QNCTRL_PROBE_ERROR_START_TASK_FAILED = 261,
    QNCTRL_PROBE_ERROR_HTTP_LAST_JUMP_MISMATCH = 262,
    QNCTRL_PROBE_ERROR_CANNOT_ASSIGN_SOCK_FROM_SRC_IP = 263,
    QNCTRL_PROBE_ERROR_CODE_MAX = 500,
} QNCTRL_PROBE_ERROR_CODE;

typedef enum _QNCTRL_PROBE_C_TASK_CTRL_METHOD {
    QNCTRL_PROBE_C_TASK_CTRL_METHOD_ADD = 1,
    QNCTRL_PROBE_C_TASK_CTRL_METHOD_DEL = 2,
    QNCTRL_PROBE_C_TASK_CTRL_METHOD_RESTART = 3,
} QNCTRL_PROBE_C_TASK_CTRL_METHOD;

#define QN_PROBE_ORCH_MOD_CONNECTION 1u
#define QN_PROBE_ORCH_MOD_HEALTH_CHECK 2u
#define QN_PROBE_ORCH_MOD_UNIVERSAL 3u
#define QN_PROBE_ORCH_MOD_ID_MAX 1024u
#define QNCTRL_PROBE_INTERNAL_MOD_START 1024u
#define QNCTRL_PROBE_INTERNAL_MOD_POLICY 1025u

#define QNCTRL_PROBE_C_HASH_BUCKETS 64u
#define QNCTRL_PROBE_C_TASK_KEY_LEN 128
#define QNCTRL_PROBE_C_DOMAIN_LEN 256
#define QNCTRL_PROBE_C_TRACE_MAX_TTL 128u
#define QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL 10u

#define QN_IP_PROTO_ICMP 1u
#define QN_IP_PROTO_TCP 6u
#define QN_IP_PROTO_UDP 17u
#define QN_IP_PROTO_ICMPV6 58u

typedef struct _QNCTRL_PROBE_C_TASK_PING_CONF {
    uint32_t PktNum;
    uint32_t PktIntervalMs;
    uint32_t PktTimeoutMs;
    uint32_t PktLen;
    uint16_t EchoId;
} QNCTRL_PROBE_C_TASK_PING_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_TCPING_CONF {
    uint32_t PktNum;
    uint32_t PktIntervalMs;
    uint32_t PktTimeoutMs;
} QNCTRL_PROBE_C_TASK_TCPING_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_HTTP_CONF {
    QN_AGENT_NET_ADDR ParsedIp;
    uint32_t CtrlTimeoutMs;
} QNCTRL_PROBE_C_TASK_HTTP_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_DNS_CONF {
    uint32_t PktNum;
    uint32_t PktIntervalMs;
    uint32_t PktTimeoutMs;
    char QuestionDomain[QNCTRL_PROBE_C_DOMAIN_LEN];
} QNCTRL_PROBE_C_TASK_DNS_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_TRACERT_CONF {
    uint16_t EchoId;
    uint32_t MaxTTL;
    uint32_t PktNumPerTTL;
    uint32_t PktTimeoutMs;
    uint32_t PayloadLen;
    BOOL DontFragment;
    uint32_t TraceProto;
} QNCTRL_PROBE_C_TASK_TRACERT_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_CONF {
    uint16_t ModuleId;
    uint16_t TaskId;
    char TaskKey[QNCTRL_PROBE_C_TASK_KEY_LEN];
    uint32_t Protocol;
    uint32_t VpnId;
    QN_NET_ADDR_TYPE SrcAddrType;
    union {
        uint32_t Ipv4;
        QN_IN6_ADDR Ipv6;
    } SrcMatch;
    uint16_t SrcPortStart;
    uint16_t SrcPortEnd;
    uint32_t DstType; // QNCTRL_PROBE_C_DST_TYPE
    union {
        uint32_t Ipv4;
        QN_IN6_ADDR Ipv6;
        char Domain[QNCTRL_PROBE_C_DOMAIN_LEN];
    } DstMatch;
    uint16_t DstPort;
    BOOL HasAllowRelated;
    BOOL ReportOutput;
    BOOL AllowRelated;
    union {
        QNCTRL_PROBE_C_TASK_PING_CONF PingConf;
        QNCTRL_PROBE_C_TASK_TCPING_CONF TcpingConf;
        QNCTRL_PROBE_C_TASK_HTTP_CONF HttpConf;
        QNCTRL_PROBE_C_TASK_DNS_CONF DnsConf;
        QNCTRL_PROBE_C_TASK_TRACERT_CONF TraceRtConf;
    };
    uint32_t TaskTimeOutMs;
    uint32_t TaskIntervalMs;
} QNCTRL_PROBE_C_TASK_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_PING_RESULT {
    uint32_t MaxLatency;
    uint32_t MinLatency;
    uint32_t Latency;
    uint32_t Jitter;
    uint32_t PktLoss;
    QN_AGENT_NET_ADDR DstIp;
} QNCTRL_PROBE_C_TASK_PING_RESULT;

#define QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX 20
#define QNCTRL_PROBE_C_DNS_ANSWER_MAX 60

// What the reply to one query said.
typedef struct _QNCTRL_PROBE_C_TASK_DNS_PKT_RES {
    uint32_t Success;   // 1 when a reply with the query's identifier arrived
    uint32_t ErrorCode; // the reply's RCODE
    uint32_t AnswerIpCount;
    QN_AGENT_NET_ADDR AnswerIp[QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX]; // IPv4 in host order
} QNCTRL_PROBE_C_TASK_DNS_PKT_RES;

typedef struct _QNCTRL_PROBE_C_TASK_DNS_RESULT {
    uint32_t MaxLatency; // us
    uint32_t MinLatency;
    uint32_t Latency;
    uint32_t Jitter;
    uint32_t PktLoss; // per mille
    uint32_t AnswerArrNum;
    QNCTRL_PROBE_C_TASK_DNS_PKT_RES Answers[QNCTRL_PROBE_C_DNS_ANSWER_MAX];
} QNCTRL_PROBE_C_TASK_DNS_RESULT;

// One query of a DNS cycle.
typedef struct _QNCTRL_PROBE_C_DNS_PKT_INFO {
    uint32_t Seq; // the DNS identifier sent
    uint32_t SendPktLength;
    uint64_t SendTimestamp; // us since the epoch
    uint64_t RecvTimestamp; // us since the epoch; 0 while no reply came in time
    QNCTRL_PROBE_C_TASK_DNS_PKT_RES Answer;
} QNCTRL_PROBE_C_DNS_PKT_INFO;

typedef struct _QNCTRL_PROBE_C_DNS_TASK_STAT {
    uint16_t CurrentPktNo; // identifier of the next query
    // As wide as PktNum: a narrower count wraps before the last query and the cycle never ends.
    uint32_t CurrentPktTx;
    uint32_t CurrentPktRx;
} QNCTRL_PROBE_C_DNS_TASK_STAT;

// The TCP ping result has the ping result's form.
typedef QNCTRL_PROBE_C_TASK_PING_RESULT QNCTRL_PROBE_C_TASK_TCPING_RESULT;

// One connection attempt of a TCP ping cycle.
typedef struct _QNCTRL_PROBE_C_TCPING_PKT_INFO {
    int Fd; // the attempt's socket while open; -1 otherwise
    struct event Event;
    uint64_t SendTimestamp; // us since the epoch
    uint64_t RecvTimestamp; // us since the epoch; 0 when not established
} QNCTRL_PROBE_C_TCPING_PKT_INFO;

typedef struct _QNCTRL_PROBE_C_TCPING_TASK_STAT {
    uint32_t CurrentPktTx; // as wide as PktNum: attempts made, index of the next record
    uint32_t CurrentPktRx;
} QNCTRL_PROBE_C_TCPING_TASK_STAT;

// The HTTP(S) result; a cycle fills the node's statistics record of the same form.
typedef struct _QNCTRL_PROBE_C_TASK_HTTP_RESULT {
    uint32_t HttpCode;            // of the last response; 0 when none came
    QN_AGENT_NET_ADDR ParseDstIp; // the server the last connection went to (IPv4 host order)
    uint32_t Latency;             // us from the end of name resolution to the end of the connect
} QNCTRL_PROBE_C_TASK_HTTP_RESULT;
typedef QNCTRL_PROBE_C_TASK_HTTP_RESULT QNCTRL_PROBE_C_HTTP_TASK_STAT;

// Method state of an HTTP(S) task.
typedef struct _QNCTRL_PROBE_C_HTTP_TASK_CONF {
    char Url[512];
} QNCTRL_PROBE_C_HTTP_TASK_CONF;

// One traceroute probe: us from the end of the send to the end of the wait; 0 without a reply.
typedef struct _QNCTRL_PROBE_C_TRACERT_PKT_RES {
    uint32_t Latency;
} QNCTRL_PROBE_C_TRACERT_PKT_RES;

// One answered TTL of a trace.
typedef struct _QNCTRL_PROBE_C_TRACERT_LTT_RES {
    QN_AGENT_NET_ADDR Ip; // the router or the destination that answered
    uint32_t ThisTTL;
    uint32_t PktResNum;
    QNCTRL_PROBE_C_TRACERT_PKT_RES PktRes[QNCTRL_PROBE_C_TRACE_MAX_PKT_PER_TTL];
} QNCTRL_PROBE_C_TRACERT_LTT_RES;

typedef struct _QNCTRL_PROBE_C_TASK_TRACERT_RESULT {
    BOOL Reachable;
    QN_AGENT_NET_ADDR DstIp;
    uint32_t TTLResNum;
    QNCTRL_PROBE_C_TRACERT_LTT_RES TTLRes[QNCTRL_PROBE_C_TRACE_MAX_TTL];
} QNCTRL_PROBE_C_TASK_TRACERT_RESULT;

typedef struct _QNCTRL_PROBE_C_TRACERT_TASK_STAT {
    BOOL Reachable;
    uint32_t TTLResNum;
} QNCTRL_PROBE_C_TRACERT_TASK_STAT;

// Method state of a traceroute task.
typedef struct _QNCTRL_PROBE_C_TRACERT_TASK_CONF {
    QN_AGENT_NET_ADDR DstIp;
    int Fd; // the task's raw socket; -1 when none
} QNCTRL_PROBE_C_TRACERT_TASK_CONF;

typedef struct _QNCTRL_PROBE_C_TASK_RESULT {
    QNCTRL_PROBE_C_TASK_CONF TaskConf;
    uint32_t ErrCode;
    BOOL IsNotExecPeriodically;
    uint32_t OutputType;
    uint32_t OutputId;
    union {
        QNCTRL_PROBE_C_TASK_PING_RESULT PingResult;
        QNCTRL_PROBE_C_TASK_DNS_RESULT DnsResult;
        QNCTRL_PROBE_C_TASK_TCPING_RESULT TcpingResult;
        QNCTRL_PROBE_C_TASK_HTTP_RESULT HttpResult;
        QNCTRL_PROBE_C_TASK_TRACERT_RESULT TraceRtResult;
    };
} QNCTRL_PROBE_C_TASK_RESULT;

typedef void (*ProbeClientCallback)(QNCTRL_PROBE_C_TASK_RESULT *Result);

// One echo request of a ping cycle.
typedef struct _QNCTRL_PROBE_C_PING_PKT_INFO {
    uint32_t Seq;
    uint64_t SendTimestamp; // us since the epoch
    uint64_t RecvTimestamp; // us since the epoch; 0 while no reply came in time
    BOOL IsProcessed;
} QNCTRL_PROBE_C_PING_PKT_INFO;

typedef struct _QNCTRL_PROBE_C_PING_TASK_STAT {
    uint16_t CurrentPktNo; // the echo sequence: wraps, as on the wire
    uint32_t CurrentPktTx; // as wide as PktNum
    uint32_t CurrentPktRx;
} QNCTRL_PROBE_C_PING_TASK_STAT;

// Method state of a ping task.
typedef struct _QNCTRL_PROBE_C_PING_TASK_CONF {
    QN_NET_ADDR_TYPE DstAddrType;
    union {
        uint32_t Ipv4; // host order
        QN_IN6_ADDR Ipv6;
    } DstIp;
    int Fd; // -1 when none
    struct event PktTimeoutEvent;
    struct timeval PktTimeoutTime;
    struct event SendPktEvent;
    struct timeval SendPktTime;
    struct event RecvPktEvent;
} QNCTRL_PROBE_C_PING_TASK_CONF;

// Method state of a DNS task.
typedef struct _QNCTRL_PROBE_C_DNS_TASK_CONF {
    int Fd; // UDP socket connected to the server; -1 when none
    struct event PktTimeoutEvent;
    struct timeval PktTimeoutTime;
    struct event SendPktEvent;
    struct timeval SendPktTime;
    struct event RecvPktEvent;
} QNCTRL_PROBE_C_DNS_TASK_CONF;

// Method state of a TCP ping task.
typedef struct _QNCTRL_PROBE_C_TCPING_TASK_CONF {
    QN_NET_ADDR_TYPE DstAddrType;
    union {
        uint32_t Ipv4; // host order
        QN_IN6_ADDR Ipv6;
    } DstIp;
    struct event PktTimeoutEvent;
    struct timeval PktTimeoutTime; // also each attempt's time-out
    struct event SendPktEvent;
    struct timeval SendPktTime;
} QNCTRL_PROBE_C_TCPING_TASK_CONF;

typedef struct _QNCTRL_PROBE_C_LIST_NODE {
    QNCTRL_PROBE_C_TASK_CONF TaskConf;
    ProbeClientCallback ResultCallBack;
    struct _QNCTRL_PROBE_C_LIST_NODE *Next; // link in the task's bucket
    uint32_t TaskId;                        // the task key
    volatile BOOL IsSingleTaskEnd;
    volatile uint32_t ErrCode;
    struct event TaskLoopEvent;
    struct timeval TaskLoopTime;
    struct event TaskTimeoutEvent;
    struct timeval TaskTimeoutTime;
    union {
        QNCTRL_PROBE_C_PING_TASK_CONF PingConf;
        QNCTRL_PROBE_C_DNS_TASK_CONF DnsConf;
        QNCTRL_PROBE_C_TCPING_TASK_CONF TcpingConf;
        QNCTRL_PROBE_C_HTTP_TASK_CONF HttpConf;
        QNCTRL_PROBE_C_TRACERT_TASK_CONF TraceRtConf;
    } MethodConf;
    uint32_t OutputType;
    uint32_t OutputId;
    BOOL GotOutput;
    BOOL SwitchHeld; // the task holds one user of the probe switch
    // Counts the cycles started: a cycle thread (HTTP, traceroute) writes back only into the
    // cycle it was started for, never into a later one that a restart began meanwhile.
    uint32_t CycleSeq;
    union {
        QNCTRL_PROBE_C_PING_TASK_STAT PingStat;
        QNCTRL_PROBE_C_DNS_TASK_STAT DnsStat;
        QNCTRL_PROBE_C_TCPING_TASK_STAT TcpingStat;
        QNCTRL_PROBE_C_HTTP_TASK_STAT HttpStat;
        QNCTRL_PROBE_C_TRACERT_TASK_STAT TraceRtStat;
    };
    size_t SpecCount; // entries of the per-packet area
    // Per-packet area, sized by protocol at creation.
    alignas(8) unsigned char SpecReserved[];
} QNCTRL_PROBE_C_LIST_NODE;

static inline uint32_t QNCtrl_ProbeCTaskKey(uint16_t ModuleId, uint16_t TaskId)
{
    return (static_cast<uint32_t>(ModuleId) << 16) | TaskId;
}

// Display name of a protocol: "Http", "TraceRt", "Https", "Ping", "Tcping", "DNS", else "Unknown".
const char *QNCtrl_ProbeProtoStrByType(uint32_t Protocol);

// The task table. Lock and unlock take a key or a bare task id (the bucket is id mod 64).
void _QNCtrl_ProbeCInitHashMap(void);
void _QNCtrl_ProbeCReleaseHashMap(void);
void QNCtrl_ProbeCLockHashMap(uint32_t TaskIdOrKey);
void QNCtrl_ProbeCUnlockHashMap(uint32_t TaskIdOrKey);
QNCTRL_PROBE_C_LIST_NODE *QNCtrl_ProbeCGetFromHashMap_NL(uint32_t Key);
BOOL _QNCtrl_ProbeCExistInHashMap_NL(uint32_t Key);
// Appends the node to its bucket unless its key is present: 0, or -17 (the node stays out).
QN_ERR_T _QNCtrl_ProbeCAddIntoHashMap(QNCTRL_PROBE_C_LIST_NODE *Node);
// Unlinks the node of that key and hands it back (null when absent); the caller frees it.
QNCTRL_PROBE_C_LIST_NODE *_QNCtrl_ProbeCUnlinkFromHashMap(uint32_t Key);
// A zero-filled node with the per-packet area of its protocol, or null for a protocol the engine
// does not run or without memory. The configuration is not copied.
QNCTRL_PROBE_C_LIST_NODE *QNCtrl_ProbeCNewTaskNode(const QNCTRL_PROBE_C_TASK_CONF *Conf);
void QNCtrl_ProbeCFreeTaskNode(QNCTRL_PROBE_C_LIST_NODE *Node);
QNCTRL_PROBE_C_PING_PKT_INFO *QNCtrl_ProbeCPingPkts(QNCTRL_PROBE_C_LIST_NODE *Node);

// Admission of a new task: the number of the first rule it breaks (1 to 25) with its message in
// Msg, or 0 when it may run. Rule 1 (the key is in the table) looks under the bucket lock.
int QNCtrl_ProbeCTaskParamRule(const QNCTRL_PROBE_C_TASK_CONF *Conf, char *Msg, size_t MsgSize);
// TRUE when the task may run; otherwise logs the broken rule's message.
BOOL _QNCtrl_ProbeCIsTaskParamOk(const QNCTRL_PROBE_C_TASK_CONF *Conf);

// The status text of the tasks in the table, with the memory figures given; always
// NUL-terminated within Len, an append that does not fit is cut and later ones write nothing.
void QNCtrl_ProbeCFillStatus(char *Buff, size_t Len, uint32_t MemUsage, uint32_t VmemUsage);

// An event loop on a thread of its own, on which other threads arm timers and socket events.
typedef struct _QNCTRL_PROBE_EVENT_WORKER {
    struct event KeepaliveEv;
    struct event_base *EventBase;
    const char *ThreadName;
    std::thread Thread;
    std::atomic<BOOL> IsRunning;
    // Task threads start a receiver when they first need it, so two may try at once, and one
    // may try while the client stops it: starting and stopping are serialised.
    std::mutex Lock;
} QNCTRL_PROBE_EVENT_WORKER;

typedef void (*QNCTRL_PROBE_EVENT_CB)(evutil_socket_t Fd, short Events, void *Arg);

QN_ERR_T QNCtrl_ProbeCEventWorkerInit(QNCTRL_PROBE_EVENT_WORKER *Worker, const char *ThreadName);
BOOL QNCtrl_ProbeCEventWorkerIsRunning(const QNCTRL_PROBE_EVENT_WORKER *Worker);
// Binds Ev to the worker's loop and adds it with Delay (may be null): 0, -38 when the worker
// does not run, or the event library's negative code.
QN_ERR_T QNCtrl_ProbeCEventWorkerAddEvent(QNCTRL_PROBE_EVENT_WORKER *Worker, evutil_socket_t Fd, short Flags,
                                          QNCTRL_PROBE_EVENT_CB Cb, uint32_t Arg, const struct timeval *Delay,
                                          struct event *Ev);
// Deletes an added event and zeroes its record; a zero record is left alone. Waits for a
// callback of it that runs on another thread, so the caller holds no bucket lock.
void QNCtrl_ProbeCEventWorkerDelEvent(struct event *Ev);
void QNCtrl_ProbeCEventWorkerExit(QNCTRL_PROBE_EVENT_WORKER *Worker);

// The engine's memory module "ProbeClient": zero-filled blocks, null while it is not registered.
QN_ERR_T QNCtrl_ProbeCMemRegister(void);
void QNCtrl_ProbeCMemUnregister(void);
void *QNCtrl_ProbeCMemAlloc(size_t Size);
void QNCtrl_ProbeCMemFree(void *Ptr);
void QNCtrl_ProbeCMemUsage(uint32_t *MemUsage, uint32_t *VmemUsage);

// One address of Domain (family 2: u32 host order, 10: 16 bytes) within 2 s: 0, -22, -12, -110.
QN_ERR_T QNCtrl_ProbeGetIpNumByDomainWithTimeout(const char *Domain, int Family, void *IpNum, size_t IpNumLen,
                                                 uint32_t VpnId);

// Engine start and stop, and the public operations.
QN_ERR_T QNCtrl_ProbeClientInit(void);
void QNCtrl_ProbeClientExit(void);
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewTaskConf(void);
void QNCtrl_ProbeCReleaseTaskConf(QNCTRL_PROBE_C_TASK_CONF *Conf);
QN_ERR_T QNCtrl_ProbeCAddTask(const QNCTRL_PROBE_C_TASK_CONF *Conf, ProbeClientCallback Cb);
QN_ERR_T QNCtrl_ProbeCDelTask(uint16_t ModuleId, uint16_t TaskId);
QNCTRL_PROBE_TASK_STATS QNCtrl_ProbeCTaskStats(uint16_t ModuleId, uint16_t TaskId);
QN_ERR_T QNCtrl_ProbeCGetTaskResult(uint16_t ModuleId, uint16_t TaskId, QNCTRL_PROBE_C_TASK_RESULT *Result);
// Status text for the agent command line: 0, or -38 while the engine is not started.
int QNCtrl_ProbeCGetStatus(char *Buff, size_t Len);

// Whether the engine runs (between a successful start and the beginning of its stop).
BOOL QNCtrl_ProbeCIsStarted(void);
// Per-cycle threads (HTTP, traceroute) and name lookups run as one group: the engine's stop cuts
// their transfers and joins them before it frees the task table. 0, -125 while it stops, or the
// start's error (Func does not run).
QN_ERR_T _QNCtrl_ProbeCCycleThreadRun(QN_THREAD_FUNC Func, void *Arg, const char *Name);
// Cycle threads and lookups not ended yet.
size_t _QNCtrl_ProbeCCycleThreadsRunning(void);
// The datapath output of the task's probe flow, once per task when it asks for it; under the
// task's bucket lock (or on a cycle's private copy of the node).
void QNCtrl_ProbeCGetOutput_NL(QNCTRL_PROBE_C_LIST_NODE *Node);

// The task line logged after a creation (with Prefix when not null): 0, or -75 when it does not fit
// in Size (Buf then holds a cut text).
QN_ERR_T _QNCtrl_ProbeCFormatTask(const QNCTRL_PROBE_C_TASK_CONF *Conf, BOOL HasCallback, const char *Prefix, char *Buf,
                                  size_t Size);

// For the methods: the engine's scheduler and packet-sender workers, the cycle's end and its
// time-out timer.
extern QNCTRL_PROBE_EVENT_WORKER sg_ProbeCTaskSchedulerT;
extern QNCTRL_PROBE_EVENT_WORKER sg_ProbeCPktSenderT;
void QNCtrl_ProbeCHandleSingleTaskEnd_NL(QNCTRL_PROBE_C_LIST_NODE *Node);
QN_ERR_T QNCtrl_ProbeCAddTimeoutSchduler(uint32_t Key, const struct timeval *Delay, struct event *Ev);

#endif
