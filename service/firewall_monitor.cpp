#include "service/firewall_monitor.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "service/tun_device.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/run_cmd.h"
#include "service/vpn_service.h"

namespace {

// Touched by the timer thread only; atomic so that a reset from another thread is safe too.
std::atomic<int> s_UfwEnable{0};
std::atomic<int> s_FirewallDEnable{0};
std::atomic<int> s_IptablesParseState{0};
// The handle of the accept rule this process added to firewalld's input chain; 0 when none.
std::atomic<uint64_t> s_FirewalldRuleHandle{0};

constexpr uint32_t kCommandTimeoutMs = 5000;
// Lines are read as a line reader of 1023 characters would: longer ones come in pieces.
constexpr size_t kLineMax = 1023;

const char *const kNoticeEnabled = "firewall enabled";
const char *const kNoticeDisabled = "firewall disabled";
const char *const kNoticeRuleNotFound = "rule not found";

bool ProgramInstalled(const std::string &Name)
{
    if (Name.find('/') != std::string::npos)
        return access(Name.c_str(), X_OK) == 0;
    std::string dirs = QN_RUN_CMD_SEARCH_PATH;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/" + Name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

int RunQuiet(const std::vector<std::string> &Argv, std::string *Output)
{
    if (Argv.empty() || !ProgramInstalled(Argv[0]))
        return -1;
    QN_RUN_CMD_OPTS opts = {kCommandTimeoutMs, FALSE, TRUE};
    QN_RUN_CMD_RESULT res;
    int st = QN_RunCmdVec(Argv, &opts, &res);
    if (Output != nullptr)
        *Output = std::move(res.Output);
    return st;
}

// Whether a listing line has the TUN interface's name as one of its words ("tun5" is not "tun55").
bool NamesTun(const char *Line)
{
    const char *name = QN_TunName();
    size_t len = strlen(name);
    for (const char *p = strstr(Line, name); p != nullptr; p = strstr(p + 1, name)) {
        bool startOk = p == Line || isspace(static_cast<unsigned char>(p[-1]));
        bool endOk = p[len] == '\0' || isspace(static_cast<unsigned char>(p[len]));
        if (startOk && endOk)
            return true;
    }
    return false;
}

int Notify(const char *Text)
{
    return QN_LinuxVpnServiceConfig(Text, strlen(Text));
}

} // namespace

int _QN_ParseUFWOutput(const char *Line, int *ResultFlag)
{
    if (Line == nullptr)
        return 2;
    if (strstr(Line, "Status: active") != nullptr) {
        if (s_UfwEnable.load() == 0) {
            s_UfwEnable.store(1);
            *ResultFlag = 1;
        }
    } else if (strstr(Line, "Status: inactive") != nullptr && s_UfwEnable.load() == 1) {
        s_UfwEnable.store(0);
        *ResultFlag = 1;
    }
    return 1;
}

bool _QN_NftHasTunAccept(const std::string &Listing)
{
    const std::string pattern = std::string("iifname ?") + QN_TunName() + "? accept";
    const char *kPattern = pattern.c_str();
    const size_t plen = pattern.size();
    for (const std::string &line : QN_RunCmdSplitLines(Listing)) {
        if (line.size() < plen)
            continue;
        for (size_t i = 0; i + plen <= line.size(); i++) {
            size_t k = 0;
            while (k < plen && (kPattern[k] == '?' || kPattern[k] == line[i + k]))
                k++;
            if (k == plen)
                return true;
        }
    }
    return false;
}

uint64_t _QN_NftRuleHandle(const std::string &Line)
{
    static const char kHandle[] = "# handle ";
    size_t at = Line.rfind(kHandle);
    if (at == std::string::npos)
        return 0;
    const char *p = Line.c_str() + at + sizeof(kHandle) - 1;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno != 0 || (*end != '\0' && !isspace(static_cast<unsigned char>(*end))))
        return 0;
    return v;
}

int _QN_FirewalldRuleEnsure(void)
{
    std::string listing;
    int st = RunQuiet({"nft", "list", "chain", "inet", "firewalld", "filter_INPUT"}, &listing);
    if (st == 0 && _QN_NftHasTunAccept(listing))
        return 0;
    QN_FileLog("<Info>nft insert rule inet firewalld filter_INPUT iifname %s accept\n", QN_TunName());
    // Echoed with its handle, so that the stop removes this rule and no other.
    std::string echo;
    st = RunQuiet({"nft", "--echo", "--handle", "insert", "rule", "inet", "firewalld", "filter_INPUT", "iifname",
                   QN_TunName(), "accept"},
                  &echo);
    if (st == 0) {
        for (const std::string &line : QN_RunCmdSplitLines(echo)) {
            uint64_t handle = _QN_NftHasTunAccept(line) ? _QN_NftRuleHandle(line) : 0;
            if (handle != 0)
                s_FirewalldRuleHandle.store(handle);
        }
    }
    return st;
}

int QN_FirewallMonitorUndo(void)
{
    const uint64_t handle = s_FirewalldRuleHandle.exchange(0);
    if (handle == 0)
        return 0;
    // Only while the chain still holds that rule as added: a reloaded firewalld may have given
    // the number to a rule of its own.
    std::string listing;
    int st = RunQuiet({"nft", "--handle", "list", "chain", "inet", "firewalld", "filter_INPUT"}, &listing);
    if (st != 0)
        return 0;
    for (const std::string &line : QN_RunCmdSplitLines(listing)) {
        if (!_QN_NftHasTunAccept(line) || _QN_NftRuleHandle(line) != handle)
            continue;
        QN_FileLog("<Info>nft delete rule inet firewalld filter_INPUT handle %llu\n",
                   static_cast<unsigned long long>(handle));
        return RunQuiet(
            {"nft", "delete", "rule", "inet", "firewalld", "filter_INPUT", "handle", std::to_string(handle)}, nullptr);
    }
    return 0;
}

int _QN_ParseFirewalldOutput(const char *Line, int *ResultFlag)
{
    if (Line == nullptr)
        return -ENOENT;
    if (strstr(Line, "running") != nullptr && s_FirewallDEnable.load() == 0) {
        s_FirewallDEnable.store(1);
        *ResultFlag = 1;
        _QN_FirewalldRuleEnsure();
        return 1;
    }
    if (strstr(Line, "dead") != nullptr && s_FirewallDEnable.load() == 1) {
        s_FirewallDEnable.store(0);
        *ResultFlag = 1;
        return 1;
    }
    return 0;
}

int _QN_ParseIptablesOutput(const char *Line, int *ResultFlag)
{
    if (Line == nullptr)
        return -ENOENT;
    switch (s_IptablesParseState.load()) {
    case 0:
        if (strstr(Line, "Chain INPUT") != nullptr)
            s_IptablesParseState.store(1);
        return 0;
    case 1:
        if (NamesTun(Line))
            return 1;
        s_IptablesParseState.store(2);
        return 0;
    default:
        if (strcmp(Line, "\n") == 0) {
            *ResultFlag = 1;
            return 2;
        }
        return NamesTun(Line) ? 1 : 0;
    }
}

int _QN_ExecCommandAndParse(const std::vector<std::string> &Argv, QN_FW_LINE_PARSER Parser, int *ResultFlag)
{
    if (Argv.empty() || Parser == nullptr || ResultFlag == nullptr)
        return -EINVAL;
    s_IptablesParseState.store(0);
    // A front end that is not installed shows nothing, as an empty output would.
    if (!ProgramInstalled(Argv[0]))
        return 0;
    QN_RUN_CMD_OPTS opts = {kCommandTimeoutMs, FALSE, TRUE};
    QN_RUN_CMD_RESULT res;
    QN_RunCmdVec(Argv, &opts, &res);
    if (res.SpawnErr != 0) {
        std::string line = QN_RunCmdLine(Argv);
        QN_FileLog("<Error>Execute command\"%s\" failed(%d): %s\n", line.c_str(), -res.SpawnErr,
                   strerror(res.SpawnErr));
        return -res.SpawnErr;
    }
    const std::string &out = res.Output;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (end - pos > kLineMax)
            end = pos + kLineMax;
        std::string line = out.substr(pos, end - pos);
        pos = end;
        if (Parser(line.c_str(), ResultFlag) != 0) {
            s_IptablesParseState.store(0);
            break;
        }
    }
    return 0;
}

int _QN_NotifyClient(void)
{
    bool on = s_UfwEnable.load() == 1 || s_FirewallDEnable.load() == 1;
    return Notify(on ? kNoticeEnabled : kNoticeDisabled);
}

int QN_FirewallMonitorFunc(void *Data)
{
    (void)Data;
    int status = 0;
    int flag = 0;
    int ret = _QN_ExecCommandAndParse({"ufw", "status"}, _QN_ParseUFWOutput, &flag);
    if (ret < 0)
        QN_FileLog("<Error>_QN_ExecCommandAndParse failed(%d): %s\n", ret, strerror(-ret));
    ret = _QN_ExecCommandAndParse({"systemctl", "status", "firewalld.service"}, _QN_ParseFirewalldOutput, &flag);
    if (ret < 0)
        QN_FileLog("<Error>_QN_ExecCommandAndParse failed(%d): %s\n", ret, strerror(-ret));
    if (flag != 0)
        _QN_NotifyClient();
    if (s_FirewallDEnable.load() == 1)
        status = _QN_FirewalldRuleEnsure();

    // The datapath puts the accept rule into both families' INPUT chains; a host that drops
    // what it did not allow loses the handed-back IPv6 packets as well without it. A family
    // whose tool is missing or does not work lists nothing and is left alone.
    bool missing = false;
    for (const char *cmd : {"iptables", "ip6tables"}) {
        flag = 0;
        ret = _QN_ExecCommandAndParse({cmd, "-nvL"}, _QN_ParseIptablesOutput, &flag);
        if (ret < 0)
            QN_FileLog("<Error>_QN_ExecCommandAndParse failed(%d): %s\n", ret, strerror(-ret));
        if (flag == 0)
            continue;
        if (!missing) {
            QN_FileLog("<Error>bypass rule has been deleted. notify linux client\n");
            Notify(kNoticeRuleNotFound);
            missing = true;
        }
        status = QN_RunArgv({cmd, "-I", "INPUT", "-i", QN_TunName(), "-j", "ACCEPT"});
    }
    return status;
}

void QN_FirewallMonitorReset(void)
{
    s_FirewalldRuleHandle.store(0);
    s_UfwEnable.store(0);
    s_FirewallDEnable.store(0);
    s_IptablesParseState.store(0);
}

int QN_FirewallMonitorUfwEnabled(void)
{
    return s_UfwEnable.load();
}

int QN_FirewallMonitorFirewalldEnabled(void)
{
    return s_FirewallDEnable.load();
}
