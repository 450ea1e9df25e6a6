#include "librtc/rtc_full_config.h"

#include <errno.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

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

// Requests of a transaction sent again after the datapath closed them unanswered.
constexpr int kSendTries = 3;
constexpr auto kSendPause = std::chrono::milliseconds(200);

// Whether the datapath closed the request unanswered: when its channel has no room for another
// client it closes the connection before it reads anything, so the request never ran.
bool ClosedUnanswered(int Rc)
{
    return Rc == -ECONNRESET || Rc == -EPIPE || Rc == -EREMOTEIO || Rc == -ENOENT;
}

int SendToDatapath(uint16_t OpType)
{
    int rc = 0;
    for (int i = 0; i < kSendTries; i++) {
        if (i > 0)
            std::this_thread::sleep_for(kSendPause);
        rc = QN_ImcConfSet(QN_IMC_MOD_DATAPATH, OpType, nullptr, 0);
        if (!ClosedUnanswered(rc))
            break;
    }
    return rc;
}

} // namespace

void QN_FullConfigCtrlInit(void)
{
    std::unique_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
    sg_FullConfig.IsFullConfig = FALSE;
}

int QN_FullConfigCtrlStart(void)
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
    int rc = SendToDatapath(QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_START);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set full configuration start flag to datapath failed\n");
    return rc < 0 ? rc : 0;
}

int QN_FullConfigCtrlEnd(void)
{
    {
        std::unique_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
        sg_FullConfig.IsFullConfig = FALSE;
    }
    if (QN_SqliteAllConfEnd() < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "sqlite all conf end failed\n");
    int rc = SendToDatapath(QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_END);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set full configuration end flag to datapath failed\n");
    return rc < 0 ? rc : 0;
}

BOOL QN_IsFullConfig(void)
{
    std::shared_lock<std::shared_mutex> guard(sg_FullConfig.Lock);
    return sg_FullConfig.IsFullConfig;
}
