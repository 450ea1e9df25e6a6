// The connection object as the connection tables, the queries and the path, MTU and SLA work
// see it. The connection layer owns the object; the tables only point at it. Fields that packet,
// timer and IMC threads share are atomics.
#ifndef QN_CONN_H
#define QN_CONN_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "qnconn/conn/qn_asks.h"
#include "qnconn/conn/qn_conn_ltt_cfg.h"
#include "qnconn/conn/qn_ctl_auth.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_timer.h"

#define QN_CONN_PATH_MAX 6U
#define QN_CONN_ID(NetId, Vni, Label)                                                                                  \
    ((static_cast<uint32_t>(NetId) << 24) | ((static_cast<uint32_t>(Vni) & 7U) << 21) |                                \
     (static_cast<uint32_t>(Label) & 0x1FFFFFU))
#define QN_CONN_ID_NETID(Id) (((Id) >> 24) & 0xFFU)
#define QN_CONN_ID_VNI(Id) (((Id) >> 21) & 7U)
#define QN_CONN_ID_LABEL(Id) ((Id)&0x1FFFFFU)

// Bits of the connection's flag word.
#define QN_CONN_F_PERSISTENT 0x0001U
#define QN_CONN_F_SIM_USER_FLOW 0x0002U
#define QN_CONN_F_MIN_USAGE 0x0004U
#define QN_CONN_F_BACKUP 0x0008U
#define QN_CONN_F_LTT_DEL_EOP_RESET 0x0010U

// Bits of the connection's state flags (timer, processor and IMC threads share them).
#define QN_CONN_SF_PATH_CHANGE 0x01U
#define QN_CONN_SF_NOTIFY_PENDING 0x02U
#define QN_CONN_SF_OUTQ_CONGESTED_PENDING 0x04U
#define QN_CONN_SF_OUTQ_CONGESTED_SENT 0x08U
#define QN_CONN_SF_LTT_LIMIT_REPORTED 0x10U
#define QN_CONN_SF_LTT_RECOVER 0x20U
#define QN_CONN_SF_SIM_USER_FLOW 0x40U

struct _QN_CONN_CRYPTO;
struct _QN_CONN_DUP;

// A keep-alive of sequence 0 an active end sent: its stamp and its send time on the connection
// clock. An end keeps those of the longest round trip its time-out allows (QN_CONN_ASK_INTERVALS
// intervals, each with a periodic keep-alive and at most three asks again): 8 KB a connection.
#define QN_CONN_KA_SENDS (QN_CONN_ASK_INTERVALS * 4U)
typedef struct _QN_CONN_KA_SEND {
    uint64_t Stamp;
    uint64_t AtMs;
} QN_CONN_KA_SEND;

// A request of an active end awaiting its answer: its kind (QN_CTL_KIND) and count, kept at the
// place its count names, so that it stays until as many messages more left as the longest round
// trip its time-out allows holds (its keep-alives and their re-measurements, QN_CONN_ASKS, and its
// probe and path-change requests beside them): 14.8 KB a connection.
#define QN_CONN_CTL_ASKS (QN_CONN_ASKS + 32U)
typedef struct _QN_CONN_CTL_ASK {
    uint32_t Count;
    uint8_t Kind;
} QN_CONN_CTL_ASK;

// The connection's packet drop counters, by cause.
typedef enum _QN_CONN_PKT_DROP {
    QN_CONN_DROP_CONN_NOT_READY = 0,
    QN_CONN_DROP_NO_LINK,
    QN_CONN_DROP_NO_LSW,
    QN_CONN_DROP_TX_CONT_FAILED,
    QN_CONN_DROP_TX_HOOK_FAILED,
    QN_CONN_DROP_RX_HOOK_FAILED,
    QN_CONN_DROP_ENCRYPT_ERR,
    QN_CONN_DROP_DECRYPT_ERR,
    QN_CONN_DROP_NO_ENGINE_OR_WAN,
    QN_CONN_DROP_ENGINE_RX_FAILED,
    QN_CONN_DROP_NO_MASTER_CONN,
    QN_CONN_DROP_MAX,
} QN_CONN_PKT_DROP;

typedef struct _QN_CONN {
    uint32_t Id = 0;
    // Decoded from the configuration record.
    uint8_t ProtoVersion = 0;
    bool Passive = false;
    bool C2P = false;
    bool V6Uflow = false;
    bool L2OnlyEncapIpHdr = false;
    bool ClearDFFlag = false;
    // Set once an ignored path MTU is reported (the engine-tunnel events set it), cleared when the
    // clear-DF choice changes.
    std::atomic<bool> ReportPmtuIgnored{false};
    uint16_t LanId = 0;
    uint32_t PolicyId = 0;
    uint8_t Tos = 0;
    uint32_t CustomerId = 0;
    uint32_t PeerHostId = 0;
    uint8_t PortSeed = 0;
    uint16_t Flags = 0; // QN_CONN_F_*
    uint64_t TimeStamp = 0;
    int32_t NewPath[QN_CONN_PATH_MAX] = {};
    uint16_t InitRtt = 0;
    uint8_t KeepaliveInterval = 0;
    uint8_t KeepaliveTimeout = 0;
    std::atomic<uint8_t> ProbeTimeout{0};
    std::atomic<uint8_t> NotifyInterval{0};
    // Bits 0-3 the mode, 4-6 the state, 7 the master bit.
    std::atomic<uint8_t> ModeState{0x80};
    std::atomic<uint32_t> BuddyConnId{0};
    uint32_t VpnId = 0;
    uint8_t WanId = 1;
    uint8_t ShaperId = 255;
    bool HasRateLimit = false;
    bool MinUsage = false;
    bool Backup = false;
    uint32_t SessionId = 0;
    uint32_t MinTxKBps = 0;
    uint16_t MaxDelay = 0;
    uint32_t RatelimitInbound[6] = {};
    uint32_t RatelimitOutbound[6] = {};
    QN_ENG_LTT_CFG *LttSet = nullptr; // shared by a master and its slave
    // Path, MTU and SLA: written by the connection layer's writers, under its locks.
    int32_t Path[QN_CONN_PATH_MAX] = {};
    int32_t StagingPath[QN_CONN_PATH_MAX] = {};
    uint8_t LinkNum = 0;
    uint64_t PathTimeStamp = 0;
    std::atomic<uint32_t> FirstLinkId{0};
    // A passive end: the links its configuration names for it (0: none), over which its peer may
    // set or move its route, and the link of its route before the last move, heard until the peer
    // is heard on the new one.
    std::atomic<uint32_t> PeerLinks[QN_CONN_PATH_MAX] = {};
    std::atomic<uint32_t> PrevLinkId{0};
    uint16_t CfgMtu = 0;
    std::atomic<uint16_t> QNConnMtu{0};
    QN_CONN_SLA_CFG SlaCfg = {};
    QN_CONN_SLA_STATS SlaStats = {};
    QN_CONN_STATISTICS Stats = {};
    // Keepalive receipt: the loss baseline and the SLA values it writes are kept under SlaLock.
    QN_SPINLOCK_T SlaLock;
    uint32_t LossBaseSend = 0;
    uint32_t LossBaseRecv = 0;
    std::atomic<uint8_t> KeepaliveRcvTicks{0};
    std::atomic<uint8_t> KeepaliveSndTicks{0};
    std::atomic<bool> KeepaliveTimedOut{false};
    // Keep-alives taken in the current second: the 32-bit count of seconds in bits 32-63, the second
    // tick in bits 16-23, the count below.
    std::atomic<uint64_t> KeepaliveAdmit{0};
    // The active end's keep-alives awaiting their echo, and its simulated-user keep-alives awaiting
    // the echo of each engine tunnel (the path is the tunnel's place in the set), under SlaLock:
    // an echo is believed only when it carries back the sequence and stamp of one of them.
    QN_CONN_ASK_RING KaAsks = {};
    QN_FAN_ASK_RING SimKaAsks = {};
    // A passive end's cookie in its echoes, an active end's copy of its peer's (qn_asks.h), under
    // SlaLock: under a flood in the active end's name its own keep-alives are answered first.
    QN_ASK_COOKIE KaCookie = {};
    // Authenticated control (qn_conn_peer.h). This end's life and count, drawn when the object is
    // made; the requests of its peer a passive end took (under SlaLock); whether its peer gives a
    // MAC (kept while the connection holds its keys: the object's life); an active end's counts of
    // the requests still awaiting their answer (under SlaLock).
    QN_CTL_SENDER CtlSender;
    QN_CTL_FRESH CtlFresh = {};
    std::atomic<uint8_t> PeerMacs{0};
    // An active end whose peer gives no MAC: its peer answered with this build's trailer (a believed
    // echo carried one, which only one that saw the keep-alive's stamp could send), so that its
    // probe and path-change answers are believed only bound to a request of this end by the
    // trailer's count. Learnt anew each time the connection comes up (under SlaLock).
    uint8_t PeerTrails = 0;
    // A passive end: the probe request its connection came up on carried no trailer, as an earlier
    // build's does, whose keep-alives never carry the cookie either: one without the cookie and
    // without a trailer is not waited on to carry it (under SlaLock; set by each probe it comes up on).
    uint8_t PeerUntrailed = 0;
    // An active end: its keyed probe and path-change requests sent without a cookie, which its
    // peer may have challenged (taken for nothing); a challenge takes one back from the sent counts,
    // never more than were sent (a replayed challenge takes back nothing more). Under SlaLock.
    uint8_t CtlUnheard = 0;
    QN_CONN_CTL_ASK CtlAsks[QN_CONN_CTL_ASKS] = {};
    // An active end's keep-alives of sequence 0, periodic and asked again, on the connection clock
    // (qn_conn_peer.h), under SlaLock: the last QN_CONN_KA_SENDS with their stamps, the send time of
    // the newest whose echo it believed (at UP, a round trip before: the probe exchange's), the
    // last one's, and the times it asked again since the last periodic one.
    QN_CONN_KA_SEND KaSends[QN_CONN_KA_SENDS] = {};
    uint16_t KaSendNext = 0;
    uint64_t KaEchoedMs = 0;
    uint64_t KaAskedMs = 0;
    uint8_t KaReasks = 0;
    // The keep-alive time-out's second: 0x100 with the tick of its last check and the time of it
    // (the connection clock), and 0x100 with the tick of the last liveness heard after that
    // tick's check (qn_conn_state.cpp).
    std::atomic<uint16_t> KaCheckTick{0};
    std::atomic<uint64_t> KaCheckMs{0};
    std::atomic<uint16_t> KaHeardLate{0};
    // A passive end's MAC-right fresh requests taken in the second MacSecond, and those of a life
    // not taken (a new life of its peer, or a copy of an older one), under SlaLock.
    uint32_t MacSecond = 0;
    uint32_t MacUsed = 0;
    uint32_t NewLifeUsed = 0;
    // Of the last lives whose requests had a right MAC here (0: none), the highest count seen: a
    // request of a life not taken draws on the new lives' budget only above it (qn_conn_peer.cpp).
    uint32_t LifeSeen[4] = {};
    uint32_t LifeTop[4] = {};
    uint8_t LifeNext = 0;
    // Set while the connection counts in its peer host's references (taken once published), and
    // while it counts in the host's UP connections. Both change under HostLock: the state step of
    // any thread and the release of the configuration thread meet there.
    std::mutex HostLock;
    bool HostRefHeld = false;
    bool HostUpCounted = false;
    // Probing, reports and their timers.
    std::atomic<uint8_t> StateFlags{0}; // QN_CONN_SF_*
    // A pending path change (NewPath, the PathChange bit) and the TimeStamp its answer must carry
    // change together under PathLock, and an answer takes the bit only under it: an answer to the
    // change before must not complete the one the configuration just started.
    QN_SPINLOCK_T PathLock;
    std::atomic<uint64_t> ProbeStartTime{0};
    std::atomic<uint32_t> NotifySeq{0};
    std::atomic<uint32_t> OutQueueLen{0};
    uint64_t TxBytesSample = 0; // timer thread only
    QN_TIMER_S StateTimer = {};
    QN_TIMER_S NotifyTimer = {};
    // An active end's: fires when a keep-alive is to be asked again (one-shot, armed at each one
    // it sends).
    QN_TIMER_S KaTimer = {};
    bool StateTimerReady = false;
    bool NotifyTimerReady = false;
    bool KaTimerReady = false;
    // The peer's capabilities as negotiated: IPv6 flows and engine-tunnel recovery.
    std::atomic<bool> V6Cap{true};
    std::atomic<bool> LttRecoverCap{false};
    uint32_t CryptoSuite = 0;
    struct _QN_CONN_CRYPTO *Crypto = nullptr;
    // The record a duplicated pair shares: its transmit packet id and receive filter.
    struct _QN_CONN_DUP *Dup = nullptr;
    std::atomic<uint32_t> PktDrop[QN_CONN_DROP_MAX] = {};
    std::atomic<uint32_t> PmtuIgnoredCnt{0}; // inner senders that kept ignoring the path MTU
    QN_CONN_LTT_MARKS LttMarks = {};

    _QN_CONN()
    {
        QN_SpinlockInit(&SlaLock);
        QN_SpinlockInit(&PathLock);
        QN_CtlSenderStart(&CtlSender);
    }
    ~_QN_CONN()
    {
        QN_SpinlockDestroy(&PathLock);
        QN_SpinlockDestroy(&SlaLock);
    }
    _QN_CONN(const _QN_CONN &) = delete;
    _QN_CONN &operator=(const _QN_CONN &) = delete;
} QN_CONN;

// Keep-alives a connection takes (and answers) per second; the rest are counted and dropped. The
// ceiling bounds what a flood in the peer's name draws toward it, far above what the peer and a
// third party within its rate send, so forged keep-alives cannot silence the peer's.
#define QN_CONN_KA_PER_SEC 2048U

// Takes one keep-alive from this second's budget of the connection; false when it is spent.
bool QN_ConnKeepaliveAdmit(QN_CONN *Conn);
// The stamp of a keep-alive of sequence Seq the active end sends at NowMs, kept until its echo.
uint64_t QN_ConnAskStamp(QN_CONN *Conn, uint8_t Seq, uint32_t NowMs);
// An echo: true with its keep-alive's send time when it carries back the sequence and stamp of a
// kept one, which it answers (once).
bool QN_ConnAskAnswered(QN_CONN *Conn, uint8_t Seq, uint64_t Stamp, uint32_t *SentMs);
// Whether the link the connection hears its peer on now (a passive end's route) is UP.
bool QN_ConnRouteLinkUp(QN_CONN *Conn);
// Whether a packet for the connection may come in over the link: an active end hears its peer on
// the first link of its path, of the path it asked for, or of the route its answers came by; a
// passive end on the link of the route its peer's accepted request came by (and on the one before
// a move, until the peer is heard on the new one).
bool QN_ConnArrivalLinkOk(QN_CONN *Conn, uint32_t LinkId);
// Whether the peer of the link may set or move a passive end's route: the link of its route now,
// a link its configuration names for it, or a link to its peer host; with no link named, any link
// to a point of presence (its relays).
bool QN_ConnRouteLinkOk(const QN_CONN *Conn, uint32_t LinkId);
// Records the links a configuration names for the connection (a passive end's route may come by
// them); ids in the record's order, LinkNum of them.
void QN_ConnPeerLinksSet(QN_CONN *Conn, const int32_t *Path, uint8_t LinkNum);

static inline uint8_t QN_ConnModeOf(const QN_CONN *Conn)
{
    return Conn->ModeState.load(std::memory_order_acquire) & 0x0FU;
}
static inline uint8_t QN_ConnStateOf(const QN_CONN *Conn)
{
    return (Conn->ModeState.load(std::memory_order_acquire) >> 4) & 7U;
}
static inline bool QN_ConnIsMaster(const QN_CONN *Conn)
{
    return (Conn->ModeState.load(std::memory_order_acquire) & 0x80U) != 0;
}
static inline void QN_ConnModeStateSet(QN_CONN *Conn, uint8_t Mode, uint8_t State, bool Master)
{
    Conn->ModeState.store(static_cast<uint8_t>((Mode & 0x0FU) | ((State & 7U) << 4) | (Master ? 0x80U : 0U)),
                          std::memory_order_release);
}

#endif
