// The SIP and SDP gateway, its text layer and the SIP proxy.
#include "qnconn/nat/qn_nat_sip.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <strings.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/rule_pipeline.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_LOG_PREFIX_NAT_SIP "<%s:%s:nat_sip>%s[%s:%d] "
#define QN_LOG_SIP(Level, Format, ...)                                                                                 \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NAT_SIP, Format, ##__VA_ARGS__)
#define QN_IPH(a) ((a) >> 24) & 0xffU, ((a) >> 16) & 0xffU, ((a) >> 8) & 0xffU, (a)&0xffU

namespace {

struct SipMatch {
    int CaseSensitive;
    const char *Name;
    size_t NameLen;
    const char *Compact;
    size_t CompactLen;
    const char *Search;
    size_t SearchLen;
};

const SipMatch _QN_SIP_MATCH_UDP[7] = {
    {0, "Via", 3, "v", 1, "UDP ", 4},
    {0, "Record-Route", 12, "r", 1, "sip:", 4},
    {0, "From", 4, "f", 1, "sip:", 4},
    {0, "To", 2, "t", 1, "sip:", 4},
    {0, "Contact", 7, "m", 1, "sip:", 4},
    {0, "Expires", 7, nullptr, 0, nullptr, 0},
    {0, "Content-Length", 14, "l", 1, nullptr, 0},
};
const SipMatch _QN_SIP_MATCH_TCP[7] = {
    {0, "Via", 3, "v", 1, "TCP ", 4},
    {0, "Record-Route", 12, "r", 1, "sip:", 4},
    {0, "From", 4, "f", 1, "sip:", 4},
    {0, "To", 2, "t", 1, "sip:", 4},
    {0, "Contact", 7, "m", 1, "sip:", 4},
    {0, "Expires", 7, nullptr, 0, nullptr, 0},
    {0, "Content-Length", 14, "l", 1, nullptr, 0},
};

typedef uint32_t (*SdpLenFn)(const char *P, const char *Limit);
struct SdpHdr {
    const char *Name;
    const char *Compact;
    const char *Search;
    uint32_t NameLen;
    uint32_t CompactLen;
    uint32_t SearchLen;
    SdpLenFn Len;
};
const SdpHdr QN_SDP_HDRS_V4[5] = {
    {nullptr, nullptr, nullptr, 0, 0, 0, nullptr},       {"v=", nullptr, nullptr, 2, 0, 0, _QN_DigitsLen},
    {"o=", nullptr, "IN IP4 ", 2, 0, 7, _QN_SdpAddrLen}, {"c=", nullptr, "IN IP4 ", 2, 0, 7, _QN_SdpAddrLen},
    {"m=", nullptr, nullptr, 2, 0, 0, _QN_MediaLen},
};

struct MediaType {
    const char *Name;
    uint32_t Len;
};
const MediaType _QN_SDP_MEDIA_TYPES[4] = {{"audio ", 6}, {"video ", 6}, {"image ", 6}, {"application ", 12}};

bool IsAlpha(char C)
{
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}
bool IsDigit(char C)
{
    return C >= '0' && C <= '9';
}
bool IsSpace(char C)
{
    return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\v' || C == '\f';
}
bool IsEol(char C)
{
    return C == '\r' || C == '\n';
}

} // namespace

uint32_t _QN_StringLen(const char *P, const char *Limit)
{
    uint32_t n = 0;
    while (P + n < Limit && IsAlpha(P[n]))
        n++;
    return n;
}

uint32_t _QN_DigitsLen(const char *P, const char *Limit)
{
    uint32_t n = 0;
    while (P + n < Limit && IsDigit(P[n]))
        n++;
    return n;
}

uint32_t _QN_MediaLen(const char *P, const char *Limit)
{
    uint32_t n = _QN_StringLen(P, Limit);
    if (P + n >= Limit || P[n] != ' ')
        return 0;
    return n + 1 + _QN_DigitsLen(P + n + 1, Limit);
}

namespace {

// Digits within [P, P + Len) after leading white space; Max 0: no limit (modulo 65536).
const char *GetU16(const char *P, size_t Len, uint16_t *Out, bool Limited)
{
    *Out = 0;
    if (P == nullptr || Len == 0)
        return nullptr;
    const char *end = P + Len;
    while (P < end && IsSpace(*P))
        P++;
    uint32_t v = 0;
    const char *start = P;
    while (P < end && IsDigit(*P)) {
        v = v * 10 + static_cast<uint32_t>(*P - '0');
        if (Limited && v > 65535)
            return nullptr;
        v &= Limited ? 0xffffffffU : 0xffffU;
        P++;
    }
    if (P == start)
        return nullptr;
    *Out = static_cast<uint16_t>(v);
    return P;
}

} // namespace

const char *_QN_SafeStrGetPort_NoSkipEndSpace(const char *P, size_t Len, uint16_t *Port)
{
    return GetU16(P, Len, Port, true);
}

const char *_QN_SafeStrGetNumber_NoSkipEndSpace(const char *P, size_t Len, uint16_t *Number)
{
    return GetU16(P, Len, Number, false);
}

const char *_QN_SafeStrGetIp4Addr_NoSkipEndSpace(const char *P, size_t Len, uint32_t *Addr)
{
    *Addr = 0;
    if (P == nullptr || Len < 7)
        return nullptr;
    const char *end = P + Len;
    while (P < end && IsSpace(*P) && end - (P + 1) >= 7)
        P++;
    uint32_t a = 0;
    for (int part = 0; part < 4; part++) {
        if (P >= end || !IsDigit(*P))
            return nullptr;
        uint32_t v = 0;
        while (P < end && IsDigit(*P)) {
            v = v * 10 + static_cast<uint32_t>(*P - '0');
            if (v >= 256)
                return nullptr;
            P++;
        }
        a = (a << 8) | v;
        if (part < 3) {
            if (P >= end || *P != '.')
                return nullptr;
            P++;
        }
    }
    *Addr = a;
    return P;
}

int _QN_SdpParseAddr(const char *P, const char **End, uint32_t *Addr, const char *Limit)
{
    *Addr = 0;
    if (P >= Limit)
        return 0;
    const char *r = _QN_SafeStrGetIp4Addr_NoSkipEndSpace(P, static_cast<size_t>(Limit - P), Addr);
    if (r == nullptr)
        return 0;
    if (End != nullptr)
        *End = r;
    return 1;
}

uint32_t _QN_SdpAddrLen(const char *P, const char *Limit)
{
    uint32_t a;
    const char *end;
    return _QN_SdpParseAddr(P, &end, &a, Limit) ? static_cast<uint32_t>(end - P) : 0;
}

const char *_QN_NatSipFollowContinuation(const char *P, const char *Limit)
{
    const char *q = P;
    if (q >= Limit || !IsEol(*q))
        return P;
    if (*q == '\r' && q + 1 < Limit && q[1] == '\n')
        q += 2;
    else
        q++;
    if (q >= Limit || (*q != ' ' && *q != '\t'))
        return P;
    while (q < Limit && (*q == ' ' || *q == '\t'))
        q++;
    return q;
}

const char *_QN_NatSipSkipWS(const char *P, const char *Limit)
{
    for (;;) {
        while (P < Limit && *P == ' ')
            P++;
        if (P < Limit && IsEol(*P)) {
            const char *q = _QN_NatSipFollowContinuation(P, Limit);
            if (q == P)
                return P;
            P = q;
            continue;
        }
        return P;
    }
}

const char *_QN_NatSipFindHeader(const char *P, const char *Limit, const char **LineEnd)
{
    *LineEnd = nullptr;
    while (P < Limit && IsEol(*P))
        P++;
    if (P >= Limit || *P == ' ' || *P == '\t')
        return nullptr;
    const char *q = P;
    for (;;) {
        while (q < Limit && !IsEol(*q))
            q++;
        if (q >= Limit) {
            *LineEnd = Limit;
            break;
        }
        const char *r = _QN_NatSipFollowContinuation(q, Limit);
        if (r == q) {
            *LineEnd = q;
            break;
        }
        q = r;
    }
    return P;
}

int _QN_NatSipParseHeader(const char *Header, const char *LineEnd, int IsUdp, const char **Value)
{
    const SipMatch *tbl = IsUdp ? _QN_SIP_MATCH_UDP : _QN_SIP_MATCH_TCP;
    if (Value != nullptr)
        *Value = nullptr;
    for (int k = 0; k < 7; k++) {
        const SipMatch &m = tbl[k];
        auto same = [&](const char *A, const char *B, size_t N) {
            return m.CaseSensitive ? strncmp(A, B, N) == 0 : strncasecmp(A, B, N) == 0;
        };
        size_t len;
        if (Header + m.NameLen < LineEnd && same(Header, m.Name, m.NameLen))
            len = m.NameLen;
        else if (m.Compact != nullptr && Header + m.CompactLen < LineEnd && same(Header, m.Compact, m.CompactLen))
            len = m.CompactLen;
        else
            continue;
        const char *p = Header + len;
        if (!m.CaseSensitive) {
            p = _QN_NatSipSkipWS(p, LineEnd);
            if (p >= LineEnd || *p != ':')
                continue;
            p++;
        }
        if (m.Search == nullptr) {
            if (Value != nullptr)
                *Value = p;
            return k;
        }
        for (const char *q = p; q + m.SearchLen <= LineEnd; q++) {
            if (same(q, m.Search, m.SearchLen)) {
                if (Value != nullptr)
                    *Value = q + m.SearchLen;
                return k;
            }
        }
    }
    return QN_SIP_HDR_NONE;
}

const char *_QN_NatSipSkipUserInfo(const char *P, const char *Limit)
{
    for (const char *q = P; q < Limit; q++)
        if (*q == '@')
            return q + 1;
    return P;
}

const char *_QN_NatSipParseEndPoint(const char *P, const char *Limit, uint32_t *Addr, uint16_t *Port)
{
    *Addr = 0;
    *Port = QN_SIP_DEFAULT_PORT;
    if (P >= Limit)
        return nullptr;
    uint32_t a;
    const char *r = _QN_SafeStrGetIp4Addr_NoSkipEndSpace(P, static_cast<size_t>(Limit - P), &a);
    if (r == nullptr)
        return nullptr;
    uint16_t port = 0;
    if (r < Limit && *r == ':') {
        r++;
        if (r >= Limit)
            return nullptr;
        r = _QN_SafeStrGetPort_NoSkipEndSpace(r, static_cast<size_t>(Limit - r), &port);
        if (r == nullptr)
            return nullptr;
    }
    *Addr = a;
    *Port = port == 0 ? QN_SIP_DEFAULT_PORT : port;
    return r;
}

const char *_QN_NatSipFindHeaderParam(const char *P, const char *Limit, const char *Name, size_t NameLen)
{
    for (;;) {
        P = _QN_NatSipSkipWS(P, Limit);
        const char *q = P;
        while (q < Limit && *q != ';' && *q != ',')
            q++;
        if (static_cast<size_t>(q - P) >= NameLen && strncasecmp(P, Name, NameLen) == 0)
            return P + NameLen;
        if (q >= Limit || *q == ',')
            return nullptr;
        P = q + 1;
    }
}

const char *_QN_SipParseRequestLine(const char *Start, const char *Limit, uint32_t *Offset, uint32_t *Length,
                                    uint32_t *Addr, uint16_t *Port)
{
    *Offset = *Length = 0;
    *Addr = 0;
    *Port = QN_SIP_DEFAULT_PORT;
    const char *p = Start;
    for (;; p++) {
        if (Limit - p <= 4)
            return nullptr;
        if (IsEol(*p))
            return nullptr;
        if (strncasecmp(p, "sip:", 4) == 0)
            break;
    }
    const char *host = p + 4;
    for (const char *q = host; q < Limit && !IsEol(*q); q++) {
        if (*q == '@') {
            host = q + 1;
            break;
        }
    }
    if (host >= Limit)
        return nullptr;
    const char *r = _QN_NatSipParseEndPoint(host, Limit, Addr, Port);
    if (r == nullptr)
        return nullptr;
    *Offset = static_cast<uint32_t>(host - Start);
    *Length = static_cast<uint32_t>(r - host);
    return r;
}

const char *_QN_SdpHeaderSearch(const char *P, const char *Limit, const char *Text, size_t Len)
{
    for (const char *q = P; q + Len < Limit; q++) {
        if (IsEol(*q))
            return nullptr;
        if (memcmp(q, Text, Len) == 0)
            return q;
    }
    return nullptr;
}

int _QN_SipGetSdpHeader(const char *Data, uint32_t Offset, uint32_t DataLen, int Kind, int Term, uint32_t *ValueOffset,
                        uint32_t *ValueLen)
{
    if (Kind <= 0 || Kind > 4 || Offset >= DataLen)
        return 0;
    const SdpHdr &h = QN_SDP_HDRS_V4[Kind];
    const SdpHdr *t = Term > 0 && Term <= 4 ? &QN_SDP_HDRS_V4[Term] : nullptr;
    const char *end = Data + DataLen;
    const char *p = Data + Offset;
    while (p < end) {
        if (!IsEol(*p)) {
            p++;
            continue;
        }
        const char *q = p + 1;
        if (*p == '\r' && q < end && *q == '\n')
            q++;
        p = q;
        if (q >= end)
            break;
        size_t left = static_cast<size_t>(end - q);
        if (t != nullptr && left >= t->NameLen && strncasecmp(q, t->Name, t->NameLen) == 0)
            return 0;
        if (left < h.NameLen || strncasecmp(q, h.Name, h.NameLen) != 0)
            continue;
        const char *pos = q + h.NameLen;
        *ValueOffset = static_cast<uint32_t>(pos - Data);
        if (h.Search != nullptr) {
            const char *s = _QN_SdpHeaderSearch(pos, end, h.Search, h.SearchLen);
            if (s == nullptr)
                return -1;
            pos = s + h.SearchLen;
        }
        uint32_t len = h.Len(pos, end);
        if (len == 0)
            return -1;
        *ValueOffset = static_cast<uint32_t>(pos - Data);
        *ValueLen = len;
        return 1;
    }
    return 0;
}

int _QN_SipParseSdpAddr(const char *Data, uint32_t Offset, uint32_t DataLen, int Kind, int Term, uint32_t *ValueOffset,
                        uint32_t *ValueLen, uint32_t *Addr)
{
    *Addr = 0;
    int r = _QN_SipGetSdpHeader(Data, Offset, DataLen, Kind, Term, ValueOffset, ValueLen);
    if (r != 1)
        return r;
    return _QN_SafeStrGetIp4Addr_NoSkipEndSpace(Data + *ValueOffset, *ValueLen, Addr) != nullptr ? 1 : -1;
}

int QN_SDP_GET_MEDIA_TYPE(const char *Data, uint32_t ValueOffset, uint32_t ValueLen, uint32_t *TypeLen)
{
    for (int i = 0; i < 4; i++) {
        const MediaType &m = _QN_SDP_MEDIA_TYPES[i];
        if (m.Len <= ValueLen && memcmp(Data + ValueOffset, m.Name, m.Len) == 0) {
            *TypeLen = m.Len;
            return i;
        }
    }
    return -1;
}

int _QN_isSIPFragment(const char *Start, const char *End)
{
    static const char name[] = "Content-Length:";
    const uint32_t n = sizeof(name) - 1;
    const char *h = QN_SafeStrFindStrInRange(Start, End, name, n);
    if (h == nullptr)
        return 0;
    uint32_t present = static_cast<uint32_t>(End - h);
    uint32_t announced = 0;
    if (memcmp(h, name, n) == 0) {
        const char *p = h + n;
        while (p < End && IsSpace(*p))
            p++;
        bool neg = false;
        if (p < End && (*p == '+' || *p == '-')) {
            neg = *p == '-';
            p++;
        }
        uint32_t v = 0;
        bool digits = false;
        while (p < End && IsDigit(*p)) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            digits = true;
            p++;
        }
        announced = digits ? (neg ? 0U - v : v) : 0;
    }
    if (announced == 0 || present >= announced)
        return 0;
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "fragmented SIP, currlen  %d  contenlen %d\n", present, announced);
    return 1;
}

int _QN_NatSipWriteEndPoint(char *Buf, size_t Size, uint32_t Addr, uint16_t Port)
{
    int n = Port == QN_SIP_DEFAULT_PORT ? snprintf(Buf, Size, "%u.%u.%u.%u", QN_IPH(Addr))
                                        : snprintf(Buf, Size, "%u.%u.%u.%u:%u", QN_IPH(Addr), Port);
    return n < 0 ? 0 : (static_cast<size_t>(n) >= Size ? static_cast<int>(Size) : n);
}

int _QN_NatSipWriteIp4Addr(char *Buf, size_t Size, uint32_t Addr)
{
    int n = snprintf(Buf, Size, "%u.%u.%u.%u", QN_IPH(Addr));
    return n < 0 ? 0 : (static_cast<size_t>(n) >= Size ? static_cast<int>(Size) : n);
}

int _QN_NatSipModifyData(char *Pos, uint32_t OldLen, const char *Text, uint32_t NewLen, char **Tail, int *MaxExpand,
                         int *Grow)
{
    *Grow = static_cast<int>(NewLen) - static_cast<int>(OldLen);
    if (*Grow > *MaxExpand) {
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Grow %d < MaxExpand %d", *Grow, *MaxExpand);
        *Grow = 0;
        return -ENOMEM;
    }
    if (*Grow != 0)
        memmove(Pos + NewLen, Pos + OldLen, static_cast<size_t>(*Tail - (Pos + OldLen)));
    memcpy(Pos, Text, NewLen);
    *Tail += *Grow;
    *MaxExpand -= *Grow;
    return 0;
}

int _QN_GetNatInfo(const QN_FLOW *Flow, uint32_t Addr, uint16_t Port, uint32_t *OutAddr, uint16_t *OutPort)
{
    const QN_FLOW *r = QN_Flow2RevFlow(Flow);
    if (Addr == ntohl(Flow->Key.Ip.V4.SrcAddr) && Port == Flow->Key.SrcPort) {
        *OutAddr = ntohl(r->Key.Ip.V4.DstAddr);
        *OutPort = r->Key.DstPort;
    } else if (Addr == ntohl(Flow->Key.Ip.V4.DstAddr) && Port == Flow->Key.DstPort) {
        *OutAddr = ntohl(r->Key.Ip.V4.SrcAddr);
        *OutPort = r->Key.SrcPort;
    } else {
        return 0;
    }
    return *OutAddr != Addr || *OutPort != Port;
}

int _QN_GetNatAddr(const QN_FLOW *Flow, uint32_t Addr, uint32_t *Out)
{
    if (Addr != ntohl(Flow->Key.Ip.V4.SrcAddr))
        return 0;
    *Out = ntohl(QN_Flow2RevFlow(Flow)->Key.Ip.V4.DstAddr);
    return *Out != Addr;
}

int _QN_GetNatAddrRev(const QN_FLOW *Flow, uint32_t Addr, uint32_t *Out)
{
    if (Addr != ntohl(Flow->Key.Ip.V4.DstAddr))
        return 0;
    *Out = ntohl(QN_Flow2RevFlow(Flow)->Key.Ip.V4.SrcAddr);
    return *Out != Addr;
}

int _QN_GetNatPortRev(const QN_FLOW *Flow, uint16_t Port, uint16_t *Out)
{
    if (Port != Flow->Key.DstPort)
        return 0;
    *Out = QN_Flow2RevFlow(Flow)->Key.SrcPort;
    return *Out != Port;
}

int _QN_GetNatAddr_SipProxy(const QN_FLOW *Flow, uint32_t Addr, uint32_t *Out)
{
    QN_RULE_IP_ADDR a;
    memset(&a, 0, sizeof(a));
    a.IpType = QN_IN_ADDR_TYPE_IPV4;
    uint32_t net = htonl(Addr);
    memcpy(a.Addr, &net, 4);
    {
        QN_RcuReadGuard rcu;
        QN_RULE_ENTRY *e = QN_GetRuleEntry(Flow->RuleTblType, Flow->RuleIdx);
        if (e == nullptr)
            return 0;
        if (QN_SIPMediaServerLookUp(e, &a) == 0) {
            const uint8_t *b = a.Addr;
            QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "QN_SIPMediaServerLookUp ip:%u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
            return 0;
        }
    }
    uint32_t ifId = Flow->Acts[0].OutputId & 0xffffU, ifAddr = 0;
    if (QN_IfGetSnatIpByIfId(static_cast<uint16_t>(ifId), 0, &ifAddr) < 0) {
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "QN_IfGetSnatIpByIfId Flow->OutputId %d ip:%u\n", ifId, ifAddr);
        return 0;
    }
    if (ifAddr == 0 || QN_Flow2RevFlow(Flow)->Key.Ip.V4.DstAddr != ifAddr)
        return 0;
    *Out = ntohl(ifAddr);
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "*NatIp4Addr %u \n", *Out);
    return 1;
}

uint16_t _QN_RtpRtcpExpFlowGenerate(QN_FLOW *Flow, uint32_t NatAddr, uint32_t Addr, uint16_t Port)
{
    QN_FLOW *r = QN_Flow2RevFlow(Flow);
    QN_EXP_FLOW rtp, rtcp;
    uint32_t dst = htonl(NatAddr);
    uint16_t zero = 0;
    QN_NatExpFlowInit(&rtp, QN_EXP_FLOW_CLASS_SIP_RTP, nullptr, &dst, IPPROTO_UDP, nullptr, &zero);
    QN_NatExpFlowInit(&rtcp, QN_EXP_FLOW_CLASS_SIP_RTCP, nullptr, &dst, IPPROTO_UDP, nullptr, &zero);
    for (QN_EXP_FLOW *e : {&rtp, &rtcp}) {
        e->SavedSrcAddr = htonl(Addr);
        e->ExpectFn = QN_ExpFlow2DualFlowFollowMaster;
        e->Dir = (Flow->Flags1 & QN_FLOW_F1_DIR) ? 0 : 1;
        e->RuleId = Flow->RuleIdx;
        e->CustomerId = Flow->CustomerId;
        e->PolicyId = Flow->PolicyId;
        e->LanActions = r->Acts[0];
        e->WanActions = r->Acts[1];
        e->RevLanActions = Flow->Acts[0];
        e->RevWanActions = Flow->Acts[1];
        for (QN_FLOW_ACTIONS *a : {&e->LanActions, &e->WanActions, &e->RevLanActions, &e->RevWanActions})
            a->Proxy = 0;
        e->MasterKey = Flow->Key;
        e->MasterRevKey = r->Key;
    }
    rtp.SavedSrcPort = Port;
    rtcp.SavedSrcPort = static_cast<uint16_t>(Port + 1);
    uint16_t *fs = QN_FlowNatData(Flow)->MediaPort, *rs = QN_FlowNatData(r)->MediaPort;
    for (int i = 0; i < QN_NAT_MEDIA_SLOTS; i++) {
        if (fs[i] == Port) {
            uint16_t nat = rs[i];
            rtp.ExpKey.DstPort = nat;
            rtcp.ExpKey.DstPort = static_cast<uint16_t>(nat + 1);
            if (QN_ExpFlow2Update(&rtp, &rtcp) == 0 && nat != 0) {
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Allocated old port (%d) is used first.\n", nat);
                return nat;
            }
            QN_ExpFlow2Del(&rtp, &rtcp);
            fs[i] = rs[i] = 0;
        } else if (fs[i] != 0) {
            continue;
        }
        uint16_t nat = QN_ExpFLowRtpRtcpAdjustAndInsert(&rtp, &rtcp);
        if (nat == 0) {
            QN_LOG_SIP(QN_LOG_LEVEL_ERROR, "Media Nat Fail.\n");
            return 0;
        }
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Media Nat Success (open port: %d -> %d, %d -> %d).\n", Port, nat, Port + 1,
                   nat + 1);
        fs[i] = Port;
        rs[i] = nat;
        return nat;
    }
    QN_LOG_SIP(QN_LOG_LEVEL_ERROR, "Make sure to generate no more than %d rtp exp flows.\n", QN_NAT_MEDIA_SLOTS);
    return 0;
}

namespace {

// One message being rewritten in place: the payload, the tail as it moves, the room left.
struct SipMsg {
    QN_OPAQUE_PACKET *Pkt;
    QN_FLOW *F;
    char *Payload;
    char *Tail;
    char *BufEnd; // the end of the room for every rewrite but Content-Length's
    char *Limit;  // the end of the whole room: BufEnd plus what Content-Length may need
    int MaxExpand;
    bool Res;
    bool Udp;
    bool Proxy;
    const char *Tag() const { return Res ? "Res" : "Req"; }
    uint32_t Len() const { return static_cast<uint32_t>(Tail - Payload); }
};

int Modify(SipMsg &M, char *Pos, uint32_t OldLen, const char *Text, uint32_t NewLen, int *Grow)
{
    return _QN_NatSipModifyData(Pos, OldLen, Text, NewLen, &M.Tail, &M.MaxExpand, Grow);
}

int XlateAddr(const SipMsg &M, uint32_t Addr, uint32_t *Out)
{
    return M.Proxy ? _QN_GetNatAddr_SipProxy(M.F, Addr, Out) : _QN_GetNatAddr(M.F, Addr, Out);
}

void NeedSum(SipMsg &M)
{
    M.Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
}

// One header line of kinds 0-5 (the gateway, never the proxy).
int _QN_NatSipProcess(SipMsg &M, int Kind, char *Value, char *LineEnd, bool *Changed, int *GrowOut)
{
    M.MaxExpand = static_cast<int>(M.BufEnd - M.Tail);
    *GrowOut = 0;
    char *startTail = M.Tail;
    char *p = Value, *le = LineEnd;
    int ret = 0;
    char text[22];
    int tlen = 0;
    const char *epEnd = nullptr;
    if (Kind == QN_SIP_HDR_FROM || Kind == QN_SIP_HDR_TO || Kind == QN_SIP_HDR_CONTACT)
        p = const_cast<char *>(_QN_NatSipSkipUserInfo(p, le));
    if (Kind <= QN_SIP_HDR_CONTACT) {
        uint32_t a;
        uint16_t port;
        epEnd = _QN_NatSipParseEndPoint(p, le, &a, &port);
        if (epEnd != nullptr) {
            QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.%d): %u.%u.%u.%u:%d parsed", M.Tag(), Kind, QN_IPH(a), port);
            uint32_t na;
            uint16_t np;
            if (_QN_GetNatInfo(M.F, a, port, &na, &np)) {
                *Changed = true;
                tlen = _QN_NatSipWriteEndPoint(text, sizeof(text), na, np);
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.%d): %u.%u.%u.%u:%d->%u.%u.%u.%u:%d grow=%d", M.Tag(), Kind,
                           QN_IPH(a), port, QN_IPH(na), np, tlen - static_cast<int>(epEnd - p));
            }
        }
    } else if (Kind == QN_SIP_HDR_EXPIRES) {
        uint16_t n;
        if (_QN_SafeStrGetNumber_NoSkipEndSpace(p, static_cast<size_t>(le - p), &n) != nullptr) {
            QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.%d): %d parsed", M.Tag(), Kind, n);
            QN_NatModifyDualFlowTimeOut(M.F, n);
        }
    }
    if (tlen > 0) {
        QN_StatsInc(QN_STATS_IDX_DpMatchSipNatProcess);
        int g;
        if (Modify(M, p, static_cast<uint32_t>(epEnd - p), text, static_cast<uint32_t>(tlen), &g) != 0) {
            ret = -ENOMEM;
            goto out;
        }
        *Changed = true;
        p += tlen;
        le += g;
    }
    if (Kind == QN_SIP_HDR_CONTACT || Kind == QN_SIP_HDR_VIA) {
        const bool via = Kind == QN_SIP_HDR_VIA;
        const char *name = via ? "received=" : "maddr=";
        char *q = const_cast<char *>(_QN_NatSipFindHeaderParam(p, le, name, strlen(name)));
        uint32_t a, na;
        const char *ae =
            q != nullptr ? _QN_SafeStrGetIp4Addr_NoSkipEndSpace(q, static_cast<size_t>(le - q), &a) : nullptr;
        if (ae != nullptr) {
            if (via)
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.received): %u.%u.%u.%u Parsed", M.Tag(), QN_IPH(a));
            else
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.maddr): %u.%u.%u.%u parsed", M.Tag(), QN_IPH(a));
            if (via ? _QN_GetNatAddrRev(M.F, a, &na) : _QN_GetNatAddr(M.F, a, &na)) {
                QN_StatsInc(via ? QN_STATS_IDX_DpMatchSipNatViaReceive : QN_STATS_IDX_DpMatchSipNatContact);
                int n = _QN_NatSipWriteIp4Addr(text, sizeof(text), na), g;
                if (Modify(M, q, static_cast<uint32_t>(ae - q), text, static_cast<uint32_t>(n), &g) != 0) {
                    ret = -ENOMEM;
                    goto out;
                }
                *Changed = true;
                if (via)
                    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.received): %u.%u.%u.%u->%u.%u.%u.%u grow=%d", M.Tag(),
                               QN_IPH(a), QN_IPH(na), g);
                else
                    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.maddr): %u.%u.%u.%u->%u.%u.%u.%u grow=%d", M.Tag(),
                               QN_IPH(a), QN_IPH(na), g);
                p = q + n;
                le += g;
            }
        }
        if (via) {
            char *r = const_cast<char *>(_QN_NatSipFindHeaderParam(p, le, "rport=", 6));
            uint16_t port, np;
            const char *pe =
                r != nullptr ? _QN_SafeStrGetPort_NoSkipEndSpace(r, static_cast<size_t>(le - r), &port) : nullptr;
            if (pe != nullptr) {
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.rport): %d parsed", M.Tag(), port);
                if (_QN_GetNatPortRev(M.F, port, &np)) {
                    QN_StatsInc(QN_STATS_IDX_DpMatchSipNatViaRport);
                    int n = snprintf(text, sizeof(text), "%u", np), g;
                    if (Modify(M, r, static_cast<uint32_t>(pe - r), text, static_cast<uint32_t>(n), &g) != 0) {
                        ret = -ENOMEM;
                        goto out;
                    }
                    *Changed = true;
                    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.rport): %d->%d grow=%d", M.Tag(), port, np, g);
                }
            }
        }
    }
out:
    *GrowOut = static_cast<int>(M.Tail - startTail);
    return ret;
}

// Replaces the address at [Off, Off + Len) of a session line when the rule translates it.
int SessionLine(SipMsg &M, uint32_t SdpOff, int Kind, const char *What, int *SdpGrow)
{
    uint32_t off, len, a, na;
    if (_QN_SipParseSdpAddr(M.Payload, SdpOff, M.Len(), Kind, QN_SDP_HDR_MEDIA, &off, &len, &a) != 1 ||
        !XlateAddr(M, a, &na))
        return 0;
    char text[23];
    int n = _QN_NatSipWriteIp4Addr(text, sizeof(text), na), g;
    if (Modify(M, M.Payload + off, len, text, static_cast<uint32_t>(n), &g) != 0)
        return -ENOMEM;
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.session %s): %u.%u.%u.%u->%u.%u.%u.%u grow=%d", M.Tag(), What,
               QN_IPH(a), QN_IPH(na), g);
    QN_StatsInc(QN_STATS_IDX_DpMatchSipNatProcessSdpSession);
    NeedSum(M);
    *SdpGrow += g;
    return 1;
}

// The SDP body: media lines with their expectations, then the session "o=" and "c=".
// 0, -1 (a media line without expectation) or -12; *Stop when the message ends here.
int ProcessSdp(SipMsg &M, uint32_t SdpOff, int *SdpGrow, bool *Stop)
{
    int ret = 0;
    uint32_t off, len, sessAddr = 0;
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Process sdp session");
    bool haveSess = _QN_SipParseSdpAddr(M.Payload, SdpOff, M.Len(), QN_SDP_HDR_CONNECTION, QN_SDP_HDR_MEDIA, &off, &len,
                                        &sessAddr) == 1;
    if (haveSess)
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "c=%u.%u.%u.%u", QN_IPH(sessAddr));
    uint32_t search = SdpOff;
    uint16_t *fs = QN_FlowNatData(M.F)->MediaPort;
    for (int i = 0; i < QN_SIP_MAX_MEDIA;) {
        uint32_t mOff, mLen, tl;
        if (_QN_SipGetSdpHeader(M.Payload, search, M.Len(), QN_SDP_HDR_MEDIA, QN_SDP_HDR_NONE, &mOff, &mLen) != 1)
            break;
        search = mOff;
        int type = QN_SDP_GET_MEDIA_TYPE(M.Payload, mOff, mLen, &tl);
        if (type < 0) {
            search = mOff + mLen;
            continue;
        }
        mOff += tl;
        mLen -= tl;
        search = mOff;
        uint16_t port;
        const char *pe = _QN_SafeStrGetPort_NoSkipEndSpace(M.Payload + mOff, mLen, &port);
        if (pe == nullptr || port <= 1023) {
            QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Invalid Rtp Port: %d", port);
            continue;
        }
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "m=%d", port);
        uint32_t cOff = 0, cLen = 0, addr;
        bool mediaC = _QN_SipParseSdpAddr(M.Payload, search, M.Len(), QN_SDP_HDR_CONNECTION, QN_SDP_HDR_MEDIA, &cOff,
                                          &cLen, &addr) == 1;
        if (mediaC) {
            QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "c=%u.%u.%u.%u media description overrides session", QN_IPH(addr));
        } else if (haveSess) {
            addr = sessAddr;
        } else {
            continue;
        }
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Media Nat Process Begin");
        uint32_t nat;
        if (!XlateAddr(M, addr, &nat)) {
            i++;
            continue;
        }
        if (fs[i] != 0 && fs[i] != port)
            fs[i] = 0;
        uint16_t np = _QN_RtpRtcpExpFlowGenerate(M.F, nat, addr, port);
        char text[23];
        int g;
        if (np != 0) {
            int n = snprintf(text, sizeof(text), "%u", np);
            uint32_t digits = static_cast<uint32_t>(pe - (M.Payload + mOff));
            if (Modify(M, M.Payload + mOff, digits, text, static_cast<uint32_t>(n), &g) != 0) {
                ret = -ENOMEM;
                break;
            }
            if (M.Proxy)
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.%s): %d->%d grow=%d", M.Tag(),
                           _QN_SDP_MEDIA_TYPES[type].Name, port, np, g);
            else
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.%s): %u->%u grow=%d", M.Tag(),
                           _QN_SDP_MEDIA_TYPES[type].Name, port, np, g);
            QN_StatsInc(QN_STATS_IDX_DpMatchSipNatRtpPort);
            NeedSum(M);
            *SdpGrow += g;
            if (mediaC)
                cOff = static_cast<uint32_t>(static_cast<int>(cOff) + g);
        } else {
            ret = -1;
        }
        if (mediaC) {
            int n = _QN_NatSipWriteIp4Addr(text, sizeof(text), nat);
            if (Modify(M, M.Payload + cOff, cLen, text, static_cast<uint32_t>(n), &g) != 0) {
                ret = -ENOMEM;
                break;
            }
            QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (%s.sdp.media c=): %u.%u.%u.%u->%u.%u.%u.%u grow=%d", M.Tag(),
                       QN_IPH(addr), QN_IPH(nat), g);
            QN_StatsInc(QN_STATS_IDX_DpMatchSipNatMediaConnection);
            NeedSum(M);
            *SdpGrow += g;
        }
        i++;
    }
    // A later successful replacement overwrites the result of the media lines.
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Process sdp session: o=");
    int r = SessionLine(M, SdpOff, QN_SDP_HDR_OWNER, "o=", SdpGrow);
    if (r < 0) {
        *Stop = true;
        return r;
    }
    if (r > 0)
        ret = 0;
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Process sdp session c=");
    r = SessionLine(M, SdpOff, QN_SDP_HDR_CONNECTION, "c=", SdpGrow);
    if (r < 0) {
        *Stop = true;
        return r;
    }
    if (r > 0)
        ret = 0;
    return ret;
}

// What a message can grow by: each rewritten text takes the place of at least 7 characters of
// the message (an address, or "rport=" and a digit) and adds at most 14 (an address becomes an
// address and port); media ports grow by a digit, Content-Length by at most 4.
constexpr uint32_t kSipClGrowth = 4;
uint32_t SipGrowthBound(uint32_t PayloadLen)
{
    return 2 * PayloadLen + QN_SIP_MAX_MEDIA + kSipClGrowth;
}

// Makes the packet's tail room as large as the message can grow, within the 16-bit IP length;
// where the buffer cannot be grown the room stays as it is and a rewrite that does not fit is
// refused as before. The buffer may move: offsets, never pointers, survive this.
void SipMakeRoom(QN_OPAQUE_PACKET *Packet, uint32_t PayloadLen)
{
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint32_t ipLen = static_cast<uint32_t>(e.Tail - (e.Buf + e.L3Offset));
    uint32_t want = SipGrowthBound(PayloadLen);
    if (ipLen + want > 0xffffU)
        want = ipLen < 0xffffU ? 0xffffU - ipLen : 0;
    uint32_t room = QN_PlatformOpaquePacketTailRoom(&e);
    if (room < want && QN_PlatformOpaquePacketExpandTailRoom(&e, want - room) != 0)
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "No room for a rewrite of %u bytes, %u in the packet", want, room);
}

// The value and line end of the last Content-Length header in [From, To).
bool SipFindContentLength(char *Payload, char *From, char *To, bool Udp, uint32_t *ValOff, uint32_t *LineEnd)
{
    bool found = false;
    while (From < To) {
        const char *le = nullptr;
        const char *h = _QN_NatSipFindHeader(From, To, &le);
        if (h == nullptr)
            break;
        const char *val = nullptr;
        if (_QN_NatSipParseHeader(h, le, Udp ? 1 : 0, &val) == QN_SIP_HDR_CONTENT_LENGTH) {
            found = true;
            *ValOff = static_cast<uint32_t>(val - Payload);
            *LineEnd = static_cast<uint32_t>(le - Payload);
        }
        From = const_cast<char *>(le);
    }
    return found;
}

int SipHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow, bool Proxy)
{
    QN_StatsInc(Proxy ? QN_STATS_IDX_DpMatchSipProxy : QN_STATS_IDX_DpMatchSipNatAlg);
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *ip = e.Buf + e.L3Offset;
    uint8_t *l4 = e.Buf + e.L4Offset;
    char *tail = reinterpret_cast<char *>(e.Tail);
    uint8_t proto = e.Tail >= ip + 20 ? ip[9] : 0;
    char *payload = nullptr;
    bool udp = false;
    if (proto == IPPROTO_UDP) {
        payload = reinterpret_cast<char *>(l4 + 8);
        udp = true;
    } else if (proto == IPPROTO_TCP && e.Tail >= l4 + 20) {
        payload = reinterpret_cast<char *>(l4 + (l4[12] >> 4) * 4);
        ip[6] &= static_cast<uint8_t>(~0x40U); // the rewrite may grow the segment past the path MTU
        Packet->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    }
    if (payload == nullptr) {
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Unkown Protocol: %d", proto);
        QN_LOG_SIP(QN_LOG_LEVEL_WARN, "SipPayLoadNatHandle: ret=%d\n", -EINVAL);
        return -EINVAL;
    }
    uint16_t ipId = static_cast<uint16_t>((ip[4] << 8) | ip[5]);
    uint16_t payLen = payload < tail ? static_cast<uint16_t>(tail - payload) : 0;
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "IpId:%u  Begin: PktLen:%d PayloadLen:%d MaxExpand:%d", ipId, e.DataLen, payLen,
               static_cast<int>(QN_PlatformOpaquePacketTailRoom(&e)));
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Payload Begin: \n%.*s", static_cast<int>(payLen), payLen ? payload : "");
    if (payLen < QN_SIP_MIN_PAYLOAD) {
        QN_StatsInc(QN_STATS_IDX_DpMatchSipAbnormalPacket);
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "PayloadLen=%d less than %d, Do Nothing", payLen, QN_SIP_MIN_PAYLOAD);
        return 0;
    }
    if (_QN_isSIPFragment(payload, tail)) {
        QN_StatsInc(QN_STATS_IDX_DpMatchSipFragmented);
        // Every message split over TCP segments comes here and passes unchanged: no error.
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "fragmented SIP, ip id = %u\n", ipId);
        return 0;
    }
    // A received packet has little room behind it; the rewrite gets what it may need.
    uint32_t payOff = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(payload) - e.Buf);
    SipMakeRoom(Packet, payLen);
    ip = e.Buf + e.L3Offset;
    l4 = e.Buf + e.L4Offset;
    payload = reinterpret_cast<char *>(e.Buf + payOff);
    tail = reinterpret_cast<char *>(e.Tail);
    // Nothing may take the IP length past 16 bits; Content-Length keeps the last bytes it may need
    // so that it can always follow the body.
    char *limit = reinterpret_cast<char *>(e.Buf + e.BufSize);
    uint32_t ipLen = static_cast<uint32_t>(e.Tail - ip);
    if (static_cast<uint32_t>(limit - tail) > 0xffffU - ipLen)
        limit = tail + (0xffffU - ipLen);
    uint32_t reserve =
        static_cast<uint32_t>(limit - tail) < kSipClGrowth ? static_cast<uint32_t>(limit - tail) : kSipClGrowth;
    SipMsg m{Packet, Flow, payload, tail, limit - reserve, limit, static_cast<int>(limit - reserve - tail),
             false,  udp,  Proxy};
    int ret = 0, sdpGrow = 0;
    m.Res = payLen >= 7 && strncasecmp(payload, "SIP/2.0", 7) == 0;
    uint32_t sdpOff = payLen, vOff, vLen, clOff = 0, clEnd = 0;
    bool haveCl = false, stop = false;
    if (_QN_SipGetSdpHeader(payload, 0, payLen, QN_SDP_HDR_VERSION, QN_SDP_HDR_NONE, &vOff, &vLen) == 1) {
        sdpOff = vOff;
        ret = ProcessSdp(m, sdpOff, &sdpGrow, &stop);
    }
    if (!stop && !Proxy && !m.Res) {
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Process sip message");
        uint32_t off, len, a, na;
        uint16_t port, np;
        if (_QN_SipParseRequestLine(payload, payload + sdpOff, &off, &len, &a, &port) != nullptr &&
            _QN_GetNatInfo(Flow, a, port, &na, &np)) {
            char text[23];
            int n = _QN_NatSipWriteEndPoint(text, sizeof(text), na, np), g;
            if (Modify(m, payload + off, len, text, static_cast<uint32_t>(n), &g) != 0) {
                ret = -ENOMEM;
                stop = true;
            } else {
                QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (Res.RequestLine): %u.%u.%u.%u:%d->%u.%u.%u.%u:%d grow=%d",
                           QN_IPH(a), port, QN_IPH(na), np, g);
                QN_StatsInc(QN_STATS_IDX_DpMatchSipNatProcessSipMsg);
                NeedSum(m);
                ret = 0;
                sdpOff = static_cast<uint32_t>(static_cast<int>(sdpOff) + g);
            }
        }
    }
    char *hend = payload + sdpOff; // the end of the headers, moved by their growth
    if (!stop) {
        char *p = payload;
        while (p < hend) {
            const char *le = nullptr;
            const char *h = _QN_NatSipFindHeader(p, hend, &le);
            if (h == nullptr)
                break;
            const char *val = nullptr;
            int kind = _QN_NatSipParseHeader(h, le, udp ? 1 : 0, &val);
            char *lineEnd = const_cast<char *>(le);
            if (kind <= QN_SIP_HDR_EXPIRES && !Proxy) {
                bool changed = false;
                int g = 0;
                int r = _QN_NatSipProcess(m, kind, const_cast<char *>(val), lineEnd, &changed, &g);
                if (changed) {
                    NeedSum(m);
                    ret = r;
                }
                lineEnd += g;
                hend += g;
                if (r != 0) {
                    QN_LOG_SIP(QN_LOG_LEVEL_ERROR, "Error Happens: %d", r);
                    ret = r;
                    break;
                }
            } else if (kind == QN_SIP_HDR_CONTENT_LENGTH) {
                haveCl = true;
                clOff = static_cast<uint32_t>(val - payload);
                clEnd = static_cast<uint32_t>(le - payload);
            }
            p = lineEnd;
        }
    }
    // The body's length follows the body whatever stopped the rewrite before: a Content-Length
    // the header scan did not reach is looked for on its own.
    if (sdpGrow != 0 && !haveCl)
        haveCl = SipFindContentLength(payload, payload, hend, udp, &clOff, &clEnd);
    if (sdpGrow != 0 && haveCl) {
        uint16_t v;
        const char *ve = _QN_SafeStrGetPort_NoSkipEndSpace(payload + clOff, clEnd - clOff, &v);
        if (ve != nullptr && v != 0) {
            m.MaxExpand = static_cast<int>(m.Limit - m.Tail);
            char text[23];
            int n = snprintf(text, sizeof(text), "%u", static_cast<uint16_t>(v + sdpGrow)), g;
            if (Modify(m, payload + clOff, static_cast<uint32_t>(ve - (payload + clOff)), text,
                       static_cast<uint32_t>(n), &g) != 0) {
                if (Proxy)
                    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Error Happens: %d", -ENOMEM);
                else
                    QN_LOG_SIP(QN_LOG_LEVEL_ERROR, "Error Happens: %d", -ENOMEM);
            } else {
                NeedSum(m);
            }
        }
    }
    int grow = static_cast<int>(m.Tail - tail);
    if (proto == IPPROTO_TCP) {
        uint32_t seq, ack;
        memcpy(&seq, l4 + 4, 4);
        memcpy(&ack, l4 + 8, 4);
        const QN_SEQ_ADJUST &s = QN_FlowNatData(Flow)->SeqAdjust;
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "TCP Set Before: seq %d ack %d lastPos %d offBefore %d offAfter %d", ntohl(seq),
                   ntohl(ack), s.lastPos, s.offBefore, s.offAfter);
        QN_SeqAdjustSet(Flow, seq, grow);
        QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "TCP Set After: seq %d ack %d lastPos %d offBefore %d offAfter %d", ntohl(seq),
                   ntohl(ack), s.lastPos, s.offBefore, s.offAfter);
    }
    if (grow != 0) {
        QN_PlatformOpaquePacketPut(&e, static_cast<int16_t>(grow));
        Packet->L2Len = static_cast<uint16_t>(Packet->L2Len + grow);
    }
    uint32_t newLen = m.Len();
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "After: PktLen:%d PayloadLen:%d MaxExpand:%d", e.DataLen, newLen, m.MaxExpand);
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Payload After: \n%.*s", static_cast<int>(newLen), payload);
    QN_LOG_SIP(QN_LOG_LEVEL_DEBUG, "Sip (payLoadGrow=%d sdpGrow=%d NeedCsum=%d)", grow, sdpGrow,
               (Packet->PacketFlags & QN_PKT_FLAG_NEEDSUM) ? 1 : 0);
    if (ret != 0)
        QN_LOG_SIP(QN_LOG_LEVEL_WARN, "SipPayLoadNatHandle: ret=%d\n", ret);
    return ret;
}

} // namespace

int QN_SipPayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    return SipHandle(Packet, Flow, false);
}

int QN_Sip_Proxy(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    // The proxy reads and rewrites IPv4 signalling; an IPv6 packet of a proxied flow goes on as
    // it came (read with the IPv4 layout it was refused and dropped).
    if (Flow->Key.EthType != htons(QN_ETH_TYPE_IPV4))
        return 0;
    return SipHandle(Packet, Flow, true);
}
