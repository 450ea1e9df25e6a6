// Start an IMC reply in a flexible message: the reply header at the start of its data.
#ifndef QN_IMC_REPLY_H
#define QN_IMC_REPLY_H

#include <stdint.h>

#include "tessel/common/imc_hdr.h"
#include "tessel/common/qn_flex_msg.h"

// Turns the message into a bare reply header: RetCode, PayloadBytes 0, data length 16.
// RetCode must be 0 or negative and FlexMsg present; anything else stops the process.
void QN_ImcReplyInitHdr(QN_FLEXIBLE_MSG *FlexMsg, int32_t RetCode);
// Writes RetCode and PayloadBytes into the reply header, leaves the data length, returns the
// header. The same two conditions as QN_ImcReplyInitHdr.
QN_IMC_REPLY_HDR *QN_ImcSetReplyHdr(QN_FLEXIBLE_MSG *FlexMsg, int32_t RetCode, uint64_t PayloadBytes);

#endif
