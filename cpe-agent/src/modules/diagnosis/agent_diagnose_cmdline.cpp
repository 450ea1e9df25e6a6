/*
 * Runs one diagnosis collection in a background thread and leaves a compressed archive.
 * QN_RunCollectDiagInfoByCmdLine parses the text, claims s_CmdCollectRunning and starts the
 * thread, which from then on owns both the parameter and the flag. The thread has the driver fill
 * a folder, runs tar over the module folders in it, moves the archive out and deletes the folder.
 * The flag is released last, because the runs share one folder path.
 */
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_cmdline.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/agent_thread_group.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

// The archive's name while tar writes it inside the collection folder; no module folder has it.
#define QN_DIAGNOSE_LOCAL_ARCHIVE_PART ".Local.tar.gz.part"

// One local collection at a time: a second command while one fills R_Local would otherwise fail
// its folder creation and then remove the folder the first one is still filling.
std::atomic<bool> s_CmdCollectRunning{false};

} // namespace

// Text that does not begin with a digit after the blanks, such as "-5", gives the default duration
// and not an error. " 3" gives 3 * 86400 = 259200 seconds.
QN_CMD_DIAGNOSE_PARAM *_QN_DiagnoseCmdParamParse(const char *Buf, uint32_t Len)
{
    auto *param = static_cast<QN_CMD_DIAGNOSE_PARAM *>(QN_AgentMemZeroAlloc(sizeof(QN_CMD_DIAGNOSE_PARAM)));
    if (param == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory failed\n");
        return nullptr;
    }
    param->LogDuration = QN_DIAGNOSE_DEFAULT_LOG_DURATION;
    const uint32_t len = Len & 0xffffU;
    if (Buf == nullptr || len == 0)
        return param;
    // The command's bytes need not end with a NUL.
    const std::string text(Buf, strnlen(Buf, len));
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos || text[i] < '0' || text[i] > '9')
        return param;
    uint32_t days = 0;
    if (QN_SafeStrGetU32(text.c_str() + i, 10, &days) != nullptr)
        param->LogDuration = days * 86400U; // 32-bit arithmetic, as the command always had
    return param;
}

void *_QN_AgentCollectDiagLogByCmd(void *Arg)
{
    auto *param = static_cast<QN_CMD_DIAGNOSE_PARAM *>(Arg);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "collect diagnose info by cmdline start\n");
    const std::string root = QN_AgentDiagnoseLogRoot();
    char dir[QN_DIAGNOSE_PATH_LEN];
    char tarPath[QN_DIAGNOSE_PATH_LEN];
    int n = snprintf(dir, sizeof(dir), "%s_Local", root.c_str());
    if (root.empty() || n < 0 || static_cast<size_t>(n) >= sizeof(dir)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "diagnose log root path is overflow\n");
    } else {
        int ret = _QN_CreateDiagLog(dir, param->LogDuration);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create diag log failed(%d:%s)\n", ret, strerror(-ret));
        } else if (QN_AgentThreadStopping()) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Diagnose collection by cmdline not packed: the agent exits\n");
        } else if ((n = snprintf(tarPath, sizeof(tarPath), "%s.tar.gz", dir)) < 0 ||
                   static_cast<size_t>(n) >= sizeof(tarPath)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tar files path is overflow\n");
        } else {
            // The archive holds root's files: it is written inside the collection folder, which
            // only root may enter, made root's alone there and then moved beside the folder, so no
            // other user ever sees it open or readable.
            const std::string inner = std::string(dir) + "/" + QN_DIAGNOSE_LOCAL_ARCHIVE_PART;
            // Each module folder is named on its own, relative to dir through -C, so the
            // half-written archive lying in the same folder is not packed into itself.
            std::vector<std::string> argv = {"tar", "cvzf", inner, "-C", dir, "--"};
            std::vector<std::string> names;
            size_t len = 0;
            for (int i = 0; i < QN_DIAGNOSE_MODULE_TYPE_MAX; i++) {
                // The folder's entries are exactly the module folders the driver made.
                std::string path = std::string(dir) + "/" + s_DiagnoseModuleName[i];
                struct stat st;
                if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    argv.push_back(s_DiagnoseModuleName[i]);
                    len += strlen(s_DiagnoseModuleName[i]) + 1;
                }
            }
            // The arguments go to tar as a vector, but their estimated total still has to stay
            // below QN_DIAGNOSE_CMD_LEN; each folder name counts one more for its separator.
            if (len + inner.size() + 2 * strlen(dir) + 32 >= QN_DIAGNOSE_CMD_LEN) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tar cmd is overflow\n");
            } else {
                QN_RUN_CMD_OPTS opts = {};
                opts.TimeoutMs = 600U * 1000U;
                opts.MergeStderr = TRUE;
                QN_RUN_CMD_RESULT res;
                int st = QN_RunCmdVec(argv, &opts, &res);
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s", res.Output.c_str());
                const std::string line = QN_RunCmdLine(argv);
                // GNU tar exits with 1 when a file changed while it was read, which live logs can
                // cause. The archive is kept in that case.
                if (st == 1)
                    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Cmd: %s exitStatus %d \n", line.c_str(), st);
                else if (st != 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cmd: %s failed\n", line.c_str());
                // The mode is narrowed before the move, so the archive does not appear under its
                // final name with wider rights. rename replaces an archive of an earlier run in
                // one step. If either call fails, the new archive stays in the folder and is
                // deleted with it.
                if ((st == 0 || st == 1) && (chmod(inner.c_str(), 0600) != 0 || rename(inner.c_str(), tarPath) != 0))
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Move %s to %s failed(%d:%s)\n", inner.c_str(), tarPath, -errno,
                                 strerror(errno));
            }
        }
        // Reached after each outcome above, a failed creation included; a finished archive has
        // already been moved out by now.
        _QN_RemoveDiagLogFilePath(dir);
    }
    QN_AgentMemFree(param);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "collect diagnose info by cmdline end\n");
    // Cleared only after the folder has been dealt with: a command let in earlier would work in
    // the same folder while it is being deleted.
    s_CmdCollectRunning.store(false);
    return nullptr;
}

bool _QN_DiagnoseCmdCollectRunning(void)
{
    return s_CmdCollectRunning.load();
}

void QN_RunCollectDiagInfoByCmdLine(const char *Text, size_t Len)
{
    if (QN_AgentDiagnoseLogRoot().empty()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not support diagnose log\n");
        return;
    }
    QN_CMD_DIAGNOSE_PARAM *param = _QN_DiagnoseCmdParamParse(Text, static_cast<uint32_t>(Len));
    if (param == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse cmd param failed\n");
        return;
    }
    bool idle = false;
    // Test and claim are one atomic step, so of two commands arriving together just one gets
    // through. The refused one frees its own parameter and leaves the flag alone, since that
    // belongs to the running collection.
    if (!s_CmdCollectRunning.compare_exchange_strong(idle, true)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Diagnose collection by cmdline is running already\n");
        QN_AgentMemFree(param);
        return;
    }
    int ret = QN_DiagnoseThreadRun(_QN_AgentCollectDiagLogByCmd, param, "DiagLogByCmd");
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create thread failed, ret = %d\n", ret);
        // No thread took over, so the parameter and the flag are given back here; a flag left set
        // would refuse every later command.
        QN_AgentMemFree(param);
        s_CmdCollectRunning.store(false);
    }
}
