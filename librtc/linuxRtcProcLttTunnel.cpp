/*
 * Writes tunnel commands and the delay setting to /proc files and reads the tunnel table and the
 * load time back from them. The texts for adding and deleting come from _QN_RTCLttTunnelAddText
 * and _QN_RTCLttTunnelDelText, and Write passes them on. For the table, QN_RTCProcGetLttTunnelInfo
 * owns the file and the list head, _QN_RTCProcLttTunnelTableRead adds one node per line, and
 * ParseLine cuts each line into 27 columns that Column and Values split further. Any failure on
 * the way releases the whole list.
 */
#include "librtc/linuxRtcProcLttTunnel.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigLttTunnel.h"
#include "librtc/linuxRtcLttTunnel.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr size_t kTableLine = 512;
constexpr size_t kCmdLine = 1024;
constexpr int kColumns = 27;

// An error line whose text is chosen at run time (the step's message).
void LogError(const char *Fmt, const char *Arg)
{
    // Fmt may hold one %s and no other conversion. The two lengths plus one are enough: a
    // 6-character format with a 3-character argument gets 10 bytes and makes 7 characters.
    std::string line(strlen(Fmt) + strlen(Arg) + 1, '\0');
    int n = snprintf(&line[0], line.size(), Fmt, Arg);
    line.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The finished text goes through "%s" because it may carry percent signs from the table, which
    // must not act as conversions.
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", line.c_str());
}

int32_t Write(const std::string &Line, const char *Path)
{
    return QN_RTCWriteFile(Line.c_str(), static_cast<uint32_t>(Line.size()), Path);
}

// The values of one column, split at Sep into NUL-terminated pieces in place.
struct Column {
    // Text moves forward as pieces are taken and the separators are overwritten; Line is the
    // untouched table line, kept for error messages.
    char *Text;
    const char *Line;

    // The next piece; Last: the rest of the column. Null when its separator is missing.
    char *Next(char Sep, bool Last)
    {
        char *piece = Text;
        // The last piece is not searched for a separator. A surplus one stays in the piece and is
        // left for the number parser to judge.
        if (Last)
            return piece;
        char *at = strchr(Text, Sep);
        if (at == nullptr)
            return nullptr;
        *at = '\0';
        Text = at + 1;
        return piece;
    }
};

bool U32(const char *Piece, uint32_t *Value, const char *Fmt = "Parse str to unsigned int error: %s\n")
{
    if (QN_SafeStrGetU32(Piece, 10, Value) != nullptr)
        return true;
    LogError(Fmt, Piece);
    return false;
}

bool U64(const char *Piece, uint64_t *Value, const char *Fmt = "Parse str to unsigned int error: %s\n")
{
    if (QN_SafeStrGetU64(Piece, 10, Value) != nullptr)
        return true;
    LogError(Fmt, Piece);
    return false;
}

// Reads Count values of column C separated by Sep into Out (u32 or u64 fields).
template <typename T>
bool Values(Column C, char Sep, T *const *Out, int Count, const char *SepMsg)
{
    // C is a copy, so its cursor is private to this call, but the NULs go into the shared column
    // buffer; a column can be split once. For "7:100:9" with ':' and Count 3 the pieces are "7",
    // "100" and "9", while "7:100" fails at the second piece.
    for (int i = 0; i < Count; i++) {
        char *piece = C.Next(Sep, i == Count - 1);
        if (piece == nullptr) {
            LogError(SepMsg, C.Line);
            return false;
        }
        bool ok;
        // The size of T picks the parser. Both branches are compiled for either type, which is why
        // each parses into a variable of its own width and casts.
        if (sizeof(T) == sizeof(uint64_t)) {
            uint64_t v = 0;
            ok = U64(piece, &v);
            *Out[i] = static_cast<T>(v);
        } else {
            uint32_t v = 0;
            ok = U32(piece, &v);
            *Out[i] = static_cast<T>(v);
        }
        if (!ok)
            return false;
    }
    return true;
}

bool Ip(const char *Text, uint32_t *Out)
{
    if (QN_SafeStrGetIp4Addr(Text, static_cast<uint32_t>(strlen(Text)), Out) != nullptr)
        return true;
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", Text);
    return false;
}

// One table line into T: false (logged) when a column is missing or unreadable.
bool ParseLine(const char *Line, QN_RTC_LTT_TUNNEL_INFO *T)
{
    // Each column buffer is as long as the longest line the table reader can pass, so no single
    // column can outgrow it. Together they take 13824 bytes of stack.
    char cols[kColumns][kTableLine];
    const char *p = Line;
    for (int i = 0; i < kColumns; i++) {
        p = p != nullptr ? QN_SafeStrGetStr(p, cols[i], kTableLine) : nullptr;
        if (p == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetStr error, complete str %s \n", Line);
            return false;
        }
    }
    // N counts from 1 as the table does, while cols counts from 0: col(5) and cols[4] are the same
    // column.
    auto col = [&](int N) { return Column{cols[N - 1], Line}; };
    const char *keep = "Parse for Tunnel keepalive error: %s\n";
    // Passive is a single byte in the record, so it is parsed into 32 bits here and stored after
    // the checks.
    uint32_t passive = 0;
    // These arrays list the target fields in the order their values stand in a column; changing
    // the order within one would silently swap fields.
    uint32_t *id[] = {&T->NetId, &T->Label, &T->VNI};
    uint32_t *links[] = {&T->Link[0], &T->Link[1], &T->Link[2], &T->Link[3], &T->Link[4], &T->Link[5]};
    uint32_t *ka[] = {&T->KeepAliveInterval, &T->KeepAliveTimeout};
    uint32_t *tun[] = {&T->TcpTun, &T->UdpTun};
    uint32_t *lat[] = {&T->Latency, &T->RtLatency};
    uint64_t *jit[] = {&T->Jitter, &T->RtJitter};
    uint32_t *loss[] = {&T->RecvLossRate, &T->RtRecvLossRate, &T->SendLossRate, &T->RtSendLossRate};
    uint32_t *elat[] = {&T->PreEngLatency, &T->PreEngRtLatency};
    uint64_t *ejit[] = {&T->PreEngJitter, &T->PreEngRtJitter};
    uint32_t *eloss[] = {&T->PreEngRecvLossRate, &T->PreEngRtRecvLossRate, &T->PreEngSendLossRate,
                         &T->PreEngRtSendLossRate};
    uint64_t *user[] = {&T->TxBytes, &T->RxBytes, &T->TxPkts, &T->RxPkts};
    uint64_t *tunnel[] = {&T->TunnelTxBytes, &T->TunnelRxBytes, &T->TunnelTxPkts, &T->TunnelRxPkts};
    // Columns 9 to 11 must be present but are not read. The chain stops at the first bad column
    // and leaves the record half filled, so the caller must drop it.
    if (!Values(col(1), ':', id, 3, keep) || !U32(cols[1], &passive) || !U32(cols[2], &T->Type) ||
        !U32(cols[3], &T->Mode) || !Values(col(5), ',', links, 6, "Parse for Tunnel link error: %s\n") ||
        !U32(cols[5], &T->PolicyID) || !Ip(cols[6], &T->SrcIP) || !Ip(cols[7], &T->DstIP) ||
        !Values(col(12), ',', ka, 2, keep) || !Values(col(13), '/', tun, 2, keep))
        return false;
    T->Passive = static_cast<uint8_t>(passive);
    QN_SafeStrCopy(T->State, sizeof(T->State), cols[13]);
    // From column 18 on, a plain value is followed by its Rt value. The loss columns hold four:
    // "5/6/0/1" gives RecvLossRate 5, RtRecvLossRate 6, SendLossRate 0 and RtSendLossRate 1.
    return U32(cols[14], &T->TOS) && U32(cols[15], &T->WanId) && U32(cols[16], &T->Probetimeout) &&
           Values(col(18), '/', lat, 2, keep) && Values(col(19), '/', jit, 2, keep) &&
           Values(col(20), '/', loss, 4, keep) && Values(col(21), '/', elat, 2, keep) &&
           Values(col(22), '/', ejit, 2, keep) && Values(col(23), '/', eloss, 4, keep) &&
           U64(cols[23], &T->Timestamp, "Parse str to unsigned long long error: %s\n") &&
           U32(cols[24], &T->SessionId) && Values(col(26), '/', user, 4, keep) && Values(col(27), '/', tunnel, 4, keep);
}

} // namespace

int32_t QN_RTCProcLttTunnelServerAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    if (Tunnel == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    // The caller's record is changed: Passive alone tells a server from a client when the shared
    // setter builds the line, so a value set beforehand is overwritten.
    Tunnel->Passive = 1;
    return _QN_RTCProcLttTunnelSet(Tunnel);
}

int32_t QN_RTCProcLttTunnelClientAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    if (Tunnel == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    Tunnel->Passive = 0;
    return _QN_RTCProcLttTunnelSet(Tunnel);
}

// Does not check Tunnel for null; the two add calls do that before they come here.
int32_t _QN_RTCProcLttTunnelSet(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    return Write(_QN_RTCLttTunnelAddText(Tunnel, true), QN_RTC_PROC_LTT_TUNNELS_PATH);
}

int32_t QN_RTCProcLttTunnelDel(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    if (Tunnel == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    return Write(_QN_RTCLttTunnelDelText(Tunnel, true), QN_RTC_PROC_LTT_TUNNELS_PATH);
}

// Adds to a list and a count that the caller has set up. After a failure the nodes read so far
// remain in Head, and releasing them is the caller's task.
int _QN_RTCProcLttTunnelTableRead(FILE *Fp, QN_LIST_HEAD *Head, int32_t *ConnCount)
{
    char line[kTableLine];
    // The first line is the heading and is not parsed; a file without it is an error, not an empty
    // table.
    if (fgets(line, sizeof(line), Fp) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "fgets error \n");
        return -QN_RTC_ERROR_FGETS_FAILED;
    }
    while (fgets(line, sizeof(line), Fp) != nullptr) {
        auto *node = static_cast<QN_RTC_LTT_TUNNEL_INFO *>(QN_LibrtcMemAlloc(sizeof(QN_RTC_LTT_TUNNEL_INFO)));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error \n");
            return -QN_RTC_ERROR_MALLOC_FAILED;
        }
        memset(node, 0, sizeof(*node));
        QN_InitListHead(&node->list);
        if (!ParseLine(line, node)) {
            // The node has not joined the list yet, so it must be freed here.
            QN_LibrtcMemFree(node);
            return -QN_RTC_ERROR_BUFF_PARSE;
        }
        (*ConnCount)++;
        QN_ListAdd(&node->list, Head);
    }
    // The loop also ends on a read error, and a table broken off that way must not pass for a
    // complete one.
    if (!feof(Fp)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "feof fp error \n");
        return -QN_RTC_ERROR_BUFF_PARSE;
    }
    return 0;
}

// The caller owns the returned list and releases it with QN_RTCLttTunnelRelease. An empty table
// gives a list without nodes, not null. ConnCount is valid only with a non-null result, since
// lines counted before a failure stay counted.
QN_LIST_HEAD *QN_RTCProcGetLttTunnelInfo(int32_t *ConnCount)
{
    if (ConnCount == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tunnel info error: %d\n", -QN_RTC_ERROR_INVALID_PARAM);
        return nullptr;
    }
    *ConnCount = 0;
    FILE *fp = fopen(QN_RTC_PROC_LTT_TUNNELS_PATH, "re");
    if (fp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "open file %s error \n", QN_RTC_PROC_LTT_TUNNELS_PATH);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tunnel info error: %d\n", -QN_RTC_ERROR_OPEN_FAILED);
        return nullptr;
    }
    auto *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    int ret;
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
        ret = -QN_RTC_ERROR_MALLOC_FAILED;
    } else {
        QN_InitListHead(head);
        ret = _QN_RTCProcLttTunnelTableRead(fp, head, ConnCount);
    }
    // Closed before the result is examined, so that success and failure share one close.
    fclose(fp);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tunnel info error: %d\n", ret);
        QN_RTCLttTunnelRelease(head);
        return nullptr;
    }
    return head;
}

// Sends a single field: a MaxDelayBottom of 20 becomes "max_delay_bottom: 20\n". The other fields
// of the record have no effect here.
int32_t QN_RTCProcSetConnParam(QN_CONN_CONF_PARAM *ConnParam)
{
    if (ConnParam == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    return Write("max_delay_bottom: " + std::to_string(ConnParam->MaxDelayBottom) + "\n", QN_RTC_PROC_LTT_CMD_PATH);
}

// Looks for "LoadTime:<number>" lines and skips the others, so new keys in the file do no harm.
// When none is found the result is still 0 and LoadTimestamp keeps the caller's value; a caller
// who needs to tell the cases apart must preset it.
int32_t _QN_RTCProcConnParamRead(FILE *Fp, const char *Path, QN_CONN_CONF_PARAM *ConnParam)
{
    static const char kKey[] = "LoadTime";
    char line[kCmdLine];
    while (fgets(line, sizeof(line), Fp) != nullptr) {
        // A line is accepted only with its newline inside the buffer, which means at most 1022
        // characters before it. Without this test the rest of a long line would be read as a line
        // of its own.
        char *eol = strchr(line, '\n');
        if (eol == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "read %s the buffer is too small.\n", Path);
            return -QN_RTC_ERROR_BUFF_OVERFLOW;
        }
        *eol = '\0';
        char *colon = strchr(line, ':');
        if (colon == nullptr)
            continue;
        *colon = '\0';
        // The colon has been replaced by a NUL, so line is now the bare key and the value starts
        // at colon + 1. The comparison is exact: a blank before the colon makes it a different
        // key.
        if (strcmp(line, kKey) != 0)
            continue;
        uint64_t v = 0;
        if (QN_SafeStrGetU64(colon + 1, 10, &v) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned long long error: %s\n", colon + 1);
            // Clears a value that an earlier LoadTime line may have stored, so a failed read
            // leaves no stale time behind.
            ConnParam->LoadTimestamp = 0;
            return -QN_RTC_ERROR_BUFF_PARSE;
        }
        ConnParam->LoadTimestamp = v; // a later line counts
    }
    return 0;
}

// Reads the same file that QN_RTCProcSetConnParam writes to, but fills in the load time alone;
// MaxDelayBottom is not read back.
int32_t QN_RTCProcGetConnParam(QN_CONN_CONF_PARAM *ConnParam)
{
    if (ConnParam == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    FILE *fp = fopen(QN_RTC_PROC_LTT_CMD_PATH, "re");
    if (fp == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "open file %s error \n", QN_RTC_PROC_LTT_CMD_PATH);
        return -QN_RTC_ERROR_OPEN_FAILED;
    }
    int32_t ret = _QN_RTCProcConnParamRead(fp, QN_RTC_PROC_LTT_CMD_PATH, ConnParam);
    fclose(fp);
    return ret;
}
