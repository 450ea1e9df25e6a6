#include "engine/private/orvexEngineInternal.h"

#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBasePlatform.h"

// The tunables with their built-in defaults; they outlive every engine.
ORV_ENGINE_CONFIG ORV_ECfg;

ORV_STATUS ORV_EngineGetEngineFlags(ORV_ENGINE *Engine, ORV_ENGINE_FLAGS *Flags)
{
    *Flags = Engine->Flags;
    return ORV_STATUS_OK;
}

ORV_STATUS ORV_EngineSetEngineFlags(ORV_ENGINE *Engine, ORV_ENGINE_FLAGS Flags)
{
    Engine->Flags = Flags;
    return ORV_STATUS_OK;
}

void ORV_ECacheCurrentTime(ORV_ENGINE *Engine)
{
    Engine->CurTime = ORV_BaseGetMilliSecondTicks();
    Engine->CurTimeNonZero = ORV_ETimeNZ(Engine->CurTime);
}

QN_OPAQUE_PACKET *ORV_EAllocOpaquePacket(ORV_ENGINE *Engine, int FlowCtxType, BOOL IsToLan, uint32_t L3Size)
{
    QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacket(Engine->OpaqueEngine, FlowCtxType, IsToLan, L3Size);
    if (!p)
        Engine->Statistics.AcquireOpaquePacketFails++;
    return p;
}

static QN_OPAQUE_PACKET *AllocByTmpl(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size, BOOL Reverse)
{
    QN_OPAQUE_PACKET *p = ORV_BaseAllocOpaquePacketByTmpl(Engine->OpaqueEngine, Tmpl, L3Size, Reverse);
    if (!p)
        Engine->Statistics.AcquireOpaquePacketFails++;
    return p;
}

QN_OPAQUE_PACKET *ORV_EAllocOpaquePacketByTmpl(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size)
{
    return AllocByTmpl(Engine, Tmpl, L3Size, FALSE);
}

QN_OPAQUE_PACKET *ORV_EAllocOpaquePacketReversed(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Tmpl, uint32_t L3Size)
{
    return AllocByTmpl(Engine, Tmpl, L3Size, TRUE);
}

QN_OPAQUE_PACKET *ORV_ECloneOpaquePacket(ORV_ENGINE *Engine, const QN_OPAQUE_PACKET *Packet)
{
    QN_OPAQUE_PACKET *c = ORV_BaseCloneOpaquePacket(Engine->OpaqueEngine, Packet);
    if (!c) {
        Engine->Statistics.CloneOpaquePacketFails++;
        return nullptr;
    }
    // The copy may place the data at another offset: the layer-4 start moves with it.
    if (Packet->EnvPacket.L4Offset)
        c->EnvPacket.L4Offset =
            static_cast<uint16_t>(Packet->EnvPacket.L4Offset + c->EnvPacket.L3Offset - Packet->EnvPacket.L3Offset);
    c->Tid = Packet->Tid;
    c->CtxId = Packet->CtxId;
    return c;
}

uint16_t ORV_ESetOpaquePacketL2Len(QN_OPAQUE_PACKET *Packet, uint32_t L3Len)
{
    Packet->L2Len = static_cast<uint16_t>(L3Len + Packet->EnvPacket.L3Offset - Packet->EnvPacket.L2Offset);
    return Packet->L2Len;
}

uint16_t ORV_EAlignedNetOrderUINT16Checksum(const void *Buffer, uint32_t Bytes)
{
    return static_cast<uint16_t>(~ORV_UtilChecksumFold(ORV_UtilChecksumPartial(Buffer, Bytes & ~1u, 0)));
}
