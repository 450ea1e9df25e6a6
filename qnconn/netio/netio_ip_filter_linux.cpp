// The IP filter's Linux back end: the lists live in the kernel sets qn_whitelist(v6) and
// qn_blacklist(v6) (hash:net), driven by the ipset tool through the argument-vector runner (no
// shell). A whole list goes to the kernel with one "ipset restore" of a file written in a
// private folder; a failed load keeps a 0600 copy there until the next failure or the release.
//
// A load replaces what the previous load of its type put into the sets: the entries it no longer
// names are deleted in the same restore, so a network taken off a list stops being steered (or
// excluded) without a datapath restart. The link peers' addresses share the inclusive sets: each
// peer has an entry of its own, also when a listed network covers it, so a load that drops the
// network leaves the peer steered; every inclusive load puts the peers' entries in again, and a
// peer's removal never takes an entry that a loaded list still names. Everything here runs under
// the filter mutex of the front.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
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
// What each type's loads put into the sets, as "set entry" with the prefix written out; and the
// link peers' addresses (set, address) with how many links name each.
std::set<std::string> s_Loaded[3];
std::map<std::pair<std::string, std::string>, unsigned> s_Peers;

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

std::string Ip4Text(const uint8_t *B, unsigned Mask)
{
    char t[32];
    snprintf(t, sizeof(t), "%u.%u.%u.%u/%u", B[0], B[1], B[2], B[3], Mask);
    return t;
}

std::string Ip6Text(const uint8_t *B, unsigned Mask)
{
    char t[64];
    snprintf(t, sizeof(t), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x/%u", B[0], B[1],
             B[2], B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15], Mask);
    return t;
}

QN_CONF_IP_MASK EntryAt(const QN_CONF_IP_FILTER *List, uint32_t I)
{
    QN_CONF_IP_MASK e;
    memcpy(&e, reinterpret_cast<const uint8_t *>(List) + sizeof(QN_CONF_IP_FILTER) + static_cast<size_t>(I) * sizeof(e),
           sizeof(e));
    return e;
}

// A prefix longer than its family's address is refused before anything reaches the set tool:
// the tool would stop the restore at it, and a remembered entry it cannot parse would stop every
// later load of the list at its "del" line.
int CheckList(const QN_CONF_IP_FILTER *List)
{
    for (uint32_t i = 0; i < List->IpCnt; i++) {
        const QN_CONF_IP_MASK e = EntryAt(List, i);
        const unsigned max = e.IpType == 0 ? 32 : 128;
        if (e.Mask > max) {
            IPF_ERR("Bad ip filter entry %u: IPv%c prefix length %u is above %u\n", i, e.IpType == 0 ? '4' : '6',
                    e.Mask, max);
            return -EINVAL;
        }
    }
    return 0;
}

// Clears the host bits behind a prefix of Mask bits, as the set stores the network: two texts of
// one network are one entry, so that a "del" of the one never takes the other's network.
void ClearHostBits(uint8_t *B, unsigned Bytes, unsigned Mask)
{
    for (unsigned i = 0; i < Bytes; i++) {
        const unsigned keep = Mask >= 8 * (i + 1) ? 8 : Mask > 8 * i ? Mask - 8 * i : 0;
        B[i] = static_cast<uint8_t>(B[i] & (0xFF00U >> keep));
    }
}

// The entries of a list as "set entry", IPv6 written in full, the network's address without host
// bits; a prefix length of 0 is the whole family in two halves.
std::set<std::string> ListEntries(const SetNames &Names, const QN_CONF_IP_FILTER *List)
{
    std::set<std::string> out;
    const std::string v4 = std::string(Names.V4) + " ", v6 = std::string(Names.V6) + " ";
    for (uint32_t i = 0; i < List->IpCnt; i++) {
        QN_CONF_IP_MASK e = EntryAt(List, i);
        if (e.IpType == 0) {
            if (e.Mask == 0) {
                out.insert(v4 + "0.0.0.0/1");
                out.insert(v4 + "128.0.0.0/1");
            } else {
                uint8_t b[4] = {static_cast<uint8_t>(e.Ip >> 24), static_cast<uint8_t>(e.Ip >> 16),
                                static_cast<uint8_t>(e.Ip >> 8), static_cast<uint8_t>(e.Ip)};
                ClearHostBits(b, sizeof(b), e.Mask);
                out.insert(v4 + Ip4Text(b, e.Mask));
            }
        } else if (e.Mask == 0) {
            out.insert(v6 + "::/1");
            out.insert(v6 + "8000::/1");
        } else {
            ClearHostBits(e.Ip6.In6.U6Addr8, 16, e.Mask);
            out.insert(v6 + Ip6Text(e.Ip6.In6.U6Addr8, e.Mask));
        }
    }
    return out;
}

// Whether a loaded entry ("set entry") is exactly a link peer's host: a peer is kept by its bare
// address, a list names the same host with its full-length prefix.
bool NamesAPeer(const std::string &Entry)
{
    const size_t sp = Entry.find(' ');
    std::string set = Entry.substr(0, sp), addr = Entry.substr(sp + 1);
    const std::string host = set.size() > 2 && set.compare(set.size() - 2, 2, "v6") == 0 ? "/128" : "/32";
    if (addr.size() > host.size() && addr.compare(addr.size() - host.size(), host.size(), host) == 0)
        addr.resize(addr.size() - host.size());
    return s_Peers.count({set, addr}) != 0;
}

// The restore text: an "add" line per entry and, for the inclusive sets, per link peer, then a
// "del" line for every entry the type's last load put in that this one does not name (never a
// peer's). A restore stops at a bad line, so a list that fails to load leaves the previous one in
// place.
int _QN_LinuxExternalIpFilterConvertToFile(int Type, const std::set<std::string> &Entries, std::string *Text)
{
    Text->reserve((Entries.size() + s_Peers.size()) * 64);
    for (const std::string &e : Entries)
        Text->append("add " + e + "\n");
    if (Type != 1)
        for (const auto &p : s_Peers)
            Text->append("add " + p.first.first + " " + p.first.second + "\n");
    // Types 0 and 2 share the inclusive sets: what the other one names stays.
    const std::set<std::string> *other = Type == 0 ? &s_Loaded[2] : Type == 2 ? &s_Loaded[0] : nullptr;
    for (const std::string &old : s_Loaded[Type]) {
        if (Entries.count(old) != 0 || (other != nullptr && other->count(old) != 0))
            continue;
        if (!NamesAPeer(old))
            Text->append("del " + old + "\n");
    }
    return 0;
}

// Puts every link peer's own entry back after a restore that stopped before the peers' lines. A
// test would not do: it also answers for a peer that only a listed network covers.
void RestorePeers(void)
{
    for (const auto &p : s_Peers) {
        const std::string &set = p.first.first, &addr = p.first.second;
        int ret = _QN_NetIoCmd({"ipset", "add", "-exist", set, addr});
        if (ret != 0)
            IPF_ERR("Failed to add ip to ipset '%s': %d\n", set.c_str(), ret);
    }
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
    if (List != nullptr) {
        const int bad = CheckList(List);
        if (bad != 0)
            return bad;
    }
    SetNames names = _QN_LinuxIpFilterTypeToIpsetName(Type);
    int ret = _QN_LinuxCreateIpFilterIfNotExist(names.V4, false);
    if (ret < 0)
        return ret;
    ret = _QN_LinuxCreateIpFilterIfNotExist(names.V6, true);
    if (ret < 0)
        return ret;
    if (List == nullptr) {
        IPF_ERR("Failed to allocate memory for external ip filter string.\n");
        return -ENOMEM;
    }
    // An empty list empties what the type's last load put in.
    const std::set<std::string> entries = ListEntries(names, List);
    std::string text;
    _QN_LinuxExternalIpFilterConvertToFile(Type, entries, &text);
    if (text.empty())
        return 0;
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
    // -exist: an entry the set already holds (or no longer holds, for a delete) is no error, so a
    // repeated load keeps the rest.
    ret = _QN_NetIoCmd({"ipset", "restore", "-exist", "-f", file});
    if (ret == 0) {
        s_Loaded[Type] = entries;
    } else {
        // What went in is unknown: the next load deletes whatever either list named. Every entry
        // was checked above, so each one remembered can be written as a "del" line.
        s_Loaded[Type].insert(entries.begin(), entries.end());
    }
    if (Type != 1 && ret != 0)
        RestorePeers();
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
    std::string entry; // as a loaded list would name the host
    if (IsIpv6 != 0) {
        const uint8_t *b = Addr->In6.In6.U6Addr8;
        snprintf(text, sizeof(text), "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                 b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        set = "qn_whitelistv6";
        entry = std::string(set) + " " + Ip6Text(b, 128);
    } else {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&Addr->Ip);
        snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        set = "qn_whitelist";
        entry = std::string(set) + " " + Ip4Text(b, 32);
    }
    const std::pair<std::string, std::string> key{set, text};
    if (Op == 0) {
        s_Peers[key]++;
    } else {
        auto it = s_Peers.find(key);
        if (it != s_Peers.end() && --it->second == 0)
            s_Peers.erase(it);
        // Another link, or a loaded list, still names the host: it stays in the set.
        if (s_Peers.count(key) != 0 || s_Loaded[0].count(entry) != 0 || s_Loaded[2].count(entry) != 0)
            return 0;
    }
    if (Op == 0) {
        // An entry of its own even when a listed network covers the peer (where a test would
        // answer 0): a load that drops the network must not take the peer with it. -exist: a
        // peer already in keeps its entry and counters.
        int ret = _QN_NetIoCmd({"ipset", "add", "-exist", set, text});
        if (ret != 0)
            IPF_ERR("Failed to add ip to ipset '%s': %d\n", set, ret);
        return ret;
    }
    int there = _QN_NetIoCmd({"ipset", "test", set, text}, nullptr, true);
    if (there != 0)
        return there;
    // -exist: a peer whose own entry is missing (only a network covers it) is gone all the same.
    int ret = _QN_NetIoCmd({"ipset", "del", "-exist", set, text});
    if (ret != 0)
        IPF_ERR("Failed to delete ip from ipset '%s': %d\n", set, ret);
    return ret;
}

int _QN_LinuxIpFilterGetByIpsetName(const char *Set, char *Buf, uint32_t Size)
{
    std::string out;
    int ret = _QN_NetIoCmd({"ipset", "list", Set}, &out, true);
    if (ret != 0 && !SetExists(Set)) {
        // The IPv6 sets exist only from the first load on (and not where the kernel lacks them):
        // said as such, so the other set of the type is still shown.
        out = std::string("Name: ") + Set + "\nThe set does not exist.\n";
        ret = 0;
    }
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
    for (auto &loaded : s_Loaded)
        loaded.clear();
    s_Peers.clear();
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
    for (auto &loaded : s_Loaded)
        loaded.clear();
    s_Peers.clear();
    return _QN_LinuxIpFilterFlush();
}
