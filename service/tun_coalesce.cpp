#include "service/tun_coalesce.h"

#include <string.h>

#include "tessel/common/checksum.h"

namespace {

constexpr uint8_t kTcpProto = 6;
constexpr uint8_t kUdpProto = 17;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kEce = 0x40;
constexpr uint32_t kDf = 0x4000;
constexpr uint32_t kVnet = sizeof(QNENV_VNET_HDR);

// Packets sit in the writer's ring at any alignment: every field is read byte by byte.
inline uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

inline uint32_t Be32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}

inline void PutBe16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

inline QN_BE32 Raw32(const uint8_t *P)
{
    QN_BE32 v;
    memcpy(&v, P, sizeof(v));
    return v;
}

// The pseudo-header sum of a TCP segment (or UDP datagram) of L4Len bytes, folded but not
// complemented: what a sender offloading the checksum leaves in the field.
QN_SUM16 PseudoSum(const uint8_t *Ip, bool V6, uint32_t L4Len, QN_WSUM Base, bool Udp = false)
{
    if (Udp)
        return V6 ? QN_CsumUdpV6Magic(L4Len, reinterpret_cast<const QN_IN6_ADDR *>(Ip + 8),
                                      reinterpret_cast<const QN_IN6_ADDR *>(Ip + 24), Base)
                  : QN_CsumUdpV4Magic(static_cast<uint16_t>(L4Len), Raw32(Ip + 12), Raw32(Ip + 16), Base);
    if (V6)
        return QN_CsumTcpV6Magic(L4Len, reinterpret_cast<const QN_IN6_ADDR *>(Ip + 8),
                                 reinterpret_cast<const QN_IN6_ADDR *>(Ip + 24), Base);
    return QN_CsumTcpV4Magic(static_cast<uint16_t>(L4Len), Raw32(Ip + 12), Raw32(Ip + 16), Base);
}

// Whether the transport checksum is either left for the kernel to complete, at its place and
// from the packet's own pseudo-header sum, or complete and right: a merged frame's segments get
// new ones, so a packet whose sum would come out wrong alone never merges.
bool SumUsable(const QNENV_VNET_HDR &Vh, const uint8_t *Ip, bool V6, uint32_t L3, uint32_t IpLen, bool Udp)
{
    if (Vh.Flags == QNENV_VNET_HDR_F_NEEDS_CSUM) {
        if (Vh.CsumStart != L3 || Vh.CsumOffset != (Udp ? 6 : 16))
            return false;
        const QN_SUM16 want = static_cast<QN_SUM16>(~PseudoSum(Ip, V6, IpLen - L3, 0, Udp));
        QN_SUM16 have;
        memcpy(&have, Ip + L3 + Vh.CsumOffset, sizeof(have));
        // All ones and zero are the same sum.
        return have == want || (have == 0 && want == 0xffff);
    }
    return Vh.Flags == 0 &&
           PseudoSum(Ip, V6, IpLen - L3, QN_CsumPartial(Ip + L3, static_cast<int>(IpLen - L3), 0), Udp) == 0;
}

// Whether Ip is a whole packet of Proto that segmentation can reproduce: IPv4 without options,
// fragments or the reserved flag (of the flag bits only DF, which is compared) and with a right
// header checksum (a merged header gets a new one), or IPv6 without extension headers; its header
// length and version in L3 and V6.
bool PlainIp(const uint8_t *Ip, uint32_t IpLen, uint8_t Proto, uint32_t *L3, bool *V6)
{
    if (Ip[0] == 0x45) {
        *V6 = false;
        *L3 = 20;
        return Be16(Ip + 2) == IpLen && (Be16(Ip + 6) & ~kDf) == 0 && Ip[9] == Proto && QN_CsumIpFast(Ip, 20) == 0;
    }
    if ((Ip[0] >> 4) == 6) {
        *V6 = true;
        *L3 = 40;
        return IpLen >= 40 && Ip[6] == Proto && Be16(Ip + 4) + 40U == IpLen;
    }
    return false;
}

// Whether the packet is a whole UDP datagram with data that may merge with its neighbours, read
// into S: IPv4 without options or fragments, or IPv6 without extension headers; its checksum
// either left for the kernel to complete or complete and right (never none: a datagram sent
// without one would come out of segmentation with one).
bool ParseDatagram(const uint8_t *Entry, uint32_t Len, const QNENV_VNET_HDR &Vh, QNEnv_TunCoalescer::Seg *S)
{
    const uint8_t *ip = Entry + kVnet;
    const uint32_t ipLen = Len - kVnet;
    uint32_t l3;
    bool v6;
    if (!PlainIp(ip, ipLen, kUdpProto, &l3, &v6))
        return false;
    const uint8_t *udp = ip + l3;
    if (ipLen <= l3 + 8 || Be16(udp + 4) != ipLen - l3)
        return false;
    if (!SumUsable(Vh, ip, v6, l3, ipLen, true) || (Vh.Flags == 0 && udp[6] == 0 && udp[7] == 0))
        return false;
    *S = {Entry, Len, ip, ipLen, l3, 8, ipLen - l3 - 8, 0, 0, v6, true};
    return true;
}

// Whether the packet is a TCP segment (or, with Udp, a UDP datagram) that may merge with its
// neighbours, read into S.
bool ParseSeg(const uint8_t *Entry, uint32_t Len, bool Udp, QNEnv_TunCoalescer::Seg *S)
{
    if (Len < kVnet + 40)
        return false;
    QNENV_VNET_HDR vh;
    memcpy(&vh, Entry, sizeof(vh));
    if (vh.GsoType != QNENV_VNET_HDR_GSO_NONE)
        return false; // already a frame for segmentation
    const uint8_t *ip = Entry + kVnet;
    if (Udp && ((ip[0] == 0x45 && ip[9] == kUdpProto) || ((ip[0] >> 4) == 6 && ip[6] == kUdpProto)))
        return ParseDatagram(Entry, Len, vh, S);
    const uint32_t ipLen = Len - kVnet;
    uint32_t l3;
    bool v6;
    if (!PlainIp(ip, ipLen, kTcpProto, &l3, &v6) || (v6 && ipLen < 60))
        return false;
    const uint8_t *tcp = ip + l3;
    const uint32_t l4 = (tcp[12] >> 4) * 4U;
    // A header of its own length and data behind it; ACK with nothing but PSH or ECE besides.
    if (l4 < 20 || l3 + l4 >= ipLen)
        return false;
    const uint8_t flags = tcp[13];
    if ((flags & ~(kPsh | kEce)) != kAck)
        return false;
    if (!SumUsable(vh, ip, v6, l3, ipLen, false))
        return false;
    *S = {Entry, Len, ip, ipLen, l3, l4, ipLen - l3 - l4, Be32(tcp + 4), flags, v6, false};
    return true;
}

bool SameFlow(const QNEnv_TunCoalescer::Seg &A, const QNEnv_TunCoalescer::Seg &B)
{
    if (A.V6 != B.V6 || A.Udp != B.Udp)
        return false;
    // Addresses, then the two ports.
    if (A.V6 ? memcmp(A.Ip + 8, B.Ip + 8, 32) != 0 : memcmp(A.Ip + 12, B.Ip + 12, 8) != 0)
        return false;
    return memcmp(A.Ip + A.L3Len, B.Ip + B.L3Len, 4) == 0;
}

} // namespace

QNEnv_TunCoalescer::QNEnv_TunCoalescer(EmitFn Emit, void *Ctx) : m_Emit(Emit), m_Ctx(Ctx)
{
    memset(m_Runs, 0, sizeof(m_Runs));
}

void QNEnv_TunCoalescer::Start(Run *R, const Seg &S)
{
    R->Used = true;
    R->First = S;
    R->Count = 1;
    R->SegSize = S.Payload;
    R->Total = S.Payload;
    R->NextSeq = S.Seq + S.Payload;
    R->NextId = static_cast<uint16_t>(S.V6 ? 0 : Be16(S.Ip + 4) + 1);
    R->Psh = S.Flags & kPsh;
    R->Closed = R->Psh != 0;
    R->Order = m_Order++;
    R->Iov[1].iov_base = const_cast<uint8_t *>(S.Ip + S.L3Len + S.L4Len);
    R->Iov[1].iov_len = S.Payload;
}

bool QNEnv_TunCoalescer::Append(Run *R, const Seg &S)
{
    const Seg &f = R->First;
    if (R->Closed || R->Count >= kMaxSegs || (!S.Udp && S.Seq != R->NextSeq) || S.Payload > R->SegSize ||
        f.L3Len + f.L4Len + R->Total + S.Payload > kMaxIpLen || S.L4Len != f.L4Len)
        return false;
    if (S.V6) {
        // Version, traffic class and flow label; hop limit.
        if (memcmp(S.Ip, f.Ip, 4) != 0 || S.Ip[7] != f.Ip[7])
            return false;
    } else {
        // TOS, TTL, DF; the IDs count up as segmentation will give them (a TCP segment with DF
        // may carry any: its receiver reads none; a datagram is given back exactly).
        const bool df = (S.Ip[6] & 0x40) != 0;
        if (S.Ip[1] != f.Ip[1] || S.Ip[8] != f.Ip[8] || df != ((f.Ip[6] & 0x40) != 0) ||
            ((!df || S.Udp) && Be16(S.Ip + 4) != R->NextId))
            return false;
    }
    const uint8_t *st = S.Ip + S.L3Len, *ft = f.Ip + f.L3Len;
    if (S.Udp) {
        R->Count++;
        R->Iov[R->Count].iov_base = const_cast<uint8_t *>(st + 8);
        R->Iov[R->Count].iov_len = S.Payload;
        R->Total += S.Payload;
        R->NextId++;
        R->Closed = S.Payload < R->SegSize;
        return true;
    }
    // ACK number; the whole flag word (data offset, reserved bits, AE and the flags) apart from
    // PSH; window; urgent pointer (read by nobody without URG); options (timestamps included, as
    // the kernel asks). Every segment comes back with the first's of each.
    if (memcmp(st + 8, ft + 8, 4) != 0 || ((Be16(st + 12) ^ Be16(ft + 12)) & ~static_cast<uint32_t>(kPsh)) != 0 ||
        memcmp(st + 14, ft + 14, 2) != 0 || memcmp(st + 18, ft + 18, 2) != 0 ||
        memcmp(st + 20, ft + 20, S.L4Len - 20) != 0)
        return false;
    R->Count++;
    R->Iov[R->Count].iov_base = const_cast<uint8_t *>(st + S.L4Len);
    R->Iov[R->Count].iov_len = S.Payload;
    R->Total += S.Payload;
    R->NextSeq += S.Payload;
    R->NextId++;
    R->Psh = S.Flags & kPsh;
    R->Closed = R->Psh != 0 || S.Payload < R->SegSize;
    return true;
}

void QNEnv_TunCoalescer::EmitRun(Run *R)
{
    R->Used = false;
    const Seg &f = R->First;
    if (R->Count == 1) {
        // Alone it leaves exactly as it came.
        struct iovec iov = {const_cast<uint8_t *>(f.Entry), f.EntryLen};
        m_Emit(m_Ctx, &iov, 1, 1);
        return;
    }
    const uint32_t hl = f.L3Len + f.L4Len;
    const uint32_t ipLen = hl + R->Total;
    QNENV_VNET_HDR vh;
    vh.Flags = QNENV_VNET_HDR_F_NEEDS_CSUM;
    vh.GsoType = f.Udp ? QNENV_VNET_HDR_GSO_UDP_L4 : f.V6 ? QNENV_VNET_HDR_GSO_TCPV6 : QNENV_VNET_HDR_GSO_TCPV4;
    vh.HdrLen = static_cast<uint16_t>(hl);
    vh.GsoSize = static_cast<uint16_t>(R->SegSize);
    vh.CsumStart = static_cast<uint16_t>(f.L3Len);
    vh.CsumOffset = f.Udp ? 6 : 16;
    memcpy(R->Hdr, &vh, sizeof(vh));
    uint8_t *ip = R->Hdr + kVnet;
    memcpy(ip, f.Ip, hl);
    if (f.V6) {
        PutBe16(ip + 4, ipLen - 40);
    } else {
        PutBe16(ip + 2, ipLen);
        ip[10] = ip[11] = 0;
        const QN_SUM16 sum = QN_CsumIpFast(ip, 20);
        memcpy(ip + 10, &sum, sizeof(sum));
    }
    uint8_t *l4 = ip + f.L3Len;
    if (f.Udp) {
        // The whole frame's length and pseudo-header sum: segmentation rewrites both per datagram.
        PutBe16(l4 + 4, ipLen - f.L3Len);
        const QN_SUM16 pseudo = static_cast<QN_SUM16>(~PseudoSum(ip, f.V6, ipLen - f.L3Len, 0, true));
        memcpy(l4 + 6, &pseudo, sizeof(pseudo));
    } else {
        l4[13] = static_cast<uint8_t>(l4[13] | R->Psh);
        const QN_SUM16 pseudo = static_cast<QN_SUM16>(~PseudoSum(ip, f.V6, ipLen - f.L3Len, 0));
        memcpy(l4 + 16, &pseudo, sizeof(pseudo));
    }
    R->Iov[0].iov_base = R->Hdr;
    R->Iov[0].iov_len = kVnet + hl;
    m_MergedFrames++;
    m_MergedPackets += R->Count;
    m_Emit(m_Ctx, R->Iov, static_cast<int>(1 + R->Count), R->Count);
}

void QNEnv_TunCoalescer::Add(const uint8_t *Entry, uint32_t Len, bool Udp)
{
    Seg s;
    if (!ParseSeg(Entry, Len, Udp, &s)) {
        Flush();
        struct iovec iov = {const_cast<uint8_t *>(Entry), Len};
        m_Emit(m_Ctx, &iov, 1, 1);
        return;
    }
    Run *oldest = nullptr, *free = nullptr;
    for (Run &r : m_Runs) {
        if (!r.Used) {
            if (free == nullptr)
                free = &r;
            continue;
        }
        if (SameFlow(r.First, s)) {
            if (Append(&r, s))
                return;
            EmitRun(&r);
            Start(&r, s);
            return;
        }
        if (oldest == nullptr || r.Order < oldest->Order)
            oldest = &r;
    }
    if (free == nullptr) {
        EmitRun(oldest);
        free = oldest;
    }
    Start(free, s);
}

void QNEnv_TunCoalescer::Flush()
{
    for (;;) {
        Run *oldest = nullptr;
        for (Run &r : m_Runs)
            if (r.Used && (oldest == nullptr || r.Order < oldest->Order))
                oldest = &r;
        if (oldest == nullptr)
            return;
        EmitRun(oldest);
    }
}
