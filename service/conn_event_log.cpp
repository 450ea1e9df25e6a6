#include "service/conn_event_log.h"

#include <string.h>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_con_state_notify.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

struct EventName {
    uint32_t Type;
    const char *Name;
};

constexpr EventName kEventNames[] = {
    {0, "Conn UP"},
    {1, "Conn DOWN"},
    {2, "Keepalive Timeout"},
    {3, "Conn Srtt"},
    {4, "PathChange Success"},
    {5, "PathChange Failed"},
    {6, "Probe TimeOut"},
    {7, "Interface Down"},
    {8, "Conn UP"},
    {9, "Conn LossRate"},
    {10, "Conn Recreate"},
    {32, "Link UP"},
    {33, "Link Down"},
    {34, "Link Srtt"},
    {64, "LTT Established"},
    {65, "LTT Destroyed"},
    {66, "LTT Rst"},
    {67, "LTT No Respond"},
    {68, "LTT Recovered"},
    {69, "LTT Long 0-Win"},
    {70, "LTT Conflict"},
    {71, "LTT 3WHS"},
    {72, "LTT Malformed"},
    {73, "LTT Existed"},
    {74, "LTT No Resource"},
    {75, "LTT Unexpected"},
    {76, "LTT SLA RTO"},
    {77, "LTT SLA RTO Clear"},
    {78, "LTT SLA Congested"},
    {79, "LTT SLA Congested Clear"},
    {80, "LTT Pmtu"},
    {81, "Out Queue Congested"},
    {82, "Out Queue Congested Clear"},
    {83, "LTT Exceeded the limit"},
    {128, "DupConn UP"},
    {129, "DupConn Down"},
};

constexpr uint8_t kConnNotifyModule = 2;
constexpr uint16_t kCryptoSaNotifyType = 242;

} // namespace

const char *QN_ConnNotifyTypeDesc(uint32_t Type)
{
    for (const EventName &e : kEventNames)
        if (e.Type == Type)
            return e.Name;
    return "UnKnow Event";
}

void QN_LinuxDeviceDirectlyNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    if (Module != kConnNotifyModule)
        return;
    // A key update carries the keys themselves: only their lengths reach the log.
    if (Type == kCryptoSaNotifyType) {
        if (Info == nullptr || Size < sizeof(QN_CON_CRYPTO_SA_NOTIFY)) {
            QN_FileLog("<Warn>mobile device recv event from dp: short record (%u bytes) ignored\n", Size);
            return;
        }
        QN_CON_CRYPTO_SA_NOTIFY k;
        memcpy(&k, Info, sizeof(k));
        QN_FileLog("<Info>mobile device recv event from dp: crypto SA Type=%u ConnId=%u BuddyConnId=%u Suite=%u "
                   "CipherKeyLen=%u HmacKeyLen=%u\n",
                   k.Type, k.ConnId, k.BuddyConnId, k.CryptoSuite, k.CipherKeyLen, k.HmacKeyLen);
        memset(&k, 0, sizeof(k));
        return;
    }
    // A notice shorter than the record is not read past its end.
    if (Info == nullptr || Size < sizeof(QN_CON_STATE_NOTIFY)) {
        QN_FileLog("<Warn>mobile device recv event from dp: short record (%u bytes) ignored\n", Size);
        return;
    }
    QN_CON_STATE_NOTIFY n;
    memcpy(&n, Info, sizeof(n));
    uint32_t s = n.SrcIp.V4, d = n.DstIp.V4;
    QN_FileLog("<Info>mobile device recv event from dp: Type=%u[%s], Id=%u Value=%u Source=%u.%u.%u.%u:%u "
               "Dest=%u.%u.%u.%u:%u\n",
               n.Type, QN_ConnNotifyTypeDesc(n.Type), n.Id, n.Value, (s >> 24) & 0xffU, (s >> 16) & 0xffU,
               (s >> 8) & 0xffU, s & 0xffU, n.SrcPort, (d >> 24) & 0xffU, (d >> 16) & 0xffU, (d >> 8) & 0xffU,
               d & 0xffU, n.DstPort);
}
