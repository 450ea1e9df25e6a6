#include "librtc/linuxRtcProcPolicy.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "librtc/agent_log.h"
#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr uint32_t kLineSize = 1024;

int32_t SetAdd(const QN_RTCPolicyConfig *Policy, const char *FilePath)
{
    uint32_t size = 1024, len = 0;
    char *text = static_cast<char *>(QN_LibrtcMemAlloc(size));
    if (text == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "malloc failed\n");
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    memset(text, 0, size);
    if (Policy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        QN_LibrtcMemFree(text);
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    const bool outputs =
        strcmp(FilePath, QN_RTC_PROC_POLICY_TABLE) == 0 || strcmp(FilePath, QN_RTC_PROC_DNS_TABLE) == 0;
    bool appendFailed = false;
    int32_t ret = _QN_RTCPolicyTextBuild(Policy, outputs, true, [&](const char *Piece) {
        const int32_t r = _QN_RTCPolicyReallocSprintf(&text, &size, &len, "%s", Piece);
        if (r < 0)
            appendFailed = true;
        return r;
    });
    if (appendFailed)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NoMem\n");
    if (ret == 0)
        ret = QN_RTCWriteFile(text, len, FilePath);
    QN_LibrtcMemFree(text);
    return ret;
}

int32_t SetDel(uint32_t Zone, uint32_t Id, const char *FilePath)
{
    char line[64];
    const uint32_t n = QN_SNPrintf(line, sizeof(line), "delete zone=%u id=%u\n", Zone, Id);
    if (n > sizeof(line) - 1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buff overflow \n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(line, n, FilePath);
}

// One line of a /proc table into Rec by the table's positional grammar; false ends the read.
bool NumberAt(const char *Token, size_t Pos, uint32_t *Out)
{
    if (Pos > strlen(Token) || Token[Pos] < '0' || Token[Pos] > '9')
        return false;
    return QN_SafeStrGetU32(Token + Pos, 10, Out) != nullptr;
}

// Tokens of one line in order; Want lists the positions (1-based) to return, in Tokens.
bool ReadTokens(const char *Line, int Count, std::string *Tokens)
{
    char token[kLineSize];
    const char *p = Line;
    for (int i = 0; i < Count; i++) {
        memset(token, 0, sizeof(token));
        p = QN_SafeStrGetStr(p, token, sizeof(token));
        if (p == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SafeStrGetStr error, complete str %s \n", Line);
            return false;
        }
        Tokens[i] = token;
    }
    return true;
}

bool ReadStatLine(const char *Line, QN_RTCPolicyStatInfo *Rec)
{
    std::string t[12];
    if (!ReadTokens(Line, 12, t))
        return false;
    const struct {
        int Token;
        size_t Pos;
        uint32_t *Out;
    } nums[] = {{0, 5, &Rec->ZoneId}, {1, 3, &Rec->Id}, {5, 20, &Rec->ActiveFlows}};
    for (const auto &n : nums) {
        if (!NumberAt(t[n.Token].c_str(), n.Pos, n.Out)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", t[n.Token].c_str());
            return false;
        }
    }
    const struct {
        int Token;
        const char *Key;
        uint64_t *Out;
    } counters[] = {{8, "n_packets:", &Rec->TxPackets},
                    {9, "n_revpackets:", &Rec->RxPackets},
                    {10, "n_bytes:", &Rec->TxBytes},
                    {11, "n_revbytes:", &Rec->RxBytes}};
    for (const auto &c : counters) {
        const char *k = strstr(t[c.Token].c_str(), c.Key);
        if (k == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str error: %s\n", t[c.Token].c_str());
            return false;
        }
        *c.Out = strtoull(k + strlen(c.Key), nullptr, 10);
    }
    return true;
}

bool ReadInfoLine(const char *Line, QN_RTCPolicyNatInfo *Rec)
{
    std::string t[2];
    if (!ReadTokens(Line, 2, t))
        return false;
    if (!NumberAt(t[0].c_str(), 5, &Rec->ZoneId)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", t[0].c_str());
        return false;
    }
    if (!NumberAt(t[1].c_str(), 3, &Rec->Id)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Parse str to unsigned int error: %s\n", t[1].c_str());
        return false;
    }
    return true;
}

// The file's "zone" lines, each into a zeroed record put at the front of the list. 0, -2 for a
// file without one, -6, -10, -11.
template <typename Rec, typename ReadFn>
int32_t ReadTable(const char *Path, QN_LIST_HEAD **Head, int32_t *Count, ReadFn Read, void (*Release)(QN_LIST_HEAD *))
{
    FILE *f = fopen(Path, "re");
    if (f == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "open file %s error \n", Path);
        return -QN_RTC_ERROR_OPEN_FAILED;
    }
    *Head = nullptr;
    QN_LIST_HEAD *head = static_cast<QN_LIST_HEAD *>(QN_LibrtcMemAlloc(sizeof(QN_LIST_HEAD)));
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "head malloc error \n");
        fclose(f);
        return -QN_RTC_ERROR_MALLOC_FAILED;
    }
    QN_InitListHead(head);
    int32_t ret = 0;
    char line[kLineSize];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "zone", 4) != 0)
            continue;
        Rec *rec = static_cast<Rec *>(QN_LibrtcMemAlloc(sizeof(Rec)));
        if (rec == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "node malloc error \n");
            ret = -QN_RTC_ERROR_MALLOC_FAILED;
            break;
        }
        memset(rec, 0, sizeof(*rec));
        if (!Read(line, rec)) {
            QN_LibrtcMemFree(rec);
            ret = -QN_RTC_ERROR_BUFF_PARSE;
            break;
        }
        QN_ListAdd(&rec->List, head);
        if (Count != nullptr)
            (*Count)++;
    }
    if (ret == 0 && !feof(f)) {
        if (strcmp(Path, QN_RTC_PROC_POLICY_TABLE) == 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "read policy tbl error\n");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "read %s error\n", Path);
        ret = -QN_RTC_ERROR_BUFF_PARSE;
    }
    fclose(f);
    if (ret == 0 && QN_ListEmpty(head))
        ret = -QN_RTC_ERROR_DEFAULT_FAULT;
    if (ret != 0)
        Release(head);
    else
        *Head = head;
    return ret;
}

} // namespace

int32_t _QN_RTCPolicyReallocSprintf(char **Dst, uint32_t *DstSize, uint32_t *DstLen, const char *Format, ...)
{
    char piece[1024] = {0};
    va_list ap;
    va_start(ap, Format);
    const int n = vsnprintf(piece, sizeof(piece), Format, ap);
    va_end(ap);
    if (n < 0 || n > static_cast<int>(sizeof(piece)) - 1)
        return -QN_RTC_ERROR_DEFAULT_FAULT;
    const uint32_t len = static_cast<uint32_t>(n);
    while (len >= *DstSize - *DstLen) {
        const uint32_t bigger = *DstSize * 2;
        char *buf = static_cast<char *>(QN_LibrtcMemAlloc(bigger));
        if (buf == nullptr)
            return -QN_RTC_ERROR_MALLOC_FAILED;
        memset(buf, 0, bigger);
        memcpy(buf, *Dst, *DstLen);
        QN_LibrtcMemFree(*Dst);
        *Dst = buf;
        *DstSize = bigger;
    }
    QN_SafeStrCopy(*Dst + *DstLen, *DstSize - *DstLen, piece);
    *DstLen += len;
    return 0;
}

QN_ERR_T QN_RTCProcPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize)
{
    return QN_RTCWriteFile(Policy, PolicySize, QN_RTC_PROC_POLICY_TABLE);
}

int32_t QN_RTCProcPolicyConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_RTC_PROC_POLICY_TABLE);
}

int32_t QN_RTCProcDnsPolicyConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_RTC_PROC_DNS_TABLE);
}

int32_t QN_RTCProcSnatConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_RTC_PROC_SNAT_TABLE);
}

int32_t QN_RTCProcDnatConfigAdd(const QN_RTCPolicyConfig *Policy)
{
    return SetAdd(Policy, QN_RTC_PROC_DNAT_TABLE);
}

int32_t QN_RTCProcPolicyConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_RTC_PROC_POLICY_TABLE);
}

int32_t QN_RTCProcDnsPolicyConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_RTC_PROC_DNS_TABLE);
}

int32_t QN_RTCProcSnatConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_RTC_PROC_SNAT_TABLE);
}

int32_t QN_RTCProcDnatConfigDel(uint32_t Zone, uint32_t Id)
{
    return SetDel(Zone, Id, QN_RTC_PROC_DNAT_TABLE);
}

QN_ERR_T QN_RTCProcFlowRevalidate(void)
{
    static const char kLine[] = "revalidate\n";
    return QN_RTCWriteFile(kLine, sizeof(kLine) - 1, QN_RTC_PROC_FLOW_TABLE);
}

int32_t QN_RTCProcRatelimitUpdate(const QN_RTCRatelimitConfig *Ratelimit)
{
    if (Ratelimit == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    char line[kLineSize];
    uint32_t n = QN_SNPrintf(line, sizeof(line), "update id=%u ", Ratelimit->Id);
    if (Ratelimit->BandWidth != 0)
        n += QN_SNPrintf(line + n, sizeof(line) - n, "BucketRate=%u ", Ratelimit->BandWidth);
    if (Ratelimit->CommitBurstSize != 0)
        n += QN_SNPrintf(line + n, sizeof(line) - n, "CBS=%" PRIu64 " ", Ratelimit->CommitBurstSize);
    if (Ratelimit->ExcessBurstSize != 0)
        n += QN_SNPrintf(line + n, sizeof(line) - n, "TokenBonus=%" PRIu64 " ", Ratelimit->ExcessBurstSize);
    return QN_RTCWriteFile(line, n, QN_RTC_PROC_RATELIMIT_TABLE);
}

int32_t QN_RTCProcRatelimitAdd(const QN_RTCRatelimitConfig *Ratelimit)
{
    if (Ratelimit == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    char line[kLineSize];
    const uint32_t n = QN_SNPrintf(line, sizeof(line), "add id=%u BucketRate=%u CBS=%" PRIu64 "\n", Ratelimit->Id,
                                   Ratelimit->BandWidth, Ratelimit->CommitBurstSize);
    if (n >= sizeof(line)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buff overflow \n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(line, n, QN_RTC_PROC_RATELIMIT_TABLE);
}

int32_t QN_RTCProcRatelimitConfig(const QN_RTCRatelimitConfig *Ratelimit)
{
    if (Ratelimit == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pointer is null\n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    char line[kLineSize];
    const uint32_t n = QN_SNPrintf(line, sizeof(line), "config report_interval=%u\n", Ratelimit->ReportInterval);
    if (n >= sizeof(line)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buff overflow \n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(line, n, QN_RTC_PROC_RATELIMIT_TABLE);
}

int32_t QN_RTCProcRatelimitDelById(uint32_t Id)
{
    char line[64];
    const uint32_t n = QN_SNPrintf(line, sizeof(line), "delete id=%u\n", Id);
    if (n >= sizeof(line)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buff overflow \n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(line, n, QN_RTC_PROC_RATELIMIT_TABLE);
}

int32_t QN_RTCProcNATEnalbe(uint32_t NatSwitchType, BOOL Enable)
{
    static const char *const kLines[] = {"nat_alg_sip_on: %u\n", "nat_alg_ftp_on: %u\n", "nat_alg_h323_on: %u\n"};
    if (NatSwitchType >= QN_RTC_NAT_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nat switch type(%u) is invalid\n", NatSwitchType);
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    char line[128];
    int n = snprintf(line, sizeof(line), kLines[NatSwitchType], Enable != 0 ? 1U : 0U);
    if (n < 0 || n >= static_cast<int>(sizeof(line))) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "buf over flow\n");
        return -QN_RTC_ERROR_BUFF_OVERFLOW;
    }
    return QN_RTCWriteFile(line, static_cast<uint32_t>(n), QN_RTC_PROC_LTT_CMD);
}

int32_t QN_RTCProcPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount)
{
    if (Head == nullptr || PolicyCount == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid param \n");
        return -QN_RTC_ERROR_INVALID_PARAM;
    }
    *PolicyCount = 0;
    return ReadTable<QN_RTCPolicyStatInfo>(QN_RTC_PROC_POLICY_TABLE, Head, PolicyCount, ReadStatLine,
                                           QN_RTCPolicyStatRelease);
}

namespace {

int32_t PolicyInfoGet(QN_LIST_HEAD **Head, const char *FilePath)
{
    if (Head == nullptr)
        return -QN_RTC_ERROR_INVALID_PARAM;
    return ReadTable<QN_RTCPolicyNatInfo>(FilePath, Head, nullptr, ReadInfoLine, QN_RTCPolicyInfoRelease);
}

} // namespace

int32_t QN_RTCProcPolicySnatGet(QN_LIST_HEAD **Head)
{
    return PolicyInfoGet(Head, QN_RTC_PROC_SNAT_TABLE);
}

int32_t QN_RTCProcPolicyDnatGet(QN_LIST_HEAD **Head)
{
    return PolicyInfoGet(Head, QN_RTC_PROC_DNAT_TABLE);
}
