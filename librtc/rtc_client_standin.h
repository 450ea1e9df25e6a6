// Stand-in for the interface, LAN and WAN pushes: they are recorded here instead of being
// sent over IMC. What it recorded, for the tests that drive it.
#ifndef QN_RTC_CLIENT_STANDIN_H
#define QN_RTC_CLIENT_STANDIN_H

#include <stdint.h>

#include <vector>

#include "librtc/rtc_netio.h"

// What the stand-in recorded, and the results it gives.
typedef enum {
    QN_RTC_STANDIN_IF_ADD = 0,
    QN_RTC_STANDIN_LAN_ADD = 1,
    QN_RTC_STANDIN_WAN_ADD = 2,
    QN_RTC_STANDIN_OP_MAX = 3,
} QN_RTC_STANDIN_OP;

void QN_RtcStandinReset(void);
void QN_RtcStandinSetResult(QN_RTC_STANDIN_OP Op, int Result);
uint32_t QN_RtcStandinCount(QN_RTC_STANDIN_OP Op);
std::vector<QN_CONF_LAN> QN_RtcStandinLans(void);
std::vector<QN_CONF_WAN> QN_RtcStandinWans(void);

#endif
