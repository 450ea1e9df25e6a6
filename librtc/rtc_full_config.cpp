#include "librtc/rtc_full_config.h"

#include <mutex>
#include <shared_mutex>

#include "librtc/agent_log.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

struct QN_FULL_CONFIG_CTRL {
    std::shared_mutex Lock;
    BOOL IsFullConfig = FALSE;
};

QN_FULL_CONFIG_CTRL sg_FullConfig;

} // namespace

void QN_FullConfigCtrlInit(void)
{
    std::unique_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
    sg_FullConfig.IsFullConfig = FALSE;
}

void QN_FullConfigCtrlStart(void)
{
    {
        std::unique_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
        if (sg_FullConfig.IsFullConfig)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "muti start msg!\n");
        else
            sg_FullConfig.IsFullConfig = TRUE;
    }
    if (QN_SqliteAllConfStart() < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "sqlite all conf start failed\n");
    if (QN_SqliteIpsetCreateTable() < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Peer net sqlite conf create failed\n");
    if (QN_ImcConfSet(QN_IMC_MOD_DATAPATH, QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_START, nullptr, 0) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set full configuration start flag to datapath failed\n");
}

void QN_FullConfigCtrlEnd(void)
{
    {
        std::unique_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
        sg_FullConfig.IsFullConfig = FALSE;
    }
    if (QN_SqliteAllConfEnd() < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "sqlite all conf end failed\n");
    if (QN_ImcConfSet(QN_IMC_MOD_DATAPATH, QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_END, nullptr, 0) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set full configuration end flag to datapath failed\n");
}

BOOL QN_IsFullConfig(void)
{
    std::shared_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
    return sg_FullConfig.IsFullConfig;
}
