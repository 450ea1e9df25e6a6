#include "service/env_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tessel/include/qn_con_state_notify.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

struct EventName {
    uint32_t Type;
    const char *Name;
};

constexpr EventName kEventNames[] = {
    {0, "Conn UP"},
    {1, "Conn DOWN"},
    {2, "Keepalive Timeout"},
    {3, "Conn Srtt"},
    {4, "PathChange Success"},
    {5, "PathChange Failed"},
    {6, "Probe TimeOut"},
    {7, "Interface Down"},
    {8, "Conn UP"},
    {9, "Conn LossRate"},
    {10, "Conn Recreate"},
    {32, "Link UP"},
    {33, "Link Down"},
    {34, "Link Srtt"},
    {64, "LTT Established"},
    {65, "LTT Destroyed"},
    {66, "LTT Rst"},
    {67, "LTT No Respond"},
    {68, "LTT Recovered"},
    {69, "LTT Long 0-Win"},
    {70, "LTT Conflict"},
    {71, "LTT 3WHS"},
    {72, "LTT Malformed"},
    {73, "LTT Existed"},
    {74, "LTT No Resource"},
    {75, "LTT Unexpected"},
    {76, "LTT SLA RTO"},
    {77, "LTT SLA RTO Clear"},
    {78, "LTT SLA Congested"},
    {79, "LTT SLA Congested Clear"},
    {80, "LTT Pmtu"},
    {81, "Out Queue Congested"},
    {82, "Out Queue Congested Clear"},
    {83, "LTT Exceeded the limit"},
    {128, "DupConn UP"},
    {129, "DupConn Down"},
};

constexpr uint32_t kCmdMax = 256;
constexpr uint8_t kConnNotifyModule = 2;

} // namespace

const char *QN_ConnNotifyTypeDesc(uint32_t Type)
{
    for (const EventName &e : kEventNames)
        if (e.Type == Type)
            return e.Name;
    return "UnKnow Event";
}

void QN_LinuxDeviceDirectlyNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    (void)Type;
    if (Module != kConnNotifyModule)
        return;
    // A notice shorter than the record is not read past its end.
    if (Info == nullptr || Size < sizeof(QN_CON_STATE_NOTIFY)) {
        QN_FileLog("<Warn>mobile device recv event from dp: short record (%u bytes) ignored\n", Size);
        return;
    }
    QN_CON_STATE_NOTIFY n;
    memcpy(&n, Info, sizeof(n));
    uint32_t s = n.SrcIp.V4, d = n.DstIp.V4;
    QN_FileLog("<Info>mobile device recv event from dp: Type=%u[%s], Id=%u Value=%u Source=%u.%u.%u.%u:%u "
               "Dest=%u.%u.%u.%u:%u\n",
               n.Type, QN_ConnNotifyTypeDesc(n.Type), n.Id, n.Value, (s >> 24) & 0xffU, (s >> 16) & 0xffU,
               (s >> 8) & 0xffU, s & 0xffU, n.SrcPort, (d >> 24) & 0xffU, (d >> 16) & 0xffU, (d >> 8) & 0xffU,
               d & 0xffU, n.DstPort);
}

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

int QNEnv_SysRead(const char *Path, void *Buf, ssize_t Size, ssize_t *Count)
{
    if (Size < 0 || Path == nullptr || (Buf == nullptr && Size > 0))
        return EINVAL;
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n;
    do {
        n = read(fd, Buf, static_cast<size_t>(Size));
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    close(fd);
    if (err != 0)
        return err;
    if (Count != nullptr)
        *Count = n;
    return 0;
}

int QNEnv_SysWrite(const char *Path, const void *Buf, ssize_t Len)
{
    if (Len < 0 || Path == nullptr || (Buf == nullptr && Len > 0))
        return EINVAL;
    int fd = open(Path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n;
    do {
        n = write(fd, Buf, static_cast<size_t>(Len));
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : (n < Len ? EIO : 0);
    close(fd);
    return err;
}

int QNEnv_SysReadInt(const char *Path, uint32_t *Value)
{
    char buf[32];
    ssize_t n = 0;
    int err = QNEnv_SysRead(Path, buf, sizeof(buf), &n);
    if (err != 0)
        return err;
    if (n >= static_cast<ssize_t>(sizeof(buf)))
        return ERANGE;
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 0);
    if ((v == LONG_MAX || v == LONG_MIN) && errno == ERANGE)
        return ERANGE;
    if (v == 0 && errno != 0)
        return errno;
    if (end == buf)
        return EINVAL;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\v' || *end == '\f')
        end++;
    if (*end != '\0')
        return EINVAL;
    if (Value != nullptr)
        *Value = static_cast<uint32_t>(v);
    return 0;
}

int QNEnv_SysWriteInt(const char *Path, int32_t Value)
{
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%d", Value);
    if (len < 1 || len > 31)
        return EINVAL;
    return QNEnv_SysWrite(Path, buf, len);
}

void QN_MemInfoShow(void)
{
    for (int id = 0; id < QN_MEM_MOD_MAX; id++) {
        QN_USEAGE_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemGetUsage(id, &info);
        if (info.MemCounter != 0)
            QN_FileLog("<Info>[meminfo]: %s[%d] memUsage=%d, memCount=%d\n", info.Name, id,
                       static_cast<int>(info.MemUsage), static_cast<int>(info.MemCounter));
    }
    for (int id = 0; id < 64; id++) {
        MEMPOOL_INFO info;
        memset(&info, 0, sizeof(info));
        QN_MemPoolUsageById(id, &info);
        if (info.BlockSize != 0)
            QN_FileLog("<Info>[mempool]: %s[%d] BlockNum=%d\n", info.Name, id, static_cast<int>(info.BlockNum));
    }
}
