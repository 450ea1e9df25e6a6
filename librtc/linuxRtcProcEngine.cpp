/*
 * Drives an engine through the files of its /proc folder and turns the diagnosis table into a list
 * of flow records. Writes go one way: a command or a masked set of settings becomes short text
 * lines for QN_RTCWriteFile. For a read, QN_RTCProcGetEngineInfo allocates one record per table
 * line, and _QN_RTCProcEngineInfoLine fills it through a Reader that walks the columns from left
 * to right. One unreadable line gives up the whole list, so a caller gets the full table or null.
 * Nothing is kept between calls.
 */
#include "librtc/linuxRtcProcEngine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "librtc/agent_log.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Ties a setting's file name in the engine folder to its bit in the caller's mask.
typedef struct _QN_RTC_ENGINE_PROC_INFO {
    const char *ProcName;
    uint32_t Mask;
} QN_RTC_ENGINE_PROC_INFO;

// The row index also goes to QN_RTCEngineProcValue, so the rows must stay in the order that
// function numbers the values. A reordered row would write one setting's value into another
// setting's file.
const QN_RTC_ENGINE_PROC_INFO g_EngineProcConfig[QN_RTC_ENGINE_PROC_BITS] = {
    {"advAccEnable", QN_RTC_ENGINE_PROC_ADVACCENABLE},
    {"conservMode", QN_RTC_ENGINE_PROC_CONSERVMODE},
    {"dataCompEnable", QN_RTC_ENGINE_PROC_DATACOMPENABLE},
    {"maxTxEnable", QN_RTC_ENGINE_PROC_MAXTXENABLE},
    {"pcapEnable", QN_RTC_ENGINE_PROC_PCAPENABLE},
    {"shaperEnable", QN_RTC_ENGINE_PROC_SHAPERENABLE},
    {"subnetAccEnable", QN_RTC_ENGINE_PROC_SUBNETACCENABLE},
    {"tcpAccEnable", QN_RTC_ENGINE_PROC_TCPACCENABLE},
    {"engSysEnable", QN_RTC_ENGINE_PROC_ENGSYSENABLE},
    {"trackRandomLoss", QN_RTC_ENGINE_PROC_TRACKRANDOMLOSS},
    {"wanInKbps", QN_RTC_ENGINE_PROC_WANINKBPS},
    {"wanKbps", QN_RTC_ENGINE_PROC_WANKBPS},
};

const char kDiagnose[] = "/proc/net/qn-conf/ltt/diagnose";
constexpr size_t kLine = 512;
constexpr size_t kCmdBuf = 256;

// Engine 0's folder has no number.
std::string EngineFolder(uint8_t EngineId)
{
    char dir[64];
    if (EngineId == 0)
        snprintf(dir, sizeof(dir), "/proc/net/orvex");
    else
        snprintf(dir, sizeof(dir), "/proc/net/orvex%u", unsigned(EngineId));
    return dir;
}

// A cursor over one table line. At moves behind each piece as Next copies it into Buf, while Line
// keeps the start for the error message. A failed Next leaves At null, so no further read may
// follow; callers chain the reads with && to stop there.
struct Reader {
    const char *At;
    const char *Line;
    char Buf[kLine];

    bool Next()
    {
        At = QN_SafeStrGetStr(At, Buf, sizeof(Buf));
        if (At == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetStr error, complete str %s \n", Line);
            return false;
        }
        return true;
    }
    bool Addr(uint32_t *Out)
    {
        if (!Next())
            return false;
        if (QN_SafeStrGetIp4Addr(Buf, static_cast<uint32_t>(strlen(Buf)), Out) != nullptr)
            return true;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to ipsubnet error: %s\n", Buf);
        return false;
    }
    bool U32(uint32_t *Out)
    {
        if (!Next())
            return false;
        if (QN_SafeStrGetU32(Buf, 10, Out) != nullptr)
            return true;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", Buf);
        return false;
    }
    bool U16(uint16_t *Out)
    {
        uint32_t v = 0;
        if (!U32(&v))
            return false;
        *Out = static_cast<uint16_t>(v);
        return true;
    }
    bool Proto(uint8_t *Out)
    {
        if (!Next())
            return false;
        uint32_t v = 0;
        if (QN_SafeStrGetU32(Buf, 10, &v) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int32_t error: %s\n", Buf);
            return false;
        }
        *Out = static_cast<uint8_t>(v);
        return true;
    }
    bool U64(uint64_t *Out)
    {
        if (!Next())
            return false;
        if (QN_SafeStrGetU64(Buf, 10, Out) != nullptr)
            return true;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned long long error: %s\n", Buf);
        return false;
    }
};

} // namespace

// Sends Cmd with a newline added, so the text must come without one. Newline and terminator share
// the 256-byte buffer, which leaves 254 characters for Cmd; a longer one is refused before
// anything is written.
int QN_RTCProcEngineCmdSet(uint8_t EngineId, const char *Cmd)
{
    if (Cmd == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    const std::string path = EngineFolder(EngineId) + "/cmd";
    char buf[kCmdBuf];
    int n = snprintf(buf, sizeof(buf), "%s\n", Cmd);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buff overflow \n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(buf, static_cast<uint32_t>(n), path.c_str());
}

// Writes one file per mask bit that is set, in table order, and stops at the first failure;
// settings written before it stay in force. The result is that of the last write, or 0 when no bit
// matches a row.
int QN_RTCProcEngineProcSet(uint8_t EngineId, const QN_RTC_ENGINE_PROC *Proc)
{
    if (Proc == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    const std::string dir = EngineFolder(EngineId);
    int ret = 0;
    for (uint32_t i = 0; i < QN_RTC_ENGINE_PROC_BITS; i++) {
        const QN_RTC_ENGINE_PROC_INFO &row = g_EngineProcConfig[i];
        if ((Proc->Mask & row.Mask) == 0)
            continue;
        const std::string path = dir + "/" + row.ProcName;
        // The longest text is "4294967295\n", 11 characters and the terminator, so 16 bytes need
        // no overflow check.
        char text[16];
        int n = snprintf(text, sizeof(text), "%u\n", QN_RTCEngineProcValue(Proc, i));
        ret = QN_RTCWriteFile(text, static_cast<uint32_t>(n), path.c_str());
        if (ret < 0)
            break;
    }
    return ret;
}

// The && chain is the column order of the table, 13 columns from SrcIP to RxDataBytes. On failure
// the fields read so far are already stored in S, so the caller has to discard it.
int _QN_RTCProcEngineInfoLine(const char *Line, QN_TCP_FLOW_STATS *S)
{
    Reader r{Line, Line, {}};
    bool ok = r.Addr(&S->SrcIP) && r.Addr(&S->DstIP) && r.U16(&S->SrcPort) && r.U16(&S->DstPort) &&
              r.Proto(&S->Proto) && r.U64(&S->StartTimeMS) && r.U64(&S->LifeTimeMS) && r.U32(&S->HandshakeMS) &&
              r.U32(&S->SRttMS) && r.U32(&S->TxFactor) && r.U32(&S->LossFactor) && r.U64(&S->TxDataBytes) &&
              r.U64(&S->RxDataBytes);
    return ok ? 0 : -QN_RTC_ERROR_BUFF_PARSE;
}

// The caller owns the returned list and frees it with QN_RTCEngineInfoRelease. The count belongs
// to a non-null result: it grows while lines are read and is not reset when a later line fails.
QN_LIST_HEAD *QN_RTCProcGetEngineInfo(int32_t *EngineInfoCount)
{
    if (EngineInfoCount == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine info error: %d\n", -QN_RTC_ERROR_INVALID_PARAM);
        return nullptr;
    }
    *EngineInfoCount = 0;
    int fd = open(kDiagnose, O_RDONLY | O_CLOEXEC);
    FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr) {
        // fdopen takes the descriptor over only when it succeeds; after its failure the descriptor
        // must be closed here.
        if (fd >= 0)
            close(fd);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "open file %s error \n", kDiagnose);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine info error: %d\n", -QN_RTC_ERROR_OPEN_FAILED);
        return nullptr;
    }
    char line[kLine];
    int ret = 0;
    QN_LIST_HEAD *head = nullptr;
    // The first line is read and dropped as a heading. A file without any line is an error, while
    // one with just the heading gives an empty list and a count of 0.
    if (fgets(line, sizeof(line), fp) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fgets error \n");
        ret = -QN_RTC_ERROR_FGETS_FAILED;
    } else if ((head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)))) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
        ret = -QN_RTC_ERROR_MALLOC_FAILED;
    } else {
        QN_InitListHead(head);
        for (;;) {
            if (fgets(line, sizeof(line), fp) == nullptr) {
                // fgets returns null at the end of the file and on a read error alike; only the
                // end of the file means the table is complete.
                if (!feof(fp)) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "feof fp error \n");
                    ret = -QN_RTC_ERROR_BUFF_PARSE;
                }
                break;
            }
            auto *e = static_cast<QN_ENGINE_REPORT *>(QN_LibrtcMemAlloc(sizeof(QN_ENGINE_REPORT)));
            if (e == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error \n");
                ret = -QN_RTC_ERROR_MALLOC_FAILED;
                break;
            }
            memset(e, 0, sizeof(*e));
            ret = _QN_RTCProcEngineInfoLine(line, &e->TcpFlowStats);
            if (ret != 0) {
                // The record is not in the list yet, so the release of the list below would not
                // reach it.
                QN_LibrtcMemFree(e);
                break;
            }
            (*EngineInfoCount)++;
            QN_ListAdd(&e->list, head);
        }
    }
    fclose(fp);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine info error: %d\n", ret);
        QN_RTCEngineInfoRelease(head);
        return nullptr;
    }
    return head;
}
