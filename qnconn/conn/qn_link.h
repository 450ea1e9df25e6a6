// The link table: up to 64 underlay links per tunnel net, keyed by 24-bit link id, with the
// reference counting that lets packet code hold a link while configuration deletes it, and the
// tunnel port set test packet I/O uses. The tunnel nets that own the tables are in qn_net.h.
#ifndef QN_LINK_H
#define QN_LINK_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "qnconn/conn/qn_asks.h"
#include "qnconn/conn/qn_ctl_auth.h"
#include "qnconn/conn/qn_link_keys.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_ERR_NOLOCALIP (-11000)
#define QN_ERR_NOPEERIP (-11001)
#define QN_ERR_NONET (-11002)
#define QN_ERR_NETEXIST (-11003)
#define QN_ERR_NOLINK (-11005)
#define QN_ERR_LINK_ADD_FAILED_NOMEM (-11007)
#define QN_ERR_LOCAL_PORT_ADD_FAILED (-11008)
#define QN_ERR_LINK_LIMIT_EXCEEDED (-11012)
// A peer change refused: the link's peer holds it.
#define QN_ERR_LINK_PEER_HELD (-11013)

#define QN_LINK_MAX 64U
#define QN_LINK_HASH_SIZE 1024U
#define QN_LINK_ID_MAX 0xFFFFFFU

typedef enum _QN_LINK_MODE {
    QN_LINK_MODE_UDP = 0,
    QN_LINK_MODE_RAW = 1,
} QN_LINK_MODE;

typedef enum _QN_LINK_TYPE {
    QN_LINK_TYPE_P2P = 0,
    QN_LINK_TYPE_C2P = 1,
    QN_LINK_TYPE_C2C = 2,
} QN_LINK_TYPE;

typedef enum _QN_LINK_STATE {
    QN_LINK_STATE_INIT = 0,
    QN_LINK_STATE_DOWN = 1,
    QN_LINK_STATE_UP = 2,
} QN_LINK_STATE;

// First flag byte.
#define QN_LINK_F1_TYPE_MASK 0x03U
#define QN_LINK_F1_STATE_SHIFT 2
#define QN_LINK_F1_STATE_MASK 0x0CU
#define QN_LINK_F1_ROLE 0x10U
#define QN_LINK_F1_SIMU 0x40U
// Second flag byte.
#define QN_LINK_F2_DELETED 0x01U
#define QN_LINK_F2_REHASH_PENDING 0x02U
#define QN_LINK_F2_PERSISTENT 0x04U
#define QN_LINK_F2_IPV6 0x08U
#define QN_LINK_F2_RENOTIFY_PENDING 0x10U
#define QN_LINK_F2_LEASED 0x20U

typedef struct _QN_LINK_STATS {
    std::atomic<uint32_t> SendPkts;
    std::atomic<uint32_t> RecvPkts;
    std::atomic<uint32_t> SendCtrls;
    std::atomic<uint32_t> RecvCtrls;
    std::atomic<uint64_t> SendBytes;
    std::atomic<uint64_t> RecvBytes;
} QN_LINK_STATS;

// A ceiling of answers a second (the second of its count, by the tick and the 32-bit count of
// seconds, and the count).
typedef struct _QN_LINK_BUDGET {
    uint8_t Tick;
    uint16_t Count;
    uint32_t Second;
} QN_LINK_BUDGET;
// The answers a link gives a second, each budget spent only by what shows it (qn_link_peer.h): a
// responder's to its peer's requests believed by their MAC, to those carrying its cookie, to those
// whose MAC is right but of a life not taken yet (the peer started anew), and to the others (an
// earlier build's, or forged in the peer's name); its challenges to strangers' requests whose MAC
// is right (a moved or restarted peer of this build); an initiator's to its responder's dummy
// requests that carry back the stamp of a request it awaits.
#define QN_LINK_BUDGET_MAC 0
#define QN_LINK_BUDGET_COOKIE 1
#define QN_LINK_BUDGET_PLAIN 2
#define QN_LINK_BUDGET_NEW_LIFE 3
#define QN_LINK_BUDGET_KEYED_CHALLENGE 4
#define QN_LINK_BUDGET_BOUND 5
#define QN_LINK_BUDGETS 6
// Challenges a responder sent from the keyed budget, whose first echo has its proof checked
// whatever its source's allowance holds.
#define QN_LINK_BOUND_CHALLENGES 16
// Lives of the requests with a right MAC a responder saw (its peer's and strangers'), each with its
// highest count: a copy kept from before is not what the site sends now.
#define QN_LINK_LIVES 16

// An initiator's requests of sequence 0 (periodic and asked again) awaiting their reply. A reply
// counts while it comes within the longest round trip the time-out T allows (under T): within T
// leave at most T / I + 1 periodic requests (129 at an interval I of 1 s and T = 128 s), and
// asks again come only while fewer than QN_LINK_AWAITED await since the newest reply, at most
// QN_LINK_REASKS between two periodic ones, so a path whose round trip spans five intervals or
// more draws none and a shorter one has at most 5 x 4 = 20 awaiting: 149 at the most. (A
// re-measurement's requests, of sequences 1 to 5, keep their own 16 places: a burst of them must
// never push out a periodic request whose reply is on its way.)
#define QN_LINK_REQS 160U
typedef struct _QN_LINK_REQ {
    uint64_t Stamp;
    uint64_t AtMs;   // its send time on the connection clock (the schedule's)
    uint32_t SentMs; // its send time as the latency reads it
    uint8_t Tick;    // the second it left
    uint8_t Live;    // its reply is still to come
    uint8_t Checks;  // answers carrying its stamp whose MAC was checked beyond the allowance
} QN_LINK_REQ;

// A responder's checks of its peer awaiting their echo. An echo counts while it comes within the
// time-out and a second (129 s at the most): in that time the second's rules send at most one a
// second, and one more in the second a loss marker comes (whose check then waits for its echo two
// seconds at least): 194; asks again at most 20 more awaiting at once, as an initiator's.
#define QN_LINK_CHECKS 256U
typedef struct _QN_LINK_CHK {
    uint64_t Nonce;
    uint64_t AtMs; // its send time on the connection clock
    uint8_t Bits;  // counted as sent, its echo taken, its proof checked beyond the allowance
} QN_LINK_CHK;

// One asker's schedule (qn_link_peer.h): an initiator's of its requests, a responder's of its
// checks. Under the link lock.
typedef struct _QN_LINK_SCHED {
    uint64_t EchoedMs; // the send time of the newest whose answer was believed (0: none)
    uint64_t AskedMs;  // the last one's (0: none)
    uint32_t RttMs;    // the round trip its answers measured, smoothed (0: none yet)
    uint32_t VarMs;    // its mean deviation
    uint8_t Reasks;    // asked again since the last regular one
} QN_LINK_SCHED;

struct _QN_LINK;
// The deferred re-hash of a link: the RCU head first, so the callback finds its link.
typedef struct _QN_LINK_REHASH {
    QN_RCU_HEAD Head;
    struct _QN_LINK *Link;
} QN_LINK_REHASH;

// The flag bytes and ticks are read by the packet, timer and IMC threads without the link lock:
// they are atomics; the other fields change under Lock.
typedef struct _QN_LINK {
    uint32_t IdWord; // net id in bits 0-7, link id in bits 8-31
    uint32_t Mode;
    std::atomic<uint8_t> Flags1;
    std::atomic<uint8_t> Flags2;
    std::atomic<uint16_t> Mtu; // the transmit recomputes it from the path MTU
    uint8_t ProtoVersion;
    uint32_t PeerCustomerId;
    uint32_t PeerSiteId;
    QN_INET_ADDR PeerIp;
    uint32_t LocalVpnId;
    uint32_t PeerVpnId;
    uint16_t LocalSitePort;
    uint16_t PeerSitePort;
    uint8_t StreamId;
    uint8_t WanId;
    uint8_t PeerSiteIpId;
    uint8_t Thresh;
    uint8_t KeepaliveInterval;
    uint8_t KeepaliveTimeout;
    std::atomic<uint8_t> LastReplyRxTicks;
    std::atomic<uint8_t> LastRequestTxTicks;
    std::atomic<uint8_t> RenotifyInterval;
    std::atomic<uint8_t> LastNotifyTicks;
    std::atomic<uint32_t> LastNotifyValue;
    std::atomic<struct _QN_LINK *> Next;     // the table's list of all links, newest first
    std::atomic<struct _QN_LINK *> HashNext; // the chain of its peer address's 4-tuple bucket
    QN_LINK_REHASH Rehash;                   // the deferred re-hash after a peer change
    // Kept out of the hash because another link held its 4-tuple: it enters when the tuple is
    // free again. Under the table lock.
    bool KeptOut;
    // Measurement block, written by the link-control receive handlers.
    uint32_t PeerSendBase;
    uint32_t RecvBase;
    uint16_t RcvLossRate;
    uint16_t Latency;
    uint16_t ReportedLatency;
    uint16_t Jitter;
    uint16_t SndLossRate;
    uint16_t RealTimeRcvLossRate;
    uint16_t RealTimeSndLossRate;
    uint16_t RealTimeLatency;
    uint16_t RealTimeJitter;
    uint8_t MeasureBaseSet;
    // The configured peer: for a responder the address the host tables hold for its peer site
    // (zero when they hold none) and the configured port. Its filter entry stays while the link
    // exists. Under the table lock.
    QN_INET_ADDR ConfIp;
    uint16_t ConfPort;
    // Who the peer is, and what this end learnt of it (qn_link_peer.cpp; under Lock).
    // A responder's peer S: it proved a key of the link (PeerProven), it gives a MAC (PeerMacs),
    // and it carries back this end's cookie (PeerCarries): each learnt once and kept while this
    // end holds a key of the link to check it with (PeerCarries while the peer stays the same
    // source), so that nothing a third party sends, and no silence, undoes it. ProvePick: the
    // proof candidate that proved last. S was heard (a request believed, or the echo of its check)
    // in the second HeardTick; it echoed its check (it receives there) in the second EchoTick; a
    // loss marker waits for its check since MarkerTick; it was last checked in the second
    // CheckTick (any check, asked again too, in LastCheckTick), its checks awaiting their echo kept
    // in Checks, and an unproven S is asked for the candidate CheckPick next. S was believed while
    // it no longer received (its last echo older than the time-out: Lapsed), which takes the link
    // DOWN at its next second (Deaf).
    // An initiator: its responder gives a MAC (PeerMacs), and PeerCookie (with PeerCookieHi, its
    // trailer's half) is the responder's cookie of the last reply it believed, which its requests
    // carry back.
    // PeerTrailed: S sent this build's trailer (an earlier build never does). An initiator's
    // PeerBinds: its responder binds its challenges to the stamp of the request they answer, under
    // its MAC (shown by a right MAC over this build's link flag): from then on a dummy request gets
    // a proof only when its MAC is right and it carries a stamp this end awaits or the responder's
    // cookie.
    uint8_t PeerBinds;
    uint8_t PeerProven;
    uint8_t PeerMacs;
    uint8_t PeerCarries;
    // The cookie of this end's that the peer last carried back whole and good (its requests carry
    // the one it holds, believed or not): this end's checks carry it (0: none).
    uint32_t PeerCarried;
    uint8_t PeerTrailed;
    uint8_t ProvePick;
    // The key the peer last proved with went at this end while others remain (ReproveTick): the
    // peer keeps what it showed for the time-out and a second while its checks ask for its other
    // candidates, and a right proof or MAC with one of them ends it.
    uint8_t Reprove;
    uint8_t ReproveTick;
    uint8_t Heard;
    uint8_t HeardTick;
    uint8_t Echoed;
    uint8_t EchoTick;
    uint8_t Marker;
    uint8_t MarkerTick;
    uint8_t Checked;
    uint8_t CheckTick;
    uint8_t CheckPick;
    uint8_t LastCheckTick;
    uint8_t LastCheckSet;
    uint64_t MarkerAtMs; // when the loss marker that waits came (the connection clock)
    uint8_t Lapsed;
    uint8_t Deaf;
    QN_LINK_CHK Checks[QN_LINK_CHECKS];
    uint16_t CheckNext;
    QN_LINK_SCHED CheckSched;
    // The grain of the time-out's check, which runs once a second: 0x100 with the tick of this
    // link's last second (Visit), and with the tick of its last hearing when that came after the
    // second's check of its tick (HeardLate): the next second's check is the first to read it,
    // and the time-out counts from there.
    uint16_t Visit;
    uint16_t HeardLate;
    uint32_t PeerCookie;
    uint32_t PeerCookieHi;
    uint32_t PeerCookiePrev; // and the cookie before, which the responder's checks may still carry
    uint32_t PeerCookieHiPrev;
    // The key this end MACs its messages with (MacKeySet): a responder's, the key that made the
    // last right proof; an initiator's, the key its responder's last believed reply was made with.
    QN_LINK_KEY_REF MacKey;
    uint8_t MacKeySet;
    // The link's keys here (qn_link_keys.h), looked up at most once a second (in the second
    // KeysTick of the 32-bit count KeysSecond; KeysKnown 0 until the first look).
    QN_LINK_KEY_REF Keys[QN_LINK_KEYS_MAX];
    uint8_t KeyCount;
    uint8_t KeysTick;
    uint8_t KeysKnown;
    uint32_t KeysSecond;
    // A responder's allowances: each source's own for challenges and proof checks (qn_ctl_auth.h),
    // and its peer's requests answered this second: those believed by their MAC, those carrying
    // the cookie, and the rest (QN_LINK_BUDGET_*), so that what a flood in the peer's name spends is
    // never what the peer's own requests need.
    QN_SRC_TABLE Sources;
    QN_LINK_BUDGET Budget[QN_LINK_BUDGETS];
    uint32_t ClockSecs;
    uint8_t ClockTick;
    uint64_t ClockAcc;
    // The sender of this end's messages (its life and count), the freshness of the peer's
    // requests a responder believed, and a responder's cookie.
    QN_CTL_SENDER Sender;
    QN_CTL_FRESH Fresh;
    QN_ASK_COOKIE Cookie;
    // An initiator's requests awaiting their reply (qn_link_peer.cpp; under Lock): a reply is
    // believed only when it carries back the sequence and the random stamp of one of them. Those
    // of sequence 0 in Reqs with their schedule, a re-measurement's in Asks.
    QN_LINK_REQ Reqs[QN_LINK_REQS];
    uint16_t ReqNext;
    QN_LINK_SCHED ReqSched;
    QN_ASK_RING Asks;
    // Of each request kept in Asks: the answers carrying its stamp whose MAC was checked beyond
    // the source's allowance (what only the responder can name, a few times each).
    uint8_t AskChecks[QN_ASKS];
    // An initiator's loss sample, taken once no older request that may still be answered awaits
    // its reply: the highest count of its responder's sent datagrams since the last sample (of the
    // life HighLife, HighSet), with the loss that reply reported, and the send time of the newest
    // request answered since (LossFromMs: the last sample's).
    uint32_t HighSent;
    uint32_t HighLife;
    uint16_t HighCurLoss;
    uint16_t HighSmoothLoss;
    uint8_t HighSet;
    uint64_t HighAtMs;
    uint64_t LossFromMs;
    // The life of the peer's count the receive loss's baseline was taken in (0: none known).
    uint32_t BaseLife;
    // The next candidate key for an initiator's requests' MAC, or a responder's checks', while the
    // key its peer showed is gone here (Reprove): each asks with the next.
    uint8_t AskPick;
    // A responder's challenges sent from the keyed budget (nonces), and which of them had their
    // first echo checked already.
    uint64_t BoundNonce[QN_LINK_BOUND_CHALLENGES];
    uint16_t BoundUsed;
    uint8_t BoundNext;
    // Of the last QN_LINK_LIVES lives whose requests had a right MAC here (0: none), the highest
    // count seen: only a request above it draws on the budgets only key holders spend.
    uint32_t LifeSeen[QN_LINK_LIVES];
    uint32_t LifeTop[QN_LINK_LIVES];
    uint8_t LifeNext;
    QN_LINK_STATS Stats;
    std::atomic<uint32_t> RefCount;
    std::mutex Lock;
} QN_LINK;

static inline uint32_t QN_LinkIdOf(const QN_LINK *Link)
{
    return Link->IdWord >> 8;
}
static inline uint8_t QN_LinkNetIdOf(const QN_LINK *Link)
{
    return static_cast<uint8_t>(Link->IdWord & 0xFFU);
}
static inline uint8_t QN_LinkStateOf(const QN_LINK *Link)
{
    return static_cast<uint8_t>((Link->Flags1.load(std::memory_order_acquire) & QN_LINK_F1_STATE_MASK) >>
                                QN_LINK_F1_STATE_SHIFT);
}
static inline void QN_LinkStateSet(QN_LINK *Link, uint8_t State)
{
    uint8_t f = Link->Flags1.load();
    while (!Link->Flags1.compare_exchange_weak(
        f, static_cast<uint8_t>((f & ~QN_LINK_F1_STATE_MASK) | (State << QN_LINK_F1_STATE_SHIFT)))) {
    }
}
static inline bool QN_LinkIsResponder(const QN_LINK *Link)
{
    return (Link->Flags1.load(std::memory_order_acquire) & QN_LINK_F1_ROLE) != 0;
}

struct _QN_LINK_BLOCK;

typedef struct _QN_LINK_TBL {
    uint8_t Initialised;
    uint8_t NetId;
    std::atomic<uint32_t> LinkCount;
    std::atomic<struct _QN_LINK_BLOCK *> *Directory; // 65,536 entries by link id >> 8
    void *PopTbl;
    std::atomic<QN_LINK *> LinkList;
    std::atomic<QN_LINK *> *HashTbl; // QN_LINK_HASH_SIZE chains by peer address
    std::mutex *Lock;
} QN_LINK_TBL;

// What a dump receives of one link.
typedef struct _QN_LINK_INFO {
    QN_INET_ADDR LocalIp;
    QN_INET_ADDR PeerIp;
    uint8_t LastReplyRxTicks;
    uint8_t LastRequestTxTicks;
    uint16_t Mtu;
    uint32_t State;
    QN_CONF_LINK LinkConf;
    QN_STATS_LINK LinkStats;
} QN_LINK_INFO;

typedef struct _QN_LINK_INFO_NODE {
    struct _QN_LINK_INFO_NODE *Next;
    QN_LINK_INFO Info;
} QN_LINK_INFO_NODE;

typedef struct _QN_LINK_INFO_LIST {
    QN_LINK_INFO_NODE *First;
} QN_LINK_INFO_LIST;

// Id of the tunnel port set "QNCon_PortSet"; -1 while absent.
extern std::atomic<int32_t> g_PortSetId;

int QN_LinkTblInit(uint8_t NetId, void *PopTbl, QN_LINK_TBL *Tbl);
int QN_LinkTblRelease(QN_LINK_TBL *Tbl);
// Ack: byte 0 of an acknowledgement (IsUpdate, OldPersistent, NewPersistent) or null.
int QN_LinkAdd(uint8_t NetId, const QN_CONF_LINK *Conf, uint8_t *Ack);
int QN_LinkDel(uint8_t NetId, uint32_t LinkId, uint8_t *Ack);
QN_LINK *QN_LinkGet(uint8_t NetId, uint32_t LinkId);
void QN_LinkPut(QN_LINK *Link);
bool QN_LinkIsRawMode(uint8_t NetId, uint32_t LinkId);
int QN_LinkGetLocalVpnId(uint8_t NetId, uint32_t LinkId, uint32_t *VpnId);
// Port in host order.
int QN_LinkUpdatePeerInfo(QN_LINK *Link, const QN_INET_ADDR *PeerIp, uint16_t PeerPort);
void QN_LinkInfoCopy(QN_LINK *Link, QN_LINK_INFO *Info);
// Null when the head cannot be allocated; *Count negated when a node could not be.
QN_LINK_INFO_LIST *QN_LinkTblDup(QN_LINK_TBL *Tbl, int32_t *Count);
void QN_LinkTblDupFree(QN_LINK_INFO_LIST *List);
uint32_t QN_LinkGetSpec(void);
// The link's outer addresses and ports (host order): 0, QN_ERR_NONET, the host table's code, or
// QN_ERR_NOLOCALIP with the other outputs filled.
int QN_LinkFourTupleGet(QN_LINK *Link, QN_INET_ADDR *LocalIp, uint16_t *LocalPort, QN_INET_ADDR *PeerIp,
                        uint16_t *PeerPort);
// The link whose outer 4-tuple this is, with a reference taken; null when none. Ports in host
// order. A link enters its bucket one grace period after its peer address is set.
QN_LINK *QN_LinkGetBy4Tuple(uint8_t NetId, const QN_INET_ADDR *LocalIp, const QN_INET_ADDR *PeerIp, uint16_t LocalPort,
                            uint16_t PeerPort);
// The same, when the packet names the link it came over (a path message's hop, the label-switch
// entry of its connection): that link when its 4-tuple is this one. Two links of one site may
// share a 4-tuple (one address and port at both ends), and the hash holds only the first.
QN_LINK *QN_LinkGetBy4TupleFor(uint8_t NetId, const QN_INET_ADDR *LocalIp, const QN_INET_ADDR *PeerIp,
                               uint16_t LocalPort, uint16_t PeerPort, uint32_t LinkId);
// The bucket of a peer address.
uint32_t QN_LinkHashIdx(const QN_INET_ADDR *PeerIp);
// The stream operations a host may register with the link table (the first three of the
// datapath start record's four): an operation this table does not use, the stream-close callback
// called with a deleted link's stream id, and the stream query the capture's info record asks.
// Null members (or a null table) register nothing; no host of this program registers any.
typedef struct _QN_LINK_STREAM_OPS {
    void (*Op)(void);
    void (*Close)(uint8_t StreamId);
    int (*Query)(uint8_t StreamId, uint32_t *A, uint16_t *B, uint32_t *C2, uint16_t *D, uint8_t *E);
} QN_LINK_STREAM_OPS;
void QN_LinkStreamFuncRegister(const QN_LINK_STREAM_OPS *Ops);

// Sends Pkt on the link, with the outer IP and UDP headers in mode QN_LINK_MODE_UDP; always takes
// the packet over. 0 or a negative code.
struct _QN_OPAQUE_PACKET;
int QN_LinkXmitSkb(struct _QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, uint8_t EncapMode);
// The same in mode QN_LINK_MODE_UDP, left out of the link's sent count: what the peer never counts
// as received (an answer to a message its role does not send).
int QN_LinkXmitSkbUncounted(struct _QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl);
// The same in mode QN_LINK_MODE_UDP toward another address and port (host order) than the peer's.
int QN_LinkXmitSkbTo(struct _QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, const QN_INET_ADDR *To,
                     uint16_t ToPort);

// Who speaks for a link: qnconn/conn/qn_link_peer.h.
// A new peer address or port, with the proof of a key of the link (Key, which its candidate Pick
// named; Macs: its MAC was right too) or without it (the proof state of the link follows); the new
// peer is heard and receives. With StillOpen, the change is made only when it answers true for the
// new address under the table and link locks. 0, QN_ERR_NONET, or QN_ERR_LINK_PEER_HELD when
// StillOpen refused.
int QN_LinkChangePeer(QN_LINK *Link, const QN_INET_ADDR *PeerIp, uint16_t PeerPort, bool Proven,
                      bool (*StillOpen)(const QN_LINK *, const QN_INET_ADDR *) = nullptr,
                      const QN_LINK_KEY_REF *Key = nullptr, uint8_t Pick = 0, bool Macs = false);

#endif
