#include "cpe-agent/src/services/config_tool_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/core/agent_recv.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_rule.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_ratelimit.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/sock_peer_uid.h"

namespace {

// Start and stop come from the command line, the agent's stop and its exit: one at a time.
std::mutex sg_ConfigToolLock;
std::atomic<BOOL> sg_ConfigToolInited{FALSE};
QN_PLATFORM_THREAD_T sg_ConfigToolServerThreadId;
// The loop is made by the start and released by the stop, after the thread ended: a stop right
// after a start always finds the loop, and its exit request waits in the loop until it runs.
QN_EVENT_T sg_ConfigToolEvent;
// Touched by the server thread only while it runs.
int sg_ConfigToolFd = -1;
QN_RATELIMIT_STATE_S sg_RefusedLog;
std::once_flag sg_RefusedLogOnce;

const size_t kRecvBufferSize = 1048576;

std::unique_ptr<QN_CONF_RULE> ConfigToolRule(void)
{
    auto rule = std::make_unique<QN_CONF_RULE>();
    memset(rule.get(), 0, sizeof(QN_CONF_RULE));
    rule->OpType = QN_CONF_RULE_OP_TYPE_INSERT;
    rule->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    rule->Zone = 2;
    rule->Id = QN_POLICY_TBL_ZONE2_RULE_ID_CONFIG_TOOL;
    rule->VpnId = 0xFFFFFFFFU;
    rule->Match.DstPortNum = 1;
    rule->Match.DstPort[0].LowerPort = QN_CONFIG_TOOL_PORT;
    rule->Match.DstPort[0].UpperPort = QN_CONFIG_TOOL_PORT;
    rule->Match.OutPortNum = 1;
    rule->Match.OutPort[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    rule->Match.OutPort[0].Id = 0;
    rule->Actions.OutputNum = 1;
    rule->Actions.OutputArray[0].Id = 0;
    rule->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_LOCAL;
    return rule;
}

int _QN_ConfigToolServerAddRule(void)
{
    return QN_RtcRuleConfAdd(ConfigToolRule().get(), QN_IMC_OP_TYPE_RULE_POLICY_INSERT, TRUE);
}

int _QN_ConfigToolServerDelRule(void)
{
    return QN_RtcRuleConfDel(2, QN_POLICY_TBL_ZONE2_RULE_ID_CONFIG_TOOL, 0, QN_IMC_OP_TYPE_RULE_POLICY_DELETE, TRUE);
}

void _QN_ConfigToolServerRecvCallback(evutil_socket_t Fd, short Event, void *Arg);

void _QN_ConfigToolServerSocketClose(void)
{
    if (sg_ConfigToolFd < 0)
        return;
    (void)QN_EventDel(&sg_ConfigToolEvent, sg_ConfigToolFd);
    (void)QN_SocketClose(sg_ConfigToolFd);
    sg_ConfigToolFd = -1;
}

int _QN_ConfigToolServerSocketInit(void)
{
    QN_SOCKET fd = QN_INVALID_SOCKET;
    int rc = QN_Socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, &fd);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_Socket failed : %s\n", strerror(-rc));
        return rc;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(QN_CONFIG_TOOL_PORT);
    // The tool runs on this host: nothing from elsewhere is served.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = QN_Bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_Bind failed : %s\n", strerror(-rc));
        (void)QN_SocketClose(fd);
        return rc;
    }
    rc = QN_EventPersistReadAdd(&sg_ConfigToolEvent, fd, _QN_ConfigToolServerRecvCallback, nullptr, nullptr);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config-tool add recv event to base failed.\n");
        (void)QN_SocketClose(fd);
        return rc;
    }
    sg_ConfigToolFd = fd;
    return 0;
}

// Closes and opens the socket again; when that fails the loop is asked to end.
void Reopen(void)
{
    _QN_ConfigToolServerSocketClose();
    if (_QN_ConfigToolServerSocketInit() != 0)
        (void)QN_EventStop(&sg_ConfigToolEvent);
}

} // namespace

int _QN_ConfigToolServerRecvData(int Fd, uint8_t *Buffer, size_t BufferSize, uint32_t *DataSize,
                                 struct sockaddr_storage *Sender)
{
    QN_LEN_ERR_T n = 0;
    for (int attempt = 0;; ++attempt) {
        socklen_t len = sizeof(*Sender);
        memset(Sender, 0, sizeof(*Sender));
        n = QN_RecvFrom(Fd, Buffer, BufferSize, 0, reinterpret_cast<struct sockaddr *>(Sender), &len);
        if (n >= 0)
            break;
        // The socket does not block: nothing to read is no fault of the socket, and the loop
        // calls again when a datagram arrives.
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            return -EAGAIN;
        if (n == -EINTR && attempt < 3)
            continue;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool recv failed : %s\n", strerror(static_cast<int>(-n)));
        Reopen();
        return static_cast<int>(n);
    }
    if (n == 0) {
        Reopen();
        return -EREMOTEIO;
    }
    *DataSize = static_cast<uint32_t>(n);
    return 0;
}

namespace {

void _QN_ConfigToolServerRecvCallback(evutil_socket_t Fd, short, void *)
{
    auto *msg = QN_TakeMsgBuffer();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "the memory alloc failed!\n");
        return;
    }
    uint32_t size = 0;
    struct sockaddr_storage sender;
    int rc = _QN_ConfigToolServerRecvData(Fd, msg->Data, kRecvBufferSize, &size, &sender);
    if (rc == -EAGAIN) {
        QN_FreeMsg(msg);
        return;
    }
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool recv msg failed, fd error : %s\n", strerror(-rc));
        QN_FreeMsg(msg);
        return;
    }
    if (_QN_ConfigToolSenderCheck(Fd, &sender) != 0) {
        QN_FreeMsg(msg);
        return;
    }
    rc = _QN_ConfigToolServerHandleMsg(msg, size);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool fails to handle msg : %s\n", strerror(-rc));
        QN_FreeMsg(msg);
        return;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config tool handle msg success.\n");
}

void *_QN_ConfigToolServerThread(void *)
{
    int rc = _QN_ConfigToolServerSocketInit();
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool socket init failed : %s\n", strerror(-rc));
    else
        (void)QN_EventRun(&sg_ConfigToolEvent);
    _QN_ConfigToolServerSocketClose();
    return nullptr;
}

} // namespace

int _QN_ConfigToolSenderCheck(int Fd, const struct sockaddr_storage *Sender)
{
    std::call_once(sg_RefusedLogOnce, [] { QN_LogRatelimitInit(&sg_RefusedLog, 5, 10); });
    char text[INET_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    bool loopback = false;
    if (Sender->ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(Sender);
        loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
        port = ntohs(sin->sin_port);
        (void)inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    }
    uint32_t uid = 0;
    int rc = loopback ? QN_SockDgramSenderUid(Fd, Sender, &uid) : -EACCES;
    if (rc == 0 && uid != 0)
        rc = -EACCES;
    if (rc != 0 && QN_LogRatelimit(&sg_RefusedLog, __func__))
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool drops a datagram from %s:%u : %s\n", text, port,
                     rc == -EACCES   ? "not a loopback socket of root"
                     : rc == -ENOENT ? "its socket was closed before it could be checked"
                                     : strerror(-rc));
    return rc == 0 ? 0 : -EACCES;
}

int _QN_ConfigToolFrameCheck(const uint8_t *Data, uint32_t DataSize, QN_MSG_HEADER_V2 *Hdr)
{
    QN_MSG_HEADER_V2 hdr;
    if (DataSize < sizeof(hdr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool recv msg is too short : %u\n", DataSize);
        return -EBADMSG;
    }
    memcpy(&hdr, Data, sizeof(hdr));
    if (ntohs(hdr.VerMagic) != QN_MSG_HEADER_V2_MAGIC) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool recv msg magic is error : %u\n", ntohs(hdr.VerMagic));
        return -EBADMSG;
    }
    QN_MsgHeaderV2ToHost(&hdr);
    // The receive path reads Len payload bytes behind the header: they must all have come.
    if (hdr.Len > DataSize - sizeof(hdr)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool recv msg Len is beyond the datagram : %u > %u\n", hdr.Len,
                     DataSize - static_cast<uint32_t>(sizeof(hdr)));
        return -EBADMSG;
    }
    *Hdr = hdr;
    return 0;
}

int _QN_ConfigToolServerHandleMsg(QN_MSG *Msg, uint32_t DataSize)
{
    QN_MSG_HEADER_V2 hdr;
    int check = _QN_ConfigToolFrameCheck(reinterpret_cast<const uint8_t *>(Msg->Data), DataSize, &hdr);
    if (check != 0)
        return check;
    hdr.CustomerId = QN_PlatformGetCustomerId();
    hdr.ClientId = static_cast<uint16_t>(QN_PlatformGetDeviceId() & 0xFFFF);
    memcpy(Msg->Data, &hdr, sizeof(hdr));
    Msg->Pos += DataSize;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                 "Config tool: O2C VersionNumber = 0x%x, OrchId = %u, ClientId = %u, CustomerId = %u, encypt Len = "
                 "%u, Type = %u, TransactionId = %u\n",
                 hdr.VerMagic, hdr.OrchId, hdr.ClientId, hdr.CustomerId, hdr.Len, hdr.Type, hdr.TransactionId);
    // From here the message is the receive path's, whatever it answers: a negative result must
    // not make the caller free it again.
    int rc = QN_RecvMsg(Msg);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config tool msg handle failed (%d:%s)\n", rc, strerror(-rc));
    return rc < 0 ? 0 : rc;
}

int QN_ConfigToolStart(void)
{
    std::lock_guard<std::mutex> guard(sg_ConfigToolLock);
    if (sg_ConfigToolInited.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config-tool is running.\n");
        return 0;
    }
    int rc = _QN_ConfigToolServerAddRule();
    bool ruleAdded = rc == 0;
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add config-tool rule failed: %s\n", strerror(-rc));
    } else {
        memset(static_cast<void *>(&sg_ConfigToolEvent), 0, sizeof(sg_ConfigToolEvent));
        rc = QN_EventInit(&sg_ConfigToolEvent);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to create config-tool event, %s (%d).\n", strerror(-rc), rc);
        } else {
            memset(&sg_ConfigToolServerThreadId, 0, sizeof(sg_ConfigToolServerThreadId));
            rc = QN_ThreadRun(&sg_ConfigToolServerThreadId, nullptr, _QN_ConfigToolServerThread, nullptr,
                              "ConfigToolServer");
            if (rc != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create config-tool thread failed, error = %d.\n", rc);
                QN_EventExit(&sg_ConfigToolEvent);
            }
        }
    }
    if (rc != 0) {
        if (ruleAdded)
            (void)_QN_ConfigToolServerDelRule();
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config-tool start failed, error = %d.\n", rc);
        return rc;
    }
    sg_ConfigToolInited.store(TRUE);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config-tool start success.\n");
    return 0;
}

void QN_ConfigToolStop(void)
{
    std::lock_guard<std::mutex> guard(sg_ConfigToolLock);
    if (!sg_ConfigToolInited.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config-tool is not running.\n");
        return;
    }
    (void)_QN_ConfigToolServerDelRule();
    (void)QN_EventStop(&sg_ConfigToolEvent);
    QN_ThreadSetStop(&sg_ConfigToolServerThreadId);
    (void)pthread_join(sg_ConfigToolServerThreadId.Tid, nullptr);
    sg_ConfigToolServerThreadId.Tid = 0;
    QN_EventExit(&sg_ConfigToolEvent);
    sg_ConfigToolInited.store(FALSE);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Config tool stop success.\n");
}

BOOL QN_ConfigToolIsRunning(void)
{
    return sg_ConfigToolInited.load();
}
