/*
 * Reads host figures from statvfs, procfs, sysfs and the output of tc, and turns them into numbers
 * or decimal texts. The public probes pass the real paths to helpers that take the path or root as
 * an argument, so the parsing can run over other files. CPU count and total memory go through two
 * atomic function pointers, which give -ENOENT until a setter installs them. QN_GetTotalCpu
 * depends on g_CpuNum, which must be set first and must match the callers' arrays.
 */
#include "cpe-agent/src/base/device_info.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/run_cmd.h"

// Bounds the entries QN_GetTotalCpu writes; while it is 0, that call opens the file but fills
// nothing.
uint32_t g_CpuNum = 0;

// sysconf gives -1 on failure, so callers must check the sign before using the result as a count.
int32_t QN_GetCPUNum(void)
{
    return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
}

namespace {

std::atomic<int (*)(uint32_t *)> s_GetCpuNum{nullptr};
std::atomic<int (*)(uint32_t *)> s_GetTotalMem{nullptr};

const size_t kPathMax = 1024;

// Opened close-on-exec; null and the error logged when it cannot be.
FILE *OpenRead(const char *Path)
{
    FILE *f = fopen(Path, "re");
    if (f == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot open %s : %s\n", Path, strerror(errno));
    return f;
}

// Every decimal digit of Line, in order, at most 31 of them.
void CopyDigits(const char *Line, char *Out)
{
    size_t n = 0;
    // Works on a whole "label: value unit" line because label and unit hold no digits: "MemTotal:
    // 16384 kB" gives "16384". The bound leaves room for the terminator.
    for (const char *p = Line; *p != '\0' && n < QN_DEVICE_INFO_TEXT_LEN - 1; ++p) {
        if (*p >= '0' && *p <= '9')
            Out[n++] = *p;
    }
    Out[n] = '\0';
}

int _QN_GetNicProcValue(const std::string &PathRoot, const char *Key, uint64_t *Value)
{
    std::string path = PathRoot + "/" + Key;
    if (path.size() >= kPathMax) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Nic stats %s path is overflow\n", Key);
        return -EOVERFLOW;
    }
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        // Saved at once, since the logging call may change errno before it is returned.
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Open %s failed(%d:%s)\n", path.c_str(), err, strerror(err));
        return -err;
    }
    char line[64];
    bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!got) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get path %s value failed\n", path.c_str());
        return -ENOENT;
    }
    char *end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure here.
    errno = 0;
    unsigned long long v = strtoull(line, &end, 0);
    while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r'))
        ++end;
    // Accepts one whole number and nothing else. The search for '-' is needed because strtoull
    // takes "-1" without an error and wraps it to 18446744073709551615.
    if (end == line || end == nullptr || *end != '\0' || errno != 0 || strchr(line, '-') != nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get %s value failed\n", path.c_str());
        return -EINVAL;
    }
    *Value = v;
    return 0;
}

int _QN_GetNetworkIntfStats(const char *Root, const char *IfName, QN_NIC_STATS *NicStats)
{
    std::string dir = std::string(Root) + "/" + IfName + "/statistics";
    if (dir.size() >= kPathMax) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Nic stats pathRoot is overflow\n");
        return -EOVERFLOW;
    }
    const struct {
        const char *Key;
        uint64_t *Out;
    } counters[] = {
        {"rx_errors", &NicStats->RxErrPkts},       {"rx_dropped", &NicStats->RxDropPkts},
        {"rx_fifo_errors", &NicStats->RxOverRuns}, {"tx_errors", &NicStats->TxErrPkts},
        {"tx_dropped", &NicStats->TxDropPkts},     {"tx_fifo_errors", &NicStats->TxOverRuns},
    };
    for (const auto &c : counters) {
        int rc = _QN_GetNicProcValue(dir, c.Key, c.Out);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get %s failed(%d:%s)\n", c.Key, rc, strerror(-rc));
            return rc;
        }
    }
    return 0;
}

// `tc` through the argument-vector helper: the interface name is one word, never shell text.
int _QN_GetQdiscStats(const char *IfName, QN_NIC_STATS *NicStats)
{
    const std::vector<std::string> argv = {"tc", "-s", "qdisc", "show", "dev", IfName};
    const std::string line = QN_RunCmdLine(argv);
    // The joined line serves this check and the log; the command itself runs from argv. The fixed
    // words take 21 characters, so a name of 234 passes and one of 235 is refused.
    if (strlen("tc -s qdisc show dev ") + strlen(IfName) >= 256) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tc cmd is overflow\n");
        return -EOVERFLOW;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s \n", line.c_str());
    QN_RUN_CMD_OPTS opts = {0, FALSE, TRUE};
    QN_RUN_CMD_RESULT result;
    QN_RunCmdVec(argv, &opts, &result);
    if (result.SpawnErr != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "cmd %s exec failed(%d:%s)\n", line.c_str(), result.SpawnErr,
                     strerror(result.SpawnErr));
        // SpawnErr is a positive errno value, negated to match the other helpers.
        return -result.SpawnErr;
    }
    return _QN_ParseQdiscDrops(result.Output, &NicStats->QdiscDropPkts);
}

int _QN_CentOsGetCpuNum(uint32_t *CpuNum)
{
    int32_t n = QN_GetCPUNum();
    if (n <= 0)
        return -EINVAL;
    *CpuNum = static_cast<uint32_t>(n);
    return 0;
}

int _QN_CentOsGetTotalMem(uint32_t *TotalMem)
{
    // Zeroed because QN_GetMemInfo writes nothing when the file cannot be opened; an empty total
    // is then how the failure shows.
    char total[QN_DEVICE_INFO_TEXT_LEN] = {0}, avail[QN_DEVICE_INFO_TEXT_LEN] = {0},
         used[QN_DEVICE_INFO_TEXT_LEN] = {0};
    QN_GetMemInfo(total, avail, used);
    if (total[0] == '\0') {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get total memory failed\n");
        return -EINVAL;
    }
    char *end = nullptr;
    long long kib = strtoll(total, &end, 10);
    // The upper bound is the largest KiB figure whose MiB value still fits 32 bits, so the cast
    // below cannot cut it.
    if (kib < 0 || kib > 0xFFFFFFFFLL * 1024) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Trans total memory from string to int failed\n");
        return -EINVAL;
    }
    // Rounds down: 16384256 KiB gives 16000 MiB, and anything below 1024 KiB gives 0, which is
    // refused next.
    uint32_t mib = static_cast<uint32_t>(kib / 1024);
    if (mib == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Total memory is less than 1 MB\n");
        return -EINVAL;
    }
    *TotalMem = mib;
    return 0;
}

} // namespace

// Multiplies before dividing, so fragments smaller than 1 KiB are not lost: 3 blocks of 512 bytes
// give 1 KiB, not 0. With 1000 blocks, 250 of them free, and 4096-byte fragments, the texts are
// 4000, 1000 and 3000.
void _QN_DiskFigures(uint64_t Blocks, uint64_t FreeBlocks, uint64_t FrameSize, char *TotalDisk, char *FreeDisk,
                     char *UsedDisk)
{
    // KiB from the fragment size the block counts are given in.
    const uint64_t total = Blocks * FrameSize / 1024;
    const uint64_t free = FreeBlocks * FrameSize / 1024;
    snprintf(TotalDisk, QN_DEVICE_INFO_TEXT_LEN, "%llu", static_cast<unsigned long long>(total));
    snprintf(FreeDisk, QN_DEVICE_INFO_TEXT_LEN, "%llu", static_cast<unsigned long long>(free));
    snprintf(UsedDisk, QN_DEVICE_INFO_TEXT_LEN, "%llu", static_cast<unsigned long long>(total - free));
}

int QN_GetDiskInfo(char *TotalDisk, char *FreeDisk, char *UsedDisk)
{
    struct statvfs st;
    if (statvfs("/", &st) != 0)
        return -1;
    // Block counts are in units of f_frsize, not f_bsize. f_bfree includes the blocks reserved for
    // privileged users, so the free figure can exceed what an ordinary process may fill.
    _QN_DiskFigures(st.f_blocks, st.f_bfree, st.f_frsize, TotalDisk, FreeDisk, UsedDisk);
    return 0;
}

void _QN_GetMemInfoFrom(const char *Path, char *TotalMem, char *FreeMem, char *UsedMem)
{
    FILE *f = OpenRead(Path);
    if (f == nullptr)
        return;
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strstr(line, "MemTotal") != nullptr) {
            CopyDigits(line, TotalMem);
        } else if (strstr(line, "MemAvailable") != nullptr) {
            CopyDigits(line, FreeMem);
            // Relies on MemTotal coming before MemAvailable, as in "/proc/meminfo"; the lines
            // after it are not needed.
            break;
        }
    }
    fclose(f);
    // Computed from the texts just written: a total of 1000 and 400 available give 600 used.
    const unsigned long long used = strtoull(TotalMem, nullptr, 10) - strtoull(FreeMem, nullptr, 10);
    snprintf(UsedMem, QN_DEVICE_INFO_TEXT_LEN, "%llu", used);
}

void QN_GetMemInfo(char *TotalMem, char *FreeMem, char *UsedMem)
{
    _QN_GetMemInfoFrom("/proc/meminfo", TotalMem, FreeMem, UsedMem);
}

// Adds up the numeric fields of each per-CPU line: "cpu0 10 0 5 85 0" gives a total of 100 and an
// idle figure of 85. Totals and Idles need room for CpuNum entries. Entries go by line position,
// not by the number in the label, so with cpu1 offline the figures of cpu2 land in entry 1.
int _QN_GetTotalCpuFrom(const char *Path, uint32_t CpuNum, uint64_t *Totals, uint64_t *Idles)
{
    FILE *f = OpenRead(Path);
    if (f == nullptr)
        return -1;
    // Cleared only after the file has opened, so a failed open leaves the arrays alone, while
    // entries with no line of their own read 0.
    for (uint32_t i = 0; i < CpuNum; ++i)
        Totals[i] = Idles[i] = 0;
    char buf[256];
    uint32_t cpu = 0;
    while (cpu < CpuNum && fgets(buf, sizeof(buf), f) != nullptr) {
        buf[strcspn(buf, "\r\n")] = '\0';
        // The per-CPU lines stand together at the top, so the first other line ends the scan.
        if (strncmp(buf, "cpu", 3) != 0)
            break;
        if (buf[3] == ' ')
            continue; // the all-CPU line
        const char *p = strchr(buf, ' ');
        int field = 0;
        while (p != nullptr && *p != '\0') {
            while (*p == ' ')
                ++p;
            if (*p == '\0')
                break;
            const char *end = strchr(p, ' ');
            // Copied out so that strtoull must stop at the end of the word; a word that is not
            // entirely a number adds nothing but still counts as a field.
            std::string word(p, end == nullptr ? strlen(p) : static_cast<size_t>(end - p));
            ++field;
            char *stop = nullptr;
            errno = 0;
            unsigned long long v = strtoull(word.c_str(), &stop, 10);
            if (stop != word.c_str() && *stop == '\0' && errno == 0 && word[0] != '-') {
                Totals[cpu] += v;
                if (field == 4)
                    Idles[cpu] = v;
            }
            // Null after the last word, which ends the loop.
            p = end;
        }
        ++cpu;
    }
    fclose(f);
    return 0;
}

int QN_GetTotalCpu(uint64_t *Totals, uint64_t *Idles)
{
    return _QN_GetTotalCpuFrom("/proc/stat", g_CpuNum, Totals, Idles);
}

int _QN_ParseQdiscDrops(const std::string &Output, uint64_t *Drops)
{
    static const char kKey[] = "(dropped ";
    for (const std::string &line : QN_RunCmdSplitLines(Output)) {
        size_t at = line.find(kKey);
        if (at == std::string::npos)
            continue;
        // Steps over the nine characters of the key to the first digit: "(dropped 3, overlimits 0"
        // leaves p at "3, overlimits 0".
        const char *p = line.c_str() + at + sizeof(kKey) - 1;
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 10);
        // The digit test refuses blanks and signs, which strtoull would skip or accept by itself.
        if (end == p || errno != 0 || *p < '0' || *p > '9') {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get qdisc dropped failed\n");
            return -EINVAL;
        }
        *Drops = v;
    }
    return 0;
}

int _QN_GetNicStatsUnder(const char *Root, const char *IfName, QN_NIC_STATS *NicStats)
{
    if (IfName == nullptr || NicStats == nullptr)
        return -EINVAL;
    int rc = _QN_GetNetworkIntfStats(Root, IfName, NicStats);
    if (rc != 0)
        return rc;
    // Runs tc only after the sysfs counters were read, so an interface without a statistics
    // directory fails before any command is started.
    return _QN_GetQdiscStats(IfName, NicStats);
}

int QN_GetNicStats(uint32_t, const char *IfName, QN_NIC_STATS *NicStats)
{
    return _QN_GetNicStatsUnder("/sys/class/net", IfName, NicStats);
}

int QN_GetCpuNum(uint32_t *CpuNum)
{
    // Loaded once, so the pointer tested is the one called even if the operations are cleared in
    // between.
    int (*op)(uint32_t *) = s_GetCpuNum.load();
    return op == nullptr ? -ENOENT : op(CpuNum);
}

int QN_GetTotalMem(uint32_t *TotalMem)
{
    int (*op)(uint32_t *) = s_GetTotalMem.load();
    return op == nullptr ? -ENOENT : op(TotalMem);
}

void QN_AgentSetCPEHardwareInfoOps(void)
{
    s_GetCpuNum.store(_QN_CentOsGetCpuNum);
    s_GetTotalMem.store(_QN_CentOsGetTotalMem);
}

void QN_AgentSetPOPHardwareInfoOps(void)
{
    QN_AgentSetCPEHardwareInfoOps();
}

void _QN_AgentClearHardwareInfoOps(void)
{
    s_GetCpuNum.store(nullptr);
    s_GetTotalMem.store(nullptr);
}
