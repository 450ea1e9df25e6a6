// Stand-in for the TLS transport until it lands: client mode 1 opens no endpoint, so no frame
// leaves in that mode.
#include <errno.h>

#include "cpe-agent/src/Client/comm_conn.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

QN_ERR_T QN_ClientTlsGlobalInit(void)
{
    return 0;
}

void QN_ClientTlsGlobalUninit(void) {}

QN_ERR_T QN_ClientTlsTepCreate(QN_CLIENT_TEP **OutTep, int32_t, const char *, const char *, const char *, const char *)
{
    *OutTep = nullptr;
    QN_LOG_FLEX(QN_LOG_MOD_COMM_CLIENT, QN_LOG_LEVEL_ERROR, QN_AgentLogGetTag(), QN_LogGetThreadInfo(),
                "CommClient: TLS transport not available\n");
    return -EPROTONOSUPPORT;
}

void QN_ClientTlsTepDestory(QN_CLIENT_TEP *) {}

QN_ERR_T QN_ClientTlsTepSendOneMsg(QN_CLIENT_TEP *, uint8_t *, uint32_t)
{
    return -EPROTONOSUPPORT;
}

QN_ERR_T QN_ClientTlsTepRecvOneMsg(QN_CLIENT_TEP *, QN_MSG *)
{
    return -EPROTONOSUPPORT;
}
