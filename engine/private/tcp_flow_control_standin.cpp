#include "engine/private/tcp_flow_control_standin.h"

#include "engine/platform/quiltnetBasePlatform.h"

ORV_STATUS ORV_IpReasCreate(uint32_t, uint32_t, ORV_ENGINE *Engine)
{
    Engine->IpReas = nullptr;
    return ORV_STATUS_OK;
}
void ORV_IpReasDestroy(ORV_ENGINE *) {}
void ORV_IpReasOnTimer(ORV_ENGINE *) {}
QN_OPAQUE_PACKET *ORV_IpReasOnReceivePacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Fragment)
{
    ORV_BaseFreeOpaquePacket(Engine->OpaqueEngine, Fragment);
    return nullptr;
}
