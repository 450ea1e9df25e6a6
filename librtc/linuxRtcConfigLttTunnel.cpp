#include "librtc/linuxRtcConfigLttTunnel.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcLttTunnel.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_log_mask.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr uint32_t kPrefixLen = 64;
constexpr uint32_t kKeyLen = 128;

// An error line whose text is chosen at run time (the step's message).
void LogError(const char *Fmt, const char *Arg)
{
    std::string line(strlen(Fmt) + strlen(Arg) + 1, '\0');
    int n = snprintf(&line[0], line.size(), Fmt, Arg);
    line.resize(n > 0 ? static_cast<size_t>(n) : 0);
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s", line.c_str());
}

void Append(std::string *Out, const char *Fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string *Out, const char *Fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, Fmt);
    int n = vsnprintf(buf, sizeof(buf), Fmt, ap);
    va_end(ap);
    if (n > 0)
        Out->append(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

// The text with the tunnel key masked, as every log line shows it.
std::string Masked(const std::string &Text)
{
    std::vector<char> out(Text.size() + 1);
    QN_SafeStrFuzzy(out.data(), static_cast<uint32_t>(out.size()), Text.c_str());
    return std::string(out.data());
}

unsigned Byte(uint32_t Ip, int Shift)
{
    return (Ip >> Shift) & 0xFFU;
}

// One command of module 2: 0, the datapath's non-zero code, -10 or -12.
int32_t Command(uint16_t Type, const std::string &Text)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(2048);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_QNCONN, Type);
    if (QN_DispatchPrintf(desc, "%s", Text.c_str()) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
        QN_DispatchFreeDesc(desc);
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    const std::string shown = Masked(Text);
    QN_FlexLogSetFormatData("cmd:%s\n", shown.c_str());
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s\n", shown.c_str());
    int32_t ret;
    if (QN_DispatchConfigure(desc) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error \n");
        ret = -QN_RTC_ERROR_DISPATCH_FAILED;
    } else {
        ret = QN_DispatchGetRetCode(desc);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

// A read of module 2 with an empty payload: 0 and the reply's text (up to its first NUL), -10 or
// -12.
int Read(uint16_t Type, std::string *Reply)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(2048);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_QNCONN, Type);
    int ret = 0;
    if (QN_DispatchConfigure(desc) < 0) {
        ret = -QN_RTC_ERROR_DISPATCH_FAILED;
    } else {
        const uint32_t used = QN_DispathUsedSize(desc); // payload bytes
        const char *payload = QN_DispatchPayload(desc);
        Reply->assign(payload, strnlen(payload, used));
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

// The reader of one dump block: a cursor in the reply and its failures.
struct Block {
    char *Cur;
    char Prefix[kPrefixLen];
    int Code;

    bool Fail(int C, const char *Fmt, const char *At)
    {
        LogError(Fmt, At);
        Code = C;
        return false;
    }
    template <typename T>
    bool Number(T *Field, const char *Msg)
    {
        char *start = Cur;
        char *p;
        if (sizeof(T) == sizeof(uint64_t)) {
            uint64_t v = 0;
            p = QN_SafeStrGetU64(Cur, 10, &v);
            *Field = static_cast<T>(v);
        } else {
            uint32_t v = 0;
            p = QN_SafeStrGetU32(Cur, 10, &v);
            *Field = static_cast<T>(v); // a u8 field keeps the low bits
        }
        if (p == nullptr)
            return Fail(-EINVAL, Msg, start);
        Cur = p;
        return true;
    }
    // A separator of one character, whatever it is, then a number.
    template <typename T>
    bool Further(T *Field, const char *Msg)
    {
        if (*Cur == '\0')
            return Fail(-EINVAL, Msg, Cur);
        Cur++;
        return Number(Field, Msg);
    }
    // Searches the key (the prefix and Suffix, or Suffix alone) to the end of the reply: 1 found,
    // 0 not found, -1 failed (too long).
    int Find(const char *Suffix, bool WithPrefix)
    {
        char key[kKeyLen];
        if (QN_SNPrintf(key, sizeof(key), "%s%s", WithPrefix ? Prefix : "", Suffix) >= sizeof(key)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tunnel key is overflow\n");
            Code = -EOVERFLOW;
            return -1;
        }
        char *at = strstr(Cur, key);
        if (at == nullptr)
            return 0;
        Cur = at + strlen(key);
        return 1;
    }
    bool Key(const char *Suffix, const char *Msg, bool WithPrefix = true)
    {
        char *start = Cur;
        int f = Find(Suffix, WithPrefix);
        if (f < 0)
            return false;
        return f > 0 ? true : Fail(-EINVAL, Msg, start);
    }
    // A pair of one key: both numbers, or the key's message when it is missing.
    template <typename T>
    bool Pair(const char *Suffix, const char *KeyMsg, T *A, const char *MsgA, T *B, const char *MsgB)
    {
        return Key(Suffix, KeyMsg) && Number(A, MsgA) && Further(B, MsgB);
    }
    // A step that the datapath's own dump leaves out: its fields stay 0 without it.
    template <typename T>
    bool OptionalPair(const char *Suffix, T *A, const char *MsgA, T *B, const char *MsgB)
    {
        int f = Find(Suffix, true);
        if (f < 0)
            return false;
        return f == 0 || (Number(A, MsgA) && Further(B, MsgB));
    }
};

bool ParseBlock(Block *B, QN_RTC_LTT_TUNNEL_INFO *T)
{
    if (!B->Number(&T->NetId, "Parse for Tunnel netid error: %s\n") ||
        !B->Further(&T->Label, "Parse for Tunnel label error: %s\n") ||
        !B->Further(&T->VNI, "Parse for Tunnel vni error: %s\n"))
        return false;
    if (QN_SNPrintf(B->Prefix, sizeof(B->Prefix), "{%u:%u:%u}", T->NetId, T->Label, T->VNI) >= sizeof(B->Prefix)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tunnel prefix is overflow\n");
        B->Code = -EOVERFLOW;
        return false;
    }
    // State: the rest of its line.
    char *start = B->Cur;
    if (!B->Key(" State: ", "Parse for Tunnel State error: %s\n"))
        return false;
    char *eol = strchr(B->Cur, '\n');
    if (eol == nullptr)
        return B->Fail(-EINVAL, "Parse for Tunnel State error: %s\n", start);
    *eol = '\0';
    if (strlen(B->Cur) >= sizeof(T->State)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "tunnel state is overflow\n");
        B->Code = -EOVERFLOW;
        return false;
    }
    QN_SafeStrCopy(T->State, sizeof(T->State), B->Cur);
    B->Cur = eol + 1;
    // Passive: the connection layer's dump has no such line; the field then stays 0.
    int f = B->Find(" Passive: ", true);
    if (f < 0 || (f > 0 && !B->Number(&T->Passive, "Parse for Tunnel passive error: %s\n")))
        return false;
    f = B->Find(" Buddy: {", true);
    if (f < 0 || (f > 0 && !(B->Number(&T->BuddyNetId, "Parse for Tunnel netid error: %s\n") &&
                             B->Further(&T->BuddyLabel, "Parse for Tunnel label error: %s\n") &&
                             B->Further(&T->BuddyVNI, "Parse for Tunnel vni error: %s\n"))))
        return false;
    if (!B->Key(" PolicyId: ", "Parse for Tunnel PolicyId error: %s\n") ||
        !B->Number(&T->PolicyID, "Parse for Tunnel PolicyId error: %s\n"))
        return false;
    if (!B->Key(" Sla: Cfg(", "Parse for Tunnel Sla: Cfg error: %s\n") ||
        !B->Key("State(", "Parse for Tunnel SlaState error: %s\n", false) ||
        !B->Number(&T->IsSrttAlarm, "Parse for Tunnel SlaState:IsSrttAlarm error: %s\n") ||
        !B->Further(&T->IsJitterAlarm, "Parse for Tunnel SlaState:IsJitterAlarm error: %s\n") ||
        !B->Further(&T->IsPktLossAlarm, "Parse for Tunnel SlaState:IsPktLossAlarm error: %s\n"))
        return false;
    if (!B->Pair(" Latency(sm/rt): ", "Parse for Tunnel Latency(sm/rt) error: %s\n", &T->Latency,
                 "Parse for Tunnel Latency error: %s\n", &T->RtLatency, "Parse for Tunnel RtLatency error: %s\n") ||
        !B->Pair(" Jitter(sm/rt): ", "Parse for Tunnel Jitter(sm/rt) error: %s\n", &T->Jitter,
                 "Parse for Tunnel Jitter error: %s\n", &T->RtJitter, "Parse for Tunnel RtJitter error: %s\n") ||
        !B->Pair(" Tx-Loss(sm/rt): ", "Parse for Tunnel Tx-Loss(sm/rt) error: %s\n", &T->SendLossRate,
                 "Parse for Tunnel SendLossRate error: %s\n", &T->RtSendLossRate,
                 "Parse for Tunnel RtSendLossRate error: %s\n") ||
        !B->Pair(" Rx-Loss(sm/rt): ", "Parse for Tunnel Rx-Loss(sm/rt) error: %s\n", &T->RecvLossRate,
                 "Parse for Tunnel RecvLossRate error: %s\n", &T->RtRecvLossRate,
                 "Parse for Tunnel RtRecvLossRate error: %s\n"))
        return false;
    // The engine measurements: optional, as the connection layer's dump does not write them.
    if (!B->OptionalPair(" Eng-Latency(sm/rt): ", &T->PreEngLatency, "Parse for Tunnel PreEngLatency error: %s\n",
                         &T->PreEngRtLatency, "Parse for Tunnel PreEngRtLatency error: %s\n") ||
        !B->OptionalPair(" Eng-Jitter(sm/rt): ", &T->PreEngJitter, "Parse for Tunnel PreEngJitter error: %s\n",
                         &T->PreEngRtJitter, "Parse for Tunnel PreEngRtJitter error: %s\n") ||
        !B->OptionalPair(" Eng-Tx-Loss(sm/rt): ", &T->PreEngSendLossRate,
                         "Parse for Tunnel PreEngSendLossRate error: %s\n", &T->PreEngRtSendLossRate,
                         "Parse for Tunnel PreEngRtSendLossRate error: %s\n") ||
        !B->OptionalPair(" Eng-Rx-Loss(sm/rt): ", &T->PreEngRecvLossRate,
                         "Parse for Tunnel PreEngRecvLossRate error: %s\n", &T->PreEngRtRecvLossRate,
                         "Parse for Tunnel PreEngRtRecvLossRate error: %s\n"))
        return false;
    if (!B->Key(" User(txbytes/rxbytes/txpkts/rxpkts): ",
                "Parse for Tunnel User(txbytes/rxbytes/txpkts/rxpkts) error: %s\n") ||
        !B->Number(&T->TxBytes, "Parse for Tunnel User TxBytes error: %s\n") ||
        !B->Further(&T->RxBytes, "Parse for Tunnel User RxBytes error: %s\n") ||
        !B->Further(&T->TxPkts, "Parse for Tunnel User TxPkts error: %s\n") ||
        !B->Further(&T->RxPkts, "Parse for Tunnel User RxPkts error: %s\n"))
        return false;
    return B->Key(" Tunnel(txbytes/rxbytes/txpkts/rxpkts): ",
                  "Parse for Tunnel Tunnel(txbytes/rxbytes/txpkts/rxpkts) error: %s\n") &&
           B->Number(&T->TunnelTxBytes, "Parse for Tunnel TunnelTxBytes error: %s\n") &&
           B->Further(&T->TunnelRxBytes, "Parse for Tunnel TunnelRxBytes error: %s\n") &&
           B->Further(&T->TunnelTxPkts, "Parse for Tunnel TunnelTxPkts error: %s\n") &&
           B->Further(&T->TunnelRxPkts, "Parse for Tunnel TunnelRxPkts error: %s\n");
}

} // namespace

std::string _QN_RTCLttTunnelAddText(const QN_RTC_LTT_TUNNEL_INFO *T, bool Proc)
{
    std::string s = Proc ? "+" : "";
    Append(&s, "vni=%u netid=%u label=%u localip=%u.%u.%u.%u peerip=%u.%u.%u.%u", T->VNI, T->NetId, T->Label,
           Byte(T->LocalIp, 24), Byte(T->LocalIp, 16), Byte(T->LocalIp, 8), Byte(T->LocalIp, 0), Byte(T->PeerIp, 24),
           Byte(T->PeerIp, 16), Byte(T->PeerIp, 8), Byte(T->PeerIp, 0));
    if (T->Passive != 0)
        s += " passive=1";
    else
        Append(&s, " link=%u,%u,%u,%u,%u,%u", T->Link[0], T->Link[1], T->Link[2], T->Link[3], T->Link[4], T->Link[5]);
    if (T->Type != 0)
        s += " type=1";
    if (T->KeepAliveInterval != 0 || T->KeepAliveTimeout != 0)
        Append(&s, " keepalive=%u,%u", T->KeepAliveInterval, T->KeepAliveTimeout);
    if (T->TcpTun != 0)
        Append(&s, " tcptun=%u", T->TcpTun);
    if (T->UdpTun != 0)
        Append(&s, " udptun=%u", T->UdpTun);
    Append(&s, " sla=%u,%u,%u,%u,%u,%u,%u,%u", T->ConnSRttLow, T->ConnSRttHigh, T->OutBWLow, T->OutBWHigh, T->JitterLow,
           T->JitterHigh, T->PktLossLow, T->PktLossHigh);
    if (T->Probetimeout != 0)
        Append(&s, " probetimeout=%u", T->Probetimeout);
    if (T->TOS != 0)
        Append(&s, " tos=%u", T->TOS);
    if (T->WanId != 0)
        Append(&s, " wanid=%u", T->WanId);
    if (T->Timestamp != 0)
        Append(&s, " timestamp=%llu", static_cast<unsigned long long>(T->Timestamp));
    if (!Proc && T->SessionId != 0)
        Append(&s, " sessionid=%u", T->SessionId);
    if (T->Encryptalgo != 0) {
        Append(&s, " encryptalgo=%u", T->Encryptalgo);
        s += " inkey=";
        s.append(T->Key, strnlen(T->Key, sizeof(T->Key)));
        Append(&s, " keylen=%u", T->KeyLen);
    }
    if (T->Mode == 2)
        Append(&s, " mode=%u buddyConnId=%u", T->Mode, T->BuddyConnId);
    if (Proc)
        s += "\n";
    return s;
}

std::string _QN_RTCLttTunnelDelText(const QN_RTC_LTT_TUNNEL_INFO *T, bool Proc)
{
    std::string s = Proc ? "-" : "";
    Append(&s, "vni=%u netid=%u label=%u", T->VNI, T->NetId, T->Label);
    if (T->Timestamp != 0)
        Append(&s, " timestamp=%llu", static_cast<unsigned long long>(T->Timestamp));
    if (Proc)
        s += "\n";
    return s;
}

int32_t QN_RTCConfigLttTunnelServerAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    if (Tunnel == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    Tunnel->Passive = 1;
    return _QN_RTCConfigLttTunnelSet(Tunnel);
}

int32_t QN_RTCConfigLttTunnelClientAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    if (Tunnel == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    Tunnel->Passive = 0;
    return _QN_RTCConfigLttTunnelSet(Tunnel);
}

int32_t _QN_RTCConfigLttTunnelSet(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    return Command(QN_DISPATCH_TYPE_CONN_ADD_TUNNEL, _QN_RTCLttTunnelAddText(Tunnel, false));
}

int32_t QN_RTCConfigLttTunnelDel(QN_RTC_LTT_TUNNEL_INFO *Tunnel)
{
    if (Tunnel == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    return Command(QN_DISPATCH_TYPE_CONN_DEL_TUNNEL, _QN_RTCLttTunnelDelText(Tunnel, false));
}

int32_t QN_RTCConfigSetConnParam(QN_CONN_CONF_PARAM *ConnParam)
{
    if (ConnParam == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    std::string text;
    Append(&text, "max_delay_bottom: %u\n", ConnParam->MaxDelayBottom);
    return Command(QN_DISPATCH_TYPE_CONN_UDP_CMD, text);
}

int32_t _QN_RTCConnParamParse(const char *Text, QN_CONN_CONF_PARAM *ConnParam)
{
    static const char kKey[] = "LoadTime";
    for (const char *line = Text, *eol; (eol = strchr(line, '\n')) != nullptr; line = eol + 1) {
        const char *colon = static_cast<const char *>(memchr(line, ':', static_cast<size_t>(eol - line)));
        if (colon == nullptr || static_cast<size_t>(colon - line) != sizeof(kKey) - 1 ||
            memcmp(line, kKey, sizeof(kKey) - 1) != 0)
            continue;
        const std::string value(colon + 1, eol);
        uint64_t v = 0;
        if (QN_SafeStrGetU64(value.c_str(), 10, &v) == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned long long error: %s\n", value.c_str());
            ConnParam->LoadTimestamp = 0;
            return -QN_RTC_ERROR_BUFF_PARSE;
        }
        ConnParam->LoadTimestamp = v;
        return 0;
    }
    return 0;
}

int32_t QN_RTCConfigGetConnParam(QN_CONN_CONF_PARAM *ConnParam)
{
    if (ConnParam == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    std::string reply;
    int ret = Read(QN_DISPATCH_TYPE_CONN_GET_CMD, &reply);
    return ret != 0 ? ret : _QN_RTCConnParamParse(reply.c_str(), ConnParam);
}

int _QN_RTCLttTunnelDumpParse(char *Text, QN_LIST_HEAD *Head, int32_t *ConnCount)
{
    static const char kStart[] = "Conn {";
    Block b = {};
    b.Cur = Text;
    for (char *at; (at = strstr(b.Cur, kStart)) != nullptr;) {
        auto *node = static_cast<QN_RTC_LTT_TUNNEL_INFO *>(QN_LibrtcMemAlloc(sizeof(QN_RTC_LTT_TUNNEL_INFO)));
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error \n");
            return -QN_RTC_ERROR_MALLOC_FAILED;
        }
        memset(node, 0, sizeof(*node));
        QN_InitListHead(&node->list);
        b.Cur = at + sizeof(kStart) - 1;
        if (!ParseBlock(&b, node)) {
            QN_LibrtcMemFree(node);
            return b.Code;
        }
        (*ConnCount)++;
        QN_ListAdd(&node->list, Head);
    }
    return 0;
}

QN_LIST_HEAD *QN_RTCConfigGetLttTunnelInfo(int32_t *ConnCount)
{
    if (ConnCount == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return nullptr;
    }
    *ConnCount = 0;
    std::string reply;
    int ret = Read(QN_DISPATCH_TYPE_CONN_GET_TUNNEL, &reply);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tunnel info error: %d\n",
                     ret == -QN_RTC_ERROR_DISPATCH_FAILED ? -EINVAL : -QN_RTC_ERROR_DISPATCH_FAILED);
        return nullptr;
    }
    auto *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tunnel info error: %d\n", -QN_RTC_ERROR_DISPATCH_FAILED);
        return nullptr;
    }
    QN_InitListHead(head);
    ret = _QN_RTCLttTunnelDumpParse(&reply[0], head, ConnCount);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get tunnel info error: %d\n", ret);
        QN_RTCLttTunnelRelease(head);
        return nullptr;
    }
    return head;
}
