#include "engine/private/orvexEngineTcpTunnel.h"

#include <arpa/inet.h>
#include <string.h>

#include "engine/private/orvexEngineTcpFlowControl.h"

namespace {
inline void Put16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}
inline void Put32(uint8_t *P, uint32_t V)
{
    Put16(P, V >> 16);
    Put16(P + 2, V);
}
inline uint32_t Get16(const uint8_t *P)
{
    return (uint32_t(P[0]) << 8) | P[1];
}
inline BOOL IsLttId(const uint8_t *Option)
{
    return Option[2] == ORV_LTT_OPT_ID0 && Option[3] == ORV_LTT_OPT_ID1;
}

// Steps 2-4 of the header checksum, from the 32-bit sum of the covered words.
uint32_t FinishHeaderChecksum(uint64_t Sum, const uint8_t *Header)
{
    while (Sum >> 32)
        Sum = (Sum & 0xFFFFFFFFu) + (Sum >> 32);
    uint16_t w0;
    memcpy(&w0, Header, 2);
    const uint32_t t = uint32_t(Sum & 0xFFFF) + uint32_t(Sum >> 16) + w0;
    const uint32_t u = (t & 0xFFFF) + (t >> 16);
    const uint32_t a = ~u & 0xFFFF;
    const uint32_t b = ~(u + (u >> 16)) & 0xFFFF;
    return a | (b << 16);
}

uint64_t SumWords(const uint8_t *Header, uint32_t From, uint32_t To)
{
    uint64_t s = 0;
    for (uint32_t i = From; i < To; i += 4) {
        uint32_t w;
        memcpy(&w, Header + i, 4);
        s += w;
    }
    return s;
}

BOOL ChecksumMatches(const uint8_t *Header, uint32_t Both)
{
    uint16_t stored;
    memcpy(&stored, Header + 2, 2);
    return stored == (Both & 0xFFFF) || stored == (Both >> 16);
}
} // namespace

void _ORV_ELttFillIp4Header(uint32_t SrcIp, uint32_t DstIp, uint32_t ExtraSize, uint8_t *Out)
{
    memset(Out, 0, 20);
    Out[0] = 0x45;
    Put16(Out + 2, 40 + ExtraSize);
    Put16(Out + 6, 0x4000);
    Out[8] = 127;
    Out[9] = 6;
    memcpy(Out + 12, &SrcIp, 4);
    memcpy(Out + 16, &DstIp, 4);
}

void _ORV_ELttFillIp6Header(const uint8_t *SrcIp, const uint8_t *DstIp, uint32_t ExtraSize, uint8_t *Out)
{
    memset(Out, 0, 40);
    Out[0] = 0x60;
    Put16(Out + 4, 20 + ExtraSize);
    Out[6] = 6;
    Out[7] = 127;
    memcpy(Out + 8, SrcIp, 16);
    memcpy(Out + 24, DstIp, 16);
}

uint32_t _ORV_ELttFillL3Header(const ORV_FLOW_KEY_I *Key, uint32_t ExtraSize, uint8_t *Out)
{
    if (Key->IsV6) {
        _ORV_ELttFillIp6Header(Key->SrcIp.V6, Key->DstIp.V6, ExtraSize, Out);
        return 40;
    }
    _ORV_ELttFillIp4Header(htonl(Key->SrcIp.V4), htonl(Key->DstIp.V4), ExtraSize, Out);
    return 20;
}

void _ORV_ELttFillTcpHeader(uint16_t SrcPort, uint16_t DstPort, uint32_t Seq, uint32_t Ack, uint32_t OptionSize,
                            uint8_t CtrlFlags, uint8_t *Out)
{
    memset(Out, 0, 20 + OptionSize);
    Put16(Out, SrcPort);
    Put16(Out + 2, DstPort);
    Put32(Out + 4, Seq);
    Put32(Out + 8, Ack);
    Out[12] = static_cast<uint8_t>(((20 + OptionSize) / 4) << 4);
    Out[13] = CtrlFlags;
    Put16(Out + 14, 0xFFFF);
}

void _ORV_ELttSetTcpMagicWindow(uint8_t *TcpHeader, uint32_t SynFlags)
{
    Put16(TcpHeader + 14, (SynFlags & ORV_LTT_SYN_FLAGS_V1) ? ORV_LTT_MAGIC_WIN_V1 : ORV_LTT_MAGIC_WIN_V2);
}

uint32_t _ORV_ELttFillTcpSynOptions(uint16_t Mss, uint32_t SynFlags, uint8_t *Out)
{
    const uint32_t limit = (SynFlags & ORV_LTT_SYN_FLAGS_TCP) ? uint32_t(ORV_ECfg.LttW2LTLinkLimitMax)
                                                              : uint32_t(ORV_ECfg.LttW2LULinkLimitMax);
    const BOOL v1 = (SynFlags & ORV_LTT_SYN_FLAGS_V1) != 0;
    const uint8_t head[12] = {2, 4, uint8_t(Mss >> 8), uint8_t(Mss), 1, 3, 3, ORV_ETcpComputeWinScale(limit, Mss), 1, 1,
                              4, 2};
    memcpy(Out, head, sizeof(head));
    Out[12] = ORV_LTT_OPT_KIND;
    Out[13] = v1 ? 4 : 6;
    Out[14] = ORV_LTT_OPT_ID0;
    Out[15] = ORV_LTT_OPT_ID1;
    if (v1)
        return ORV_LTT_SYN_OPT_LEN_V1;
    Out[16] = 0x80;
    Out[17] = 0;
    Out[18] = 0;
    Out[19] = 0;
    return ORV_LTT_SYN_OPT_LEN_V2;
}

uint32_t _ORV_ELttCheckTcpOption(const uint8_t *Option, uint32_t Avail)
{
    if (Avail < 4 || Option[0] != ORV_LTT_OPT_KIND || !IsLttId(Option))
        return ORV_LTT_SYN_TYPE_NONE;
    if (Option[1] == 4)
        return ORV_LTT_SYN_TYPE_V1;
    if (Option[1] == 6 && Avail >= 6 && Option[4] == 0x80 && Option[5] == 0)
        return ORV_LTT_SYN_TYPE_V2;
    return ORV_LTT_SYN_TYPE_NONE;
}

uint32_t ORV_ELttCheckTcpPacketOptions(const ORV_PACKET *, const uint8_t *TcpHeader, uint32_t TcpHdrLen)
{
    if (!TcpHeader || TcpHdrLen <= 20)
        return ORV_LTT_SYN_TYPE_NONE;
    uint32_t hdrLen = (TcpHeader[12] >> 4) * 4u;
    if (hdrLen > TcpHdrLen)
        hdrLen = TcpHdrLen;
    const uint8_t *p = TcpHeader + 20;
    uint32_t remaining = hdrLen > 20 ? hdrLen - 20 : 0;
    while (remaining > 0 && *p != 0) {
        if (*p == 1) {
            ++p;
            --remaining;
            continue;
        }
        if (remaining < 2 || p[1] < 2 || p[1] > remaining)
            return ORV_LTT_SYN_TYPE_NONE;
        const uint32_t type = _ORV_ELttCheckTcpOption(p, p[1]);
        if (type != ORV_LTT_SYN_TYPE_NONE)
            return type;
        remaining -= p[1];
        p += p[1];
    }
    return ORV_LTT_SYN_TYPE_NONE;
}

uint16_t _ORV_ELttDelayValue(uint32_t NowMS, uint32_t EnteredMS, int32_t SRttMS)
{
    const uint32_t d = (NowMS - EnteredMS) + uint32_t(SRttMS > 0 ? SRttMS : 0) / 2;
    return static_cast<uint16_t>(d < ORV_LTT_DELAY_MAX ? d : ORV_LTT_DELAY_MAX);
}

BOOL _ORV_ELttWriteDelayOption(uint8_t *TcpHeader, uint32_t TcpHdrLen, uint16_t Delay)
{
    if (TcpHdrLen != 20 + ORV_LTT_DELAY_OPT_LEN || TcpHeader[20] != 0)
        return FALSE;
    uint8_t *o = TcpHeader + 20;
    o[0] = ORV_LTT_OPT_KIND;
    o[1] = 6;
    o[2] = ORV_LTT_OPT_ID0;
    o[3] = ORV_LTT_OPT_ID1;
    const uint32_t d = Delay & ORV_LTT_DELAY_MAX;
    o[4] = static_cast<uint8_t>(d >> 8);
    o[5] = static_cast<uint8_t>(d);
    o[6] = 0;
    o[7] = 0;
    return TRUE;
}

BOOL _ORV_ELttReadDelayOption(const uint8_t *Option, uint32_t Avail, uint16_t *Delay)
{
    if (Avail < 6 || Option[0] != ORV_LTT_OPT_KIND || Option[1] != 6 || !IsLttId(Option) || (Option[4] & 0x80))
        return FALSE;
    *Delay = static_cast<uint16_t>(Get16(Option + 4));
    return TRUE;
}

uint32_t _ORV_ELttHeaderNetChecksumV1(const uint8_t *Header)
{
    return FinishHeaderChecksum(SumWords(Header, 4, 12), Header);
}

uint32_t _ORV_ELttHeaderNetChecksumV2(const uint8_t *Header)
{
    return FinishHeaderChecksum(SumWords(Header, 4, 16), Header);
}

void _ORV_ELttSetHeaderChecksum(uint8_t *Header, BOOL IsV1)
{
    const uint16_t a =
        static_cast<uint16_t>(IsV1 ? _ORV_ELttHeaderNetChecksumV1(Header) : _ORV_ELttHeaderNetChecksumV2(Header));
    memcpy(Header + 2, &a, 2);
}

void _ORV_ELttFillV2RecordHeader(uint8_t *Record, uint32_t L2Len, BOOL L2Only, uint32_t PolicyId)
{
    alignas(4) uint8_t hdr[ORV_LTT_V2_HDR_CHECK_LEN];
    Put16(hdr, (ORV_LTT_V2_VERSION << 12) | (L2Only ? ORV_LTT_V2_L2_ONLY : 0u) | (L2Len & ORV_LTT_V2_L2_LEN_MASK));
    Put16(hdr + 2, 0);
    Put32(hdr + 4, PolicyId);
    memcpy(hdr + 8, Record + 8, 8);
    _ORV_ELttSetHeaderChecksum(hdr, FALSE);
    memcpy(Record, hdr, ORV_LTT_V2_REC_HDR_LEN);
}

void _ORV_ELttFillV1RecordPrefix(uint8_t *Record)
{
    alignas(4) uint8_t hdr[ORV_LTT_V1_HDR_CHECK_LEN];
    memset(hdr, 0, 4);
    memcpy(hdr + 4, Record + 4, 8);
    _ORV_ELttSetHeaderChecksum(hdr, TRUE);
    memcpy(Record, hdr, ORV_LTT_V1_REC_HDR_LEN);
}

void _ORV_ELttV1SendPlan(uint16_t L2WMss, uint16_t MtuCut, uint16_t MaxReasL4Size, uint32_t UdpLen, BOOL IsV6,
                         BOOL DontFragment, ORV_LTT_V1_SEND_PLAN *Plan)
{
    memset(Plan, 0, sizeof(*Plan));
    const uint32_t m = static_cast<uint16_t>(L2WMss - MtuCut - 4u);
    Plan->MaxUdpLen = m;
    if (UdpLen <= m) {
        Plan->Action = ORV_LTT_V1_SEND_ONE;
        Plan->FirstBytes = ORV_LTT_V1_REC_HDR_LEN + UdpLen;
        return;
    }
    if (IsV6 || DontFragment) {
        Plan->Action = ORV_LTT_V1_SEND_ICMP;
        Plan->IcmpMtu = m + (IsV6 ? 40u : 20u);
        return;
    }
    // A zero-sized cut would never end.
    if (UdpLen > MaxReasL4Size || m == 0) {
        Plan->Action = ORV_LTT_V1_SEND_REFUSE;
        return;
    }
    Plan->Action = ORV_LTT_V1_SEND_CUT;
    Plan->FirstBytes = ORV_LTT_V1_REC_HDR_LEN + m;
    const uint32_t rest = UdpLen - m, step = m + 4u;
    Plan->ExtraSegments = (rest + step - 1) / step;
    Plan->LastBytes = rest - (Plan->ExtraSegments - 1) * step;
}

uint32_t _ORV_ELttVerifyHeader(ORV_LTT_HDR_CHECK *Check, const uint8_t *Header)
{
    Check->HeaderPolicyId = 0;
    uint32_t l2 = 0, l3, min, max;
    if (Check->IsV1) {
        if (Header[0] != 0 || Header[1] != 0 || !ChecksumMatches(Header, _ORV_ELttHeaderNetChecksumV1(Header)))
            return 0;
        l3 = Get16(Header + 8);
        min = 8;
        max = Check->MaxReasL4Size;
    } else {
        const uint32_t w0 = Get16(Header);
        if ((w0 >> 12) != ORV_LTT_V2_VERSION || !ChecksumMatches(Header, _ORV_ELttHeaderNetChecksumV2(Header)))
            return 0;
        l2 = w0 & ORV_LTT_V2_L2_LEN_MASK;
        const uint8_t *ip = Header + 8;
        if (w0 & ORV_LTT_V2_L2_ONLY) {
            l3 = 0;
            min = 8;
        } else if ((ip[0] >> 4) == 4 && (ip[0] & 0xF) > 4) {
            l3 = Get16(ip + 2);
            min = 20;
        } else if ((ip[0] >> 4) == 6) {
            l3 = Get16(ip + 4) + 40;
            min = 40;
        } else {
            return 0;
        }
        if (l2 + l3 > 0xFFFF)
            return 0;
        Check->HeaderPolicyId = (uint32_t(Get16(Header + 4)) << 16) | Get16(Header + 6);
        max = Check->W2LMss > 8 ? Check->W2LMss - 8u : 0u;
    }
    if (l2 + l3 < min || l2 + l3 > max)
        return 0;
    return (l2 << 16) | l3;
}
