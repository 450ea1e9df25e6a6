/*
 * Asks the datapath for its tables and counters and writes the answers to files in the given
 * folder. _QN_CreateDiagDatapathInfo walks s_DiagLogDispatch and picks a writer for each row; most
 * rows go through Request and WriteSync, which fetch a text reply and store it. The ipset and
 * access-name rows first store a list, then read that file back and ask for the entries named in
 * it. Shaper data comes through a separate client, and processor statistics are gathered in memory
 * before they are written. Failures are logged and the walk goes on, so one missing table does not
 * cost the others.
 */
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_datapath.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_collect.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_tools.h"
#include "librtc/agent_log.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

// Each row holds module, request type and output file name. _QN_CreateDiagDatapathInfo recognises
// the special rows by their numbers, so changing one here can silently move a row to the plain
// handling. Rows short of QN_DIAG_LOG_DISPATCH_NUM would be zero-filled and still requested.
const QN_DIAGNOSE_LOG_DISPATCH s_DiagLogDispatch[QN_DIAG_LOG_DISPATCH_NUM] = {
    {8, 2, "loglevel"},   {1, 1, "memusage"},         {1, 2, "mempoolusage"}, {3, 2, "policy_table"},
    {3, 7, "snat_table"}, {3, 12, "dnat_table"},      {3, 17, "dns_table"},   {3, 1, "flow_table"},
    {4, 4, "if-tbl"},     {4, 8, "lan-tbl"},          {4, 12, "wan-tbl"},     {4, 13, "wan-stats"},
    {2, 18, "cmd"},       {2, 4, "cpe-iptbl"},        {2, 22, "diagnose"},    {2, 21, "halfconn"},
    {2, 12, "link-tbl"},  {2, 19, "lsw-tbl"},         {2, 8, "pop-iptbl"},    {2, 20, "stats"},
    {2, 16, "tunnels"},   {9, 4, "rate_limit_table"}, {6, 10, "ipset"},       {5, 4, "acs_cmd"},
    {12, 1, "qn_stats"},  {7, 307, "orvex_stats"},    {7, 315, "engine_cmd"}, {7, 308, "engine_version"},
    {1, 3, "version"},    {11, 1, "exp_flow_table"},
};

const QN_DIAGNOSE_LOG_IMC s_DiagLogImc[1] = {{QN_IMC_MOD_SHAPER, 3, "shaper_tbl"}};

namespace {

// Bounds the text of the whole shaper table, so its file gets at most 1023 characters however many
// shapers there are.
#define QN_DIAG_SHAPER_TEXT_LEN 1024

// Null selects the path under /proc. Only the pointer is kept, so the string passed to
// QN_DiagnoseSetFlowTablePath has to stay valid as long as a collection may read it.
std::atomic<const char *> s_FlowTablePath{nullptr};

// The whole content of the file Path, created or truncated (0600, never through a link) and synced.
int WriteSync(const char *Path, const char *Data, size_t Len)
{
    int fd = open(Path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    int ret = 0;
    // write may take only part of the data: if 4 of 10 bytes go out, the pointer moves by 4 and
    // the loop goes on with 6. A result of 0 counts as an I/O error, since repeating it could loop
    // without end.
    while (Len > 0) {
        ssize_t n = write(fd, Data, Len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ret = n < 0 ? -errno : -EIO;
            break;
        }
        Data += n;
        Len -= static_cast<size_t>(n);
    }
    // Synced only when all data was written. close runs in each case so that the descriptor is not
    // leaked, and its error is reported only if there was no earlier one.
    if (ret == 0 && fsync(fd) != 0)
        ret = -errno;
    if (close(fd) != 0 && ret == 0)
        ret = -errno;
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write %s failed(%d:%s)\n", Path, ret, strerror(-ret));
    return ret;
}

// Returns false when the joined path was cut. snprintf reports the length without the terminating
// zero: a path of 8 characters does not fit in 8 bytes, hence the strict comparison.
bool PathIn(char *Out, size_t Size, const char *Root, const char *Name)
{
    int n = snprintf(Out, Size, "%s/%s", Root, Name);
    return n >= 0 && static_cast<size_t>(n) < Size;
}

// A name from the datapath's own lists becomes a file name: it must stay one.
bool NameIsFileName(const std::string &Name)
{
    return !Name.empty() && Name.find('/') == std::string::npos && Name != "." && Name != "..";
}

// One request with an optional parameter; the reply payload as text up to its first zero byte.
int Request(uint8_t Module, uint16_t Type, const char *Param, std::string *Text)
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (d == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -ENOMEM;
    }
    QN_DispatchInitHdr(d, Module, Type);
    // Param goes through "%s" because it may be a name read from a datapath list, where a percent
    // sign must not act as a format.
    int ret = Param != nullptr ? QN_DispatchPrintf(d, "%s", Param) : 0;
    if (ret >= 0)
        ret = QN_DispatchConfigure(d);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dispatch exec failed(%d:%s)\n", ret, strerror(-ret));
    } else {
        const uint32_t len = QN_DispatchHeader(d)->Length;
        // Length includes the header. A reply claiming less than the header counts as empty, where
        // a plain subtraction would wrap to a huge size.
        const size_t n = len > QN_DISPATCH_HDR_LEN ? len - QN_DISPATCH_HDR_LEN : 0;
        Text->assign(QN_DispatchPayload(d), strnlen(QN_DispatchPayload(d), n));
        ret = 0;
    }
    QN_DispatchFreeDesc(d);
    return ret;
}

// Appends until read returns 0 without asking for the size first, as files under /proc usually
// report 0. A read error returns false, though Out may already hold the part read before it.
bool ReadWhole(const char *Path, std::string *Out)
{
    int fd = open(Path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        Out->append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

struct ShaperOut {
    char *Text;
    size_t Size;
};

} // namespace

void QN_DiagnoseSetFlowTablePath(const char *Path)
{
    s_FlowTablePath.store(Path);
}

// The path is built first, so a name that does not fit costs no request. A failed request creates
// no file, while an empty reply creates an empty one.
int _QN_WriteDiagLogToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch,
                           const char *CmdConfInfo)
{
    char path[QN_DIAGNOSE_PATH_LEN];
    if (!PathIn(path, sizeof(path), DiagLogRoot, DiagLogDispatch->DiagLogName))
        return -EOVERFLOW;
    std::string text;
    int ret = Request(DiagLogDispatch->Module, DiagLogDispatch->Type, CmdConfInfo, &text);
    return ret != 0 ? ret : WriteSync(path, text.data(), text.size());
}

// Engine 0 and the name orvex_stats give the file orvex_stats_0 and the parameter engine=0.
int _QN_WriteOneEngineLogToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch,
                                uint32_t EngineId)
{
    char path[QN_DIAGNOSE_PATH_LEN];
    int n = snprintf(path, sizeof(path), "%s/%s_%u", DiagLogRoot, DiagLogDispatch->DiagLogName, EngineId);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return -EOVERFLOW;
    const std::string param = "engine=" + std::to_string(EngineId);
    return _QN_WriteDiagLogByDispatchParam(DiagLogDispatch, param.c_str(), path);
}

// Failures are only logged and the result stays 0, so a caller learns nothing from it.
int _QN_WriteEngineLogToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch)
{
    // One engine is asked, whatever the machine has.
    for (uint32_t id = 0; id < 1; id++) {
        if (_QN_WriteOneEngineLogToFile(DiagLogRoot, DiagLogDispatch, id) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write stats to file for engine %u failed\n", id);
    }
    return 0;
}

int _QN_WriteEngineVersionToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch)
{
    return _QN_WriteDiagLogToFile(DiagLogRoot, DiagLogDispatch, "engine=0");
}

int _QN_WriteFlowTableToFile(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch)
{
    // The datapath's flow table file copied in C++; no shell redirects anything here.
    char path[QN_DIAGNOSE_PATH_LEN];
    if (!PathIn(path, sizeof(path), DiagLogRoot, DiagLogDispatch->DiagLogName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "get flow table cmd error\n");
        return -EOVERFLOW;
    }
    const char *src = s_FlowTablePath.load();
    std::string text;
    // The table is read whole before the output is opened, so an unreadable source leaves no empty
    // file behind. Any read failure is reported as -ENOENT.
    if (!ReadWhole(src != nullptr ? src : "/proc/net/qn-conf/flow_table", &text))
        return -ENOENT;
    return WriteSync(path, text.data(), text.size());
}

// Module 5 gives its list under type 4 but is asked about a single access name under type 8, so
// the row {5, 4} is sent as 5/8. Other modules keep their type, as ipset does with 10 for both the
// list and one set.
int _QN_WriteDiagLogByDispatchParam(const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch, const char *DispatchParam,
                                    const char *DiagLogPath)
{
    const uint8_t module = DiagLogDispatch->Module;
    const uint16_t type = module == 5 ? 8 : DiagLogDispatch->Type;
    std::string text;
    int ret = Request(module, type, DispatchParam, &text);
    return ret != 0 ? ret : WriteSync(DiagLogPath, text.data(), text.size());
}

// Needs the list file that _QN_WriteDiagLogToFile stored just before. In "name:web type" the tag
// is found at 0 and the blank at 8, so the name is the 3 characters from 5 and the search goes on
// at 9. A path too long, an unreadable list and an empty one all return -ENOMEM.
int _QN_DealWithEveryIpsetDiagLog(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch)
{
    char list[QN_DIAGNOSE_PATH_LEN];
    std::string text;
    if (!PathIn(list, sizeof(list), DiagLogRoot, DiagLogDispatch->DiagLogName) || !ReadWhole(list, &text) ||
        text.empty())
        return -ENOMEM;
    size_t pos = 0;
    while ((pos = text.find("name:", pos)) != std::string::npos) {
        size_t blank = text.find(' ', pos + 5);
        // A name with no blank after it has no known end, so parsing stops; the files of sets
        // handled before it remain.
        if (blank == std::string::npos) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid format in %s\n", list);
            return -EINVAL;
        }
        const std::string name = text.substr(pos + 5, blank - pos - 5);
        pos = blank + 1;
        char path[QN_DIAGNOSE_PATH_LEN];
        int n = snprintf(path, sizeof(path), "%s/ipset_%s", DiagLogRoot, name.c_str());
        if (!NameIsFileName(name) || n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Skip ipset %s\n", name.c_str());
            continue;
        }
        if (_QN_WriteDiagLogByDispatchParam(DiagLogDispatch, name.c_str(), path) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write ipset %s failed\n", name.c_str());
    }
    return 0;
}

// Reads the stored list back line by line and passes over lines that do not start with a digit. In
// "12  aces7 x" the digits end at 2, the blanks at 4 and the name at 9, giving aces7 and the file
// acsname_aces7. Only lines closed by a newline are considered.
int _QN_DealWithEveryAcsNameDiagLog(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_DISPATCH *DiagLogDispatch)
{
    char list[QN_DIAGNOSE_PATH_LEN];
    std::string text;
    if (!PathIn(list, sizeof(list), DiagLogRoot, DiagLogDispatch->DiagLogName) || !ReadWhole(list, &text) ||
        text.empty())
        return -ENOMEM;
    size_t pos = 0;
    for (size_t eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1) {
        const std::string line = text.substr(pos, eol - pos);
        // The casts matter because isdigit and isspace are undefined for negative values other
        // than EOF, which non-ASCII bytes become where char is signed.
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
            continue;
        size_t b = 0;
        while (b < line.size() && isdigit(static_cast<unsigned char>(line[b])))
            b++;
        while (b < line.size() && isspace(static_cast<unsigned char>(line[b])))
            b++;
        size_t e = b;
        while (e < line.size() && !isspace(static_cast<unsigned char>(line[e])))
            e++;
        // A long access name is cut for its file name on a whole character.
        const std::string name = line.substr(b, QN_Utf8CutLen(line.data() + b, std::min<size_t>(e - b, 1023)));
        if (name.empty())
            continue;
        char path[QN_DIAGNOSE_PATH_LEN];
        int n = snprintf(path, sizeof(path), "%s/acsname_%s", DiagLogRoot, name.c_str());
        if (!NameIsFileName(name) || n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Skip accessname %s\n", name.c_str());
            continue;
        }
        if (_QN_WriteDiagLogByDispatchParam(DiagLogDispatch, name.c_str(), path) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write accessname %s failed\n", name.c_str());
    }
    return 0;
}

// QN_SEPrintf returns the new write position, so the calls have to be chained through p, and
// end.Cut tells at the end whether the text was cut. Buf needs room for at least one byte.
int _QN_DispatchShaperEntryToStr(const QN_CONF_SHAPER *S, char *Buf, size_t BufSize)
{
    char *p = Buf;
    QN_TEXT_END end = QN_TextEnd(Buf, BufSize);
    char id[16];
    snprintf(id, sizeof(id), "{%u}", S->ShaperId);
    Buf[0] = '\0';
    p = QN_SEPrintf(p, end, "Shaper {%u}\n", S->ShaperId);
    p = QN_SEPrintf(p, end, "**Config**\n");
    p = QN_SEPrintf(p, end, "%s SharedCpe(Active): %d\n", id, S->SharedNum);
    p = QN_SEPrintf(p, end, "%s WanKbps(in/out): %d,%d\n", id, static_cast<int>(S->WanInKbps),
                    static_cast<int>(S->WanKbps));
    p = QN_SEPrintf(p, end, "%s BurstMS(in/out): %d,%d\n", id, S->InBurstMs, S->OutBurstMs);
    p = QN_SEPrintf(p, end, "%s BandDist: %d,%d,%d,%d,%d,%d,%d,%d\n", id, S->BandDist[0], S->BandDist[1],
                    S->BandDist[2], S->BandDist[3], S->BandDist[4], S->BandDist[5], S->BandDist[6], S->BandDist[7]);
    p = QN_SEPrintf(p, end, "%s BandLimit(kbps):", id);
    // The count comes from the reply, so it is capped at 8 before it indexes the array. A priority
    // of 0 also ends this list early, whereas the guarantee list below has no such stop.
    const uint8_t num = S->BandLimit.Num < 8 ? S->BandLimit.Num : 8;
    for (uint8_t i = 0; i < num && S->BandLimit.BandLimit[i].Priority != 0; i++)
        p = QN_SEPrintf(p, end, " %u:%u,%u", S->BandLimit.BandLimit[i].Priority, S->BandLimit.BandLimit[i].Inkbps,
                        S->BandLimit.BandLimit[i].Outkbps);
    p = QN_SEPrintf(p, end, " %u\n", S->BandLimit.SharePriority);
    p = QN_SEPrintf(p, end, "%s TotalGuaranteeBandLimit(Kbps):", id);
    const uint8_t gnum = S->GuaranteeBandLimit.Num < 8 ? S->GuaranteeBandLimit.Num : 8;
    for (uint8_t i = 0; i < gnum; i++)
        p = QN_SEPrintf(p, end, " %u:%u,%u", S->GuaranteeBandLimit.BandLimit[i].Priority,
                        S->GuaranteeBandLimit.BandLimit[i].Inkbps, S->GuaranteeBandLimit.BandLimit[i].Outkbps);
    QN_SEPrintf(p, end, "\n");
    return end.Cut ? -EOVERFLOW : 0;
}

// Expects a fixed head containing the count byte, then that many QN_CONF_SHAPER records without
// gaps. The size must match exactly: a count of 2 needs kRecords + 2 * sizeof(QN_CONF_SHAPER)
// bytes. A non-empty reply of another size is printed as invalid and returns 0 with the caller's
// text untouched.
int _QN_DispatchToolShaperGetAll(const void *Reply, size_t ReplyBytes, void *Args)
{
    auto *out = static_cast<ShaperOut *>(Args);
    if (Reply == nullptr || ReplyBytes < 1)
        return -EINVAL;
    constexpr size_t kRecords = offsetof(QN_CONF_SHAPER_ARR, ShaperConf);
    const uint8_t count = static_cast<const uint8_t *>(Reply)[offsetof(QN_CONF_SHAPER_ARR, ShaperCount)];
    const size_t want = kRecords + static_cast<size_t>(count) * sizeof(QN_CONF_SHAPER);
    if (ReplyBytes != want) {
        printf("Invalid reply msg, ReplyBytes %zu shaperCount %u should be %zu\n", ReplyBytes, count, want);
        return 0;
    }
    std::string text;
    for (uint8_t i = 0; i < count; i++) {
        QN_CONF_SHAPER s;
        // Copied out because a record inside the reply bytes need not be aligned for
        // QN_CONF_SHAPER.
        memcpy(&s, static_cast<const uint8_t *>(Reply) + kRecords + i * sizeof(QN_CONF_SHAPER), sizeof(s));
        char block[1024];
        _QN_DispatchShaperEntryToStr(&s, block, sizeof(block));
        text += block;
        text += "\n";
    }
    if (out != nullptr && out->Size > 0) {
        // One byte is kept for the terminating zero: 1500 characters for a buffer of 1024 give n =
        // 1023, and the end is then marked as cut.
        const size_t n = std::min(text.size(), out->Size - 1);
        memcpy(out->Text, text.data(), n);
        out->Text[n] = '\0';
        // A table longer than the caller's text (a few shapers fill 1 KiB) says that it goes on.
        if (n < text.size())
            QN_TextMarkCut(out->Text, out->Size);
    }
    return 0;
}

int QN_DispatchToolShaperTblGet(const char *, char *OutStr, size_t OutStrSize, uint16_t)
{
    if (OutStr == nullptr || OutStrSize == 0)
        return -EINVAL;
    // Emptied first, so a reply the handler rejects leaves an empty string and not old bytes.
    OutStr[0] = '\0';
    ShaperOut out = {OutStr, OutStrSize};
    return QN_ImcConfGetByFunc(
        QN_IMC_MOD_SHAPER, QN_IMC_TYPE_SHAPER_GET_ALL, nullptr, 0,
        [](const void *R, size_t N, void *A) -> QN_ERR_T { return _QN_DispatchToolShaperGetAll(R, N, A); }, &out);
}

int _QN_DispatchShaperConfGet(const char *DiagLogRoot, const QN_DIAGNOSE_LOG_IMC *DiagLogImc)
{
    char path[QN_DIAGNOSE_PATH_LEN];
    if (!PathIn(path, sizeof(path), DiagLogRoot, DiagLogImc->DiagLogName)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "String overflow \n");
        return -EOVERFLOW;
    }
    char text[QN_DIAG_SHAPER_TEXT_LEN] = {};
    int ret = QN_DispatchToolShaperTblGet(nullptr, text, sizeof(text), QN_IMC_TYPE_SHAPER_GET_ALL);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to get shaper table, ret = %d\n", ret);
        return ret;
    }
    text[sizeof(text) - 1] = '\0';
    return WriteSync(path, text, strlen(text));
}

// Unlike Request, this keeps the raw bytes and their length, so zero bytes inside the payload
// survive. On success the caller owns *Payload and has to release it with QN_AgentMemFree. Both
// outputs are reset before the request, so a failed one leaves null and 0.
int _QN_DispatchGetPayloadCopy(uint8_t Module, uint16_t Type, const char *DispatchParam, char **Payload,
                               size_t *PayloadLen)
{
    if (Payload == nullptr || PayloadLen == nullptr)
        return -EINVAL;
    *Payload = nullptr;
    *PayloadLen = 0;
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
    if (d == nullptr)
        return -ENOMEM;
    QN_DispatchInitHdr(d, Module, Type);
    int ret = DispatchParam != nullptr ? QN_DispatchPrintf(d, "%s", DispatchParam) : 0;
    if (ret >= 0)
        ret = QN_DispatchConfigure(d);
    if (ret >= 0) {
        const uint32_t len = QN_DispatchHeader(d)->Length;
        // The reply length decides the meaning: shorter than the header is malformed, header plus
        // four bytes is a return code, header alone is success with no data, and anything else is
        // a payload to copy.
        if (len < QN_DISPATCH_HDR_LEN) {
            ret = -EINVAL;
        } else if (len == QN_DISPATCH_HDR_LEN + sizeof(int32_t)) {
            const int32_t code = QN_DispatchGetRetCode(d);
            // A code of 0 or above brings no data with it, so it is turned into -ENOENT.
            ret = code < 0 ? code : -ENOENT;
        } else if (len == QN_DISPATCH_HDR_LEN) {
            ret = 0;
        } else {
            // The extra zeroed byte ends the copy as a string and is not counted: 100 payload
            // bytes take 101 and report a length of 100.
            char *copy = static_cast<char *>(QN_AgentMemZeroAlloc(len - QN_DISPATCH_HDR_LEN + 1));
            if (copy == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
                ret = -ENOMEM;
            } else {
                memcpy(copy, QN_DispatchPayload(d), len - QN_DISPATCH_HDR_LEN);
                *Payload = copy;
                *PayloadLen = len - QN_DISPATCH_HDR_LEN;
                ret = 0;
            }
        }
    }
    QN_DispatchFreeDesc(d);
    return ret;
}

// Pointers and lengths are reset along with the free, so the struct can be filled again without
// pointing at released memory.
void _QN_DiagProcessorStatsFree(QN_DIAG_PROCESSOR_STATS *Stats)
{
    for (int i = 0; i < QN_DIAG_PROCESSOR_MAX; i++) {
        QN_AgentMemFree(Stats->Info[i]);
        Stats->Info[i] = nullptr;
        Stats->Len[i] = 0;
    }
}

// Results are stored by position in kItems, while _QN_DiagProcessorWriteStats picks them by the
// QN_DIAG_PROCESSOR_ constants, so the two orders have to agree. Stats must hold no earlier
// payloads, as their pointers would be overwritten.
int _QN_DiagProcessorFetchStats(uint32_t CpuId, QN_DIAG_PROCESSOR_STATS *Stats)
{
    static const struct {
        uint8_t Module;
        uint16_t Type;
        const char *What;
    } kItems[QN_DIAG_PROCESSOR_MAX] = {
        {16, 1, "processor stats"},  {16, 2, "dp worker stats"}, {16, 3, "engine worker stats"},
        {16, 4, "txq worker stats"}, {7, 322, "engine flow"},
    };
    char param[256];
    snprintf(param, sizeof(param), "id=%u", CpuId);
    for (int i = 0; i < QN_DIAG_PROCESSOR_MAX; i++) {
        int ret = _QN_DispatchGetPayloadCopy(kItems[i].Module, kItems[i].Type, param, &Stats->Info[i], &Stats->Len[i]);
        // A failed item leaves null and 0 in its place, which the writer takes as nothing to
        // store; the remaining items are still fetched.
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get %s failed for id %u (%d:%s)\n", kItems[i].What, CpuId, ret,
                         strerror(-ret));
    }
    return 0;
}

// PathFmt has to contain exactly one %u: "cpu%ustats" with id 0 gives cpu0stats. Missing or empty
// data makes no file and is not an error.
int _QN_DiagWriteOneProcessorFile(const char *RootPath, uint32_t CpuId, const char *PathFmt, const char *Data,
                                  size_t DataLen)
{
    if (Data == nullptr || DataLen == 0)
        return 0;
    char name[64];
    snprintf(name, sizeof(name), PathFmt, CpuId);
    char path[QN_DIAGNOSE_PATH_LEN];
    if (!PathIn(path, sizeof(path), RootPath, name)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Diag path is overflow\n");
        return -EOVERFLOW;
    }
    return WriteSync(path, Data, DataLen);
}

int _QN_DiagProcessorWriteStats(const char *RootPath, uint32_t CpuId, const QN_DIAG_PROCESSOR_STATS *Stats)
{
    std::string all;
    // Joins the blocks from QN_DIAG_PROCESSOR_CPU to QN_DIAG_PROCESSOR_TXQ in index order into one
    // file. Their lengths are passed because a payload may contain zero bytes.
    for (int i = QN_DIAG_PROCESSOR_CPU; i <= QN_DIAG_PROCESSOR_TXQ; i++)
        if (Stats->Info[i] != nullptr)
            all.append(Stats->Info[i], Stats->Len[i]);
    _QN_DiagWriteOneProcessorFile(RootPath, CpuId, "cpu%ustats", all.data(), all.size());
    _QN_DiagWriteOneProcessorFile(RootPath, CpuId, "dp%ustats", Stats->Info[QN_DIAG_PROCESSOR_DP],
                                  Stats->Len[QN_DIAG_PROCESSOR_DP]);
    _QN_DiagWriteOneProcessorFile(RootPath, CpuId, "engine%ustats", Stats->Info[QN_DIAG_PROCESSOR_ENGINE],
                                  Stats->Len[QN_DIAG_PROCESSOR_ENGINE]);
    _QN_DiagWriteOneProcessorFile(RootPath, CpuId, "engine%uflow", Stats->Info[QN_DIAG_PROCESSOR_FLOW],
                                  Stats->Len[QN_DIAG_PROCESSOR_FLOW]);
    return 0;
}

int _QN_CreateDiagProcessor(const char *RootPath)
{
    // One processor is asked, whatever the machine has.
    for (uint32_t id = 0; id < 1; id++) {
        // Starts zeroed for each id, and the three calls have to stay in this order, since the
        // writer reads the payloads that the last call frees.
        QN_DIAG_PROCESSOR_STATS stats = {};
        _QN_DiagProcessorFetchStats(id, &stats);
        _QN_DiagProcessorWriteStats(RootPath, id, &stats);
        _QN_DiagProcessorStatsFree(&stats);
    }
    return 0;
}

// The order of the branches carries meaning. Rows needing another source or a parameter are caught
// first; the others reach the call to _QN_WriteDiagLogToFile inside a condition, and the branches
// behind it run only when that call returned 0.
void _QN_CreateDiagDatapathInfo(const char *RootPath)
{
    for (const QN_DIAGNOSE_LOG_DISPATCH &row : s_DiagLogDispatch) {
        if (row.Module == 7 && (row.Type == 307 || row.Type == 315)) {
            _QN_WriteEngineLogToFile(RootPath, &row);
        } else if (row.Module == 7 && row.Type == 308) {
            if (_QN_WriteEngineVersionToFile(RootPath, &row) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine version failed\n");
        } else if (row.Module == 3 && row.Type == 1) {
            if (_QN_WriteFlowTableToFile(RootPath, &row) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get flow table failed\n");
        } else if (_QN_WriteDiagLogToFile(RootPath, &row, nullptr) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Write diagnose log to file failed, module: %d, type: %d, logname: %s\n",
                         row.Module, row.Type, row.DiagLogName);
        } else if (row.Module == 6 && row.Type == 10) {
            // Moving this branch above the one that writes would leave it without the list file it
            // reads; the same holds for the access names below.
            if (_QN_DealWithEveryIpsetDiagLog(RootPath, &row) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Deal with every ipset diagnose log failed\n");
        } else if (row.Module == 5 && row.Type == 4) {
            if (_QN_DealWithEveryAcsNameDiagLog(RootPath, &row) != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Deal with every accessname diagnose log failed\n");
        }
    }
    if (_QN_DispatchShaperConfGet(RootPath, &s_DiagLogImc[0]) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " get Shaper-tbl diagnose log failed\n");
    _QN_CreateDiagProcessor(RootPath);
}
