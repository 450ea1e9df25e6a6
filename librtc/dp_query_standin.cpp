#include "librtc/dp_query.h"

#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_records.h"

uint32_t QN_RTCGetEngineNumber(void)
{
    QN_DP_ENGINE_NUM num = {};
    int rc = QN_ImcConfGet(2, QN_IMC_DATAPATH_OPTYPE_GET_ENGINE_NUM, nullptr, 0, &num, sizeof(num));
    if (rc < 0 || num.EngineNum == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine number failed\n");
        return 0;
    }
    return num.EngineNum;
}

QN_LIST_HEAD *QN_RTCGetEngineInfo(int32_t *Count)
{
    if (Count != nullptr)
        *Count = 0;
    return nullptr;
}

void QN_RTCEngineInfoRelease(QN_LIST_HEAD *Head)
{
    (void)Head;
}
