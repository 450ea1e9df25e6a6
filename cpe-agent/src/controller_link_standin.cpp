// Stand-in for the controller link until it lands: the comm-server client runs its "CommClient"
// thread but connects nothing, no login is built, and the send queue stays empty.
#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/agent_login.h"
#include "cpe-agent/src/idle_thread_standin.h"

namespace {

QnIdleThread s_CommClient;

} // namespace

QN_ERR_T QN_CommClientModuleInit(void)
{
    return 0;
}

QN_ERR_T QN_CommClientModuleStart(void)
{
    return s_CommClient.Start("CommClient");
}

void QN_CommClientModuleStop(void)
{
    s_CommClient.Stop();
}

void QN_CommClientModuleExit(void)
{
    s_CommClient.Stop();
}

void QN_CommClientReconnect(void) {}

void QN_LoginTimeLockInit(void) {}

int QN_SendLogin(void)
{
    return 0;
}

void QN_DeleteMatchMsgNode(uint32_t, uint16_t) {}

void QN_CleanTimeoutMsg(uint32_t) {}
