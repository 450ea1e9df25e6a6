#include "engine/private/ltt_standin.h"

#include <errno.h>

#include <atomic>

#include "engine/platform/quiltnetBasePlatform.h"

namespace {
std::atomic<ORV_LTT_STANDIN_SEND> g_Send{nullptr};
} // namespace

void ORV_LttStandinSetSend(ORV_LTT_STANDIN_SEND Send)
{
    g_Send.store(Send, std::memory_order_release);
}

ORV_STATUS ORV_ELttCreateMgr(ORV_ENGINE *Engine, uint32_t HashSize)
{
    Engine->LttMgr = nullptr;
    Engine->LttHashSize = HashSize;
    return ORV_STATUS_OK;
}

void ORV_ELttDestroyMgr(ORV_ENGINE *) {}

int32_t ORV_ELttProcessTimer(ORV_ENGINE *)
{
    return 0x7fffffff;
}

ORV_FLOW *ORV_ELttGetEstablishedTunnelFlowById(ORV_ENGINE *, uint32_t)
{
    return nullptr;
}

uint32_t ORV_ELttCheckTcpPacketOptions(const ORV_PACKET *, const uint8_t *, uint32_t)
{
    return ORV_LTT_SYN_TYPE_NONE;
}

QN_OPAQUE_PACKET *ORV_ELttDequeuePendingPacket(ORV_ENGINE *, ORV_TRANSIT *)
{
    return nullptr;
}

ORV_STATUS ORV_ELttQueueIntoV2Tunnel(ORV_FLOW *Flow, QN_OPAQUE_PACKET *Packet)
{
    ORV_LTT_STANDIN_SEND send = g_Send.load(std::memory_order_acquire);
    if (send)
        return send(Flow->Engine, Packet, Flow->Key.TunnelId);
    Flow->Engine->Statistics.Ltt.NoTunnelDiscards++;
    ORV_BaseFreeOpaquePacket(Flow->Engine->OpaqueEngine, Packet);
    return ORV_STATUS_NOTUNNEL;
}

uint16_t ORV_ELttGetMaxUnit(ORV_FLOW *, uint32_t, BOOL)
{
    return 0;
}

BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *, const ORV_FLOW_KEY_I *)
{
    return FALSE;
}

ORV_STATUS ORV_EngineLttSetCallback(ORV_ENGINE *, ORV_LTT_CALLBACK, void *)
{
    return ORV_STATUS_OK;
}

// No tunnel exists, so no flow has tunnel statistics.
int QN_BaseEngineLttGetTunnelStatsByFlow(ORV_OPAQUE_ENGINE *, const void *, void *, void *)
{
    return -ENOENT;
}
