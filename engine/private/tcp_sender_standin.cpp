#include "engine/private/tcp_sender_standin.h"

void ORV_ETcpCcOnAcked(ORV_TCPLINK *Link, uint32_t AckedBytes)
{
    uint64_t c = Link->Cst.CWnd;
    if (c < Link->Cst.SsThresh) {
        c += AckedBytes;
    } else {
        Link->AccuAcked += AckedBytes;
        if (Link->AccuAcked >= c) {
            Link->AccuAcked -= static_cast<uint32_t>(c);
            c += Link->Mss;
        }
    }
    const uint32_t cap = Link->MaxCWnd ? Link->MaxCWnd : 0x7fffffffu;
    Link->Cst.CWnd = static_cast<uint32_t>(c > cap ? cap : c);
}

void ORV_ETcpCcOnRttSample(ORV_TCPLINK *Link, int32_t RttMS)
{
    if (RttMS < 0)
        return;
    if (RttMS == 0)
        RttMS = 1;
    if (Link->RttMin <= 0 || RttMS < Link->RttMin)
        Link->RttMin = RttMS;
    if (Link->SRtt <= 0) {
        Link->SRtt = RttMS;
        Link->RttVar = RttMS / 2;
    } else {
        const int32_t err = RttMS - Link->SRtt;
        Link->SRtt += err / 8;
        Link->RttVar += ((err < 0 ? -err : err) - Link->RttVar) / 4;
        if (Link->SRtt <= 0)
            Link->SRtt = 1;
    }
    const int32_t floor =
        static_cast<int32_t>(ORV_ETcpIsL2W(Link) ? uint32_t(ORV_ECfg.MinRtoWan) : uint32_t(ORV_ECfg.MinRtoLan));
    const int32_t rto = Link->SRtt + 4 * Link->RttVar;
    Link->Rto = rto < floor ? floor : rto;
}

int32_t ORV_ETcpBackedOffRto(const ORV_TCPLINK *Link)
{
    const uint8_t n = Link->RtoBackOffCnt > 6 ? 6 : Link->RtoBackOffCnt;
    const int64_t r = static_cast<int64_t>(Link->Rto > 0 ? Link->Rto : 1) << n;
    return r > 0x3fffffff ? 0x3fffffff : static_cast<int32_t>(r);
}

BOOL ORV_ETcpCcOnRto(ORV_TCPLINK *Link)
{
    const uint8_t most = ORV_ECfg.MaxRtoBackOffCnt;
    const uint8_t limit = ORV_ETcpIsL2W(Link) ? most : static_cast<uint8_t>(most > 2 ? most - 2 : 0);
    if (Link->RtoBackOffCnt >= limit)
        return FALSE;
    Link->RtoBackOffCnt++;
    const uint32_t half = Link->Out.InFlight / 2;
    const uint32_t two = 2u * Link->Mss;
    Link->Cst.SsThresh = half > two ? half : two;
    const uint32_t init = ORV_ETcpIsL2W(Link) ? ORV_ECfg.InitialCwndWan : ORV_ECfg.InitialCwndLan;
    if (Link->Cst.CWnd != 0x7fffffffu)
        Link->Cst.CWnd = init * Link->Mss;
    Link->AccuAcked = 0;
    return TRUE;
}

uint32_t ORV_ETcpScaledLimit(const ORV_TCPLINK *Link)
{
    return ORV_ETcpIsL2W(Link) ? ORV_ECfg.L2WLinkLimitMax : ORV_ECfg.W2LLinkLimitMax;
}

BOOL ORV_ETcpIsClearedToSendMore(const ORV_TCPLINK *Link)
{
    return Link->In.NumOfPackets + Link->Out.NumOfPackets < Link->QLimit;
}
