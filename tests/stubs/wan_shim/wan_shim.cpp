// wan_shim: a test relay that stands for a WAN link between two namespaces. It runs in a middle
// namespace R that holds one end of each of two veth pairs and copies every Ethernet frame from
// one to the other through AF_PACKET sockets (a plain L2 wire: ARP and neighbour discovery pass
// too), with, per direction, a delay, drops by rule and a seeded random loss.
//
//   wan_shim --if-a IF --if-b IF [options]
//
//   direction "ab" is from IF-A to IF-B, "ba" the other way; every option below may be given
//   for both directions with its -ab or -ba suffix:
//   --delay-ab MS[,MS...]   hold each frame MS milliseconds; a list is used in turn, frame by
//                           frame (20,60 alternates), so a link with jitter is repeatable
//   --delay-next-ab MS[,MS...]  the delay that SIGUSR2 switches to, and the next SIGUSR2
//                           back: a change of latency on a wire that stays up (a restart to
//                           change --delay cuts it for as long as the restart takes, which a
//                           busy machine stretches to seconds). Frames already held keep their
//                           time. Each switch prints "delay ab=MS[,MS...] ba=MS[,MS...]" on
//                           stdout once new frames take it
//   --drop-ab RULE          drop frames by rule; may be repeated. RULE is comma-separated keys:
//                             proto=icmp|icmp6|udp|tcp|any (default any; icmp and icmp6 match
//                             echo requests only unless type=N is given)
//                             type=N     ICMP or ICMPv6 type
//                             port=P     UDP or TCP destination port
//                             every=N    drop every N-th matching frame (default 1: all)
//                             first=N    only among the first N matching frames
//   --loss-ab PERMILLE      drop that share of the remaining frames at random
//   --rate-ab KBITS         a link of that many kbit/s after the delay: frames leave one after
//                           another, each taking its length's time
//   --drop-seg-ab RULE      drop listed TCP data segments; may be repeated. RULE: port=P,seg=N
//                           drops the N-th segment with payload (counted from 1) of every
//                           connection to or from port P; a retransmission is counted too
//   --reorder-ab K[,EVERY]  hold every EVERY-th frame (default 100) until K more have left
//   --dup-ab EVERY          send every EVERY-th frame twice
//   --vanish-ab BYTES       frames whose IP packet is longer than BYTES vanish
//   --close-win-ab PORT     while closing is on, the TCP segments that IPv4 UDP datagrams to or
//                           from PORT carry behind a plain link header (its length in 4-byte
//                           words at byte 1, payload type 1 at byte 4) announce a zero window,
//                           both checksums mended; SIGUSR1 switches closing on and off (off at
//                           start), so a receiver's long closed window can be played on the wire
//   --drop-ka-ab PORT,SKIP,COUNT
//                           among the frames that carry a tunnel connection's keep-alive (either
//                           wire version) in an IPv4 UDP datagram to or from PORT, drop COUNT
//                           consecutive ones after the first SKIP; each dropped one is told on
//                           stdout as "ka-dropped ab N" (N: its number, from 1)
//   --replay-ka-ab PORT,MS,TIMES
//                           send every frame that carries such a keep-alive TIMES more times, MS
//                           milliseconds apart: a host on the path that replays what it read
//   --seed N                seed of the random loss (default 1): the same seed drops the same
//                           frames of the same traffic
//
//   A cut of the path takes every frame both ways for a while (frames already held for their
//   delay still arrive, as those past the break would):
//   --cut-at S[,S...]       a cut begins S seconds (decimals allowed, 5.25) after "ready"; may
//                           be repeated
//   --cut-for MS            how long each cut lasts (default 500)
//   --control FIFO          a named pipe (made by the caller) the relay reads lines from:
//                           "cut MS" cuts the path now for MS milliseconds (one in force is
//                           lengthened to end then at the latest); other lines are refused on
//                           stderr and change nothing
//   Each cut prints "cut begins T MS" when it begins and "cut ends T ab=N ba=N" when it ends,
//   T the time on CLOCK_MONOTONIC in seconds (Python's time.monotonic() reads the same clock),
//   N the frames it took each way (they count as dropped too)
//
// It prints "ready" on stdout once both sockets are bound, and on SIGTERM or SIGINT one line
// per direction, "ab forwarded=N dropped=N" (and "ab closed=N", the segments whose window it
// closed, for a direction with --close-win; "ab cut=N", the frames cuts took, when a cut was
// asked for), then exits 0. Bad options: usage on stderr, exit 2.
// Frames that R's own stack sends are not relayed: the interfaces in R carry no addresses and
// the sockets ignore outgoing frames. Frames travel with their offload header (PACKET_VNET_HDR),
// so a checksum left to the hardware or a large segmented frame arrives as sent.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kFrameMax = 65536 + 64;
constexpr size_t kPoolSize = 4096;
// The offload header (struct virtio_net_hdr) in front of every frame read or written.
constexpr size_t kVnetHdrLen = 10;

volatile sig_atomic_t s_Stop = 0;
volatile sig_atomic_t s_CloseWin = 0;
volatile sig_atomic_t s_DelaySwitches = 0;

void OnSignal(int)
{
    s_Stop = 1;
}

void OnToggle(int)
{
    s_CloseWin = !s_CloseWin;
}

void OnDelaySwitch(int)
{
    s_DelaySwitches = s_DelaySwitches + 1;
}

struct DropRule {
    int Proto = -1; // IP protocol number, -1 any
    int Type = -1;  // ICMP type, -1: echo request for ICMP rules
    int Port = -1;  // destination port, -1 any
    uint64_t Every = 1;
    uint64_t First = 0; // 0: no limit
    uint64_t Seen = 0;
};

struct SegRule {
    int Port = -1;
    uint64_t Seg = 0;
};

struct Direction {
    std::vector<uint32_t> DelayMs;
    std::vector<uint32_t> DelayNextMs; // what SIGUSR2 swaps with DelayMs
    bool HasDelayNext = false;
    uint64_t RateKbit = 0;
    uint64_t LinkFreeUs = 0; // when the rate-capped link has sent what it holds
    std::vector<SegRule> SegRules;
    std::map<uint64_t, uint64_t> SegsSeen; // data segments per connection (ports)
    uint64_t ReorderK = 0, ReorderEvery = 100, Frames = 0;
    uint64_t DupEvery = 0;
    uint64_t VanishAbove = 0;
    int KaPort = -1; // --drop-ka
    uint64_t KaSkip = 0, KaCount = 0, KaSeen = 0;
    int ReplayPort = -1; // --replay-ka
    uint64_t ReplayMs = 0, ReplayTimes = 0;
    int CloseWinPort = -1;
    uint64_t Closed = 0;    // segments whose window was closed
    long Held = -1;         // the frame held back for reordering
    uint64_t HeldAfter = 0; // it leaves once this many frames have
    size_t NextDelay = 0;
    std::vector<DropRule> Rules;
    uint32_t LossPermille = 0;
    uint64_t Forwarded = 0;
    uint64_t Dropped = 0;
    uint64_t Cut = 0, CutNow = 0; // frames cuts took: all of them, the one in force
    int InFd = -1;
    int OutFd = -1;
};

struct Frame {
    uint8_t *Data = nullptr;
    size_t Len = 0;
    int OutFd = -1;
};

[[noreturn]] void Usage(const char *Why)
{
    fprintf(stderr,
            "wan_shim: %s\nusage: wan_shim --if-a IF --if-b IF [--delay-ab MS[,MS...]] [--delay-ba ...] "
            "[--drop-ab RULE]... [--drop-ba RULE]... [--loss-ab PERMILLE] [--loss-ba PERMILLE] [--rate-ab KBITS] "
            "[--drop-seg-ab port=P,seg=N]... [--reorder-ab K[,EVERY]] [--dup-ab EVERY] [--vanish-ab BYTES] "
            "[--close-win-ab PORT] [--delay-next-ab MS[,MS...]] [--drop-ka-ab PORT,SKIP,COUNT] "
            "[--replay-ka-ab PORT,MS,TIMES] [--seed N] [--cut-at S[,S...]] [--cut-for MS] [--control FIFO] "
            "(each -ab option also as -ba)\n",
            Why);
    exit(2);
}

uint64_t Number(const std::string &Text, uint64_t Max)
{
    if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos || Text.size() > 12)
        Usage(("not a number: " + Text).c_str());
    uint64_t v = std::stoull(Text);
    if (v > Max)
        Usage(("number too large: " + Text).c_str());
    return v;
}

std::vector<std::string> Split(const std::string &Text, char Sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = Text.find(Sep, start);
        out.push_back(Text.substr(start, at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// Seconds with up to three decimals ("5", "5.25") in milliseconds.
uint64_t Millis(const std::string &Text)
{
    const size_t dot = Text.find('.');
    const std::string whole = Text.substr(0, dot), frac = dot == std::string::npos ? "" : Text.substr(dot + 1);
    if (whole.empty() || frac.size() > 3 || (dot != std::string::npos && frac.empty()))
        Usage(("not a time in seconds: " + Text).c_str());
    uint64_t ms = Number(whole, 86400) * 1000u;
    if (!frac.empty())
        ms += Number(frac + std::string(3 - frac.size(), '0'), 999);
    return ms;
}

// A delay list as the options give it ("0" for none).
std::string DelayText(const std::vector<uint32_t> &Ms)
{
    std::string out;
    for (uint32_t v : Ms)
        out += (out.empty() ? "" : ",") + std::to_string(v);
    return out.empty() ? "0" : out;
}

DropRule ParseRule(const std::string &Text)
{
    DropRule r;
    for (const std::string &kv : Split(Text, ',')) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos)
            Usage(("bad rule item: " + kv).c_str());
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "proto") {
            if (v == "icmp")
                r.Proto = IPPROTO_ICMP;
            else if (v == "icmp6")
                r.Proto = IPPROTO_ICMPV6;
            else if (v == "udp")
                r.Proto = IPPROTO_UDP;
            else if (v == "tcp")
                r.Proto = IPPROTO_TCP;
            else if (v == "any")
                r.Proto = -1;
            else
                Usage(("bad proto: " + v).c_str());
        } else if (k == "type") {
            r.Type = static_cast<int>(Number(v, 255));
        } else if (k == "port") {
            r.Port = static_cast<int>(Number(v, 65535));
        } else if (k == "every") {
            r.Every = Number(v, UINT32_MAX);
            if (r.Every == 0)
                Usage("every=0");
        } else if (k == "first") {
            r.First = Number(v, UINT32_MAX);
        } else {
            Usage(("unknown rule key: " + k).c_str());
        }
    }
    return r;
}

// The transport of an IPv4 or IPv6 frame: protocol, ICMP type, destination port; false for
// anything else (ARP, neighbour discovery still counts as ICMPv6) or a frame too short to tell.
bool Classify(const uint8_t *F, size_t Len, int *Proto, int *Type, int *Port)
{
    *Proto = -1;
    *Type = -1;
    *Port = -1;
    if (Len < sizeof(struct ether_header))
        return false;
    uint16_t ethType = static_cast<uint16_t>((F[12] << 8) | F[13]);
    const uint8_t *l3 = F + sizeof(struct ether_header);
    size_t left = Len - sizeof(struct ether_header);
    const uint8_t *l4 = nullptr;
    if (ethType == ETHERTYPE_IP) {
        if (left < 20)
            return false;
        size_t hl = 4u * (l3[0] & 0x0F);
        if (hl < 20 || left < hl)
            return false;
        *Proto = l3[9];
        l4 = l3 + hl;
        left -= hl;
    } else if (ethType == ETHERTYPE_IPV6) {
        if (left < 40)
            return false;
        *Proto = l3[6];
        l4 = l3 + 40;
        left -= 40;
    } else {
        return false;
    }
    if ((*Proto == IPPROTO_ICMP || *Proto == IPPROTO_ICMPV6) && left >= 1)
        *Type = l4[0];
    if ((*Proto == IPPROTO_UDP || *Proto == IPPROTO_TCP) && left >= 4)
        *Port = (l4[2] << 8) | l4[3];
    return true;
}

bool Matches(const DropRule &R, int Proto, int Type, int Port)
{
    if (R.Proto != -1 && R.Proto != Proto)
        return false;
    if (R.Proto == IPPROTO_ICMP || R.Proto == IPPROTO_ICMPV6) {
        int want = R.Type != -1 ? R.Type : (R.Proto == IPPROTO_ICMP ? ICMP_ECHO : ICMP6_ECHO_REQUEST);
        if (Type != want)
            return false;
    } else if (R.Type != -1 && R.Type != Type) {
        return false;
    }
    return R.Port == -1 || R.Port == Port;
}

// Payload bytes and the connection's ports of a TCP frame; false for anything else.
bool TcpData(const uint8_t *F, size_t Len, uint64_t *Conn, int *SrcPort, int *DstPort, size_t *L3Len)
{
    *L3Len = 0;
    if (Len < sizeof(struct ether_header) + 20)
        return false;
    const uint8_t *l3 = F + sizeof(struct ether_header);
    size_t left = Len - sizeof(struct ether_header);
    uint16_t ethType = static_cast<uint16_t>((F[12] << 8) | F[13]);
    size_t hl, total;
    int proto;
    if (ethType == ETHERTYPE_IP) {
        hl = 4u * (l3[0] & 0x0F);
        total = static_cast<size_t>((l3[2] << 8) | l3[3]);
        proto = l3[9];
    } else if (ethType == ETHERTYPE_IPV6 && left >= 40) {
        hl = 40;
        total = 40u + static_cast<size_t>((l3[4] << 8) | l3[5]);
        proto = l3[6];
    } else {
        return false;
    }
    *L3Len = total;
    if (proto != IPPROTO_TCP || hl < 20 || total > left || total < hl + 20)
        return false;
    const uint8_t *t = l3 + hl;
    size_t thl = 4u * (t[12] >> 4);
    if (thl < 20 || hl + thl >= total)
        return false;
    *SrcPort = (t[0] << 8) | t[1];
    *DstPort = (t[2] << 8) | t[3];
    *Conn = static_cast<uint64_t>(*SrcPort) << 16 | static_cast<uint64_t>(*DstPort);
    return true;
}

bool DropBySegment(Direction &D, const uint8_t *F, size_t Len)
{
    uint64_t conn;
    int src, dst;
    size_t l3;
    if (D.SegRules.empty() || Len < kVnetHdrLen || !TcpData(F + kVnetHdrLen, Len - kVnetHdrLen, &conn, &src, &dst, &l3))
        return false;
    uint64_t n = ++D.SegsSeen[conn];
    for (const SegRule &r : D.SegRules)
        if ((r.Port == src || r.Port == dst) && r.Seg == n)
            return true;
    return false;
}

size_t L3Length(const uint8_t *F, size_t Len)
{
    uint64_t conn;
    int src, dst;
    size_t l3 = 0;
    if (Len >= kVnetHdrLen)
        TcpData(F + kVnetHdrLen, Len - kVnetHdrLen, &conn, &src, &dst, &l3);
    if (l3 == 0 && Len >= kVnetHdrLen + sizeof(struct ether_header))
        l3 = Len - kVnetHdrLen - sizeof(struct ether_header);
    return l3;
}

bool DropByRule(Direction &D, const uint8_t *F, size_t Len)
{
    int proto, type, port;
    bool ip = Len >= kVnetHdrLen && Classify(F + kVnetHdrLen, Len - kVnetHdrLen, &proto, &type, &port);
    bool drop = false;
    for (DropRule &r : D.Rules) {
        if (!ip || !Matches(r, proto, type, port))
            continue;
        r.Seen++;
        if ((r.First == 0 || r.Seen <= r.First) && r.Seen % r.Every == 0)
            drop = true;
    }
    return drop;
}

// Whether the frame carries a tunnel connection's keep-alive in an IPv4 UDP datagram to or from
// Port: version 2, the tunnel header's next header 65; version 1, a control message (header type
// 2, control bit) whose command is 4.
bool CarriesKeepalive(const uint8_t *F, size_t Len, int Port)
{
    if (Port < 0 || Len < kVnetHdrLen + sizeof(struct ether_header) + 28 + 12)
        return false;
    const uint8_t *eth = F + kVnetHdrLen;
    if (((eth[12] << 8) | eth[13]) != ETHERTYPE_IP)
        return false;
    const uint8_t *ip = eth + sizeof(struct ether_header);
    const size_t left = Len - kVnetHdrLen - sizeof(struct ether_header);
    const size_t hl = 4u * (ip[0] & 0x0F), total = static_cast<size_t>((ip[2] << 8) | ip[3]);
    if (ip[9] != IPPROTO_UDP || hl < 20 || total > left || total < hl + 8 + 12 || (((ip[6] << 8) | ip[7]) & 0x3fff))
        return false;
    const uint8_t *udp = ip + hl;
    if (((udp[0] << 8) | udp[1]) != Port && ((udp[2] << 8) | udp[3]) != Port)
        return false;
    const uint8_t *t = udp + 8;
    if ((t[0] >> 5) == 2)
        return t[4] == 65;
    return (t[0] >> 5) == 1 && (t[0] & 0x12) == 0x02 && t[8] == 4;
}

// A ones' complement checksum after a 16-bit field went from Old to New (RFC 1624).
uint16_t CsumUpdate(uint16_t Sum, uint16_t Old, uint16_t New)
{
    uint32_t s = static_cast<uint16_t>(~Sum) + static_cast<uint32_t>(static_cast<uint16_t>(~Old)) + New;
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// Sets to 0 the window of the TCP segment an IPv4 UDP datagram to or from Port carries behind a
// plain link header; true when it did. A UDP checksum left to the offload (NEEDS_CSUM) is
// computed after this, over the new bytes.
bool CloseWindow(uint8_t *F, size_t Len, int Port)
{
    if (Len < kVnetHdrLen + sizeof(struct ether_header) + 28)
        return false;
    const bool partial = (F[0] & 1) != 0; // VIRTIO_NET_HDR_F_NEEDS_CSUM
    uint8_t *eth = F + kVnetHdrLen;
    if (((eth[12] << 8) | eth[13]) != ETHERTYPE_IP)
        return false;
    uint8_t *ip = eth + sizeof(struct ether_header);
    const size_t left = Len - kVnetHdrLen - sizeof(struct ether_header);
    const size_t hl = 4u * (ip[0] & 0x0F), total = static_cast<size_t>((ip[2] << 8) | ip[3]);
    if (ip[9] != IPPROTO_UDP || hl < 20 || total > left || total < hl + 8 || (((ip[6] << 8) | ip[7]) & 0x3fff))
        return false;
    uint8_t *udp = ip + hl;
    if (((udp[0] << 8) | udp[1]) != Port && ((udp[2] << 8) | udp[3]) != Port)
        return false;
    uint8_t *link = udp + 8;
    const size_t payload = total - hl - 8;
    if (payload < 5 || link[4] != 1)
        return false;
    const size_t lh = 4u * link[1];
    if (lh < 5 || payload < lh + 20)
        return false;
    uint8_t *tcp = link + lh;
    const uint16_t win = static_cast<uint16_t>((tcp[14] << 8) | tcp[15]);
    if (win == 0)
        return false;
    const uint16_t tsum = static_cast<uint16_t>((tcp[16] << 8) | tcp[17]);
    const uint16_t t2 = CsumUpdate(tsum, win, 0);
    tcp[14] = tcp[15] = 0;
    tcp[16] = static_cast<uint8_t>(t2 >> 8);
    tcp[17] = static_cast<uint8_t>(t2);
    const uint16_t usum = static_cast<uint16_t>((udp[6] << 8) | udp[7]);
    if (!partial && usum != 0) {
        // The datagram's sum covers both changed fields.
        uint16_t u2 = CsumUpdate(CsumUpdate(usum, win, 0), tsum, t2);
        if (u2 == 0)
            u2 = 0xffff;
        udp[6] = static_cast<uint8_t>(u2 >> 8);
        udp[7] = static_cast<uint8_t>(u2);
    }
    return true;
}

int OpenPacketSocket(const char *IfName)
{
    unsigned idx = if_nametoindex(IfName);
    if (idx == 0) {
        fprintf(stderr, "wan_shim: no interface %s\n", IfName);
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("wan_shim: socket");
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) != 0) {
        perror("wan_shim: PACKET_VNET_HDR");
        close(fd);
        return -1;
    }
    // A wire does not lose a burst: the socket holds several megabytes of frames (root may raise
    // its own limits; without it the default stays).
    int bytes = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    // Frames this socket (or R's own stack) sends are not read back.
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) != 0) {
        perror("wan_shim: PACKET_IGNORE_OUTGOING");
        close(fd);
        return -1;
    }
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(idx);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) != 0) {
        perror("wan_shim: bind");
        close(fd);
        return -1;
    }
    struct packet_mreq mr = {};
    mr.mr_ifindex = static_cast<int>(idx);
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0) {
        perror("wan_shim: promiscuous mode");
        close(fd);
        return -1;
    }
    return fd;
}

uint64_t NowUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

int main(int argc, char **argv)
{
    std::string ifA, ifB;
    Direction dir[2]; // 0: ab, 1: ba
    uint64_t seed = 1;
    std::vector<uint64_t> cutAtMs; // cuts by schedule, from "ready"
    uint64_t cutForMs = 500;
    std::string controlPath;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (i + 1 >= argc)
            Usage(("missing value of " + opt).c_str());
        std::string v = argv[++i];
        int d = -1;
        if (opt.size() > 3 &&
            (opt.compare(opt.size() - 3, 3, "-ab") == 0 || opt.compare(opt.size() - 3, 3, "-ba") == 0))
            d = opt.compare(opt.size() - 3, 3, "-ab") == 0 ? 0 : 1;
        std::string base = d >= 0 ? opt.substr(0, opt.size() - 3) : opt;
        if (opt == "--if-a") {
            ifA = v;
        } else if (opt == "--if-b") {
            ifB = v;
        } else if (opt == "--seed") {
            seed = Number(v, UINT64_MAX / 2);
        } else if (opt == "--cut-at") {
            for (const std::string &t : Split(v, ','))
                cutAtMs.push_back(Millis(t));
        } else if (opt == "--cut-for") {
            cutForMs = Number(v, 3600000);
            if (cutForMs == 0)
                Usage("cut-for 0");
        } else if (opt == "--control") {
            controlPath = v;
        } else if (d >= 0 && (base == "--delay" || base == "--delay-next")) {
            std::vector<uint32_t> &list = base == "--delay" ? dir[d].DelayMs : dir[d].DelayNextMs;
            list.clear();
            for (const std::string &ms : Split(v, ','))
                list.push_back(static_cast<uint32_t>(Number(ms, 600000)));
            if (base == "--delay-next")
                dir[d].HasDelayNext = true;
        } else if (d >= 0 && base == "--drop") {
            dir[d].Rules.push_back(ParseRule(v));
        } else if (d >= 0 && base == "--loss") {
            dir[d].LossPermille = static_cast<uint32_t>(Number(v, 1000));
        } else if (d >= 0 && base == "--rate") {
            dir[d].RateKbit = Number(v, 100000000);
            if (dir[d].RateKbit == 0)
                Usage("rate 0");
        } else if (d >= 0 && base == "--drop-seg") {
            SegRule r;
            for (const std::string &kv : Split(v, ',')) {
                size_t eq = kv.find('=');
                std::string k = eq == std::string::npos ? kv : kv.substr(0, eq);
                std::string val = eq == std::string::npos ? "" : kv.substr(eq + 1);
                if (k == "port")
                    r.Port = static_cast<int>(Number(val, 65535));
                else if (k == "seg")
                    r.Seg = Number(val, UINT32_MAX);
                else
                    Usage(("unknown segment rule key: " + k).c_str());
            }
            if (r.Port < 0 || r.Seg == 0)
                Usage("a segment rule needs port= and seg= (from 1)");
            dir[d].SegRules.push_back(r);
        } else if (d >= 0 && base == "--reorder") {
            std::vector<std::string> parts = Split(v, ',');
            if (parts.size() > 2)
                Usage("--reorder K[,EVERY]");
            dir[d].ReorderK = Number(parts[0], 1000);
            if (parts.size() == 2)
                dir[d].ReorderEvery = Number(parts[1], UINT32_MAX);
            if (dir[d].ReorderK == 0 || dir[d].ReorderEvery == 0)
                Usage("reorder needs K and EVERY above 0");
        } else if (d >= 0 && base == "--dup") {
            dir[d].DupEvery = Number(v, UINT32_MAX);
            if (dir[d].DupEvery == 0)
                Usage("dup 0");
        } else if (d >= 0 && base == "--vanish") {
            dir[d].VanishAbove = Number(v, 65535);
        } else if (d >= 0 && (base == "--drop-ka" || base == "--replay-ka")) {
            std::vector<std::string> parts = Split(v, ',');
            if (parts.size() != 3)
                Usage((base + " PORT,N,M").c_str());
            const int port = static_cast<int>(Number(parts[0], 65535));
            if (base == "--drop-ka") {
                dir[d].KaPort = port;
                dir[d].KaSkip = Number(parts[1], UINT32_MAX);
                dir[d].KaCount = Number(parts[2], UINT32_MAX);
            } else {
                dir[d].ReplayPort = port;
                dir[d].ReplayMs = Number(parts[1], 600000);
                dir[d].ReplayTimes = Number(parts[2], 1000);
            }
        } else if (d >= 0 && base == "--close-win") {
            dir[d].CloseWinPort = static_cast<int>(Number(v, 65535));
        } else {
            Usage(("unknown option " + opt).c_str());
        }
    }
    if (ifA.empty() || ifB.empty() || ifA == ifB)
        Usage("two different interfaces are needed");

    std::sort(cutAtMs.begin(), cutAtMs.end());

    int fdA = OpenPacketSocket(ifA.c_str());
    int fdB = fdA >= 0 ? OpenPacketSocket(ifB.c_str()) : -1;
    if (fdA < 0 || fdB < 0)
        return 1;
    // Opened for writing too, so that the pipe never reads as closed between two writers.
    int fdCtl = -1;
    if (!controlPath.empty()) {
        fdCtl = open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fdCtl < 0) {
            fprintf(stderr, "wan_shim: control %s: %s\n", controlPath.c_str(), strerror(errno));
            return 1;
        }
    }
    dir[0].InFd = fdA;
    dir[0].OutFd = fdB;
    dir[1].InFd = fdB;
    dir[1].OutFd = fdA;

    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction toggle = {};
    toggle.sa_handler = OnToggle;
    sigaction(SIGUSR1, &toggle, nullptr);
    // SIGUSR2 is taken only while the relay waits (ppoll below), so a switch sent just before a
    // wait that would last until the next frame is not left pending through it.
    struct sigaction delaySwitch = {};
    delaySwitch.sa_handler = OnDelaySwitch;
    sigaction(SIGUSR2, &delaySwitch, nullptr);
    sigset_t usr2, waitMask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &waitMask);
    sigdelset(&waitMask, SIGUSR2);
    sig_atomic_t switched = 0;

    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<uint32_t> permille(0, 999);
    // Frames waiting for their time, by due time (equal times keep their order).
    std::multimap<uint64_t, size_t> queue;
    // The frames' room is left unwritten: only what traffic touches is ever backed by memory, so
    // the relay is ready at once, and a restart to change its options cuts the link only briefly
    // (filling 256 MB first took seconds on a busy machine, longer than a connection's keep-alive
    // time-out).
    std::unique_ptr<uint8_t[]> room(new uint8_t[kPoolSize * kFrameMax]);
    std::vector<Frame> pool(kPoolSize);
    std::vector<size_t> freeSlots;
    for (size_t i = 0; i < kPoolSize; i++) {
        pool[i].Data = room.get() + i * kFrameMax;
        freeSlots.push_back(kPoolSize - 1 - i);
    }
    printf("ready\n");
    fflush(stdout);
    const uint64_t readyUs = NowUs();
    size_t nextCut = 0;
    uint64_t cutEndUs = 0; // while a cut is in force: when it ends; else 0
    std::string ctlLine;
    // A cut from now for Ms, or one in force lengthened to end then at the latest.
    auto beginCut = [&](uint64_t Now, uint64_t Ms) {
        const uint64_t end = Now + Ms * 1000u;
        if (cutEndUs == 0) {
            printf("cut begins %.6f %llu\n", Now / 1e6, static_cast<unsigned long long>(Ms));
            fflush(stdout);
            dir[0].CutNow = dir[1].CutNow = 0;
        }
        if (end > cutEndUs)
            cutEndUs = end;
    };
    auto cutEvents = [&](uint64_t Now) {
        while (nextCut < cutAtMs.size() && readyUs + cutAtMs[nextCut] * 1000u <= Now) {
            beginCut(Now, cutForMs);
            nextCut++;
        }
        if (cutEndUs && cutEndUs <= Now) {
            printf("cut ends %.6f ab=%llu ba=%llu\n", Now / 1e6, static_cast<unsigned long long>(dir[0].CutNow),
                   static_cast<unsigned long long>(dir[1].CutNow));
            fflush(stdout);
            cutEndUs = 0;
        }
    };
    auto readControl = [&]() {
        char buf[512];
        ssize_t got;
        while ((got = read(fdCtl, buf, sizeof(buf))) > 0) {
            ctlLine.append(buf, static_cast<size_t>(got));
            size_t nl;
            while ((nl = ctlLine.find('\n')) != std::string::npos) {
                const std::string line = ctlLine.substr(0, nl);
                ctlLine.erase(0, nl + 1);
                const std::vector<std::string> w = Split(line, ' ');
                const bool ok = w.size() == 2 && w[0] == "cut" && !w[1].empty() && w[1].size() <= 7 &&
                                w[1].find_first_not_of("0123456789") == std::string::npos && std::stoull(w[1]) > 0;
                if (ok) {
                    beginCut(NowUs(), std::stoull(w[1]));
                } else {
                    fprintf(stderr, "wan_shim: control: not understood: %s\n", line.c_str());
                    fflush(stderr);
                }
            }
            if (ctlLine.size() > 4096)
                ctlLine.clear(); // no line that long is one
        }
    };

    struct pollfd pfd[3] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}, {fdCtl, POLLIN, 0}};
    const nfds_t npfd = fdCtl >= 0 ? 3 : 2;
    while (!s_Stop) {
        cutEvents(NowUs());
        if (switched != s_DelaySwitches) {
            switched = s_DelaySwitches;
            for (Direction &dr : dir) {
                if (!dr.HasDelayNext)
                    continue;
                dr.DelayMs.swap(dr.DelayNextMs);
                dr.NextDelay = 0;
            }
            printf("delay ab=%s ba=%s\n", DelayText(dir[0].DelayMs).c_str(), DelayText(dir[1].DelayMs).c_str());
            fflush(stdout);
        }
        struct timespec wait = {0, 0};
        const struct timespec *timeout = nullptr;
        uint64_t due = UINT64_MAX;
        if (!queue.empty())
            due = queue.begin()->first;
        if (cutEndUs && cutEndUs < due)
            due = cutEndUs;
        if (nextCut < cutAtMs.size() && readyUs + cutAtMs[nextCut] * 1000u < due)
            due = readyUs + cutAtMs[nextCut] * 1000u;
        if (due != UINT64_MAX) {
            uint64_t now = NowUs();
            if (due > now) {
                wait.tv_sec = static_cast<time_t>((due - now) / 1000000u);
                wait.tv_nsec = static_cast<long>((due - now) % 1000000u * 1000u);
            }
            timeout = &wait;
        }
        int n = ppoll(pfd, npfd, timeout, &waitMask);
        if (n < 0 && errno != EINTR) {
            perror("wan_shim: poll");
            break;
        }
        if (n > 0 && fdCtl >= 0 && (pfd[2].revents & POLLIN))
            readControl();
        cutEvents(NowUs());
        for (int d = 0; d < 2 && n > 0; d++) {
            if ((pfd[d].revents & POLLIN) == 0)
                continue;
            Direction &dr = dir[d];
            // A batch per wake-up, so one busy direction cannot starve the other.
            for (int k = 0; k < 64 && !freeSlots.empty(); k++) {
                size_t slot = freeSlots.back();
                ssize_t got = recv(dr.InFd, pool[slot].Data, kFrameMax, 0);
                if (got <= 0)
                    break;
                size_t len = static_cast<size_t>(got);
                const uint8_t *fr = pool[slot].Data;
                if (cutEndUs) {
                    dr.Cut++;
                    dr.CutNow++;
                    dr.Dropped++;
                    continue;
                }
                if (CarriesKeepalive(fr, len, dr.KaPort)) {
                    const uint64_t n = ++dr.KaSeen;
                    if (n > dr.KaSkip && n <= dr.KaSkip + dr.KaCount) {
                        printf("ka-dropped %s %llu\n", d == 0 ? "ab" : "ba", static_cast<unsigned long long>(n));
                        fflush(stdout);
                        dr.Dropped++;
                        continue;
                    }
                }
                if (DropByRule(dr, fr, len) || (dr.VanishAbove && L3Length(fr, len) > dr.VanishAbove) ||
                    DropBySegment(dr, fr, len) || (dr.LossPermille > 0 && permille(rng) < dr.LossPermille)) {
                    dr.Dropped++;
                    continue;
                }
                if (dr.CloseWinPort >= 0 && s_CloseWin && CloseWindow(pool[slot].Data, len, dr.CloseWinPort))
                    dr.Closed++;
                uint32_t delay = 0;
                if (!dr.DelayMs.empty()) {
                    delay = dr.DelayMs[dr.NextDelay];
                    dr.NextDelay = (dr.NextDelay + 1) % dr.DelayMs.size();
                }
                freeSlots.pop_back();
                pool[slot].Len = len;
                pool[slot].OutFd = dr.OutFd;
                dr.Frames++;
                uint64_t due = NowUs() + static_cast<uint64_t>(delay) * 1000u;
                if (dr.RateKbit) {
                    // Wire time of the frame (offload header aside) on the capped link.
                    const uint64_t wire = (static_cast<uint64_t>(len - kVnetHdrLen) * 8000u) / dr.RateKbit;
                    due = (due > dr.LinkFreeUs ? due : dr.LinkFreeUs) + wire;
                    dr.LinkFreeUs = due;
                }
                if (dr.ReorderK && dr.Held < 0 && dr.Frames % dr.ReorderEvery == 0) {
                    dr.Held = static_cast<long>(slot);
                    dr.HeldAfter = dr.Frames + dr.ReorderK;
                } else {
                    queue.emplace(due, slot);
                    if (dr.Held >= 0 && dr.Frames >= dr.HeldAfter) {
                        queue.emplace(due, static_cast<size_t>(dr.Held));
                        dr.Held = -1;
                    }
                }
                if (CarriesKeepalive(fr, len, dr.ReplayPort)) {
                    for (uint64_t r = 1; r <= dr.ReplayTimes && !freeSlots.empty(); r++) {
                        size_t copy = freeSlots.back();
                        freeSlots.pop_back();
                        memcpy(pool[copy].Data, fr, len);
                        pool[copy].Len = len;
                        pool[copy].OutFd = dr.OutFd;
                        queue.emplace(due + r * dr.ReplayMs * 1000u, copy);
                    }
                }
                if (dr.DupEvery && dr.Frames % dr.DupEvery == 0 && !freeSlots.empty()) {
                    size_t copy = freeSlots.back();
                    freeSlots.pop_back();
                    memcpy(pool[copy].Data, fr, len);
                    pool[copy].Len = len;
                    pool[copy].OutFd = dr.OutFd;
                    queue.emplace(due, copy);
                }
                dr.Forwarded++;
            }
        }
        uint64_t now = NowUs();
        while (!queue.empty() && queue.begin()->first <= now) {
            size_t slot = queue.begin()->second;
            queue.erase(queue.begin());
            if (send(pool[slot].OutFd, pool[slot].Data, pool[slot].Len, 0) < 0 && errno != EAGAIN && errno != ENOBUFS)
                perror("wan_shim: send");
            freeSlots.push_back(slot);
        }
    }
    printf("ab forwarded=%llu dropped=%llu\n", static_cast<unsigned long long>(dir[0].Forwarded),
           static_cast<unsigned long long>(dir[0].Dropped));
    printf("ba forwarded=%llu dropped=%llu\n", static_cast<unsigned long long>(dir[1].Forwarded),
           static_cast<unsigned long long>(dir[1].Dropped));
    for (int d = 0; d < 2; d++)
        if (dir[d].CloseWinPort >= 0)
            printf("%s closed=%llu\n", d == 0 ? "ab" : "ba", static_cast<unsigned long long>(dir[d].Closed));
    if (!cutAtMs.empty() || fdCtl >= 0)
        for (int d = 0; d < 2; d++)
            printf("%s cut=%llu\n", d == 0 ? "ab" : "ba", static_cast<unsigned long long>(dir[d].Cut));
    fflush(stdout);
    if (fdCtl >= 0)
        close(fdCtl);
    close(fdA);
    close(fdB);
    return 0;
}
