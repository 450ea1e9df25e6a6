#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/msg_send.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_trusted_file.h"
#include "tessel/linux-uspace/run_cmd.h"

const char *const s_DiagnoseModuleName[QN_DIAGNOSE_MODULE_TYPE_MAX] = {
    "health_check",
    "hardware_info",
    "netstat_info",
    "console_info",
    "system_info",
    "nic_info",
    "performance_data",
    "ssh_info",
    "persistent_conf",
    "datapath_info",
    "route_table",
    "dyn_route_info",
    "sys_and_service_version",
    "wireless_network_info",
    "crash_info",
    "crypto_info",
    "log_files",
};

namespace {

#define QN_HEALTH_CHECK_SCRIPT "/bin/orvex/check.sh"
// tar of a whole collection folder; far beyond what a run's folder needs.
#define QN_DIAGNOSE_TAR_TIMEOUT_MS (600U * 1000U)

std::atomic<uint32_t> s_UploadPauseS{QN_DIAGNOSE_UPLOAD_PAUSE_S};
// Every thread of the diagnosis (runs, captures, the local collection): the agent's exit stops
// and joins them before it tears down what they use.
QN_AGENT_THREAD_GROUP s_DiagThreads;
std::atomic<int (*)(struct timeval *)> s_Clock{nullptr};

int DiagClock(struct timeval *Tv)
{
    int (*clock)(struct timeval *) = s_Clock.load();
    return clock != nullptr ? clock(Tv) : QN_GetTimeOfDay(Tv);
}

std::string Trim(const std::string &S)
{
    size_t b = S.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = S.find_last_not_of(" \t\r");
    return S.substr(b, e - b + 1);
}

// A root the run may build beside: absolute, no "." or ".." component, room for the suffixes.
bool RootTextIsSound(const std::string &Root)
{
    if (Root.size() < 2 || Root[0] != '/' || Root.back() == '/' || Root.size() > QN_DIAGNOSE_PATH_LEN / 2)
        return false;
    size_t pos = 0;
    while (pos < Root.size()) {
        size_t next = Root.find('/', pos + 1);
        std::string part = Root.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (next == std::string::npos)
            break;
        pos = next;
    }
    return true;
}

// Lists a folder's entry names (no "." and ".."), sorted, without following a link to it.
int ListFolder(const char *Dir, std::vector<std::string> *Names)
{
    int fd = open(Dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int err = -errno;
        close(fd);
        return err;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            Names->push_back(e->d_name);
    }
    closedir(d);
    std::sort(Names->begin(), Names->end());
    return 0;
}

bool FolderExists(const char *Path)
{
    struct stat st;
    return lstat(Path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads one whole transfer of the archive for libcurl.
size_t ReadArchive(char *Buf, size_t Size, size_t Nmemb, void *Arg)
{
    return fread(Buf, Size, Nmemb, static_cast<FILE *>(Arg));
}

} // namespace

int QN_DiagnoseThreadRun(QN_THREAD_FUNC Func, void *Arg, const char *Name)
{
    return s_DiagThreads.Run(Func, Arg, Name);
}

void QN_DiagnoseThreadsStop(const std::function<void()> &Wake, bool Reopen)
{
    s_DiagThreads.Stop(Wake, Reopen);
}

size_t QN_DiagnoseThreadsRunning(void)
{
    return s_DiagThreads.Running();
}

void QN_DiagnoseSetUploadPause(uint32_t Seconds)
{
    s_UploadPauseS.store(Seconds);
}

void QN_DiagnoseSetClock(int (*Clock)(struct timeval *Tv))
{
    s_Clock.store(Clock);
}

int QN_DiagnoseSettingsLoad(const char *WorkDir, QN_DIAGNOSE_SETTINGS *Out)
{
    *Out = QN_DIAGNOSE_SETTINGS();
    if (WorkDir == nullptr || WorkDir[0] == '\0')
        return 0;
    std::string path = std::string(WorkDir) + "/" + QN_DIAGNOSE_CONF_FILE;
    int fd = -1;
    struct stat st;
    const char *why = nullptr;
    int ret = QN_TrustedFileOpen(path.c_str(), 64 * 1024, QN_FILE_TRUST_OWNER, &fd, &st, &why);
    if (ret == -ENOENT)
        return 0;
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Diagnose settings %s refused: %s\n", path.c_str(), why ? why : "");
        return ret;
    }
    close(fd);
    // The settings choose where root writes the collection: only root's own file counts.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Diagnose settings %s refused: not root's or writable by others\n",
                     path.c_str());
        return -EPERM;
    }
    std::string text;
    ret = QN_TrustedFileRead(path.c_str(), 64 * 1024, QN_FILE_TRUST_OWNER, &text, &why);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Diagnose settings %s refused: %s\n", path.c_str(), why ? why : "");
        return ret;
    }
    QN_DIAGNOSE_SETTINGS got;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? line : Trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
        if (key == "DiagnoseLogRoot")
            got.LogRoot = value;
        else if (key == "UploadCaFile")
            got.UploadCaFile = value;
    }
    if (!got.LogRoot.empty()) {
        if (!RootTextIsSound(got.LogRoot)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "Diagnose settings %s refused: DiagnoseLogRoot is not a plain absolute path\n", path.c_str());
            return -EINVAL;
        }
        std::string parent = got.LogRoot.substr(0, got.LogRoot.rfind('/'));
        if (parent.empty())
            parent = "/";
        struct stat pst;
        if (lstat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode) || pst.st_uid != 0 ||
            (pst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "Diagnose settings %s refused: the root's folder is not root's or writable by others\n",
                         path.c_str());
            return -EPERM;
        }
    }
    if (!got.UploadCaFile.empty() && got.UploadCaFile[0] != '/') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Diagnose settings %s refused: UploadCaFile is not an absolute path\n",
                     path.c_str());
        return -EINVAL;
    }
    *Out = got;
    return 0;
}

QN_DIAGNOSE_SETTINGS QN_DiagnoseSettings(void)
{
    QN_DIAGNOSE_SETTINGS s;
    QN_DiagnoseSettingsLoad(QN_AgentPathConfRoot(), &s);
    return s;
}

std::string QN_AgentDiagnoseLogRoot(void)
{
    return QN_DiagnoseSettings().LogRoot;
}

int QN_DiagMkdir(const char *Path)
{
    return mkdir(Path, 0700) == 0 ? 0 : -errno;
}

int QN_DiagWriteFile(const char *Path, const std::string &Data)
{
    int fd = open(Path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    size_t off = 0;
    while (off < Data.size()) {
        ssize_t n = write(fd, Data.data() + off, Data.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = -errno;
            close(fd);
            return err;
        }
        off += static_cast<size_t>(n);
    }
    return close(fd) == 0 ? 0 : -errno;
}

int QN_DiagCopyFile(const char *Src, const char *Dst)
{
    int in = open(Src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return -errno;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -EINVAL;
    }
    int out = open(Dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = -errno;
        close(in);
        return err;
    }
    int ret = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ret = n < 0 ? -errno : 0;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                ret = -errno;
                break;
            }
            off += w;
        }
        if (ret != 0)
            break;
    }
    close(in);
    if (close(out) != 0 && ret == 0)
        ret = -errno;
    return ret;
}

int _QN_ClearDiagLogFilePath(const char *Path)
{
    if (Path == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input path to be clear is null\n");
        return -EINVAL;
    }
    struct stat st;
    if (lstat(Path, &st) != 0)
        return -errno;
    if (S_ISREG(st.st_mode))
        return unlink(Path) == 0 ? 0 : -errno;
    if (!S_ISDIR(st.st_mode)) {
        // Links are never followed: what they point at stays untouched.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "File type is not what we need\n");
        return -EINVAL;
    }
    std::vector<std::string> names;
    int ret = ListFolder(Path, &names);
    if (ret != 0)
        return ret;
    for (const std::string &name : names) {
        char child[QN_DIAGNOSE_PATH_LEN];
        int n = snprintf(child, sizeof(child), "%s/%s", Path, name.c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof(child)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "filename %s is overflow\n", name.c_str());
            ret = 0;
            continue;
        }
        ret = _QN_ClearDiagLogFilePath(child);
        if (ret == 0)
            rmdir(child); // fails harmlessly for files, which are gone already
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Clear %s failed(%d:%s)\n", child, ret, strerror(-ret));
    }
    return ret;
}

int _QN_RemoveDiagLogFilePath(const char *Path)
{
    int ret = _QN_ClearDiagLogFilePath(Path);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Clear diagnose log file path failed(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    if (rmdir(Path) != 0) {
        ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Remove diagnose log file path failed(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    return 0;
}

uint32_t _QN_IsHealthCheckScriptFinish(void)
{
    // The script leaves a process only when it exists and was started; look through the process
    // table rather than a pipeline of ps and grep.
    std::vector<std::string> pids;
    if (ListFolder("/proc", &pids) != 0)
        return 0;
    for (const std::string &pid : pids) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline;
        if (QN_TrustedFileRead(("/proc/" + pid + "/cmdline").c_str(), 4096, QN_FILE_TRUST_ANY, &cmdline, nullptr) != 0)
            continue;
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(QN_HEALTH_CHECK_SCRIPT) != std::string::npos)
            return 0;
    }
    return 1;
}

int _QN_CreateDiagLog(const char *DiagLogRoot, uint32_t LogDuration)
{
    int ret = QN_DiagMkdir(DiagLogRoot);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create dir %s failed(%d:%s)\n", DiagLogRoot, ret, strerror(-ret));
        return ret;
    }
    for (int i = 0; i < QN_DIAGNOSE_MODULE_TYPE_MAX; i++) {
        // The agent's exit ends the collection between two collectors.
        if (QN_AgentThreadStopping())
            break;
        char path[QN_DIAGNOSE_PATH_LEN];
        int n = snprintf(path, sizeof(path), "%s/%s", DiagLogRoot, s_DiagnoseModuleName[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Diagnose path is overflow\n");
            continue;
        }
        ret = QN_DiagMkdir(path);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Create diagnose %s dir failed(%d:%s)\n", path, ret, strerror(-ret));
            continue;
        }
        switch (i) {
        case QN_DIAGNOSE_HEALTH_CHECK:
            _QN_CreateDiagHealthCheck(path);
            break;
        case QN_DIAGNOSE_HARDWARE_INFO:
            _QN_CreateDiagHardwareInfo(path);
            break;
        case QN_DIAGNOSE_NETSTAT_INFO:
            _QN_CreateDiagNetstatInfo(path);
            break;
        case QN_DIAGNOSE_CONSOLE_INFO:
            _QN_CreateDiagConsoleInfo(path);
            break;
        case QN_DIAGNOSE_SYS_INFO:
            _QN_CreateDiagSysInfo(path);
            break;
        case QN_DIAGNOSE_NIC_INFO:
            _QN_CreateDiagNICInfo(path);
            break;
        case QN_DIAGNOSE_PERFORMANCE_DATA:
            _QN_CreatePerformanceData(path);
            break;
        case QN_DIAGNOSE_SSH_INFO:
            _QN_CreateDiagSshConfig(path);
            break;
        case QN_DIAGNOSE_PERSISTENT_CONF:
            _QN_CreateDiagPersistentConf(path);
            break;
        case QN_DIAGNOSE_DATAPATH_INFO:
            _QN_CreateDiagDatapathInfo(path);
            break;
        case QN_DIAGNOSE_ROUTE_TABLE:
            _QN_CreateDiagRouteTable(path);
            break;
        case QN_DIAGNOSE_SYS_AND_SERVICE_VERSION:
            _QN_CreateSysAndServiceVersionInfo(path);
            break;
        case QN_DIAGNOSE_LOG_FILES:
            if (LogDuration != 0) {
                _QN_CreateDiagLogFiles(path, LogDuration);
            } else {
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Not collect diagnose log\n");
                _QN_RemoveDiagLogFilePath(path);
            }
            break;
        default:
            break; // modules that stay empty
        }
    }
    for (int i = 1; i <= QN_DIAGNOSE_HEALTH_WAIT_S; i++) {
        if (_QN_IsHealthCheckScriptFinish() == 1)
            break;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Health check script is running, wait for %d seconds\n", i);
        if (!QN_AgentThreadSleepMs(1000))
            break;
    }
    return 0;
}

int _QN_CompressDiagLogFiles(const char *DiagLogRoot, char *DiagLogTarPackage, size_t Size, char *FileName,
                             size_t FileNameSize, uint32_t DiagType)
{
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        return -errno;
    struct tm tm;
    char stamp[64];
    if (localtime_r(&now, &tm) == nullptr || strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H.%M.%S", &tm) == 0)
        return -EINVAL;
    const bool pop = QN_PlatformGetCustomerId() == 0;
    int n;
    if (DiagType == QN_DIAGNOSE_INTF_PKT_CAP)
        n = snprintf(FileName, FileNameSize, pop ? "%s_pop_%s.tar.gz" : "%s_cpe_%s.tar.gz", stamp, "intfCap");
    else if (DiagType == QN_DIAGNOSE_OFF_LINE_DCPE_LOG)
        n = snprintf(FileName, FileNameSize, "%s_dcpe_%s.tar.gz", stamp, "offLineLog_Dcpe");
    else
        n = snprintf(FileName, FileNameSize, pop ? "%s_pop_%s.tar.gz" : "%s_cpe_%s.tar.gz", stamp, "log");
    if (n < 0 || static_cast<size_t>(n) >= FileNameSize)
        return -EOVERFLOW;
    n = snprintf(DiagLogTarPackage, Size, "%s/%s", DiagLogRoot, FileName);
    if (n < 0 || static_cast<size_t>(n) >= Size)
        return -EOVERFLOW;
    // The folder is listed before tar creates the archive inside it, so the archive holds the
    // folder's entries and not itself.
    std::vector<std::string> entries;
    int ret = ListFolder(DiagLogRoot, &entries);
    if (ret != 0)
        return ret;
    std::vector<std::string> argv = {"tar", "cvzf", DiagLogTarPackage, "-C", DiagLogRoot, "--"};
    size_t len = 0;
    for (const std::string &e : entries) {
        argv.push_back(e);
        len += e.size() + 1;
    }
    if (len + strlen(DiagLogTarPackage) + 2 * strlen(DiagLogRoot) + 32 >= QN_DIAGNOSE_CMD_LEN)
        return -EOVERFLOW;
    QN_RUN_CMD_OPTS opts = {};
    opts.TimeoutMs = QN_DIAGNOSE_TAR_TIMEOUT_MS;
    opts.MergeStderr = TRUE;
    QN_RUN_CMD_RESULT res;
    int st = QN_RunCmdVec(argv, &opts, &res);
    const std::string line = QN_RunCmdLine(argv);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s", res.Output.c_str());
    if (st == 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Cmd %s exitStatusc %d\n", line.c_str(), st);
    } else if (st != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cmd: %s failed %d\n", line.c_str(), st);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "COMPRESS end %d\n", st);
        return -253;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "COMPRESS end %d\n", st);
    return 0;
}

int _QN_DiagLogUploader(const QN_DIAGNOSE_LOG_CONF *DiagLogConf, const char *FilePath, uint64_t FileSize,
                        const char *FileName)
{
    struct timeval tv;
    int ret = DiagClock(&tv);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time failed(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    const uint64_t now = static_cast<uint64_t>(tv.tv_sec);
    if (DiagLogConf->ExpiredTimestamp <= now)
        return -QN_UPLOAD_TIMEOUT;
    uint64_t left = DiagLogConf->ExpiredTimestamp - now;
    const long timeout = static_cast<long>(std::min<uint64_t>(left, QN_DIAGNOSE_UPLOAD_TIMEOUT_MAX_S));

    if (DiagLogConf->Method != QN_HTTP_PUT && DiagLogConf->Method != QN_HTTP_POST) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unkown http method %d\n", static_cast<int>(DiagLogConf->Method));
        return -EINVAL;
    }
    char disposition[QN_DIAGNOSE_CMD_LEN];
    int n = snprintf(disposition, sizeof(disposition), "Content-Disposition: attachment; filename=\"%s\"", FileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(disposition)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to concatenate a filename\n");
        return -EOVERFLOW;
    }
    FILE *fp = fopen(FilePath, "re");
    if (fp == nullptr) {
        ret = -errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s file\n", FilePath);
        return ret;
    }
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        fclose(fp);
        return -ENOMEM;
    }
    const QN_DIAGNOSE_SETTINGS settings = QN_DiagnoseSettings();
    curl_easy_setopt(curl, CURLOPT_URL, DiagLogConf->Url);
    // The URL is the controller's: only the two web schemes, never a local file or another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadArchive);
    curl_easy_setopt(curl, CURLOPT_READDATA, fp);
    if (DiagLogConf->Method == QN_HTTP_PUT) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(FileSize));
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FileSize));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, QN_DIAGNOSE_CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    // The archive holds the device's configuration: the peer and its name are always verified.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (strncasecmp(DiagLogConf->Url, "https://", 8) == 0 && !settings.UploadCaFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.UploadCaFile.c_str());
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-tar");
    struct curl_slist *more = headers != nullptr ? curl_slist_append(headers, disposition) : nullptr;
    if (more == nullptr) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        fclose(fp);
        return -ENOMEM;
    }
    headers = more;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    QN_HTTP_RESPONSE_INFO body = {};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, QN_WriteResponseFunc);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

    CURLcode code = QN_AgentCurlPerform(curl);
    if (body.ResponseStr != nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "http response info = %s\n", body.ResponseStr);
        QN_AgentMemFree(body.ResponseStr);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status == QN_UPLOAD_OK) {
        ret = 0;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "update error[%d:%s]\n", static_cast<int>(code), curl_easy_strerror(code));
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "update fail,response code = %ld\n", status);
        ret = code != CURLE_OK ? -static_cast<int>(code) : -static_cast<int>(status);
        if (ret == 0)
            ret = -QN_UPLOAD_RESPONSE_FAILED;
        // Cut by the agent's exit, not by the server or the network.
        if (QN_AgentThreadStopping())
            ret = -ECANCELED;
    }
    fclose(fp);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ret;
}

int _QN_UpLoaderDiagLog(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_CONF *DiagLogConf,
                        QN_DIAGNOSE_LOG_RESULT *DiagLogResult, uint32_t DiagType)
{
    char package[QN_DIAGNOSE_PATH_LEN];
    char name[QN_DIAGNOSE_PATH_LEN];
    if (QN_AgentThreadStopping()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Diagnose %s not uploaded: the agent exits\n", DiagLogConf->LogId);
        return -ECANCELED;
    }
    int ret = _QN_CompressDiagLogFiles(DiagLogRoot, package, sizeof(package), name, sizeof(name), DiagType);
    if (ret != 0 && QN_AgentThreadStopping())
        ret = -ECANCELED;
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Compress diagnose log files failed(%d:%s)\n", ret, strerror(-ret));
        return ret;
    }
    int fd = open(package, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        // An archive that opens but is empty has no errno of its own: it has no data.
        ret = fd < 0 ? -errno : -ENODATA;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "can't open %s file fp = %p\n", package, nullptr);
        if (fd >= 0)
            close(fd);
        return ret;
    }
    close(fd);
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    if (len > QN_DIAGNOSE_UPLOAD_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Upload file is more than 5 G\n");
        return -QN_UPLOAD_FILE_TOO_BIG;
    }
    for (int i = 0; i < QN_DIAGNOSE_UPLOAD_TRIES; i++) {
        ret = _QN_DiagLogUploader(DiagLogConf, package, len, name);
        if (ret == 0 || ret == -ECANCELED)
            break;
        if (!QN_AgentThreadSleepMs(s_UploadPauseS.load() * 1000U)) {
            ret = -ECANCELED;
            break;
        }
    }
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "upload %s form %s failed and ret code is %d\n", package, DiagLogConf->Url,
                     ret);
        return ret;
    }
    QN_SafeStrCopy(DiagLogResult->LogId, sizeof(DiagLogResult->LogId), DiagLogConf->LogId);
    DiagLogResult->UploadSuccessFlag = TRUE;
    DiagLogResult->FileSize = len;
    struct timeval tv;
    DiagLogResult->UploadTimestamp = DiagClock(&tv) == 0 ? static_cast<uint64_t>(tv.tv_sec) : 0;
    DiagLogResult->DiagType = DiagType;
    return 0;
}

int _QN_SendDiagnoseReportMsg(const QN_DIAGNOSE_LOG_RESULT *DiagResult)
{
    if (DiagResult == nullptr)
        return -EINVAL;
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg base is null.\n");
        QN_FreeMsg(msg);
        return -ENOENT;
    }
    DiagnoseReportC2O *report = QnArenaNew(msg, diagnose_report__c2_o__init);
    LogFileResult *result = QnArenaNew(msg, log_file_result__init);
    char *logId = QnArenaStrDup(msg, DiagResult->LogId);
    if (report == nullptr || result == nullptr || logId == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        QN_FreeMsg(msg);
        return -EOVERFLOW;
    }
    base->diagnosereport = report;
    report->has_type = 1;
    report->type = DiagResult->DiagType;
    report->logfile = result;
    result->logid = logId;
    result->uploaded = DiagResult->UploadSuccessFlag ? 1 : 0;
    if (DiagResult->UploadSuccessFlag) {
        if (DiagResult->FileSize != 0) {
            result->has_filesize = 1;
            result->filesize = DiagResult->FileSize;
        }
        if (DiagResult->UploadTimestamp != 0) {
            result->has_uploadedtime = 1;
            result->uploadedtime = DiagResult->UploadTimestamp;
        }
    } else if (DiagResult->ErrorCode != 0) {
        result->has_reason = 1;
        result->reason = DiagResult->ErrorCode;
    }
    int ret = QN_SendMsg(msg, base, 613, 0, nullptr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send diagnose report(613) failed(%d:%s)\n", ret, strerror(-ret));
        QN_FreeMsg(msg);
    }
    return ret;
}

void _QN_HandleDiagLogDirAfterUploadResult(int Ret, const char *DiagLogRoot, const char *DiagLogLastCollect)
{
    if (DiagLogRoot == nullptr || DiagLogRoot[0] == '\0')
        return;
    if (Ret != 0 && FolderExists(DiagLogRoot)) {
        if (DiagLogLastCollect != nullptr && DiagLogLastCollect[0] != '\0') {
            // RENAME_NOREPLACE: a last-collect folder another run filled meanwhile is not replaced.
            if (renameat2(AT_FDCWD, DiagLogRoot, AT_FDCWD, DiagLogLastCollect, RENAME_NOREPLACE) == 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Diagnose log renamed to last_collect for troubleshooting\n");
                return;
            }
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Rename to last_collect failed, remove diagnose log\n");
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "diagLogLastCollect path not set, remove diagnose log\n");
        }
    }
    if (FolderExists(DiagLogRoot))
        _QN_RemoveDiagLogFilePath(DiagLogRoot);
}

void *_QN_AgentReportDiagLog(void *Arg)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "collect and report diagnose log start\n");
    auto *conf = static_cast<QN_DIAGNOSE_CONF *>(Arg);
    if (conf == nullptr || conf->DiagLogConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input diagnose conf is invalid\n");
        QN_AgentMemFree(conf);
        return nullptr;
    }
    QN_DIAGNOSE_LOG_CONF *log = conf->DiagLogConf;
    const std::string root = QN_AgentDiagnoseLogRoot();
    char runDir[QN_DIAGNOSE_PATH_LEN] = "";
    char lastDir[QN_DIAGNOSE_PATH_LEN] = "";
    QN_DIAGNOSE_LOG_RESULT result = {};
    // A run owns its folder only once it has created it: a failure before that (another run of
    // the same id works in it, the root went away) must not move or remove it.
    bool ownsRunDir = false;
    int ret = 0;
    int n = snprintf(runDir, sizeof(runDir), "%s_%s", root.c_str(), log->LogId);
    if (root.empty()) {
        ret = -EINVAL;
    } else if (n < 0 || static_cast<size_t>(n) >= sizeof(runDir)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "diagnose log root path is overflow\n");
        ret = -EOVERFLOW;
    }
    if (ret == 0) {
        n = snprintf(lastDir, sizeof(lastDir), "%s_last_collect", root.c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof(lastDir))
            lastDir[0] = '\0';
        else if (FolderExists(lastDir))
            _QN_RemoveDiagLogFilePath(lastDir);
        ret = _QN_CreateDiagLog(runDir, log->LogDuration);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create diag log failed(%d:%s)\n", ret, strerror(-ret));
        else
            ownsRunDir = true;
    }
    if (ret == 0 && QN_AgentThreadStopping()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Diagnose %s not uploaded: the agent exits\n", log->LogId);
        ret = -ECANCELED;
    }
    if (ret == 0) {
        ret = _QN_UpLoaderDiagLog(runDir, log, &result, QN_DIAGNOSE_LOG);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Uploader diagnose log failed(ret code = %d)\n", ret);
    }
    if (ret == 0) {
        ret = _QN_SendDiagnoseReportMsg(&result);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send Diagnose report msg failed(%d:%s)\n", ret, strerror(-ret));
    }
    if (ret != 0)
        QN_AgentReportDiagnoseError(static_cast<uint32_t>(-ret), log, QN_DIAGNOSE_LOG);
    QN_AgentMemFree(log);
    QN_AgentMemFree(conf);
    _QN_HandleDiagLogDirAfterUploadResult(ret, ownsRunDir ? runDir : "", lastDir);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "collect and report diagnose log end\n");
    return nullptr;
}

int QN_AgentReportDiagnoseLog(QN_DIAGNOSE_CONF *DiagConf)
{
    if (DiagConf == nullptr || DiagConf->DiagLogConf == nullptr)
        return -EINVAL;
    QN_DIAGNOSE_LOG_CONF *log = DiagConf->DiagLogConf;
    QN_DIAGNOSE_CONF *copy = nullptr;
    int ret = 0;
    if (QN_AgentDiagnoseLogRoot().empty()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not support diagnose log\n");
        ret = -EINVAL;
    } else if (!QN_DiagnoseIdIsSafe(log->LogId)) {
        // The id names a folder beside the root: it must stay a single plain name.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "diagnose log protobuf log id is invalid\n");
        ret = -EINVAL;
    } else {
        copy = static_cast<QN_DIAGNOSE_CONF *>(QN_AgentMemZeroAlloc(sizeof(QN_DIAGNOSE_CONF)));
        if (copy == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory fot diagnose conf failed\n");
            ret = -ENOMEM;
        }
    }
    if (ret == 0) {
        *copy = *DiagConf;
        ret = QN_DiagnoseThreadRun(_QN_AgentReportDiagLog, copy, "DiagLog");
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create thread failed, ret = %d\n", ret);
    }
    if (ret != 0) {
        QN_AgentMemFree(copy);
        QN_AgentReportDiagnoseError(static_cast<uint32_t>(-ret), log, QN_DIAGNOSE_LOG);
        QN_AgentMemFree(log);
    }
    DiagConf->DiagLogConf = nullptr;
    return ret;
}
