#include "qnconn/netio/dns_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "qnconn/base/dp_stats.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_upcalls.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/checksum.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"

QN_DNS_RELAY_STATS g_QnDnsRelayStats;

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kDnsHdrLen = 12;
constexpr char kMemModName[] = "dnsRelay";

// Per transaction id: 0 never asked, 1 + table id while a query waits on that socket, kAnswered
// once its answer was relayed.
constexpr uint8_t kAnswered = 0xff;

struct RelaySock {
    int Sock; // -1: free
    int AddrType;
    struct sockaddr_storage Server;
};

struct SockTable {
    std::mutex Lock;
    RelaySock Entries[QN_DNS_RELAY_MAX_SERVERS];
};

std::atomic<int> s_Bypass{1};
std::atomic<int> s_ModId{-1};
SockTable *s_Table = nullptr;
QN_DNS_RELAY_TUPLE *s_Map = nullptr;
std::atomic<uint8_t> *s_Pending = nullptr;

const char *ErrText(int Err)
{
    return strerror(Err < 0 ? -Err : Err);
}

socklen_t AddrLen(int Type)
{
    return Type == QN_IN_ADDR_TYPE_IPV6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int CreateOne(const QN_IP_TYPE_ADDR *Server)
{
    int type = Server->AddrType != QN_IN_ADDR_TYPE_IPV4 ? QN_IN_ADDR_TYPE_IPV6 : QN_IN_ADDR_TYPE_IPV4;
    int fd = socket(type == QN_IN_ADDR_TYPE_IPV6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = -errno;
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "QN_Socket failed(%d):%s, addr type: %u\n", err, ErrText(err),
               Server->AddrType);
        return err;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct {
        int Sock;
        const QN_IP_TYPE_ADDR *Addr;
    } protect = {fd, Server};
    int ret = QN_NetioNetworkProtect(&protect);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "QN_NetioNetworkProtect failed(%d): %s, socket: %d\n", ret,
               ErrText(ret), fd);
        close(fd);
        return ret;
    }
    struct sockaddr_storage sa;
    memset(&sa, 0, sizeof(sa));
    if (type == QN_IN_ADDR_TYPE_IPV6) {
        sockaddr_in6 *s6 = reinterpret_cast<sockaddr_in6 *>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(kDnsPort);
        memcpy(&s6->sin6_addr, &Server->Addr, 16);
    } else {
        sockaddr_in *s4 = reinterpret_cast<sockaddr_in *>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(kDnsPort);
        memcpy(&s4->sin_addr, &Server->Addr, 4);
    }
    // Connected: the kernel then hands this socket only datagrams from its server.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), AddrLen(type)) != 0) {
        ret = -errno;
        close(fd);
        return ret;
    }
    int id = -1;
    {
        std::lock_guard<std::mutex> g(s_Table->Lock);
        for (int i = 0; i < QN_DNS_RELAY_MAX_SERVERS; i++) {
            if (s_Table->Entries[i].Sock < 0) {
                s_Table->Entries[i].Sock = fd;
                s_Table->Entries[i].AddrType = type;
                s_Table->Entries[i].Server = sa;
                id = i;
                break;
            }
        }
    }
    if (id < 0) {
        close(fd);
        return -ENOENT;
    }
    char text[64];
    QN_SafeStrFormatIpAddr(text, sizeof(text), static_cast<QN_IN_ADDR_TYPE>(type), &Server->Addr);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "tblId:%u sockId:%u addr:%s\n", id, fd, text);
    ret = QN_DpIoEventRegister(static_cast<uint32_t>(id), QN_DP_IO_EVENT_DNS_RELAY, static_cast<uint32_t>(fd));
    if (ret < 0) {
        std::lock_guard<std::mutex> g(s_Table->Lock);
        s_Table->Entries[id].Sock = -1;
        close(fd);
        return ret;
    }
    return 0;
}

void BatchDestroy(void)
{
    for (int i = 0; i < QN_DNS_RELAY_MAX_SERVERS; i++) {
        int fd;
        {
            std::lock_guard<std::mutex> g(s_Table->Lock);
            fd = s_Table->Entries[i].Sock;
            s_Table->Entries[i].Sock = -1;
        }
        if (fd >= 0) {
            QN_DpIoEventUnRegister(static_cast<uint32_t>(i));
            close(fd);
        }
    }
}

int BatchCreate(const QN_IP_TYPE_ADDR *Servers, size_t Count)
{
    size_t n = Count < QN_DNS_RELAY_MAX_SERVERS ? Count : QN_DNS_RELAY_MAX_SERVERS;
    for (size_t i = 0; i < n; i++) {
        int ret = CreateOne(&Servers[i]);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "_QN_DnsRelayDataPathCreate FAILED(%d): %s\n", ret,
                   ErrText(ret));
            return ret;
        }
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "add addr into dns relay list success \n");
    }
    return 0;
}

void FreeTables(int ModId)
{
    if (s_Pending != nullptr)
        QN_VmemFree(ModId, s_Pending);
    if (s_Map != nullptr)
        QN_VmemFree(ModId, s_Map);
    if (s_Table != nullptr) {
        s_Table->~SockTable();
        QN_MemFree_NoTrace(ModId, s_Table);
    }
    s_Pending = nullptr;
    s_Map = nullptr;
    s_Table = nullptr;
}

} // namespace

int QN_DnsRelayIsByPass(void)
{
    return s_Bypass.load(std::memory_order_acquire);
}

int QN_DnsRelayInit(const QN_IP_TYPE_ADDR *Servers, uint64_t Count)
{
    int ret;
    int mod = QN_MemModRegister(kMemModName, sizeof(kMemModName) - 1);
    if (mod < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "registe %s memory failed\n", kMemModName);
        return -EINVAL;
    }
    void *mem = QN_MemZeroAlloc_NoTrace(mod, sizeof(SockTable), 0);
    if (mem == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "socket table memory alloc failed.\n");
        ret = -ENOMEM;
        goto fail;
    }
    s_Table = new (mem) SockTable;
    for (RelaySock &e : s_Table->Entries)
        e.Sock = -1;
    s_Map =
        static_cast<QN_DNS_RELAY_TUPLE *>(QN_VmemZeroAlloc(mod, sizeof(QN_DNS_RELAY_TUPLE) * QN_DNS_RELAY_MAP_SIZE));
    s_Pending = static_cast<std::atomic<uint8_t> *>(QN_VmemZeroAlloc(mod, QN_DNS_RELAY_MAP_SIZE));
    if (s_Map == nullptr || s_Pending == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "dns relay map memory alloc failed.\n");
        ret = -ENOMEM;
        goto fail;
    }
    if (Count != 0 && Servers == nullptr) {
        ret = -EINVAL;
        goto fail;
    }
    ret = BatchCreate(Servers, static_cast<size_t>(Count));
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "_QN_DnsRelayDataPathBatchCreate failed(%d): %s.\n", ret,
               ErrText(ret));
        goto fail;
    }
    s_ModId.store(mod, std::memory_order_release);
    if (Count != 0)
        s_Bypass.store(0, std::memory_order_release);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "dns relay init success.\n");
    return 0;

fail:
    // Nothing stays open or allocated: the module is as it was before.
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "dns relay init failed(%d): %s.\n", ret, ErrText(ret));
    if (s_Table != nullptr)
        BatchDestroy();
    FreeTables(mod);
    QN_MemModUnRegister(mod);
    return ret;
}

void QN_DnsRelayDestroy(void)
{
    s_Bypass.store(1, std::memory_order_release);
    int mod = s_ModId.exchange(-1, std::memory_order_acq_rel);
    if (mod >= 0) {
        BatchDestroy();
        FreeTables(mod);
        QN_MemModUnRegister(mod);
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "dns relay destroy success.\n");
}

int QN_DnsRelayUpdate(const QN_IP_TYPE_ADDR *Servers, size_t Count)
{
    if (s_ModId.load(std::memory_order_acquire) < 0)
        return -EINVAL;
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "QN_DnsRelayUpdate called. DnsServerNum=%zu\n", Count);
    for (size_t i = 0; i < Count; i++) {
        char text[64];
        QN_SafeStrFormatIpAddr(text, sizeof(text), static_cast<QN_IN_ADDR_TYPE>(Servers[i].AddrType), &Servers[i].Addr);
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "ServerIpArr[%d]=%s\n", static_cast<int>(i), text);
    }
    s_Bypass.store(1, std::memory_order_release);
    BatchDestroy();
    int ret = BatchCreate(Servers, Count);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "_QN_DnsRelayDataPathBatchCreate failed(%d): %s.\n", ret,
               ErrText(ret));
        return ret;
    }
    if (Count != 0)
        s_Bypass.store(0, std::memory_order_release);
    return 0;
}

int QN_DnsRelayUpdateByString(const char *Text, uint32_t Unused)
{
    (void)Unused;
    if (Text == nullptr)
        return -EINVAL;
    QN_IP_TYPE_ADDR addrs[QN_DNS_RELAY_MAX_SERVERS];
    size_t n = 0;
    const char *p = Text;
    while (n < QN_DNS_RELAY_MAX_SERVERS) {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (!QN_SafeStrGetIpTypeAddr(p, static_cast<uint32_t>(len), &addrs[n]))
            return -EINVAL;
        n++;
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return QN_DnsRelayUpdate(addrs, n);
}

int QN_UspaceNetIoWanDnsOutput(const uint8_t *Ip4Hdr, const uint8_t *Ip6Hdr, const uint8_t *UdpHdr, const uint8_t *Msg,
                               uint32_t MsgLen)
{
    if (s_Bypass.load(std::memory_order_acquire)) {
        QN_StatsInc(QN_STATS_IDX_DnsRelayBypass);
        return -EAGAIN;
    }
    if (Msg == nullptr || MsgLen < 2 || UdpHdr == nullptr)
        return -EINVAL;
    QN_DNS_RELAY_TUPLE t;
    memset(&t, 0, sizeof(t));
    if (Ip4Hdr != nullptr) {
        t.Type = QN_IN_ADDR_TYPE_IPV4;
        memcpy(t.Src, Ip4Hdr + 12, 4);
        memcpy(t.Dst, Ip4Hdr + 16, 4);
    } else if (Ip6Hdr != nullptr) {
        t.Type = QN_IN_ADDR_TYPE_IPV6;
        memcpy(t.Src, Ip6Hdr + 8, 16);
        memcpy(t.Dst, Ip6Hdr + 24, 16);
    } else {
        return -EINVAL;
    }
    memcpy(&t.SrcPort, UdpHdr, 2);
    memcpy(&t.DstPort, UdpHdr + 2, 2);
    uint16_t id = static_cast<uint16_t>(Msg[0] << 8 | Msg[1]);
    int fd = -1, tbl = -1;
    {
        std::lock_guard<std::mutex> g(s_Table->Lock);
        for (int i = 0; i < QN_DNS_RELAY_MAX_SERVERS; i++) {
            if (s_Table->Entries[i].Sock >= 0 && s_Table->Entries[i].AddrType == static_cast<int>(t.Type)) {
                fd = s_Table->Entries[i].Sock;
                tbl = i;
                break;
            }
        }
        if (fd >= 0) {
            s_Map[id] = t;
            s_Pending[id].store(static_cast<uint8_t>(tbl + 1), std::memory_order_release);
            ssize_t n = send(fd, Msg, MsgLen, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(MsgLen))
                return 0;
            return -EINVAL;
        }
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "Not found valid entry\n");
    return -EINVAL;
}

int QN_UspaceNetIoDnsRelayRecv(int8_t TblId)
{
    if (s_Bypass.load(std::memory_order_acquire)) {
        QN_StatsInc(QN_STATS_IDX_DnsRelayBypass);
        return -EAGAIN;
    }
    if (TblId < 0 || TblId >= QN_DNS_RELAY_MAX_SERVERS)
        return -EINVAL;
    RelaySock e;
    {
        std::lock_guard<std::mutex> g(s_Table->Lock);
        e = s_Table->Entries[TblId];
    }
    if (e.Sock < 0)
        return -EINVAL;
    uint32_t ipLen;
    if (e.AddrType == QN_IN_ADDR_TYPE_IPV4)
        ipLen = QN_IP4_HDR_MIN_LEN;
    else if (e.AddrType == QN_IN_ADDR_TYPE_IPV6)
        ipLen = QN_IP6_HDR_LEN;
    else
        return -EINVAL;
    uint8_t buf[QN_DNS_RELAY_PKT_BUF];
    uint8_t *msg = buf + ipLen + QN_UDP_HDR_LEN;
    size_t room = QN_DNS_RELAY_PKT_BUF - QN_UDP_HDR_LEN - ipLen;
    ssize_t n;
    do {
        n = recv(e.Sock, msg, room, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int err = -errno;
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "recv failed %s.\n", ErrText(err));
        return err;
    }
    size_t len = static_cast<size_t>(n);
    if (len < kDnsHdrLen || len > room) {
        if (len < kDnsHdrLen)
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "recv invaild dns reply packet, its length is %zu\n", len);
        g_QnDnsRelayStats.Truncated.fetch_add(1, std::memory_order_relaxed);
        return -EINVAL;
    }
    uint16_t id = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
    uint8_t pending = s_Pending[id].load(std::memory_order_acquire);
    if (pending == kAnswered) {
        g_QnDnsRelayStats.Repeated.fetch_add(1, std::memory_order_relaxed);
        return -EINVAL;
    }
    if (pending != static_cast<uint8_t>(TblId + 1)) {
        g_QnDnsRelayStats.Unasked.fetch_add(1, std::memory_order_relaxed);
        return -EINVAL;
    }
    s_Pending[id].store(kAnswered, std::memory_order_release);
    QN_DNS_RELAY_TUPLE t = s_Map[id];
    uint8_t *udp = buf + ipLen;
    memcpy(udp, &t.DstPort, 2);
    memcpy(udp + 2, &t.SrcPort, 2);
    uint16_t ulen = htons(static_cast<uint16_t>(len + QN_UDP_HDR_LEN));
    memcpy(udp + 4, &ulen, 2);
    memset(udp + 6, 0, 2);
    if (e.AddrType == QN_IN_ADDR_TYPE_IPV4) {
        QN_IP4_HEADER *ip = reinterpret_cast<QN_IP4_HEADER *>(buf);
        memset(ip, 0, sizeof(*ip));
        ip->VerHLen = 0x45;
        ip->TotalLen = htons(static_cast<uint16_t>(len + 28));
        ip->Id = QN_OpaquePacketIpSelectIdent();
        ip->FragOfs = htons(QN_IP4_FRAG_DF);
        ip->Ttl = 255;
        ip->Protocol = QN_IPPROTO_UDP;
        memcpy(&ip->SrcAddr, t.Dst, 4);
        memcpy(&ip->DstAddr, t.Src, 4);
        ip->Checksum = QN_CsumIpFast(ip, QN_IP4_HDR_MIN_LEN);
    } else {
        memset(buf, 0, QN_IP6_HDR_LEN);
        buf[0] = 0x60;
        uint16_t plen = htons(static_cast<uint16_t>(len + QN_UDP_HDR_LEN));
        memcpy(buf + 4, &plen, 2);
        buf[6] = QN_IPPROTO_UDP;
        buf[7] = 255;
        memcpy(buf + 8, t.Dst, 16);
        memcpy(buf + 24, t.Src, 16);
        QN_UdpV6SendCheck(nullptr, reinterpret_cast<QN_UDP_HEADER *>(udp), static_cast<uint32_t>(len + 8),
                          reinterpret_cast<const QN_IN6_ADDR *>(buf + 8),
                          reinterpret_cast<const QN_IN6_ADDR *>(buf + 24), FALSE, TRUE);
    }
    QN_NetIoUpcalls()->UspaceNetIoPktInject(buf, static_cast<uint32_t>(ipLen + QN_UDP_HDR_LEN + len));
    return 0;
}
