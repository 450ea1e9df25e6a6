#include "engine/private/orvexEngineLttNatSip.h"

#include <string.h>

#include "engine/lib/safestr/orvexSafeStr.h"

namespace {

const ORV_LTT_SIP_HDR_MATCH _ORV_LTT_SIP_MATCH[ORV_LTT_SIP_HDR_TYPE_CNT] = {
    {FALSE, "Via", 3, "v", 1, "UDP ", 4},      {FALSE, "From", 4, "f", 1, "sip:", 4},
    {FALSE, "To", 2, "t", 1, "sip:", 4},       {FALSE, "Contact", 7, "m", 1, "sip:", 4},
    {TRUE, "o=", 2, nullptr, 0, "IN IP4 ", 7}, {TRUE, "c=", 2, nullptr, 0, "IN IP4 ", 7},
    {TRUE, "m=", 2, nullptr, 0, nullptr, 0},   {FALSE, "Content-Length", 14, "l", 1, nullptr, 0},
};

const char _ORV_STR_SIP_20[] = "SIP/2.0";
const uint16_t kSipDefaultPort = 5060;

inline BOOL IsBreak(char C)
{
    return C == '\r' || C == '\n';
}
inline BOOL IsSpTab(char C)
{
    return C == ' ' || C == '\t';
}
inline uint32_t Be16(const uint8_t *P)
{
    return uint32_t(P[0]) << 8 | P[1];
}
inline uint32_t Be32(const uint8_t *P)
{
    return Be16(P) << 16 | Be16(P + 2);
}
inline void PutBe16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

BOOL Equal(const char *A, const char *B, uint32_t N, BOOL CaseSensitive)
{
    return (CaseSensitive ? ORV_SafeStrCmp(A, B, N) : ORV_SafeStrCaseCmp(A, B, N)) == 0;
}

// The payload being rewritten: its end moves with every rewrite; the buffer's end does not.
struct SipText {
    char *End;
    char *BufEnd;
    uint32_t Room() const { return uint32_t(BufEnd - End); }
};

} // namespace

// P at a line break: the first character after the break and the white space of a folded
// continuation, or P itself when the line ends there.
static const char *_ORV_ELttNatSipFollowContinuation(const char *P, const char *End)
{
    const char *q = P;
    if (q < End && *q == '\r')
        ++q;
    if (q < End && *q == '\n')
        ++q;
    if (q == End || !IsSpTab(*q))
        return P;
    while (q < End && IsSpTab(*q))
        ++q;
    return q;
}

// The next logical line from P: FALSE at the end of the data or at a line that starts blank.
static BOOL _ORV_ELttNatSipFindHeader(const char *P, const char *End, const char **Line, const char **LineEnd)
{
    while (P < End && IsBreak(*P))
        ++P;
    if (P == End || IsSpTab(*P))
        return FALSE;
    *Line = P;
    while (P < End) {
        if (IsBreak(*P)) {
            const char *n = _ORV_ELttNatSipFollowContinuation(P, End);
            if (n == P)
                break;
            P = n;
            continue;
        }
        ++P;
    }
    *LineEnd = P;
    return TRUE;
}

static const char *_ORV_ELttNatSipSkipWS(const char *P, const char *End)
{
    while (P < End) {
        if (*P == ' ') {
            ++P;
        } else if (IsBreak(*P)) {
            const char *n = _ORV_ELttNatSipFollowContinuation(P, End);
            if (n == P)
                break;
            P = n;
        } else {
            break;
        }
    }
    return P;
}

static const char *_ORV_ELttNatSipSkipUserInfo(const char *P, const char *End)
{
    const void *at = memchr(P, '@', size_t(End - P));
    return at ? static_cast<const char *>(at) + 1 : P;
}

static const char *_ORV_ELttNatSdpSkipMediaType(const char *P, const char *End)
{
    for (const char *q = P; q < End; ++q)
        if (IsSpTab(*q))
            return q + 1;
    return End;
}

// SDP body lines (o=, c=, m=) are matched case-sensitively and without a colon, and only their
// rewrites count toward Content-Length.
static BOOL _ORV_ELttNatSipIsSdp(uint32_t Type)
{
    return Type < ORV_LTT_SIP_HDR_TYPE_CNT && _ORV_LTT_SIP_MATCH[Type].IsSdp;
}

uint32_t _ORV_ELttNatSipParseHeader(const char *Line, const char *LineEnd, const char **Poi)
{
    const uint32_t len = uint32_t(LineEnd - Line);
    for (uint32_t t = 0; t < ORV_LTT_SIP_HDR_TYPE_CNT; t++) {
        const ORV_LTT_SIP_HDR_MATCH &m = _ORV_LTT_SIP_MATCH[t];
        const BOOL cs = _ORV_ELttNatSipIsSdp(t);
        const char *q;
        if (len > m.NameLen && Equal(Line, m.Name, m.NameLen, cs))
            q = Line + m.NameLen;
        else if (m.CompactName && len > m.CompactNameLen && Equal(Line, m.CompactName, m.CompactNameLen, cs))
            q = Line + m.CompactNameLen;
        else
            continue;
        if (!cs) {
            q = _ORV_ELttNatSipSkipWS(q, LineEnd);
            if (q == LineEnd || *q != ':')
                continue;
            ++q;
        }
        if (m.Search) {
            const char *found = nullptr;
            for (const char *s = q; s + m.SearchLen <= LineEnd; ++s)
                if (Equal(s, m.Search, m.SearchLen, cs)) {
                    found = s;
                    break;
                }
            if (!found)
                continue;
            q = found + m.SearchLen;
        }
        *Poi = q;
        return t;
    }
    return ORV_LTT_SIP_HDR_TYPE_CNT;
}

namespace {
// An end point read at a point of interest: the text it spans (white space after it included,
// never past the line end).
struct EndPoint {
    char *Begin;
    char *AddrEnd; // after the address and its white space
    char *End;     // after the port when there is one
    uint32_t Ip;
    uint16_t Port;
    BOOL HasPort;
};

char *SkipBlanks(char *P, const char *End)
{
    while (P < End && IsSpTab(*P))
        ++P;
    return P;
}
} // namespace

static BOOL _ORV_ELttNatSipParseEndPoint(char *P, const char *LineEnd, EndPoint *Ep)
{
    Ep->Begin = SkipBlanks(P, LineEnd);
    const char *q = ORV_SafeStrGetIp4Addr(Ep->Begin, uint32_t(LineEnd - Ep->Begin), &Ep->Ip);
    if (!q)
        return FALSE;
    Ep->AddrEnd = Ep->End = const_cast<char *>(q);
    Ep->HasPort = FALSE;
    Ep->Port = 0;
    if (q < LineEnd && *q == ':') {
        const char *r = ORV_SafeStrGetPort(q + 1, uint32_t(LineEnd - q - 1), &Ep->Port);
        if (!r)
            return FALSE;
        Ep->HasPort = TRUE;
        Ep->End = const_cast<char *>(r);
    }
    return TRUE;
}

static uint32_t _ORV_ELttNatSipWriteIp4Addr(char *Out, uint32_t Ip)
{
    return ORV_SNPrintf(Out, 22, "%u.%u.%u.%u", Ip >> 24, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF);
}

static uint32_t _ORV_ELttNatSipWriteEndPoint(char *Out, uint32_t Ip, uint16_t Port, BOOL OldHadPort)
{
    if (Port == kSipDefaultPort && !OldHadPort)
        return _ORV_ELttNatSipWriteIp4Addr(Out, Ip);
    return ORV_SNPrintf(Out, 22, "%u.%u.%u.%u:%u", Ip >> 24, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF,
                        uint32_t(Port));
}

// Replaces Old bytes at P with the New text when the growth fits the room after the payload;
// returns the growth either way (above the room: nothing changed).
static int32_t _ORV_ELttNatSipMangle(SipText *Text, char *P, uint32_t Old, const char *New, uint32_t NewLen)
{
    const int32_t g = int32_t(NewLen) - int32_t(Old);
    if (g > int32_t(Text->Room()))
        return g;
    memmove(P + NewLen, P + Old, size_t(Text->End - (P + Old)));
    memcpy(P, New, NewLen);
    Text->End += g;
    return g;
}

// The value after the first ';'-separated "Name" parameter of the first ','-separated value in
// [P, LineEnd), or null.
static char *_ORV_ELttNatSipFindHeaderParam(char *P, const char *LineEnd, const char *Name, uint32_t NameLen)
{
    for (char *q = P; q < LineEnd && *q != ','; ++q) {
        if (*q != ';')
            continue;
        if (uint32_t(LineEnd - (q + 1)) >= NameLen && Equal(q + 1, Name, NameLen, FALSE))
            return q + 1 + NameLen;
    }
    return nullptr;
}

namespace {
struct Rewrite {
    SipText *Text;
    char *LineEnd;
    int32_t Growth; // of this line
    BOOL Failed;    // a rewrite did not fit
};

// One replacement inside the line: the line's end follows it.
BOOL Apply(Rewrite *R, char *P, uint32_t Old, const char *New, uint32_t NewLen)
{
    const uint32_t room = R->Text->Room();
    const int32_t g = _ORV_ELttNatSipMangle(R->Text, P, Old, New, NewLen);
    if (g > int32_t(room))
        return FALSE;
    R->LineEnd += g;
    R->Growth += g;
    return TRUE;
}

// An end point rewritten to Ip with Port (written by the 5060 rule); FALSE when it was not read.
BOOL RewriteEndPoint(Rewrite *R, char *Poi, uint32_t Ip, uint16_t Port, char **After)
{
    EndPoint ep;
    if (!_ORV_ELttNatSipParseEndPoint(Poi, R->LineEnd, &ep))
        return FALSE;
    char text[22];
    const uint32_t n = _ORV_ELttNatSipWriteEndPoint(text, Ip, Port, ep.HasPort);
    if (!Apply(R, ep.Begin, uint32_t(ep.End - ep.Begin), text, n)) {
        R->Failed = TRUE;
        return FALSE;
    }
    *After = ep.Begin + n;
    return TRUE;
}

// The address alone rewritten to Ip (a port after it stays).
BOOL RewriteAddress(Rewrite *R, char *Poi, uint32_t Ip, char **After, BOOL FailIsFatal = TRUE)
{
    char *b = SkipBlanks(Poi, R->LineEnd);
    uint32_t old;
    const char *q = ORV_SafeStrGetIp4Addr(b, uint32_t(R->LineEnd - b), &old);
    if (!q)
        return FALSE;
    char text[22];
    const uint32_t n = _ORV_ELttNatSipWriteIp4Addr(text, Ip);
    if (!Apply(R, b, uint32_t(q - b), text, n)) {
        if (FailIsFatal)
            R->Failed = TRUE;
        return FALSE;
    }
    if (After)
        *After = b + n;
    return TRUE;
}

struct Datagram {
    uint32_t S, D; // IP source and destination
    uint16_t SPort, DPort;
    uint32_t Viid;
    uint16_t ThisTPort, PeerTPort;
    ORV_LTT_NAT_MAP *NatMap;
};
} // namespace

static void _ORV_ELttNatSipTunnelOut(const Datagram &G, uint32_t Type, BOOL IsResponse, char *Poi, Rewrite *R)
{
    char *after = nullptr;
    if (!IsResponse) {
        switch (Type) {
        case ORV_LTT_SIP_HDR_TYPE_VIA:
            RewriteEndPoint(R, Poi, G.S, G.SPort, &after);
            break;
        case ORV_LTT_SIP_HDR_TYPE_FROM:
        case ORV_LTT_SIP_HDR_TYPE_CONTACT:
            RewriteEndPoint(R, const_cast<char *>(_ORV_ELttNatSipSkipUserInfo(Poi, R->LineEnd)), G.S, G.SPort, &after);
            break;
        case ORV_LTT_SDP_HDR_TYPE_OWNER:
        case ORV_LTT_SDP_HDR_TYPE_CONNECT:
            RewriteAddress(R, Poi, G.S, &after);
            break;
        case ORV_LTT_SDP_HDR_TYPE_MEDIA: {
            char *p = SkipBlanks(const_cast<char *>(_ORV_ELttNatSdpSkipMediaType(Poi, R->LineEnd)), R->LineEnd);
            uint16_t port;
            const char *q = ORV_SafeStrGetPort(p, uint32_t(R->LineEnd - p), &port);
            if (!q)
                break;
            const ORV_LTT_NATD d = {G.ThisTPort, G.PeerTPort, port};
            const uint16_t mapped = G.NatMap ? ORV_ELttNatForward(G.NatMap, G.Viid, G.D, G.S, &d) : 0;
            char text[8];
            const uint32_t n = ORV_SNPrintf(text, sizeof(text), "%u ", uint32_t(mapped));
            if (!Apply(R, p, uint32_t(q - p), text, n))
                R->Failed = TRUE;
            break;
        }
        default:
            break;
        }
        return;
    }
    if (Type == ORV_LTT_SIP_HDR_TYPE_FROM) {
        RewriteAddress(R, const_cast<char *>(_ORV_ELttNatSipSkipUserInfo(Poi, R->LineEnd)), G.D, &after);
        return;
    }
    if (Type != ORV_LTT_SIP_HDR_TYPE_VIA || !RewriteAddress(R, Poi, G.D, &after))
        return;
    if (char *v = _ORV_ELttNatSipFindHeaderParam(after, R->LineEnd, "received=", 9))
        RewriteAddress(R, v, G.D, nullptr, FALSE);
}

static void _ORV_ELttNatSipTunnelInResponse(const Datagram &G, uint32_t Type, char *Poi, Rewrite *R)
{
    char *after = nullptr;
    if (Type == ORV_LTT_SIP_HDR_TYPE_FROM) {
        EndPoint ep;
        char *p = const_cast<char *>(_ORV_ELttNatSipSkipUserInfo(Poi, R->LineEnd));
        if (_ORV_ELttNatSipParseEndPoint(p, R->LineEnd, &ep))
            RewriteEndPoint(R, p, ep.Ip, G.DPort, &after);
        return;
    }
    if (Type != ORV_LTT_SIP_HDR_TYPE_VIA)
        return;
    EndPoint ep;
    if (!_ORV_ELttNatSipParseEndPoint(Poi, R->LineEnd, &ep) || !RewriteEndPoint(R, Poi, ep.Ip, G.DPort, &after))
        return;
    char *v = _ORV_ELttNatSipFindHeaderParam(after, R->LineEnd, "rport=", 6);
    if (!v)
        return;
    uint16_t old;
    const char *q = ORV_SafeStrGetPort(v, uint32_t(R->LineEnd - v), &old);
    if (!q || v == R->LineEnd || IsSpTab(*v))
        return;
    char text[8];
    const uint32_t n = ORV_SNPrintf(text, sizeof(text), "%u", uint32_t(G.DPort));
    Apply(R, v, uint32_t(q - v), text, n);
}

ORV_STATUS ORV_ELttNatSipProcess(ORV_LTT_NAT_MAP *NatMap, QN_OPAQUE_PACKET *Packet, uint16_t ThisTPort,
                                 uint16_t PeerTPort, BOOL IsTunnelOut)
{
    QN_ENV_PACKET &env = Packet->EnvPacket;
    // Offsets that do not leave an IPv4 header before a whole UDP header inside the buffer
    // describe no datagram this could rewrite.
    if (!env.Buf || env.L3Offset + 20u > env.L4Offset || env.L4Offset + 8u > env.BufSize)
        return ORV_STATUS_OK;
    uint8_t *ip = env.Buf + env.L3Offset;
    uint8_t *udp = env.Buf + env.L4Offset;
    const uint32_t udpLen = Be16(udp + 4);
    if (udpLen < 16)
        return ORV_STATUS_OK;
    SipText text;
    text.BufEnd = reinterpret_cast<char *>(env.Buf + env.BufSize);
    char *pay = reinterpret_cast<char *>(udp + 8);
    // A UDP length past the packet's data never reaches into what the buffer holds beyond it (the
    // rest of an earlier packet): that would be rewritten and sent on as part of this datagram.
    const char *dataEnd =
        env.Tail && env.Tail <= env.Buf + env.BufSize ? reinterpret_cast<char *>(env.Tail) : text.BufEnd;
    if (dataEnd < pay)
        return ORV_STATUS_OK;
    text.End = uint32_t(dataEnd - pay) < udpLen - 8 ? const_cast<char *>(dataEnd) : pay + (udpLen - 8);

    const BOOL response =
        text.End - pay >= 7 && ORV_SafeStrCaseCmp(pay, _ORV_STR_SIP_20, sizeof(_ORV_STR_SIP_20) - 1) == 0;
    const Datagram g = {Be32(ip + 12), Be32(ip + 16), uint16_t(Be16(udp)), uint16_t(Be16(udp + 2)),
                        Packet->CtxId, ThisTPort,     PeerTPort,           NatMap};
    ORV_STATUS status = ORV_STATUS_OK;
    int32_t sdpGrow = 0;
    char *clPoi = nullptr, *clEnd = nullptr;
    const char *p = pay;
    const char *line, *lineEnd;
    while (_ORV_ELttNatSipFindHeader(p, text.End, &line, &lineEnd)) {
        const char *poi = nullptr;
        const uint32_t type = _ORV_ELttNatSipParseHeader(line, lineEnd, &poi);
        Rewrite r = {&text, const_cast<char *>(lineEnd), 0, FALSE};
        if (type == ORV_LTT_SIP_HDR_TYPE_CONTENT_LEN) {
            clPoi = const_cast<char *>(poi);
            clEnd = const_cast<char *>(lineEnd);
        } else if (type < ORV_LTT_SIP_HDR_TYPE_CONTENT_LEN) {
            if (IsTunnelOut && (!response || ThisTPort != 0))
                _ORV_ELttNatSipTunnelOut(g, type, response, const_cast<char *>(poi), &r);
            else if (!IsTunnelOut && response)
                _ORV_ELttNatSipTunnelInResponse(g, type, const_cast<char *>(poi), &r);
            if (_ORV_ELttNatSipIsSdp(type))
                sdpGrow += r.Growth;
            if (r.Failed) {
                status = ORV_STATUS_BUFTOOSMALL;
                break;
            }
        }
        p = r.LineEnd;
    }
    if (sdpGrow != 0 && clPoi) {
        char *b = SkipBlanks(clPoi, clEnd);
        uint16_t v;
        const char *q = ORV_SafeStrGetPort(b, uint32_t(clEnd - b), &v);
        if (q && v != 0) {
            char num[8];
            const uint32_t n = ORV_SNPrintf(num, sizeof(num), "%u", uint32_t(uint16_t(v + sdpGrow)));
            _ORV_ELttNatSipMangle(&text, b, uint32_t(q - b), num, n);
        }
    }
    const uint8_t *end = reinterpret_cast<uint8_t *>(text.End);
    PutBe16(ip + 2, uint32_t(end - ip));
    PutBe16(udp + 4, uint32_t(end - udp));
    Packet->L2Len = static_cast<uint16_t>(env.L3Offset - env.L2Offset + (end - ip));
    if (env.Data && env.Data <= end) {
        env.Tail = const_cast<uint8_t *>(end);
        env.DataLen = static_cast<uint16_t>(env.Tail - env.Data);
    }
    Packet->Flags |= QN_TRANSIT_FLAG_CHKSUM_UDP | QN_TRANSIT_FLAG_CHKSUM_IP;
    return status;
}
