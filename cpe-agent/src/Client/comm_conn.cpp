#include "cpe-agent/src/Client/comm_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ares.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_file_util.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/format_convert.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

#define COMM_LOG(Level, Format, ...)                                                                                   \
    QN_LOG_FLEX(QN_LOG_MOD_COMM_CLIENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

namespace {

std::atomic<uint8_t> sg_FailConnectCount{0};
std::atomic<int> sg_ClientDnsResolveTimeoutMs{QN_COMM_DNS_TIMEOUT_MS};

// The source context and the family of the last connection made, set from any thread.
std::shared_mutex sg_ClientCommRWLock;
QN_CLIENT_IP_ADDR sg_ClientSrcAddr = {};
int sg_ModeInUse = AF_INET;

bool Ipv6IsZero(const QN_IN6_ADDR &A)
{
    static const uint8_t zero[16] = {};
    return memcmp(&A, zero, sizeof(zero)) == 0;
}

QN_CLIENT_IP_ADDR SourceContext(void)
{
    std::shared_lock<std::shared_mutex> g(sg_ClientCommRWLock);
    return sg_ClientSrcAddr;
}

struct AresResult {
    bool Asked = false, Done = false;
    int Status = ARES_ETIMEOUT;
    int Family = AF_INET;
    uint8_t Addr[16] = {};
};

void AresDone(void *Arg, int Status, int, struct ares_addrinfo *Res)
{
    auto *r = static_cast<AresResult *>(Arg);
    r->Done = true;
    r->Status = Status;
    if (Status == ARES_SUCCESS && Res != nullptr) {
        r->Status = ARES_ENOTFOUND;
        for (struct ares_addrinfo_node *n = Res->nodes; n != nullptr; n = n->ai_next) {
            if (n->ai_family != r->Family)
                continue;
            if (n->ai_family == AF_INET) {
                uint32_t v = ntohl(reinterpret_cast<struct sockaddr_in *>(n->ai_addr)->sin_addr.s_addr);
                memcpy(r->Addr, &v, 4);
            } else {
                memcpy(r->Addr, &reinterpret_cast<struct sockaddr_in6 *>(n->ai_addr)->sin6_addr, 16);
            }
            r->Status = ARES_SUCCESS;
            break;
        }
    }
    if (Res != nullptr)
        ares_freeaddrinfo(Res);
}

// A name looked up by c-ares for IPv4, IPv6 or both side by side on one channel (the hosts
// file, CARES_HOSTS when set, then the name servers). The lookup as a whole is bounded by one
// time-out from its start: an answer is waited for at most until that deadline, so asking for
// the second family after the first adds no wait beyond it.
class NameLookup {
public:
    // Family AF_INET or AF_INET6 asks for that family only, AF_UNSPEC for both.
    NameLookup(const char *Name, int Family, int TimeoutMs)
    {
        const int timeout = TimeoutMs > 0 ? TimeoutMs : QN_COMM_DNS_TIMEOUT_MS;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        snprintf(name_, sizeof(name_), "%s", Name);
        struct ares_options opts = {};
        opts.timeout = timeout;
        opts.tries = 1;
        if (ares_init_options(&channel_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
            channel_ = nullptr;
            return;
        }
        results_[0].Family = AF_INET;
        results_[1].Family = AF_INET6;
        for (AresResult &r : results_) {
            if (Family != AF_UNSPEC && Family != r.Family)
                continue;
            r.Asked = true;
            struct ares_addrinfo_hints hints = {};
            hints.ai_family = r.Family;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = ARES_AI_ENVHOSTS;
            ares_getaddrinfo(channel_, name_, nullptr, &hints, AresDone, &r);
        }
    }
    ~NameLookup()
    {
        // Answers still outstanding end here, their callbacks writing into results_.
        if (channel_ != nullptr)
            ares_destroy(channel_);
    }
    NameLookup(const NameLookup &) = delete;
    NameLookup &operator=(const NameLookup &) = delete;

    // The first address of the family: 0 and the address (IPv4 in host order, IPv6 16 bytes),
    // or -22 when the name has none, the lookup failed or the deadline passed first.
    QN_ERR_T Get(int Family, void *Out)
    {
        AresResult &r = results_[Family == AF_INET ? 0 : 1];
        if (channel_ != nullptr && r.Asked)
            Wait(r);
        if (!r.Done || r.Status != ARES_SUCCESS) {
            COMM_LOG(QN_LOG_LEVEL_DEBUG, "CommClient: Could't get %s addr from domain %s\n",
                     Family == AF_INET ? "ipv4" : "ipv6", name_);
            return -EINVAL;
        }
        memcpy(Out, r.Addr, Family == AF_INET ? 4 : 16);
        return 0;
    }

private:
    // Drives the channel until R has its answer or the deadline has passed; past the deadline
    // one pass without waiting still takes answers that have already come.
    void Wait(const AresResult &R)
    {
        while (!R.Done) {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
            struct pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
                short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                                  (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
                if (events != 0)
                    fds[n++] = {socks[i], events, 0};
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            long waitMs = left.count() > 0 ? left.count() : 0;
            struct timeval most = {static_cast<time_t>(waitMs / 1000), static_cast<suseconds_t>(waitMs % 1000 * 1000)};
            struct timeval next;
            struct timeval *tv = ares_timeout(channel_, &most, &next);
            long aresMs = tv->tv_sec * 1000L + (tv->tv_usec + 999) / 1000;
            if (aresMs < waitMs)
                waitMs = aresMs;
            int ready = poll(fds, n, static_cast<int>(waitMs));
            for (nfds_t i = 0; ready > 0 && i < n; i++) {
                if (fds[i].revents == 0)
                    continue;
                bool rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                bool wr = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
                ares_process_fd(channel_, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
            }
            // The channel's own time-outs.
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            if (left.count() <= 0)
                break;
        }
    }

    ares_channel channel_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    char name_[QN_CSVR_ADDR_LEN] = "";
    AresResult results_[2];
};

QN_ERR_T SetSockOptions(int Sd)
{
    int buf = 1048576, one = 1;
    struct timeval tv = {1, 0};
    struct {
        int Level, Name;
        const void *Val;
        socklen_t Len;
        const char *Text;
    } opts[] = {
        {SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf), "send buf len"},
        {SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf), "recv buf len"},
        {SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv), "send timeout"},
        {SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv), "recv timeout"},
        {SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one), "socket reuseaddr"},
        {IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one), "disable TCP Nagle"},
    };
    for (const auto &o : opts) {
        if (setsockopt(Sd, o.Level, o.Name, o.Val, o.Len) != 0) {
            int err = errno;
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Set %s failed: %s(%d)\n", o.Text, strerror(err), -err);
            return -err;
        }
    }
    int idle = 90, intvl = 3, cnt = 10;
    setsockopt(Sd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(Sd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(Sd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    setsockopt(Sd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
    return 0;
}

// Non-blocking connect that waits at most 1 s: 0, or -110 for every way it can fail.
QN_ERR_T SockConnect(int Sd, const struct sockaddr *Addr, socklen_t Len)
{
    int flags = fcntl(Sd, F_GETFL);
    if (flags < 0 || fcntl(Sd, F_SETFL, flags | O_NONBLOCK) != 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to set sock non block\n");
        return -errno;
    }
    bool made = connect(Sd, Addr, Len) == 0;
    if (!made && (errno == EINPROGRESS || errno == EAGAIN)) {
        struct pollfd p = {Sd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 1) {
            struct tcp_info info = {};
            socklen_t il = sizeof(info);
            made = getsockopt(Sd, IPPROTO_TCP, TCP_INFO, &info, &il) == 0 && info.tcpi_state == TCP_ESTABLISHED;
        }
    }
    if (!made) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to connect to server (connect error or connect timeout)\n");
        return -ETIMEDOUT;
    }
    if (fcntl(Sd, F_SETFL, flags) != 0) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to set sock block\n");
        return -errno;
    }
    return 0;
}

// Binds the source context's address of the family, when it has one: 0 or a negative errno.
QN_ERR_T BindSource(int Sd, int Family, const QN_CLIENT_IP_ADDR &Src)
{
    struct sockaddr_storage ss = {};
    socklen_t len;
    char text[INET6_ADDRSTRLEN] = "";
    if (Family == AF_INET) {
        if (Src.Ipv4 == 0)
            return 0;
        auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(Src.Port);
        in->sin_addr.s_addr = htonl(Src.Ipv4);
        len = sizeof(*in);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    } else {
        if (Ipv6IsZero(Src.Ipv6))
            return 0;
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(Src.Port);
        memcpy(&in6->sin6_addr, &Src.Ipv6, 16);
        len = sizeof(*in6);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    }
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClientInit trying to bind src IP %s:%u\n", text, Src.Port);
    if (bind(Sd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        int err = errno;
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to bind src IP! %s\n", strerror(err));
        return -err;
    }
    return 0;
}

QN_ERR_T _QN_ClientSockInit(const QN_CLIENT_IP_ADDR &Src, int Family, const uint8_t *Addr, uint16_t Port, int *OutSd)
{
    static const uint8_t zero[16] = {};
    if (memcmp(Addr, zero, Family == AF_INET ? 4 : 16) == 0) {
        COMM_LOG(QN_LOG_LEVEL_DEBUG, "CommClient: Invalid %s dst domain and ip\n", Family == AF_INET ? "ipv4" : "ipv6");
        return -EINVAL;
    }
    int sd = socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        int err = errno;
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to create socket! %s\n", strerror(err));
        return -err;
    }
    int rc = QN_AgentProtectSock(sd);
    if (rc < 0)
        COMM_LOG(QN_LOG_LEVEL_WARN, "CommClient: Failed to protect socket %d! %s\n", sd, strerror(-rc));
    rc = BindSource(sd, Family, Src);
    if (rc == 0)
        rc = SetSockOptions(sd);
    if (rc == 0) {
        struct sockaddr_storage ss = {};
        socklen_t len;
        char text[INET6_ADDRSTRLEN] = "";
        if (Family == AF_INET) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(&ss);
            uint32_t v;
            memcpy(&v, Addr, 4);
            in->sin_family = AF_INET;
            in->sin_port = htons(Port);
            in->sin_addr.s_addr = htonl(v);
            len = sizeof(*in);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        } else {
            auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(Port);
            memcpy(&in6->sin6_addr, Addr, 16);
            len = sizeof(*in6);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        }
        COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClientInit trying to connect to dst IP %s:%u\n", text, Port);
        rc = SockConnect(sd, reinterpret_cast<struct sockaddr *>(&ss), len);
        if (rc == 0)
            COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClientInit success -> dst %s:%u\n", text, Port);
    }
    if (rc != 0) {
        close(sd);
        return rc;
    }
    *OutSd = sd;
    return 0;
}

void FailCountAndSwitch(void)
{
    uint8_t n = static_cast<uint8_t>(sg_FailConnectCount.load() + 1);
    if (n > 2) {
        n = 0;
        const QN_COMM_CLIENT_HOOKS *hooks = QN_CommClientHooks();
        if (hooks->SwitchServer != nullptr && hooks->SwitchServer() == 0)
            COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: Switch to new CommServer success\n");
    }
    sg_FailConnectCount.store(n);
}

} // namespace

void QN_CommClientCommInit(void)
{
    sg_FailConnectCount.store(0);
}

uint8_t QN_GetClientCommServerFailCount(void)
{
    return sg_FailConnectCount.load();
}

void QN_CommClientCommRelease(void) {}

void QN_CommClientSetDnsResolveTimeoutMs(int32_t TimeoutMs)
{
    if (TimeoutMs > 0)
        sg_ClientDnsResolveTimeoutMs.store(TimeoutMs);
    COMM_LOG(QN_LOG_LEVEL_INFO, "DNS resolve timeoutMs set to %d\n", TimeoutMs);
}

void QN_CommClientSetSrcCtx(uint32_t Ipv4, const QN_IN6_ADDR *Ipv6Addr, uint16_t Port)
{
    QN_IN6_ADDR v6 = {};
    if (Ipv6Addr != nullptr)
        v6 = *Ipv6Addr;
    bool changed;
    {
        std::unique_lock<std::shared_mutex> g(sg_ClientCommRWLock);
        changed = Port != sg_ClientSrcAddr.Port ||
                  (sg_ModeInUse == AF_INET ? Ipv4 != sg_ClientSrcAddr.Ipv4
                                           : memcmp(&v6, &sg_ClientSrcAddr.Ipv6, sizeof(v6)) != 0);
        sg_ClientSrcAddr.Ipv4 = Ipv4;
        sg_ClientSrcAddr.Ipv6 = v6;
        sg_ClientSrcAddr.Port = Port;
    }
    const QN_COMM_CLIENT_HOOKS *hooks = QN_CommClientHooks();
    if (changed && hooks->SourceChanged != nullptr)
        hooks->SourceChanged();
}

BOOL QN_IsConnectCommuServerSuccess(const QN_CLIENT_IP_ADDR *SrcAddr, const QN_CLIENT_IP_ADDR *DstAddr)
{
    if (SrcAddr == nullptr || DstAddr == nullptr)
        return FALSE;
    char v4[INET_ADDRSTRLEN] = "", v6[INET6_ADDRSTRLEN] = "";
    uint32_t be = htonl(DstAddr->Ipv4);
    inet_ntop(AF_INET, &be, v4, sizeof(v4));
    inet_ntop(AF_INET6, &DstAddr->Ipv6, v6, sizeof(v6));
    const QN_COMM_CLIENT_HOOKS *hooks = QN_CommClientHooks();
    bool ruled = false;
    if (hooks->AddTestServerRule != nullptr) {
        if (hooks->AddTestServerRule(SrcAddr, DstAddr) != 0)
            COMM_LOG(QN_LOG_LEVEL_ERROR, "Add test CommuServer reachable policy failed\n");
        else
            ruled = true;
    }
    uint8_t a4[4];
    memcpy(a4, &DstAddr->Ipv4, 4);
    int sd = -1;
    for (size_t i = 0; i < 3 && sd < 0; i++) {
        if (_QN_ClientSockInit(*SrcAddr, AF_INET, a4, DstAddr->Port, &sd) != 0 &&
            _QN_ClientSockInit(*SrcAddr, AF_INET6, reinterpret_cast<const uint8_t *>(&DstAddr->Ipv6), DstAddr->Port,
                               &sd) != 0) {
            sd = -1;
            COMM_LOG(QN_LOG_LEVEL_ERROR, "%zu time connect to socket Server failed! \n", i);
        }
    }
    if (ruled && hooks->DelTestServerRule != nullptr)
        hooks->DelTestServerRule();
    if (sd >= 0)
        close(sd);
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommServer %s %s %s\n", v4, v6, sd >= 0 ? "reacheable" : "not reacheable");
    return sd >= 0 ? TRUE : FALSE;
}

QN_ERR_T QN_ConvertIpStrToIpAddrWithTimeout(const char *Addr, int Family, void *Out, int TimeoutMs)
{
    if (Family == AF_INET) {
        if (QN_IsStrIpv4(Addr))
            return QN_ConvertIpStrToIpNum(Addr, AF_INET, Out, 4);
        if (QN_IsStrIpv6(Addr))
            return -EINVAL;
    } else if (Family == AF_INET6) {
        if (QN_IsStrIpv6(Addr))
            return QN_ConvertIpStrToIpNum(Addr, AF_INET6, Out, 16);
        if (QN_IsStrIpv4(Addr))
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    NameLookup lookup(Addr, Family, TimeoutMs);
    return lookup.Get(Family, Out);
}

QN_ERR_T QN_ClientTepInit(QN_CLIENT_TEP **OutTep)
{
    *OutTep = nullptr;
    const QN_COMM_CLIENT_HOOKS *hooks = QN_CommClientHooks();
    if (hooks->RevalidateServerRule != nullptr)
        hooks->RevalidateServerRule();
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: start QN_ClientTepInit\n");
    QN_BASE_CONF_CSVR csvr = {};
    if (hooks->GetServer != nullptr)
        hooks->GetServer(&csvr);
    bool tls = QN_PlatformGetClientMode() != 0;
    uint16_t port = tls ? QN_COMM_SERVER_TLS_PORT : csvr.CsvrPort;
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClientInit trying to connect to dst domain %s:%u\n", csvr.CsvrAddr,
             port);
    const QN_CLIENT_IP_ADDR src = SourceContext();
    const int timeoutMs = sg_ClientDnsResolveTimeoutMs.load();
    // An address literal is converted; a name is looked up for both families at once, within
    // one time-out for the two, and dialled at its IPv6 address when its IPv4 one gave no
    // connection (or it has none).
    const bool isIpv4 = QN_IsStrIpv4(csvr.CsvrAddr), isName = !isIpv4 && !QN_IsStrIpv6(csvr.CsvrAddr);
    std::unique_ptr<NameLookup> lookup;
    if (isName)
        lookup = std::make_unique<NameLookup>(csvr.CsvrAddr, AF_UNSPEC, timeoutMs);
    auto resolve = [&](int Family, uint8_t *Out) {
        return isName ? lookup->Get(Family, Out)
                      : QN_ConvertIpStrToIpAddrWithTimeout(csvr.CsvrAddr, Family, Out, timeoutMs);
    };
    int sd = -1, family = AF_INET;
    uint8_t addr[16] = {};
    QN_ERR_T rc = resolve(AF_INET, addr);
    if (rc == 0)
        rc = _QN_ClientSockInit(src, AF_INET, addr, port, &sd);
    else
        COMM_LOG(QN_LOG_LEVEL_DEBUG, "CommClient: Can't get CommServer ipv4 :%s %d %s!\n", csvr.CsvrAddr, -rc,
                 strerror(-rc));
    if (sd < 0 && !isIpv4) {
        memset(addr, 0, sizeof(addr));
        QN_ERR_T rc6 = resolve(AF_INET6, addr);
        if (rc6 == 0) {
            rc = _QN_ClientSockInit(src, AF_INET6, addr, port, &sd);
            family = AF_INET6;
        } else {
            COMM_LOG(QN_LOG_LEVEL_DEBUG, "CommClient: Can't get CommServer ipv6 :%s %d %s!\n", csvr.CsvrAddr, -rc6,
                     strerror(-rc6));
        }
    }
    lookup.reset();
    if (sd >= 0) {
        {
            std::unique_lock<std::shared_mutex> g(sg_ClientCommRWLock);
            sg_ModeInUse = family;
        }
        if (tls) {
            char host[QN_CSVR_ADDR_LEN];
            QN_SafeStrCopy(host, sizeof(host), csvr.CsvrAddr);
            // An IPv6 literal may come in brackets; the certificate names it without.
            if (host[0] == '[') {
                memmove(host, host + 1, strlen(host));
                char *end = strchr(host, ']');
                if (end != nullptr)
                    *end = '\0';
            }
            rc = QN_ClientTlsTepCreate(OutTep, sd, QN_AgentPathCaFile(), QN_AgentPathCrtFile(),
                                       QN_AgentPathPrivateKey(), host);
        } else {
            rc = QN_ClientSockTepCreate(OutTep, sd);
        }
    } else {
        COMM_LOG(QN_LOG_LEVEL_WARN, "CommClient: Could't init socket both ipv4 and ipv6 for domain %s:%u\n",
                 csvr.CsvrAddr, csvr.CsvrPort);
        if (rc == 0)
            rc = -EINVAL;
    }
    if (rc != 0) {
        if (sd >= 0)
            close(sd);
        *OutTep = nullptr;
        FailCountAndSwitch();
        return rc;
    }
    sg_FailConnectCount.store(0);
    return 0;
}

void QN_ClientTepDestory(QN_CLIENT_TEP *Tep)
{
    if (Tep == nullptr)
        return;
    if (Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK)
        QN_ClientSockTepDestory(Tep);
    else
        QN_ClientTlsTepDestory(Tep);
}

QN_ERR_T QN_ClientTepSendOneMsg(QN_CLIENT_TEP *Tep, uint8_t *Data, uint32_t DataLen)
{
    if (Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK)
        return QN_ClientSockTepSendOneMsg(Tep, Data, DataLen);
    return QN_ClientTlsTepSendOneMsg(Tep, Data, DataLen);
}

QN_ERR_T QN_ClientTepRecvOneMsg(QN_CLIENT_TEP *Tep, QN_MSG *Msg)
{
    if (Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK)
        return QN_ClientSockTepRecvOneMsg(Tep, Msg);
    return QN_ClientTlsTepRecvOneMsg(Tep, Msg);
}

QN_ERR_T QN_ClientTepRecvReady(QN_CLIENT_TEP *Tep)
{
    return Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK ? 1 : QN_ClientTlsTepRecvReady(Tep);
}

BOOL QN_ClientTepHasPending(QN_CLIENT_TEP *Tep)
{
    return Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK ? FALSE : QN_ClientTlsTepHasPending(Tep);
}

int QN_ClientTepWakeFd(QN_CLIENT_TEP *Tep)
{
    return Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK ? -1 : QN_ClientTlsTepWakeFd(Tep);
}

QN_ERR_T QN_ClientTepOnWake(QN_CLIENT_TEP *Tep)
{
    return Tep->Flags == QN_CLIENT_MODE_LEGACY_SOCK ? 0 : QN_ClientTlsTepOnWake(Tep);
}

void QN_ClientTepShutdown(QN_CLIENT_TEP *Tep)
{
    if (Tep->Flags != QN_CLIENT_MODE_LEGACY_SOCK)
        QN_ClientTlsTepShutdown(Tep);
}

BOOL QN_ClientTepFrameValid(const uint8_t *Data, uint32_t DataLen, uint32_t HeaderLen, size_t LenOffset)
{
    if (DataLen < HeaderLen) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: The Data is invalid!\n");
        return FALSE;
    }
    uint32_t len;
    memcpy(&len, Data + LenOffset, sizeof(len));
    if (len > QN_MSG_FRAME_MAX - 1 || DataLen != len + HeaderLen) {
        COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Send Msg discarded, payload length %u, DataLen %u\n", len, DataLen);
        return FALSE;
    }
    return TRUE;
}
