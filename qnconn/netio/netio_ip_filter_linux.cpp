// The IP filter's Linux back end: the lists live in the kernel sets qn_whitelist(v6) and
// qn_blacklist(v6) (hash:net), driven by the ipset tool through the argument-vector runner (no
// shell). A whole list goes to the kernel with one "ipset restore" of a file written in a
// private folder; a failed load keeps a 0600 copy there until the next failure or the release.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

#define IPF_ERR(...) QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kHashSize = 4096, kMaxElem = 262144;
// The folder of the copy kept after the last failed load ("" when none); under the filter mutex.
std::string s_KeptDir;

struct SetNames {
    const char *V4, *V6, *File;
};

SetNames _QN_LinuxIpFilterTypeToIpsetName(int Type)
{
    if (Type == 1)
        return {"qn_blacklist", "qn_blacklistv6", "qn_blacklist"};
    return {"qn_whitelist", "qn_whitelistv6", "qn_whitelist"};
}

// Runs one ipset command: its exit status (0-255), or -75 when it did not end normally.
int _QN_NetIoCmd(const std::vector<std::string> &Argv, std::string *Output = nullptr, bool Quiet = false)
{
    QN_RUN_CMD_OPTS opts = {};
    opts.Quiet = Quiet ? TRUE : FALSE;
    opts.TimeoutMs = 120000;
    QN_RUN_CMD_RESULT r;
    int st = QN_RunCmdVec(Argv, &opts, &r);
    if (Output != nullptr)
        *Output = std::move(r.Output);
    return st < 0 ? -EOVERFLOW : st;
}

bool SetExists(const char *Name)
{
    return _QN_NetIoCmd({"ipset", "list", "-n", Name}, nullptr, true) == 0;
}

int _QN_LinuxCreateIpFilterIfNotExist(const char *Name, bool Ipv6)
{
    if (SetExists(Name))
        return 0;
    int ret = _QN_NetIoCmd({"ipset", "create", Name, "hash:net", "family", Ipv6 ? "inet6" : "inet", "hashsize",
                            std::to_string(kHashSize), "maxelem", std::to_string(kMaxElem)});
    if (ret != 0)
        IPF_ERR("Failed to create ipset '%s': %d\n", Name, ret);
    return ret;
}

void RemoveKept(void)
{
    if (s_KeptDir.empty())
        return;
    _QN_NetIoCmd({"rm", "-rf", "--", s_KeptDir}, nullptr, true);
    s_KeptDir.clear();
}

// The restore text: one or two "add" lines per entry, IPv6 written in full.
int _QN_LinuxExternalIpFilterConvertToFile(const SetNames &Names, const QN_CONF_IP_FILTER *List, std::string *Text)
{
    const uint8_t *entries = reinterpret_cast<const uint8_t *>(List) + sizeof(QN_CONF_IP_FILTER);
    Text->reserve(static_cast<size_t>(List->IpCnt) * 64);
    char line[128];
    for (uint32_t i = 0; i < List->IpCnt; i++) {
        QN_CONF_IP_MASK e;
        memcpy(&e, entries + static_cast<size_t>(i) * sizeof(e), sizeof(e));
        if (e.IpType == 0) {
            if (e.Mask == 0) {
                snprintf(line, sizeof(line), "add %s 0.0.0.0/1\nadd %s 128.0.0.0/1\n", Names.V4, Names.V4);
            } else {
                uint32_t ip = e.Ip;
                snprintf(line, sizeof(line), "add %s %u.%u.%u.%u/%u\n", Names.V4, ip >> 24, (ip >> 16) & 0xFF,
                         (ip >> 8) & 0xFF, ip & 0xFF, e.Mask);
            }
        } else if (e.Mask == 0) {
            snprintf(line, sizeof(line), "add %s ::/1\nadd %s 8000::/1\n", Names.V6, Names.V6);
        } else {
            const uint8_t *b = e.Ip6.In6.U6Addr8;
            snprintf(line, sizeof(line),
                     "add %s %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x/%u\n", Names.V6,
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15], e.Mask);
        }
        Text->append(line);
    }
    return 0;
}

int WriteFile(const std::string &Path, const std::string &Text)
{
    int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = -errno;
        IPF_ERR("Failed to open '%s' for write: %d\n", Path.c_str(), err);
        return err;
    }
    size_t off = 0;
    int ret = 0;
    while (off < Text.size()) {
        ssize_t n = write(fd, Text.data() + off, Text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ret = n < 0 ? -errno : -EIO;
            IPF_ERR("Filed to write to '%s': %d\n", Path.c_str(), ret);
            break;
        }
        off += static_cast<size_t>(n);
    }
    close(fd);
    return ret;
}

int _QN_LinuxExternalIpFilterConfig(int Type, const QN_CONF_IP_FILTER *List)
{
    SetNames names = _QN_LinuxIpFilterTypeToIpsetName(Type);
    int ret = _QN_LinuxCreateIpFilterIfNotExist(names.V4, false);
    if (ret < 0)
        return ret;
    ret = _QN_LinuxCreateIpFilterIfNotExist(names.V6, true);
    if (ret < 0)
        return ret;
    if (List == nullptr || List->IpCnt == 0) {
        IPF_ERR("Failed to allocate memory for external ip filter string.\n");
        return -ENOMEM;
    }
    std::string text;
    _QN_LinuxExternalIpFilterConvertToFile(names, List, &text);
    char tmpl[] = "/tmp/qn_ipfilter.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ret = -errno;
        IPF_ERR("Failed to convert ip filter config to file '%s': %d\n", tmpl, ret);
        return ret;
    }
    std::string dir = tmpl, file = dir + "/" + names.File;
    ret = WriteFile(file, text);
    if (ret != 0) {
        IPF_ERR("Failed to convert ip filter config to file '%s': %d\n", file.c_str(), ret);
        _QN_NetIoCmd({"rm", "-rf", "--", dir}, nullptr, true);
        return ret;
    }
    // -exist: an entry the set already holds is no error, so a repeated load keeps the rest.
    ret = _QN_NetIoCmd({"ipset", "restore", "-exist", "-f", file});
    if (ret != 0) {
        RemoveKept();
        if (rename(file.c_str(), (file + ".bak").c_str()) == 0)
            s_KeptDir = dir;
        IPF_ERR("Failed to restore ipset from file '%s': %d\n", (file + ".bak").c_str(), ret);
        if (s_KeptDir != dir)
            _QN_NetIoCmd({"rm", "-rf", "--", dir}, nullptr, true);
    } else {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    return ret;
}

int _QN_LinuxInternalIpFilterConfig(int Op, const QN_INET_ADDR *Addr, uint16_t IsIpv6)
{
    if (Op != 0 && Op != 1)
        return 0;
    char text[50];
    const char *set;
    if (IsIpv6 != 0) {
        const uint8_t *b = Addr->In6.In6.U6Addr8;
        snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        set = "qn_whitelistv6";
    } else {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&Addr->Ip);
        snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        set = "qn_whitelist";
    }
    int there = _QN_NetIoCmd({"ipset", "test", set, text}, nullptr, true);
    if (Op == 0) {
        if (there == 0)
            return 0;
        int ret = _QN_NetIoCmd({"ipset", "add", set, text});
        if (ret != 0)
            IPF_ERR("Failed to add ip to ipset '%s': %d\n", set, ret);
        return ret;
    }
    if (there != 0)
        return there;
    int ret = _QN_NetIoCmd({"ipset", "del", set, text});
    if (ret != 0)
        IPF_ERR("Failed to delete ip from ipset '%s': %d\n", set, ret);
    return ret;
}

int _QN_LinuxIpFilterGetByIpsetName(const char *Set, char *Buf, uint32_t Size)
{
    std::string out;
    int ret = _QN_NetIoCmd({"ipset", "list", Set}, &out, true);
    if (ret != 0) {
        IPF_ERR("Failed to list ipset '%s' to file '%s': %d\n", Set, "(output)", ret);
        return ret > 0 ? -EIO : ret;
    }
    uint32_t n = out.size() < Size ? static_cast<uint32_t>(out.size()) : Size;
    memcpy(Buf, out.data(), n);
    return static_cast<int>(n);
}

// The listing of the type's two sets into Buf (not terminated: the caller zeroes it).
int _QN_LinuxIpFilterGet(int Type, char *Buf, uint32_t Size)
{
    SetNames names = _QN_LinuxIpFilterTypeToIpsetName(Type);
    int a = _QN_LinuxIpFilterGetByIpsetName(names.V4, Buf, Size);
    if (a < 0) {
        IPF_ERR("_QN_LinuxIpFilterGetByIpsetName error.\n");
        return a;
    }
    int b = _QN_LinuxIpFilterGetByIpsetName(names.V6, Buf + a, Size - static_cast<uint32_t>(a));
    if (b < 0) {
        IPF_ERR("_QN_LinuxIpFilterGetByIpsetName error.\n");
        return b;
    }
    return a + b;
}

int _QN_LinuxIpFilterFlush(void)
{
    static const struct {
        const char *Set, *Fail;
    } kSets[] = {{"qn_whitelist", "Failed to flush inclusive ipset"},
                 {"qn_blacklist", "Failed to flush exclusive ipset"},
                 {"qn_whitelistv6", "Failed to flush inclusive ipset"},
                 {"qn_blacklistv6", "Failed to flush exclusive ipset"}};
    int ret = 0;
    for (const auto &s : kSets) {
        ret = _QN_NetIoCmd({"ipset", "list", "-n", s.Set}, nullptr, true);
        if (ret != 0)
            continue;
        ret = _QN_NetIoCmd({"ipset", "flush", s.Set});
        if (ret != 0) {
            IPF_ERR("%s\n", s.Fail);
            return ret;
        }
    }
    return ret;
}

} // namespace

int QN_PlatformIpFilterInit(void)
{
    int ret = _QN_LinuxIpFilterFlush();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_WARN, "_QN_LinuxIpFilterFlush failed: ret=%d.\n", ret);
        ret = 0;
    }
    QN_IP_FILTER_FUNCS funcs = {_QN_LinuxExternalIpFilterConfig, _QN_LinuxInternalIpFilterConfig, _QN_LinuxIpFilterGet};
    QN_NetIoIpFilterFuncsSet(&funcs);
    return ret;
}

int QN_PlatformIpFilterRelease(void)
{
    RemoveKept();
    return _QN_LinuxIpFilterFlush();
}
