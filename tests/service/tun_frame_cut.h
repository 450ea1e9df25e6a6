// What the kernel makes of a frame written to the TUN device with a virtio-net header: a frame
// without segmentation is one packet, its checksum completed where the header asks; a TCP or UDP
// frame for segmentation is cut into its segments or datagrams, each with the frame's headers,
// its share of the payload, its own lengths, the sequence number and (IPv4) ID counting up, PSH
// and FIN only on the last segment, and complete checksums (a computed UDP zero sent as all
// ones). Used by the coalescer's unit test and its fuzz entry.
#ifndef QN_TEST_TUN_FRAME_CUT_H
#define QN_TEST_TUN_FRAME_CUT_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/tun_coalesce.h"
#include "tests/service/tun_test_packet.h"

namespace qntest {

inline uint32_t GetBe(const uint8_t *P, int N)
{
    uint32_t v = 0;
    for (int i = 0; i < N; i++)
        v = v << 8 | P[i];
    return v;
}

// The packet of an entry (virtio-net header, then the packet) once its checksum is complete.
inline std::vector<uint8_t> Completed(const std::vector<uint8_t> &E)
{
    QNENV_VNET_HDR vh;
    memcpy(&vh, E.data(), sizeof(vh));
    std::vector<uint8_t> p(E.begin() + sizeof(vh), E.end());
    if ((vh.Flags & QNENV_VNET_HDR_F_NEEDS_CSUM) && vh.CsumStart < p.size() &&
        vh.CsumStart + vh.CsumOffset + 2U <= p.size()) {
        const uint32_t at = vh.CsumStart + vh.CsumOffset;
        const uint32_t sum = InetAdd(p.data() + vh.CsumStart, p.size() - vh.CsumStart);
        PutBe(p, at, 0xffff & ~sum, 2);
    }
    return p;
}

// The packets the kernel cuts Frame (an entry of a whole frame) into, in Out; false, with the
// reason in Why, when the frame is not one the kernel would take as it was meant.
inline bool CutFrame(const std::vector<uint8_t> &Frame, std::vector<std::vector<uint8_t>> *Out, std::string *Why)
{
    Out->clear();
    auto fail = [Why](const std::string &What) {
        *Why = What;
        return false;
    };
    QNENV_VNET_HDR vh;
    if (Frame.size() < sizeof(vh))
        return fail("shorter than its virtio-net header");
    memcpy(&vh, Frame.data(), sizeof(vh));
    if (vh.GsoType == QNENV_VNET_HDR_GSO_NONE) {
        Out->push_back(Completed(Frame));
        return true;
    }
    const std::vector<uint8_t> ip(Frame.begin() + sizeof(vh), Frame.end());
    const bool v6 = !ip.empty() && (ip[0] >> 4) == 6;
    const uint32_t l3 = v6 ? 40 : 20;
    const bool udp = vh.GsoType == QNENV_VNET_HDR_GSO_UDP_L4;
    if (ip.size() <= l3 + (udp ? 8 : 20))
        return fail("too short for a frame");
    if (!v6 && ip[0] != 0x45)
        return fail("not plain IPv4 or IPv6");
    if (!udp && vh.GsoType != (v6 ? QNENV_VNET_HDR_GSO_TCPV6 : QNENV_VNET_HDR_GSO_TCPV4))
        return fail("GSO type " + std::to_string(vh.GsoType) + " for this family");
    if ((v6 ? ip[6] : ip[9]) != (udp ? 17 : 6))
        return fail("protocol of another GSO type");
    const uint32_t hl = udp ? l3 + 8 : l3 + (ip[l3 + 12] >> 4) * 4U;
    if (vh.Flags != QNENV_VNET_HDR_F_NEEDS_CSUM || vh.CsumStart != l3 || vh.CsumOffset != (udp ? 6 : 16))
        return fail("checksum fields of the header");
    if (vh.HdrLen != hl || hl >= ip.size() || ip.size() > 65535)
        return fail("header length or frame size");
    if (ip.size() - (v6 ? 40 : 0) != GetBe(ip.data() + (v6 ? 4 : 2), 2))
        return fail("IP length");
    if (!v6 && InetAdd(ip.data(), 20) != 0xffff)
        return fail("IPv4 header checksum");
    if (udp && ip.size() - l3 != GetBe(&ip[l3 + 4], 2))
        return fail("UDP length of the whole frame");
    const uint32_t proto = udp ? 17 : 6;
    if (TcpPseudoSum(ip.data(), static_cast<uint32_t>(ip.size() - l3), proto) != GetBe(&ip[l3 + vh.CsumOffset], 2))
        return fail("partial checksum");
    const uint32_t payload = static_cast<uint32_t>(ip.size() - hl);
    if (vh.GsoSize == 0 || payload <= vh.GsoSize)
        return fail("a frame of one segment");
    for (uint32_t off = 0, i = 0; off < payload; off += vh.GsoSize, i++) {
        const uint32_t n = std::min<uint32_t>(vh.GsoSize, payload - off);
        std::vector<uint8_t> s(ip.begin(), ip.begin() + hl);
        s.insert(s.end(), ip.begin() + hl + off, ip.begin() + hl + off + n);
        const bool last = off + n == payload;
        if (v6) {
            PutBe(s, 4, static_cast<uint32_t>(s.size() - 40), 2);
        } else {
            PutBe(s, 2, static_cast<uint32_t>(s.size()), 2);
            PutBe(s, 4, GetBe(&ip[4], 2) + i, 2);
            PutBe(s, 10, 0, 2);
            PutBe(s, 10, 0xffff & ~InetAdd(s.data(), 20), 2);
        }
        const uint32_t l4Len = static_cast<uint32_t>(s.size() - l3);
        if (udp) {
            PutBe(s, l3 + 4, l4Len, 2);
        } else {
            PutBe(s, l3 + 4, GetBe(&ip[l3 + 4], 4) + off, 4);
            if (!last)
                s[l3 + 13] &= static_cast<uint8_t>(~0x09); // PSH and FIN only on the last
        }
        const uint32_t at = l3 + vh.CsumOffset;
        PutBe(s, at, 0, 2);
        const uint32_t sum = 0xffff & ~InetAdd(&s[l3], l4Len, TcpPseudoSum(s.data(), l4Len, proto));
        PutBe(s, at, udp && sum == 0 ? 0xffff : sum, 2);
        Out->push_back(s);
    }
    return true;
}

} // namespace qntest

#endif
