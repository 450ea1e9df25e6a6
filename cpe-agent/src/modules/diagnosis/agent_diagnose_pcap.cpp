#include "cpe-agent/src/modules/diagnosis/agent_diagnose_pcap.h"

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
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

// One capture task. The list and each task's stop flag are guarded by s_ListMutex; a task stays
// alive while the list or its thread holds it, so a stop never touches a freed task.
struct PktCapTask {
    std::string PktCapId;
    std::vector<pid_t> Pids;
    bool Stop = false;
    std::condition_variable Wake;
};

std::mutex s_ListMutex;
std::list<std::shared_ptr<PktCapTask>> s_DiagPktCapList;
// Ids whose task thread runs, from the start request until its folder is gone: the id names the
// folder, so a second task of the same id would delete the first one's captures (guarded by
// s_ListMutex).
std::set<std::string> s_BusyIds;

// Takes the id for a new task: false when a task of that id still runs.
bool ClaimId(const std::string &Id)
{
    std::lock_guard<std::mutex> g(s_ListMutex);
    return s_BusyIds.insert(Id).second;
}

void ReleaseId(const std::string &Id)
{
    std::lock_guard<std::mutex> g(s_ListMutex);
    s_BusyIds.erase(Id);
}
std::atomic<const char *> s_TcpdumpPath{nullptr};

const char *TcpdumpPath(void)
{
    const char *p = s_TcpdumpPath.load();
    if (p != nullptr)
        return p;
    return access("/usr/sbin/tcpdump", X_OK) == 0 ? "/usr/sbin/tcpdump" : "/usr/bin/tcpdump";
}

std::string Ip4Text(uint32_t Ip)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", (Ip >> 24) & 0xffU, (Ip >> 16) & 0xffU, (Ip >> 8) & 0xffU, Ip & 0xffU);
    return buf;
}

void ReleaseConf(QN_DIAGNOSE_CONF *DiagConf)
{
    if (DiagConf == nullptr)
        return;
    QN_AgentDiagnoseConfRelease(DiagConf);
    QN_AgentMemFree(DiagConf);
}

// Stops the processes of every task with this id (an earlier capture into the same folder).
void StopTasksOfId(const std::string &Id)
{
    std::lock_guard<std::mutex> g(s_ListMutex);
    for (const auto &t : s_DiagPktCapList) {
        if (t->PktCapId == Id)
            for (pid_t pid : t->Pids)
                kill(pid, SIGTERM);
    }
}

} // namespace

void QN_DiagnoseSetTcpdumpPath(const char *Path)
{
    s_TcpdumpPath.store(Path);
}

size_t QN_DiagPktCapTaskCount(void)
{
    std::lock_guard<std::mutex> g(s_ListMutex);
    return s_DiagPktCapList.size();
}

int _QN_CreateTcpDumpCmdHostCondition(const QN_INTF_PKT_CAP_CONDITION *C, std::string *Out, size_t AvailableLen,
                                      BOOL IsSrcHost)
{
    const char *side = IsSrcHost ? "src" : "dst";
    const QN_INTF_PKT_CAP_CONDITION_HOST &h = IsSrcHost ? C->SrcHost : C->DstHost;
    const uint32_t portNum = std::min<uint32_t>(IsSrcHost ? C->SrcPortNum : C->DstPortNum, QN_DIAGNOSE_PCAP_LIST_MAX);
    const uint16_t *ports = IsSrcHost ? C->SrcPort : C->DstPort;
    const uint32_t rangeNum =
        std::min<uint32_t>(IsSrcHost ? C->SrcPortRangeNum : C->DstPortRangeNum, QN_DIAGNOSE_PCAP_LIST_MAX);
    const QN_AGENT_PORT_RANGE *ranges = IsSrcHost ? C->SrcPortRange : C->DstPortRange;
    const uint32_t ipNum = std::min<uint32_t>(h.IpNum, QN_DIAGNOSE_PCAP_LIST_MAX);
    const uint32_t netNum = std::min<uint32_t>(h.NetNum, QN_DIAGNOSE_PCAP_LIST_MAX);
    const uint32_t domainNum = std::min<uint32_t>(h.DomainNum, QN_DIAGNOSE_PCAP_LIST_MAX);
    const bool hasHosts = ipNum != 0 || netNum != 0 || domainNum != 0;
    const bool hasPorts = portNum != 0 || rangeNum != 0;
    std::string t;
    if (hasHosts && hasPorts)
        t += "(";
    if (hasHosts) {
        t += "(";
        bool written = false;
        for (uint32_t i = 0; i < ipNum; i++) {
            t += std::string(i ? " or " : "") + side + " host " + Ip4Text(h.Ip[i]);
            written = true;
        }
        if (netNum != 0 && written)
            t += " or ";
        for (uint32_t i = 0; i < netNum; i++) {
            t += std::string(i ? " or " : "") + side + " net " + Ip4Text(h.Net[i].Ip) + "/" +
                 std::to_string(h.Net[i].Mask);
            written = true;
        }
        if (domainNum != 0 && written)
            t += " or ";
        for (uint32_t i = 0; i < domainNum; i++) {
            t += std::string(side) + " host " + std::string(h.Domain[i], strnlen(h.Domain[i], sizeof(h.Domain[i])));
            t += i + 1 < domainNum ? " or " : " ";
        }
        t += ") ";
    }
    if (hasPorts) {
        if (hasHosts)
            t += "and ";
        t += "(";
        for (uint32_t i = 0; i < portNum; i++)
            t += std::string(i ? " or " : "") + side + " port " + std::to_string(ports[i]);
        if (rangeNum != 0 && portNum != 0)
            t += " or ";
        for (uint32_t i = 0; i < rangeNum; i++)
            t += std::string(i ? " or " : "") + side + " portrange " + std::to_string(ranges[i].LowerPort) + "-" +
                 std::to_string(ranges[i].UpperPort);
        t += ") ";
    }
    if (hasHosts && hasPorts)
        t += ") ";
    if (t.size() >= AvailableLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tcpdump cmd of single host condition is overflow\n");
        return -EOVERFLOW;
    }
    *Out = t;
    return 0;
}

int _QN_CreateTcpDumpCmdCondition(const QN_INTF_PKT_CAP_CONDITION *C, std::string *Cmd, size_t AvailableLen)
{
    std::string t;
    const uint32_t protoNum = std::min<uint32_t>(C->ProtocolNum, QN_DIAGNOSE_PCAP_LIST_MAX);
    for (uint32_t i = 0; i < protoNum; i++) {
        t += i == 0 ? "(" : "";
        t += std::string(C->Protocol[i], strnlen(C->Protocol[i], sizeof(C->Protocol[i])));
        t += i + 1 < protoNum ? " or " : " ) ";
    }
    std::string src, dst;
    if (_QN_CreateTcpDumpCmdHostCondition(C, &src, QN_PCAP_CMD_LEN, TRUE) != 0 ||
        _QN_CreateTcpDumpCmdHostCondition(C, &dst, QN_PCAP_CMD_LEN, FALSE) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tcpdump cmd is overflow\n");
        return -EOVERFLOW;
    }
    if (!src.empty() || !dst.empty()) {
        if (protoNum != 0)
            t += "and ";
        if (!src.empty() && !dst.empty())
            t += "(" + src + (C->SrcDstLogicRelationship == QN_DIAGNOSE_INTF_PCAP_LOGIC_AND ? "and " : "or ") + dst +
                 ") ";
        else
            t += src.empty() ? dst : src;
    }
    if (Cmd->size() + t.size() >= AvailableLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tcpdump cmd is overflow\n");
        return -EOVERFLOW;
    }
    *Cmd += t;
    return 0;
}

BOOL _QN_CheckTcpdumpIntfItem(const char *IfName)
{
    if (IfName == nullptr || IfName[0] == '\0')
        return FALSE;
    QN_RUN_CMD_OPTS opts = {};
    opts.TimeoutMs = 10000;
    opts.Quiet = TRUE;
    QN_RUN_CMD_RESULT res;
    QN_RunCmdVec({TcpdumpPath(), "-D"}, &opts, &res);
    // Lines read "<n>.<name> [flags]" or "<n>.<name> (description) [flags]".
    for (const std::string &line : QN_RunCmdSplitLines(res.Output)) {
        size_t dot = line.find('.');
        if (dot == std::string::npos)
            continue;
        size_t end = line.find(' ', dot + 1);
        if (line.compare(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1, IfName) == 0)
            return TRUE;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ifname %s can't be pcap\n", IfName);
    return FALSE;
}

int _QN_BuildTcpdumpArgv(const QN_DIAGNOSE_INTF_PCAP_CONF *PcapConf, const QN_INTF_PKT_CAP_CONDITION *Condition,
                         const char *IfName, const char *Folder, std::vector<std::string> *Argv)
{
    std::string filter;
    if (Condition != nullptr) {
        int ret = _QN_CreateTcpDumpCmdCondition(Condition, &filter, QN_PCAP_CMD_LEN);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create tcpdump cmd condition part failed\n");
            return ret;
        }
    }
    // -C counts millions of bytes already; -Z root keeps tcpdump able to write into the
    // capture folder, which only root may enter.
    std::vector<std::string> argv = {TcpdumpPath(),
                                     "-Z",
                                     "root",
                                     "-i",
                                     IfName,
                                     "-C",
                                     std::to_string(PcapConf->PcapFileSize),
                                     "-W",
                                     std::to_string(PcapConf->PcapFileCount)};
    if (PcapConf->SnapLen != 0) {
        argv.push_back("-s");
        argv.push_back(std::to_string(PcapConf->SnapLen));
    }
    argv.push_back("-w");
    argv.push_back(std::string(Folder) + "/" + IfName + ".pcap");
    if (!filter.empty())
        argv.push_back(filter);
    if (QN_RunCmdLine(argv).size() >= QN_PCAP_CMD_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tcpdump cmd is overflow\n");
        return -EOVERFLOW;
    }
    *Argv = argv;
    return 0;
}

int _QN_ExecIntfPcapCmdAndGetPid(const std::vector<std::string> &Argv, pid_t *Pid)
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
        return -errno;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", QN_RunCmdLine(Argv).c_str());
    pid_t pid = fork();
    if (pid < 0) {
        int err = -errno;
        close(devnull);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cmd %s exec failed\n", Argv[0].c_str());
        return err;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setpgid(0, 0);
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
    close(devnull);
    // A process that ends at once (a filter or option tcpdump refuses) captures nothing.
    for (int i = 0; i < 20; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get pid failed\n");
            return -EINVAL;
        }
        usleep(25 * 1000);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Pid = %d\n", static_cast<int>(pid));
    *Pid = pid;
    return 0;
}

void _QN_KillTcpdumpProcess(const pid_t *Pid, uint32_t ProcessNum)
{
    for (uint32_t i = 0; i < ProcessNum; i++) {
        const pid_t pid = Pid[i];
        if (pid <= 0)
            continue;
        if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Kill pid %u failed\n", static_cast<unsigned>(pid));
            continue;
        }
        // tcpdump flushes its file on SIGTERM; one that hangs is killed after 5 s.
        int status;
        bool reaped = false;
        for (int t = 0; t < 200 && !reaped; t++) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            reaped = r == pid || (r < 0 && errno == ECHILD);
            if (!reaped)
                usleep(25 * 1000);
        }
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Kill pid %u success\n", static_cast<unsigned>(pid));
    }
}

namespace {

// Starts the processes, waits until the time-out or a stop, stops the processes.
int _QN_RunIntfPktCap(const QN_DIAGNOSE_INTF_PCAP_CONF *PcapConf, const char *DiagPathRoot)
{
    auto task = std::make_shared<PktCapTask>();
    task->PktCapId = PcapConf->PCapId;
    int ret = 0;
    const uint32_t intfNum = PcapConf->IntfNum;
    if (intfNum == 0 || (intfNum == 1 && PcapConf->PcapCondition[0].IfName[0] == '\0')) {
        if (!_QN_CheckTcpdumpIntfItem("any")) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s can't be pcap\n", "any");
            ret = -ENOENT;
        } else {
            std::vector<std::string> argv;
            ret = _QN_BuildTcpdumpArgv(PcapConf, intfNum != 0 ? &PcapConf->PcapCondition[0] : nullptr, "any",
                                       DiagPathRoot, &argv);
            pid_t pid = 0;
            if (ret == 0 && (ret = _QN_ExecIntfPcapCmdAndGetPid(argv, &pid)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Tcpdump for any and get pid failed(%d:%s)\n", ret, strerror(-ret));
            if (ret == 0)
                task->Pids.push_back(pid);
        }
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run pcap cmd for any failed(%d:%s)\n", ret, strerror(-ret));
    } else if (intfNum > QN_DIAGNOSE_PCAP_INTF_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Interface number is overflow\n");
        ret = -EOVERFLOW;
    } else {
        for (uint32_t i = 0; i < intfNum && ret == 0; i++) {
            const QN_INTF_PKT_CAP_CONDITION *c = &PcapConf->PcapCondition[i];
            const std::string ifName(c->IfName, strnlen(c->IfName, sizeof(c->IfName)));
            if (!_QN_CheckTcpdumpIntfItem(ifName.c_str())) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s can't be pcap\n", ifName.c_str());
                continue;
            }
            std::vector<std::string> argv;
            ret = _QN_BuildTcpdumpArgv(PcapConf, c, ifName.c_str(), DiagPathRoot, &argv);
            pid_t pid = 0;
            if (ret == 0 && (ret = _QN_ExecIntfPcapCmdAndGetPid(argv, &pid)) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Tcpdump for %s and get pid failed(%d:%s)\n", ifName.c_str(), ret,
                             strerror(-ret));
            if (ret == 0)
                task->Pids.push_back(pid);
        }
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run pcap cmd for phy interface failed(%d:%s)\n", ret, strerror(-ret));
    }
    if (ret == 0) {
        std::unique_lock<std::mutex> g(s_ListMutex);
        s_DiagPktCapList.push_back(task);
        // The agent's exit may come before the task is listed: its stop flag is set before the
        // listed tasks are woken under this mutex, so a task listed later does not wait.
        task->Wake.wait_for(g, std::chrono::seconds(PcapConf->Timeout),
                            [&] { return task->Stop || QN_AgentThreadStopping(); });
        if (task->Stop == false && !QN_AgentThreadStopping())
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "_QN_StopIntfPktCapEvent \n");
        s_DiagPktCapList.remove(task);
    }
    _QN_KillTcpdumpProcess(task->Pids.data(), static_cast<uint32_t>(task->Pids.size()));
    return ret;
}

void *_QN_AgentDiagStartIntfPktCap(void *Arg)
{
    auto *conf = static_cast<QN_DIAGNOSE_CONF *>(Arg);
    int ret = 0;
    bool uploadFailed = false;
    char folder[QN_DIAGNOSE_PATH_LEN] = "";
    const std::string root = QN_AgentDiagnoseLogRoot();
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input diagnose log conf is invalid\n");
        ret = -EINVAL;
    } else if (conf->DiagLogConf == nullptr || conf->DiagIntfPcapConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Diagnose log conf or interface pcap conf is null\n");
        ret = -EINVAL;
    } else if (root.empty()) {
        ret = -EINVAL;
    } else {
        int n = snprintf(folder, sizeof(folder), "%s_IntfPcap_%s", root.c_str(), conf->DiagIntfPcapConf->PCapId);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(folder)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "diagnose log root path is overflow\n");
            folder[0] = '\0';
            ret = -EOVERFLOW;
        }
    }
    // The id was claimed by the start request; it is given back when this thread is done with it.
    const std::string id = conf != nullptr && conf->DiagIntfPcapConf != nullptr ? conf->DiagIntfPcapConf->PCapId : "";
    if (ret == 0) {
        StopTasksOfId(conf->DiagIntfPcapConf->PCapId);
        struct stat st;
        if (lstat(folder, &st) == 0)
            _QN_RemoveDiagLogFilePath(folder);
        ret = QN_DiagMkdir(folder);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create dir %s failed(%d:%s)\n", folder, ret, strerror(-ret));
    }
    if (ret == 0) {
        ret = _QN_RunIntfPktCap(conf->DiagIntfPcapConf, folder);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fail to run interface pkt cap(%d:%s)\n", ret, strerror(-ret));
    }
    if (ret == 0) {
        QN_DIAGNOSE_LOG_RESULT result = {};
        ret = _QN_UpLoaderDiagLog(folder, conf->DiagLogConf, &result, QN_DIAGNOSE_INTF_PKT_CAP);
        if (ret < 0) {
            uploadFailed = true;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Uploader diagnose log failed(%d)\n", ret);
        } else {
            ret = _QN_SendDiagnoseReportMsg(&result);
            if (ret < 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send Diagnose report msg failed(%d:%s)\n", ret, strerror(-ret));
        }
    }
    if (ret < 0 && conf != nullptr && conf->DiagLogConf != nullptr)
        QN_AgentReportDiagnoseError(static_cast<uint32_t>(-ret), conf->DiagLogConf, QN_DIAGNOSE_INTF_PKT_CAP);
    ReleaseConf(conf);
    if (!uploadFailed && folder[0] != '\0') {
        struct stat st;
        if (lstat(folder, &st) == 0)
            _QN_RemoveDiagLogFilePath(folder);
    }
    ReleaseId(id);
    return nullptr;
}

} // namespace

int QN_AgentStartDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf)
{
    int ret = 0;
    if (QN_AgentDiagnoseLogRoot().empty()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not support diagnose log\n");
        ret = -EINVAL;
    } else if (DiagConf == nullptr || DiagConf->DiagIntfPcapConf == nullptr ||
               !QN_DiagnoseIdIsSafe(DiagConf->DiagIntfPcapConf->PCapId)) {
        // The id names the capture folder beside the root: it must stay a single plain name.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pcap id is invalid\n");
        ret = -EINVAL;
    } else if (!ClaimId(DiagConf->DiagIntfPcapConf->PCapId)) {
        // A second start of a running id is refused: the running capture keeps its folder.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pcap id %s is already running\n", DiagConf->DiagIntfPcapConf->PCapId);
        ret = -EBUSY;
    } else {
        const std::string id = DiagConf->DiagIntfPcapConf->PCapId;
        ret = QN_DiagnoseThreadRun(_QN_AgentDiagStartIntfPktCap, DiagConf, "DiagPcap");
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create thread failed, ret = %d\n", ret);
            ReleaseId(id);
        }
    }
    if (ret < 0) {
        if (DiagConf != nullptr && DiagConf->DiagLogConf != nullptr)
            QN_AgentReportDiagnoseError(static_cast<uint32_t>(-ret), DiagConf->DiagLogConf, QN_DIAGNOSE_INTF_PKT_CAP);
        ReleaseConf(DiagConf);
    }
    return ret;
}

void QN_AgentStopDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf)
{
    bool found = false;
    if (DiagConf != nullptr && DiagConf->DiagIntfPcapConf != nullptr) {
        std::lock_guard<std::mutex> g(s_ListMutex);
        for (const auto &t : s_DiagPktCapList) {
            if (t->PktCapId == DiagConf->DiagIntfPcapConf->PCapId) {
                // Stopped under the list mutex: the task cannot leave meanwhile.
                t->Stop = true;
                t->Wake.notify_all();
                found = true;
                break;
            }
        }
        if (!found)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Can't find pcap event by pcap id %s\n",
                         DiagConf->DiagIntfPcapConf->PCapId);
    }
    ReleaseConf(DiagConf);
}

namespace {

// Set by the agent's exit: from then on no diagnosis thread starts again.
std::atomic<bool> s_DiagnoseClosed{false};

// Stops every capture task and every other thread of the diagnosis, and joins them all: a capture
// ends its processes and its wait, a run or an upload is cut where it is (ECANCELED), and each
// reports the cut before it ends.
void ReleaseDiagnosis(bool Reopen)
{
    {
        std::lock_guard<std::mutex> g(s_ListMutex);
        if (s_DiagPktCapList.empty())
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Diagnose pcap list has not been inited\n");
    }
    QN_DiagnoseThreadsStop(
        [] {
            std::lock_guard<std::mutex> g(s_ListMutex);
            for (const auto &t : s_DiagPktCapList) {
                for (pid_t pid : t->Pids)
                    kill(pid, SIGTERM);
                t->Stop = true;
                t->Wake.notify_all();
            }
        },
        Reopen);
    // Every task thread has been joined, so each has left the list already.
    std::lock_guard<std::mutex> g(s_ListMutex);
    s_DiagPktCapList.clear();
}

} // namespace

void QN_AgentDiagPcapRelease(void)
{
    ReleaseDiagnosis(!s_DiagnoseClosed.load());
}

void QN_AgentDiagnoseExit(void)
{
    s_DiagnoseClosed.store(true);
    ReleaseDiagnosis(false);
}
