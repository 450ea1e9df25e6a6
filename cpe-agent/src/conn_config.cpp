#include "cpe-agent/src/conn_config.h"

#include <string.h>

#include "cpe-agent/src/dp_global_arg.h"

void QN_AgentSetConnectOrchFlag(BOOL IsConnected)
{
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_BOOL_ORCH_CONNECTED;
    arg.Lenth = 4;
    arg.Value = IsConnected ? 1 : 0;
    QN_ConfigDpGlobalArg(&arg);
}

int QN_ConnPersistentConfRecovery(void)
{
    // The store of this system keeps no connection (only access units): nothing to send again.
    return 0;
}
