// The agent's IMC configuration client: pushes configuration records into the datapath and
// reads state back over one loopback connection to the IMC configuration port, held by a lock
// for each whole exchange and opened again on demand after a failure.
//
// Results: 0, the reply's negative RetCode or a negative transport failure (the callers need
// not tell them apart).
#ifndef QN_IMC_CONF_CLIENT_H
#define QN_IMC_CONF_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// Gets the reply data of one exchange; returns 0 or a negative code.
typedef QN_ERR_T (*QN_IMC_REPLY_HANDLER_FUNC)(const void *Reply, size_t ReplyBytes, void *Args);
// Gets the reply data of one page; may change the request in place and sets *IsContinue to
// TRUE to have it sent again.
typedef QN_ERR_T (*QN_IMC_MULTI_REPLY_HANDLER_FUNC)(void *Requset, size_t RequsetBytes, const void *Reply,
                                                    size_t ReplyBytes, BOOL *IsContinue, void *Args);

int QN_ImcConfClientInit(void);
void QN_ImcConfClientRelease(void);

int QN_ImcConfSet(uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes);
// The same exchange without the error line for a negative answer, where the caller judges it
// (a test whether an entry exists, a delete of one that may be gone).
int QN_ImcConfSetQuiet(uint8_t Mod, uint16_t OpType, const void *Data, size_t DataBytes);
// Also -61 when the reply has no data, -105 when it was cut to ReplyBytes.
int QN_ImcConfGet(uint8_t Mod, uint16_t OpType, const void *Requset, size_t RequsetBytes, void *Reply,
                  size_t ReplyBytes);
int QN_ImcConfGetByFunc(uint8_t Mod, uint16_t OpType, const void *Requset, size_t RequsetBytes,
                        QN_IMC_REPLY_HANDLER_FUNC ReplyHandlerFunc, void *ReplyHandlerFuncArgs);
int QN_ImcConfGetMultiByFunc(uint8_t Mod, uint16_t OpType, void *Requset, size_t RequsetBytes,
                             QN_IMC_MULTI_REPLY_HANDLER_FUNC ReplyHandlerFunc, void *ReplyHandlerFuncArgs);
// One locked exchange of a complete request; the reply is then in the same message.
int QN_ImcConfigure(QN_FLEXIBLE_MSG *FlexMsg);
// Receives one whole reply into FlexMsg (from Pos 0): 0, -90 for data above the limit, or the
// receive's failure (-121, -110, ...).
int _QN_ImcConfRecvReply(QN_SOCKET Sock, QN_FLEXIBLE_MSG *FlexMsg);

#endif
