#include "qnconn/qn_engineltt_post.h"

#include <string.h>

#include <new>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseLtt.h"

namespace {

// The request lives in the event's own block, so the engine frees both at once.
struct LttEventBlock {
    ORV_IO_EVENT Event;
    QN_CONF_ENGINE_LTT Request;
};

constexpr int kNoMemory = -14005;
constexpr int kNotPosted = -14006;

LttEventBlock *NewEvent(uint8_t Type, uint8_t SubType)
{
    void *mem = ORV_BaseMemAllocZero(sizeof(LttEventBlock));
    if (!mem)
        return nullptr;
    auto *b = new (mem) LttEventBlock{};
    b->Event.Type = Type;
    b->Event.SubType = SubType & 0x7F;
    b->Event.IsSynchronize = 0;
    return b;
}

int Post(ORV_OPAQUE_ENGINE *Engine, LttEventBlock *B)
{
    if (QN_BaseAddEventsNoWait(Engine, &B->Event) != 0) {
        ORV_BaseMemFree(B);
        return kNotPosted;
    }
    return 0;
}

} // namespace

int QN_EngLttPostCreate(ORV_OPAQUE_ENGINE *Engine, const QN_ENG_LTT_POST *Req)
{
    LttEventBlock *b = NewEvent(ORV_IO_EVENT_LTT_TUNNEL_CREATE, QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT);
    if (!b)
        return kNoMemory;
    QN_CONF_ENGINE_LTT &r = b->Request;
    r.ShaperId = Req->ShaperId;
    r.QNConnId = Req->ConnId;
    if (Req->IsV6) {
        memcpy(r.FlowKey.SrcIp.V6, Req->SrcIp, 16);
        memcpy(r.FlowKey.DstIp.V6, Req->DstIp, 16);
    } else {
        memcpy(&r.FlowKey.SrcIp.V4, Req->SrcIp, 4);
        memcpy(&r.FlowKey.DstIp.V4, Req->DstIp, 4);
    }
    r.FlowKey.SrcPort = Req->SrcPort;
    r.FlowKey.DstPort = Req->DstPort;
    r.FlowKey.Protocol = 6;
    r.FlowKey.IsV6 = Req->IsV6 ? 1 : 0;
    r.FlowKey.TunnelId = 0;
    r.FlowKey.Viid = Req->Viid;
    b->Event.EngineConf.TunnelId = Req->TunnelId;
    b->Event.EngineConf.Conf = &r;
    return Post(Engine, b);
}

int QN_EngLttPostCreateSlaveWait(ORV_OPAQUE_ENGINE *Engine, const struct _ORV_LTT_SRL *Srl)
{
    ORV_IO_EVENT ev{};
    ev.Type = ORV_IO_EVENT_LTT_TUNNEL_CREATE;
    ev.SubType = QN_CONF_ENGINE_TYPE_CREATE_SLAVER_LTT;
    ev.EngineConf.TunnelId = 0;
    ev.EngineConf.Conf = const_cast<struct _ORV_LTT_SRL *>(Srl);
    if (QN_BaseAddEventsWait(Engine, &ev) != 0)
        return kNotPosted;
    return ev.Result.load();
}

int QN_EngLttPostDelete(ORV_OPAQUE_ENGINE *Engine, uint32_t TunnelId, uint8_t Eop)
{
    LttEventBlock *b = NewEvent(ORV_IO_EVENT_LTT_TUNNEL_DELETE, Eop);
    if (!b)
        return kNoMemory;
    b->Event.EngineConf.TunnelId = TunnelId;
    return Post(Engine, b);
}
