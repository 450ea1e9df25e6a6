// A diagnosis run: a collection folder with one sub-folder per module filled by the collectors,
// packed with tar into a tar.gz inside it, uploaded by libcurl to the request's URL and reported
// to the controller (frame type 613). After a success the folder goes; after a failure it is kept
// as R_last_collect for troubleshooting.
//
// The diagnosis root R comes from the optional file "diagnose.conf" in the agent's work folder
// ("DiagnoseLogRoot=<absolute path>", optionally "UploadCaFile=<path>"). Since the run fills R's
// neighbours with the agent's database and root's history, the file counts only when it is root's
// and writable by no one else, and R's parent is root's and writable by no one else. Without it
// the root is empty and every request is refused with reason 22.
//
// Folders are created 0700 and files 0600; nothing below a folder is ever followed through a link.
#ifndef QN_AGENT_DIAGNOSE_RUN_H
#define QN_AGENT_DIAGNOSE_RUN_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "cpe-agent/src/modules/diagnosis/agent_diagnose_request.h"
#include "tessel/linux-uspace/qn_thread.h"

#define QN_DIAGNOSE_PATH_LEN 1024
#define QN_DIAGNOSE_CMD_LEN 2048
#define QN_DIAGNOSE_CONF_FILE "diagnose.conf"
// Largest archive uploaded: 4999999999 bytes.
#define QN_DIAGNOSE_UPLOAD_MAX 4999999999ULL
#define QN_DIAGNOSE_UPLOAD_TRIES 3
#define QN_DIAGNOSE_UPLOAD_PAUSE_S 10
#define QN_DIAGNOSE_UPLOAD_TIMEOUT_MAX_S 600U
#define QN_DIAGNOSE_CONNECT_TIMEOUT_S 20L
#define QN_DIAGNOSE_HEALTH_WAIT_S 10

enum _QN_DIAGNOSE_ERROR_CODE {
    QN_INVALID_PARAM = 22,
    QN_UPLOAD_TIMEOUT = 28,
    QN_UPLOAD_OK = 200,
    QN_UPLOAD_FILE_TOO_BIG = 413,
    QN_UPLOAD_RESPONSE_FAILED = 10001,
    QN_ERROR_CODE_MAX = 10002,
};

typedef enum _QN_DIAGNOSE_MODULE_TYPE {
    QN_DIAGNOSE_HEALTH_CHECK = 0,
    QN_DIAGNOSE_HARDWARE_INFO,
    QN_DIAGNOSE_NETSTAT_INFO,
    QN_DIAGNOSE_CONSOLE_INFO,
    QN_DIAGNOSE_SYS_INFO,
    QN_DIAGNOSE_NIC_INFO,
    QN_DIAGNOSE_PERFORMANCE_DATA,
    QN_DIAGNOSE_SSH_INFO,
    QN_DIAGNOSE_PERSISTENT_CONF,
    QN_DIAGNOSE_DATAPATH_INFO,
    QN_DIAGNOSE_ROUTE_TABLE,
    QN_DIAGNOSE_DYN_ROUTE_INFO,
    QN_DIAGNOSE_SYS_AND_SERVICE_VERSION,
    QN_DIAGNOSE_WIRELESS_NETWORK_INFO,
    QN_DIAGNOSE_CRASH_INFO,
    QN_DIAGNOSE_CRYPTO_INFO,
    QN_DIAGNOSE_LOG_FILES,
    QN_DIAGNOSE_MODULE_TYPE_MAX,
} QN_DIAGNOSE_MODULE_TYPE;

// The folder name of each module, indexed by QN_DIAGNOSE_MODULE_TYPE.
extern const char *const s_DiagnoseModuleName[QN_DIAGNOSE_MODULE_TYPE_MAX];

typedef struct _QN_DIAGNOSE_LOG_RESULT {
    uint32_t DiagType; // QN_DIAGNOSE_TYPE
    char LogId[QN_DIAGNOSE_LOG_ID_LEN];
    BOOL UploadSuccessFlag;
    uint64_t FileSize;
    uint64_t UploadTimestamp;
    uint32_t ErrorCode;
} QN_DIAGNOSE_LOG_RESULT;

// The settings of diagnose.conf.
typedef struct _QN_DIAGNOSE_SETTINGS {
    std::string LogRoot;      // empty: diagnosis not supported
    std::string UploadCaFile; // empty: the system's trust store
} QN_DIAGNOSE_SETTINGS;

// Reads "<WorkDir>/diagnose.conf" under the ownership checks above: 0 with *Out filled (both
// empty when the file is missing), or a negative errno with *Out empty (the file is refused, logged).
int QN_DiagnoseSettingsLoad(const char *WorkDir, QN_DIAGNOSE_SETTINGS *Out);
// The settings from the agent's work folder (QN_AgentPathConfRoot).
QN_DIAGNOSE_SETTINGS QN_DiagnoseSettings(void);
// The diagnosis root, empty when diagnosis is not supported.
std::string QN_AgentDiagnoseLogRoot(void);

// The threads of the diagnosis (runs, captures, the local collection) are one group: started
// joinable (0, or -125 while the group stops), stopped and joined together. A stop wakes what the
// threads wait for (transfers, commands, pauses) and Wake for waits of their own; the reason a
// cut run reports is ECANCELED (125). With Reopen, later requests start threads again.
int QN_DiagnoseThreadRun(QN_THREAD_FUNC Func, void *Arg, const char *Name);
void QN_DiagnoseThreadsStop(const std::function<void()> &Wake, bool Reopen);
size_t QN_DiagnoseThreadsRunning(void);

// Starts the run of a log request on a thread "DiagLog" of the group: 0, or a negative errno
// after the failure was reported. Takes the log record over in every outcome.
int QN_AgentReportDiagnoseLog(QN_DIAGNOSE_CONF *DiagConf);
void *_QN_AgentReportDiagLog(void *Arg);
// The collection driver: 0 once the folder was created (it must not exist), else its errno.
int _QN_CreateDiagLog(const char *DiagLogRoot, uint32_t LogDuration);
uint32_t _QN_IsHealthCheckScriptFinish(void);
int _QN_CompressDiagLogFiles(const char *DiagLogRoot, char *DiagLogTarPackage, size_t Size, char *FileName,
                             size_t FileNameSize, uint32_t DiagType);
int _QN_UpLoaderDiagLog(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_CONF *DiagLogConf,
                        QN_DIAGNOSE_LOG_RESULT *DiagLogResult, uint32_t DiagType);
// One transfer: 0; -28 for an expired URL, -22 for a method other than PUT and POST, minus the
// libcurl code, or minus the HTTP status when it is not 200.
int _QN_DiagLogUploader(const QN_DIAGNOSE_LOG_CONF *DiagLogConf, const char *FilePath, uint64_t FileSize,
                        const char *FileName);
int _QN_SendDiagnoseReportMsg(const QN_DIAGNOSE_LOG_RESULT *DiagResult);
void _QN_HandleDiagLogDirAfterUploadResult(int Ret, const char *DiagLogRoot, const char *DiagLogLastCollect);
int _QN_ClearDiagLogFilePath(const char *Path);
int _QN_RemoveDiagLogFilePath(const char *Path);

// Test hooks: the pause between upload tries in seconds (10), and the clock the upload reads
// (null: the system clock).
void QN_DiagnoseSetUploadPause(uint32_t Seconds);
void QN_DiagnoseSetClock(int (*Clock)(struct timeval *Tv));

// Helpers the collectors share: a folder 0700 and a file 0600, neither following a link.
int QN_DiagMkdir(const char *Path);
// Writes Data to the new file Path (O_EXCL|O_NOFOLLOW, 0600): 0 or a negative errno.
int QN_DiagWriteFile(const char *Path, const std::string &Data);
// Copies the regular file Src (a link is not followed) to the new file Dst: 0 or a negative errno.
int QN_DiagCopyFile(const char *Src, const char *Dst);

#endif
