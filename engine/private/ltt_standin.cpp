#include "engine/private/ltt_standin.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "engine/platform/quiltnetBasePlatform.h"

namespace {
std::atomic<ORV_LTT_STANDIN_SEND> g_Send{nullptr};

// All the manager holds until tunnels exist: the listen ports the settings give.
struct LttStandinMgr {
    uint16_t ListenPorts[8];
};

LttStandinMgr *MgrOf(ORV_ENGINE *Engine)
{
    return static_cast<LttStandinMgr *>(Engine->LttMgr);
}
} // namespace

void ORV_LttStandinSetSend(ORV_LTT_STANDIN_SEND Send)
{
    g_Send.store(Send, std::memory_order_release);
}

ORV_STATUS ORV_ELttCreateMgr(ORV_ENGINE *Engine, uint32_t HashSize)
{
    Engine->LttMgr = ORV_BaseMemAllocZero(sizeof(LttStandinMgr));
    Engine->LttHashSize = HashSize;
    return Engine->LttMgr ? ORV_STATUS_OK : ORV_STATUS_OUTOFMEMORY;
}

void ORV_ELttDestroyMgr(ORV_ENGINE *Engine)
{
    ORV_BaseMemFree(Engine->LttMgr);
    Engine->LttMgr = nullptr;
}

void ORV_EngineLttGetListenPorts(ORV_ENGINE *Engine, uint16_t *Ports, uint32_t Count)
{
    if (!Ports)
        return;
    memset(Ports, 0, sizeof(uint16_t) * Count);
    if (LttStandinMgr *m = MgrOf(Engine))
        memcpy(Ports, m->ListenPorts, sizeof(uint16_t) * (Count < 8 ? Count : 8));
}

ORV_STATUS ORV_EngineLttSetListenPorts(ORV_ENGINE *Engine, const uint16_t *Ports, uint32_t Count)
{
    LttStandinMgr *m = MgrOf(Engine);
    if (!m)
        return ORV_STATUS_NOTREADY;
    if (!Ports || Count == 0) {
        memset(m->ListenPorts, 0, sizeof(m->ListenPorts));
        return ORV_STATUS_OK;
    }
    if (Count > 8)
        return ORV_STATUS_INVALIDARG;
    memcpy(m->ListenPorts, Ports, sizeof(uint16_t) * Count);
    if (Count < 8)
        m->ListenPorts[Count] = 0;
    return ORV_STATUS_OK;
}

int32_t ORV_ELttProcessTimer(ORV_ENGINE *)
{
    return 0x7fffffff;
}

ORV_FLOW *ORV_ELttGetEstablishedTunnelFlowById(ORV_ENGINE *, uint32_t)
{
    return nullptr;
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
