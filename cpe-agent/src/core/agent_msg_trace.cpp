#include "cpe-agent/src/core/agent_msg_trace.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/msg_trace_line.h"
#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"

namespace {

BOOL IsPrintStats(void)
{
    return g_AgentCoreHooks.IsPrintStats != nullptr ? g_AgentCoreHooks.IsPrintStats() : FALSE;
}

QnRecvStats s_AgentMsgStats[QN_AGENT_MSG_TYPE_MAX];
std::atomic<bool> s_AgentMsgBypass[QN_AGENT_MSG_TYPE_MAX];
std::atomic<bool> s_EnableBypassRecvMsg{false};

// A buffer the thread keeps for its trace lines; one far beyond the usual messages is given
// back after use rather than held by every thread that once traced a large configuration.
constexpr size_t kKeptLineBytes = 4u << 20;

bool IsStatsType(uint16_t Type)
{
    switch (Type) {
    case 603:
    case 605:
    case 607:
    case 609:
    case 611:
    case 623:
    case 627:
    case 635:
    case 663:
    case 675:
        return true;
    default:
        return false;
    }
}

// Text form to one line: newlines become one blank, every blank is dropped.
size_t OneLine(const char *In, char *Out)
{
    size_t o = 0;
    for (const char *p = In; *p != '\0'; p++) {
        if (*p == '\n')
            Out[o++] = ' ';
        else if (*p != ' ')
            Out[o++] = *p;
    }
    Out[o] = '\0';
    return o;
}

char *TextForm(const ProtobufCMessage *Msg)
{
    return protobuf_c_text_to_string(Msg, &g_AgentLibProtoAllocator);
}

} // namespace

void QN_MaskSecretFields(char *Text)
{
    if (Text == nullptr)
        return;
    char *line = Text;
    while (*line != '\0') {
        char *end = strchr(line, '\n');
        if (end == nullptr)
            end = line + strlen(line);
        char *name = line;
        while (name < end && *name == ' ')
            name++;
        char *colon = static_cast<char *>(memchr(name, ':', static_cast<size_t>(end - name)));
        if (colon != nullptr && QN_MsgTraceIsSecretField(name, static_cast<size_t>(colon - name))) {
            char *v = colon + 1;
            while (v < end && *v == ' ')
                v++;
            for (; v < end; v++)
                *v = '*';
        }
        line = *end == '\0' ? end : end + 1;
    }
}

char *QN_FormatProtobuf2MsgStr(const ProtobufCMessage *PbCMessage)
{
    if (PbCMessage == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "PbCMessage is NULL\n");
        return nullptr;
    }
    char *text = TextForm(PbCMessage);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to convert protobuf struct to string\n");
        return nullptr;
    }
    auto *out = static_cast<char *>(QN_AgentMemAlloc(strlen(text) + 1));
    if (out == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc memory for formatStr\n");
    else
        OneLine(text, out);
    QN_TransProtobufFree(text);
    return out;
}

int QN_TransProtobuf2MsgStr(const ProtobufCMessage *PbCMessage, char *MsgStr, size_t MsgSize)
{
    if (PbCMessage == nullptr || MsgStr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "PbCMessage or MsgStr is NULL\n");
        return -EINVAL;
    }
    char *text = TextForm(PbCMessage);
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to convert protobuf struct to string\n");
        return -ENOENT;
    }
    int rc = 0;
    if (strlen(text) >= MsgSize) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "MsgSize %zu not large enough to hold the MsgStr\n", MsgSize);
        rc = -E2BIG;
    } else {
        OneLine(text, MsgStr);
    }
    QN_TransProtobufFree(text);
    return rc;
}

ProtobufCMessage *QN_TransMsgStr2Protobuf(const ProtobufCMessageDescriptor *Descriptor, const char *MsgStr)
{
    if (Descriptor == nullptr || MsgStr == nullptr)
        return nullptr;
    ProtobufCTextResult result = {};
    result.complete = -1;
    ProtobufCMessage *msg = protobuf_c_text_from_string(Descriptor, MsgStr, &result, &g_AgentLibProtoAllocator);
    if (result.error_txt != nullptr) {
        printf("result.error_txt = %s\n", result.error_txt);
        QN_TransProtobufFree(result.error_txt);
    }
    if (msg != nullptr && result.complete <= 0) {
        protobuf_c_message_free_unpacked(msg, &g_AgentLibProtoAllocator);
        msg = nullptr;
    }
    return msg;
}

void QN_TransProtobufFree(void *PbCMessage)
{
    if (PbCMessage == nullptr)
        return;
    g_AgentLibProtoAllocator.free(g_AgentLibProtoAllocator.allocator_data, PbCMessage);
}

void QN_PrintMsg(const ProtobufCMessage *Message, uint16_t Type, QN_MSG_DIRECTION MsgDirection)
{
    if (IsStatsType(Type) && !IsPrintStats())
        return;
    if (Message == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "format protobuf data struct to string error\n");
        return;
    }
    // The one-line text is written with the secret fields masked and then scanned once for the
    // masking keywords, in a buffer this thread keeps: no text form, copy or allocation per field.
    thread_local std::string line;
    bool made;
    try {
        made = QN_FormatMaskedMsgLine(Message, &line);
    } catch (const std::bad_alloc &) {
        made = false;
    }
    if (made) {
        const char *dir = MsgDirection == QN_MSG_SEND ? "Send" : "Recv";
        bool route = Type == 31 || Type == 37 || Type == 39 || Type == 201 || Type == 439;
        if (route)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s Msg: Type = %u %s\n", dir, Type, line.c_str());
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s Msg: Type = %u %s\n", dir, Type, line.c_str());
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "format protobuf data struct to string error\n");
    }
    if (!made || line.capacity() > kKeptLineBytes)
        std::string().swap(line);
    else
        line.clear();
}

BOOL QN_IsRecvMsgBypassed(void)
{
    return s_EnableBypassRecvMsg.load() ? TRUE : FALSE;
}

BOOL QN_IsAgentMsgTypeBypassed(uint16_t Type)
{
    return Type < QN_AGENT_MSG_TYPE_MAX && s_AgentMsgBypass[Type].load() ? TRUE : FALSE;
}

void QN_AgentMsgStatsAddBypass(uint16_t Type)
{
    if (Type < QN_AGENT_MSG_TYPE_MAX)
        s_AgentMsgStats[Type].BypassNum.fetch_add(1);
}

void QN_AgentMsgStatsAdd(uint16_t Type, uint64_t ElapsedUs, int Result)
{
    if (Type >= QN_AGENT_MSG_TYPE_MAX)
        return;
    s_AgentMsgStats[Type].Account(ElapsedUs, Result != 0 && QN_GetAgentStatus() != QN_AGENT_STATUS_BACKUP);
}

QN_AGENT_MSG_STATS QN_AgentMsgStatsGet(uint16_t Type)
{
    if (Type >= QN_AGENT_MSG_TYPE_MAX)
        return QN_AGENT_MSG_STATS{};
    return s_AgentMsgStats[Type].Get();
}

void QN_MsgStatsCmdPrint(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!\n");
        return;
    }
    QnRecvStatsReply(Msg->Fd, "MsgType", s_AgentMsgStats, s_AgentMsgBypass, QN_AGENT_MSG_TYPE_MAX,
                     [](size_t Type, char *Buf, size_t Size) { snprintf(Buf, Size, "%zu", Type); });
}

void QN_MsgStatsCmdReset(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "message is NULL!\n");
        return;
    }
    for (QnRecvStats &s : s_AgentMsgStats)
        s.Reset();
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s rest msg stats\n", "zovorivu");
    QN_CmdLineReply(Msg->Fd, 0, "%s rest msg stats\n", "zovorivu");
}

void QN_ByPassRecvedMsg(BOOL EnableBypass)
{
    s_EnableBypassRecvMsg.store(EnableBypass != FALSE);
}

void QN_SetAgentMsgBypass(uint16_t MsgType, uint32_t Category)
{
    if (MsgType == 1 && Category != 0)
        QN_SetAgentConfigureBypass(Category);
    else if (MsgType < QN_AGENT_MSG_TYPE_MAX)
        s_AgentMsgBypass[MsgType].store(true);
}

void QN_UnsetAgentMsgBypass(uint16_t MsgType, uint32_t Category)
{
    if (MsgType == 1 && Category != 0)
        QN_UnsetAgentConfigureBypass(Category);
    else if (MsgType < QN_AGENT_MSG_TYPE_MAX)
        s_AgentMsgBypass[MsgType].store(false);
}

void QN_ClearAgentMsgBypass(void)
{
    QN_ClearAgentConfigureBypass();
    for (std::atomic<bool> &b : s_AgentMsgBypass)
        b.store(false);
}
