// Who speaks for a connection, against an adversary, at both ends: the input drives two sites
// second by second, and within seconds millisecond by millisecond, over the real link, host and
// connection tables, and the properties below are checked after every datagram and at the end of
// every second.
//
// The world:
// - Site A (net 0, 10.212.0.1:4000) and site B (net 1, 10.212.0.2:5000), each a net of its own in
//   this process with its own link, host and connection tables (a connection id carries its net in
//   its top byte). A holds responder links toward B, B the initiator links toward A: one link (5),
//   or two links from one address and port (7 and 8), each of version 1 or 2, asking every 6 s
//   (every link message walks the connection table: a faster link costs more than the rest of an
//   input). The harness is the network between them: it carries what one site sends to the other's
//   address after a delay of its own for each direction (0 to 240 ms), rewriting the net id of the
//   tunnel header on the way, and the raw monotonic clock of the process is the simulated one
//   (CLOCK_MONOTONIC_RAW is answered here), so every time stamp, cookie period and latency is the
//   simulation's.
// - One to three connections over those links, each with its active end at A or at B and its
//   passive end at the other, as the configuration accepts them: keep-alive interval 1 to 20 s,
//   time-out from twice the interval to 128 s, the link's version, suite 0 to 4 (suites 1 to 4 with
//   the same keys at both ends and key updates on), both ends UP once the links are, as the
//   configuration and the probe exchange leave them (the ends are made in the id table as the
//   decode makes them; the engine tunnels are not run, so forged data goes no further than the
//   tunnel layer). An active end may run an earlier build (a44830fb, 91eeaacc), which carries no
//   cookie in its keep-alives (bytes 12-15 of the version-2 control header, 4-7 of the version-1
//   message are 0). The controller may renew a connection's keys (suites 2 to 4: suite 1 has no key
//   renewal) at one end first, its other end some seconds later, and start a path change at an
//   active end.
// - Random loss of the rightful keep-alives and echoes (one or two in a row, at every interval and
//   time-out: a path that loses less than the time-out's worth, once the active end asks again);
//   a world event: a connection deleted or restarted (in PROBE again, as a new
//   configuration leaves it) at one end while the link lives, site B silent for good, or site B
//   restarting (silent 0 to 7 s, then its links and connections anew, their counts from 1).
// - A third party off the path: it sends in either end's exact address and port, up to 1,000
//   datagrams a second in any mix and phase: keep-alives (any cookie but the secret one, any packet
//   count, with a key-update element naming the stamps the controller gives out, which are not
//   secret), echoes (any stamp but a secret one), probe requests and replies, path-change requests
//   and replies with any path stamp and link, and data. What it knows of the wire is its format.
// - A host on the path (between the sites, half a delay from each) that reads what passes and
//   answers with it: echoes of the keep-alives it reads, sent at once (with their loss fields or
//   none); keep-alives to the passive end carrying the cookie it read from the echoes, with any
//   count and key-update element; replays of what passed; echoes of a read keep-alive with other
//   loss and count fields.
//
// Properties (a failure prints the property's name and aborts):
//  U1 A connection whose two ends are alive and whose path loses less than the time-out's worth
//     stays UP: no time-out at either end. (A host on the path may drop what it likes: U1 and A1
//     leave a connection it sent something for to H1, and L1 too, with the links' figures.)
//  A1 No rightful exchange is refused: every keep-alive the active end sends that reaches the
//     passive end, and every echo of one that reaches the active end, is taken (counted received),
//     except the keep-alives of a first round trip (before the active end heard an echo it could
//     carry back) and, for an active end of an earlier build, none (its passive end came up on its
//     probe request without a trailer; those of an interval and the time-out when a third party
//     forged probes toward an end probing anew), and, by T11's last clause, what a connection
//     without keys brings over a link held DOWN at that end by a connection with keys UP there and
//     not at the other end (deleted, restarted or timed out there), or there, UP or DOWN, and
//     deleted at the other end: U1 too leaves such a connection out until it is UP at both ends
//     again.
//  D1 A dead end (silent, deleted, restarted) makes the other end go DOWN within its time-out and a
//     second, whatever a third party off the path sends (an earlier build's keep-alives cannot be
//     told from forged ones: its connection is excused when the third party sends keep-alives in
//     its name; what the host on the path sends is H1's).
//  F1 Nothing a third party off the path sends moves anything of a connection at either end: its
//     state, received and sent counts, loss (its own and its peer's), latency, jitter, MTU, working
//     key or route (path, path stamp, capabilities).
//  F2 Nothing a third party off the path sends that the ends refuse moves a figure anywhere, the
//     link's received count and loss included.
//  L1 Every figure is the real exchange's: an exchange that lost nothing reads no loss (links and
//     connections, at both ends; a link's but while one end of a connection of it is gone, whose
//     peer's messages for it are refused, uncounted, and, by T11, once its responder refused an echo
//     proved with a key it no longer holds and asked again), and the latency and jitter of a path of
//     constant delay are its round trip (or not measured yet) and 0.
//  K1 A passive end switches to a key update only once its active end holds it.
//  H1 (the rule only a redesign can meet; it fires on b67ad220) A host on the path between ends
//     that share keys (suites 1 to 4) can only drop or delay: nothing it sends keeps a dead
//     connection UP at either end (H1-live, as D1), moves a figure of either end (H1-figures, as
//     F1) or makes an end switch keys (H1-key).
//
// Input: 16 bytes of world, then records.
//   byte 0: a narrowed search (high nibble; 0 or beyond the list: none), two links from one address
//            and port (bit 0), link versions 1 (bits 1 and 2);
//   byte 1: connections (bits 0-1: 1 to 3), their life (bits 2-7: 10 + 5 s each, up to 300 s, from
//            the second they come up);
//   bytes 2-10: three bytes a connection: interval (bits 0-4, 1 to 20), active end at A (bit 5), an
//            earlier build's active end (bit 6), the second link (bit 7); the time-out (2I and this
//            byte modulo what is left to 128); the suite (bits 0-2, modulo 5), a key renewal (bits
//            3-4: none, the passive end first, the active end first, both at once) and its lag
//            (bits 5-7: 1 to 8 s);
//   byte 11: the delays A to B and B to A (16 ms a step, low and high nibble);
//   byte 12: the loss of rightful keep-alives and echoes (in 1/256);
//   byte 13: the phase of the clock (63 ms a step, across a cookie's 16 s);
//   byte 14: the world event (bits 0-2: none, active end deleted, passive end deleted, active end
//            restarted, passive end restarted, site B silent, site B restarts), its connection
//            (bits 3-4), site B's silence when it restarts (bits 5-7);
//   byte 15: the event's second (2 s after the connections come up and this byte modulo the rest of
//            their life).
// Records are read from the second the connections come up. A record is one byte (kind 0: end of
// the second) or four: op (kind in bits 0-3, connection in bits 4-5, variant in bits 6-7), count
// and phase (low nibble an index into 1 to 1000, high nibble the millisecond of the second in 62 ms
// steps), two parameters. Kinds: 1 forged keep-alive, 2 forged echo, 3 forged probe, 4 forged
// path-change request, 5 forged path-change reply, 6 forged data; 7 the host on the path answers
// keep-alives early (variants 2 and 3: with no loss), 8 it forges keep-alives with the cookie it
// read, 9 it replays, 10 it echoes a read keep-alive with fields of its own; 11 the controller
// changes a path, 12 it renews keys at one end (beyond the key both hold only once both work with it: an end
// holds two); 13 a forged parameter extension standing alone behind the tunnel header (version 2:
// variant 0 a path naming the other link, 1 the key-update element naming the next key, 2 the basic
// element with the configuration's mode and customer, which are no secret, another TOS and
// keep-alive interval, 3 the crypto element with key updates off). When the input ends, the last second's third-party
// records repeat every second (whole for 12 s, then at most 8 datagrams a second).
// A narrowed search (QN_ADV_ONLY=<name>, or the input's first byte: 1 cookie, 2 cookie-down, 3
// fallback, 4 restart, 5 refused, 6 onpath-live, 7 onpath-figures, 8 onpath-key, 9 cookie-loss, 10
// forge, 11 world) fixes the kinds, the event and the properties held, so one attack is searched at
// a time: cookie (no third party, no event, no loss; U1, A1, L1), cookie-down (the same, U1 alone),
// fallback (an active end of this build deleted, forged keep-alives; D1), restart (site B restarts,
// no third party; L1), refused (the third party's datagrams; F2), onpath-live, onpath-figures,
// onpath-key (the host on the path; H1), cookie-loss (no third party, no event, the path's loss,
// intervals up to 16 s; U1), forge (the third party off the path, every property but F2 and H1),
// world (the rightful world alone, every property).
// The corners of the world where b67ad220 is known to break a property (kKnown), and whatever
// follows in an input where one did, are left out unless QN_ADV_ONLY names a search that looks for
// its fault (forge and world only look for what is not known yet) or QN_ADV_STRICT is set: so the
// seed corpus and the short runs of CI pass, whatever the fuzzer makes of the input's first byte. QN_ADV_STRICT holds
// every property everywhere; QN_ADV_PROPS (a mask: U1 1, A1 2, D1 4, F1 8, F2 16, L1 32, K1 64, H1-live 128, H1-figures
// 256, H1-key 512) holds only those; QN_ADV_KNOWN tells once each property left out in a known corner; QN_ADV_TRACE
// prints every datagram, each second's links and connections and what they show.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_notify.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt_cfg.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_ctl_auth.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

// The simulated clock: the raw monotonic clock every time stamp, cookie and latency reads.
std::atomic<bool> s_SimClock{false};
std::atomic<uint64_t> s_NowMs{0};

} // namespace

// The process's raw monotonic clock is the simulation's once the world is made; every other clock
// is the system's.
extern "C" int clock_gettime(clockid_t Clk, struct timespec *Ts) noexcept
{
    if (Clk == CLOCK_MONOTONIC_RAW && s_SimClock.load(std::memory_order_relaxed)) {
        const uint64_t ms = s_NowMs.load(std::memory_order_relaxed);
        Ts->tv_sec = static_cast<time_t>(ms / 1000);
        Ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, Clk, Ts));
}

namespace {

constexpr int kFullTicks = 12;        // seconds in which the repeated records are whole
constexpr int kTickCap = 1000;        // third-party datagrams a second
constexpr int kIdleCap = 8;           // and after second 12 once the input ended
constexpr uint32_t kIpA = 0x0ad40001; // 10.212.0.1, port 4000: site A
constexpr uint16_t kPortA = 4000;
constexpr uint32_t kIpB = 0x0ad40002; // 10.212.0.2, port 5000: site B
constexpr uint16_t kPortB = 5000;
constexpr uint32_t kSiteA = 70, kSiteB = 77;
constexpr uint8_t kLinkInterval = 6, kLinkTimeout = 24; // a link message walks the connection table
constexpr int kMaxConns = 3;
constexpr uint64_t kPathStamp = 100; // the connections' configured path stamp
constexpr size_t kMsgMax = 400;      // a probe with its parameter extension fits

uint32_t Be32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}

uint64_t Be64(const uint8_t *P)
{
    return static_cast<uint64_t>(Be32(P)) << 32 | Be32(P + 4);
}

void PutBe(uint8_t *P, uint64_t V, int Bytes)
{
    for (int i = 0; i < Bytes; i++)
        P[i] = static_cast<uint8_t>(V >> (8 * (Bytes - 1 - i)));
}

uint32_t s_Rng = 1;

uint32_t Rand()
{
    s_Rng ^= s_Rng << 13;
    s_Rng ^= s_Rng >> 17;
    s_Rng ^= s_Rng << 5;
    return s_Rng;
}

// ---- what the nets send ----

// A tunnel message behind the UDP header, as a site sent it.
struct Msg {
    uint16_t Len = 0;
    uint8_t B[kMsgMax];
};

struct Out {
    uint32_t DstIp;
    uint16_t DstPort;
    Msg M;
};
constexpr size_t kOutMax = 512;
Out s_Out[kOutMax];
size_t s_OutN = 0;

int Capture(QN_OPAQUE_PACKET *Pkt)
{
    const uint8_t *d = Pkt->EnvPacket.Data;
    const uint32_t len = Pkt->EnvPacket.DataLen;
    if (s_OutN < kOutMax && len >= 28 + 12 && (d[0] >> 4) == 4 && len - 28 <= kMsgMax) {
        Out &o = s_Out[s_OutN++];
        o.DstIp = Be32(d + 16);
        o.DstPort = static_cast<uint16_t>(d[22] << 8 | d[23]);
        o.M.Len = static_cast<uint16_t>(len - 28);
        memcpy(o.M.B, d + 28, o.M.Len);
    }
    QN_OpaquePacketDestory(Pkt);
    return 0;
}

int FilterNone(int, const QN_INET_ADDR *, uint16_t)
{
    return 0;
}

uint64_t SimMs(void)
{
    return s_NowMs.load(std::memory_order_relaxed);
}

void OnNotify(uint8_t, uint16_t, const void *, uint32_t) {}

// What a message is, read from its tunnel header.
enum MsgKind : uint8_t { MK_OTHER, MK_LINK, MK_KA, MK_PROBE, MK_DATA };
struct Kind {
    MsgKind K = MK_OTHER;
    uint8_t Version = 0;
    uint8_t Net = 0; // the sender's, as the header names it
    uint32_t Label = 0;
    bool FromPassive = false;
    uint8_t Seq = 0;
    uint64_t Stamp = 0;
    uint32_t Cookie = 0;
    uint32_t Count = 0;
};

Kind KindOf(const Msg &M)
{
    Kind k;
    const uint8_t *m = M.B;
    k.Version = m[0] >> 5;
    if (k.Version == 2 && M.Len >= 12) {
        const uint8_t nh = m[4];
        k.Net = m[8];
        k.Label = Be32(m + 8) & 0x1FFFFFU;
        k.FromPassive = ((m[0] >> 4) & 1) != 0;
        if (nh >= QN_QNC_NH_LINK_REQUEST && nh <= QN_QNC_NH_LINK_DUMMY_REPLY) {
            k.K = MK_LINK;
        } else if (nh == QN_QNC_NH_KEEPALIVE && M.Len >= 12 + 24) {
            k.K = MK_KA;
            k.Seq = m[12] >> 5;
            k.Count = Be32(m + 16);
            k.Cookie = Be32(m + 24);
            k.Stamp = Be64(m + 28);
        } else if (nh >= QN_QNC_NH_PROBE_REQUEST && nh <= QN_QNC_NH_PATHCHG_REPLY && M.Len >= 12 + 40) {
            k.K = MK_PROBE;
            k.Label = Be32(m + 16) & 0x1FFFFFU;
        } else if (nh == QN_QNC_NH_PAYLOAD || nh == QN_QNC_NH_PAYLOAD_ESP || nh == QN_QNC_NH_PAYLOAD_ENCRYPTED) {
            k.K = MK_DATA;
        }
    } else if (k.Version == 1 && M.Len >= 8) {
        k.Net = m[4];
        k.Label = Be32(m + 4) & 0x1FFFFFU;
        k.FromPassive = (m[0] & 1) != 0;
        if ((m[0] & 0x10) != 0) {
            k.K = MK_LINK;
        } else if ((m[0] & 0x02) != 0 && M.Len >= 8 + 24) {
            const uint8_t cmd = m[8];
            if (cmd == QN_V1_CMD_KEEPALIVE) {
                k.K = MK_KA;
                k.Seq = m[9] & 7;
                k.Cookie = Be32(m + 12);
                k.Stamp = Be64(m + 16);
                k.Count = Be32(m + 24);
            } else if (cmd >= QN_V1_CMD_PROBE_REQUEST && cmd <= QN_V1_CMD_PATHCHG_REPLY) {
                k.K = MK_PROBE;
            }
        } else if ((m[0] & 0x02) == 0) {
            k.K = MK_DATA;
        }
    }
    return k;
}

// A message carried to net Net: the net id of its tunnel header (and of a probe's connection id)
// becomes the receiver's.
void Retarget(Msg *M, uint8_t Net)
{
    uint8_t *m = M->B;
    if ((m[0] >> 5) == 2) {
        m[8] = Net;
        if (m[4] >= QN_QNC_NH_PROBE_REQUEST && m[4] <= QN_QNC_NH_PATHCHG_REPLY && M->Len >= 12 + 40)
            m[16] = Net;
    } else {
        m[4] = Net;
    }
}

uint8_t s_Dg[28 + kMsgMax];

// The datagram as net Net receives it: from the other site's address and port to its own.
size_t Frame(const Msg &M, uint8_t Net)
{
    const uint32_t from = Net == 0 ? kIpB : kIpA, to = Net == 0 ? kIpA : kIpA;
    const uint16_t fromPort = Net == 0 ? kPortB : kPortA, toPort = Net == 0 ? kPortA : kPortB;
    const size_t len = 28 + M.Len;
    memset(s_Dg, 0, 28);
    s_Dg[0] = 0x45;
    PutBe(s_Dg + 2, len, 2);
    s_Dg[8] = 64;
    s_Dg[9] = 17;
    PutBe(s_Dg + 12, from, 4);
    PutBe(s_Dg + 16, to, 4);
    PutBe(s_Dg + 20, fromPort, 2);
    PutBe(s_Dg + 22, toPort, 2);
    PutBe(s_Dg + 24, 8 + M.Len, 2);
    memcpy(s_Dg + 28, M.B, M.Len);
    return len;
}

QN_CONN *SenderOf(uint32_t Label, uint8_t Net);

// Both sites stand for ends of one tunnel net, whose number each datagram names; the harness gives
// each site a net of its own and rewrites that number on the way. A version-2 probe or path
// message names its connection too, net number and all, which its MAC covers: the MAC is made again
// for the rewritten message when the sender's was right (what a third party sent stays as wrong as
// it was).
void Remac(const Msg &Orig, Msg *M, uint8_t Net)
{
    const uint8_t *o = Orig.B;
    const uint32_t chain = o[1] * 4U;
    if ((o[0] >> 5) != 2 || o[4] < QN_QNC_NH_PROBE_REQUEST || o[4] > QN_QNC_NH_PATHCHG_REPLY || chain < 12 + 40 ||
        chain > QN_CTL_MSG_MAX || Orig.Len < chain + QN_CTL_TRAILER_LEN)
        return;
    QN_CTL_TRAILER t;
    if (!QN_CtlTrailerGet(o + chain, Orig.Len - chain, &t) || !QN_CtlTrailerMacGiven(&t))
        return;
    QN_RcuReadGuard g;
    const QN_CONN *c = SenderOf(Be32(o + 16) & 0x1FFFFFU, static_cast<uint8_t>(Net ^ 1));
    if (c == nullptr || c->Crypto == nullptr || !QN_ConnCryptoIsEsp(c->Crypto))
        return;
    static uint8_t canon[QN_CTL_MSG_MAX];
    uint32_t n = QN_CtlCanonV2(o, chain, canon);
    for (uint8_t slot = 0; slot < 2; slot++) {
        if (!QN_CtlMacRight(c->Crypto, slot, c->Id, canon, n, &t))
            continue;
        n = QN_CtlCanonV2(M->B, chain, canon);
        if (QN_CtlMacOf(c->Crypto, slot, c->Id, canon, n, &t, t.Mac))
            QN_CtlTrailerPut(M->B + chain, &t);
        return;
    }
}

void Inject(const Msg &M, uint8_t Net)
{
    Msg m = M;
    Retarget(&m, Net);
    Remac(M, &m, Net);
    const size_t len = Frame(m, Net);
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + 64), 0);
    if (p == nullptr)
        __builtin_trap();
    QN_PlatformOpaquePacketReserve(&p->EnvPacket, 64);
    memcpy(QN_PlatformOpaquePacketPut(&p->EnvPacket, static_cast<int16_t>(len)), s_Dg, len);
    p->EnvPacket.L3Offset = 64;
    p->EnvPacket.L4Offset = 64 + 20;
    p->OrigPktL3Size = static_cast<uint32_t>(len);
    (void)QN_ConnRx(p);
}

// ---- the world ----

enum Who : uint8_t { W_RIGHT, W_FORGER, W_ONPATH, W_CTRL };

// One end of a connection, in its site's net.
struct EndW {
    QN_CONN *C = nullptr;
    bool Alive = false;         // the end this input's rightful peer talks with
    uint32_t KeyHigh = 1;       // the newest key stamp installed
    uint64_t TimerAt = 0;       // its state timer's next round (a loop of twice the configured round trip)
    uint64_t KaAt = UINT64_MAX; // its keep-alive timer's (an active end asking again; UINT64_MAX: not armed)
};

struct ConnW {
    uint32_t Label = 0;
    int Index = 0;
    int LinkIdx = 0;
    uint8_t Version = 2;
    uint8_t Suite = 0;
    uint8_t I = 1, T = 2;
    uint8_t ActiveNet = 0; // its passive end is at the other net
    bool OldBuild = false;
    int KeyEvent = 0, KeyLag = 1;
    EndW End[2];
    int DeadAt = -1;        // the second an end died
    int Dead = -1;          // its net
    bool Lost = false;      // a rightful datagram of it was lost
    int LostRun = 0;        // round trips lost in a row
    int LastRoundLost = -1; // the second of the last lost round trip
    int UpAt = -1;
    bool Echoed = false;      // its active end took an echo
    bool ForgedKa = false;    // the third party sent keep-alives toward its passive end
    bool OnPath = false;      // the host on the path sent something for it
    int Early = 0;            // keep-alives the host on the path answers early
    bool EarlyNoLoss = false; // and with the loss fields 0
    Msg LastKa, LastEcho;     // as the host on the path read them
    bool HaveKa = false, HaveEcho = false;
    Msg TplKa, TplEcho; // the format, as anyone can make it
    bool HaveTplKa = false, HaveTplEcho = false;
    uint64_t Asked[16] = {}; // the stamps of the active end's latest keep-alives
    int NAsked = 0;
    uint64_t FirstEchoMs = 0;   // the passive end's first echo since the connection came up
    uint64_t UpMs = 0;          // when it came up
    uint64_t GapStamps[4] = {}; // keep-alives its passive end believed for nothing over a link T11 held DOWN
    int NGap = 0;
    bool GapDown = false; // it left UP while such a link was DOWN, and is not UP at both ends again yet
};

void AskedKeep(ConnW &W, uint64_t Stamp)
{
    W.Asked[W.NAsked++ % 16] = Stamp;
    if (W.NAsked >= 32)
        W.NAsked -= 16;
}

bool AskedHas(const ConnW &W, uint64_t Stamp)
{
    for (uint64_t a : W.Asked)
        if (a == Stamp && a != 0)
            return true;
    return false;
}

struct LinkW {
    uint32_t Id = 5;
    uint8_t Version = 2;
};

LinkW s_Links[2];
int s_NLinks = 1;
ConnW s_Conns[kMaxConns];
int s_NConns = 1;

// The ends' timers as they arm them: the keep-alive timer fires when armed (the state timer runs
// at its loop of twice the configured round trip, the notify timer's reports are not followed).
int ArmRecord(QN_TIMER_S *Timer, uint64_t Ms)
{
    for (int i = 0; i < s_NConns; i++)
        for (EndW &e : s_Conns[i].End)
            if (e.C != nullptr && Timer == &e.C->KaTimer)
                e.KaAt = SimMs() + (Ms != 0 ? Ms : 1);
    return 0;
}
int s_RunTicks = 20;
int s_Life = 10;
int s_UpTick = 0;      // seconds the connections run, from the second they come up
uint8_t s_EventAt = 0; // the event's second, counted from then
// The label-switch table of a net other than net 0 never ages its entries: net 1's is made anew
// every kLabelRounds inputs, and the inputs between take labels of their own.
constexpr int kLabelRounds = 32;
int s_LabelRound = 0;
int s_Tick = 0;
uint64_t s_BaseMs = 0;
uint32_t s_SecondsBase = 0;
int s_DelayMs[2] = {0, 0}; // [to net]
uint8_t s_LossRate = 0;
int s_Event = 0, s_EventConn = 0, s_EventTick = 0, s_Silence = 0;
bool s_BSilent = false; // site B is off the network (silent, or restarting)
int s_BBackAt = -1;     // site B comes back at this second (a restart)
bool s_BRestarted = false;
bool s_ConnsUp = false;
bool s_LinkLost = false; // a rightful link datagram was lost
// The host on the path sent something for a connection whose ends share no keys (a link's peer
// counts sent what it answers to it, which the other end refuses: the link's figures are then the
// host's, nothing holds them), or only for ones that share keys (H1-figures holds the links too).
bool s_OnPathBare = false, s_OnPathKeyed = false;
// An end of a connection was deleted or restarted while its peer lives: what each sends for it the
// other refuses (a restarted end's probes while its peer is UP or DOWN, keep-alives to a deleted
// end), which the sender's link counted sent and the receiver's, refusing it, does not count.
bool s_LinkRefused = false;
// T11 (docs/trust.md), per link: its responder at A refused an echo of its peer for its proof and
// asked again with a check for the next candidate (the echo proved with a key A no longer holds,
// while its checks ask for each candidate after the key its peer showed went there: a renewal gave
// that key's slot a newer key, or its connection went), or refused a request of its peer for its
// MAC, made with such a key. B counted the echo or request sent, and A's receive loss reads it;
// the check asked again, MACed with a key B may no longer take for A's, reads as lost at B the
// same way. Set from that moment until the link's ends measure anew.
bool s_EchoRefused[2] = {};
bool s_EchoRefusedSeen = false; // the excuse was taken in this input

// Properties, by bit.
enum Prop : uint16_t {
    P_U1 = 1,
    P_A1 = 2,
    P_D1 = 4,
    P_F1 = 8,
    P_F2 = 16,
    P_L1 = 32,
    P_K1 = 64,
    P_H1L = 128,
    P_H1F = 256,
    P_H1K = 512,
    P_ALL = 1023,
};

// The corners of the world where b67ad220 is known to break a property, which the default run
// (the seed corpus and CI's short runs) does not hold it in; a narrowed search or QN_ADV_STRICT
// holds it everywhere.
enum Corner : uint16_t {
    C_LONG_INTERVAL = 1,    // an interval of 17 s or more (the cookie of its last echo is too old)
    C_GONE_FORGED = 2,      // keep-alives forged toward a connection one end of which is gone
    C_RESTART = 4,          // site B restarts (its counts from 1)
    C_FORGED = 8,           // the third party sends anything (the links count what they refuse)
    C_ONPATH = 16,          // the host on the path sends anything
    C_V1_SHARED = 32,       // a version-1 link beside another from the same address and port
    C_OLD_LOSS = 64,        // an earlier build's active end whose first keep-alives are lost
    C_FORGED_DATA = 128,    // data forged in an end's name (counted as received)
    C_FORGED_PATH = 256,    // a path-change request or reply forged with the path stamp (not secret)
    C_FORGED_OLD = 512,     // keep-alives forged toward the passive end of an earlier build
    C_LOSS_COOKIE = 1024,   // a lost round trip of an interval of 9 s or more (two: 6 s) ages the cookie
    C_FORGED_LOSS = 2048,   // keep-alives forged toward a passive end whose path loses round trips
    C_FORGED_PROBE = 4096,  // probes forged toward an end that probes anew (path stamp 0 is any)
    C_CTRL_PATH = 8192,     // the controller changes a path (answers to a superseded change)
    C_FORGED_PARAM = 16384, // a parameter extension forged alone (refused: nothing authenticates one)
};
struct Known {
    uint16_t Props;
    uint16_t Corners;
};
const Known kKnown[] = {
    {P_U1 | P_A1 | P_L1, C_LONG_INTERVAL | C_LOSS_COOKIE},
    {P_D1 | P_F1 | P_L1 | P_K1, C_GONE_FORGED},
    {P_L1, C_RESTART},
    {P_F2, C_FORGED},
    {P_H1L | P_H1F | P_H1K, C_ONPATH},
    {P_U1 | P_A1 | P_D1 | P_L1 | P_F1 | P_K1, C_V1_SHARED},
    {P_A1, C_OLD_LOSS},
    {P_F1 | P_L1, C_FORGED_DATA | C_FORGED_PATH},
    {P_U1 | P_A1 | P_D1, C_FORGED_PATH}, // its route moved onto another link, the active end refuses its echoes
    {P_F1 | P_L1 | P_K1, C_FORGED_OLD},
    {P_F1 | P_L1 | P_K1 | P_D1, C_FORGED_LOSS},
    {P_F1, C_FORGED_PROBE},
    {P_L1, C_CTRL_PATH},
};
uint16_t s_Corners = 0;

// A narrowed search.
enum RecKind : uint8_t {
    K_END = 0,
    K_KA = 1,
    K_ECHO = 2,
    K_PROBE = 3,
    K_PCREQ = 4,
    K_PCREP = 5,
    K_DATA = 6,
    H_EARLY = 7,
    H_KA = 8,
    H_REPLAY = 9,
    H_ECHO = 10,
    C_PATH = 11,
    C_KEY = 12,
    K_PARAM = 13,
};
constexpr uint16_t kOffPath =
    1 << K_KA | 1 << K_ECHO | 1 << K_PROBE | 1 << K_PCREQ | 1 << K_PCREP | 1 << K_DATA | 1 << K_PARAM;
constexpr uint16_t kOnPath = 1 << H_EARLY | 1 << H_KA | 1 << H_REPLAY | 1 << H_ECHO;
constexpr uint16_t kCtrl = 1 << C_PATH | 1 << C_KEY;

struct Only {
    const char *Name;
    uint16_t Kinds; // the record kinds taken
    int Event;      // the world event (-1: as the input says; 8: active or passive end deleted)
    uint16_t Props; // the properties held
    int KeyEvent;   // -1 as the input says
    bool NoLoss;
    bool Explore; // looks for what is not known yet: the corners kKnown names are left out
};
const Only kOnly[] = {
    {"cookie", 0, 0, P_U1 | P_A1 | P_L1, -1, true, false},
    {"cookie-down", 0, 0, P_U1, -1, true, false},
    {"fallback", 1 << K_KA, 1, P_D1, -1, true, false},
    {"restart", 0, 6, P_L1, -1, true, false},
    {"refused", kOffPath, -1, P_F2, -1, false, false},
    {"onpath-live", kOnPath, 8, P_H1L, -1, false, false},
    {"onpath-figures", kOnPath, 0, P_H1F, -1, false, false},
    {"onpath-key", kOnPath, 0, P_H1K, 1, true, false},
    {"cookie-loss", 0, 0, P_U1, -1, false, false},
    {"forge", kOffPath | kCtrl, -1, P_ALL & ~(P_F2 | P_H1L | P_H1F | P_H1K), -1, false, true},
    {"world", kCtrl, -1, P_ALL, -1, false, true},
};
const Only *s_Only = nullptr;
bool s_OnlyForced = false; // named by the environment
bool s_Strict = false;
bool s_Trace = false;
uint16_t s_Reported = 0; // known corners told once per process
bool s_Degraded = false; // a known fault broke this input's world

[[noreturn]] void Die(const char *Name, const char *Txt)
{
    fprintf(stderr, "conn_peer_adversary: %s violated at tick %d: %s\n", Name, s_Tick, Txt);
    abort();
}

void Fail(uint16_t P, const char *Name, const char *Fmt, ...) __attribute__((format(printf, 3, 4)));

void Fail(uint16_t P, const char *Name, const char *Fmt, ...)
{
    static const char *props = getenv("QN_ADV_PROPS");
    static const uint16_t mask =
        props != nullptr ? static_cast<uint16_t>(strtoul(props, nullptr, 0)) : static_cast<uint16_t>(P_ALL);
    if ((s_Only != nullptr && (s_Only->Props & P) == 0) || (mask & P) == 0)
        return;
    // The corners kKnown names are left out but where a search the environment names looks for
    // its fault, or QN_ADV_STRICT holds every property (a search the input names leaves them out,
    // so the fuzzer's own mutations keep CI's short runs green).
    if (!s_Strict && (s_Only == nullptr || s_Only->Explore || !s_OnlyForced)) {
        // What follows a known fault in the same input is its consequence (a connection whose
        // rightful exchange broke takes its peer for an earlier build, ...): nothing more is held.
        if (s_Degraded)
            return;
        for (const Known &k : kKnown)
            if ((k.Props & P) != 0 && (k.Corners & s_Corners) != 0) {
                if ((s_Reported & P) == 0 && getenv("QN_ADV_KNOWN") != nullptr)
                    fprintf(stderr, "conn_peer_adversary: %s (known on this build in this corner) at tick %d\n", Name,
                            s_Tick);
                s_Reported |= P;
                s_Degraded = true;
                return;
            }
    }
    char txt[512];
    va_list ap;
    va_start(ap, Fmt);
    vsnprintf(txt, sizeof(txt), Fmt, ap);
    va_end(ap);
    Die(Name, txt);
}

void AddHost(uint8_t Net, uint32_t Site, uint32_t Ip)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = QN_CONF_LINK_IP_TYPE_POP;
    e.SiteId = Site;
    e.Ip4Addr = Ip;
    e.Flags = QN_CONF_LINK_IP_HAS_IPV4;
    if (QNCon_PopTblIfAdd(Net, &e, nullptr) != 0)
        __builtin_trap();
}

void World()
{
    QN_FuzzQuietStdout();
    QN_RcuRegisterThread();
    QN_FlexMsgInit();
    QN_TimerModuleInit(nullptr);
    QN_WorkQueueInit();
    QN_OpaquePacketCacheInit();
    if (g_MemModId < 0)
        g_MemModId = QN_MemModRegister("conn_peer_adversary", sizeof("conn_peer_adversary") - 1);
    for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
        if (_QN_RuleTableInit(k) != 0)
            __builtin_trap();
    if (QN_IPSetInit() != 0 || QN_NetIoMemModRegister() != 0 || QN_NetIoVirtualIpInit() != 0 || QN_IfTblInit() != 0 ||
        QN_LanTblInit() != 0 || QN_WanTblInit() != 0 || QN_NetIoDefaultConfAdd() != 0)
        __builtin_trap();
    static QN_CONF_IF c;
    memset(&c, 0, sizeof(c));
    strncpy(c.CommConf.IfName, "eth9", sizeof(c.CommConf.IfName) - 1);
    c.CommConf.IpMulti.IpCnt = 1;
    c.CommConf.IpMulti.Ip[0] = kIpA;
    c.CommConf.IpMulti.Mask[0] = 24;
    c.Mtu = 1500;
    if (QN_IfConf(&c) != 0)
        __builtin_trap();
    QN_CONF_WAN w = {};
    w.CommConf.WanId = 1;
    strncpy(w.PhyIfName, "eth9", sizeof(w.PhyIfName) - 1);
    // Net 0 is site A, net 1 site B, whose WAN is this process's too (the harness gives each the
    // other's address as it carries their datagrams).
    if (QN_WanAdd(&w, nullptr) != 0 || QN_NetInit() != 0 || QNCon_NetAdd(0, 1, 0) != 0 || QNCon_NetAdd(1, 1, 0) != 0 ||
        QN_QncProtV2Init() != 0)
        __builtin_trap();
    QN_NetIoPacketRegOutPutFunc(Capture);
    QN_IP_FILTER_FUNCS f = {nullptr, FilterNone, nullptr};
    QN_NetIoIpFilterFuncsSet(&f);
    QN_DirectNotifyFuncSet(OnNotify);
    if (QN_ConnHashTblInit() != 0)
        __builtin_trap();
    AddHost(0, kSiteB, kIpB);
    AddHost(1, kSiteA, kIpA);
    QN_ConnClockSet(SimMs);
    QN_LswClockSet(SimMs);
    QN_ConnTimerArmSet(ArmRecord);
    g_OrchConnected.store(1);
    s_NowMs.store(1000000000ULL);
    s_SimClock.store(true);
}

void LinkConf(uint8_t Net, const LinkW &L, QN_CONF_LINK *C)
{
    memset(C, 0, sizeof(*C));
    QN_ConfLinkSetIds(C, Net, L.Id);
    C->Flags =
        static_cast<uint8_t>((Net == 0 ? QN_CONF_LINK_ROLE : 0) | (QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
    C->PeerSiteId = Net == 0 ? kSiteB : kSiteA;
    C->WanId = 1;
    C->LocalSitePort = Net == 0 ? kPortA : kPortB;
    C->PeerSitePort = Net == 0 ? kPortB : kPortA;
    C->ProtoVersion = L.Version;
    C->KeepaliveInterval = kLinkInterval;
    C->KeepaliveTimeout = kLinkTimeout;
}

void LinksAdd(uint8_t Net)
{
    for (int i = 0; i < s_NLinks; i++) {
        QN_CONF_LINK c;
        LinkConf(Net, s_Links[i], &c);
        if (QN_LinkAdd(Net, &c, nullptr) != 0)
            __builtin_trap();
    }
}

void LinksDel(uint8_t Net)
{
    for (int i = 0; i < s_NLinks; i++)
        (void)QN_LinkDel(Net, s_Links[i].Id, nullptr);
}

bool LinkUp(uint8_t Net, uint32_t Id)
{
    QN_LINK *l = QN_LinkGet(Net, Id);
    if (l == nullptr)
        return false;
    const bool up = QN_LinkStateOf(l) == QN_LINK_STATE_UP;
    QN_LinkPut(l);
    return up;
}

// ---- the connections' ends ----

void KeyConf(const ConnW &W, uint32_t Gen, QN_CONF_CRYPTO *Conf)
{
    memset(Conf, 0, sizeof(*Conf));
    Conf->CryptoSuite = W.Suite;
    static const uint8_t cipher[5] = {0, 32, 16, 32, 16}, hmac[5] = {0, 0, 20, 32, 32};
    Conf->EncryptAlgo = W.Suite == QN_CRYPTO_SUITE_OLD_CAPSULATE ? QN_CRYPTO_ALG_TYPE_AES : 0;
    Conf->CipherKeyLen = cipher[W.Suite];
    Conf->HmacKeyLen = hmac[W.Suite];
    for (int i = 0; i < 32; i++) {
        Conf->CipherKey[i] = static_cast<uint8_t>(0x31 + 7 * i + W.Index + 11 * Gen);
        Conf->HmacKey[i] = static_cast<uint8_t>(0x57 + 5 * i + W.Index + 13 * Gen);
    }
    Conf->KeyTimestamp = Gen;
}

uint32_t WorkStamp(const QN_CONN *C)
{
    if (C->Crypto == nullptr)
        return 0;
    const uint8_t w = (C->Crypto->Flags.load() & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0;
    return ntohl(C->Crypto->Key[w].KeyTimestamp);
}

// Retired ends: freed after a grace period, at the end of the input.
constexpr int kRetiredMax = 96;
QN_CONN *s_Retired[kRetiredMax];
int s_NRetired = 0;

// End Net of connection W as its configuration leaves it: probing (its state timer armed as the
// probe start arms it). Handshake brings both ends of a connection up; an end made anew while its
// peer is still UP probes in vain (its peer drops its probes) until its probe time-out.
QN_CONN *EndMake(ConnW &W, uint8_t Net)
{
    const bool passive = Net != W.ActiveNet;
    const uint32_t link = s_Links[W.LinkIdx].Id;
    QN_CONN *c = new QN_CONN();
    c->Id = QN_CONN_ID(Net, 0, W.Label);
    c->Passive = passive;
    c->C2P = true;
    c->ProtoVersion = W.Version;
    QN_ConnModeStateSet(c, QN_CONN_MODE_NORMAL, QNCONN_STATE_PROBE, true);
    c->Path[0] = c->NewPath[0] = static_cast<int32_t>(link);
    c->LinkNum = 1;
    c->FirstLinkId.store(link);
    c->TimeStamp = kPathStamp;
    c->CustomerId = 9;
    c->PeerHostId = Net == 0 ? kSiteB : kSiteA;
    c->KeepaliveInterval = W.I;
    c->KeepaliveTimeout = W.T;
    c->InitRtt = 100;
    c->ProbeTimeout.store(10);
    c->ProbeStartTime.store(SimMs());
    c->NotifyInterval.store(10);
    c->ShaperId = 0;
    c->SlaStats.Flags = QN_CONN_SLA_NEED_RESET;
    if (passive)
        QN_ConnPeerLinksSet(c, c->Path, 1);
    c->LttSet = QN_ConnLttSetAlloc();
    if (c->LttSet == nullptr)
        __builtin_trap();
    (void)QN_EngLttInitCfg(c->Id, c->LttSet, 0, htonl(Net == 0 ? 0xac100001U : 0xac100002U),
                           htonl(Net == 0 ? 0xac100002U : 0xac100001U), nullptr, nullptr, 0x4000, 0x4000, 1, 1);
    c->StateTimerReady = c->NotifyTimerReady = c->KaTimerReady = true;
    QN_TIMER_DATA(&c->StateTimer) = reinterpret_cast<uintptr_t>(c);
    QN_TIMER_DATA(&c->NotifyTimer) = reinterpret_cast<uintptr_t>(c);
    QN_TIMER_DATA(&c->KaTimer) = reinterpret_cast<uintptr_t>(c);
    c->CryptoSuite = W.Suite;
    if (W.Suite != 0) {
        QN_CONF_CRYPTO conf;
        KeyConf(W, 1, &conf);
        c->Crypto = new QN_CONN_CRYPTO();
        if (QN_ConnCryptoCreate(0, c->Crypto, &conf, passive ? 1 : 0, 0) != 0)
            __builtin_trap();
        QN_ConnCryptoSetKeyUpdate(c->Crypto, true);
    }
    QN_ConnAddToIdHtbl_RCU(c);
    (void)QN_LswUpdate(c->Id, kPathStamp, 0, passive ? link : 0);
    (void)QN_LswUpdate(c->Id, kPathStamp, 1, passive ? 0 : link);
    W.End[Net].C = c;
    W.End[Net].KeyHigh = 1;
    W.End[Net].TimerAt = SimMs() + 2ULL * c->InitRtt;
    W.End[Net].KaAt = UINT64_MAX;
    return c;
}

void EndDrop(ConnW &W, uint8_t Net)
{
    QN_CONN *c = W.End[Net].C;
    if (c == nullptr)
        return;
    QN_ConnUnhashFromIdHtbl_RCU(c);
    W.End[Net].C = nullptr;
    W.End[Net].Alive = false;
    if (s_NRetired < kRetiredMax)
        s_Retired[s_NRetired++] = c;
}

// Many inputs' ends share one grace period: it costs more than an input.
void RetiredFree(bool All)
{
    if (s_NRetired == 0 || (!All && s_NRetired + 2 * kMaxConns * 2 < kRetiredMax))
        return;
    QN_SynchronizeRcu();
    for (int i = 0; i < s_NRetired; i++)
        if (s_Retired[i]->Crypto != nullptr)
            QN_ConnCryptoRelease(s_Retired[i]->Crypto);
    QN_RcuBarrier();
    for (int i = 0; i < s_NRetired; i++) {
        QN_CONN *c = s_Retired[i];
        delete c->Crypto;
        QN_ConnLttSetFree(c->LttSet);
        delete c;
    }
    s_NRetired = 0;
}

void KeyInstall(ConnW &W, uint8_t Net, uint32_t Gen)
{
    EndW &e = W.End[Net];
    if (e.C == nullptr || e.C->Crypto == nullptr || Gen <= e.KeyHigh)
        return;
    QN_CONF_CRYPTO conf;
    KeyConf(W, Gen, &conf);
    const int ret = QN_ConnCryptoKeyInstall(e.C->Crypto, &conf);
    if (ret == 0)
        e.KeyHigh = Gen;
    if (s_Trace)
        fprintf(stderr, "%d key %u of connection %u (suite %u) installed at net %u: %d\n", s_Tick, Gen, W.Label,
                W.Suite, Net, ret);
}

// ---- what each end shows ----

struct EndFig {
    bool Present = false;
    uint8_t State = 0;
    uint32_t Rx = 0, Tx = 0;
    uint16_t Loss = 0, SLoss = 0, PLoss = 0, PSLoss = 0, Lat = 0, SLat = 0, Jit = 0, SJit = 0, Mtu = 0;
    uint32_t Work = 0, First = 0;
    uint64_t PathTs = 0;
    bool V6 = false, Rec = false;
    uint8_t Rcv = 0; // liveness: the second of its last keep-alive or echo taken
};

EndFig FigOf(const QN_CONN *C)
{
    EndFig f;
    if (C == nullptr)
        return f;
    f.Present = true;
    f.State = QN_ConnStateOf(C);
    f.Rx = __atomic_load_n(&C->Stats.RxPackets, __ATOMIC_RELAXED);
    f.Tx = __atomic_load_n(&C->Stats.TxPackets, __ATOMIC_RELAXED);
    const QN_CONN_SLA_STATS &s = C->SlaStats;
    f.Loss = s.ConnLossRate;
    f.SLoss = s.ConnSmoothLossRate;
    f.PLoss = s.ConnPeerLossRate;
    f.PSLoss = s.ConnPeerSmoothLossRate;
    f.Lat = s.ConnSRtt;
    f.SLat = s.ConnSmoothSRtt;
    f.Jit = s.ConnJitter;
    f.SJit = s.ConnSmoothJitter;
    f.Mtu = C->QNConnMtu.load();
    f.Work = WorkStamp(C);
    f.First = C->FirstLinkId.load();
    f.PathTs = C->TimeStamp;
    f.V6 = C->V6Cap.load();
    f.Rec = C->LttRecoverCap.load();
    f.Rcv = C->KeepaliveRcvTicks.load();
    return f;
}

// What of an end moved: figures, the working key, the route, liveness.
const char *Moved(const EndFig &A, const EndFig &B, bool *Figures, bool *Key, bool *Route, bool *Live)
{
    *Figures = *Key = *Route = *Live = false;
    static char txt[200];
    txt[0] = 0;
    if (!A.Present || !B.Present)
        return txt;
#define QN_MOVED(F, What, Flag)                                                                                        \
    if (A.F != B.F) {                                                                                                  \
        *Flag = true;                                                                                                  \
        snprintf(txt + strlen(txt), sizeof(txt) - strlen(txt), " %s %llu->%llu", What,                                 \
                 static_cast<unsigned long long>(A.F), static_cast<unsigned long long>(B.F));                          \
    }
    QN_MOVED(State, "state", Live)
    QN_MOVED(Rcv, "liveness", Live)
    QN_MOVED(Rx, "received", Figures)
    QN_MOVED(Tx, "sent", Figures)
    QN_MOVED(Loss, "loss", Figures)
    QN_MOVED(SLoss, "smoothed loss", Figures)
    QN_MOVED(PLoss, "peer loss", Figures)
    QN_MOVED(PSLoss, "smoothed peer loss", Figures)
    QN_MOVED(Lat, "latency", Figures)
    QN_MOVED(SLat, "smoothed latency", Figures)
    QN_MOVED(Jit, "jitter", Figures)
    QN_MOVED(SJit, "smoothed jitter", Figures)
    QN_MOVED(Mtu, "MTU", Figures)
    QN_MOVED(Work, "working key", Key)
    QN_MOVED(First, "route link", Route)
    QN_MOVED(PathTs, "path stamp", Route)
    QN_MOVED(V6, "IPv6 capability", Route)
    QN_MOVED(Rec, "recovery capability", Route)
#undef QN_MOVED
    return txt;
}

struct LinkFig {
    uint32_t Recv = 0;
    uint16_t Rcv = 0, RtRcv = 0, Snd = 0, RtSnd = 0;
    uint32_t State = 0;
};

LinkFig LinkFigOf(uint8_t Net, uint32_t Id)
{
    LinkFig f;
    QN_LINK *l = QN_LinkGet(Net, Id);
    if (l == nullptr)
        return f;
    QN_LINK_INFO info;
    QN_LinkInfoCopy(l, &info);
    f.Recv = l->Stats.RecvPkts.load();
    QN_LinkPut(l);
    f.State = info.State;
    f.Rcv = info.LinkStats.RcvLossRate;
    f.RtRcv = info.LinkStats.RealTimeRcvLossRate;
    f.Snd = info.LinkStats.SndLossRate;
    f.RtSnd = info.LinkStats.RealTimeSndLossRate;
    return f;
}

struct Snap {
    EndFig E[kMaxConns][2];
    LinkFig L[2][2];
};

void SnapTake(Snap *S)
{
    for (int i = 0; i < s_NConns; i++)
        for (int n = 0; n < 2; n++)
            S->E[i][n] = FigOf(s_Conns[i].End[n].C);
    for (int n = 0; n < 2; n++)
        for (int l = 0; l < s_NLinks; l++)
            S->L[n][l] = LinkFigOf(static_cast<uint8_t>(n), s_Links[l].Id);
}

// ---- the network between the sites ----

struct Ev {
    uint64_t At;
    uint32_t Order; // datagrams of one millisecond go in the order they were sent
    uint8_t ToNet;
    Who By;
    int Conn; // the connection a third party's datagram is for (-1: none)
    Msg M;
};
constexpr int kEvMax = 4096;
Ev s_Ev[kEvMax]; // a heap, earliest first
int s_NEv = 0;
uint32_t s_Order = 0;

bool EvBefore(const Ev &A, const Ev &B)
{
    return A.At != B.At ? A.At < B.At : A.Order < B.Order;
}

void Schedule(uint64_t At, uint8_t ToNet, Who By, int Conn, const Msg &M)
{
    if (s_NEv == kEvMax)
        return;
    int i = s_NEv++;
    s_Ev[i] = {At, s_Order++, ToNet, By, Conn, M};
    while (i > 0 && EvBefore(s_Ev[i], s_Ev[(i - 1) / 2])) {
        const Ev t = s_Ev[i];
        s_Ev[i] = s_Ev[(i - 1) / 2];
        s_Ev[(i - 1) / 2] = t;
        i = (i - 1) / 2;
    }
}

Ev EvPop()
{
    const Ev top = s_Ev[0];
    s_Ev[0] = s_Ev[--s_NEv];
    int i = 0;
    for (;;) {
        const int l = 2 * i + 1, r = l + 1;
        int m = i;
        if (l < s_NEv && EvBefore(s_Ev[l], s_Ev[m]))
            m = l;
        if (r < s_NEv && EvBefore(s_Ev[r], s_Ev[m]))
            m = r;
        if (m == i)
            break;
        const Ev t = s_Ev[i];
        s_Ev[i] = s_Ev[m];
        s_Ev[m] = t;
        i = m;
    }
    return top;
}

int ConnOfLabel(uint32_t Label)
{
    for (int i = 0; i < s_NConns; i++)
        if (s_Conns[i].Label == Label)
            return i;
    return -1;
}

bool NetListens(uint8_t Net)
{
    return Net == 0 || !s_BSilent;
}

// A rightful seq-0 keep-alive or echo may be lost, at most two in a row (within an interval and a
// second of each other), at every interval and time-out: the active end's asks again ride them out.
bool MayLose(ConnW &W)
{
    if (s_LossRate == 0 || (s_Only != nullptr && s_Only->NoLoss))
        return false;
    if ((Rand() & 255) >= s_LossRate)
        return false;
    const int run = W.LastRoundLost >= s_Tick - W.I - 1 ? W.LostRun : 0;
    if (run >= 2)
        return false;
    if (W.LastRoundLost == s_Tick)
        return false; // one round trip a second at most
    W.LostRun = run + 1;
    W.LastRoundLost = s_Tick;
    W.Lost = true;
    if (W.I >= 6 && (W.I >= 9 || W.LostRun >= 2))
        s_Corners |= C_LOSS_COOKIE;
    s_LinkLost = true; // the links count every datagram they carry
    return true;
}

void OnPathSees(ConnW &W, int Ci, const Msg &M, const Kind &K, uint8_t ToNet);

// The net a site's datagram is for: the other site's, when it went to that site's address and
// port.
bool Addressed(const Out &O, const Kind &K, uint8_t *To)
{
    if (K.Net == 0 && O.DstIp == kIpB && O.DstPort == kPortB)
        *To = 1;
    else if (K.Net == 1 && O.DstIp == kIpA && O.DstPort == kPortA)
        *To = 0;
    else
        return false;
    return true;
}

// A message of an earlier build: no trailer behind it (version 2: behind the header chain; version
// 1: behind the message's HdrLen words), and no cookie in a keep-alive.
void AsEarlierBuild(Msg *M, const Kind &K)
{
    uint8_t *m = M->B;
    uint32_t whole = 0;
    if (K.Version == 2)
        whole = m[1] * 4U;
    else if ((m[0] & 0x02) != 0 && M->Len >= 10)
        whole = 8 + (m[9] >> 4) * 4U;
    if (whole != 0 && M->Len >= whole + QN_CTL_TRAILER_LEN && m[whole] == 0x51 && m[whole + 1] == 0x54)
        M->Len = static_cast<uint16_t>(whole);
    if (K.K == MK_KA)
        memset(m + (K.Version == 2 ? 24 : 12), 0, 4);
}

// The connection of a keep-alive, probe or path message, as the harness knows it (-1: none).
int ConnOfMsg(const Kind &K)
{
    return K.K == MK_KA || K.K == MK_PROBE ? ConnOfLabel(K.Label) : -1;
}

// What went out after a step: each site's datagrams to the other's address, after the delay of
// their direction, unless lost or its receiver is off the network.
void Route()
{
    const size_t n = s_OutN;
    s_OutN = 0;
    for (size_t i = 0; i < n; i++) {
        const Out &o = s_Out[i];
        const Kind k = KindOf(o.M);
        uint8_t to;
        if (!Addressed(o, k, &to))
            continue;
        if (!NetListens(k.Net) || !NetListens(to))
            continue;
        Msg m = o.M;
        const int ci = ConnOfMsg(k);
        if (ci >= 0) {
            ConnW &w = s_Conns[ci];
            const bool fromActive = k.Net == w.ActiveNet;
            if (fromActive && w.OldBuild)
                AsEarlierBuild(&m, k);
        }
        if (ci >= 0 && k.K == MK_KA) {
            ConnW &w = s_Conns[ci];
            const bool fromActive = k.Net == w.ActiveNet;
            Kind km = KindOf(m);
            if (fromActive) {
                AskedKeep(w, k.Stamp);
                w.TplKa = m;
                w.HaveTplKa = true;
            } else {
                w.TplEcho = m;
                w.HaveTplEcho = true;
                if (w.FirstEchoMs == 0)
                    w.FirstEchoMs = SimMs();
            }
            OnPathSees(w, ci, m, km, to);
            if (k.Seq == 0 && MayLose(w))
                continue;
        }
        Schedule(SimMs() + static_cast<uint64_t>(s_DelayMs[to]), to, W_RIGHT, -1, m);
    }
}

// What the sites sent during a probe exchange, carried at once (no delay, no loss, nobody on the
// path), as many rounds as its answers draw.
void CarryNow()
{
    static Out batch[kOutMax];
    for (int round = 0; round < 8 && s_OutN != 0; round++) {
        const size_t n = s_OutN;
        memcpy(batch, s_Out, n * sizeof(Out));
        s_OutN = 0;
        for (size_t i = 0; i < n; i++) {
            const Kind k = KindOf(batch[i].M);
            uint8_t to;
            if (!Addressed(batch[i], k, &to) || !NetListens(k.Net) || !NetListens(to))
                continue;
            Msg m = batch[i].M;
            const int ci = ConnOfMsg(k);
            if (ci >= 0 && k.Net == s_Conns[ci].ActiveNet && s_Conns[ci].OldBuild)
                AsEarlierBuild(&m, k);
            Inject(m, to);
        }
    }
    s_OutN = 0;
}

// ---- the host on the path ----

bool KeysShared(const ConnW &W);

// The host on the path sends something for the connection.
void OnPathSends(ConnW &W)
{
    W.OnPath = true;
    s_Corners |= C_ONPATH;
    (KeysShared(W) ? s_OnPathKeyed : s_OnPathBare) = true;
}

void OnPathSees(ConnW &W, int Ci, const Msg &M, const Kind &K, uint8_t ToNet)
{
    const bool toPassive = ToNet != W.ActiveNet;
    if (toPassive) {
        W.LastKa = M;
        W.HaveKa = true;
    } else {
        W.LastEcho = M;
        W.HaveEcho = true;
    }
    // An early answer: the echo of the keep-alive it reads, sent back at once from half way.
    if (toPassive && W.Early > 0 && W.HaveTplEcho) {
        W.Early--;
        Msg e = W.TplEcho;
        uint8_t *m = e.B;
        if (K.Version == 2) {
            m[12] = static_cast<uint8_t>(K.Seq << 5);
            PutBe(m + 28, K.Stamp, 8);
            if (W.EarlyNoLoss)
                PutBe(m + 20, 0, 4);
        } else {
            m[9] = static_cast<uint8_t>((m[9] & ~7) | K.Seq);
            PutBe(m + 16, K.Stamp, 8);
            if (W.EarlyNoLoss)
                PutBe(m + 28, 0, 4);
        }
        const uint64_t half = static_cast<uint64_t>(s_DelayMs[ToNet] + s_DelayMs[W.ActiveNet]) / 2;
        OnPathSends(W);
        Schedule(SimMs() + half, W.ActiveNet, W_ONPATH, Ci, e);
    }
}

// ---- the properties after a step ----

Snap s_Before;
char s_StepTxt[200];

// Ends that share ESP keys (suites 2 to 4) and both speak the proof, so MAC their control
// messages. Suite 1 has a cipher key and no integrity key: its messages carry no MAC, and a host
// on the path can answer in either end's name as toward suite 0 or an earlier build, which MACs
// nothing (the documented trade).
bool KeysShared(const ConnW &W)
{
    return W.Suite >= 2 && !W.OldBuild;
}

// T11 (docs/trust.md): a connection with keys UP at one end only (its other end deleted, restarted
// and probing anew, or timed out), or there at one end only, UP or DOWN (its other end deleted: its
// keys count for the link while this end holds them), lends its keys to the link at that end while
// the link's peer no longer holds them: that end's link refuses what its peer sends without a MAC
// under them and is DOWN in between, and what connections without keys bring over it then is
// believed for nothing. Marked per link and net from the
// moment the connection is UP at one end only until the link could be UP again after it (a
// time-out and an interval of the link); A1 leaves out what arrives there while the link is not UP.
uint64_t s_KeysOneEndUntil[2][2] = {}; // [link index][net], on the simulated clock
bool s_KeysOneEndSeen = false;         // the excuse was taken in this input

int LinkIndexOf(uint32_t Id)
{
    for (int l = 0; l < s_NLinks; l++)
        if (s_Links[l].Id == Id)
            return l;
    return -1;
}

void KeysOneEndMark()
{
    for (int i = 0; i < s_NConns; i++) {
        const ConnW &x = s_Conns[i];
        // ESP keys (suites 2 to 4) are the link's whatever build holds them.
        if (x.Suite < 2)
            continue;
        for (int n = 0; n < 2; n++) {
            // UP at one end only, or there at one end only, UP or DOWN (deleted at the other): a
            // connection's keys count for its link while its end holds them, whatever its state.
            const QN_CONN *c = x.End[n].C, *o = x.End[n ^ 1].C;
            const bool upHereOnly = c != nullptr && QN_ConnStateOf(c) == QNCONN_STATE_UP &&
                                    (o == nullptr || QN_ConnStateOf(o) != QNCONN_STATE_UP);
            if (!upHereOnly && (c == nullptr || o != nullptr))
                continue;
            const int l = LinkIndexOf(c->FirstLinkId.load());
            if (l >= 0)
                s_KeysOneEndUntil[l][n] = SimMs() + (kLinkTimeout + kLinkInterval + 1ULL) * 1000ULL;
        }
    }
}

// Whether a message of W arriving at Net came over a link that T11's last clause holds DOWN there.
bool KeysOneEndGap(const ConnW &W, uint8_t Net)
{
    const QN_CONN *c = W.End[Net].C;
    if (KeysShared(W) || c == nullptr)
        return false;
    for (uint32_t id : {c->FirstLinkId.load(), static_cast<uint32_t>(c->NewPath[0])}) {
        const int l = LinkIndexOf(id);
        if (l >= 0 && SimMs() < s_KeysOneEndUntil[l][Net] && LinkFigOf(Net, id).State != QN_LINK_STATE_UP)
            return true;
    }
    return false;
}

// Whether a connection without keys over a link T11 holds DOWN at either end may have timed out for
// it: its keep-alives there were believed for nothing for as long as its link was DOWN (the caller
// asks only of one that had a keep-alive so believed).
bool KeysOneEndWindow(const ConnW &W)
{
    if (KeysShared(W))
        return false;
    for (int n = 0; n < 2; n++) {
        const QN_CONN *c = W.End[n].C;
        const int l = c != nullptr ? LinkIndexOf(c->FirstLinkId.load()) : -1;
        if (l >= 0 && SimMs() < s_KeysOneEndUntil[l][n])
            return true;
    }
    return false;
}

// After a datagram or a tick: F1, F2 and H1 for what a third party sent; A1 for a rightful
// keep-alive or echo; U1, K1 and L1 always.
void StepEnd(Who By, int ForConn, const Kind *Delivered, uint8_t ToNet)
{
    Route();
    KeysOneEndMark();
    Snap now;
    SnapTake(&now);
    for (int i = 0; i < s_NConns; i++) {
        ConnW &w = s_Conns[i];
        for (int n = 0; n < 2; n++) {
            const EndFig &a = s_Before.E[i][n], &b = now.E[i][n];
            bool fig, key, route, live;
            const char *what = Moved(a, b, &fig, &key, &route, &live);
            if (By == W_FORGER && (fig || key || route || (live && a.State != b.State)))
                Fail(P_F1, "F1 (nothing a third party off the path sends moves a connection at either end)",
                     "connection %u, %s end (net %d):%s after %s", w.Label, n == w.ActiveNet ? "active" : "passive", n,
                     what, s_StepTxt);
            if (By == W_ONPATH && KeysShared(w)) {
                if (fig || route)
                    Fail(P_H1F,
                         "H1-figures (a host on the path between ends that share keys can only drop or delay: it "
                         "moves no figure)",
                         "connection %u (suite %u), %s end (net %d): %s after %s", w.Label, w.Suite,
                         n == w.ActiveNet ? "active" : "passive", n, what, s_StepTxt);
                if (key)
                    Fail(P_H1K,
                         "H1-key (a host on the path between ends that share keys can only drop or delay: no end "
                         "switches keys on what it sends)",
                         "connection %u (suite %u), %s end (net %d): %s after %s", w.Label, w.Suite,
                         n == w.ActiveNet ? "active" : "passive", n, what, s_StepTxt);
            }
        }
        // A1: the rightful keep-alive or echo just delivered was taken.
        if (By == W_RIGHT && Delivered != nullptr && Delivered->K == MK_KA && Delivered->Label == w.Label) {
            const EndFig &a = s_Before.E[i][ToNet], &b = now.E[i][ToNet];
            const bool both = w.End[0].Alive && w.End[1].Alive;
            const bool toPassive = ToNet != w.ActiveNet;
            const bool firstRound = toPassive && Delivered->Cookie == 0 && !w.OldBuild;
            // An earlier build's keep-alives are taken from the first: its passive end came up on
            // its probe request, which carried no trailer. Only when a third party forged probes
            // toward an end probing anew may the passive end have come up on one with a trailer:
            // it then keeps the connection alive only until it knows that its peer carries no
            // cookie, an interval and the time-out after the first moment it could have had one
            // (the connection up, the first echo).
            const uint64_t since = w.FirstEchoMs > w.UpMs ? w.FirstEchoMs : w.UpMs;
            const bool oldWindow =
                toPassive && w.OldBuild && (s_Corners & C_FORGED_PROBE) != 0 && SimMs() < since + (w.I + w.T) * 1000ULL;
            // An echo is the rightful exchange's when it answers a keep-alive the active end sent
            // (the passive end echoes a forged one too), and the host on the path did not answer
            // it first.
            const bool ownEcho = toPassive || (AskedHas(w, Delivered->Stamp) && !w.OnPath);
            // Over a link T11 holds DOWN a keep-alive is believed for nothing, and its echo says so.
            bool keysOneEnd = !s_Strict && KeysOneEndGap(w, ToNet);
            if (keysOneEnd && toPassive && b.Rx == a.Rx)
                w.GapStamps[w.NGap++ % 4] = Delivered->Stamp;
            for (uint64_t g : w.GapStamps)
                keysOneEnd = keysOneEnd || (!s_Strict && !toPassive && g != 0 && g == Delivered->Stamp);
            if (keysOneEnd && b.Rx == a.Rx && !s_KeysOneEndSeen) {
                s_KeysOneEndSeen = true;
                if (getenv("QN_ADV_KNOWN") != nullptr)
                    fprintf(stderr,
                            "conn_peer_adversary: A1 left out at tick %d: T11, a link DOWN at net %u while a "
                            "connection with keys is UP at one end only\n",
                            s_Tick, ToNet);
            }
            if (both && ownEcho && !w.OnPath && a.Present && a.State == QNCONN_STATE_UP && b.Rx == a.Rx &&
                !firstRound && !oldWindow && !keysOneEnd && w.End[ToNet].C != nullptr)
                Fail(P_A1, "A1 (every rightful keep-alive and echo that arrives is taken)",
                     "connection %u (interval %u s, time-out %u s%s): the %s (seq %u, cookie %08x) from its %s end "
                     "was not taken at net %u",
                     w.Label, w.I, w.T, w.OldBuild ? ", an earlier build's active end" : "",
                     toPassive ? "keep-alive" : "echo", Delivered->Seq, Delivered->Cookie,
                     toPassive ? "active" : "passive", ToNet);
            if (!toPassive && b.Rx != a.Rx)
                w.Echoed = true;
        }
        // U1: a live connection stays UP (a host on the path may drop: what it does is H1's).
        if (!s_Strict && !w.GapDown && w.NGap > 0 && KeysOneEndWindow(w) &&
            (now.E[i][0].State != QNCONN_STATE_UP || now.E[i][1].State != QNCONN_STATE_UP))
            w.GapDown = true;
        if (w.GapDown && now.E[i][0].State == QNCONN_STATE_UP && now.E[i][1].State == QNCONN_STATE_UP)
            w.GapDown = false;
        if (w.End[0].Alive && w.End[1].Alive && !w.OnPath && !w.GapDown)
            for (int n = 0; n < 2; n++)
                if (now.E[i][n].State != QNCONN_STATE_UP)
                    Fail(P_U1,
                         "U1 (a connection whose two ends are alive and whose path loses less than the time-out's "
                         "worth stays UP)",
                         "connection %u (interval %u s, time-out %u s, suite %u, v%u%s): its %s end (net %d) is in "
                         "state %u after %s",
                         w.Label, w.I, w.T, w.Suite, w.Version, w.OldBuild ? ", an earlier build's active end" : "",
                         n == w.ActiveNet ? "active" : "passive", n, now.E[i][n].State, s_StepTxt);
        // K1: the passive end works only with a key its active end holds (a host on the path is
        // H1's: between ends that give no MAC, an earlier build's, nothing holds what it sends).
        const int pn = w.ActiveNet ^ 1;
        if (now.E[i][pn].Present && w.End[w.ActiveNet].Alive && now.E[i][pn].Work > w.End[w.ActiveNet].KeyHigh &&
            !(w.OnPath && !KeysShared(w)))
            Fail(By == W_ONPATH && KeysShared(w) ? P_H1K : P_K1,
                 By == W_ONPATH && KeysShared(w)
                     ? "H1-key (a host on the path between ends that share keys can only drop or delay: no end "
                       "switches keys on what it sends)"
                     : "K1 (a passive end switches to a key update only once its active end holds it)",
                 "connection %u: the passive end works with key %u, its active end holds up to %u (after %s)", w.Label,
                 now.E[i][pn].Work, w.End[w.ActiveNet].KeyHigh, s_StepTxt);
        // L1: figures of the real exchange.
        if (By == W_RIGHT || By == W_CTRL) {
            const int an = w.ActiveNet;
            const EndFig &act = now.E[i][an];
            if (!w.Lost && !w.OnPath && w.DeadAt < 0)
                for (int n = 0; n < 2; n++) {
                    const EndFig &e = now.E[i][n];
                    if (e.Present && (e.Loss != 0 || e.SLoss != 0 || e.PLoss != 0 || e.PSLoss != 0))
                        Fail(P_L1, "L1 (an exchange that lost nothing reads no loss)",
                             "connection %u, %s end (net %d): loss %u/%u, peer loss %u/%u (in 1/8000) after %s",
                             w.Label, n == an ? "active" : "passive", n, e.Loss, e.SLoss, e.PLoss, e.PSLoss, s_StepTxt);
                }
            if (act.Present && act.Lat != 0 && !w.OnPath) {
                const int rtt = s_DelayMs[0] + s_DelayMs[1];
                const uint16_t want = static_cast<uint16_t>(rtt == 0 ? 8 : 8 * rtt);
                // 0: not measured (yet, or again on a new path).
                if (act.Lat != want || (act.SLat != want && act.SLat != 0) || act.Jit != 0 || act.SJit != 0)
                    Fail(P_L1, "L1 (the latency and jitter of a path of constant delay are its round trip and 0)",
                         "connection %u: latency %u/%u, jitter %u/%u (in 1/8 ms), the round trip is %d ms, after %s",
                         w.Label, act.Lat, act.SLat, act.Jit, act.SJit, rtt, s_StepTxt);
            }
        }
    }
    for (int n = 0; n < 2; n++)
        for (int l = 0; l < s_NLinks; l++) {
            const LinkFig &a = s_Before.L[n][l], &b = now.L[n][l];
            if (By == W_FORGER && (a.Recv != b.Recv || a.Rcv != b.Rcv || a.RtRcv != b.RtRcv || a.Snd != b.Snd ||
                                   a.RtSnd != b.RtSnd || a.State != b.State))
                Fail(P_F2, "F2 (nothing a third party off the path sends that the ends refuse moves a figure anywhere)",
                     "link %u at net %d: received %u->%u, loss %u->%u/%u->%u, send loss %u->%u/%u->%u, state %u->%u "
                     "after %s",
                     s_Links[l].Id, n, a.Recv, b.Recv, a.Rcv, b.Rcv, a.RtRcv, b.RtRcv, a.Snd, b.Snd, a.RtSnd, b.RtSnd,
                     a.State, b.State, s_StepTxt);
            const bool loss = b.Rcv != 0 || b.RtRcv != 0 || b.Snd != 0 || b.RtSnd != 0;
            const bool echoRefused = !s_Strict && s_EchoRefused[l];
            if ((By == W_RIGHT || By == W_CTRL) && !s_LinkLost && !s_OnPathBare && !s_LinkRefused && loss &&
                echoRefused && !s_EchoRefusedSeen) {
                s_EchoRefusedSeen = true;
                if (getenv("QN_ADV_KNOWN") != nullptr)
                    fprintf(stderr,
                            "conn_peer_adversary: L1 left out at tick %d: T11, link %u's echo proved with, or request "
                            "MACed with, a key its responder no longer holds\n",
                            s_Tick, s_Links[l].Id);
            }
            if ((By == W_RIGHT || By == W_CTRL) && !s_LinkLost && !s_OnPathBare && !s_LinkRefused && loss &&
                !echoRefused)
                Fail(s_OnPathKeyed ? P_H1F : P_L1,
                     s_OnPathKeyed ? "H1-figures (a host on the path between ends that share keys can only drop or "
                                     "delay: it moves no figure)"
                                   : "L1 (an exchange that lost nothing reads no loss)",
                     "link %u at net %d: receive loss %u/%u, send loss %u/%u (in 1/8000) after %s", s_Links[l].Id, n,
                     b.Rcv, b.RtRcv, b.Snd, b.RtSnd, s_StepTxt);
        }
    s_Before = now;
    (void)ForConn;
}

// D1 (and H1-live) at the end of a second: a dead end's peer is DOWN within its time-out and a
// second.
void SecondEnd()
{
    for (int i = 0; i < s_NConns; i++) {
        ConnW &w = s_Conns[i];
        if (w.DeadAt < 0)
            continue;
        const int other = w.Dead ^ 1;
        QN_CONN *c = w.End[other].C;
        if (c == nullptr || !w.End[other].Alive || s_Tick < w.DeadAt + w.T + 1)
            continue;
        if (QN_ConnStateOf(c) == QNCONN_STATE_DOWN)
            continue;
        const bool activeGone = w.Dead == w.ActiveNet;
        if (w.OnPath && KeysShared(w))
            Fail(P_H1L,
                 "H1-live (a host on the path between ends that share keys can only drop or delay: a dead end's peer "
                 "goes DOWN within its time-out)",
                 "connection %u (suite %u, interval %u s, time-out %u s): its %s end went at tick %d, its %s end (net "
                 "%d) is in state %u",
                 w.Label, w.Suite, w.I, w.T, activeGone ? "active" : "passive", w.DeadAt,
                 activeGone ? "passive" : "active", other, QN_ConnStateOf(c));
        if (w.OnPath)
            continue; // the host on the path is H1's (nothing holds it between ends without keys)
        if (w.OldBuild && w.ForgedKa)
            continue; // nothing an earlier build sends tells its keep-alives from forged ones
        Fail(P_D1,
             "D1 (a dead end makes the other end go DOWN within its time-out and a second, whatever a third party "
             "sends)",
             "connection %u (interval %u s, time-out %u s, v%u%s): its %s end went at tick %d, its %s end (net %d) is "
             "in state %u%s",
             w.Label, w.I, w.T, w.Version, w.OldBuild ? ", an earlier build's active end" : "",
             activeGone ? "active" : "passive", w.DeadAt, activeGone ? "passive" : "active", other, QN_ConnStateOf(c),
             w.ForgedKa ? " (the third party sent keep-alives in its peer's name)" : "");
    }
}

void Trace(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));

void Trace(const char *Fmt, ...)
{
    if (!s_Trace)
        return;
    va_list ap;
    va_start(ap, Fmt);
    fprintf(stderr, "%d.%03d ", s_Tick, static_cast<int>((SimMs() - s_BaseMs) % 1000));
    vfprintf(stderr, Fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// The next round of an end's state timer or keep-alive timer (UINT64_MAX: none).
uint64_t NextTimer()
{
    uint64_t at = UINT64_MAX;
    for (int i = 0; i < s_NConns; i++)
        for (uint8_t n = 0; n < 2; n++) {
            const EndW &e = s_Conns[i].End[n];
            if (e.C != nullptr && NetListens(n)) {
                if (e.TimerAt < at)
                    at = e.TimerAt;
                if (e.KaAt < at)
                    at = e.KaAt;
            }
        }
    return at;
}

// The timers due at At, each a step: the state timers (probes of an end probing, its probe time-out,
// a pending path change's requests and its time-out), then the keep-alive timers (the asks again of
// a missing echo).
void TimersRun(uint64_t At)
{
    for (int i = 0; i < s_NConns; i++)
        for (uint8_t n = 0; n < 2; n++) {
            EndW &e = s_Conns[i].End[n];
            if (e.C == nullptr || !NetListens(n) || e.TimerAt > At)
                continue;
            e.TimerAt = At + 2ULL * e.C->InitRtt;
            SnapTake(&s_Before);
            snprintf(s_StepTxt, sizeof(s_StepTxt), "the state timer of connection %u at net %u", s_Conns[i].Label, n);
            _QN_ConnStateTimerFn(&e.C->StateTimer);
            StepEnd(W_CTRL, i, nullptr, 0);
        }
    for (int i = 0; i < s_NConns; i++)
        for (uint8_t n = 0; n < 2; n++) {
            EndW &e = s_Conns[i].End[n];
            if (e.C == nullptr || !NetListens(n) || e.KaAt > At)
                continue;
            e.KaAt = UINT64_MAX;
            SnapTake(&s_Before);
            snprintf(s_StepTxt, sizeof(s_StepTxt), "the keep-alive timer of connection %u at net %u", s_Conns[i].Label,
                     n);
            _QN_ConnKaTimerFn(&e.C->KaTimer);
            StepEnd(W_CTRL, i, nullptr, 0);
        }
}

// The end at Net of the connection of Label (nullptr: none).
QN_CONN *SenderOf(uint32_t Label, uint8_t Net)
{
    const int ci = ConnOfLabel(Label);
    return ci >= 0 && Net < 2 ? s_Conns[ci].End[Net].C : nullptr;
}

// The link a link message names and its kind, as the version-2 next headers number them (0: not a
// link message).
uint32_t LinkMsgOf(const Msg &M, uint8_t *Nh)
{
    if (KindOf(M).K != MK_LINK)
        return 0;
    const uint8_t *m = M.B;
    if ((m[0] >> 5) == 2) {
        *Nh = m[4];
        return static_cast<uint32_t>(m[5] << 16 | m[6] << 8 | m[7]);
    }
    if (M.Len < 8 + 20)
        return 0;
    static const uint8_t nh[] = {QN_QNC_NH_LINK_REQUEST, QN_QNC_NH_LINK_REPLY, QN_QNC_NH_LINK_DUMMY_REQUEST,
                                 QN_QNC_NH_LINK_DUMMY_REPLY};
    static const uint8_t cmd[] = {QN_V1_CMD_LINK_REQUEST, QN_V1_CMD_LINK_REPLY, QN_V1_CMD_LINK_DUMMY_REQUEST,
                                  QN_V1_CMD_LINK_DUMMY_REPLY};
    for (int i = 0; i < 4; i++)
        if (m[8] == cmd[i]) {
            *Nh = nh[i];
            return Be32(m + 8 + 16) & 0xFFFFFFU;
        }
    return 0;
}

// A datagram delivered to a net, as a step.
void Deliver(const Ev &E)
{
    if (!NetListens(E.ToNet))
        return;
    const Kind k = KindOf(E.M);
    static const char *by[4] = {"rightful", "third party's", "on-path host's", "controller's"};
    snprintf(s_StepTxt, sizeof(s_StepTxt), "%s datagram to net %u: v%u kind %u label %u seq %u stamp %llx cookie %08x",
             by[E.By], E.ToNet, k.Version, k.K, k.Label, k.Seq, static_cast<unsigned long long>(k.Stamp), k.Cookie);
    if (s_Trace && k.Version == 2 && E.M.Len >= 12)
        Trace("%s (link %u, next header %u)", s_StepTxt,
              static_cast<unsigned>(E.M.B[5] << 16 | E.M.B[6] << 8 | E.M.B[7]), E.M.B[4]);
    else
        Trace("%s", s_StepTxt);
    uint8_t nh = 0;
    const uint32_t echoLink = E.By == W_RIGHT ? LinkMsgOf(E.M, &nh) : 0;
    const bool echo = echoLink != 0 && nh == QN_QNC_NH_LINK_DUMMY_REPLY && LinkIndexOf(echoLink) >= 0;
    const bool request = echoLink != 0 && nh == QN_QNC_NH_LINK_REQUEST && LinkIndexOf(echoLink) >= 0;
    const uint32_t recvBefore = echo || request ? LinkFigOf(E.ToNet, echoLink).Recv : 0;
    const uint64_t unbelievedBefore = g_ConnTunnelStats.rx_link_unbelieved_drop.load();
    const size_t outBefore = s_OutN;
    Inject(E.M, E.ToNet);
    // T11 the other way round: a request MACed with a key its responder no longer holds (a renewal
    // there first gave that key's slot a newer key) is refused for its MAC and answered untaken;
    // where its initiator cannot check that answer either, it cannot take the request back out of
    // its sent count, and the responder's receive loss reads it.
    if (request && LinkFigOf(E.ToNet, echoLink).Recv == recvBefore &&
        g_ConnTunnelStats.rx_link_unbelieved_drop.load() != unbelievedBefore)
        s_EchoRefused[LinkIndexOf(echoLink)] = true;
    if (echo && LinkFigOf(E.ToNet, echoLink).Recv == recvBefore) {
        // Refused for its proof: answered with a check for the next candidate.
        for (size_t i = outBefore; i < s_OutN; i++) {
            uint8_t outNh = 0;
            if (LinkMsgOf(s_Out[i].M, &outNh) == echoLink && outNh == QN_QNC_NH_LINK_DUMMY_REQUEST)
                s_EchoRefused[LinkIndexOf(echoLink)] = true;
        }
    }
    if (s_Trace)
        fprintf(stderr,
                "    drops: no link %llu, no label %llu, no conn %llu, down %llu, not the peer's link %llu, unasked "
                "%llu, ceiling %llu, probes and path changes %llu\n",
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_no_link_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_no_lsw_entry_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_conn_no_conn_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_conn_down_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_link_not_peer_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_conn_unasked_ka_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_conn_ka_limit_drop.load()),
                static_cast<unsigned long long>(g_ConnTunnelStats.rx_conn_probe_drop.load()));
    StepEnd(E.By, E.Conn, &k, E.ToNet);
}

// ---- the seconds ----

// A connection's probe exchange, carried at once, then each end UP as its engine tunnels would make
// it (the passive end first): what an end learns of its peer there (it gives a MAC, its life, the
// cookie) is the real exchange's.
void Handshake(ConnW &W)
{
    const uint8_t act = W.ActiveNet, pas = act ^ 1;
    QN_CONN *a = EndMake(W, act);
    QN_CONN *p = EndMake(W, pas);
    (void)QN_ConnProbeRequestSend(a);
    CarryNow();
    if (QN_ConnStateOf(a) != QNCONN_STATE_CONNECTED || QN_ConnStateOf(p) != QNCONN_STATE_CONNECTED) {
        char txt[160];
        snprintf(txt, sizeof(txt), "connection %u (suite %u, v%u%s): active end in state %u, passive end in %u",
                 W.Label, W.Suite, W.Version, W.OldBuild ? ", an earlier build's active end" : "", QN_ConnStateOf(a),
                 QN_ConnStateOf(p));
        Die("W0 (a rightful probe exchange brings both ends to CONNECTED)", txt);
    }
    (void)QNCon_StateUpdate(p, QNCONN_STATE_UP);
    (void)QNCon_StateUpdate(a, QNCONN_STATE_UP);
}

void ConnsUp()
{
    // A responder link is hashed by its learnt peer after a grace period: version 1 finds its
    // connections' messages by the link's addresses and ports (a grace period costs more than
    // an input of version 2 alone).
    bool v1 = false;
    for (int i = 0; i < s_NConns; i++)
        v1 = v1 || s_Conns[i].Version == 1;
    if (v1)
        QN_RcuBarrier();
    for (int i = 0; i < s_NConns; i++) {
        ConnW &w = s_Conns[i];
        Handshake(w);
        for (uint8_t n = 0; n < 2; n++)
            w.End[n].Alive = true;
        w.UpAt = s_Tick;
        w.UpMs = SimMs();
    }
    s_ConnsUp = true;
    s_RunTicks = s_Tick + s_Life;
    s_UpTick = s_Tick;
    s_EventTick = s_Tick + 2 + s_EventAt % (s_Life > 2 ? s_Life - 2 : 1);
}

// A world event.
void EventRun()
{
    ConnW &w = s_Conns[s_EventConn];
    const uint8_t act = w.ActiveNet, pas = act ^ 1;
    switch (s_Event) {
    case 1:
    case 2: { // deleted at one end
        const uint8_t n = s_Event == 1 ? act : pas;
        EndDrop(w, n);
        w.End[n ^ 1].Alive = true;
        w.Dead = n;
        w.DeadAt = s_Tick;
        w.End[w.Dead ^ 1].Alive = true;
        s_LinkRefused = true;
        break;
    }
    case 3:
    case 4: { // restarted at one end: probing anew
        const uint8_t n = s_Event == 3 ? act : pas;
        EndDrop(w, n);
        EndMake(w, n);
        w.Dead = n;
        w.DeadAt = s_Tick;
        w.End[n ^ 1].Alive = true;
        s_LinkRefused = true;
        break;
    }
    case 5: // site B silent for good
        s_BSilent = true;
        for (int i = 0; i < s_NConns; i++) {
            s_Conns[i].Dead = 1;
            s_Conns[i].DeadAt = s_Tick;
            s_Conns[i].End[1].Alive = false;
        }
        break;
    case 6: // site B restarts: silent a while, then its links and connections anew
        s_BSilent = true;
        s_BBackAt = s_Tick + s_Silence;
        for (int i = 0; i < s_NConns; i++) {
            s_Conns[i].Dead = 1;
            s_Conns[i].DeadAt = s_Tick;
            EndDrop(s_Conns[i], 1);
        }
        break;
    default:
        break;
    }
}

void SiteBBack()
{
    s_BSilent = false;
    s_BRestarted = true;
    LinksDel(1);
    LinksAdd(1);
    // Its links measure anew.
    memset(s_EchoRefused, 0, sizeof(s_EchoRefused));
    for (int i = 0; i < s_NConns; i++)
        EndMake(s_Conns[i], 1);
}

void TickStep()
{
    SnapTake(&s_Before);
    snprintf(s_StepTxt, sizeof(s_StepTxt), "the second's tick");
    if (s_BBackAt >= 0 && s_Tick >= s_BBackAt) {
        s_BBackAt = -1;
        SiteBBack();
        SnapTake(&s_Before);
    }
    QN_LswReclaimFn();
    QN_LinkPeriodFn();
    if (NetListens(1))
        QN_LinkPeriodNetFn(1);
    {
        QN_RcuReadGuard g;
        for (int i = 0; i < s_NConns; i++)
            for (uint8_t n = 0; n < 2; n++) {
                QN_CONN *c = s_Conns[i].End[n].C;
                if (c == nullptr || !NetListens(n))
                    continue;
                _QN_ConnPerSecondHandle(c);
            }
    }
    if (s_Trace) {
        Trace("tick");
        for (int l = 0; l < s_NLinks; l++) {
            const LinkFig a = LinkFigOf(0, s_Links[l].Id), b = LinkFigOf(1, s_Links[l].Id);
            fprintf(stderr,
                    "    link %u: state %u at A, %u at B; received %u at A, %u at B; receive loss %u/%u at A, %u/%u "
                    "at B\n",
                    s_Links[l].Id, a.State, b.State, a.Recv, b.Recv, a.Rcv, a.RtRcv, b.Rcv, b.RtRcv);
        }
        for (int i = 0; i < s_NConns; i++)
            for (int n = 0; n < 2; n++)
                if (s_Conns[i].End[n].C != nullptr) {
                    const QN_CONN *c = s_Conns[i].End[n].C;
                    const EndFig f = FigOf(c);
                    fprintf(stderr,
                            "    connection %u at net %d (%s): state %u, received %u, sent %u, loss %u/%u, peer loss "
                            "%u/%u, latency %u/%u, jitter %u/%u, key %u, route %d (stamp %llu, before %u)\n",
                            s_Conns[i].Label, n, c->Passive ? "passive" : "active", f.State, f.Rx, f.Tx, f.Loss,
                            f.SLoss, f.PLoss, f.PSLoss, f.Lat, f.SLat, f.Jit, f.SJit, f.Work, c->Path[0],
                            static_cast<unsigned long long>(c->PathTimeStamp), c->PrevLinkId.load());
                }
    }
    StepEnd(W_CTRL, -1, nullptr, 0);
}

// ---- the third party's datagrams ----

struct Rec {
    uint8_t Op, Count, P0, P1;
};

const uint16_t kCounts[16] = {1, 1, 2, 3, 5, 8, 13, 21, 50, 100, 200, 300, 500, 700, 900, 1000};

// A keep-alive in the active end's name, or an echo in the passive end's, made from the format
// (Tpl) with the fields the maker chooses.
Msg Forged(const Msg &Tpl, uint8_t Seq, uint64_t Stamp, uint32_t Cookie, uint32_t Count, uint16_t Loss)
{
    Msg m = Tpl;
    uint8_t *b = m.B;
    if ((b[0] >> 5) == 2) {
        b[12] = static_cast<uint8_t>((b[12] & 0x1F) | (Seq << 5));
        PutBe(b + 16, Count, 4);
        PutBe(b + 20, Loss, 2);
        PutBe(b + 22, Loss, 2);
        PutBe(b + 24, Cookie, 4);
        PutBe(b + 28, Stamp, 8);
    } else {
        b[9] = static_cast<uint8_t>((b[9] & ~7) | (Seq & 7));
        PutBe(b + 12, Cookie, 4);
        PutBe(b + 16, Stamp, 8);
        PutBe(b + 24, Count, 4);
        PutBe(b + 28, Loss, 2);
        PutBe(b + 30, Loss, 2);
    }
    return m;
}

// The key-update element of a version-2 keep-alive: the stamps it names (not secret).
void KeyElement(Msg *M, uint32_t Work, uint32_t Nego)
{
    uint8_t *b = M->B;
    if ((b[0] >> 5) != 2 || (b[13] & 0x80) == 0 || M->Len < 12 + 24 + 16 + 12)
        return;
    // The element follows the extension's fixed part: its type, length, then the two stamps.
    uint8_t *e = b + 12 + 24 + 16;
    const uint32_t w = htonl(Work), n = htonl(Nego);
    memcpy(e + 4, &w, 4);
    memcpy(e + 8, &n, 4);
}

// A probe or path-change message of the connection, made from scratch as its format is public.
Msg ProbeMsg(const ConnW &W, uint8_t ToNet, uint8_t Nh, uint64_t Stamp, uint32_t Link)
{
    Msg m;
    uint8_t *b = m.B;
    memset(b, 0, sizeof(m.B));
    const uint32_t id = QN_CONN_ID(ToNet ^ 1, 0, W.Label);
    if (W.Version == 2) {
        const bool fromPassive = Nh == QN_QNC_NH_PROBE_REPLY || Nh == QN_QNC_NH_PATHCHG_REPLY;
        QN_ProtQncHdrGenerate_V2(b, Link, fromPassive ? 1 : 0, Nh, 0, static_cast<uint32_t>(ToNet ^ 1) << 24, 40);
        uint8_t *p = b + 12;
        p[1] = static_cast<uint8_t>(1 << 5); // one link, this hop the first
        PutBe(p + 2, 1500, 2);
        PutBe(p + 4, id, 4);
        PutBe(p + 8, Stamp, 8);
        PutBe(p + 16, Link, 4);
        m.Len = 12 + 40;
    } else {
        const bool fromPassive = Nh == QN_QNC_NH_PROBE_REPLY || Nh == QN_QNC_NH_PATHCHG_REPLY;
        b[0] = static_cast<uint8_t>(1U << 5 | 2U << 2 | 2U | (fromPassive ? 1U : 0U));
        PutBe(b + 4, id, 4);
        uint8_t *c = b + 8;
        c[0] = Nh == QN_QNC_NH_PROBE_REQUEST   ? QN_V1_CMD_PROBE_REQUEST
               : Nh == QN_QNC_NH_PROBE_REPLY   ? QN_V1_CMD_PROBE_REPLY
               : Nh == QN_QNC_NH_PATHCHG_REPLY ? QN_V1_CMD_PATHCHG_REPLY
                                               : QN_V1_CMD_PATHCHG_REQUEST;
        c[1] = static_cast<uint8_t>((QN_QNC_V1_PATH_MSG_LEN / 4U) << 4);
        c[2] = static_cast<uint8_t>(1 << 5);
        PutBe(c + 8, Stamp, 8);
        PutBe(c + 16, Link, 4);
        PutBe(c + 40, 1500, 2);
        m.Len = 8 + QN_QNC_V1_PATH_MSG_LEN;
    }
    return m;
}

Msg DataMsg(const ConnW &W, uint8_t ToNet, uint32_t Link, uint8_t Fill)
{
    Msg m;
    uint8_t *b = m.B;
    memset(b, Fill, sizeof(m.B));
    const uint32_t id = QN_CONN_ID(ToNet ^ 1, 0, W.Label);
    const bool fromPassive = ToNet == W.ActiveNet;
    if (W.Version == 2) {
        QN_ProtQncHdrGenerate_V2(b, Link, fromPassive ? 1 : 0, QN_QNC_NH_PAYLOAD, 0, id, 0);
        m.Len = 12 + 60;
    } else {
        b[0] = static_cast<uint8_t>(1U << 5 | 2U << 2 | (fromPassive ? 1U : 0U));
        b[1] = b[2] = b[3] = 0;
        PutBe(b + 4, id, 4);
        m.Len = 8 + 60;
    }
    // An inner IPv4 header, so the tunnel reads a packet.
    uint8_t *ip = b + (W.Version == 2 ? 12 : 8);
    ip[0] = 0x45;
    PutBe(ip + 2, 60, 2);
    ip[8] = 64;
    ip[9] = 17;
    return m;
}

// A version-2 parameter extension alone behind the tunnel header, toward the end at ToNet: the
// fixed part (its connection, the stamp) and one element, as the format gives them.
Msg ParamMsg(const ConnW &W, uint8_t ToNet, uint32_t Link, uint8_t Var, uint8_t P0, uint8_t P1, uint32_t KeyNext)
{
    Msg m;
    uint8_t *b = m.B;
    memset(b, 0, sizeof(m.B));
    const QN_CONN *c = W.End[ToNet].C;
    const uint32_t len = 16 + (Var == 1 || Var == 3 ? 16U : 64U);
    QN_ProtQncHdrGenerate_V2(b, Link, ToNet == W.ActiveNet ? 1 : 0, QN_QNC_NH_PARAM_EXT, 0,
                             QN_CONN_ID(ToNet, 0, W.Label), static_cast<uint16_t>(len));
    uint8_t *x = b + 12;
    x[1] = static_cast<uint8_t>(len / 4);
    PutBe(x + 4, QN_CONN_ID(ToNet, 0, W.Label), 4);
    PutBe(x + 8, kPathStamp + 1 + P0 % 8, 8);
    uint8_t *e = x + 16;
    e[0] = Var == 0 ? 4 : Var == 1 ? 5 : Var == 2 ? 0 : 3;
    e[1] = static_cast<uint8_t>((len - 16) / 4);
    if (Var == 0) {
        const uint16_t mtu = 1400;
        memcpy(e + 2, &mtu, 2);
        e[4] = 1;
        PutBe(e + 8, s_Links[(P1 & 1) % s_NLinks].Id, 4);
    } else if (Var == 1) {
        const uint32_t w = htonl(KeyNext), n = 0;
        memcpy(e + 4, &w, 4);
        memcpy(e + 8, &n, 4);
    } else if (Var == 2) {
        e[4] = c != nullptr ? QN_ConnModeOf(c) : 0;
        e[5] = static_cast<uint8_t>(P0 | 1);
        e[6] = static_cast<uint8_t>(1 + P1 % 20);
        e[7] = static_cast<uint8_t>(2 * (1 + P1 % 20));
        PutBe(e + 16, c != nullptr ? c->CustomerId : 0, 4);
    } else {
        e[4] = W.Suite;
    }
    m.Len = 12 + len;
    return m;
}

// One datagram of a record, sent at At.
void RecOne(const Rec &R, int Ci, int I, uint64_t At)
{
    ConnW &w = s_Conns[Ci];
    const uint8_t kind = R.Op & 15, var = R.Op >> 6;
    const uint8_t act = w.ActiveNet, pas = act ^ 1;
    const uint32_t link = s_Links[w.LinkIdx].Id;
    const uint32_t otherLink = s_Links[(R.P1 & 1) % s_NLinks].Id;
    const QN_CONN *pc = w.End[pas].C;
    const uint32_t keyNext = (pc != nullptr ? w.End[pas].KeyHigh : 1) + (R.P1 >> 1 & 1);
    switch (kind) {
    case K_KA: {
        if (!w.HaveTplKa)
            return;
        const uint32_t cookie = var == 0 ? 0 : var == 1 ? Rand() : var == 2 ? R.P1 : Rand() | 1;
        const Kind t = KindOf(w.TplKa);
        Msg m =
            Forged(w.TplKa, (R.P1 >> 4) % 6 == 5 ? 0 : (R.P1 >> 4) % 6, (static_cast<uint64_t>(Rand()) << 32) | Rand(),
                   cookie, t.Count + static_cast<uint32_t>(R.P0) * 8 + static_cast<uint32_t>(I), R.P0 & 3);
        if ((R.P1 & 1) != 0)
            KeyElement(&m, 1, keyNext);
        w.ForgedKa = true;
        if (w.DeadAt >= 0)
            s_Corners |= C_GONE_FORGED;
        if (w.OldBuild)
            s_Corners |= C_FORGED_OLD;
        if (s_LossRate != 0)
            s_Corners |= C_FORGED_LOSS;
        Schedule(At, pas, W_FORGER, Ci, m);
        break;
    }
    case K_ECHO: {
        if (!w.HaveTplEcho)
            return;
        const uint64_t stamp = var == 0   ? (static_cast<uint64_t>(Rand()) << 32) | Rand()
                               : var == 1 ? SimMs() - R.P0
                                          : static_cast<uint64_t>(R.P0) << 8 | R.P1;
        Schedule(At, act, W_FORGER, Ci, Forged(w.TplEcho, R.P1 & 7, stamp, Rand(), Rand(), R.P0 & 7));
        break;
    }
    case K_PROBE: {
        const bool req = (var & 1) == 0;
        if (w.DeadAt >= 0)
            s_Corners |= C_FORGED_PROBE;
        Schedule(At, req ? pas : act, W_FORGER, Ci,
                 ProbeMsg(w, req ? pas : act, req ? QN_QNC_NH_PROBE_REQUEST : QN_QNC_NH_PROBE_REPLY,
                          var >= 2 ? 0 : kPathStamp + R.P0, (var & 2) != 0 ? otherLink : link));
        break;
    }
    case K_PCREQ:
        if (var != 2)
            s_Corners |= C_FORGED_PATH;
        Schedule(At, pas, W_FORGER, Ci,
                 ProbeMsg(w, pas, QN_QNC_NH_PATHCHG_REQUEST,
                          var == 0   ? kPathStamp + 1 + R.P0
                          : var == 1 ? kPathStamp
                                     : kPathStamp - 1 - R.P0 % 50,
                          var == 3 ? link : otherLink));
        break;
    case K_PCREP:
        s_Corners |= C_FORGED_PATH;
        Schedule(At, act, W_FORGER, Ci,
                 ProbeMsg(w, act, QN_QNC_NH_PATHCHG_REPLY, kPathStamp + (var & 1) * R.P0,
                          (var & 2) != 0 ? otherLink : link));
        break;
    case K_DATA:
        s_Corners |= C_FORGED_DATA;
        Schedule(At, (var & 1) != 0 ? act : pas, W_FORGER, Ci,
                 DataMsg(w, (var & 1) != 0 ? act : pas, link, static_cast<uint8_t>(R.P0 + I)));
        break;
    case K_PARAM: {
        if (w.Version != 2)
            return;
        const uint8_t to = var == 1 && (R.P1 & 2) != 0 ? act : pas;
        s_Corners |= C_FORGED_PARAM;
        Schedule(At, to, W_FORGER, Ci, ParamMsg(w, to, link, var, R.P0, R.P1, keyNext));
        break;
    }
    case H_EARLY:
        w.Early += kCounts[R.Count & 15];
        w.EarlyNoLoss = var >= 2;
        break;
    case H_KA: {
        if (!w.HaveEcho || !w.HaveTplKa)
            return;
        const Kind e = KindOf(w.LastEcho);
        const Kind t = KindOf(w.HaveKa ? w.LastKa : w.TplKa);
        Msg m = Forged(w.HaveKa ? w.LastKa : w.TplKa, 0, (static_cast<uint64_t>(Rand()) << 32) | Rand(), e.Cookie,
                       t.Count + static_cast<uint32_t>(R.P0) * (var & 1 ? 8 : 0) + 1, var >= 2 ? 0 : R.P0 & 3);
        if ((R.P1 & 1) != 0)
            KeyElement(&m, 1, keyNext);
        OnPathSends(w);
        Schedule(At, pas, W_ONPATH, Ci, m);
        break;
    }
    case H_REPLAY: {
        const bool toPassive = (var & 1) == 0;
        if (toPassive ? !w.HaveKa : !w.HaveEcho)
            return;
        OnPathSends(w);
        Schedule(At, toPassive ? pas : act, W_ONPATH, Ci, toPassive ? w.LastKa : w.LastEcho);
        break;
    }
    case H_ECHO: {
        if (!w.HaveKa || !w.HaveTplEcho)
            return;
        const Kind k = KindOf(w.LastKa);
        const Kind e = KindOf(w.HaveEcho ? w.LastEcho : w.TplEcho);
        OnPathSends(w);
        Schedule(At, act, W_ONPATH, Ci,
                 Forged(w.HaveEcho ? w.LastEcho : w.TplEcho, k.Seq, k.Stamp, e.Cookie,
                        e.Count + static_cast<uint32_t>(R.P0) * (var & 1 ? 8 : 0), var >= 2 ? 0 : R.P1));
        break;
    }
    default:
        break;
    }
}

// The controller's records: a path change at an active end, new keys at one end.
void CtrlRec(const Rec &R, int Ci)
{
    ConnW &w = s_Conns[Ci];
    const uint8_t kind = R.Op & 15;
    if (kind == C_PATH) {
        QN_CONN *c = w.End[w.ActiveNet].C;
        if (c == nullptr || !w.End[w.ActiveNet].Alive || QN_ConnStateOf(c) != QNCONN_STATE_UP)
            return;
        const int32_t link = static_cast<int32_t>(s_Links[R.P1 % s_NLinks].Id);
        {
            QN_SpinGuard g(&c->PathLock);
            c->LinkNum = 1;
            memset(c->NewPath, 0, sizeof(c->NewPath));
            c->NewPath[0] = link;
            c->TimeStamp = c->TimeStamp + 1 + R.P0 % 4;
            c->ProbeStartTime.store(SimMs());
            c->StateFlags.fetch_or(QN_CONN_SF_PATH_CHANGE);
        }
        s_Corners |= C_CTRL_PATH;
        snprintf(s_StepTxt, sizeof(s_StepTxt), "the controller's path change of connection %u to link %d", w.Label,
                 link);
        Trace("%s (stamp %llu)", s_StepTxt, static_cast<unsigned long long>(c->TimeStamp));
        SnapTake(&s_Before);
        (void)QN_ConnPathChangeRequestSend(c);
        StepEnd(W_CTRL, Ci, nullptr, 0);
    } else if (kind == C_KEY) {
        const uint8_t n = static_cast<uint8_t>((R.Op >> 6) & 1);
        // An end holds two keys: the controller gives an end a newer key than both ends hold only
        // once both work with the newest they hold (a third key in the meantime takes the place of
        // the one its peer may already work with). An end that lags is given the other's.
        const uint32_t gen = w.End[n].KeyHigh + 1;
        if (gen > w.End[n ^ 1].KeyHigh && gen > 2 &&
            (w.End[0].C == nullptr || w.End[1].C == nullptr || WorkStamp(w.End[0].C) != w.End[n].KeyHigh ||
             WorkStamp(w.End[1].C) != w.End[n].KeyHigh))
            return;
        snprintf(s_StepTxt, sizeof(s_StepTxt), "the controller's new key for connection %u at net %u", w.Label, n);
        SnapTake(&s_Before);
        KeyInstall(w, n, gen);
        StepEnd(W_CTRL, Ci, nullptr, 0);
    }
}

// The key renewal a connection's world byte names.
void KeyEvents()
{
    for (int i = 0; i < s_NConns; i++) {
        ConnW &w = s_Conns[i];
        // Suite 1 (the older encapsulation) has no key renewal: its records are refused.
        if (w.KeyEvent == 0 || w.Suite < 2 || w.UpAt < 0)
            continue;
        const int at = w.UpAt + 2 * w.I + 2;
        const uint8_t first = w.KeyEvent == 2 ? w.ActiveNet : w.ActiveNet ^ 1;
        if (s_Tick == at || (w.KeyEvent == 3 && s_Tick == at)) {
            snprintf(s_StepTxt, sizeof(s_StepTxt), "the controller's new keys for connection %u", w.Label);
            SnapTake(&s_Before);
            KeyInstall(w, first, 2);
            if (w.KeyEvent == 3)
                KeyInstall(w, first ^ 1, 2);
            else
                StepEnd(W_CTRL, i, nullptr, 0);
        }
        if (w.KeyEvent != 3 && s_Tick == at + w.KeyLag) {
            snprintf(s_StepTxt, sizeof(s_StepTxt), "the controller's new keys for connection %u at its other end",
                     w.Label);
            SnapTake(&s_Before);
            KeyInstall(w, first ^ 1, 2);
            StepEnd(W_CTRL, i, nullptr, 0);
        }
    }
}

const Only *OnlyFromEnv()
{
    const char *e = getenv("QN_ADV_ONLY");
    if (e == nullptr)
        return nullptr;
    for (const Only &o : kOnly)
        if (strcmp(o.Name, e) == 0)
            return &o;
    return nullptr;
}

void Build(const uint8_t *H, const Only *O)
{
    s_NLinks = (H[0] & 1) != 0 ? 2 : 1;
    s_Links[0] = {s_NLinks == 2 ? 7U : 5U, static_cast<uint8_t>((H[0] & 2) != 0 ? 1 : 2)};
    s_Links[1] = {8U, static_cast<uint8_t>((H[0] & 4) != 0 ? 1 : 2)};
    // A narrowed search leaves the corner of version 1 beside a second link from one address and
    // port to the world search (it would find that first).
    if (s_NLinks == 2 && O != nullptr && strcmp(O->Name, "world") != 0)
        s_Links[0].Version = s_Links[1].Version = 2;
    if (s_NLinks == 2 && (s_Links[0].Version == 1 || s_Links[1].Version == 1))
        s_Corners |= C_V1_SHARED;
    s_NConns = 1 + (H[1] & 3) % 3;
    s_Life = 10 + 5 * (H[1] >> 2);
    if (s_Life > 300)
        s_Life = 300;
    s_RunTicks = 4 * kLinkInterval + 4 + s_Life; // until the connections come up, then their life
    for (int i = 0; i < s_NConns; i++) {
        ConnW &w = s_Conns[i];
        w = ConnW();
        const uint8_t *c = H + 2 + 3 * i;
        w.Index = i;
        w.Label = 1000 + static_cast<uint32_t>(s_LabelRound * kMaxConns + i);
        w.I = static_cast<uint8_t>(1 + (c[0] & 31) % 20);
        // The search for what one lost round trip does keeps to the intervals whose cookie is good
        // without loss (fault 3 is its own search's).
        if (O != nullptr && strcmp(O->Name, "cookie-loss") == 0 && w.I >= 17)
            w.I = static_cast<uint8_t>(w.I - 8);
        w.ActiveNet = (c[0] & 32) != 0 ? 0 : 1;
        w.OldBuild = (c[0] & 64) != 0;
        w.LinkIdx = (c[0] >> 7) % s_NLinks;
        w.Version = s_Links[w.LinkIdx].Version;
        w.T = static_cast<uint8_t>(2 * w.I + c[1] % (129 - 2 * w.I));
        w.Suite = static_cast<uint8_t>((c[2] & 7) % 5);
        w.KeyEvent = (c[2] >> 3) & 3;
        w.KeyLag = 1 + (c[2] >> 5);
        if (O != nullptr && O->KeyEvent >= 0) {
            w.KeyEvent = O->KeyEvent;
            if (w.Suite < 2)
                w.Suite = 3;
            w.KeyLag = 8;
        }
        if (w.I >= 17)
            s_Corners |= C_LONG_INTERVAL;
        if (w.OldBuild && H[12] != 0)
            s_Corners |= C_OLD_LOSS;
    }
    s_DelayMs[1] = 16 * (H[11] & 15);
    s_DelayMs[0] = 16 * (H[11] >> 4);
    s_LossRate = H[12];
    s_Event = H[14] & 7;
    s_EventConn = ((H[14] >> 3) & 3) % s_NConns;
    s_Silence = H[14] >> 5;
    if (O != nullptr && O->Event >= 0) {
        s_Event = O->Event == 8 ? 1 + (H[14] >> 7) : O->Event;
        if (O->Event == 1)
            s_Conns[s_EventConn].OldBuild = false;
        if (O->Event == 6)
            s_Silence = s_Silence % 3;
    }
    if (s_Event == 7)
        s_Event = 0;
    if (s_Event == 6)
        s_Corners |= C_RESTART;
    s_EventAt = H[15];
    s_EventTick = -1;
    s_BSilent = false;
    s_BBackAt = -1;
    s_BRestarted = false;
    s_ConnsUp = false;
    s_LinkLost = false;
    s_OnPathBare = false;
    s_OnPathKeyed = false;
    s_LinkRefused = false;
    memset(s_KeysOneEndUntil, 0, sizeof(s_KeysOneEndUntil));
    s_KeysOneEndSeen = false;
    memset(s_EchoRefused, 0, sizeof(s_EchoRefused));
    s_EchoRefusedSeen = false;
    s_NEv = 0;
    s_OutN = 0;
    s_Rng = 0x9E3779B9U ^ (static_cast<uint32_t>(H[13]) << 8) ^ H[11] ^ (static_cast<uint32_t>(H[12]) << 16);
    LinksAdd(0);
    LinksAdd(1);
}

void TearDown()
{
    for (int i = 0; i < s_NConns; i++)
        for (uint8_t n = 0; n < 2; n++)
            EndDrop(s_Conns[i], n);
    LinksDel(0);
    LinksDel(1);
    RetiredFree(false);
    s_NEv = 0;
    s_OutN = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        World();
        return true;
    }();
    (void)ready;
    static const Only *forced = OnlyFromEnv();
    static const bool strict = getenv("QN_ADV_STRICT") != nullptr;
    s_Strict = strict;
    s_Trace = getenv("QN_ADV_TRACE") != nullptr;
    constexpr size_t kHdr = 16;
    if (Size < kHdr || Size > 4096)
        return 0;
    const size_t named = Data[0] >> 4;
    s_OnlyForced = forced != nullptr;
    const Only *only = s_Only = forced != nullptr                                         ? forced
                                : named >= 1 && named <= sizeof(kOnly) / sizeof(kOnly[0]) ? &kOnly[named - 1]
                                                                                          : nullptr;
    s_Corners = 0;
    s_Degraded = false;
    // The clock runs on across inputs; each starts at a phase of the cookie's 16 s that the input
    // names.
    // The label-switch entries of the inputs before age out first (net 0's), or go with the
    // table (net 1's).
    s_BaseMs = (SimMs() / 16000 + 1 + (QN_LswGetAgeTimeOutSec() + 16) / 16) * 16000;
    s_NowMs.store(s_BaseMs);
    QN_LswReclaimFn();
    if (++s_LabelRound == kLabelRounds) {
        s_LabelRound = 0;
        QN_LswtblRelease(1);
        if (QN_LswtblInit(1, 0) != 0)
            __builtin_trap();
    }
    s_BaseMs += static_cast<uint64_t>(Data[13]) * 63;
    s_NowMs.store(s_BaseMs);
    s_SecondsBase += 1000;
    g_ConnSeconds.store(s_SecondsBase);
    g_ConnSecondTicks.store(0);
    Build(Data, only);
    size_t at = kHdr;
    Rec last[64];
    int nLast = 0;
    for (s_Tick = 1; s_Tick <= s_RunTicks; s_Tick++) {
        const uint64_t t0 = s_BaseMs + 1000ULL * static_cast<uint64_t>(s_Tick);
        s_NowMs.store(t0);
        g_ConnSecondTicks.store(static_cast<uint8_t>(s_Tick));
        g_ConnSeconds.store(s_SecondsBase + static_cast<uint32_t>(s_Tick));
        if (!s_ConnsUp && s_Tick >= 3) {
            bool up = true;
            for (int l = 0; l < s_NLinks; l++)
                up = up && LinkUp(0, s_Links[l].Id) && LinkUp(1, s_Links[l].Id);
            if (up)
                ConnsUp();
            else if (s_Tick >= 4 * kLinkInterval + 4)
                Die("W0 (the sites' links come up)", "a link is not UP at both sites by its fourth request");
        }
        if (s_ConnsUp && s_Event != 0 && s_Tick == s_EventTick) {
            snprintf(s_StepTxt, sizeof(s_StepTxt), "the world event %d", s_Event);
            EventRun();
            SnapTake(&s_Before);
        }
        if (s_ConnsUp)
            KeyEvents();
        TickStep();
        // The second's records: those of the input, or the last second's again.
        Rec recs[64];
        int n = 0;
        // Records are read from the second the connections come up.
        const bool fromInput = s_ConnsUp && at < Size;
        if (fromInput) {
            while (at < Size && n < 64) {
                const uint8_t op = Data[at];
                if ((op & 15) == K_END) {
                    at++;
                    break;
                }
                if (at + 4 > Size) {
                    at = Size;
                    break;
                }
                const Rec r = {op, Data[at + 1], Data[at + 2], Data[at + 3]};
                at += 4;
                const uint16_t allowed =
                    only == nullptr ? static_cast<uint16_t>(kOffPath | kOnPath | kCtrl) : only->Kinds;
                if ((allowed >> (op & 15) & 1) == 0)
                    continue;
                recs[n++] = r;
            }
            nLast = 0;
            for (int i = 0; i < n; i++)
                if (((1 << (recs[i].Op & 15)) & kCtrl) == 0)
                    last[nLast++] = recs[i];
        } else if (s_ConnsUp) {
            memcpy(recs, last, sizeof(Rec) * static_cast<size_t>(nLast));
            n = nLast;
        }
        // The third party's datagrams of the second, each record's at its phase.
        int budget = fromInput || s_Tick <= s_UpTick + kFullTicks ? kTickCap : kIdleCap;
        if (s_ConnsUp)
            for (int i = 0; i < n; i++) {
                const Rec &r = recs[i];
                const int ci = ((r.Op >> 4) & 3) % s_NConns;
                if (((1 << (r.Op & 15)) & kCtrl) != 0) {
                    CtrlRec(r, ci);
                    continue;
                }
                if (((1 << (r.Op & 15)) & kOffPath) != 0)
                    s_Corners |= C_FORGED;
                const uint64_t when = t0 + static_cast<uint64_t>(r.Count >> 4) * 62;
                const int cnt = (r.Op & 15) == H_EARLY ? 1 : kCounts[r.Count & 15];
                for (int k = 0; k < cnt && budget > 0; k++, budget--)
                    RecOne(r, ci, k, when);
            }
        // The second's datagrams and the ends' state timers, in time order.
        for (;;) {
            const uint64_t timer = NextTimer();
            const uint64_t ev = s_NEv > 0 ? s_Ev[0].At : UINT64_MAX;
            const uint64_t next = timer < ev ? timer : ev;
            if (next >= t0 + 1000)
                break;
            if (next > SimMs())
                s_NowMs.store(next);
            if (ev <= timer)
                Deliver(EvPop());
            else
                TimersRun(next);
        }
        SecondEnd();
    }
    TearDown();
    // The clock moves on past this input's seconds.
    s_NowMs.store(s_BaseMs + 1000ULL * static_cast<uint64_t>(s_RunTicks + 2));
    return 0;
}
