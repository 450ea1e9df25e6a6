#include "cpe-agent/src/modules/diagnosis/agent_diagnose_sysres.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_files.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_trusted_file.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

// A command that does not end must not hold the run for ever.
constexpr uint32_t kDiagCmdTimeoutMs = 60000;
constexpr size_t kDiagFileMax = 16U * 1024U * 1024U;

std::atomic<const char *> s_MdioDir{nullptr};

void WriteFromFile(const char *RootPath, const char *Source, const char *Name)
{
    if (QN_DiagWriteNamed(RootPath, Name, QN_DiagFileText(Source)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write content to dst path %s/%s failed\n", RootPath, Name);
}

} // namespace

void QN_DiagnoseSetMdioDir(const char *Dir)
{
    s_MdioDir.store(Dir);
}

std::string QN_DiagCmdOutput(const std::vector<std::string> &Argv)
{
    QN_RUN_CMD_OPTS opts = {};
    opts.TimeoutMs = kDiagCmdTimeoutMs;
    QN_RUN_CMD_RESULT res;
    return QN_RunCmdVec(Argv, &opts, &res) == 0 ? res.Output : std::string();
}

std::string QN_DiagFileText(const char *Path)
{
    std::string text;
    if (QN_TrustedFileRead(Path, kDiagFileMax, QN_FILE_TRUST_ANY, &text, nullptr) != 0)
        return std::string();
    return text;
}

int QN_DiagWriteNamed(const char *RootPath, const char *Name, const std::string &Text)
{
    if (Text.empty())
        return 0;
    char path[QN_DIAGNOSE_PATH_LEN];
    int n = snprintf(path, sizeof(path), "%s/%s", RootPath, Name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "filename %s is overflow\n", Name);
        return -EOVERFLOW;
    }
    unlink(path);
    return QN_DiagWriteFile(path, Text);
}

void _QN_CreatePerformanceData(const char *RootPath)
{
    if (QN_DiagWriteNamed(RootPath, "top_n_1", QN_DiagCmdOutput({"top", "-b", "-n", "1"})) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write content to dst path %s/top_n_1 failed\n", RootPath);
    WriteFromFile(RootPath, "/proc/interrupts", "interrupts");
    WriteFromFile(RootPath, "/proc/softirqs", "softirqs");
    WriteFromFile(RootPath, "/proc/net/softnet_stat", "softnet_stat");
}

int _QN_DiagCollectLSPCIInfo(const char *RootPath)
{
    if (QN_DiagWriteNamed(RootPath, "lspci_v", QN_DiagCmdOutput({"lspci", "-v"})) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write content to dst path %s/lspci_v failed\n", RootPath);
    return 0;
}

int _QN_CreateMDIODeviceInfo(const char *RootPath)
{
    if (RootPath == nullptr)
        return -EINVAL;
    const char *dir = s_MdioDir.load() != nullptr ? s_MdioDir.load() : "/sys/bus/mdio_bus/devices";
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::string text;
    for (const std::string &name : names) {
        const std::string dev = std::string(dir) + "/" + name;
        if (dev.size() >= QN_DIAGNOSE_PATH_LEN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "filename %s is overflow\n", name.c_str());
            continue;
        }
        const std::string listing = QN_DiagCmdOutput({"ls", "-al", dev + "/"});
        if (!listing.empty())
            text += "mido device " + name + ":\n" + listing + "\n\n";
    }
    return QN_DiagWriteNamed(RootPath, "mdio_dev_ll", text) == -EOVERFLOW ? -EOVERFLOW : 0;
}

int _QN_CreateDiagSysDiskSpaceUsage(const char *RootPath)
{
    if (RootPath == nullptr)
        return -EINVAL;
    return QN_DiagWriteNamed(RootPath, "df", QN_DiagCmdOutput({"df"}));
}

int _QN_CreateDiagSysMem(const char *RootPath)
{
    if (QN_DiagWriteNamed(RootPath, "zovorivu_mem", QN_DiagCmdOutput({"zovorivu", "mem"})) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Write content to dst path %s/zovorivu_mem failed\n", RootPath);
    return 0;
}

int _QN_CreateDiagNICInterfacsStatInfo(const char *, int)
{
    return 0;
}

void _QN_CreateDiagSysInfo(const char *RootPath)
{
    if (_QN_CreateDiagProcessInfo(RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Create diagnose process info failed\n");
    WriteFromFile(RootPath, "/proc/meminfo", "meminfo");
    WriteFromFile(RootPath, "/proc/slabinfo", "slabinfo");
    WriteFromFile(RootPath, "/proc/vmallocinfo", "vmallocinfo");
    WriteFromFile(RootPath, "/proc/buddyinfo", "buddyinfo");
    if (_QN_DiagCollectLSPCIInfo(RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "One-click diagnosis failed to collect lspci information \n");
    if (_QN_CreateMDIODeviceInfo(RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Collect mdio device status failed\n");
    if (_QN_CreateDiagSysDiskSpaceUsage(RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Collect disk space usage info failed\n");
    if (_QN_CreateDiagSysMem(RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Collect mem info failed\n");
}
