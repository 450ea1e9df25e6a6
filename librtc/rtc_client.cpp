#include "librtc/rtc_client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "librtc/rtc_netlink_monitor.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log_mask.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

// Guards the count and the start and stop sequences.
std::recursive_mutex gs_RTCRefLock;
uint16_t gs_RTCInitRef = 0;
const BOOL gs_RTCSocketConfig = TRUE;

// Masked copy of a command text, for the log.
std::string Masked(const char *Text, size_t Len)
{
    std::string copy(Text, strnlen(Text, Len));
    std::vector<char> out(copy.size() + 1);
    QN_SafeStrFuzzy(out.data(), static_cast<uint32_t>(out.size()), copy.c_str());
    return std::string(out.data());
}

// Splits a command text into words; a text with shell syntax, an empty one and one of
// QN_RTC_CMD_BUF_LEN characters or more are not run (a cut command would be another command).
BOOL CmdWords(const char *Cmd, std::vector<std::string> *Words)
{
    if (Cmd == nullptr || strnlen(Cmd, QN_RTC_CMD_BUF_LEN) >= QN_RTC_CMD_BUF_LEN)
        return FALSE;
    return QN_RunCmdSplitWords(Cmd, Words);
}

// Runs the words without a shell; the result as QN_RunCmdVec gives it.
int RunWords(const std::vector<std::string> &Words, BOOL Merge, QN_RUN_CMD_RESULT *Result)
{
    QN_RUN_CMD_OPTS opts;
    memset(&opts, 0, sizeof(opts));
    opts.TimeoutMs = QN_RTC_CMD_TIMEOUT_MS;
    opts.MergeStderr = Merge;
    opts.Quiet = TRUE;
    return QN_RunCmdVec(Words, &opts, Result);
}

// Formats a command into Cmd (QN_RTC_CMD_BUF_LEN bytes): 0, or -75 when it does not fit.
int FormatCmd(char *Cmd, const char *Format, va_list Args) __attribute__((format(printf, 2, 0)));
int FormatCmd(char *Cmd, const char *Format, va_list Args)
{
    int n = vsnprintf(Cmd, QN_RTC_CMD_BUF_LEN, Format, Args);
    if (n >= 0 && n < QN_RTC_CMD_BUF_LEN)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to print to buffer due to not enough space: %s\n",
                 Masked(Cmd, QN_RTC_CMD_BUF_LEN).c_str());
    return -EOVERFLOW;
}

int WriteFile(const char *Cmd, uint32_t CmdLen, const char *FilePath, int Flags)
{
    if (Cmd == nullptr || FilePath == nullptr)
        return -EINVAL;
    const std::string text = Masked(Cmd, CmdLen);
    int fd = open(FilePath, Flags, 0644);
    if (fd < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "open failed, filepath:%s cmd:%s ret = %d error_string:%s\n", FilePath,
                     text.c_str(), -err, strerror(err));
        return -err;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Exec Path:%s, Cmd:%s\n", FilePath, text.c_str());
    int rc = 0;
    ssize_t n = write(fd, Cmd, CmdLen);
    if (n != static_cast<ssize_t>(CmdLen)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write failed, filepath:%s, cmd:%s error_string:%s return:%zd\n", FilePath,
                     text.c_str(), strerror(n < 0 ? errno : EIO), n);
        rc = -EIO;
    }
    close(fd);
    return rc;
}

} // namespace

int QN_RTCBaseInit(const char *LogFile)
{
    (void)LogFile;
    BOOL dispatchStarted = FALSE;
    BOOL imcStarted = FALSE;
    BOOL memRegistered = FALSE;
    int rc = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(gs_RTCRefLock);
        if (gs_RTCInitRef != 0) {
            gs_RTCInitRef++;
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "librtc already init(%u)\n", gs_RTCInitRef);
            return 0;
        }
        QN_RtcVersionDump(QN_DumpInfo);
        rc = QN_LibrtcMemModuleRegister();
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "register memory failed.\n");
            return rc;
        }
        memRegistered = TRUE;
        if (QN_RTCisSocketConfig()) {
            rc = QN_DispatchClientInit();
            if (rc < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "failed to init dispatch client\n");
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "failed to init dispatch client, tavik to do\n");
                // Not an error of the start: IMC connects on first use.
                return 0;
            }
            dispatchStarted = TRUE;
        }
        rc = QN_ImcConfClientInit();
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "failed to QN_ImcConfClientInit: %s\n", strerror(-rc));
        } else {
            imcStarted = TRUE;
            gs_RTCInitRef = 1;
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "librtc init(%u)\n", gs_RTCInitRef);
            rc = 0;
        }
    }
    if (rc < 0) {
        if (dispatchStarted)
            QN_DispatchClientExit();
        if (imcStarted)
            QN_ImcConfClientRelease();
        if (memRegistered)
            QN_LibrtcMemModuleUnregister();
    }
    return rc;
}

void QN_RTCBaseExit(void)
{
    std::lock_guard<std::recursive_mutex> guard(gs_RTCRefLock);
    if (gs_RTCInitRef == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "librtc already exit(%u)\n", gs_RTCInitRef);
        return;
    }
    if (gs_RTCInitRef == 1) {
        QN_DispatchClientExit();
        QN_ImcConfClientRelease();
        QN_LibrtcMemModuleUnregister();
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "librtc exit(%u)\n", gs_RTCInitRef);
        gs_RTCInitRef = 0;
        return;
    }
    gs_RTCInitRef--;
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "librtc exit(%u)\n", gs_RTCInitRef);
}

uint16_t QN_RTCInitRef(void)
{
    std::lock_guard<std::recursive_mutex> guard(gs_RTCRefLock);
    return gs_RTCInitRef;
}

int QN_RTCInit(const char *LogFile)
{
    int rc = QN_FlexMsgInit();
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_FlexMsgInit(err: %d)\n", rc);
        return rc;
    }
    rc = QN_RTCBaseInit(LogFile);
    if (rc < 0)
        return rc;
    rc = QN_RTCMonitorInit();
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCMonitorInit(err: %d)\n", rc);
    return rc;
}

void QN_RTCExit(void)
{
    // The monitor's memory is charged to the client's memory module: free it while the module
    // is still registered.
    QN_RTCMonitorUninit();
    QN_RTCBaseExit();
    QN_FlexMsgRelease();
}

BOOL QN_RTCisSocketConfig(void)
{
    return gs_RTCSocketConfig;
}

int QN_RTCExecCmd(const char *cmd, char *buf, int size)
{
    if (buf != nullptr && size > 0)
        memset(buf, 0, static_cast<size_t>(size));
    if (cmd == nullptr || buf == nullptr || size <= 0)
        return 0;
    const std::string text = Masked(cmd, QN_RTC_CMD_BUF_LEN);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", text.c_str());
    std::vector<std::string> words;
    QN_RUN_CMD_RESULT result;
    if (!CmdWords(cmd, &words) || (RunWords(words, TRUE, &result), result.SpawnErr != 0)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid cmd %s\n", text.c_str());
        return 0;
    }
    // Pieces as a line reader of 1024 bytes gives them: a line, or 1023 bytes of a longer one.
    const std::string &out = result.Output;
    size_t count = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        size_t len = (eol == std::string::npos ? out.size() : eol + 1) - pos;
        if (len > QN_RTC_CMD_BUF_LEN - 1)
            len = QN_RTC_CMD_BUF_LEN - 1;
        if (len + count >= static_cast<size_t>(size)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "orv_exec_cmd: over size\n");
            break;
        }
        memcpy(buf + count, out.data() + pos, len);
        count += len;
        pos += len;
    }
    return static_cast<int>(count);
}

int QN_RTCVpnExecCmd(char *ResultBuf, int ResultBufSize, uint32_t VpnId, const char *CmdFormat, ...)
{
    (void)VpnId;
    char cmd[QN_RTC_CMD_BUF_LEN] = {};
    va_list args;
    va_start(args, CmdFormat);
    int rc = FormatCmd(cmd, CmdFormat, args);
    va_end(args);
    return rc != 0 ? rc : QN_RTCExecCmd(cmd, ResultBuf, ResultBufSize);
}

int QN_RTCSystem(const char *cmd)
{
    if (cmd == nullptr)
        return -1;
    const std::string text = Masked(cmd, QN_RTC_CMD_BUF_LEN);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s\n", text.c_str());
    std::vector<std::string> words;
    QN_RUN_CMD_RESULT result;
    if (CmdWords(cmd, &words) && RunWords(words, FALSE, &result) == 0)
        return 0;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s , rc=%d\n", text.c_str(), -1);
    return -1;
}

int QN_RTCVpnSystem(uint32_t VpnId, const char *CmdFormat, ...)
{
    (void)VpnId;
    char cmd[QN_RTC_CMD_BUF_LEN] = {};
    va_list args;
    va_start(args, CmdFormat);
    int rc = FormatCmd(cmd, CmdFormat, args);
    va_end(args);
    return rc != 0 ? rc : QN_RTCSystem(cmd);
}

int QN_RTCSystemAndGetExitStatus(const char *Cmd, int32_t *OutStatus)
{
    int32_t status = -1;
    int rc = QN_RTC_CMD_NOT_RUN;
    std::vector<std::string> words;
    QN_RUN_CMD_RESULT result;
    if (Cmd != nullptr && CmdWords(Cmd, &words)) {
        RunWords(words, FALSE, &result);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", Masked(Cmd, QN_RTC_CMD_BUF_LEN).c_str());
        if (result.SpawnErr != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "system error!");
        } else if (result.Status >= 0) {
            status = result.Status;
            rc = status == 0 ? 0 : QN_RTC_CMD_NOT_RUN;
        }
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "system error!");
    }
    if (OutStatus != nullptr)
        *OutStatus = status;
    return rc;
}

int QN_RTCParseIpSubnet(char *IpSubnet, int IpSubnetLen, uint32_t *Ip, uint8_t *Mask)
{
    if (IpSubnet == nullptr || Ip == nullptr || Mask == nullptr || IpSubnetLen <= 0)
        return -EINVAL;
    const size_t len = strnlen(IpSubnet, static_cast<size_t>(IpSubnetLen));
    char *slash = static_cast<char *>(memchr(IpSubnet, '/', len));
    uint32_t mask = 32;
    if (slash == nullptr && len == static_cast<size_t>(IpSubnetLen)) {
        // No terminator inside the buffer: whatever follows is not the caller's text.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buf oversize %d:%d\n", IpSubnetLen, IpSubnetLen);
        return -ESRCH;
    }
    if (slash != nullptr) {
        *slash = '\0';
        // Decimal digits alone, of a value that the byte holds: "/-1" or "/280" cut to 8 bits
        // would be another prefix, and "/24x" is no mask.
        static const char kBlanks[] = " \t\r\n\v\f";
        const char *p = slash + 1 + strspn(slash + 1, kBlanks);
        const char *digits = p;
        mask = 0;
        while (*p >= '0' && *p <= '9' && mask <= UINT8_MAX)
            mask = mask * 10 + static_cast<uint32_t>(*p++ - '0');
        p += strspn(p, kBlanks);
        if (p == digits || *p != '\0' || mask > UINT8_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", IpSubnet);
            return -EAGAIN;
        }
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "no / in ipsubnet-parse, using default mask %u : %s\n", 32U, IpSubnet);
    }
    uint32_t ip = 0;
    const char *rest = QN_SafeStrGetIp4Addr(IpSubnet, static_cast<uint32_t>(strlen(IpSubnet)), &ip);
    if (rest == nullptr || *rest != '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "parse ip error in ipsubnet-parse: %s\n", IpSubnet);
        return -EAGAIN;
    }
    *Ip = ip;
    *Mask = static_cast<uint8_t>(mask);
    return 0;
}

int QN_RTCWriteFile(const char *Cmd, uint32_t CmdLen, const char *FilePath)
{
    return WriteFile(Cmd, CmdLen, FilePath, O_WRONLY | O_CLOEXEC);
}

int QN_RTCWriteFileSync(const char *Cmd, uint32_t CmdLen, const char *FilePath)
{
    return WriteFile(Cmd, CmdLen, FilePath, O_RDWR | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW);
}
