#include "librtc/linuxRtcConfigEngine.h"

#include <string.h>

#include <string>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_engine.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr uint32_t kDescSize = 2048;
constexpr uint32_t kColumn = 512;
constexpr uint16_t kConnGetEngineDiagnose = 22; // dispatch module 2: the LTT flows' diagnosis text

uint16_t _QN_RTCConfigMaskToType(uint32_t Mask)
{
    switch (Mask) {
    case QN_RTC_ENGINE_PROC_CONSERVMODE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_conservMode;
    case QN_RTC_ENGINE_PROC_DATACOMPENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_dataCompEnable;
    case QN_RTC_ENGINE_PROC_MAXTXENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_maxTxEnable;
    case QN_RTC_ENGINE_PROC_PCAPENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_pcapEnable;
    case QN_RTC_ENGINE_PROC_SHAPERENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_shaperEnable;
    case QN_RTC_ENGINE_PROC_SUBNETACCENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_subnetAccEnable;
    case QN_RTC_ENGINE_PROC_TCPACCENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_tcpAccEnable;
    case QN_RTC_ENGINE_PROC_ENGSYSENABLE:
        return QN_DISPATCH_TYPE_ENGINE_UPD_engSysEnable;
    case QN_RTC_ENGINE_PROC_TRACKRANDOMLOSS:
        return QN_DISPATCH_TYPE_ENGINE_UPD_trackRandomLoss;
    case QN_RTC_ENGINE_PROC_WANINKBPS:
        return QN_DISPATCH_TYPE_ENGINE_UPD_wanInKbps;
    case QN_RTC_ENGINE_PROC_WANKBPS:
        return QN_DISPATCH_TYPE_ENGINE_UPD_wanKbps;
    default: // advAccEnable among them
        return QN_DISPATCH_TYPE_ENGINE_UNSPEC;
    }
}

// The columns of one flow line, read in order from the line's text.
struct Columns {
    const char *At;
    const char *Line;
    char Buf[kColumn];

    // The next column into Buf; false (logged) when none is left or it is too long.
    bool Next()
    {
        At = QN_SafeStrGetStr(At, Buf, kColumn);
        if (At == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetStr error, complete str %s \n", Line);
            return false;
        }
        return true;
    }
};

bool U32(const char *Text, uint32_t *Value, const char *Column)
{
    if (Text != nullptr && QN_SafeStrGetU32(Text, 10, Value) != nullptr)
        return true;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", Column);
    return false;
}

bool U64(const char *Text, uint64_t *Value, const char *Column)
{
    if (Text != nullptr && QN_SafeStrGetU64(Text, 10, Value) != nullptr)
        return true;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned long long error: %s\n", Column);
    return false;
}

// "a.b.c.d:port".
bool AddrPort(const char *Column, uint32_t *Ip, uint16_t *Port)
{
    const char *p = QN_SafeStrGetIp4Addr(Column, static_cast<uint32_t>(strlen(Column)), Ip);
    if (p == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to ipsubnet error: %s\n", Column);
        return false;
    }
    uint32_t port = 0;
    if (!U32(*p == ':' ? p + 1 : nullptr, &port, Column))
        return false;
    *Port = static_cast<uint16_t>(port);
    return true;
}

const char *AfterComma(const char *Column)
{
    const char *c = strchr(Column, ',');
    return c != nullptr ? c + 1 : nullptr;
}

bool FlowLine(const char *Line, QN_TCP_FLOW_STATS *S)
{
    Columns c{Line, Line, {}};
    if (!c.Next() || !AddrPort(c.Buf, &S->SrcIP, &S->SrcPort))
        return false;
    if (!c.Next() || !AddrPort(c.Buf, &S->DstIP, &S->DstPort))
        return false;
    if (!c.Next() || !U64(c.Buf, &S->StartTimeMS, c.Buf) || !U64(AfterComma(c.Buf), &S->LifeTimeMS, c.Buf))
        return false;
    if (!c.Next() || !U32(c.Buf, &S->HandshakeMS, c.Buf))
        return false;
    if (!c.Next() || !U32(c.Buf, &S->SRttMS, c.Buf))
        return false;
    if (!c.Next() || !U32(c.Buf, &S->TxFactor, c.Buf) || !U32(AfterComma(c.Buf), &S->LossFactor, c.Buf))
        return false;
    if (!c.Next()) // the reorder count: a column, its value unused
        return false;
    if (!c.Next() || !U64(c.Buf, &S->TxDataBytes, c.Buf) || !U64(AfterComma(c.Buf), &S->RxDataBytes, c.Buf))
        return false;
    // The text has no protocol column: every line of it is an LTT flow, which runs over TCP.
    S->Proto = 6;
    return true;
}

// Exchanges a module 7 request already formatted in Desc: false (logged) when the exchange
// failed, else true with the reply's code in *Code.
bool Exchange(QN_DISPATCH_DESC *Desc, bool Settings, uint16_t Type, int32_t *Code)
{
    const char *text = QN_DispatchPayload(Desc);
    if (Settings)
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s type=%d\n", text, int(Type));
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s\n", text);
    int rc = QN_DispatchConfigure(Desc);
    if (rc != 0 && (Settings || rc < 0)) {
        if (Settings)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error %d\n", rc);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error \n");
        return false;
    }
    *Code = QN_DispatchGetRetCode(Desc);
    return true;
}

} // namespace

int QN_RTCConfigEngineCmdSet(uint8_t EngineId, const char *Cmd)
{
    if (Cmd == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_ENGINE, QN_DISPATCH_TYPE_ENGINE_UPD_cmd);
    int32_t ret;
    if (QN_DispatchPrintf(desc, "engine=%d %s", int(EngineId), Cmd) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
        ret = -QN_RTC_ERROR_MALLOC_FAILED;
    } else {
        if (!Exchange(desc, false, QN_DISPATCH_TYPE_ENGINE_UPD_cmd, &ret))
            ret = -QN_RTC_ERROR_DISPATCH_FAILED;
        else if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

int QN_RTCConfigEngineProcSet(uint8_t EngineId, const QN_RTC_ENGINE_PROC *Proc)
{
    if (Proc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    int32_t ret = 0;
    for (uint32_t bit = 0; bit < QN_RTC_ENGINE_PROC_BITS; bit++) {
        const uint32_t mask = 1U << bit;
        if ((Proc->Mask & mask) == 0)
            continue;
        const uint16_t type = _QN_RTCConfigMaskToType(mask);
        QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_ENGINE, type);
        if (QN_DispatchPrintf(desc, "engine=%d %u", int(EngineId), QN_RTCEngineProcValue(Proc, bit)) < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
            ret = -QN_RTC_ERROR_MALLOC_FAILED;
            break;
        }
        if (!Exchange(desc, true, type, &ret)) {
            ret = -QN_RTC_ERROR_DISPATCH_FAILED;
            break;
        }
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
            break;
        }
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

int _QN_RTCConfigEngineInfoParse(char *Text, QN_LIST_HEAD **List, int32_t *Count)
{
    *List = nullptr;
    *Count = 0;
    auto *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_InitListHead(head);
    int32_t count = 0;
    int ret = 0;
    char *line = Text;
    for (char *end = strchr(line, '\n'); end != nullptr; line = end + 1, end = strchr(line, '\n')) {
        *end = '\0';
        if (strstr(line, "SrcIp") != nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Skip ltt diagnose content head\n");
            continue;
        }
        auto *e = static_cast<QN_ENGINE_REPORT *>(QN_LibrtcMemAlloc(sizeof(QN_ENGINE_REPORT)));
        if (e == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error \n");
            ret = -QN_RTC_ERROR_MALLOC_FAILED;
            break;
        }
        memset(e, 0, sizeof(*e));
        if (!FlowLine(line, &e->TcpFlowStats)) {
            QN_LibrtcMemFree(e);
            ret = -QN_RTC_ERROR_BUFF_PARSE;
            break;
        }
        count++;
        QN_ListAdd(&e->list, head);
    }
    if (ret != 0) {
        QN_RTCEngineInfoRelease(head);
        return ret;
    }
    *List = head;
    *Count = count;
    return 0;
}

QN_LIST_HEAD *QN_RTCConfigGetEngineInfo(int32_t *EngineInfoCount)
{
    if (EngineInfoCount == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine info error: %d\n", -QN_RTC_ERROR_INVALID_PARAM);
        return nullptr;
    }
    *EngineInfoCount = 0;
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine info error: %d\n", -QN_RTC_ERROR_MALLOC_FAILED);
        return nullptr;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_QNCONN, kConnGetEngineDiagnose);
    QN_LIST_HEAD *list = nullptr;
    int32_t count = 0;
    int ret;
    if (QN_DispatchConfigure(desc) < 0) {
        ret = -QN_RTC_ERROR_DISPATCH_FAILED;
    } else {
        // The reply is parsed in place; its length stays below the buffer's size, so the
        // terminator fits behind it.
        const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(desc);
        desc->Buff[hdr->Length] = '\0';
        ret = _QN_RTCConfigEngineInfoParse(QN_DispatchPayload(desc), &list, &count);
    }
    QN_DispatchFreeDesc(desc);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get engine info error: %d\n", ret);
        return nullptr;
    }
    *EngineInfoCount = count;
    return list;
}
