// Authenticated control between ends that share keys. Every control message this build sends
// carries a trailer after the message, inside the datagram, where earlier builds read nothing:
//
//   0-1   tag 0x51 0x54
//   2     bits 7-4 the trailer's version (1); bit 0 a MAC is given
//   3     the message's kind (QN_CTL_KIND)
//   4-7   the sender's life: 32 random bits drawn when its link or connection was made
//   8-11  the sender's count of the messages it sent in that life (from 1)
//   12-15 an answer: the count of the request it answers (0 in a request)
//   16-19 an answer: the answering end's cookie; a request: the cookie it carries back (0: none;
//         a link's is the second half of the link's cookie, whose first rides in the control
//         header, so that what a request carries back is 64 bits)
//   20-27 MAC: the first 8 bytes of the suite's HMAC (SHA-1, SHA-256 or SM3), under a key both
//         ends hold, of "QNCT", the kind, the link or connection id, the message as its sender
//         built it (the fields a hop rewrites zeroed: qn_ctl_auth.cpp) and bytes 0-19 above
//
// An answer carries a trailer only when what it answers did, so that it is never larger. A message
// whose MAC is right comes from a holder of the keys; the life and count tell a request from a
// replay of one (QN_CTL_FRESH); an answer is bound to its request by the stamp or count it carries
// back. So between two ends of this build that share keys, a host on the path that reads what
// passes can drop and delay, but nothing it sends is believed.
#ifndef QNCONN_CONN_QN_CTL_AUTH_H
#define QNCONN_CONN_QN_CTL_AUTH_H

#include <stdint.h>

#include <atomic>

#include "tessel/include/qn_inet_addr.h"

struct _QN_CONN_CRYPTO;

#define QN_CTL_TRAILER_LEN 28U
#define QN_CTL_MAC_LEN 8U
#define QN_CTL_F_MAC 0x01U
// An answer to a request its sender answered without taking it (a keep-alive or link request
// believed for nothing): counted at neither end, so the asker takes the request back out of what
// it counts sent, and counts the answer as received nowhere.
#define QN_CTL_F_UNTAKEN 0x02U
#define QN_CTL_F_ALL (QN_CTL_F_MAC | QN_CTL_F_UNTAKEN)
// The longest message a MAC covers: a version-2 header chain (255 words) and more than any
// version-1 message.
#define QN_CTL_MSG_MAX 1020U

typedef enum : uint8_t {
    QN_CTL_LINK_REQUEST = 1,
    QN_CTL_LINK_REPLY = 2,
    QN_CTL_LINK_CHECK = 3, // a dummy request: a challenge or a check of the peer
    QN_CTL_LINK_ECHO = 4,  // a dummy reply
    QN_CTL_KEEPALIVE = 5,
    QN_CTL_KEEPALIVE_ECHO = 6,
    QN_CTL_PROBE_REQUEST = 7,
    QN_CTL_PROBE_REPLY = 8,
    QN_CTL_PATH_REQUEST = 9,
    QN_CTL_PATH_REPLY = 10,
} QN_CTL_KIND;

typedef struct _QN_CTL_TRAILER {
    uint8_t Flags;
    uint8_t Kind;
    uint32_t Life;
    uint32_t Count;
    uint32_t Answers;
    uint32_t Cookie;
    uint8_t Mac[QN_CTL_MAC_LEN];
} QN_CTL_TRAILER;

// Reads the trailer at P when Avail bytes are there and it starts with the tag; false otherwise
// (an earlier build's message, or one a third party cut).
bool QN_CtlTrailerGet(const uint8_t *P, uint32_t Avail, QN_CTL_TRAILER *Out);
// Writes QN_CTL_TRAILER_LEN bytes at P (the MAC as T holds it).
void QN_CtlTrailerPut(uint8_t *P, const QN_CTL_TRAILER *T);
// Whether the trailer gives a MAC.
static inline bool QN_CtlTrailerMacGiven(const QN_CTL_TRAILER *T)
{
    return (T->Flags & QN_CTL_F_MAC) != 0;
}
// Whether the answer says its sender did not take what it answers.
static inline bool QN_CtlTrailerUntaken(const QN_CTL_TRAILER *T)
{
    return (T->Flags & QN_CTL_F_UNTAKEN) != 0;
}

// The message a MAC covers, as its sender built it: a copy of a version-2 header chain (Hdr, the
// tunnel header first, Len bytes) with the tunnel header's hash index, link id and net byte
// zeroed, and a keep-alive's MTU, a probe's or path message's hop index and MTU; of a version-1
// header and message (the 8-byte header first) with the net byte and a path message's hop index
// and path MTU zeroed. (A net's number is each end's own; the MAC names the link or connection by
// the id it is given, without its net byte.) Len is at most QN_CTL_MSG_MAX; returns the length
// written into Out.
uint32_t QN_CtlCanonV2(const uint8_t *Hdr, uint32_t Len, uint8_t *Out);
uint32_t QN_CtlCanonV1(const uint8_t *Hdr, uint32_t Len, uint8_t *Out);

// The MAC of a message (its canonical form Msg of Len bytes) with the trailer T (all but its MAC),
// under the key in slot Slot of an ESP context. False when the slot holds no key. Inside a read
// section (the context belongs to a connection found under it).
bool QN_CtlMacOf(struct _QN_CONN_CRYPTO *Crypto, uint8_t Slot, uint32_t Id, const uint8_t *Msg, uint32_t Len,
                 const QN_CTL_TRAILER *T, uint8_t *Mac);
// Whether Mac is the right MAC under that key (compared in constant time).
bool QN_CtlMacRight(struct _QN_CONN_CRYPTO *Crypto, uint8_t Slot, uint32_t Id, const uint8_t *Msg, uint32_t Len,
                    const QN_CTL_TRAILER *T);
// Whether a slot of an ESP context holds a key, and which slot it works with.
bool QN_CtlSlotHeld(struct _QN_CONN_CRYPTO *Crypto, uint8_t Slot);
uint8_t QN_CtlWorkSlot(const struct _QN_CONN_CRYPTO *Crypto);

// ---- the sender of a link or connection ----

typedef struct _QN_CTL_SENDER {
    std::atomic<uint32_t> Life{0};
    std::atomic<uint32_t> Count{0};
} QN_CTL_SENDER;
// A new life: 32 random bits, never 0, its count from 0.
void QN_CtlSenderStart(QN_CTL_SENDER *S);
// The count of the next message sent (from 1).
uint32_t QN_CtlSenderNext(QN_CTL_SENDER *S);

// ---- the answering end: a request from a replay of one ----

// What an answering end knows of its asker's requests that were believed: the life it takes them
// from, the highest count taken and a window of the 64 below it, and since which cookie epoch that
// life was taken (a request of another life is believed only when it carries a cookie given after
// that, which a replay from before cannot). Its owner's lock guards it.
typedef struct _QN_CTL_FRESH {
    uint32_t Life;
    uint32_t Top;
    uint64_t Seen; // bit i: count Top - i was taken
    uint32_t SinceEpoch;
    uint8_t Taken; // a life was taken
} QN_CTL_FRESH;

typedef enum {
    QN_CTL_FRESH_TAKEN,   // a count not taken before in the life taken: believed
    QN_CTL_FRESH_ADOPTED, // a new life, with a cookie given since the last was taken: believed
    QN_CTL_FRESH_UNBOUND, // a new life without such a cookie: maybe a replay of an older life
    QN_CTL_FRESH_REPLAY,  // a count of the life taken that was taken before, or too old
} QN_CTL_FRESHNESS;

// A request whose MAC is right, of the sender life Life and count Count, carrying a cookie of the
// epoch CookieEpoch (0: none, or not one this end gave). QN_CTL_FRESH_ADOPTED takes the life: the
// caller renews its cookie and passes the new cookie's epoch to QN_CtlFreshSince, so that only a
// cookie given after this can take another life. Every count of that life below the one that took
// it is taken as seen: it went out before the cookie.
QN_CTL_FRESHNESS QN_CtlFreshTake(QN_CTL_FRESH *F, uint32_t Life, uint32_t Count, uint32_t CookieEpoch);
// What QN_CtlFreshTake would answer, taking nothing: a stranger's request is looked at before
// its source is the asker.
QN_CTL_FRESHNESS QN_CtlFreshPeek(const QN_CTL_FRESH *F, uint32_t Life, uint32_t Count, uint32_t CookieEpoch);
void QN_CtlFreshSince(QN_CTL_FRESH *F, uint32_t Epoch);
void QN_CtlFreshReset(QN_CTL_FRESH *F);

// ---- per source allowances ----

// A token bucket per source address and port (WireGuard's rate limiter is the model): what a
// datagram from a source draws is that source's own, so a third party spends only its allowances,
// never a rightful peer's. The table is swept of idle sources as it is used (a source whose bucket
// is full again holds nothing), and a source that finds it full draws on one shared overflow
// bucket: a third party sending from more distinct sources than the table holds, faster than their
// allowances fill again, can spend that one. Its owner's lock guards it.
#define QN_SRC_TABLE_SIZE 1024U
#define QN_SRC_KINDS 2U

typedef struct _QN_SRC_RATE {
    uint32_t PerSec; // tokens a second
    uint32_t Burst;  // tokens a bucket holds
} QN_SRC_RATE;

typedef struct _QN_SRC_ENTRY {
    QN_INET_ADDR Ip;
    uint16_t Port;
    uint8_t Used;
    uint64_t LastMs;
    uint32_t MilliTokens[QN_SRC_KINDS]; // thousandths of a token
} QN_SRC_ENTRY;

typedef struct _QN_SRC_TABLE {
    QN_SRC_ENTRY *Entries; // QN_SRC_TABLE_SIZE, made at the first use
    QN_SRC_ENTRY Overflow;
    uint8_t Key[16];
} QN_SRC_TABLE;

// Takes one token of kind Kind from the source's bucket at NowMs; false when it is empty (or the
// table could not be made).
bool QN_SrcTake(QN_SRC_TABLE *T, const QN_INET_ADDR *Ip, uint16_t Port, unsigned Kind, const QN_SRC_RATE *Rates,
                uint64_t NowMs);
void QN_SrcTableFree(QN_SRC_TABLE *T);

#endif
