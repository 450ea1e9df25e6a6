// The datapath's connection toward the IMC report port, opened and closed through the IMC
// control module. Nothing listens on that port in this system.
#ifndef QN_IMC_REPORT_CLIENT_H
#define QN_IMC_REPORT_CLIENT_H

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// 0 or the connect failure.
int QN_ImcReportClientInit(void);
void QN_ImcReportClientRelease(void);
// Sends the first Pos bytes on the report connection: 0 or the send's error.
int QN_ImcReportSend(QN_FLEXIBLE_MSG *FlexMsg);
// Sends at once when enabled, -38 when not; always frees FlexMsg.
int QN_ImcReportFMsgEnQueue(QN_FLEXIBLE_MSG *FlexMsg);

#endif
