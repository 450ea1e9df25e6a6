// Arbitrary notices handed to the agent's report entries the way they arrive: through the
// notification receiver, the monitor callback and the statistics module's hooks, with the agent
// RUNNING so that every report is packed and queued. Every queued frame decodes, and the
// access-audit list never holds more than its budget.
// Input: [0] road (0 report kinds, 1 URL flow, 2 rate limits, by its value modulo 3), then the
// notice.
#include <stdint.h>
#include <string.h>

#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_notify.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentAudit.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "librtc/linuxRtcSockMonitor.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

bool Start()
{
    QN_FuzzQuietStdout();
    if (QN_AgentMemModuleRegister() != 0 || QN_FlexMsgInit() != 0 || QN_CommClientMemModuleRegister() != 0 ||
        QN_LibrtcMemModuleEnsure() != 0)
        return false;
    QN_InitMsgQueue();
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    QN_StatsReportServicesRegister();
    QN_RTCSockMonitorRegCallback(QN_NotifyCallBack);
    return true;
}

void DrainQueue()
{
    while (QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue()) {
        QN_MSG_HEADER_V2 h;
        qnfuzz::Check(n->Len >= sizeof(h));
        memcpy(&h, n->Data, sizeof(h));
        PayloadType *p = payload_type__unpack(nullptr, n->Len - sizeof(h), n->Data + sizeof(h));
        qnfuzz::Check(p != nullptr);
        payload_type__free_unpacked(p, nullptr);
        QN_CommClientMemFree(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = Start();
    if (!started || Size < 1 || Size > 70000)
        return 0;
    static const struct {
        uint8_t Mod;
        uint16_t Type;
    } kRoads[] = {{3, 30}, {3, 29}, {9, 6}};
    const auto &road = kRoads[Data[0] % 3];
    // The notice in a buffer of its own size, so that a read beyond it is caught.
    size_t len = Size - 1;
    uint8_t *notice = new uint8_t[len > 0 ? len : 1];
    memcpy(notice, Data + 1, len);
    _QN_RTCConfigNotify(road.Mod, road.Type, notice, static_cast<uint32_t>(len));
    delete[] notice;
    qnfuzz::Check(_QN_AccessAuditSize() <= QN_ACCESS_AUDIT_BUDGET);
    DrainQueue();
    return 0;
}
