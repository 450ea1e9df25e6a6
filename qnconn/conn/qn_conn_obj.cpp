// Checks of connection records.
#include "qnconn/conn/qn_conn_obj.h"

#include "qnconn/conn/qn_link.h"
#include "tessel/common/qn_log.h"

namespace {

const char *const kStateNames[] = {"INIT", "PROBE", "CONNECTED", "UP", "DOWN"};

} // namespace

const char *QN_ConnStateName(uint32_t State)
{
    return State < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[State] : "UNKNOWN";
}

int _QN_ConnConfCheck(const QN_CONF_CONN *Conf)
{
    if (Conf->Mode == QN_CONN_MODE_RAW) {
        const bool master = (Conf->Flags & QN_CONF_CONN_MASTER) != 0;
        const bool passive = (Conf->Flags & QN_CONF_CONN_PASSIVE) != 0;
        const uint8_t net = static_cast<uint8_t>(Conf->IdWord >> QN_CONF_CONN_NETID_SHIFT);
        const bool rawLink =
            Conf->LinkNum <= 1 && Conf->Path[0] > 0 && QN_LinkIsRawMode(net, static_cast<uint32_t>(Conf->Path[0]));
        if (!master || Conf->BuddyConnId != 0 || !(passive || rawLink)) {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Raw Conn Check failed, please check config.\n");
            return QN_ERR_QNCONN_CONF_INVALID;
        }
    }
    if (Conf->KeepaliveInterval < 1 || Conf->KeepaliveInterval > 20) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "Conn Cfg Check failed, keepaliveInterval invalid [1,20],current %d.\n", Conf->KeepaliveInterval);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    if (Conf->KeepaliveTimeout < 2 * Conf->KeepaliveInterval || Conf->KeepaliveTimeout > 128) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR,
               "Conn Cfg Check failed, keepaliveTimeout(%d) should large than 2 * keepaliveInterval(%d).\n",
               Conf->KeepaliveTimeout, Conf->KeepaliveInterval);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    return 0;
}

int QN_ConnConfDecodeCheck(const QN_CONF_CONN *Conf)
{
    int ret = _QN_ConnConfCheck(Conf);
    if (ret != 0)
        return ret;
    const uint8_t ver = Conf->ProtoVersion & 7;
    if (ver > QN_CONN_PROTO_VERSION_MAX) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Proto Version error(ver=%d), current max supported ver=%d\n",
               ver, QN_CONN_PROTO_VERSION_MAX);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    if (static_cast<uint32_t>(Conf->TcpTunNum) + Conf->UdpTunNum > QN_CONN_LTT_MAX) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Create QNConn failed,TcpTunNum=%d, UdpTunNum=%d, exceed %d\n",
               Conf->TcpTunNum, Conf->UdpTunNum, QN_CONN_LTT_MAX);
        return QN_ERR_QNCONN_CONF_INVALID;
    }
    return 0;
}
