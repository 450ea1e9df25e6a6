// The datapath's IMC configuration server: listens on the IMC configuration port of 127.0.0.1,
// serves at most three clients with a thread each, reads one request at a time, hands it to
// the handler of its module and sends back the reply the handler left in the message.
//
// Only root may connect; anyone else is closed unanswered (channel_server.h says who may hold
// a connection and for how long). A request that cannot be taken (an unknown module, a payload
// too large) ends its connection.
#ifndef QN_IMC_CONF_SERVER_H
#define QN_IMC_CONF_SERVER_H

#include <stdint.h>

#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/channel_server.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"

#define QN_IMC_CONF_MAX_CONN QN_CHANNEL_MAX_CONN

// A handler: reads the request in FlexMsg, writes its reply into the same message
// (QN_ImcReplyInitHdr, then QN_ImcSafeSetReplyPayload) and returns its code.
typedef QN_ERR_T (*QN_DPCONF_FUNC)(QN_FLEXIBLE_MSG *FlexMsg);

// A connection (its socket, the client's port and its thread) and the server's table of them.
typedef QN_CHANNEL_CONN QN_IMC_CONF_ENTRY;
typedef QN_CHANNEL_SERVER QN_IMC_CONF_ENTRY_TABLE;

typedef enum _QN_IMC_CONF_CTRL_OPTYPE {
    QN_IMC_CONF_CTRL_OPTYPE_REPORT_INIT = 0,
    QN_IMC_CONF_CTRL_OPTYPE_REPORT_RELEASE = 1,
    QN_IMC_CONF_CTRL_OPTYPE_STOP_CONF_SERVER = 2,
    QN_IMC_CONF_CTRL_OPTYPE_MAX = 3,
} QN_IMC_CONF_CTRL_OPTYPE;

// 0 or a negative code; a failed start undoes itself.
int QN_ImcConfServerInit(void);
// Stops the listener and every connection, and waits for their threads.
void QN_ImcConfServerRelease(void);

// 0, or -22 for a module above 24. An earlier handler of the module is replaced.
int QN_ImcConfRegister(uint8_t Module, QN_DPCONF_FUNC Func);
void QN_ImcConfUnregister(uint8_t Module);
QN_DPCONF_FUNC _QN_ImcConfModuleFunc(uint8_t Module);
// Runs the handler of the request's module; without one the reply is -38.
QN_ERR_T _QN_ImcConfServerDispatch(QN_FLEXIBLE_MSG *FlexMsg);
// The control module (0).
QN_ERR_T QN_ImcConfCtrlHandler(QN_FLEXIBLE_MSG *FlexMsg);

// Receives one whole request on Entry's socket into FlexMsg (from Pos 0): 0, -22 (module of
// 25 or more), -90 (payload above the limit), -12, -121 (peer closed), -3 (Entry's stop flag
// seen during a receive time-out), -110 (idle or half-sent too long) or the receive's error.
int _QN_ImcConfServerRecv(QN_IMC_CONF_ENTRY *Entry, QN_FLEXIBLE_MSG *FlexMsg);

#endif
