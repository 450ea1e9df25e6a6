#include "cpe-agent/src/modules/diagnosis/agent_diagnose_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_files.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_sysres.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr uint32_t kHostCmdTimeoutMs = 60000;

std::atomic<const char *> s_SysClassNetDir{nullptr};
std::atomic<const char *> s_HealthScript{nullptr};

const char *SysClassNet(void)
{
    const char *d = s_SysClassNetDir.load();
    return d != nullptr ? d : "/sys/class/net";
}

bool Join(std::string *Out, const char *Root, const std::string &Name)
{
    *Out = std::string(Root) + "/" + Name;
    return Out->size() < QN_DIAGNOSE_PATH_LEN;
}

// What a command prints (standard error too when Merge), whatever its exit status: what a
// redirection of its output into the file would have left.
std::string Output(const std::vector<std::string> &Argv, bool Merge)
{
    QN_RUN_CMD_OPTS opts = {};
    opts.TimeoutMs = kHostCmdTimeoutMs;
    opts.MergeStderr = Merge ? TRUE : FALSE;
    QN_RUN_CMD_RESULT res;
    QN_RunCmdVec(Argv, &opts, &res);
    if (res.SpawnErr != 0 && Merge)
        return Argv[0] + ": " + strerror(res.SpawnErr) + "\n";
    return res.Output;
}

// The file RootPath/Name with Text, created even when Text is empty.
void WriteAlways(const char *RootPath, const std::string &Name, const std::string &Text, const char *Overflow)
{
    std::string path;
    if (!Join(&path, RootPath, Name)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s", Overflow);
        return;
    }
    unlink(path.c_str());
    int ret = QN_DiagWriteFile(path.c_str(), Text);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write content to dst path %s failed\n", path.c_str());
}

std::vector<std::string> Entries(const char *Dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(Dir);
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// Starts the health-check script detached (its own session, reparented at once), so it runs on
// in the background without leaving a child for this process to reap.
void StartDetached(const std::vector<std::string> &Argv)
{
    std::vector<char *> argv;
    for (const std::string &a : Argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=" QN_RUN_CMD_SEARCH_PATH;
    char lang[] = "LC_ALL=C";
    char *envp[] = {path, lang, nullptr};
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0)
        return;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", QN_RunCmdLine(Argv).c_str());
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (fork() == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execve(argv[0], argv.data(), envp);
            _exit(127);
        }
        _exit(0);
    }
    close(devnull);
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Cmd %s failed\n", Argv[0].c_str());
    }
}

} // namespace

void QN_DiagnoseSetSysClassNetDir(const char *Dir)
{
    s_SysClassNetDir.store(Dir);
}

void QN_DiagnoseSetHealthCheckScript(const char *Path)
{
    s_HealthScript.store(Path);
}

void _QN_CreateDiagHealthCheck(const char *RootPath)
{
    static const char *const kNames[] = {"br_state", "ip_conflict", "time"};
    const char *script = s_HealthScript.load() != nullptr ? s_HealthScript.load() : QN_HEALTH_CHECK_SCRIPT_PATH;
    for (const char *name : kNames) {
        std::string path;
        if (!Join(&path, RootPath, name)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "health check path is overflow\n");
            continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "FOpen file(%s) failed(error: %d:%s).\n", path.c_str(), errno,
                         strerror(errno));
        else
            close(fd);
        // The agent is root already; the script runs only where the host has it.
        if (access(script, X_OK) == 0)
            StartDetached({script, name, path});
    }
}

void _QN_CreateDiagHardwareInfo(const char *RootPath)
{
    static const struct {
        const char *File;
        std::vector<std::string> Cmd; // empty: the file of Source is read
        const char *Source;
    } kRows[] = {
        {"device_tree_model", {}, "/proc/device-tree/model"},
        {"cpu_info", {}, "/proc/cpuinfo"},
        {"lscpu", {"lscpu"}, nullptr},
        {"baseboard-product-name", {"dmidecode", "-s", "baseboard-product-name"}, nullptr},
        {"baseboard-version", {"dmidecode", "-s", "baseboard-version"}, nullptr},
        {"processor", {"dmidecode", "--type", "processor"}, nullptr},
        {"memory", {"dmidecode", "--type", "memory"}, nullptr},
        {"fdisk_l", {"fdisk", "-l"}, nullptr},
        {"df", {"df"}, nullptr},
    };
    for (const auto &row : kRows) {
        const std::string text = row.Cmd.empty() ? QN_DiagFileText(row.Source) : Output(row.Cmd, false);
        WriteAlways(RootPath, row.File, text, "Hardware info path is overflow\n");
    }
}

void _QN_CreateDiagNetstatInfo(const char *RootPath)
{
    WriteAlways(RootPath, "netstat_info", Output({"netstat", "-anop"}, false),
                "netstat info non_universal  path error\n");
    WriteAlways(RootPath, "ss_info", Output({"ss", "-anp"}, false), "ss info non_universal  path error\n");
    WriteAlways(RootPath, "ip_s_xfrm_state", Output({"ip", "-s", "xfrm", "state"}, false),
                "ip_s_xfrm_state info non_universal  path error\n");
    WriteAlways(RootPath, "ip_s_xfrm_policy", Output({"ip", "-s", "xfrm", "policy"}, false),
                "ip_s_xfrm_policy info non_universal  path error\n");
    for (const char *src : {"/proc/net/xfrm_stat", "/proc/net/snmp"}) {
        int ret = _QN_CreateDiagCollectFiles(src, RootPath);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Description Failed copy files from %s to %s,ret=%d\n", src, RootPath, ret);
    }
    int ret = _QN_CreateDiagCollectByPath("/proc/net/stat", RootPath);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Description Failed copy files from %s to %s,ret=%d\n", "/proc/net/stat",
                     RootPath, ret);
}

void _QN_CreateDiagConsoleInfo(const char *RootPath)
{
    WriteAlways(RootPath, "dev_ttyS0", Output({"stty", "-F", "/dev/ttyS0", "-a"}, true),
                "console INFO non_universal  path error\n");
    WriteAlways(RootPath, "serial_getty", Output({"systemctl", "status", "serial-getty@ttyS0"}, true),
                "console INFO non_universal  path error\n");
    WriteAlways(RootPath, "proc_tty_drivers", QN_DiagFileText("/proc/tty/drivers"), "console INFO path error\n");
    WriteAlways(RootPath, "proc_tty_drivers_serial", QN_DiagFileText("/proc/tty/driver/serial"),
                "console INFO path error\n");
}

QN_ERR_T _QN_CreateInterfaceInfoFromSysClass(const char *RootPath)
{
    if (RootPath == nullptr)
        return -EINVAL;
    std::string out;
    if (!Join(&out, RootPath, "sys_class_net")) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "filename %s is overflow\n", "sys_class_net");
        return -EOVERFLOW;
    }
    DIR *d = opendir(SysClassNet());
    if (d == nullptr)
        return 0;
    closedir(d);
    std::string text;
    for (const std::string &name : Entries(SysClassNet())) {
        const std::string flags = std::string(SysClassNet()) + "/" + name + "/flags";
        if (flags.size() >= QN_DIAGNOSE_PATH_LEN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "filename %s is overflow\n", flags.c_str());
            continue;
        }
        const std::string content = QN_DiagFileText(flags.c_str());
        if (content.empty())
            continue;
        text += "interface " + name + ":\n" + "flags:" + content + "\n\n";
    }
    if (!text.empty())
        WriteAlways(RootPath, "sys_class_net", text, "filename sys_class_net is overflow\n");
    return 0;
}

QN_ERR_T _QN_RunSomeNicCmd(const char *RootPath, const char *NicInfoFileName,
                           const std::vector<std::string> &NicInfoCmd, int NicInfoCmdType)
{
    std::string path;
    if (!Join(&path, RootPath, NicInfoFileName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "NIC info path is overflow\n");
        return -EINVAL;
    }
    if (NicInfoCmdType >= 7 && NicInfoCmdType <= 10) {
        if (_QN_CreateDiagNICInterfacsStatInfo(path.c_str(), NicInfoCmdType - 7) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Description Failed to obtain interface statistics \n");
        return 0;
    }
    if (QN_DiagWriteNamed(RootPath, NicInfoFileName, QN_DiagCmdOutput(NicInfoCmd)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write content to dst path %s failed\n", path.c_str());
    return 0;
}

void _QN_CreateDiagNICInfo(const char *RootPath)
{
    std::vector<std::string> ifs;
    std::vector<std::string> bridges;
    for (const std::string &name : Entries(SysClassNet())) {
        if (name != "lo")
            ifs.push_back(name);
        struct stat st;
        if (stat((std::string(SysClassNet()) + "/" + name + "/bridge").c_str(), &st) == 0)
            bridges.push_back(name);
    }
    std::sort(ifs.begin(), ifs.end());
    std::string ethtool;
    for (const std::string &i : ifs) {
        ethtool += "Interface " + i + ":\n";
        ethtool += Output({"ethtool", i}, false) + "\n";
        ethtool += Output({"ethtool", "-i", i}, false) + "\n";
        ethtool += Output({"ethtool", "-g", i}, false) + "\n";
        ethtool += Output({"ethtool", "-k", i}, false) + "\n\n\n";
    }
    WriteAlways(RootPath, "ethtool", ethtool, "NIC information path is overflow to file_ethtool\n");
    if (!bridges.empty()) {
        std::string stp, macs;
        for (const std::string &b : bridges) {
            stp += Output({"brctl", "showstp", b}, false) + "\n";
            macs += b + "\n" + Output({"brctl", "showmacs", b}, false) + "\n";
        }
        WriteAlways(RootPath, "brcshowstp", stp, "NIC information path is overflow to file_brcshowstp\n");
        WriteAlways(RootPath, "brcshowmacs", macs, "NIC information path is overflow to file_brcshowmacs\n");
    }
    if (_QN_CreateInterfaceInfoFromSysClass(RootPath) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Collect net class info failed\n");
    static const struct {
        const char *File;
        std::vector<std::string> Cmd;
    } kItems[] = {
        {"ifconfig", {"ifconfig"}},
        {"ip_addr_show", {"ip", "addr", "show"}},
        {"tc-s_qdisc", {"tc", "-s", "qdisc"}},
        {"brcshow", {"brctl", "show"}},
        {"arp-n", {"cat", "/proc/net/arp"}},
        {"bridge_vlan", {"bridge", "vlan"}},
        {"bridge_fdb", {"bridge", "fdb"}},
        {"ethtool_S", {}},
        {"ethtool_show-ntuple", {}},
        {"ethtool_show-rxfh-indir", {}},
        {"ethtool_show-channels", {}},
    };
    for (int i = 0; i < 11; i++) {
        if (_QN_RunSomeNicCmd(RootPath, kItems[i].File, kItems[i].Cmd, i) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Run some NIC commands  failed\n");
    }
}

void _QN_CreateDiagSshConfig(const char *RootPath)
{
    static const struct {
        const char *SrcPath;
        const char *TargetName;
    } kFiles[] = {
        {"/etc/ssh/sshd_config", "sshd_config"},
        {"/etc/pam.d/password-auth", "password-auth"},
        {"/etc/pam.d/sshd", "pam_sshd"},
        {"/etc/pam.d/common-auth", "common-auth"},
        {"/etc/pam.d/login", "login"},
        {"/etc/pam.d/login-common-auth", "login-common-auth"},
        {"/etc/orvex/cpeauth/cpeauth-status", "cpeauth-status"},
        {"/etc/logrotate.d/secureshell", "secureshell"},
    };
    for (const auto &f : kFiles) {
        std::string dst;
        if (!Join(&dst, RootPath, f.TargetName)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s file path is overflow\n", f.TargetName);
            return;
        }
        if (access(f.SrcPath, F_OK) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "File %s not exist\n", f.SrcPath);
            continue;
        }
        unlink(dst.c_str());
        if (QN_DiagCopyFile(f.SrcPath, dst.c_str()) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy %s failed\n", f.SrcPath);
    }
}

std::vector<std::string> QN_DiagRouteTableNames(const std::vector<uint8_t> &WanIds)
{
    std::vector<std::string> names = {"local", "main", "231", "default"};
    for (uint8_t id : WanIds)
        names.push_back(std::to_string(100U + id));
    return names;
}

void _QN_CreateDiagRouteTable(const char *RootPath)
{
    WriteAlways(RootPath, "ip_rule", Output({"ip", "rule", "show"}, false), "ip rule path is overflow\n");
    std::vector<uint8_t> wans;
    if (QN_LIST_HEAD *head = QN_RtcNetioWanGetAll(nullptr)) {
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, head)
        {
            wans.push_back(reinterpret_cast<QN_RTCWanListNode *>(pos)->WanConf.CommConf.WanId);
        }
        QN_RtcNetioNodeListRelease(head);
    }
    for (const std::string &table : QN_DiagRouteTableNames(wans))
        WriteAlways(RootPath, "route_table_" + table, Output({"ip", "route", "show", "table", table}, false),
                    "route table path is overflow\n");
}

void _QN_CreateSysAndServiceVersionInfo(const char *RootPath)
{
    static const struct {
        const char *Line; // the command as the file names it
        std::vector<std::string> Cmd;
        bool Merge;
    } kCmds[] = {
        {"uname -a", {"uname", "-a"}, false},
        {"cat /proc/version", {"cat", "/proc/version"}, false},
        {"ssh -V 2>&1", {"ssh", "-V"}, true},
        {"httpd -v 2>&1", {"httpd", "-v"}, true},
        {"lighttpd -v 2>&1", {"lighttpd", "-v"}, true},
        {"zebra -v 2>&1", {"zebra", "-v"}, true},
        {"ospfd -v 2>&1", {"ospfd", "-v"}, true},
        {"bgpd -v 2>&1", {"bgpd", "-v"}, true},
        {"keepalived -v 2>&1", {"keepalived", "-v"}, true},
        {"dnsmasq -v 2>&1", {"dnsmasq", "-v"}, true},
    };
    std::string text;
    for (const auto &c : kCmds) {
        QN_RUN_CMD_OPTS opts = {};
        opts.TimeoutMs = kHostCmdTimeoutMs;
        opts.MergeStderr = c.Merge ? TRUE : FALSE;
        QN_RUN_CMD_RESULT res;
        // A missing or failing program adds no block.
        if (QN_RunCmdVec(c.Cmd, &opts, &res) == 0 && !res.Output.empty())
            text += std::string(c.Line) + "\n" + res.Output + "\n-----------------\n";
    }
    WriteAlways(RootPath, "sys_service_versions", text, "Path buffer overflowed\n");
}
