#include "service/vpn_service.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <json-c/json.h>

#include "tessel/common/addr_text.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/json_safe_get.h"
#include "service/netfilter_rules.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/include/qn_log_thread.h"
#include "tessel/common/qn_safe_str.h"

// The statements of this client belong to the agent's log module.
#define VPN_LOG(Level, Format, ...)                                                                                    \
    QN_LOG_EX(QN_LOG_MOD_AGENT, Level, "", QN_LogGetThreadInfo(), QN_LOG_PREFIX_COLON, Format, ##__VA_ARGS__)

namespace {

char sg_VpnServiceSockAddrPath[QN_VPN_SERVICE_SOCK_PATH_MAX + 2];
std::string s_DebugMarker = QN_VPN_SERVICE_DEBUG_MARKER;

// Packet I/O's operation that takes the tunnel interface address (a QN_IP_TYPE_ADDR).
constexpr uint16_t kImcNetioOpSetVip = 21;

int _QN_LocalSocketConnect(const char *Path, int *Sock)
{
    *Sock = -1;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int err = errno;
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Create unix socket failed(%d):%s\n", err, strerror(err));
        return -err;
    }
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        int err = errno;
        VPN_LOG(QN_LOG_LEVEL_ERROR, "fcntl unix socket failed(%d):%s\n", err, strerror(err));
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    size_t len = strlen(Path);
    if (len >= sizeof(addr.sun_path)) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "local socket path is too long: %zu", len);
        close(s);
        return -EOVERFLOW;
    }
    memcpy(addr.sun_path, Path, len);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Connect failed\n");
        close(s);
        return -err;
    }
    *Sock = s;
    return 0;
}

int _QN_LocalSocketSendData(int Sock, const void *Data, size_t Len, int Flags)
{
    struct iovec iov = {const_cast<void *>(Data), Len};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (sendmsg(Sock, &msg, Flags | MSG_NOSIGNAL) < 0) {
        int err = errno;
        VPN_LOG(QN_LOG_LEVEL_ERROR, "sendmsg error: %s", strerror(err));
        return -err;
    }
    return 0;
}

// Applies one notice inside quiltnet: 0 or more, or a negative code.
int _QN_LinuxVpnServiceProcess(const void *Data, size_t Len)
{
    const char *text = static_cast<const char *>(Data);
    // The texts travel with their terminating zero; the parser gets the text without it.
    size_t textLen = Len;
    while (textLen > 0 && text[textLen - 1] == '\0')
        textLen--;
    if (textLen == 0 || memchr(text, '\0', textLen) != nullptr) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "invalid vpn service config string, not json\n");
        return -EINVAL;
    }
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr)
        return -ENOMEM;
    json_object *obj = json_tokener_parse_ex(tok, text, static_cast<int>(textLen));
    bool complete = json_tokener_get_error(tok) == json_tokener_success && json_tokener_get_parse_end(tok) == textLen;
    json_tokener_free(tok);
    if (obj == nullptr || !complete || !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        VPN_LOG(QN_LOG_LEVEL_ERROR, "invalid vpn service config string, not json\n");
        return -EINVAL;
    }
    std::string copy(text, textLen);
    uint8_t type = 0;
    int ret = QN_JsonSafeGetU8(obj, "type", &type);
    if (ret != 0) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Lack of type in vpn service config json string '%s'\n", copy.c_str());
        json_object_put(obj);
        return ret;
    }
    switch (type) {
    case 0:
        QNEnv_BypassDpIptSetup(FALSE);
        VPN_LOG(QN_LOG_LEVEL_INFO, "The full configuration has ended, and traffic introduction begins\n");
        break;
    case 1:
        QNEnv_BypassDpIptSetup(TRUE);
        VPN_LOG(QN_LOG_LEVEL_INFO, "Orch forcibly disconnects and bypasses Datapath.\n");
        break;
    case 6: {
        char ip[128];
        ret = QN_JsonSafeGetStr(obj, "vpnIntfIp", ip, sizeof(ip));
        if (ret != 0) {
            VPN_LOG(QN_LOG_LEVEL_ERROR, "Lack of vpnIntfIp in vpn service config json string '%s'\n", copy.c_str());
            break;
        }
        QN_IP_TYPE_ADDR addr;
        memset(&addr, 0, sizeof(addr));
        if (!QN_SafeStrGetIpTypeAddr(ip, static_cast<uint32_t>(strlen(ip)), &addr)) {
            VPN_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetIpTypeAddr failed(IpStr = %s)\n", ip);
            break;
        }
        ret = QN_ImcConfSet(QN_IMC_MOD_NETIO, kImcNetioOpSetVip, &addr, sizeof(addr));
        if (ret < 0)
            VPN_LOG(QN_LOG_LEVEL_ERROR, "Failed to config linux mobile virtual ip\n");
        break;
    }
    default:
        break;
    }
    json_object_put(obj);
    return ret;
}

} // namespace

int QN_LinuxVpnServiceSockAddrSet(const char *Dir, const char *Name)
{
    sg_VpnServiceSockAddrPath[0] = '\0';
    char path[QN_VPN_SERVICE_SOCK_PATH_MAX + 2];
    uint32_t len = QN_SNPrintf(path, sizeof(path), "%s/%s", Dir != nullptr ? Dir : "",
                               Name != nullptr ? Name : QN_VPN_SERVICE_SOCK_NAME);
    if (len > QN_VPN_SERVICE_SOCK_PATH_MAX) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "local socket path is too long: %zu", static_cast<size_t>(len));
        return -EOVERFLOW;
    }
    memcpy(sg_VpnServiceSockAddrPath, path, len + 1);
    return 0;
}

const char *QN_LinuxVpnServiceSockAddrGet(void)
{
    return sg_VpnServiceSockAddrPath;
}

int _QN_LinuxVpnServiceSendToUI(const void *Data, size_t Len)
{
    if (Data == nullptr || Len == 0)
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Empty vpn service config string\n");
    VPN_LOG(QN_LOG_LEVEL_DEBUG, "vpn service socket: %s\n", sg_VpnServiceSockAddrPath);
    VPN_LOG(QN_LOG_LEVEL_DEBUG, "vpn service config(%zu): %.*s\n", Len, static_cast<int>(Len),
            Data != nullptr ? static_cast<const char *>(Data) : "");
    if (sg_VpnServiceSockAddrPath[0] == '\0')
        return -EINVAL;
    int sock;
    int ret = _QN_LocalSocketConnect(sg_VpnServiceSockAddrPath, &sock);
    if (ret != 0) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Failed to connect to vpn service socket: %s\n", sg_VpnServiceSockAddrPath);
        return ret;
    }
    static const char kNothing = '\0';
    ret = _QN_LocalSocketSendData(sock, Data != nullptr ? Data : &kNothing, Data != nullptr ? Len : 0, 0);
    if (ret != 0)
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Failed to send data to vpn service socket: %s\n", sg_VpnServiceSockAddrPath);
    close(sock);
    return ret;
}

int QN_LinuxVpnServiceConfig(const void *Data, size_t Size)
{
    if (Data == nullptr || Size == 0)
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Empty vpn service config string\n");
    int sent = _QN_LinuxVpnServiceSendToUI(Data, Size);
    if (sent < 0)
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Failed to send vpn service config to UI: %s\n", strerror(-sent));
    if (Data == nullptr || Size == 0)
        return sent < 0 ? sent : -EINVAL;
    // Applied whether or not the GUI listens: the bypass and the tunnel address must follow the
    // agent, not the GUI's presence.
    int ret = _QN_LinuxVpnServiceProcess(Data, Size);
    if (ret < 0)
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Failed to process linux vpn service: %s\n", strerror(-ret));
    return sent < 0 ? sent : ret;
}

int QN_LinuxVpnServiceSendDispatchConfPort(uint16_t Port)
{
    json_object *obj = json_object_new_object();
    if (obj == nullptr) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Alloc json object failed\n");
        return -ENOMEM;
    }
    json_object *type = json_object_new_int(8);
    if (type == nullptr || json_object_object_add(obj, "type", type) != 0) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Alloc json msg type failed\n");
        json_object_put(obj);
        return -ENOMEM;
    }
    json_object *port = json_object_new_int(Port);
    if (port == nullptr || json_object_object_add(obj, "dispatchConfPort", port) != 0) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Alloc json port object failed\n");
        json_object_put(obj);
        return -ENOMEM;
    }
    const char *text = json_object_to_json_string(obj);
    if (text == nullptr) {
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Convert json to string failed\n");
        json_object_put(obj);
        return -EINVAL;
    }
    VPN_LOG(QN_LOG_LEVEL_INFO, "Send dispatch port to UI: %s\n", text);
    int ret = _QN_LinuxVpnServiceSendToUI(text, strlen(text) + 1);
    if (ret < 0)
        VPN_LOG(QN_LOG_LEVEL_ERROR, "Failed to send dispatch port to UI(%d)\n", ret);
    json_object_put(obj);
    return ret;
}

int QN_LinuxVpnServiceReachable(void)
{
    struct stat st;
    if (lstat(s_DebugMarker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0)
        return 0;
    if (sg_VpnServiceSockAddrPath[0] == '\0')
        return -EINVAL;
    if (stat(sg_VpnServiceSockAddrPath, &st) != 0)
        return -errno;
    return S_ISSOCK(st.st_mode) ? 0 : -ENOTSOCK;
}

int QN_LinuxVpnServiceProbe(void)
{
    // The marker silences the probe only when root made it: anyone can create files in /tmp.
    struct stat st;
    if (lstat(s_DebugMarker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0)
        return 0;
    static const char kHello[] = "hello";
    int ret = _QN_LinuxVpnServiceSendToUI(kHello, sizeof(kHello));
    if (ret < 0)
        QN_FileLog("<Error>Failed to probe UI: %s\n", strerror(-ret));
    return ret;
}

void QN_LinuxVpnServiceSetDebugMarker(const char *Path)
{
    s_DebugMarker = Path != nullptr ? Path : QN_VPN_SERVICE_DEBUG_MARKER;
}
