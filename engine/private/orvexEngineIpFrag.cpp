#include "engine/private/orvexEngineIpFrag.h"

#include <string.h>

namespace {

constexpr uint16_t kMf = 0x2000;
constexpr uint32_t kMinMtu = 128;

inline uint16_t Be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline void PutBe16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The options every later fragment repeats: those with the copy flag, each at its input offset
// modulo 4 (no-operation bytes in front), padded with end-of-list to a multiple of 4.
uint8_t CopiedOptions(const uint8_t *Area, uint32_t AreaLen, uint8_t *Out)
{
    uint32_t in = 0, out = 0;
    while (in < AreaLen) {
        const uint8_t type = Area[in];
        if (type == 0)
            break;
        if (type == 1) {
            ++in;
            continue;
        }
        if (in + 1 >= AreaLen)
            break;
        const uint32_t len = Area[in + 1];
        if (len == 0 || len > AreaLen - in)
            break;
        if (type & 0x80) {
            while (out % 4 != in % 4)
                Out[out++] = 1;
            memcpy(Out + out, Area + in, len); // out <= in: copies keep within the 40 bytes
            out += len;
        }
        in += len;
    }
    while (out % 4)
        Out[out++] = 0;
    return static_cast<uint8_t>(out);
}

} // namespace

void ORV_IpFragInitInfo(ORV_IP_FRAG_INFO *Info)
{
    Info->Offset = 0;
}

BOOL ORV_IpFragIsDone(const ORV_IP_FRAG_INFO *Info)
{
    return Info->Offset == 0;
}

QN_OPAQUE_PACKET *ORV_IpFrag(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet, uint32_t Mtu, ORV_IP_FRAG_INFO *Info)
{
    if (Mtu < kMinMtu)
        return nullptr;
    const QN_ENV_PACKET &env = Packet->EnvPacket;
    if (env.Tail < env.Buf + env.L3Offset)
        return nullptr;
    const uint32_t avail = static_cast<uint32_t>(env.Tail - env.Buf) - env.L3Offset;
    const uint8_t *ip = env.Buf + env.L3Offset;
    if (avail < 20)
        return nullptr;
    const uint32_t total = Be16(ip + 2);
    const uint32_t inHl = (ip[0] & 0x0fu) * 4u;
    // Every length is checked against the buffer before anything is read through it.
    if (inHl < 20 || total < inHl || total > avail)
        return nullptr;
    uint8_t origHdrLen = Info->OrigHdrLen, optionLen = Info->OptionLen;
    if (Info->Offset == 0) {
        origHdrLen = static_cast<uint8_t>(inHl);
        optionLen = static_cast<uint8_t>(inHl - 20);
    } else if (origHdrLen != inHl || static_cast<uint32_t>(origHdrLen) + Info->Offset >= total) {
        return nullptr; // not the packet this state was made for
    }
    const uint32_t hl = optionLen + 20u;
    const uint32_t rest = hl + total - origHdrLen - Info->Offset;
    const bool more = Mtu < rest;
    const uint32_t payload = more ? ((Mtu - hl) & ~7u) : rest - hl;

    QN_OPAQUE_PACKET *frag = ORV_EAllocOpaquePacketByTmpl(Engine, Packet, hl + payload);
    if (!frag)
        return nullptr;
    frag->EnvPacket.L4Offset = static_cast<uint16_t>(frag->EnvPacket.L3Offset + hl);
    frag->Tid = Packet->Tid;
    frag->CtxId = Packet->CtxId;
    frag->Flags |= ORV_TRANSIT_FLAG_CHKSUM_IP;
    ORV_ESetOpaquePacketL2Len(frag, hl + payload);

    uint8_t *out = frag->EnvPacket.Buf + frag->EnvPacket.L3Offset;
    memcpy(out, ip, 20);
    out[0] = static_cast<uint8_t>(0x40 | (hl / 4));
    PutBe16(out + 2, hl + payload);
    uint32_t fragWord = Be16(ip + 6) + Info->Offset / 8u;
    if (more)
        fragWord |= kMf;
    PutBe16(out + 6, fragWord);
    out[10] = out[11] = 0;
    memcpy(out + 20, Info->Offset == 0 ? ip + 20 : Info->Option, optionLen);
    memcpy(out + hl, ip + origHdrLen + Info->Offset, payload);

    Info->OrigHdrLen = origHdrLen;
    if (!more) {
        Info->Offset = 0;
        Info->OptionLen = optionLen;
        return frag;
    }
    if (optionLen != 0)
        optionLen = CopiedOptions(ip + 20, origHdrLen - 20u, Info->Option);
    Info->OptionLen = optionLen;
    Info->Offset = static_cast<uint16_t>(Info->Offset + payload);
    return frag;
}
