#include "engine/private/ltt_standin.h"

#include <string.h>

#include <atomic>

#include "engine/platform/quiltnetBasePlatform.h"

namespace {
std::atomic<ORV_LTT_STANDIN_CFG> g_Cfg{nullptr};
} // namespace

void ORV_LttStandinSetCfgQuery(ORV_LTT_STANDIN_CFG Query)
{
    g_Cfg.store(Query, std::memory_order_release);
}

ORV_STATUS ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg)
{
    ORV_LTT_STANDIN_CFG q = g_Cfg.load(std::memory_order_acquire);
    if (!q)
        return ORV_STATUS_NOTEXIST;
    memset(Cfg, 0, sizeof(*Cfg));
    return q(Engine, Key, Cfg);
}

BOOL ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key)
{
    ORV_LTT_CFG cfg;
    return ORV_StatusIsFailure(ORV_BaseQueryLttCfg(Engine, Key, &cfg)) ? FALSE : TRUE;
}
