#include "service/netfilter_rules.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "service/nfqueue.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

struct NfFamily {
    const char *Cmd;  // "iptables" or "ip6tables"
    const char *Text; // "IPv4" or "IPv6"
};

constexpr NfFamily kIpv4 = {"iptables", "IPv4"};
constexpr NfFamily kIpv6 = {"ip6tables", "IPv6"};

// A chain listing can only shrink by one rule per deletion; this bounds a listing that keeps
// showing a rule that cannot be deleted.
constexpr int kMaxRefDeletions = 4096;

std::string Num(uint64_t v)
{
    return std::to_string(v);
}

int Run(const std::vector<std::string> &Argv)
{
    return QN_RunArgv(Argv);
}

bool Present(const std::vector<std::string> &Check)
{
    QN_RUN_CMD_OPTS quiet = {0, FALSE, TRUE};
    return QN_RunCmdVec(Check, &quiet, nullptr) == 0;
}

// A rule deletion ("-D") runs only when the same rule checks present ("-C"): removing what is
// not there is no failure, so a clean start or a second clean-up logs no error.
int DeleteRule(std::vector<std::string> Argv)
{
    std::vector<std::string> check = Argv;
    for (std::string &w : check)
        if (w == "-D") {
            w = "-C";
            break;
        }
    return Present(check) ? Run(Argv) : 0;
}

// A chain step (flush, delete) runs only when the mangle chain exists.
int ChainOp(const char *Cmd, const char *Op, const char *Chain)
{
    if (!Present({Cmd, "-t", "mangle", "-n", "-L", Chain}))
        return 0;
    return Run({Cmd, "-t", "mangle", Op, Chain});
}

// Base rules of one family, inserted in order; the first failure ends the set-up.
int _QNEnv_IptSetupRules(const NfFamily &F, const char *Tun, uint32_t Mark)
{
    const std::string m = Num(Mark);
    int st = Run({F.Cmd, "-t", "raw", "-I", "PREROUTING", "-i", Tun, "-j", "MARK", "--set-mark", m});
    if (st != 0) {
        QN_FileLog("<Error>Failed to setup %s TUN mark rule: %s -t raw -I PREROUTING -i %s -j MARK --set-mark %u\n",
                   F.Text, F.Cmd, Tun, Mark);
        return st;
    }
    st = Run({F.Cmd, "-I", "FORWARD", "-m", "mark", "--mark", m, "-j", "ACCEPT"});
    if (st != 0) {
        QN_FileLog("<Error>Failed to setup %s bypass mark forward rule: %s -I FORWARD -m mark --mark %u -j ACCEPT\n",
                   F.Text, F.Cmd, Mark);
        return st;
    }
    st = Run({F.Cmd, "-t", "mangle", "-I", "INPUT", "-m", "mark", "!", "--mark", m, "-j", QN_NF_CHAIN_IN});
    if (st != 0) {
        QN_FileLog("<Error>Failed to setup %s RX input rule: %s -t mangle -I INPUT -m mark ! --mark %u -j %s\n", F.Text,
                   F.Cmd, Mark, QN_NF_CHAIN_IN);
        return st;
    }
    st = Run({F.Cmd, "-t", "mangle", "-I", "OUTPUT", "-m", "mark", "!", "--mark", m, "-j", QN_NF_CHAIN_OUT});
    if (st != 0) {
        QN_FileLog("<Error>Failed to setup %s TX output rule: %s -t mangle -I OUTPUT -m mark ! --mark %u -j %s\n",
                   F.Text, F.Cmd, Mark, QN_NF_CHAIN_OUT);
        return st;
    }
    st = Run({F.Cmd, "-I", "INPUT", "-i", Tun, "-j", "ACCEPT"});
    if (st != 0) {
        QN_FileLog("<Error>Failed to setup %s bypass rule: %s -I INPUT -i %s -j ACCEPT\n", F.Text, F.Cmd, Tun);
        return st;
    }
    return 0;
}

// Removes the jump rules of a built-in mangle chain into the datapath chains, found by the
// bypass mark they test. The chain is listed anew after every deletion (line numbers shift); a
// deletion that fails ends the removal, since the same line would be listed again.
int _QN_ClearChainRef(const NfFamily &F, const char *Chain, uint32_t Mark)
{
    for (int i = 0; i < kMaxRefDeletions; i++) {
        QN_RUN_CMD_RESULT res;
        QN_RUN_CMD_OPTS opts = {0, FALSE, TRUE};
        int st = QN_RunCmdVec({F.Cmd, "-t", "mangle", "-nv", "-L", Chain, "--line-number"}, &opts, &res);
        if (st != 0)
            return res.SpawnErr != 0 ? -res.SpawnErr : 0;
        int line = QNEnv_IptFindMarkRuleLine(res.Output.c_str(), Mark);
        if (line <= 0)
            return 0;
        st = Run({F.Cmd, "-t", "mangle", "-D", Chain, Num(static_cast<uint64_t>(line))});
        if (st != 0) {
            QN_FileLog("<Error>Failed to delete %s rule %d of mangle %s, stop removing its references\n", F.Text, line,
                       Chain);
            return st;
        }
    }
    return 0;
}

// Every step runs; only the first failure is logged and kept.
int _QNEnv_IptCleanupRules(const NfFamily &F, const char *Tun, uint32_t Mark, int Known)
{
    const std::string m = Num(Mark);
    int st = DeleteRule({F.Cmd, "-D", "FORWARD", "-m", "mark", "--mark", m, "-j", "ACCEPT"});
    if (st != 0 && Known == 0) {
        QN_FileLog("<Error>Failed to delete %s bypass mark forward rule: %s -D FORWARD -m mark --mark %u -j ACCEPT\n",
                   F.Text, F.Cmd, Mark);
        Known = st;
    }
    st = DeleteRule({F.Cmd, "-t", "raw", "-D", "PREROUTING", "-i", Tun, "-j", "MARK", "--set-mark", m});
    if (st != 0 && Known == 0) {
        QN_FileLog("<Error>Failed to delete %s TUN mark rule: %s -t raw -D PREROUTING -i %s -j MARK --set-mark %u\n",
                   F.Text, F.Cmd, Tun, Mark);
        Known = st;
    }
    struct ChainStep {
        const char *Chain;
        const char *Builtin;
        const char *FlushText;
        const char *DeleteText;
    };
    const ChainStep steps[] = {
        {QN_NF_CHAIN_OUT, "OUTPUT", "<Error>Failed to flush %s output chain: %s -t mangle -F %s\n",
         "<Error>Failed to delete %s output chain: %s -t mangle -X %s\n"},
        {QN_NF_CHAIN_IN, "INPUT", "<Error>Failed to flush %s input chain: %s -t mangle -F %s\n",
         "<Error>Failed to delete %s input chain: %s -t mangle -X %s\n"},
    };
    for (const ChainStep &s : steps) {
        st = ChainOp(F.Cmd, "-F", s.Chain);
        if (st != 0 && Known == 0) {
            QN_FileLog(s.FlushText, F.Text, F.Cmd, s.Chain);
            Known = st;
        }
        _QN_ClearChainRef(F, s.Builtin, Mark);
        st = ChainOp(F.Cmd, "-X", s.Chain);
        if (st != 0 && Known == 0) {
            QN_FileLog(s.DeleteText, F.Text, F.Cmd, s.Chain);
            Known = st;
        }
    }
    st = DeleteRule({F.Cmd, "-D", "INPUT", "-i", Tun, "-j", "ACCEPT"});
    if (st != 0 && Known == 0) {
        QN_FileLog("<Error>Failed to delete %s bypass rule: %s -D INPUT -i %s -j ACCEPT\n", F.Text, F.Cmd, Tun);
        Known = st;
    }
    return Known;
}

int IpsetCreate(const char *Name, const char *FamilyName, BOOL MayExist)
{
    std::vector<std::string> argv = {"ipset", "create", Name, "hash:net"};
    if (FamilyName != nullptr) {
        argv.push_back("family");
        argv.push_back(FamilyName);
    }
    argv.insert(argv.end(), {"hashsize", Num(QN_NF_IPSET_HASHSIZE), "maxelem", Num(QN_NF_IPSET_MAXELEM)});
    if (MayExist)
        argv.push_back("-exist");
    return Run(argv);
}

// The IPv4 sets; one that exists already (left by another program) makes creation fail.
int _QNEnv_IpsetCreate(void)
{
    for (const char *name : {QN_NF_WHITELIST, QN_NF_BLACKLIST}) {
        int st = IpsetCreate(name, nullptr, FALSE);
        if (st != 0) {
            QN_FileLog("<Error>Failed to create ipset %s\n", name);
            return st;
        }
    }
    return 0;
}

// The IPv6 sets are made here when absent, so that an interface with an IPv6 address is served
// from the first start; sets that exist already are kept with their content.
void IpsetCreateV6(void)
{
    for (const char *name : {QN_NF_WHITELIST_V6, QN_NF_BLACKLIST_V6})
        if (IpsetCreate(name, "inet6", TRUE) != 0)
            QN_FileLog("<Warn>Failed to create ipset %s\n", name);
}

int IpsetDestroy(const char *Name)
{
    return Present({"ipset", "list", "-n", Name}) ? Run({"ipset", "destroy", Name}) : 0;
}

int _QNEnv_IpsetDestroy(void)
{
    IpsetDestroy(QN_NF_WHITELIST);
    int st = IpsetDestroy(QN_NF_BLACKLIST);
    // The IPv6 twins go too, so nothing of a run is left behind; a set that is still referenced
    // by a rule of another program stays.
    IpsetDestroy(QN_NF_WHITELIST_V6);
    IpsetDestroy(QN_NF_BLACKLIST_V6);
    return st;
}

bool IsHexWordChar(char c)
{
    return isxdigit(static_cast<unsigned char>(c)) != 0 || c == 'x' || c == 'X';
}

} // namespace

BOOL _QNEnv_IsIp6tablesWorks(void)
{
    QN_RUN_CMD_OPTS opts = {0, FALSE, TRUE};
    return QN_RunCmdVec({"ip6tables", "-nvL"}, &opts, nullptr) == 0 ? TRUE : FALSE;
}

int QNEnv_IptFindMarkRuleLine(const char *Listing, uint32_t Mark)
{
    if (Listing == nullptr)
        return 0;
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%x", Mark);
    const size_t hexLen = strlen(hex);
    for (const std::string &line : QN_RunCmdSplitLines(Listing)) {
        bool found = false;
        for (size_t pos = line.find(hex); pos != std::string::npos; pos = line.find(hex, pos + 1)) {
            bool startOk = pos == 0 || !IsHexWordChar(line[pos - 1]);
            bool endOk = pos + hexLen >= line.size() || !IsHexWordChar(line[pos + hexLen]);
            if (startOk && endOk) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        // The rule's number is the text before the first blank.
        const char *p = line.c_str();
        if (!isdigit(static_cast<unsigned char>(*p)))
            continue;
        char *end = nullptr;
        long n = strtol(p, &end, 10);
        if (end == p || (*end != ' ' && *end != '\t' && *end != '\0') || n <= 0 || n > 1000000)
            continue;
        return static_cast<int>(n);
    }
    return 0;
}

int QNEnv_IptSetup(const char *TunName, uint32_t BypassMark, BOOL Install)
{
    const char *tun = TunName != nullptr ? TunName : "";
    BOOL v6 = _QNEnv_IsIp6tablesWorks();
    int failure = 0;

    if (Install) {
        for (const char *chain : {QN_NF_CHAIN_IN, QN_NF_CHAIN_OUT})
            Run({kIpv4.Cmd, "-t", "mangle", "-N", chain});
        if (v6)
            for (const char *chain : {QN_NF_CHAIN_IN, QN_NF_CHAIN_OUT})
                Run({kIpv6.Cmd, "-t", "mangle", "-N", chain});
        failure = _QNEnv_IptSetupRules(kIpv4, tun, BypassMark);
        if (failure == 0) {
            failure = _QNEnv_IpsetCreate();
            if (failure != 0)
                QN_FileLog("<Error>Failed to create ipset\n");
        }
        if (failure == 0 && v6) {
            IpsetCreateV6();
            failure = _QNEnv_IptSetupRules(kIpv6, tun, BypassMark);
        }
        if (failure == 0)
            return 0;
    }

    failure = _QNEnv_IptCleanupRules(kIpv4, tun, BypassMark, failure);
    if (v6)
        failure = _QNEnv_IptCleanupRules(kIpv6, tun, BypassMark, failure);
    _QNEnv_IpsetDestroy();
    return failure;
}

int QNEnv_BypassDpIptSetup(BOOL Bypass)
{
    std::vector<const NfFamily *> families = {&kIpv4};
    if (_QNEnv_IsIp6tablesWorks())
        families.push_back(&kIpv6);
    int failure = 0;
    for (const NfFamily *f : families) {
        for (const char *chain : {"INPUT", "OUTPUT"}) {
            int st;
            if (Bypass) {
                // Checked first: a second "on" must not stack a second pair that one "off" leaves.
                QN_RUN_CMD_OPTS quiet = {0, FALSE, TRUE};
                if (QN_RunCmdVec({f->Cmd, "-t", "mangle", "-C", chain, "-j", "ACCEPT"}, &quiet, nullptr) == 0)
                    continue;
                st = Run({f->Cmd, "-t", "mangle", "-I", chain, "-j", "ACCEPT"});
            } else {
                // Every copy goes (a killed datapath may have left one before a second "on").
                st = 0;
                for (int n = 0; st == 0 && n < kMaxRefDeletions; n++) {
                    if (!Present({f->Cmd, "-t", "mangle", "-C", chain, "-j", "ACCEPT"}))
                        break;
                    st = Run({f->Cmd, "-t", "mangle", "-D", chain, "-j", "ACCEPT"});
                }
            }
            if (st != 0 && failure == 0)
                failure = st;
        }
    }
    return failure;
}

int QNEnv_IptablesIntfRulesUpdate(int Family, const char *IfName, uint16_t QueueBase, uint16_t IntfId, BOOL Install,
                                  BOOL UdpToSplit)
{
    if (IfName == nullptr || IfName[0] == '\0' || (Family != QN_NF_FAMILY_IPV4 && Family != QN_NF_FAMILY_IPV6))
        return -1;
    const NfFamily &F = Family == QN_NF_FAMILY_IPV4 ? kIpv4 : kIpv6;
    const char *allow = Family == QN_NF_FAMILY_IPV4 ? QN_NF_WHITELIST : QN_NF_WHITELIST_V6;
    const char *deny = Family == QN_NF_FAMILY_IPV4 ? QN_NF_BLACKLIST : QN_NF_BLACKLIST_V6;
    uint32_t qIn = QNEnv_NfqQueueNum(QueueBase, IntfId, TRUE);
    uint32_t qOut = QNEnv_NfqQueueNum(QueueBase, IntfId, FALSE);
    if (qOut > 0xffffU || (UdpToSplit && QNEnv_NfqSplitQueueNum(QueueBase, FALSE) > 0xffffU))
        return -1;
    const char *dnsOp = Install ? "-I" : "-D";
    const char *setOp = Install ? "-A" : "-D";
    const std::string in = Num(qIn), out = Num(qOut);
    // UDP goes to the split queues, which take no packet whole: the kernel cuts a frame of
    // datagrams with segmentation offload (a peer's batch of tunnel packets over a veth or
    // virtio link) into those datagrams as it queues them, in their place among the flow's
    // others. Sent on from the interface's queue, a frame's datagrams fell behind the flow's
    // single datagrams queued after it.
    const std::string udpIn = UdpToSplit ? Num(QNEnv_NfqSplitQueueNum(QueueBase, TRUE)) : in;
    const std::string udpOut = UdpToSplit ? Num(QNEnv_NfqSplitQueueNum(QueueBase, FALSE)) : out;
    // --queue-bypass: rules left behind by a datapath that was killed let the traffic through
    // instead of dropping it while no one listens on the queue.
    std::vector<std::vector<std::string>> cmds = {
        {F.Cmd, "-t", "mangle", dnsOp, QN_NF_CHAIN_IN, "-i", IfName, "-p", "tcp", "--sport", "53", "-j", "NFQUEUE",
         "--queue-num", in, "--queue-bypass"},
        {F.Cmd, "-t", "mangle", dnsOp, QN_NF_CHAIN_IN, "-i", IfName, "-p", "udp", "--sport", "53", "-j", "NFQUEUE",
         "--queue-num", udpIn, "--queue-bypass"},
        {F.Cmd, "-t", "mangle", dnsOp, QN_NF_CHAIN_OUT, "-o", IfName, "-p", "tcp", "--dport", "53", "-j", "NFQUEUE",
         "--queue-num", out, "--queue-bypass"},
        {F.Cmd, "-t", "mangle", dnsOp, QN_NF_CHAIN_OUT, "-o", IfName, "-p", "udp", "--dport", "53", "-j", "NFQUEUE",
         "--queue-num", udpOut, "--queue-bypass"},
    };
    if (UdpToSplit) {
        cmds.push_back({F.Cmd,     "-t",          "mangle", setOp,           QN_NF_CHAIN_IN, "-i",  IfName,
                        "-p",      "udp",         "-m",     "set",           "--match-set",  allow, "src",
                        "-m",      "set",         "!",      "--match-set",   deny,           "src", "-j",
                        "NFQUEUE", "--queue-num", udpIn,    "--queue-bypass"});
        cmds.push_back(
            {F.Cmd, "-t",  "mangle",      setOp,     QN_NF_CHAIN_OUT, "-o",   IfName,          "-p", "udp",
             "-m",  "set", "--match-set", allow,     "dst",           "-m",   "set",           "!",  "--match-set",
             deny,  "dst", "-j",          "NFQUEUE", "--queue-num",   udpOut, "--queue-bypass"});
    }
    cmds.push_back({F.Cmd,         "-t",      "mangle",      setOp, QN_NF_CHAIN_IN,  "-i", IfName,        "-m", "set",
                    "--match-set", allow,     "src",         "-m",  "set",           "!",  "--match-set", deny, "src",
                    "-j",          "NFQUEUE", "--queue-num", in,    "--queue-bypass"});
    cmds.push_back({F.Cmd,         "-t",      "mangle",      setOp, QN_NF_CHAIN_OUT, "-o", IfName,        "-m", "set",
                    "--match-set", allow,     "dst",         "-m",  "set",           "!",  "--match-set", deny, "dst",
                    "-j",          "NFQUEUE", "--queue-num", out,   "--queue-bypass"});
    int failed = 0;
    for (const auto &argv : cmds)
        if (Run(argv) != 0)
            failed = 1;
    return failed;
}

int _QNEnv_IptablesIntfNetHookUpdate(int Family, const QNENV_NFQ_INTF *Entry, BOOL Install)
{
    if (Entry == nullptr || Entry->Root == nullptr)
        return -1;
    return QNEnv_IptablesIntfRulesUpdate(Family, Entry->Intf.Name, Entry->Root->QueueBase, Entry->IntfId, Install,
                                         Entry->Root->Split != nullptr ? TRUE : FALSE);
}

int QN_ClearIpRule(void)
{
    // Only a rule that is there is deleted: its absence is no failure.
    int st = 0;
    for (const char *family : {"-4", "-6"}) {
        std::string out;
        QN_RUN_CMD_OPTS quiet = {0, FALSE, TRUE};
        QN_RUN_CMD_RESULT res;
        if (QN_RunCmdVec({"ip", family, "rule", "show", "fwmark", "0x3e7"}, &quiet, &res) != 0 || res.Output.empty())
            continue;
        st = Run({"ip", family, "rule", "del", "fwmark", "0x3e7"});
    }
    return st;
}
