// The probe-server wire: the records every message of a traffic emulation is made of, the
// validity check of what the server sends, and socket helpers. Multi-byte fields are in network
// byte order on the wire, except PktNum of a signalling task's create-job (little-endian).
#ifndef QUILTNET_PROBE_COMMON_H
#define QUILTNET_PROBE_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_socket.h"

typedef enum _QN_AGENT_PROBE_MSG_TYPE {
    QN_PROBE_DATA_MSG = 0,
    QN_PROBE_CTRL_MSG = 1,
    QN_PROBE_MSG_TYPE_MAX = 2,
} QN_AGENT_PROBE_MSG_TYPE;

typedef enum _QN_PROBE_DATA_MSG_OPERATION {
    QN_PROBE_DATA_PKT = 0,
    QN_PROBE_CREATE_JOB = 1,
    QN_PROBE_CANCEL_JOB = 2,
    QN_PROBE_JOB_ACK = 3,
    QN_PROBE_RX_TASK_END = 4,
    QN_PROBE_SIP_RESULT = 5,
    QN_PROBE_H323_RESULT = 6,
    QN_PROBE_WEBRTC_RESULT = 7,
    QN_PROBE_RTSP_RESULT = 8,
    QN_PROBE_GB28181_RESULT = 9,
    QN_PROBE_OPERATION_MAX = 10,
} QN_PROBE_DATA_MSG_OPERATION;

#define QN_PROBE_SIP_MEDIA_MAX 8

// The task records of the create-job union.
typedef struct _QN_PROBE_SIP_TASK {
    uint8_t AudioNum;
    uint8_t VedioNum;
    uint8_t AppNum;
    uint8_t Reserve;
    uint16_t AudioPort[QN_PROBE_SIP_MEDIA_MAX];
    uint16_t VedioPort[QN_PROBE_SIP_MEDIA_MAX];
    uint16_t AppPort[QN_PROBE_SIP_MEDIA_MAX];
} QN_PROBE_SIP_TASK;

typedef struct _QN_PROBE_LENGTH_TASK {
    uint16_t Length; // network order
} QN_PROBE_LENGTH_TASK;
typedef QN_PROBE_LENGTH_TASK QN_PROBE_H323_TASK;
typedef QN_PROBE_LENGTH_TASK QN_PROBE_WEBRTC_TASK;
typedef QN_PROBE_LENGTH_TASK QN_PROBE_RTSP_TASK;
typedef QN_PROBE_LENGTH_TASK QN_PROBE_GB28181_TASK;

typedef struct _QN_AGENT_PROBE_MSG_HEADER {
    uint8_t Type;
    uint8_t Command;
    uint16_t Length; // the whole message, this header included
} QN_AGENT_PROBE_MSG_HEADER;

typedef struct _QN_PROBE_DATA_MSG_HEADER {
    uint16_t Operation;
    uint16_t PeerPort;
    uint32_t PktLen;
    uint32_t PktNum;
    uint32_t Protocol;
    uint32_t PktIntervalSec;
    uint32_t PktIntervalUSec;
    uint32_t ErrorCode;
    union {
        QN_PROBE_SIP_TASK SipInfo;
        QN_PROBE_H323_TASK H323Info;
        QN_PROBE_WEBRTC_TASK WebRtcInfo;
        QN_PROBE_RTSP_TASK RtspInfo;
        QN_PROBE_GB28181_TASK GB28181Info;
        uint8_t Raw[52];
    };
} QN_PROBE_DATA_MSG_HEADER;

typedef struct _QN_PROBE_CTL_MSG_HEADER {
    uint32_t PacketSendCounter;
    uint32_t TimeStamp;
    uint16_t SmoothedPacketLoss;
    uint16_t PacketLoss;
} QN_PROBE_CTL_MSG_HEADER;

// What the server reports for a signalling task, at message offset 84.
typedef struct _QN_AGENT_PROBE_SIP_RESULT_WIRE {
    uint8_t IsPktLoss;
    uint8_t IsComplete;
    uint8_t IsNat;
    uint8_t Reserved;
} QN_AGENT_PROBE_SIP_RESULT_WIRE;

typedef struct _QN_AGENT_PROBE_H323_RESULT_FROM_SERVER {
    uint8_t IsComplete;
    uint8_t IsPktLoss;
    uint16_t PeerPort; // network order
    QN_BE32 PeerIpv4;
    uint32_t Reserved2;
    uint32_t Reserved3;
    QN_IN6_ADDR PeerIpv6;
} QN_AGENT_PROBE_H323_RESULT_FROM_SERVER;
typedef QN_AGENT_PROBE_H323_RESULT_FROM_SERVER QN_AGENT_PROBE_WEBRTC_RESULT_FROM_SERVER;
typedef QN_AGENT_PROBE_H323_RESULT_FROM_SERVER QN_AGENT_PROBE_RTSP_RESULT_FROM_SERVER;
typedef QN_AGENT_PROBE_H323_RESULT_FROM_SERVER QN_AGENT_PROBE_GB28181_RESULT_FROM_SERVER;

#define QN_PROBE_MSG_HEADER_LEN 4
#define QN_PROBE_DATA_MSG_LEN 84 // message header and data header
#define QN_PROBE_CTRL_MSG_LEN 16
#define QN_PROBE_SIP_RESULT_MSG_LEN 88
#define QN_PROBE_SERVER_RESULT_MSG_LEN 116
#define QN_PROBE_RECV_BUF_LEN 2048

static_assert(sizeof(QN_PROBE_SIP_TASK) == 52, "wire record");
static_assert(sizeof(QN_PROBE_DATA_MSG_HEADER) == 80, "wire record");
static_assert(sizeof(QN_PROBE_CTL_MSG_HEADER) == 12, "wire record");
static_assert(sizeof(QN_AGENT_PROBE_H323_RESULT_FROM_SERVER) == 32, "wire record");

// Whether a message of PktLen bytes from the server is long enough for what it claims to be.
BOOL QN_CheckPktValid(const char *Pkt, size_t PktLen);

// Socket helpers the system does not call: a full read (0, -104 peer closed, -110 would block),
// a full write (the count, -104, -22 after more than 4 blocked tries), a UDP send to an address.
QN_ERR_T QN_ProbeTcpRecvPkt(int32_t Fd, char *Pkt, size_t PktLen);
QN_ERR_T QN_ProbeTcpSendPkt(int32_t Fd, char *Pkt, size_t PktLen);
QN_ERR_T QN_ProbeUdpSendPkt(int32_t Fd, const char *Pkt, size_t PktLen, uint32_t DstIp, uint16_t DstPort);

#endif
