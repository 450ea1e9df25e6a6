// Device identity and host information of Util.
#include "QN-LinuxUI/util.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator64>

#include "QN-LinuxUI/configutil.h"

namespace {

QString s_cpuArch;
QString s_distribId;
QString s_fstabPath = "/etc/fstab";
QString s_lsbPath = "/etc/lsb-release";
QString s_programDir;

QString utf8UpToNul(QByteArray raw)
{
    const int nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    return QString::fromUtf8(raw);
}

// Closes the route socket on every path.
struct FdGuard {
    int fd;
    ~FdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool gatewayFail(bool *ok)
{
    if (ok != nullptr)
        *ok = false;
    return false;
}

} // namespace

namespace Util {

void setHostFilesForTest(const QString &fstab, const QString &lsbRelease)
{
    s_fstabPath = fstab;
    s_lsbPath = lsbRelease;
    // The distribution is kept once read, from the file it was read from.
    s_distribId.clear();
}

QString programDir()
{
    return s_programDir.isEmpty() ? QCoreApplication::applicationDirPath() : s_programDir;
}

void setProgramDirForTest(const QString &dir)
{
    s_programDir = dir;
}

QString getSerial()
{
    const QString stored = ConfigUtil::getvalue(ConfigUtil::SERIAL, "").toString();
    if (stored.size() == 32)
        return stored;
    QString serial;
    for (int i = 0; i < 32; ++i) {
        const quint32 r = QRandomGenerator64::global()->generate();
        const quint32 d = static_cast<quint32>((static_cast<quint64>(r) * 15) >> 32);
        serial.append(d < 10 ? QChar('0' + d) : QChar('A' + (d - 10)));
    }
    ConfigUtil::writeValue(ConfigUtil::SERIAL, serial);
    return serial;
}

QString getDeviceId()
{
    QFile f(s_fstabPath);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    while (!f.atEnd()) {
        const QString line = utf8UpToNul(f.readLine());
        if (line.startsWith('#'))
            continue;
        const int pos = line.indexOf("UUID=");
        if (pos < 0 || pos + 5 >= line.size())
            continue;
        const QString rest = line.mid(pos + 5);
        int end = -1;
        for (int i = 0; i < rest.size(); ++i) {
            if (rest[i] == ' ' || rest[i] == '\t') {
                end = i;
                break;
            }
        }
        if (end < 0)
            continue;
        return rest.left(end).trimmed().toUpper();
    }
    return QString();
}

QString getDistributionId()
{
    if (!s_distribId.isEmpty())
        return s_distribId;
    s_distribId = "unknown";
    QFile f(s_lsbPath);
    if (!f.open(QIODevice::ReadOnly))
        return s_distribId;
    const QString text = QString::fromUtf8(f.readAll());
    if (text.contains("uos"))
        s_distribId = "uosLinux";
    else if (text.contains("kylin"))
        s_distribId = "kylinLinux";
    else
        s_distribId = "ubuntu";
    return s_distribId;
}

QString getCpuArchitecture()
{
    if (!s_cpuArch.isEmpty())
        return s_cpuArch;
    s_cpuArch = "unknown";
    QProcess p;
    p.start("uname", QStringList() << "-m");
    if (p.waitForFinished(30000)) {
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        if (out.contains("x86_64"))
            s_cpuArch = "X86";
        else if (out.contains("aarch64"))
            s_cpuArch = "ARM";
    } else {
        p.kill();
        p.waitForFinished(1000);
    }
    return s_cpuArch;
}

// The gateway of the first IPv4 route of the main table that names one. Only IPv4 routes are
// dumped and every datagram is read until NLMSG_DONE into a growing buffer: a fixed 4096-byte
// buffer fills at about 47 routes and loses the gateway behind them.
uint32_t getGateway(bool *ok)
{
    FdGuard sock{socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (sock.fd < 0) {
        qCritical("getGateway: create socket failed");
        gatewayFail(ok);
        return 0;
    }
    struct {
        struct nlmsghdr hdr;
        struct rtmsg rt;
    } req = {};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 0;
    req.hdr.nlmsg_pid = static_cast<uint32_t>(getpid());
    req.rt.rtm_family = AF_INET;
    if (send(sock.fd, &req, req.hdr.nlmsg_len, MSG_NOSIGNAL) < 0) {
        qCritical("getGateway: send messages which get gateway requests failed");
        gatewayFail(ok);
        return 0;
    }

    std::vector<char> kept;
    std::vector<char> buf(65536);
    bool done = false;
    while (!done) {
        const ssize_t n = recv(sock.fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0 || static_cast<size_t>(n) > buf.size()) {
            qCritical("getGateway: read messages from socket failed");
            gatewayFail(ok);
            return 0;
        }
        // Walk every message of the datagram: a dump packs many into one.
        size_t off = 0;
        const size_t len = static_cast<size_t>(n);
        if (len < sizeof(struct nlmsghdr)) {
            qCritical("readNlSock: received packets is not valid, nlmsg_type: %d", -1);
            qCritical("getGateway: read messages from socket failed");
            gatewayFail(ok);
            return 0;
        }
        while (off + sizeof(struct nlmsghdr) <= len) {
            const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf.data() + off);
            if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > len - off || h->nlmsg_type == NLMSG_ERROR) {
                qCritical("readNlSock: received packets is not valid, nlmsg_type: %d", h->nlmsg_type);
                qCritical("getGateway: read messages from socket failed");
                gatewayFail(ok);
                return 0;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            kept.insert(kept.end(), buf.data() + off, buf.data() + off + h->nlmsg_len);
            if (!(h->nlmsg_flags & NLM_F_MULTI)) {
                done = true;
                break;
            }
            off += NLMSG_ALIGN(h->nlmsg_len);
        }
    }

    uint32_t gateway = 0;
    size_t off = 0;
    while (gateway == 0 && kept.size() - off >= sizeof(struct nlmsghdr)) {
        const auto *h = reinterpret_cast<const struct nlmsghdr *>(kept.data() + off);
        const size_t remain = kept.size() - off;
        if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > remain)
            break;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct rtmsg))) {
            const auto *rt = reinterpret_cast<const struct rtmsg *>(NLMSG_DATA(h));
            if (rt->rtm_family == AF_INET && rt->rtm_table == RT_TABLE_MAIN) {
                size_t alen = h->nlmsg_len - NLMSG_LENGTH(sizeof(struct rtmsg));
                const char *a = reinterpret_cast<const char *>(RTM_RTA(rt));
                while (alen > 4) {
                    const auto *rta = reinterpret_cast<const struct rtattr *>(a);
                    if (rta->rta_len < 4 || rta->rta_len > alen)
                        break;
                    if (rta->rta_type == RTA_GATEWAY && rta->rta_len >= RTA_LENGTH(4)) {
                        memcpy(&gateway, RTA_DATA(rta), 4);
                        break;
                    }
                    const size_t step = RTA_ALIGN(rta->rta_len);
                    if (step >= alen)
                        break;
                    a += step;
                    alen -= step;
                }
            }
        }
        const size_t step = NLMSG_ALIGN(h->nlmsg_len);
        if (step >= remain)
            break;
        off += step;
    }
    if (ok != nullptr)
        *ok = true;
    return gateway;
}

QString getNICIp()
{
    const uint32_t gateway = ntohl(getGateway(nullptr));
    if (gateway == 0)
        return QString();
    for (const QNetworkInterface &intf : QNetworkInterface::allInterfaces()) {
        if (intf.type() == QNetworkInterface::Loopback)
            continue;
        for (const QNetworkAddressEntry &e : intf.addressEntries()) {
            if (e.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const uint32_t addr = e.ip().toIPv4Address();
            const uint32_t mask = e.netmask().toIPv4Address();
            if (((addr ^ gateway) & mask) == 0)
                return e.ip().toString();
        }
    }
    return QString();
}

QList<ProcessInfo> getProcessInfo()
{
    QList<ProcessInfo> result;
    QDir proc("/proc");
    if (!proc.exists())
        return result;
    const QStringList entries = proc.entryList(QDir::Dirs, QDir::Name | QDir::IgnoreCase);
    for (const QString &name : entries) {
        bool isNum = false;
        const int pid = name.toInt(&isNum, 10);
        if (!isNum)
            continue;
        QFile cmd(QString("/proc/%1/cmdline").arg(pid));
        if (!cmd.open(QIODevice::ReadOnly))
            continue;
        ProcessInfo info;
        info.pid = pid;
        info.cmdline = utf8UpToNul(cmd.readAll());
        if (info.cmdline.isEmpty()) {
            QFile stat(QString("/proc/%1/stat").arg(pid));
            if (stat.open(QIODevice::ReadOnly)) {
                const QString s = utf8UpToNul(stat.readAll());
                const int open = s.indexOf('(');
                const int close = s.indexOf(')');
                if (open >= 0 && close > open)
                    info.cmdline = s.mid(open + 1, close - open - 1);
            }
        }
        result.append(info);
    }
    return result;
}

} // namespace Util
