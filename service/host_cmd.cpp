#include "service/host_cmd.h"

#include <stdarg.h>

#include <string>
#include <vector>

#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr uint32_t kCmdMax = 256;

} // namespace

int QNEnv_RunCmd(const char *Format, ...)
{
    if (Format == nullptr)
        return -1;
    char cmd[kCmdMax];
    va_list ap;
    va_start(ap, Format);
    uint32_t len = QN_VSNPrintf(cmd, sizeof(cmd), Format, ap);
    va_end(ap);
    QN_FileLog("<Info>%s\n", cmd);
    if (cmd[0] == '\0' || len >= sizeof(cmd))
        return -1;
    std::vector<std::string> words;
    if (!QN_RunCmdSplitWords(cmd, &words)) {
        QN_FileLog("<Error>command '%s' is not a plain command, not run\n", cmd);
        return -1;
    }
    QN_RUN_CMD_OPTS opts = {0, FALSE, TRUE};
    return QN_RunCmdVec(words, &opts, nullptr);
}
