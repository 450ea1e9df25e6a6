// The FTP gateway (active and passive data connections through SNAT and DNAT).
#include "qnconn/nat/qn_nat_ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "qnconn/base/dp_stats.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "tessel/common/qn_log.h"

#define QN_LOG_PREFIX_NAT_FTP "<%s:%s:nat_ftp>%s[%s:%d] "
#define QN_LOG_FTP(Level, Format, ...)                                                                                 \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NAT_FTP, Format, ##__VA_ARGS__)

namespace {

struct QN_FTP_SEARCH {
    const char *Pattern;
    uint32_t PatternLen;
    char Skip;
    char Term;
    uint32_t FtpType;
    QN_FTP_PARSER Parser;
};

// [0] the client's commands (forward flow), [1] the server's replies (reverse flow).
const QN_FTP_SEARCH s_Search[2][2] = {
    {{"PORT", 4, ' ', '\r', QN_FTP_TYPE_PORT, _QN_RFC959}, {"EPRT", 4, ' ', '\r', QN_FTP_TYPE_EPRT, _QN_EPRT}},
    {{"227 ", 4, 0, 0, QN_FTP_TYPE_PASV, _QN_RFC1123}, {"229 ", 4, '(', ')', QN_FTP_TYPE_EPSV, _QN_EpsvResponse}},
};

bool IsDigit(char C)
{
    return C >= '0' && C <= '9';
}

bool ValidDelim(char C)
{
    return !IsDigit(C) && C >= '!' && C <= '~';
}

} // namespace

uint32_t _QN_GetNumber(const char *Text, uint32_t Len, uint32_t *Numbers, uint32_t Count, char Sep, char Term)
{
    memset(Numbers, 0, Count * sizeof(uint32_t));
    uint32_t n = 0;
    for (uint32_t i = 0; i < Len && n < Count; i++) {
        char c = Text[i];
        if (IsDigit(c)) {
            Numbers[n] = Numbers[n] * 10 + static_cast<uint32_t>(c - '0');
        } else if (c == Sep) {
            n++;
        } else {
            if ((Term == 0 || c == Term) && n == Count - 1)
                return i;
            QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "Char %u (got %u nums) `%u' unexpected", i, n,
                       static_cast<uint32_t>(static_cast<uint8_t>(c)));
            return 0;
        }
    }
    QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "Failed to fill %u numbers separated by %c", Count, Sep);
    return 0;
}

uint32_t _QN_GetPort(const char *Text, uint32_t Pos, uint32_t Len, char Delim, uint16_t *Port)
{
    uint16_t v = 0;
    for (uint32_t i = Pos; i < Len; i++) {
        char c = Text[i];
        if (IsDigit(c)) {
            v = static_cast<uint16_t>(v * 10 + (c - '0'));
        } else if (c == Delim) {
            if (v == 0)
                return 0;
            *Port = v;
            QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "return %d", i + 1);
            return i + 1;
        } else {
            break;
        }
    }
    QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "invalid char.");
    return 0;
}

uint32_t _QN_RFC959(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff)
{
    (void)MatchOff;
    uint32_t nums[6];
    uint32_t n = _QN_GetNumber(Text, Len, nums, 6, ',', Term);
    if (n == 0)
        return 0;
    *Addr = (nums[0] << 24) | (nums[1] << 16) | (nums[2] << 8) | nums[3];
    *Port = static_cast<uint16_t>(nums[4] * 256 + nums[5]);
    return n;
}

uint32_t _QN_RFC1123(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff)
{
    (void)Term;
    uint32_t i = 0;
    while (i < Len && !IsDigit(Text[i]))
        i++;
    if (i == Len)
        return 0;
    *MatchOff += i;
    return _QN_RFC959(Text + i, Len - i, Addr, Port, 0, MatchOff);
}

uint32_t _QN_EPRT(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff)
{
    (void)Term;
    (void)MatchOff;
    if (Len <= 3) {
        QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "too short");
        return 0;
    }
    char d = Text[0];
    if (!ValidDelim(d) || Text[2] != d) {
        QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "invalid delimiter.");
        return 0;
    }
    if (Text[1] != '1') {
        QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "invalid protocol number.");
        return 0;
    }
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Got %c%c%c", Text[0], Text[1], Text[2]);
    uint32_t nums[4];
    uint32_t n = _QN_GetNumber(Text + 3, Len - 3, nums, 4, '.', d);
    if (n == 0)
        return 0;
    *Addr = (nums[0] << 24) | (nums[1] << 16) | (nums[2] << 8) | nums[3];
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Got IP address!");
    return _QN_GetPort(Text, 3 + n + 1, Len, d, Port);
}

uint32_t _QN_EpsvResponse(const char *Text, uint32_t Len, uint32_t *Addr, uint16_t *Port, char Term, uint32_t *MatchOff)
{
    (void)Addr;
    (void)Term;
    (void)MatchOff;
    if (Len <= 3) {
        QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "too short");
        return 0;
    }
    char d = Text[0];
    if (!ValidDelim(d) || Text[1] != d || Text[2] != d)
        return 0;
    return _QN_GetPort(Text, 3, Len, d, Port);
}

int _QN_FindPattern(const char *Data, uint32_t DataLen, const char *Pattern, uint32_t PatternLen, char Skip, char Term,
                    uint32_t *MatchOff, uint32_t *MatchLen, uint32_t *Addr, uint16_t *Port, QN_FTP_PARSER Parser)
{
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Begin find_pattern `%s': DLen = %u", Pattern, DataLen);
    if (DataLen <= PatternLen)
        return strncasecmp(Data, Pattern, DataLen) == 0 ? -1 : 0;
    if (strncasecmp(Data, Pattern, PatternLen) != 0)
        return 0;
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Pattern matches!");
    uint32_t i = PatternLen;
    if (Skip != 0) {
        while (i < DataLen && Data[i] != Skip)
            i++;
        if (i == DataLen)
            return -1;
        i++;
    }
    *MatchOff = i;
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Skipped up to `%c'!", Skip != 0 ? Skip : ' ');
    *MatchLen = Parser(Data + i, DataLen - i, Addr, Port, Term, MatchOff);
    if (*MatchLen == 0)
        return -1;
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Match succeeded!");
    return 1;
}

int _QN_GetNatInfo(const QN_FLOW *Flow, uint32_t Addr, uint32_t *NatAddr)
{
    const QN_FLOW *r = QN_Flow2RevFlow(Flow);
    uint32_t src = ntohl(Flow->Key.Ip.V4.SrcAddr), rdst = ntohl(r->Key.Ip.V4.DstAddr);
    if (Addr != src || Addr == rdst)
        return 0;
    *NatAddr = rdst;
    return 1;
}

uint16_t _QN_FtpExpFlowGenerate(QN_FLOW *Flow, uint32_t NatAddr, uint32_t Addr, uint16_t Port)
{
    const QN_FLOW *r = QN_Flow2RevFlow(Flow);
    QN_EXP_FLOW e;
    uint32_t src = r->Key.Ip.V4.SrcAddr, dst = htonl(NatAddr);
    QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_FTP, &src, &dst, IPPROTO_TCP, nullptr, &Port);
    e.HelperFn = nullptr;
    e.HelperType = 0;
    e.ExpectFn = QN_ExpFlow2DualFlowFollowMaster;
    e.SavedSrcAddr = htonl(Addr);
    e.SavedSrcPort = Port;
    e.Dir = (Flow->Flags1 & QN_FLOW_F1_DIR) ? 0 : 1;
    e.CustomerId = Flow->CustomerId;
    e.PolicyId = Flow->PolicyId;
    e.RuleId = Flow->RuleIdx;
    e.LanActions = r->Acts[0];
    e.WanActions = r->Acts[1];
    e.RevLanActions = Flow->Acts[0];
    e.RevWanActions = Flow->Acts[1];
    e.MasterKey = Flow->Key;
    e.MasterRevKey = r->Key;
    return QN_ExpFLowAdjustAndInsert(&e);
}

uint32_t _QN_NatFtpFmt(const QN_FLOW *Flow, uint32_t FtpType, char *Buf, uint32_t Size, uint32_t NatAddr,
                       uint16_t NatPort)
{
    (void)Flow;
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&NatAddr);
    int n;
    switch (FtpType) {
    case QN_FTP_TYPE_PORT:
    case QN_FTP_TYPE_PASV:
        n = snprintf(Buf, Size, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], NatPort >> 8, NatPort & 0xffU);
        break;
    case QN_FTP_TYPE_EPRT:
        n = snprintf(Buf, Size, "|1|%u.%u.%u.%u|%u|", a[0], a[1], a[2], a[3], NatPort);
        break;
    case QN_FTP_TYPE_EPSV:
        n = snprintf(Buf, Size, "|||%u|", NatPort);
        break;
    default:
        return 0;
    }
    return n > 0 && static_cast<uint32_t>(n) < Size ? static_cast<uint32_t>(n) : 0;
}

int _QN_NatContentMangle(uint8_t *Match, uint32_t MatchLen, const char *Text, uint32_t TextLen, uint8_t **Tail,
                         uint32_t Room)
{
    int diff = static_cast<int>(TextLen) - static_cast<int>(MatchLen);
    if (diff > static_cast<int>(Room))
        return 0;
    if (diff != 0) {
        memmove(Match + TextLen, Match + MatchLen, static_cast<size_t>(*Tail - (Match + MatchLen)));
        *Tail += diff;
    }
    memcpy(Match, Text, TextLen);
    return diff;
}

int QN_FtpPayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    QN_StatsInc(QN_STATS_IDX_DpMatchFtpNatAlg);
    QN_ENV_PACKET &e = Packet->EnvPacket;
    uint8_t *ip = e.Buf + e.L3Offset;
    uint8_t *l4 = e.Buf + e.L4Offset;
    uint8_t *oldTail = e.Tail;
    int ret = 0;
    uint8_t proto = e.Tail >= ip + 20 ? ip[9] : 0;
    uint8_t *payload = nullptr;
    if (proto == IPPROTO_UDP)
        payload = l4 + 8;
    else if (proto == IPPROTO_TCP && e.Tail >= l4 + 20)
        payload = l4 + (l4[12] >> 4) * 4;
    else if (proto == IPPROTO_TCP)
        payload = e.Tail;
    if (payload == nullptr) {
        QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "Ftp (unkown protocol: %d) ", proto);
        ret = -EINVAL;
    } else {
        QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Ftp iph->id %d", (ip[4] << 8) | ip[5]);
        // A payload start past the data (a header that claims more than the packet holds)
        // leaves nothing to scan.
        uint16_t payLen = payload < e.Tail ? static_cast<uint16_t>(e.Tail - payload) : 0;
        uint32_t room = QN_PlatformOpaquePacketTailRoom(&e);
        const QN_FTP_SEARCH *tbl = s_Search[QN_FlowIsRev(Flow) ? 1 : 0];
        uint32_t off = 0, mlen = 0, addr = 0;
        uint16_t port = 0;
        const QN_FTP_SEARCH *hit = nullptr;
        int found = 0;
        // A segment without payload (the handshake, a bare acknowledgement, the close) carries
        // no command to rewrite: it passes as it is.
        for (int i = 0; i < 2 && found == 0 && payLen != 0; i++) {
            found = _QN_FindPattern(reinterpret_cast<const char *>(payload), payLen, tbl[i].Pattern, tbl[i].PatternLen,
                                    tbl[i].Skip, tbl[i].Term, &off, &mlen, &addr, &port, tbl[i].Parser);
            hit = &tbl[i];
        }
        if (found < 0) {
            QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "Ftp Parse Error");
            ret = -EINVAL;
        } else if (found > 0) {
            QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Ftp (FtpType=%d) ", hit->FtpType);
            uint32_t natAddr = 0;
            if (_QN_GetNatInfo(Flow, addr, &natAddr)) {
                uint16_t natPort = _QN_FtpExpFlowGenerate(Flow, natAddr, addr, port);
                char text[QN_FTP_REWRITE_BUF_LEN];
                uint32_t tlen = 0;
                if (natPort == 0) {
                    QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "Ftp Nat error");
                    ret = -EINVAL;
                } else if ((tlen = _QN_NatFtpFmt(Flow, hit->FtpType, text, sizeof(text), htonl(natAddr), natPort)) ==
                           0) {
                    QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "_QN_NatFtpFmt error");
                    ret = -EINVAL;
                } else {
                    QN_StatsInc(QN_STATS_IDX_DpMatchFtpNatFmt);
                    if (mlen >= 1 && tlen >= 1) {
                        if (static_cast<int64_t>(room) < static_cast<int64_t>(tlen) - static_cast<int64_t>(mlen)) {
                            QN_LOG_FTP(QN_LOG_LEVEL_ERROR, "newLen:%d matchLen:%d maxExpand:%d", tlen, mlen, room);
                            ret = -ENOMEM;
                        } else {
                            uint8_t *tail = e.Tail;
                            _QN_NatContentMangle(payload + off, mlen, text, tlen, &tail, room);
                            QN_StatsInc(QN_STATS_IDX_DpMatchFtpNatContent);
                            Packet->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
                            int grow = static_cast<int>(tail - oldTail);
                            if (proto == IPPROTO_TCP) {
                                uint32_t seq;
                                memcpy(&seq, l4 + 4, 4);
                                QN_SeqAdjustSet(Flow, seq, grow);
                            }
                            if (grow != 0) {
                                QN_PlatformOpaquePacketPut(&e, static_cast<int16_t>(grow));
                                Packet->L2Len = static_cast<uint16_t>(Packet->L2Len + grow);
                            }
                        }
                    }
                }
            }
        }
    }
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Ftp (payLoadGrow=%d needCsum=%d)", static_cast<int>(e.Tail - oldTail),
               (Packet->PacketFlags & QN_PKT_FLAG_NEEDSUM) ? 1 : 0);
    QN_LOG_FTP(QN_LOG_LEVEL_DEBUG, "Ftp Mangle Finish\n");
    return ret;
}
