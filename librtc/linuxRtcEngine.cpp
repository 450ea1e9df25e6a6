#include "librtc/linuxRtcEngine.h"

#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigEngine.h"
#include "librtc/linuxRtcProcEngine.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"

int QN_RTCEngineCmdSet(uint8_t EngineId, const char *Cmd)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigEngineCmdSet(EngineId, Cmd);
    return QN_RTCProcEngineCmdSet(EngineId, Cmd);
}

int QN_RTCEngineProcSet(uint8_t EngineId, const QN_RTC_ENGINE_PROC *Proc)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigEngineProcSet(EngineId, Proc);
    return QN_RTCProcEngineProcSet(EngineId, Proc);
}

QN_LIST_HEAD *QN_RTCGetEngineInfo(int32_t *EngineInfoCount)
{
    if (EngineInfoCount != nullptr)
        *EngineInfoCount = 0;
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigGetEngineInfo(EngineInfoCount);
    return QN_RTCProcGetEngineInfo(EngineInfoCount);
}

void QN_RTCEngineInfoRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos = Head->next;
    while (pos != Head) {
        QN_LIST_HEAD *next = pos->next;
        QN_ListDelInit(pos);
        QN_LibrtcMemFree(QN_CONTAINER_OF(pos, QN_ENGINE_REPORT, list));
        pos = next;
    }
    QN_LibrtcMemFree(Head);
}

uint16_t QN_RTCGetEngineNumber(void)
{
    QN_DP_ENGINE_NUM num = {};
    int rc = QN_ImcConfGet(QN_IMC_MOD_DATAPATH, QN_IMC_DATAPATH_OPTYPE_GET_ENGINE_NUM, nullptr, 0, &num, sizeof(num));
    if (rc < 0 || num.EngineNum == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine number failed\n");
        return 0;
    }
    return num.EngineNum;
}
