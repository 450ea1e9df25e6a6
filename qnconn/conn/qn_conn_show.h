// The tunnel layer's objects as text for dispatch module 2: host rows, link descriptions, engine
// tunnel flow rows and the connection report. Every text goes through the bounded formatter; a
// printer that reports cuts answers QN_ERR_QNCONN_CONVERT_TO_STR_FAILED instead of a cut line.
// Connections are copied first (QN_ConnListDup) and rendered from the copy without any lock.
#ifndef QN_CONN_SHOW_H
#define QN_CONN_SHOW_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "engine/private/orvexEngineTcpFlowControl.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "tessel/common/five_tuple.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_ERR_UNKNOW_IPTYPE (-10005)

// One host row with its interface entries, appended to the text in Buf: 0, or
// QN_ERR_QNCONN_CONVERT_TO_STR_FAILED when it was cut.
int QN_HostInfoToStr_NL(const QN_HOST_INFO_COPY *Host, char *Buf, int32_t Size);
// The description of one link copy: 0, or QN_ERR_QNCONN_CONVERT_TO_STR_FAILED when it was cut.
int QN_LinkEntryToStr_NL(const QN_LINK_INFO *Link, char *Buf, int32_t Size);

// One flow row from the start of Buf: 0, QN_ERR_UNKNOW_IPTYPE (nothing written) for an
// address type that is neither IPv4 nor IPv6, or QN_ERR_QNCONN_CONVERT_TO_STR_FAILED when the row
// was cut.
int QN_LttFlowStatsToStr(const ORV_TCP_FLOW_STATS *Stats, const ORV_TCP_FLOW_STATS_INTERNAL *Internal,
                         const QN_5TUPLE *Tuple, char *Buf, int32_t Size);

// ---- connection copies ----

// Bits of the copy's mode word.
#define QN_CONN_INFO_MODE_MASK 0x000FU
#define QN_CONN_INFO_STATE_SHIFT 4
#define QN_CONN_INFO_STATE_MASK 0x0070U
#define QN_CONN_INFO_PROTO_SHIFT 7
#define QN_CONN_INFO_PROTO_MASK 0x0380U
#define QN_CONN_INFO_MASTER 0x0400U
#define QN_CONN_INFO_PASSIVE 0x0800U
#define QN_CONN_INFO_C2P 0x1000U
#define QN_CONN_INFO_V6UFLOW 0x2000U
#define QN_CONN_INFO_L2ONLY 0x4000U
#define QN_CONN_INFO_REPORT_PMTU_IGNORED 0x8000U
// Bits of the copy's flag byte.
#define QN_CONN_INFO_F_CLEAR_DF 0x01U
#define QN_CONN_INFO_F_PATH_CHANGE 0x02U
#define QN_CONN_INFO_F_PERSISTENT 0x04U
#define QN_CONN_INFO_F_MIN_USAGE 0x08U
#define QN_CONN_INFO_F_BACKUP 0x10U
#define QN_CONN_INFO_F_LTT_RECOVER 0x20U
#define QN_CONN_INFO_F_LTT_DEL_EOP_RESET 0x40U
#define QN_CONN_INFO_F_HAS_ENGINE_LTT 0x80U
// Bits of the crypto flags.
#define QN_CRYPTO_INFO_IPSEC 0x01U
#define QN_CRYPTO_INFO_IKE_MODE_SHIFT 1
#define QN_CRYPTO_INFO_IKE_MODE_MASK 0x06U
#define QN_CRYPTO_INFO_IKE_SA_SYNC 0x08U
#define QN_CRYPTO_INFO_PSK_UPDATE 0x10U
// Bits of the engine tunnel set's flags.
#define QN_ENGINE_LTT_INFO_CREATING 0x01U
#define QN_ENGINE_LTT_INFO_MAX_TX_MODE 0x02U
#define QN_ENGINE_LTT_INFO_IPV6 0x04U

// One security association as the report shows it: state and SPIs. Key bytes are never
// copied out of the connection, so no report can show them.
typedef struct _QN_SA_INFO {
    uint8_t State;   // 0 Idle ... 4 TimeWait
    uint32_t IkeSpi; // network byte order
    uint32_t PskSpi; // network byte order
} QN_SA_INFO;

typedef struct _QN_CRYPTO_INFO {
    uint8_t CipherKeyLen;
    uint8_t HmacKeyLen;
    uint8_t AsymPubKeyLen;
    uint8_t Flags; // QN_CRYPTO_INFO_*
    uint32_t CryptoSuite;
    uint32_t EncryptAlgo;
    uint32_t HmacAlgo;
    uint32_t CipherMethod;
    uint32_t AsymAlgo;
    QN_SA_INFO Sa[2];
    char PeerUid[32];
    uint8_t AsymPubKey[128];
} QN_CRYPTO_INFO;

typedef struct _QN_ENGINE_LTT_INFO {
    uint32_t LocalIp4; // network byte order
    uint32_t PeerIp4;
    uint8_t LocalIp6[16];
    uint8_t PeerIp6[16];
    uint16_t LttBaseMtu;
    uint16_t Flags; // QN_ENGINE_LTT_INFO_*
    uint8_t TcpTunNum;
    uint8_t UdpTunNum;
} QN_ENGINE_LTT_INFO;

typedef struct _QN_LTT_INFO {
    uint64_t LttStatistic[4]; // packets in, packets out, bytes in, bytes out
    uint64_t LttCtrlStatistic[4];
    uint32_t LttTid;
    uint8_t EngineId;
    uint8_t Flags; // state in bits 0-2; RTO, long zero window and recovering in bits 3, 4, 5
    uint16_t AltPort;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint16_t EffectiveMtu;
    uint16_t SmoothSRtt, SmoothJitter, SmoothLossRate, PeerSmoothLossRate, LossRate, PeerLossRate, SRtt, Jitter;
} QN_LTT_INFO;

typedef struct _QN_CONN_STATS_INFO {
    uint64_t RxPackets, TxPackets, RxBytes, TxBytes;
    uint64_t UserRxPackets, UserTxPackets, UserRxBytes, UserTxBytes;
    uint64_t DupLaterDropBytes;
    uint32_t PktDrop_ConnNotReady, PktDrop_NoLink, PktDrop_NoLsw, PktDrop_TxContFailed, PktDrop_TxHookFailed,
        PktDrop_RxHookFailed, PktDrop_EncryptErr, PktDrop_DecryptErr, PktDrop_NoEngineOrWan, PktDrop_EngineRxFailed,
        PktDrop_NoMasterConn, PmtuIgnoredCount;
} QN_CONN_STATS_INFO;

typedef struct _QN_CONN_INFO {
    uint32_t VpnId;
    uint32_t ConnId;      // Label bits 0-20, Vni 21-23, NetId 24-31
    uint32_t BuddyConnId; // 0 unless a member of a duplicate pair
    uint16_t ModeWord;    // QN_CONN_INFO_MODE_MASK ...
    uint8_t Flags;        // QN_CONN_INFO_F_*
    uint64_t Timestamp;
    uint32_t Path[6];
    uint32_t NewPath[6];
    uint32_t SessionId;
    uint32_t MinTxKBytes;
    uint16_t CfgMtu;
    uint16_t QNConnMtu;
    uint16_t InitRtt;
    uint8_t KeepaliveInterval;
    uint8_t KeepaliveTimeout;
    uint8_t ProbeTimeout;
    uint8_t KeepaliveRcvTicks;
    uint8_t KeepaliveSndTicks;
    uint8_t ShaperId;
    uint32_t PolicyId;
    uint16_t LanId;
    uint8_t Tos;
    uint8_t WanId;
    QN_CRYPTO_INFO Crypto;
    QN_CONN_SLA_CFG SlaCfg;
    QN_CONN_SLA_STATS SlaStats;
    QN_CONN_STATS_INFO Stats;
    QN_ENGINE_LTT_INFO EngineLtt;
    std::vector<QN_LTT_INFO> Ltt; // TCP tunnels first, then UDP
} QN_CONN_INFO;

typedef std::vector<QN_CONN_INFO> QN_CONN_INFO_LIST;

// A copy of every connection in list order, or nullptr when the head cannot be had.
QN_CONN_INFO_LIST *QN_ConnListDup(void);
void QN_ConnListDupFree(QN_CONN_INFO_LIST *List);
struct _QN_CONN;
// Fills one copy from a live connection; the caller is inside the read section.
void _QN_ConnInfoCopy_NL(const struct _QN_CONN *Conn, QN_CONN_INFO *Info);
struct _QN_CONN_CRYPTO;
// The suite, algorithms, key lengths and the two SAs' states and SPIs of a crypto context (all
// zero without one); key bytes are not copied.
void _QN_CryptoToCryptoInfo(const struct _QN_CONN_CRYPTO *Crypto, QN_CRYPTO_INFO *Info);
// The report of one copy: its length, or QN_ERR_QNCONN_CONVERT_TO_STR_FAILED when it was cut.
int QN_ConnInfoToStr(const QN_CONN_INFO *Info, char *Buf, int32_t Size);
// The same report straight from a live connection, which the caller holds still.
int QN_ConnEntryToStr_NL(const struct _QN_CONN *Conn, char *Buf, int32_t Size);

// Logs one received tunnel header at error level (version 1: 8 bytes, version 2: 12 bytes).
void QN_DumpQNConnHdr_V1(const uint8_t *Hdr, const char *Func, int Line);
void QN_DumpQNConnHdr_V2(const uint8_t *Hdr, const char *Func, int Line);

// The tunnel layer's counters as text (eight sections, lines of counters that are not zero, the
// two crypto queue depths, "  \n" at the end): 0, or QN_ERR_QNCONN_CONVERT_TO_STR_FAILED when the
// text was cut. The values form renders a given set of the 124 counters in their index order.
int QN_StatisticsToStr(char *Buf, int32_t Size);
// The link checks' own counters, shown under link control when non-zero.
typedef struct _QN_LINK_CHECK_COUNTS {
    uint64_t NotPeerDrop;
    uint64_t ReqLimitDrop;
    uint64_t KaLimitDrop;
    uint64_t UnaskedReplyDrop;
    uint64_t UnaskedKaDrop;
    uint64_t UnbelievedDrop;
    uint64_t ConnUnbelievedDrop;
} QN_LINK_CHECK_COUNTS;
int QN_StatisticsValuesToStr(const uint64_t *Vals, char *Buf, int32_t Size,
                             const QN_LINK_CHECK_COUNTS *Checks = nullptr);
// The name a counter is shown under, or nullptr past the last.
const char *QN_StatisticsName(uint32_t Index);

// Wall-clock milliseconds at which the connection layer last started.
extern std::atomic<uint64_t> g_LoadTs;

#endif
