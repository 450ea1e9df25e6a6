// The task record of the probe client and the records its probes fill: one
// QN_PROBE_PROTOCOL_LIST_NODE per ProbeTask of an object, allocated zeroed and owned by it.
#ifndef QUILTNET_PROBE_CLIENT_DEFS_H
#define QUILTNET_PROBE_CLIENT_DEFS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "cpe-agent/src/base/format_convert.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_timer.h"

typedef enum _QN_PROBE_PROTOCOL {
    QN_PROBE_PROTO_UDP = 0,
    QN_PROBE_PROTO_TCP = 1,
    QN_PROBE_PROTO_HTTP = 2,
    QN_PROBE_PROTO_TCP_SIP = 3,
    QN_PROBE_PROTO_UDP_SIP = 4,
    QN_PROBE_PROTO_TRACE_RT = 5,
    QN_PROBE_PROTO_HTTPS = 6,
    QN_PROBE_PROTO_AUDIO = 11,
    QN_PROBE_PROTO_AUDIO_RTP = 12,
    QN_PROBE_PROTO_VIDEO = 21,
    QN_PROBE_PROTO_VIDEO_RTP = 22,
    QN_PROBE_PROTO_WEBRTC_TCP = 25,
    QN_PROBE_PROTO_RTSP_TCP = 27,
    QN_PROBE_PROTO_GB28181_TCP = 29,
    QN_PROBE_PROTO_H323_TCP = 31,
    QN_PROBE_PROTO_ICMP_PING = 101,
    QN_PROBE_PROTO_TCP_PING = 102,
    QN_PROBE_PROTO_DNS = 103,
} QN_PROBE_PROTOCOL;

typedef enum _QN_PROBE_TASK_FREQUENCY {
    QN_PROBE_PERIODIC = 0,
    QN_PROBE_DISPOSABLE = 1,
} QN_PROBE_TASK_FREQUENCY;

// QN_NET_ADDR_IPV4 (1) or QN_NET_ADDR_IPV6 (2), as in the NetAddr message.
typedef uint32_t QN_NET_ADDR_TYPE;

#define QN_PROBE_SOLE_ID_LEN 32
#define QN_PROBE_DOMAIN_LEN 256
// Entries of a DNS cycle and addresses kept per reply; replies and addresses past them are
// counted in the figures but never written.
#define QN_PROBE_DNS_PKT_MAX 128
#define QN_PROBE_DNS_IP_MAX 20
#define QN_PROBE_TRACE_HOP_MAX 64
#define QN_PROBE_TRACE_RTT_MAX 128
#define QN_PROBE_HTTP_URL_LEN 4096
// What the receive path reads of a message from the probe server, at most: a 32-byte result
// behind the 84 bytes of message and data header.
#define QN_PROBE_RX_MSG_KEEP 116

typedef struct _QN_AGENT_PROBE_TRACE_CONF {
    uint8_t Ttl;
    uint32_t TraceDstIp;
} QN_AGENT_PROBE_TRACE_CONF;

typedef struct _QN_AGENT_PROBE_ICMP_PING_CONF {
    uint32_t DurationTime;
    uint32_t PerPktTimeOut;
    uint16_t CurSeqNo;
} QN_AGENT_PROBE_ICMP_PING_CONF;

typedef struct _QN_AGENT_PROBE_RTP_CONF {
    uint32_t Ssrc;
    uint32_t RtpIncTimeStamp;
    uint32_t CurTimeStamp;
} QN_AGENT_PROBE_RTP_CONF;

typedef struct _QN_AGENT_PROBE_TCPING_CONF {
    uint16_t DstPort;
    uint32_t DurationTime;
    uint32_t PerPktTimeOut;
} QN_AGENT_PROBE_TCPING_CONF;

typedef struct _QN_AGENT_PROBE_DNS_CONF {
    uint32_t DurationTime;
    uint32_t PerPktTimeOut;
    uint16_t CurSeqNo;
} QN_AGENT_PROBE_DNS_CONF;

typedef struct _QN_AGENT_PROBE_HTTP_CONF {
    char Url[QN_PROBE_HTTP_URL_LEN];
    uint32_t TimeoutMs;
    char BindIfName[16];
    uint32_t SrcIp;
} QN_AGENT_PROBE_HTTP_CONF;

typedef struct _QN_AGENT_PROBE_STATS {
    uint32_t PacketSendCounter;
    uint32_t LastPeerPacketSendCounter;
    uint32_t PacketReceiveCounter;
    uint32_t LastPacketReceiveCounter;
    uint16_t SmoothedSRtt;
    uint16_t SmoothedJitter;
    uint16_t SmoothedPacketLoss;
    uint16_t PacketLoss;
    uint16_t SmoothedPeerPacketLoss;
    BOOL IsHasPktLoss;
    uint8_t CurrentPrepareNo;
} QN_AGENT_PROBE_STATS;

typedef struct _QN_AGENT_PROBE_TRACE_PATH {
    uint32_t Ip;
    uint32_t Rtt[QN_PROBE_TRACE_RTT_MAX];
    uint32_t Ttl;
} QN_AGENT_PROBE_TRACE_PATH;

typedef struct _QN_AGENT_PROBE_TRACE_RESULT {
    BOOL IsReachable;
    uint32_t IpNum;
    QN_AGENT_PROBE_TRACE_PATH Path[QN_PROBE_TRACE_HOP_MAX];
} QN_AGENT_PROBE_TRACE_RESULT;

// One echo request of a run that waits for its reply.
typedef struct _QN_AGENT_PROBE_PING_PKT_NODE {
    uint32_t SeqNum;
    uint64_t SendPktTimeStamp; // microseconds of the wall clock
    QN_LIST_HEAD List;
} QN_AGENT_PROBE_PING_PKT_NODE;

// One DNS query of a cycle that waits for its reply.
typedef struct _QN_AGENT_PROBE_DNS_PKT_NODE {
    uint32_t SeqNum;
    uint64_t SendPktTimeStamp;
    size_t SendPktLength; // the reply's answers are looked for at this offset
    QN_LIST_HEAD List;
} QN_AGENT_PROBE_DNS_PKT_NODE;

// The requests of a run that wait for their answer, oldest first; Mutex guards the list and the
// counters changed with it.
typedef struct _QN_AGENT_PROBE_PING_PKT_LIST_HEAD {
    QN_LIST_HEAD PktHead;
    QN_MUTEX_T Mutex;
} QN_AGENT_PROBE_PING_PKT_LIST_HEAD;

// Latencies in microseconds, loss in thousandths.
typedef struct _QN_AGENT_PROBE_PING_RESULT {
    uint32_t LatencyAvg;
    uint32_t JitterAvg;
    uint32_t MaxLatencyDiff;
    uint32_t PktLoss;
    uint32_t TaskStartTimeStamp;
    uint32_t MinLatency;
    uint32_t MaxLatency;
    uint32_t LatencySum;
    uint32_t JitterSum;
    uint32_t LastLatency;
    uint32_t PktSendCnt;
    uint32_t PktRecvCnt;
    QN_AGENT_PROBE_PING_PKT_LIST_HEAD *Head;
} QN_AGENT_PROBE_PING_RESULT;

typedef struct _QN_AGENT_PROBE_DNS_PKT {
    uint32_t Success;
    uint32_t ErrorCode;
    uint32_t RecvIpCount;
    uint32_t ResIpv4[QN_PROBE_DNS_IP_MAX];
    QN_IN6_ADDR ResIpv6[QN_PROBE_DNS_IP_MAX];
} QN_AGENT_PROBE_DNS_PKT;

typedef struct _QN_AGENT_PROBE_DNS_PKT_LIST_HEAD {
    QN_LIST_HEAD PktHead;
    QN_MUTEX_T Mutex;
} QN_AGENT_PROBE_DNS_PKT_LIST_HEAD;

typedef struct _QN_AGENT_PROBE_DNS_RESULT {
    uint32_t LatencyAvg;
    uint32_t JitterAvg;
    uint32_t PktLoss;
    uint32_t MaxLatencyDiff;
    QN_AGENT_PROBE_DNS_PKT DnsPkt[QN_PROBE_DNS_PKT_MAX];
    uint32_t TaskStartTimeStamp;
    uint32_t LatencySum;
    uint32_t JitterSum;
    uint32_t LastLatency;
    uint32_t PktSendCnt;
    uint32_t PktRecvCnt;
    uint32_t MinLatency;
    uint32_t MaxLatency;
    QN_AGENT_PROBE_DNS_PKT_LIST_HEAD *Head;
} QN_AGENT_PROBE_DNS_RESULT;

typedef struct _QN_AGENT_PROBE_HTTP_RESULT {
    QN_ERR_T ErrCode;
    uint32_t HttpCode;
    QN_AGENT_NET_ADDR ParseDstIp;
} QN_AGENT_PROBE_HTTP_RESULT;

// What the probe server reports for an emulation; every kind has this layout.
typedef struct _QN_AGENT_PROBE_SHARED_RESULT {
    uint8_t IsPktLoss;
    uint8_t IsComplete;
    uint8_t IsNat;
    uint8_t Reserved;
} QN_AGENT_PROBE_SHARED_RESULT;
typedef QN_AGENT_PROBE_SHARED_RESULT QN_AGENT_PROBE_SIP_RESULT;
typedef QN_AGENT_PROBE_SHARED_RESULT QN_AGENT_PROBE_H323_RESULT_FOR_CLIENT;
typedef QN_AGENT_PROBE_SHARED_RESULT QN_AGENT_PROBE_RTSP_RESULT_FOR_CLIENT;
typedef QN_AGENT_PROBE_SHARED_RESULT QN_AGENT_PROBE_GB28181_RESULT_FOR_CLIENT;
typedef QN_AGENT_PROBE_SHARED_RESULT QN_AGENT_PROBE_WEBRTC_RESULT_FOR_CLIENT;

typedef struct _QN_PROBE_PROTOCOL_LIST_NODE {
    QN_SOCKET Fd;
    uint32_t Protocol;
    uint32_t TxTotalPktNum;
    uint32_t TxCurrentPktNum;
    uint32_t TxPktLen;
    uint32_t ErrorCode;
    uint32_t DstIp;
    uint32_t SrcIp;
    QN_IN6_ADDR DstIpv6;
    QN_IN6_ADDR SrcIpv6;
    char Domain[QN_PROBE_DOMAIN_LEN];
    QN_NET_ADDR_TYPE ProbeAddrType;
    uint32_t VpnId;
    uint16_t DstPort;
    BOOL ReportOutput;
    uint32_t OutputType;
    uint32_t OutputId;
    BOOL AllowRelated;
    BOOL GotOutput;
    char ProbeSoleId[QN_PROBE_SOLE_ID_LEN];
    uint32_t ModId;
    QN_AGENT_PROBE_TRACE_CONF TraceConf;
    QN_AGENT_PROBE_ICMP_PING_CONF IcmpPingConf;
    QN_AGENT_PROBE_RTP_CONF RtpConf;
    QN_AGENT_PROBE_TCPING_CONF TcpingConf;
    QN_AGENT_PROBE_DNS_CONF DNSConf;
    QN_AGENT_PROBE_HTTP_CONF HttpConf;
    struct timespec CtrlTime;
    QN_TIMER_S CtrlTimer;
    BOOL CtrlTimerInited;
    struct timespec SendPktTime;
    QN_TIMER_S SendPktTimer;
    BOOL SendPktTimerInited;
    struct timespec TaskFrequencyTime;
    QN_TIMER_S TaskFrequencyTimer;
    BOOL TaskFrequencyTimerInited;
    struct timespec LastPktTimeoutTime;
    QN_TIMER_S LastPktTimeoutTimer;
    BOOL LastPktTimeoutTimerInited;
    struct timespec TaskTimeoutTime;
    QN_TIMER_S TaskTimeoutTimer;
    BOOL TaskTimeoutTimerInited;
    BOOL IsTxTaskEnd;
    BOOL IsRxTaskEnd;
    uint32_t LastTxPktTimeStamp;
    QN_AGENT_PROBE_STATS ProbeStats;
    // The unsent tail of a data packet on a stream socket (sends never wait, and a stream must
    // not lose half a message): TxPendPkt is the agent allocation, TxPendOff the bytes gone.
    char *TxPendPkt;
    size_t TxPendLen;
    size_t TxPendOff;
    // The message being read on a stream data socket, whose bytes come as the stream brings them,
    // several messages in one read or one over several: its first bytes, how many are in, and how
    // many bytes of its tail are still to be passed over.
    char RxMsg[QN_PROBE_RX_MSG_KEEP];
    uint32_t RxMsgHave;
    uint32_t RxMsgSkip;
    QN_AGENT_PROBE_TRACE_RESULT TraceResult;
    // A traceroute's hold on its record: 0 no thread, 1 the "traceroute" thread works on it,
    // 2 released while it does (the thread then frees it).
    uint32_t TraceHold;
    QN_AGENT_PROBE_PING_RESULT IcmpPingResult;
    QN_AGENT_PROBE_PING_RESULT TcpingResult;
    QN_AGENT_PROBE_DNS_RESULT DNSResult;
    QN_AGENT_PROBE_HTTP_RESULT HttpResult;
    // The HTTP run started last for this task, unique in the process: a run publishes its result
    // into the task that carries its id, and into no other.
    uint64_t HttpRunId;
    union {
        QN_AGENT_PROBE_SHARED_RESULT SharedResult;
        QN_AGENT_PROBE_SIP_RESULT SipResult;
        QN_AGENT_PROBE_H323_RESULT_FOR_CLIENT H323Result;
        QN_AGENT_PROBE_RTSP_RESULT_FOR_CLIENT RtspResult;
        QN_AGENT_PROBE_GB28181_RESULT_FOR_CLIENT GB28181Result;
        QN_AGENT_PROBE_WEBRTC_RESULT_FOR_CLIENT WebRtcResult;
    };
    QN_LIST_HEAD List;
} QN_PROBE_PROTOCOL_LIST_NODE;

// One probe object; it owns its task records (ProtocolListHead, in message order).
typedef struct _QN_PROBE_OBJECT_LIST_NODE {
    uint32_t ProbeID;
    char ProbeSoleId[QN_PROBE_SOLE_ID_LEN];
    QN_LIST_HEAD List;
    QN_LIST_HEAD ProtocolListHead;
    uint32_t ModId;
} QN_PROBE_OBJECT_LIST_NODE;

typedef struct _QN_PROBE_OBJECT_LIST_HEAD {
    QN_LIST_HEAD Head;
    QN_MUTEX_T Mutex; // recursive; taken before the event map's
} QN_PROBE_OBJECT_LIST_HEAD;

// A map entry points at a task record it does not own.
typedef struct _QN_PROBE_LIST_MAP_NODE {
    QN_PROBE_PROTOCOL_LIST_NODE *ProbeListNode;
    QN_LIST_HEAD ListNode;
} QN_PROBE_LIST_MAP_NODE;

typedef struct _QN_PROBE_EVENT_MAP {
    QN_LIST_HEAD ListMap;
    QN_MUTEX_T Mutex; // recursive
} QN_PROBE_EVENT_MAP;

// The record that holds Link as its Member.
#define QN_PROBE_CONTAINER_OF(Link, Type, Member)                                                                      \
    (reinterpret_cast<Type *>(reinterpret_cast<char *>(Link) - offsetof(Type, Member)))

#endif
