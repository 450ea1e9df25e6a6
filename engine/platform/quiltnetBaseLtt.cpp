#include "engine/platform/quiltnetBaseLtt.h"

#include <string.h>

#include "engine/platform/orvapi.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpTunnelMigrate.h"
#include "engine/private/orvexEngineTcpTunnel.h"

ORV_STATUS ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    if (!ops || !ops->LttQueryCfg)
        return ORV_STATUS_NOTEXIST;
    memset(Cfg, 0, sizeof(*Cfg));
    return ops->LttQueryCfg(Engine->OpaqueEngine, Key, Cfg) < 0 ? ORV_STATUS_NOTEXIST : ORV_STATUS_OK;
}

BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key)
{
    ORV_LTT_CFG cfg;
    return ORV_StatusIsFailure(ORV_BaseQueryLttCfg(Engine, Key, &cfg)) ? FALSE : TRUE;
}

uint16_t ORV_BaseQueryPmtu(ORV_OPAQUE_ENGINE *OpaqueEngine, const ORV_FLOW_KEY_I *Key, ORV_IF_INDEX)
{
    const QN_ENGINE_PLATFORM_OPS *ops = QN_EnginePlatformOps();
    ORV_LTT_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    if (!ops || !ops->LttQueryCfg || ops->LttQueryCfg(OpaqueEngine, Key, &cfg) < 0 || cfg.Mtu == 0)
        return 0;
    const uint32_t mtu = (Key->IsV6 ? 40u : 20u) + 20u + ORV_LTT_DELAY_OPT_LEN + ORV_LTT_V2_REC_HDR_LEN + cfg.Mtu;
    return static_cast<uint16_t>(mtu < 0xffffu ? mtu : 0xffffu);
}

namespace {

// A master LTT from its flow key, or a slave made established from its master's export.
int32_t CreateHandler(ORV_OPAQUE_ENGINE *Oe, ORV_IO_EVENT *Ev, BOOL *Changed)
{
    if (Ev->SubType == QN_CONF_ENGINE_TYPE_CREATE_SLAVER_LTT) {
        const auto *srl = static_cast<const ORV_LTT_SRL *>(Ev->EngineConf.Conf);
        if (!srl)
            return -1;
        uint32_t tid = 0;
        const ORV_STATUS st = ORV_EngineLttDeserialize(Oe->Engine, srl, &tid);
        if (ORV_StatusIsFailure(st))
            return static_cast<int32_t>(st);
        *Changed = TRUE;
        return 0;
    }
    const auto *req = static_cast<const QN_CONF_ENGINE_LTT *>(Ev->EngineConf.Conf);
    if (!req || Ev->SubType != QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT)
        return -1;
    const ORV_STATUS st = ORV_EngineLttCreate(Oe->Engine, &req->FlowKey, req->ShaperId, ORV_LTT_TYPE_V2);
    *Changed = TRUE;
    return ORV_StatusIsFailure(st) ? static_cast<int32_t>(st) : 0;
}

int32_t DeleteHandler(ORV_OPAQUE_ENGINE *Oe, ORV_IO_EVENT *Ev, BOOL *Changed)
{
    if (Ev->SubType != ORV_LTT_EOP_RESET && Ev->SubType != ORV_LTT_EOP_FORCE && Ev->SubType != ORV_LTT_EOP_NORMAL)
        return -1;
    ORV_EngineLttDestroy(Oe->Engine, Ev->EngineConf.TunnelId, Ev->SubType);
    *Changed = TRUE;
    return 0;
}

} // namespace

void QN_BaseLttEventsInit(void)
{
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_LTT_TUNNEL_CREATE, CreateHandler);
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_LTT_TUNNEL_DELETE, DeleteHandler);
}
