/*
 * Validates the recorded layer 2, 3 and 4 offsets of a packet against its buffer and the length
 * fields in its headers. The entry point at the end runs the layers in order and stops at the
 * first failure. Layer 3 dispatches on the IP version nibble, layer 4 on the recorded protocol.
 * Header bytes are read only after Covered has accepted their range.
 */
#include "tessel/common/packet_hdr_check.h"

#include <errno.h>

#include "tessel/common/ip_headers.h"

namespace {

// The bytes [Offset, Offset + Len) of the buffer are readable packet bytes: either they end in
// the head room before Data, or the data reaches their end.
bool Covered(const QN_ENV_PACKET *Env, int64_t Offset, int64_t Len)
{
    if (Env->Buf == nullptr || Env->Data < Env->Buf || Offset < 0 || Len < 0)
        return false;
    // Offsets count from Buf, while DataLen counts from Data, so the head room converts between
    // them. With head room 14, a range of 20 bytes at offset 14 ends at 34 and needs DataLen of at
    // least 20.
    int64_t headRoom = Env->Data - Env->Buf;
    int64_t end = Offset + Len;
    if (end <= headRoom)
        return true;
    return (int64_t)Env->DataLen >= end - headRoom;
}

// Reads a big-endian field byte by byte, so alignment does not matter: 0x05 0xdc gives 1500.
uint16_t Load16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

QN_ERR_T _QN_OpaquePacketCheckL2Hdr(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *env = &Pkt->EnvPacket;
    // Widened before subtracting; offsets in reverse order give a negative length, which the
    // minimum below rejects.
    int64_t len = (int64_t)env->L3Offset - env->L2Offset;
    if (len < QN_ETH_HDR_LEN || !Covered(env, env->L2Offset, len))
        return -EINVAL;
    return 0;
}

QN_ERR_T _QN_OpaquePacketCheckIpv4Hdr(const QN_ENV_PACKET *Env)
{
    int64_t hdrLen = (int64_t)Env->L4Offset - Env->L3Offset;
    if (hdrLen < QN_IP4_HDR_MIN_LEN || !Covered(Env, Env->L3Offset, QN_IP4_HDR_MIN_LEN))
        return -EINVAL;
    const uint8_t *ip = Env->Buf + Env->L3Offset;
    uint16_t totalLen = Load16(ip + 2);
    // The low nibble counts 4-byte words and must agree with the recorded offsets: 0x45 means 5 *
    // 4 = 20 bytes.
    if ((ip[0] >> 4) != 4 || (int64_t)(ip[0] & 0x0f) * 4 != hdrLen || totalLen < QN_IP4_HDR_MIN_LEN)
        return -EINVAL;
    if (!Covered(Env, Env->L3Offset, totalLen))
        return -EINVAL;
    return 0;
}

QN_ERR_T _QN_OpaquePacketCheckIpv6Hdr(const QN_ENV_PACKET *Env)
{
    int64_t hdrLen = (int64_t)Env->L4Offset - Env->L3Offset;
    if (hdrLen < QN_IP6_HDR_LEN || !Covered(Env, Env->L3Offset, QN_IP6_HDR_LEN))
        return -EINVAL;
    const uint8_t *ip = Env->Buf + Env->L3Offset;
    if ((ip[0] >> 4) != 6)
        return -EINVAL;
    // The IPv6 length field excludes the fixed header, so it is added back.
    if (!Covered(Env, Env->L3Offset, (int64_t)Load16(ip + 4) + QN_IP6_HDR_LEN))
        return -EINVAL;
    return 0;
}

QN_ERR_T _QN_OpaquePacketCheckL3Hdr(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *env = &Pkt->EnvPacket;
    if (!Covered(env, env->L3Offset, 1))
        return -EINVAL;
    switch (env->Buf[env->L3Offset] >> 4) {
    case 4:
        return _QN_OpaquePacketCheckIpv4Hdr(env);
    case 6:
        return _QN_OpaquePacketCheckIpv6Hdr(env);
    default:
        return 0;
    }
}

QN_ERR_T _QN_OpaquePacketCheckIcmpHdr(const QN_ENV_PACKET *Env)
{
    return Covered(Env, Env->L4Offset, QN_ICMP_HDR_LEN) ? 0 : -EINVAL;
}

QN_ERR_T _QN_OpaquePacketCheckIcmpv6Hdr(const QN_ENV_PACKET *Env)
{
    return Covered(Env, Env->L4Offset, QN_ICMP_HDR_LEN) ? 0 : -EINVAL;
}

QN_ERR_T _QN_OpaquePacketCheckTcpHdr(const QN_ENV_PACKET *Env)
{
    if (!Covered(Env, Env->L4Offset, QN_TCP_HDR_MIN_LEN))
        return -EINVAL;
    // The high nibble counts 4-byte words: 0x50 gives 20 bytes, 0x80 gives 32 with options.
    int64_t hdrLen = (int64_t)(Env->Buf[Env->L4Offset + 12] >> 4) * 4;
    if (hdrLen < QN_TCP_HDR_MIN_LEN || !Covered(Env, Env->L4Offset, hdrLen))
        return -EINVAL;
    return 0;
}

QN_ERR_T _QN_OpaquePacketCheckUdpHdr(const QN_ENV_PACKET *Env)
{
    if (!Covered(Env, Env->L4Offset, QN_UDP_HDR_LEN))
        return -EINVAL;
    uint16_t udpLen = Load16(Env->Buf + Env->L4Offset + 4);
    // The UDP length includes its own header, so zero is rejected too.
    if (udpLen < QN_UDP_HDR_LEN || !Covered(Env, Env->L4Offset, udpLen))
        return -EINVAL;
    return 0;
}

QN_ERR_T _QN_OpaquePacketCheckL4Hdr(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *env = &Pkt->EnvPacket;
    switch (env->L4Proto) {
    case QN_IPPROTO_ICMP:
        return _QN_OpaquePacketCheckIcmpHdr(env);
    case QN_IPPROTO_TCP:
        return _QN_OpaquePacketCheckTcpHdr(env);
    case QN_IPPROTO_UDP:
        return _QN_OpaquePacketCheckUdpHdr(env);
    case QN_IPPROTO_ICMPV6:
        return _QN_OpaquePacketCheckIcmpv6Hdr(env);
    default:
        return 0;
    }
}

} // namespace

QN_ERR_T QN_OpaquePacketCheckHdr(const QN_OPAQUE_PACKET *Pkt)
{
    if (Pkt == nullptr)
        return QN_ERR_PKT_L2_HDR;
    const QN_ENV_PACKET *env = &Pkt->EnvPacket;
    // Equal offsets mark an absent layer 2 header and skip its check.
    if (env->L2Offset != env->L3Offset && _QN_OpaquePacketCheckL2Hdr(Pkt) != 0)
        return QN_ERR_PKT_L2_HDR;
    // With L2Offset 0 and L2Len 60, an L3Offset of 60 skips both upper layers; 14 does not.
    bool hasL3 = (uint32_t)env->L3Offset != (uint32_t)env->L2Offset + Pkt->L2Len;
    // Equal layer 3 and 4 offsets skip only this check; layer 4 is still examined.
    if (hasL3 && env->L3Offset != env->L4Offset && _QN_OpaquePacketCheckL3Hdr(Pkt) != 0)
        return QN_ERR_PKT_L3_HDR;
    if (hasL3 && _QN_OpaquePacketCheckL4Hdr(Pkt) != 0)
        return QN_ERR_PKT_L4_HDR;
    return 0;
}
