#include "cpe-agent/src/services/conn_config.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/conn_conf.h"
#include "cpe-agent/src/services/conn_config_internal.h"
#include "cpe-agent/src/services/conn_manager.h"
#include "cpe-agent/src/services/dp_global_arg.h"
#include "cpe-agent/src/services/link_conf.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

// One walk for adds and deletes. History persistence is one flag per task: the conversion may
// change it, and later items inherit what earlier ones left.
int32_t ConfigConns(TunnelRttItem **List, size_t Count, bool Add)
{
    if (Count > 0 && List == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid TunnelRtt param: ConnsNum = %zd, ConnsPb = %p\n", Count,
                     static_cast<void *>(List));
        return -EINVAL;
    }
    BOOL history = Add ? FALSE : TRUE;
    int32_t ret = 0;
    for (size_t i = 0; i < Count; i++) {
        if (List[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "TunnelRtt[%zu] = NULL failed\n", i);
            return -EINVAL;
        }
        QN_CONF_CONN conf;
        memset(&conf, 0, sizeof(conf));
        ret = QN_PbToConfConn(List[i], &conf, &history);
        if (ret != 0) {
            if (Add)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans connection protobuf to datapath conf failed(%d:%s)\n", -ret,
                             strerror(-ret));
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans protobuf to datapath conf failed(%d:%s)\n", -ret,
                             strerror(-ret));
            return ret;
        }
        ret = Add ? QN_AgentConnAdd(&conf, history) : QN_AgentConnDel(&conf, history);
        if (ret < 0) {
            if (Add)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connection add failed(%d:%s)\n", -ret, strerror(-ret));
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connection delete failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    return ret;
}

int32_t ConfigDupConn(DupConnItem *Item, bool Add)
{
    if (Item == nullptr || Item->n_oneofdupconn != 2 || Item->oneofdupconn == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid dupConn param: ConnsNum = %zd, ConnsPb = %p\n",
                     Item != nullptr ? Item->n_oneofdupconn : 0,
                     Item != nullptr ? static_cast<void *>(Item->oneofdupconn) : nullptr);
        return -EINVAL;
    }
    BOOL history = FALSE;
    QN_CONF_CONN conns[2];
    for (size_t i = 0; i < 2; i++) {
        if (Item->oneofdupconn[i] == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "TunnelRtt[%zu] = NULL failed\n", i);
            return -EINVAL;
        }
        memset(&conns[i], 0, sizeof(conns[i]));
        int32_t ret = QN_PbToConfConn(Item->oneofdupconn[i], &conns[i], &history);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans dupConn protobuf to datapath conf failed(%d:%s)\n", -ret,
                         strerror(-ret));
            return ret;
        }
    }
    int32_t ret = Add ? QN_AgentDupConnAdd(conns, 2, history) : QN_AgentDupConnDel(conns, history);
    if (ret < 0 && Add)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dup connection add failed(%d:%s)\n", -ret, strerror(-ret));
    else if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dup connection del failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

} // namespace

int32_t QN_ConfigAddConn(TunnelRttItem **List, size_t Count)
{
    return ConfigConns(List, Count, true);
}

int32_t QN_ConfigDelConn(TunnelRttItem **List, size_t Count)
{
    return ConfigConns(List, Count, false);
}

int32_t QN_ConfigAddDupConn(DupConnItem *Item)
{
    return ConfigDupConn(Item, true);
}

int32_t QN_ConfigDelDupConn(DupConnItem *Item)
{
    return ConfigDupConn(Item, false);
}

int32_t QN_ConfigConnPathChange(PathChange *Item)
{
    if (Item == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid PathChanged param\n");
        return -EINVAL;
    }
    QN_CONF_LINK_PATH path;
    memset(&path, 0, sizeof(path));
    int32_t ret = QN_PbToConfLinkPath(Item, &path);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans protobuf to datapath conf failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    ret = QN_AgentConnPathChange(&path);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "connection path changed failed(%d:%s)\n", -ret, strerror(-ret));
    return ret;
}

void QN_AgentSetConnectOrchFlag(BOOL IsConnected)
{
    QN_GLOBAL_ARG arg;
    memset(&arg, 0, sizeof(arg));
    arg.Type = QN_CONF_GLOBAL_ARGS_BOOL_ORCH_CONNECTED;
    arg.Lenth = 4;
    arg.Value = IsConnected ? 1 : 0;
    QN_ConfigDpGlobalArg(&arg);
}

int _QN_ConnReplayStored(QN_PersistentConfList *List)
{
    int ret = 0;
    if (List != nullptr) {
        for (QN_LIST_HEAD *p = List->Head.next; p != &List->Head; p = p->next) {
            QN_CONF_CONN conn;
            memcpy(&conn, p + 1, sizeof(conn));
            if (!QN_RtcNetioWanIsValidForConnection(conn.WanId))
                continue;
            ret = QN_ImcConfSet(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_ADD_TUNNEL, &conn, sizeof(conn));
            if (ret < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RtcConnAdd failed(%d):%s\n", -ret, strerror(-ret));
                break;
            }
        }
    }
    QN_SqliteConfListRelease(List);
    return ret < 0 ? ret : 0;
}

int QN_ConnPersistentConfRecovery(void)
{
    return _QN_ConnReplayStored(QN_SqliteGetConnConf());
}

namespace {

int32_t ConfTunnelRtt(BaseConfigureO2C *Task, char *, size_t *)
{
    const uint32_t m = Task->method;
    if (m == QN_METHOD_ADD || m == QN_METHOD_EDIT)
        return QN_ConfigAddConn(Task->tunnelrtt, Task->n_tunnelrtt);
    if (m == QN_METHOD_DELETE)
        return QN_ConfigDelConn(Task->tunnelrtt, Task->n_tunnelrtt);
    return -EINVAL;
}

int32_t ConfDupConn(BaseConfigureO2C *Task, char *, size_t *)
{
    const uint32_t m = Task->method;
    if (m == QN_METHOD_ADD || m == QN_METHOD_EDIT)
        return QN_ConfigAddDupConn(Task->dupconn);
    if (m == QN_METHOD_DELETE)
        return QN_ConfigDelDupConn(Task->dupconn);
    return -EINVAL;
}

int32_t ConfPathChange(BaseConfigureO2C *Task, char *, size_t *)
{
    return QN_ConfigConnPathChange(Task->pathchanged);
}

} // namespace

void QN_ConnConfigRegister(void)
{
    QN_AgentConfigureRegister(QN_CATEGORY_TUNNEL_RTT, ConfTunnelRtt);
    QN_AgentConfigureRegister(QN_CATEGORY_DUP_CONN, ConfDupConn);
    QN_AgentConfigureRegister(QN_CATEGORY_PATH_CHANGE, ConfPathChange);
    g_AgentCoreHooks.SetConnectOrchFlag = QN_AgentSetConnectOrchFlag;
    g_AgentCoreHooks.ConnRecovery = QN_ConnPersistentConfRecovery;
}
