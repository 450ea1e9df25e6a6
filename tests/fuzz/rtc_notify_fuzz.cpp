// The agent's decoder of datapath notifications on arbitrary payloads, with a callback that
// reads every record it is handed as far as the record's kind says it reaches.
// Input: [0] module, [1-2] type (little-endian), then the payload.
#include <stdint.h>
#include <string.h>

#include "librtc/linuxRtcSockMonitor.h"
#include "librtc/rtc_mem.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

volatile uint8_t s_Sink;

void Touch(const uint8_t *P, size_t Len)
{
    uint8_t x = 0;
    for (size_t i = 0; i < Len; i++)
        x ^= P[i];
    s_Sink = x;
}

int Callback(uint32_t, QN_RTC_MONITOR_NOTIFY *Notify, void *)
{
    const uint8_t *p = Notify->Payload;
    Touch(p, sizeof(Notify->Payload));
    if (Notify->Type == MONITOR_DATAPATH) {
        QN_DP_NOTIFY_INFO h;
        memcpy(&h, p, sizeof(h));
        qnfuzz::Check(h.DataLen >= sizeof(h));
        Touch(p, h.DataLen);
    } else if (Notify->Type == MONITOR_URL_FLOW) {
        Touch(p, sizeof(QN_DP_REPORT_FLOW_URL_AUDIT) + strlen(reinterpret_cast<const char *>(p) + 80) + 1);
    } else if (Notify->Type == MONITOR_RATELIMIT) {
        QN_RATE_LIMIT_STATE_NOTIFY_HEADER h;
        memcpy(&h, p, sizeof(h));
        qnfuzz::Check(h.NotifyMsgRateLimitNum > 0 && h.NotifyMsgRateLimitNum <= QN_RATE_LIMIT_NOTIFY_MAX_NUM);
        Touch(p, sizeof(QN_RATE_LIMIT_STATE_NOTIFY));
    } else if (Notify->Type == MONITOR_SA_CLUSTER_MSG) {
        QN_SA_CLUSTER_MSG_HEADER h;
        memcpy(&h, p, sizeof(h));
        Touch(p, h.SAMsgLen);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = [] {
        QN_FuzzQuietStdout();
        QN_RTCSockMonitorRegCallback(Callback);
        return QN_LibrtcMemModuleEnsure() == 0;
    }();
    if (!started || Size < 3 || Size > 20000)
        return 0;
    uint16_t type = static_cast<uint16_t>(Data[1] | (Data[2] << 8));
    // The payload in a buffer of its own size, so that a read beyond it is caught.
    size_t len = Size - 3;
    uint8_t *payload = new uint8_t[len > 0 ? len : 1];
    memcpy(payload, Data + 3, len);
    _QN_RTCConfigNotify(Data[0], type, payload, static_cast<uint32_t>(len));
    delete[] payload;
    return 0;
}
