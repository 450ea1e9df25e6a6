// The datapath command client's public records: its own failure codes, the address node of the
// set entry lists, and the LTT tunnel and connection-parameter records.
#ifndef QN_LIBRTC_H
#define QN_LIBRTC_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/linux-uspace/qn_list.h"

// The client's own failures, returned negated (-1 ... -12). They overlap small errno values.
typedef enum _QN_RTC_ERROR_RET {
    QN_RTC_ERROR_INVALID_PARAM = 1,
    QN_RTC_ERROR_DEFAULT_FAULT = 2,
    QN_RTC_ERROR_BUFF_OVERFLOW = 3,
    QN_RTC_ERROR_TYPE_ERROR = 4,
    QN_RTC_ERROR_NOT_FOUND = 5,
    QN_RTC_ERROR_OPEN_FAILED = 6,
    QN_RTC_ERROR_CLOSE_FAILED = 7,
    QN_RTC_ERROR_WRITE_FAILED = 8,
    QN_RTC_ERROR_FGETS_FAILED = 9,
    QN_RTC_ERROR_MALLOC_FAILED = 10,
    QN_RTC_ERROR_BUFF_PARSE = 11,
    QN_RTC_ERROR_DISPATCH_FAILED = 12,
} QN_RTC_ERROR_RET;

// One address of a set entry list or a set difference, on the caller's list.
typedef struct _QN_RTCIPMaskStrNode {
    QN_CONF_IP_MASK IpMask; // Ip in host order for IPv4, Ip6 in network order; Mask 0 when none
    uint32_t Timeout;       // seconds; 0 when the text gave none (always 0 in a difference)
    QN_LIST_HEAD List;
} QN_RTCIPMaskStrNode;

#define QN_RTC_LTT_LINK_NUM 6
#define QN_RTC_LTT_STATE_LEN 32
#define QN_RTC_LTT_KEY_LEN 128

// One LTT tunnel connection, named by NetId, Label and VNI ("{%u:%u:%u}"). Addresses are IPv4 in
// host order (first dotted part in the top byte).
typedef struct _QN_RTC_LTT_TUNNEL_INFO {
    uint32_t NetId;
    uint32_t Label;
    uint32_t VNI;
    uint32_t LocalIp;
    uint32_t PeerIp;
    uint32_t Link[QN_RTC_LTT_LINK_NUM];
    uint8_t Passive; // 1: server (passive) end; 0: client end
    uint32_t BuddyNetId;
    uint32_t BuddyLabel;
    uint32_t BuddyVNI;
    uint32_t TcpTun;
    uint32_t UdpTun;
    char State[QN_RTC_LTT_STATE_LEN];
    uint32_t Probetimeout;
    uint32_t TOS;
    uint32_t WanId;
    uint32_t LanId;
    uint32_t DevMark;
    uint32_t Encryptalgo; // 0: none
    char Key[QN_RTC_LTT_KEY_LEN];
    uint32_t KeyLen;
    uint32_t KeepAliveInterval;
    uint32_t KeepAliveTimeout;
    uint32_t Type;
    uint32_t Mode; // 2 names a buddy connection
    uint32_t IsSrttAlarm;
    uint32_t IsJitterAlarm;
    uint32_t IsPktLossAlarm;
    uint32_t SrcIP;
    uint32_t DstIP;
    uint32_t PolicyID;
    uint32_t BuddyConnId;
    uint32_t ConnSRttLow;
    uint32_t ConnSRttHigh;
    uint32_t OutBWLow;
    uint32_t OutBWHigh;
    uint32_t JitterLow;
    uint32_t JitterHigh;
    uint32_t PktLossLow;
    uint32_t PktLossHigh;
    uint32_t Latency;
    uint32_t RtLatency;
    uint64_t Jitter;
    uint64_t RtJitter;
    uint32_t RecvLossRate;
    uint32_t RtRecvLossRate;
    uint32_t SendLossRate;
    uint32_t RtSendLossRate;
    uint32_t PreEngLatency;
    uint32_t PreEngRtLatency;
    uint64_t PreEngJitter;
    uint64_t PreEngRtJitter;
    uint32_t PreEngRecvLossRate;
    uint32_t PreEngRtRecvLossRate;
    uint32_t PreEngSendLossRate;
    uint32_t PreEngRtSendLossRate;
    uint64_t Timestamp;
    uint32_t SessionId;
    uint64_t TxBytes;
    uint64_t RxBytes;
    uint64_t TxPkts;
    uint64_t RxPkts;
    uint64_t TunnelTxBytes;
    uint64_t TunnelRxBytes;
    uint64_t TunnelTxPkts;
    uint64_t TunnelRxPkts;
    QN_LIST_HEAD list;
} QN_RTC_LTT_TUNNEL_INFO;

// The datapath's connection parameters.
typedef struct _QN_CONN_CONF_PARAM {
    uint32_t MaxDelayBottom; // floor of the connections' maximum delay, sent by the set command
    uint64_t LoadTimestamp;  // the datapath's load time, ms since the epoch, filled by the read
} QN_CONN_CONF_PARAM;

#endif
