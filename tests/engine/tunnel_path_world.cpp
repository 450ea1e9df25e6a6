// The path's wire and the platform both engines of a tunnel path test run on.
#include "tests/engine/tunnel_path_world.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <iterator>

namespace tunnel_path {

Path *g_Path;

int SendOp(uint8_t EngineId, QN_OPAQUE_PACKET *P, const ORV_TRANSIT *T)
{
    if (T->OutIfIndex == kTid) {
        if (EngineId == 1)
            g_Path->DeliveredToB++;
        QN_OpaquePacketDestory(P);
        return 0;
    }
    if (T->OutIfIndex != kTid + 128) {
        QN_OpaquePacketDestory(P);
        return 0;
    }
    const QN_ENV_PACKET &e = P->EnvPacket;
    const uint8_t *ip = e.Buf + e.L3Offset;
    const size_t len = static_cast<size_t>(e.Buf + e.L2Offset + P->L2Len - ip);
    if (EngineId == 1 && len <= 20u + (ip[32] >> 4) * 4u)
        g_Path->AcksFromB++;
    const bool data = len > 20u + (ip[32] >> 4) * 4u;
    uint64_t nth = 0;
    if (EngineId == 0 && data) {
        nth = ++g_Path->DataSegsFromA;
        if (nth == g_Path->CutAtNth) {
            g_Path->CutFrom = g_Path->Ms;
            g_Path->CutTo = g_Path->Ms + g_Path->CutForMs;
        }
    }
    if (g_Path->Ms >= g_Path->CutFrom && g_Path->Ms < g_Path->CutTo && (g_Path->CutWays >> EngineId & 1)) {
        QN_OpaquePacketDestory(P);
        return 0;
    }
    for (const auto &c : g_Path->MoreCuts)
        if (g_Path->Ms >= c.first && g_Path->Ms < c.second) {
            QN_OpaquePacketDestory(P);
            return 0;
        }
    if (nth && g_Path->LoseFromA && g_Path->LoseFromA(nth, g_Path->Ms)) {
        g_Path->Lost++;
        QN_OpaquePacketDestory(P);
        return 0;
    }
    uint64_t at = g_Path->Ms + g_Path->OneWayMs + (g_Path->Hold ? g_Path->Hold(EngineId, data, nth, g_Path->Ms) : 0u);
    if (g_Path->Fifo) {
        at = std::max(at, g_Path->LastAt[EngineId]);
        g_Path->LastAt[EngineId] = at;
    }
    auto put = [at, EngineId](QN_OPAQUE_PACKET *Q) {
        auto pos = g_Path->Wire.end();
        while (pos != g_Path->Wire.begin() && std::prev(pos)->At > at)
            --pos;
        g_Path->Wire.insert(pos, {at, static_cast<uint8_t>(EngineId ^ 1), Q});
    };
    if (nth && g_Path->LateEvery && !g_Path->Waiting.Packet && nth % g_Path->LateEvery == 0) {
        g_Path->Waiting = {P, nth + g_Path->LatePlaces};
        g_Path->Late++;
        return 0;
    }
    put(P);
    if (nth && g_Path->Waiting.Packet && nth >= g_Path->Waiting.After) {
        put(g_Path->Waiting.Packet);
        g_Path->Waiting.Packet = nullptr;
    }
    return 0;
}

int CfgQuery(ORV_OPAQUE_ENGINE *, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    if (Key->SrcPort != kPort)
        return -2;
    *Cfg = ORV_LTT_CFG{};
    Cfg->TunnelId = kTid;
    Cfg->Mtu = 1400;
    return 0;
}

int DeriveRoute(QN_OPAQUE_PACKET *P, uint32_t TunnelIfIndex, ORV_TRANSIT *T)
{
    T->InIfIndex = 0xFFFFFFFFu;
    T->OutIfIndex = (P->Flags & ORV_TRANSIT_FLAG_INTERNAL) ? TunnelIfIndex + 128 : TunnelIfIndex;
    T->Priority = 0;
    return 0;
}

uint64_t LivePackets()
{
    QN_OPAQUE_PACKET_USAGE u;
    QN_GetOpaquePacketUsage(&u);
    uint64_t live = 0;
    for (const auto &s : u.Src)
        live += s.AllocCnt - s.FreeCnt;
    return live;
}

std::vector<uint8_t> Datagram(uint32_t Total)
{
    std::vector<uint8_t> v(Total);
    v[0] = 0x45;
    v[2] = static_cast<uint8_t>(Total >> 8);
    v[3] = static_cast<uint8_t>(Total);
    v[8] = 64;
    v[9] = 17;
    const uint8_t src[4] = {192, 168, 1, 10}, dst[4] = {192, 168, 2, 20};
    memcpy(&v[12], src, 4);
    memcpy(&v[16], dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(v[i] << 8 | v[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    v[10] = static_cast<uint8_t>(~sum >> 8);
    v[11] = static_cast<uint8_t>(~sum);
    v[20] = 0x30;
    v[21] = 0x39;
    v[22] = 0x30;
    v[23] = 0x3a;
    v[24] = static_cast<uint8_t>((Total - 20) >> 8);
    v[25] = static_cast<uint8_t>(Total - 20);
    return v;
}

uint64_t DeliveredIn(const std::vector<uint64_t> &Del, uint32_t T, uint32_t Ms)
{
    return Del[T - 1] - (T > Ms ? Del[T - 1 - Ms] : 0u);
}

} // namespace tunnel_path
