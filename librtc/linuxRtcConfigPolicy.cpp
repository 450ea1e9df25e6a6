#include "librtc/linuxRtcConfigPolicy.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_dp.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr uint32_t kDescSize = 2048;
constexpr uint32_t kTokenSize = 1024;

// Request types of the rate limiter (module 9).
constexpr uint16_t kRatelimitAdd = 1;
constexpr uint16_t kRatelimitDel = 2;
constexpr uint16_t kRatelimitUpd = 3;
constexpr uint16_t kRatelimitCfg = 5;

std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, Fmt);
    int n = vsnprintf(buf, sizeof(buf), Fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

unsigned Octet(uint32_t Ip, int Shift)
{
    return (Ip >> Shift) & 0xFFU;
}

// One text command whose reply is a return code: 0, the datapath's non-zero code (logged),
// -10 or -12. Logs as the rule and rate-limit commands do.
int32_t TextCommand(uint8_t Module, uint16_t Type, const std::string &Text)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, Module, Type);
    int32_t ret;
    if (QN_DispatchPrintf(desc, "%s", Text.c_str()) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
        ret = -QN_RTC_ERROR_MALLOC_FAILED;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s\n", Text.c_str());
        if (QN_DispatchConfigure(desc) < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error \n");
            ret = -QN_RTC_ERROR_DISPATCH_FAILED;
        } else {
            ret = QN_DispatchGetRetCode(desc);
            if (ret != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
        }
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

// A request without payload whose reply is text: the descriptor holding the reply, or NULL with
// *Ret the exchange's result (-10 when no descriptor could be had).
QN_DISPATCH_DESC *TextRequest(uint16_t Type, int *Ret)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        *Ret = -QN_RTC_ERROR_MALLOC_FAILED;
        return nullptr;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, Type);
    *Ret = QN_DispatchConfigure(desc);
    if (*Ret < 0) {
        QN_DispatchFreeDesc(desc);
        return nullptr;
    }
    return desc;
}

// The reply payload as text: the frame ends it whatever the datapath wrote.
const char *ReplyText(QN_DISPATCH_DESC *Desc)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    char *p = QN_DispatchPayload(Desc);
    const uint32_t frame = hdr->Length > QN_DISPATCH_HDR_LEN ? hdr->Length - QN_DISPATCH_HDR_LEN : 0;
    if (hdr->Length < Desc->Size)
        p[frame] = '\0';
    return p;
}

const char *ErrText(int Err)
{
    return strerror(Err);
}

// ---- rule text ----

int AppendGroupNumbers(const QN_RTC_POLICY_APPEND &Append, const char *Key, uint32_t Num, const uint32_t *Values)
{
    if (Num < 1 || Num > QN_RTC_POLICY_GROUP_MAX)
        return 0;
    static const char kSep[] = {',', ';'};
    int r = Append(Key);
    for (uint32_t i = 0; r >= 0 && i < Num; i++) {
        r = Append(Format("%u", Values[i]).c_str());
        if (r >= 0)
            r = Append(Format("%c", kSep[(i + 1) / Num]).c_str());
    }
    return r;
}

int AppendIpGroup(const QN_RTC_POLICY_APPEND &Append, const char *Key, const QN_RTCPolicyIpGroup &G)
{
    if (G.Num < 1 || G.Num > QN_RTC_POLICY_GROUP_MAX)
        return 0;
    static const char kSep[] = {',', ';'};
    int r = Append(Key);
    for (uint32_t i = 0; r >= 0 && i < G.Num; i++)
        r = Append(Format("%u.%u.%u.%u/%u%c", Octet(G.Ip[i], 24), Octet(G.Ip[i], 16), Octet(G.Ip[i], 8),
                          Octet(G.Ip[i], 0), G.Mask[i] == 0 ? 32U : G.Mask[i], kSep[(i + 1) / G.Num])
                       .c_str());
    return r;
}

int AppendPortGroup(const QN_RTC_POLICY_APPEND &Append, const char *Key, const QN_RTCPolicyPortGroup &G)
{
    if (G.Num < 1 || G.Num > QN_RTC_POLICY_GROUP_MAX)
        return 0;
    static const char kSep[] = {',', ';'};
    int r = Append(Key);
    for (uint32_t i = 0; r >= 0 && i < G.Num; i++) {
        r = Append(Format("%u", G.LowerPort[i]).c_str());
        if (r >= 0 && G.UpperPort[i] != 0)
            r = Append(Format("-%u", G.UpperPort[i]).c_str());
        if (r >= 0)
            r = Append(Format("%c", kSep[(i + 1) / G.Num]).c_str());
    }
    return r;
}

int AppendPortMapGroup(const QN_RTC_POLICY_APPEND &Append, const char *Key, const QN_RTCPolicyPortMapGroup &G)
{
    if (G.Num < 1 || G.Num > QN_RTC_POLICY_GROUP_MAX)
        return 0;
    static const char kSep[] = {',', ';'};
    int r = Append(Key);
    for (uint32_t i = 0; r >= 0 && i < G.Num; i++) {
        r = Append(Format("%u", G.PortType[i]).c_str());
        if (r >= 0 && G.PortId[i] != 0)
            r = Append(Format(":%u", G.PortId[i]).c_str());
        if (r >= 0)
            r = Append(Format("%c", kSep[(i + 1) / G.Num]).c_str());
    }
    return r;
}

// A set or access name: written when 1 to 31 characters (a full field without its zero is not).
int AppendName(const QN_RTC_POLICY_APPEND &Append, const char *Key, const char *Name)
{
    const size_t len = strnlen(Name, QN_RTC_POLICY_NAME_LEN);
    if (len < 1 || len > QN_RTC_POLICY_NAME_LEN - 1)
        return 0;
    return Append((std::string(Key) + std::string(Name, len) + ";").c_str());
}

// The rule-writing request types.
int32_t SetAdd(const QN_RTCPolicyConfig *Policy, uint16_t Type)
{
    if (Policy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, Type);
    bool appendFailed = false;
    const bool outputs = Type == QN_DISPATCH_TYPE_DP_ADD_POLICY_RULE || Type == QN_DISPATCH_TYPE_DP_ADD_DNS_RULE;
    int32_t ret = _QN_RTCPolicyTextBuild(Policy, outputs, false, [&](const char *Piece) {
        if (QN_DispatchPrintf(desc, "%s", Piece) < 0) {
            appendFailed = true;
            return -QN_RTC_ERROR_MALLOC_FAILED;
        }
        return 0;
    });
    if (appendFailed)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
    if (ret == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s\n", ReplyText(desc));
        if (QN_DispatchConfigure(desc) < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error \n");
            ret = -QN_RTC_ERROR_DISPATCH_FAILED;
        } else {
            ret = QN_DispatchGetRetCode(desc);
            if (ret != 0)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
        }
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

int32_t SetDel(uint32_t Zone, uint32_t Id, uint16_t Type)
{
    return TextCommand(QN_DISPATCH_MOD_DATAPATH, Type, Format("delete zone=%u id=%u\n", Zone, Id));
}

// ---- listing readers ----

// The token that begins with Key, searched from *Pos onward (the tokens run on across lines):
// its text in Token and *Pos behind it; false when no token is left. Keys are matched without
// regard to case where the listing's reader always accepted either.
bool TokenByKey(const char **Pos, const char *Key, bool AnyCase, char *Token)
{
    const size_t keyLen = strlen(Key);
    for (;;) {
        memset(Token, 0, kTokenSize);
        const char *next = QN_SafeStrGetStr(*Pos, Token, kTokenSize);
        if (next == nullptr)
            return false;
        *Pos = next;
        if ((AnyCase ? strncasecmp(Token, Key, keyLen) : strncmp(Token, Key, keyLen)) == 0)
            return true;
    }
}

bool NumberAt(const char *Token, size_t Pos, uint32_t *Out)
{
    if (Pos > strlen(Token))
        return false;
    return QN_SafeStrGetU32(Token + Pos, 10, Out) != nullptr && isdigit(static_cast<unsigned char>(Token[Pos]));
}

bool NumberAt64(const char *Token, size_t Pos, uint64_t *Out)
{
    if (Pos > strlen(Token))
        return false;
    return QN_SafeStrGetU64(Token + Pos, 10, Out) != nullptr && isdigit(static_cast<unsigned char>(Token[Pos]));
}

// The outcome of reading one listing line.
enum class LineRead { Ok, Skip, Fail };

LineRead ReadStatLine(const char *Line, QN_RTCPolicyStatInfo *Rec, char *Token)
{
    const char *pos = Line;
    auto missing = [&]() {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetStr error, complete str %s \n", Line);
        return LineRead::Fail;
    };
    auto badU32 = [&]() {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", Token);
        return LineRead::Fail;
    };
    if (!TokenByKey(&pos, "zone=", false, Token))
        return missing();
    if (!NumberAt(Token, 5, &Rec->ZoneId))
        return badU32();
    if (!TokenByKey(&pos, "vpn=", false, Token))
        return missing();
    if (!NumberAt(Token, 4, &Rec->VpnId))
        return LineRead::Skip; // "vpn=any": a rule of every VPN has no place in the list
    if (!TokenByKey(&pos, "id=", false, Token))
        return missing();
    if (!NumberAt(Token, 3, &Rec->Id))
        return badU32();
    if (!TokenByKey(&pos, "flags=", true, Token))
        return missing();
    Rec->ExcluFlag = strchr(Token + 6, 'E') != nullptr ? 1 : 0;
    if (!TokenByKey(&pos, "stats=(active_flows:", false, Token))
        return missing();
    if (!NumberAt(Token, 20, &Rec->ActiveFlows))
        return badU32();
    static const struct {
        const char *Key;
        size_t Pos;
        uint64_t QN_RTCPolicyStatInfo::*Field;
    } kCounters[] = {
        {"n_packets:", 10, &QN_RTCPolicyStatInfo::TxPackets},
        {"n_revpackets:", 13, &QN_RTCPolicyStatInfo::RxPackets},
        {"n_bytes:", 8, &QN_RTCPolicyStatInfo::TxBytes},
        {"n_revbytes:", 11, &QN_RTCPolicyStatInfo::RxBytes},
    };
    for (const auto &c : kCounters) {
        if (!TokenByKey(&pos, c.Key, true, Token))
            return missing();
        if (!NumberAt64(Token, c.Pos, &(Rec->*c.Field))) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned long long error: %s\n", Token);
            return LineRead::Fail;
        }
    }
    return LineRead::Ok;
}

LineRead ReadInfoLine(const char *Line, QN_RTCPolicyNatInfo *Rec, char *Token)
{
    const char *pos = Line;
    if (!TokenByKey(&pos, "zone=", false, Token) || !NumberAt(Token, 5, &Rec->ZoneId) ||
        !TokenByKey(&pos, "id=", false, Token) || !NumberAt(Token, 3, &Rec->Id)) {
        if (Token[0] == '\0')
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetStr error, complete str %s \n", Line);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", Token);
        return LineRead::Fail;
    }
    return LineRead::Ok;
}

// The listing walk: every line that begins with "zone" and ends in a newline is read by Read
// into a fresh zeroed record of Size bytes, appended at the back of Head.
template <typename Rec, typename ReadFn>
int32_t ListingWalk(const char *Text, QN_LIST_HEAD *Head, int32_t *Count, ReadFn Read)
{
    char *token = static_cast<char *>(QN_LibrtcMemAlloc(kTokenSize));
    if (token == nullptr)
        return -QN_RTC_ERROR_MALLOC_FAILED;
    int32_t ret = 0;
    for (const char *line = Text; line != nullptr;) {
        const char *nl = strchr(line, '\n');
        if (nl == nullptr)
            break;
        if (strncmp(line, "zone", 4) == 0) {
            Rec *rec = static_cast<Rec *>(QN_LibrtcMemAlloc(sizeof(Rec)));
            if (rec == nullptr) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error \n");
                ret = -QN_RTC_ERROR_MALLOC_FAILED;
                break;
            }
            memset(rec, 0, sizeof(*rec));
            const LineRead r = Read(line, rec, token);
            if (r == LineRead::Ok) {
                QN_ListAddTail(&rec->List, Head);
                if (Count != nullptr)
                    (*Count)++;
            } else {
                QN_LibrtcMemFree(rec);
                if (r == LineRead::Fail) {
                    ret = -QN_RTC_ERROR_BUFF_PARSE;
                    break;
                }
            }
        }
        line = nl + 1;
    }
    QN_LibrtcMemFree(token);
    return ret;
}

template <typename Rec>
void ReleaseList(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos = Head->next;
    while (pos != Head) {
        QN_LIST_HEAD *next = pos->next;
        QN_ListDelInit(pos);
        QN_LibrtcMemFree(pos);
        pos = next;
    }
    QN_LibrtcMemFree(Head);
}

int32_t ConfigPolicyInfoGet(QN_LIST_HEAD **Head, uint16_t Type)
{
    if (Head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid parm\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    *Head = nullptr;
    int rc = 0;
    QN_DISPATCH_DESC *desc = TextRequest(Type, &rc);
    int32_t ret;
    if (desc == nullptr) {
        ret = rc == -QN_RTC_ERROR_MALLOC_FAILED ? rc : -QN_RTC_ERROR_DISPATCH_FAILED;
    } else {
        QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        if (head == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
            ret = -QN_RTC_ERROR_MALLOC_FAILED;
        } else {
            QN_InitListHead(head);
            ret = _QN_RTCPolicyInfoListParse(ReplyText(desc), head);
            if (ret == 0)
                *Head = head;
            else
                QN_RTCPolicyInfoRelease(head);
        }
        QN_DispatchFreeDesc(desc);
    }
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get policy table info error: %d\n", ret);
    return ret;
}

} // namespace

int32_t _QN_RTCPolicyTextBuild(const QN_RTCPolicyConfig *Policy, bool Outputs, bool ProcForm,
                               const QN_RTC_POLICY_APPEND &Append)
{
    const QN_RTCPolicyConfigMatch &m = Policy->Match;
    const QN_RTCPolicyConfigAction &a = Policy->Action;
    // The output list is checked before anything is written.
    std::string outputs;
    if (Outputs) {
        if (a.OutputNum < 1 || a.OutputNum > QN_RTC_POLICY_OUTPUT_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Output number=%u is invalid\n", a.OutputNum);
            return -QN_RTC_ERROR_INVALID_PARAM;
        }
        char list[128] = {0};
        uint32_t len = 0;
        for (uint32_t i = 0; i < a.OutputNum && len < sizeof(list); i++)
            len += QN_SNPrintf(list + len, sizeof(list) - len, i + 1 < a.OutputNum ? "%u," : "%u", a.OutputId[i]);
        if (len > sizeof(list) - 1) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buffer is out of size\n");
            return -QN_RTC_ERROR_BUFF_OVERFLOW;
        }
        outputs = list;
    }
    int r =
        Append(Format("insert zone=%u preid=%u id=%u revalflag=%u dualflag=%u excluflag=%u ", Policy->Zone,
                      Policy->PreId, Policy->Id, Policy->RevalFlag != 0 ? 1U : 0U, Policy->DualFlag, Policy->ExcluFlag)
                   .c_str());
    if (r >= 0 && Policy->InvalidFlag != 0)
        r = Append(Format("invalidflag=%u ", Policy->InvalidFlag).c_str());
    if (r >= 0 && Policy->Timestamp != 0)
        r = Append(Format("timestamp=%" PRIu64 " ", Policy->Timestamp).c_str());
    if (r >= 0)
        r = Append("match=(");
    if (r >= 0)
        r = AppendIpGroup(Append, "srcip=", m.SrcIp);
    if (r >= 0)
        r = AppendIpGroup(Append, "dstip=", m.DstIp);
    if (r >= 0)
        r = AppendPortGroup(Append, "srcport=", m.SrcPort);
    if (r >= 0)
        r = AppendPortGroup(Append, "dstport=", m.DstPort);
    if (r >= 0)
        r = AppendPortMapGroup(Append, "inport=", m.InPort);
    if (r >= 0)
        r = AppendPortMapGroup(Append, "outport=", m.OutPort);
    if (r >= 0)
        r = AppendGroupNumbers(Append, "transactionid=", m.TransactionIdGroup.Num, m.TransactionIdGroup.TransactionId);
    if (r >= 0 && ProcForm)
        r = AppendGroupNumbers(Append, "ethtype=", m.EthTypeGroup.Num, m.EthTypeGroup.EthType);
    if (r >= 0)
        r = AppendGroupNumbers(Append, "proto=", m.ProtoGroup.Num, m.ProtoGroup.Proto);
    if (r >= 0)
        r = AppendGroupNumbers(Append, "dscp=", m.DscpGroup.Num, m.DscpGroup.Dscp);
    if (r >= 0)
        r = AppendName(Append, "srcipset=", m.SrcIpset);
    if (r >= 0)
        r = AppendName(Append, "dstipset=", m.DstIpset);
    if (r >= 0)
        r = AppendName(Append, "dstacsname=", m.DstAcsName);
    if (r >= 0)
        r = Append(") actions=(");
    if (r >= 0 && Outputs) {
        r = Append(
            Format("outputid=%s;outputidtype=%u;outputstrategy=%u;", outputs.c_str(), a.OutputType, a.OutputStrategy)
                .c_str());
        if (r >= 0 && a.InboundRatelimitId != 0)
            r = Append(Format("inbound_ratelimitid=%u;", a.InboundRatelimitId).c_str());
        if (r >= 0 && a.OutboundRatelimitId != 0)
            r = Append(Format("outbound_ratelimitid=%u;", a.OutboundRatelimitId).c_str());
    }
    if (r >= 0 && a.WanParam.IsSet != 0)
        r = Append(Format("priority=%u;acce=%u;", a.WanParam.Priority, a.WanParam.Acce).c_str());
    if (r >= 0 && a.LanParam.IsSet != 0)
        r = Append(Format("priority=%u;acce=%u;", a.LanParam.Priority, a.LanParam.Acce).c_str());
    if (r >= 0 && ProcForm && a.LocalParam.IsSet != 0)
        r = Append(Format("priority=%u;", a.LocalParam.Priority).c_str());
    if (r >= 0 && a.Dnat.IsSet != 0)
        r = Append(Format("dnat=%u.%u.%u.%u:%u;", Octet(a.Dnat.Ip, 24), Octet(a.Dnat.Ip, 16), Octet(a.Dnat.Ip, 8),
                          Octet(a.Dnat.Ip, 0), a.Dnat.Port)
                       .c_str());
    if (r >= 0 && a.Snat.IsSet != 0) {
        const uint32_t ip = a.Snat.Ip;
        std::string addr;
        if (ip != 0) {
            addr = Format("=%u.%u.%u.%u", Octet(ip, 24), Octet(ip, 16), Octet(ip, 8), Octet(ip, 0));
            if (a.Snat.LowerPort != 0 && (a.Snat.UpperPort == 0 || a.Snat.UpperPort == a.Snat.LowerPort))
                addr += Format(":%u", a.Snat.LowerPort);
            else if (a.Snat.LowerPort != 0)
                addr += Format(":%u-%u", a.Snat.LowerPort, a.Snat.UpperPort);
        }
        // The dispatch text closes only an address with ";"; the /proc text always does.
        if (ProcForm)
            addr += ";";
        else if (ip != 0)
            addr += ";";
        r = Append(("snat" + addr).c_str());
    }
    if (r >= 0)
        r = Append(")\n");
    return r < 0 ? r : 0;
}

QN_ERR_T QN_RTCConfigPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(PolicySize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_ADD_POLICY_RULE);
    int32_t ret;
    if (QN_DispatchPrintf(desc, "%s", Policy != nullptr ? Policy : "") < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description realloc error \n");
        ret = -QN_RTC_ERROR_MALLOC_FAILED;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:%s\n", Policy != nullptr ? Policy : "");
        if (QN_DispatchConfigure(desc) < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error \n");
            ret = -QN_RTC_ERROR_DISPATCH_FAILED;
        } else {
            ret = QN_DispatchGetRetCode(desc);
        }
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

int32_t QN_RTCConfigPolicyConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_DISPATCH_TYPE_DP_ADD_POLICY_RULE);
}

int32_t QN_RTCConfigDnsPolicyConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_DISPATCH_TYPE_DP_ADD_DNS_RULE);
}

int32_t QN_RTCConfigSnatConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_DISPATCH_TYPE_DP_ADD_SNAT_RULE);
}

int32_t QN_RTCConfigDnatConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_DISPATCH_TYPE_DP_ADD_DNAT_RULE);
}

int32_t QN_RTCConfigPolicyConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_DISPATCH_TYPE_DP_DEL_POLICY_RULE);
}

int32_t QN_RTCConfigDnsPolicyConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_DISPATCH_TYPE_DP_DEL_DNS_RULE);
}

int32_t QN_RTCConfigSnatConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_DISPATCH_TYPE_DP_DEL_SNAT_RULE);
}

int32_t QN_RTCConfigDnatConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_DISPATCH_TYPE_DP_DEL_DNAT_RULE);
}

QN_ERR_T QN_RTCConfigFlowRevalidate(void)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -ENOMEM;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_SET_FLOW_REVALIDATE);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "cmd:revalidate\n");
    int32_t ret = QN_DispatchConfigure(desc);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_DispatchConfigure error(ret = %d).\n", ret);
    } else {
        ret = QN_DispatchGetRetCode(desc);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

// The dispatch road has always read the record without a null test; a null record is refused
// as on /proc instead of being read.
QN_ERR_T QN_RTCConfigRatelimitUpdate(const QN_RTCRatelimitConfig *Ratelimit)
{
    if (Ratelimit == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    std::string text = Format("update id=%u ", Ratelimit->Id);
    if (Ratelimit->BandWidth != 0)
        text += Format("BucketRate=%u ", Ratelimit->BandWidth);
    if (Ratelimit->CommitBurstSize != 0)
        text += Format("CBS=%" PRIu64 " ", Ratelimit->CommitBurstSize);
    if (Ratelimit->ExcessBurstSize != 0)
        text += Format("TokenBonus=%" PRIu64, Ratelimit->ExcessBurstSize);
    return TextCommand(QN_DISPATCH_MOD_RATELIMIT, kRatelimitUpd, text);
}

QN_ERR_T QN_RTCConfigRatelimitAdd(const QN_RTCRatelimitConfig *Ratelimit)
{
    if (Ratelimit == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    return TextCommand(QN_DISPATCH_MOD_RATELIMIT, kRatelimitAdd,
                       Format("add id=%u BucketRate=%u CBS=%" PRIu64 " ", Ratelimit->Id, Ratelimit->BandWidth,
                              Ratelimit->CommitBurstSize));
}

QN_ERR_T QN_RTCConfigRatelimitConfig(const QN_RTCRatelimitConfig *Ratelimit)
{
    if (Ratelimit == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    return TextCommand(QN_DISPATCH_MOD_RATELIMIT, kRatelimitCfg,
                       Format("config report_interval=%u", Ratelimit->ReportInterval));
}

QN_ERR_T QN_RTCConfigRatelimitDelById(uint32_t Id)
{
    return TextCommand(QN_DISPATCH_MOD_RATELIMIT, kRatelimitDel, Format("delete id=%u", Id));
}

int32_t _QN_RTCPolicyStatListParse(const char *Text, QN_LIST_HEAD *Head, int32_t *PolicyCount)
{
    return ListingWalk<QN_RTCPolicyStatInfo>(Text, Head, PolicyCount, ReadStatLine);
}

int32_t _QN_RTCPolicyInfoListParse(const char *Text, QN_LIST_HEAD *Head)
{
    return ListingWalk<QN_RTCPolicyNatInfo>(Text, Head, nullptr, ReadInfoLine);
}

int32_t QN_RTCConfigPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount)
{
    if (Head == nullptr || PolicyCount == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid parm\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    *PolicyCount = 0;
    *Head = nullptr;
    int rc = 0;
    QN_DISPATCH_DESC *desc = TextRequest(QN_DISPATCH_TYPE_DP_GET_POLICY_RULE, &rc);
    int32_t ret;
    if (desc == nullptr) {
        ret = rc == -QN_RTC_ERROR_MALLOC_FAILED ? rc : -QN_RTC_ERROR_DISPATCH_FAILED;
    } else {
        QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
        if (head == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
            ret = -QN_RTC_ERROR_MALLOC_FAILED;
        } else {
            QN_InitListHead(head);
            ret = _QN_RTCPolicyStatListParse(ReplyText(desc), head, PolicyCount);
            if (ret == 0)
                *Head = head;
            else
                QN_RTCPolicyStatRelease(head);
        }
        QN_DispatchFreeDesc(desc);
    }
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get policy table info error: %d\n", ret);
    return ret;
}

int32_t QN_RTCConfigPolicySnatGet(QN_LIST_HEAD **Head)
{
    return ConfigPolicyInfoGet(Head, QN_DISPATCH_TYPE_DP_GET_SNAT_RULE);
}

int32_t QN_RTCConfigPolicyDnatGet(QN_LIST_HEAD **Head)
{
    return ConfigPolicyInfoGet(Head, QN_DISPATCH_TYPE_DP_GET_DNAT_RULE);
}

void QN_RTCPolicyStatRelease(QN_LIST_HEAD *Head)
{
    ReleaseList<QN_RTCPolicyStatInfo>(Head);
}

void QN_RTCPolicyInfoRelease(QN_LIST_HEAD *Head)
{
    ReleaseList<QN_RTCPolicyNatInfo>(Head);
}

void QN_RTCPolicySnatRelease(QN_LIST_HEAD *Head)
{
    QN_RTCPolicyInfoRelease(Head);
}

void QN_RTCPolicyDnatRelease(QN_LIST_HEAD *Head)
{
    QN_RTCPolicyInfoRelease(Head);
}

QN_ERR_T _QN_RTCLanIpStatParse(const char *Text, uint32_t *LanIpNum)
{
    const char *p = Text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        p++;
    uint64_t value = 0;
    if (!isdigit(static_cast<unsigned char>(*p)) || QN_SafeStrGetU64(p, 10, &value) == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get lan online ip number failed\n");
        return -EINVAL;
    }
    *LanIpNum = static_cast<uint32_t>(value);
    return 0;
}

QN_ERR_T QN_RTCConfigLanIpStatGet(uint32_t *LanIpNum)
{
    if (LanIpNum == nullptr)
        return -EINVAL;
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -ENOMEM;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_GET_LAN_ONLINE_IP_STATS);
    int32_t ret = QN_DispatchConfigure(desc);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dispatch config failed(%d:%s)\n", -ret, ErrText(-ret));
    } else {
        const char *text = ReplyText(desc);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Lan ip stats paylaod:%s\n", text);
        ret = _QN_RTCLanIpStatParse(text, LanIpNum);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

QN_ERR_T QN_RTCConfigLanIpStatFlush(void)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return -ENOMEM;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_FLUSH_LAN_ONLINE_IP_STATS);
    int32_t ret = QN_DispatchConfigure(desc);
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dispatch config failed(%d:%s)\n", -ret, ErrText(-ret));
    } else {
        ret = QN_DispatchGetRetCode(desc);
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "dispatch error code is %d\n", ret);
    }
    QN_DispatchFreeDesc(desc);
    return ret;
}

// ---- flows ----

QN_ERR_T _QN_RTCFiveTupleToFlowMatchStr(const QN_RTC_HOST_IPV4_FIVE_TUPLE *T, char *Out, uint32_t Size)
{
    if (T == nullptr || Out == nullptr)
        return -EINVAL;
    const char *proto = nullptr;
    switch (T->Proto) {
    case 1:
        proto = "icmp";
        break;
    case 6:
        proto = "tcp";
        break;
    case 17:
        proto = "udp";
        break;
    case 47:
        proto = "gre";
        break;
    default:
        break;
    }
    uint32_t len = 0;
    auto room = [&]() { return len < Size ? Size - len : 0; };
    len += QN_SNPrintf(Out + (len < Size ? len : 0), room(), "srcip=%u.%u.%u.%u ", Octet(T->SrcIpv4, 24),
                       Octet(T->SrcIpv4, 16), Octet(T->SrcIpv4, 8), Octet(T->SrcIpv4, 0));
    if (len < Size)
        len += QN_SNPrintf(Out + len, room(), "dstip=%u.%u.%u.%u ", Octet(T->DstIpv4, 24), Octet(T->DstIpv4, 16),
                           Octet(T->DstIpv4, 8), Octet(T->DstIpv4, 0));
    if (len < Size) {
        if (proto != nullptr)
            len += QN_SNPrintf(Out + len, room(), "proto=%s ", proto);
        else
            len += QN_SNPrintf(Out + len, room(), "proto=%u ", T->Proto);
    }
    if (len < Size)
        len += QN_SNPrintf(Out + len, room(), "srcport=%u ", T->SrcPort);
    if (len < Size)
        len += QN_SNPrintf(Out + len, room(), "dstport=%u", T->DstPort);
    return len >= Size ? -EOVERFLOW : 0;
}

char *QN_RTCFlowTableGetAll(void)
{
    QN_DISPATCH_DESC *desc = QN_DispatchAllocDesc(kDescSize);
    if (desc == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "description malloc error \n");
        return nullptr;
    }
    QN_DispatchInitHdr(desc, QN_DISPATCH_MOD_DATAPATH, QN_DISPATCH_TYPE_DP_GET_FLOW);
    const int r = QN_DispatchConfigure(desc);
    if (r < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Dispatch exec failed(%d:%s)\n", -r, ErrText(-r));
        QN_DispatchFreeDesc(desc);
        return nullptr;
    }
    const char *text = ReplyText(desc);
    const size_t n = strlen(text);
    char *copy = static_cast<char *>(QN_LibrtcMemAlloc(n + 1));
    if (copy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed\n");
    } else {
        memcpy(copy, text, n + 1);
    }
    QN_DispatchFreeDesc(desc);
    return copy;
}

void QN_RTCFlowTableStringRelease(char *FlowTblStr)
{
    if (FlowTblStr != nullptr)
        QN_LibrtcMemFree(FlowTblStr);
}

QN_ERR_T _QN_RTCFlowStrFind(char *FlowTblStr, const char *Match, char *FlowStr, uint32_t Size)
{
    char *line = FlowTblStr;
    for (char *nl = strchr(line, '\n'); nl != nullptr; nl = strchr(line, '\n')) {
        *nl = '\0';
        if (strstr(line, Match) != nullptr) {
            if (QN_SafeStrCopy(FlowStr, Size, line) >= Size)
                return -EOVERFLOW;
            break;
        }
        line = nl + 1;
    }
    return FlowStr[0] == '\0' ? -ENOENT : 0;
}

QN_ERR_T QN_RTCFlowStrGetByFiveTuple(const QN_RTC_HOST_IPV4_FIVE_TUPLE *FiveTupleConf, char *FlowStr, uint32_t Size)
{
    if (FiveTupleConf == nullptr || FlowStr == nullptr || Size == 0)
        return -EINVAL;
    char *text = QN_RTCFlowTableGetAll();
    if (text == nullptr)
        return -EINVAL;
    char match[256] = {0};
    QN_ERR_T ret = _QN_RTCFiveTupleToFlowMatchStr(FiveTupleConf, match, sizeof(match));
    if (ret == 0)
        ret = _QN_RTCFlowStrFind(text, match, FlowStr, Size);
    QN_RTCFlowTableStringRelease(text);
    return ret;
}

QN_ERR_T QN_RTCFlowOutputConnIndexGetByFlowStr(const char *FlowStr, uint32_t *Netid, uint32_t *Label, uint32_t *Vni)
{
    if (FlowStr == nullptr || Netid == nullptr || Label == nullptr || Vni == nullptr)
        return -EINVAL;
    static const struct {
        const char *Key;
        size_t Len;
    } kKeys[] = {{"netid=", 6}, {"label=", 6}, {"vni=", 4}};
    uint32_t *outs[] = {Netid, Label, Vni};
    for (size_t i = 0; i < 3; i++) {
        const char *p = strstr(FlowStr, kKeys[i].Key);
        if (p == nullptr)
            return -EINVAL;
        // atoi's conversion, kept inside 32 bits without its overflow.
        *outs[i] = static_cast<uint32_t>(strtol(p + kKeys[i].Len, nullptr, 10));
    }
    return 0;
}
