#include "cpe-agent/src/modules/diagnosis/agent_diagnose_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/run_cmd.h"

const char *const s_PersistentConfFileName[QN_PERSISTENT_CONF_NUM] = {
    "PersistentConf.db",
    "zovorivu.conf",
    "ha.conf",
    "wans.conf",
    "dhcp.conf",
    "agent_engine.conf",
    "interfaces.conf",
    "mgmt.conf",
    "orvex_engine.conf",
    "gatewayRadiusAuth.conf",
    "agent_engine.conf.diff",
    "PeerNetPersistentConf.db",
    "timesync.conf",
};

const char *const s_LogFileNamePrefix[4] = {"messages", "zovorivu.log", "popagent.log", "QN_Communication.log"};

namespace {

bool Join(char *Out, size_t Size, const char *A, const char *B)
{
    int n = snprintf(Out, Size, "%s/%s", A, B);
    return n >= 0 && static_cast<size_t>(n) < Size;
}

// Entry names of a folder in the order it lists them; false when it cannot be opened.
bool Entries(const char *Dir, std::vector<std::string> *Names)
{
    DIR *d = opendir(Dir);
    if (d == nullptr)
        return false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            Names->push_back(e->d_name);
    }
    closedir(d);
    return true;
}

// Copies a regular file, replacing the destination; a link is never followed.
int CopyOver(const char *Src, const char *Dst)
{
    unlink(Dst);
    int ret = QN_DiagCopyFile(Src, Dst);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "file copy %s to %s, failed:%s\n", Src, Dst, strerror(-ret));
    return ret;
}

int CollectMatching(const char *Dir, const char *Part, const char *RootPath)
{
    std::vector<std::string> names;
    if (!Entries(Dir, &names)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to open file, ret = %d\n", -EINVAL);
        return -EINVAL;
    }
    int ret = 0;
    for (const std::string &name : names) {
        if (name.find(Part) == std::string::npos)
            continue;
        char src[QN_DIAGNOSE_PATH_LEN];
        if (!Join(src, sizeof(src), Dir, name.c_str())) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Stitching path error, ret = %d\n", -EOVERFLOW);
            return -EOVERFLOW;
        }
        ret = _QN_CreateDiagCollectFiles(src, RootPath);
    }
    return ret;
}

} // namespace

int _QN_CreateDiagCollectByPath(const char *Path, const char *DiagPath)
{
    std::vector<std::string> names;
    if (!Entries(Path, &names)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "open failed to %s \n", Path);
        return -EINVAL;
    }
    int ret = 0;
    for (const std::string &name : names) {
        char src[QN_DIAGNOSE_PATH_LEN];
        char dst[QN_DIAGNOSE_PATH_LEN];
        if (!Join(src, sizeof(src), Path, name.c_str())) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to join a path of %s\n", name.c_str());
            ret = -EOVERFLOW;
            continue;
        }
        if (!Join(dst, sizeof(dst), DiagPath, name.c_str())) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to join a path of diag %s\n", name.c_str());
            ret = -EOVERFLOW;
            continue;
        }
        ret = CopyOver(src, dst);
    }
    return ret;
}

int _QN_CreateDiagCollectFiles(const char *FileRoot, const char *DiagRoot)
{
    const char *slash = FileRoot != nullptr ? strrchr(FileRoot, '/') : nullptr;
    if (slash == nullptr)
        return -EINVAL;
    char dst[QN_DIAGNOSE_PATH_LEN];
    if (!Join(dst, sizeof(dst), DiagRoot, slash + 1)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Stitching path error, ret = %d\n", -EOVERFLOW);
        return -EOVERFLOW;
    }
    return CopyOver(FileRoot, dst);
}

int QN_CreateDiagDnsmasqContent(const char *RootPath)
{
    return CollectMatching("/etc", "orv_dhcpd", RootPath);
}

int _QN_CreateDiagDhclientLeasesContent(const char *RootPath)
{
    return CollectMatching("/var/lib/dhclient", "leases", RootPath);
}

int _QN_AgentGetPersistentConfFilePath(int32_t ConfigIndex, const char *FileName, char *FilePath,
                                       size_t FilePathBuffSize)
{
    if (ConfigIndex < 0 || ConfigIndex >= QN_PERSISTENT_CONF_NUM) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, " Failed to match file name  \n");
        return -EINVAL;
    }
    const char *folder = ConfigIndex == 8 ? "/etc/orvex" : QN_AgentPathConfRoot();
    const char *file = (ConfigIndex == 5 || ConfigIndex == 8) ? "engine.conf"
                       : ConfigIndex == 10                    ? "engine.conf.diff"
                                                              : FileName;
    int n = snprintf(FilePath, FilePathBuffSize, "%s/%s", folder, file);
    return n >= 0 && static_cast<size_t>(n) < FilePathBuffSize ? 0 : -EOVERFLOW;
}

int _QN_CreateDiagCollectsHistoryInfo(const char *Path)
{
    const char *history = "/root/.bash_history";
    struct stat st;
    if (lstat(history, &st) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s is not exist\n", history);
        return -ENOENT;
    }
    char dst[QN_DIAGNOSE_PATH_LEN];
    if (!Join(dst, sizeof(dst), Path, "CommandLineHistory")) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "CommandLineHistory path is overflow\n");
        return -EOVERFLOW;
    }
    return CopyOver(history, dst);
}

void _QN_CreateDiagPersistentConf(const char *Path)
{
    const char *root = QN_AgentPathConfRoot();
    for (int32_t i = 0; i < QN_PERSISTENT_CONF_NUM; i++) {
        char dst[QN_DIAGNOSE_PATH_LEN];
        char src[QN_DIAGNOSE_PATH_LEN];
        if (!Join(dst, sizeof(dst), Path, s_PersistentConfFileName[i])) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "log file name is overflow\n");
            continue;
        }
        if ((i != 8 && (root == nullptr || root[0] == '\0')) ||
            _QN_AgentGetPersistentConfFilePath(i, s_PersistentConfFileName[i], src, sizeof(src)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to obtain the source path. Procedure\n");
            continue;
        }
        CopyOver(src, dst);
    }
    if (QN_CreateDiagDnsmasqContent(Path) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to view files. about /etc \n");
    if (_QN_CreateDiagDhclientLeasesContent(Path) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to copy dhclient leases content\n");
    if (_QN_CreateDiagCollectsHistoryInfo(Path) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Failed to collects history information \n");
}

int _QN_CreateDiagProcessInfo(const char *DiagLogRoot)
{
    char path[QN_DIAGNOSE_PATH_LEN];
    if (!Join(path, sizeof(path), DiagLogRoot, "process.log")) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "process path is overflow\n");
        return -EOVERFLOW;
    }
    // The listing is captured here and written by the agent: no shell redirects it.
    std::string out;
    int st = QN_RunArgvOutput({"ps", "aux"}, &out);
    if (st != 0)
        return st < 0 ? -ECHILD : -EIO;
    return QN_DiagWriteFile(path, out);
}

int _QN_CopyLogFileFromDir(const char *LogDir, const char *DiagLogRoot, uint32_t LogDuration)
{
    std::vector<std::string> names;
    if (!Entries(LogDir, &names)) {
        int ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Can't open dir %s (%d:%s)\n", LogDir, ret, strerror(-ret));
        return ret;
    }
    const time_t now = time(nullptr);
    for (const std::string &name : names) {
        bool match = false;
        for (const char *part : s_LogFileNamePrefix)
            match = match || name.find(part) != std::string::npos;
        if (!match)
            continue;
        char src[QN_DIAGNOSE_PATH_LEN];
        if (!Join(src, sizeof(src), LogDir, name.c_str())) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "log file name is overflow\n");
            return -EOVERFLOW;
        }
        struct stat st;
        if (lstat(src, &st) != 0) {
            int ret = -errno;
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get %s information failed(%d:%s)\n", src, ret, strerror(-ret));
            return ret;
        }
        if (!S_ISREG(st.st_mode)) {
            // A link in the log folder could point anywhere: its target is never copied.
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Skip %s: not a regular file\n", src);
            continue;
        }
        const uint32_t age = st.st_mtime > now ? 0 : static_cast<uint32_t>(now - st.st_mtime);
        if (age > LogDuration)
            continue;
        char dst[QN_DIAGNOSE_PATH_LEN];
        if (!Join(dst, sizeof(dst), DiagLogRoot, name.c_str())) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "log file name which be copied is overflow\n");
            return -EOVERFLOW;
        }
        unlink(dst);
        int ret = QN_DiagCopyFile(src, dst);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy file %s to %s failed(%d:%s)\n", src, dst, ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

int _QN_CopyLogFileToDiagResultPath(const char *DiagLogRoot, uint32_t LogDuration)
{
    return _QN_CopyLogFileFromDir("/var/log", DiagLogRoot, LogDuration);
}

void _QN_CreateDiagLogFiles(const char *RootPath, uint32_t LogDuration)
{
    if (_QN_CopyLogFileToDiagResultPath(RootPath, LogDuration) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy log files to diagnose log path failed\n");
    if (_QN_CreateDiagCollectFiles("/var/log/update.log", RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy update log files to diagnose log path failed\n");
    if (_QN_CreateDiagCollectFiles("/var/log/audit/audit.log", RootPath) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy audit log files to diagnose log path failed\n");
}

char *QN_GetProcFileContent(const char *FilePath, int32_t *OutStrSize)
{
    int fd = FilePath != nullptr ? open(FilePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s is not exist\n", FilePath != nullptr ? FilePath : "");
        return nullptr;
    }
    char *buf = static_cast<char *>(QN_AgentMemZeroAlloc(4096));
    ssize_t n = buf != nullptr ? read(fd, buf, 4096) : -1;
    close(fd);
    if (n <= 0 || n >= 4096) {
        if (n == 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "The file is empty \n");
        else if (n >= 4096)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "memory overflow, size = %d\n", static_cast<int>(n));
        QN_AgentMemFree(buf);
        return nullptr;
    }
    if (OutStrSize != nullptr)
        *OutStrSize = static_cast<int32_t>(n);
    return buf;
}
