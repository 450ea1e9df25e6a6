#include "engine/platform/quiltnetBaseCfg.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/lib/safestr/orvexSafeStr.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetDpConfEngine.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"
#include "tessel/common/qn_build_revision.h"

namespace {

constexpr int kBadCommand = -EFAULT; // -14

bool FlagSet(const ORV_OPAQUE_ENGINE *Oe, uint32_t Bits)
{
    return (Oe->Flags & Bits) != 0;
}

int Single(ORV_OPAQUE_ENGINE *Oe, uint8_t Code, uint32_t V)
{
    QN_CONF_ENGINE_SINGLE c;
    memset(&c, 0, sizeof(c));
    c.Type = Code;
    c.Value = V;
    return QN_DpConfEngineFunc(Oe, &c);
}

int Multi(ORV_OPAQUE_ENGINE *Oe, uint8_t Code, const uint32_t *V, uint8_t Num)
{
    QN_CONF_ENGINE_MULTI_VALUE m;
    memset(&m, 0, sizeof(m));
    m.Type = Code;
    m.Num = Num;
    memcpy(m.Value, V, sizeof(uint32_t) * Num);
    return QN_DpConfEngineMultiFunc(Oe, &m);
}

// Names of command 15 in matching order: a name matches when it begins with the listed one.
struct NameRow {
    const char *Name;
    uint8_t Code;
    uint8_t Values; // 1: single setting; 2 or 3: multi-value setting with that many numbers
};

const NameRow kNames[] = {
    {"displayLevel", 25, 1},
    {"inRateReductFactor", 29, 1},
    {"outRateReductFactor", 30, 1},
    {"inRateDiscount", 31, 1},
    {"udpBurst", 32, 1},
    {"engine", 33, 3},
    {"lanSegment", 0, 0},
    {"pcapFilterInnerIp", 107, 1},
    {"pcapFilterIp", 0, 0},
    {"pcapFilterProto", 36, 1},
    {"pcapFilterSplit", 37, 1},
    {"pcapFileSize", 38, 1},
    {"pcapPktLen", 39, 1},
    {"pcapFileNum", 40, 1},
    {"reservePage", 41, 1},
    {"initialCwndLan", 42, 1},
    {"initialCwndWan", 43, 1},
    {"maxCwndLan", 44, 1},
    {"maxCwndWan", 45, 1},
    {"maxAdvWinLan", 46, 1},
    {"maxAdvWinWan", 47, 1},
    {"halfCwndMinSRtt", 48, 1},
    {"halfCwndLossRateShift", 49, 1},
    {"halfCwndLowLimit", 50, 1},
    {"srttThresh", 51, 1},
    {"maxTxMinSsThresh", 52, 1},
    {"maxTxMinAdvWinWan", 53, 1},
    {"maxTxEffectiveMS", 54, 1},
    {"minSsThresh", 55, 2},
    {"flowShortTimeout", 56, 1},
    {"maxAccFlowTxKbps", 60, 1},
    {"MaxReasL4Size", 61, 1},
    {"retranDupAckCnt", 62, 1},
    {"retranWaitListMS", 63, 1},
    {"reseqPacketCnt", 64, 1},
    {"rtoScale", 65, 1},
    {"rtoLimit", 66, 2},
    {"rtoMin", 67, 1},
    {"ipFilter", 0, 0},
    {"l2wQLimit", 71, 2},
    {"w2lQLimit", 72, 2},
    {"tcpFlags", 73, 1},
    {"bypassOverFlows", 74, 1},
    {"smBurstMS", 75, 1},
    {"smBurstMin", 76, 1},
    {"smBurstTolerance", 77, 1},
    {"smMinKbps", 78, 1},
    {"dbcMinInFlight", 79, 1},
    {"dbcRttThreshMS", 80, 2},
    {"MaxQuickAcks", 111, 1},
    {"RecoveryQuickAcks", 112, 1},
    {"DelayedAckMS", 113, 1},
    {"DelayedAckWinDivShift", 114, 1},
    {"DelayedAckIdleMS", 115, 1},
    {"LttDelayedAckMS", 116, 1},
    {"lttPort", 81, 1},
    {"lttListenPort", 109, 0},
    {"lttSipPort", 82, 1},
    {"lttSynRetryMS", 105, 1},
    {"lttSynRetries", 83, 1},
    {"lttSynPending", 106, 1},
    {"lttFailWaitSec", 84, 1},
    {"lttMaxFailRetries", 108, 1},
    {"lttL2WTQLimit", 86, 2},
    {"lttL2WUQLimit", 87, 2},
    {"lttW2LTQLimit", 88, 2},
    {"lttW2LUQLimit", 89, 2},
    {"lttRtoMin", 90, 1},
    {"lttIdleSec", 91, 1},
    {"tcpOnly", 92, 1},
    {"shortRttMS", 93, 1},
    {"pmtuBhRetrans", 94, 1},
    {"PmtuRegrowMS", 95, 1},
    {"LttPmtuRegrowMS", 96, 1},
    {"LttNotifyPmtuIgnMS", 117, 1},
    {"LttNotifyPmtuIgnCnt", 118, 1},
    {"ultraBoostWin", 97, 1},
    {"cpuId", 98, 1},
    {"shrinkPacket", 99, 1},
    {"taskSchedDelay", 100, 2},
    {"rsc", 101, 1},
    {"gso", 102, 1},
    {"mpoolMaxCache", 103, 1},
    {"synRetranMS", 104, 1},
};

// Up to eight "address[/length]" entries in hexadecimal (lengths above 32 taken as 32, none
// meaning the exact address); the first entry that does not parse ends the list. The entries read
// replace the whole capture address filter.
int WritePcapFilterIp(ORV_OPAQUE_ENGINE *Oe, const char *P)
{
    QN_CONF_ENGINE_PCAP_IP_FILTER f = {};
    while (f.Num < 8) {
        while (isspace(static_cast<unsigned char>(*P)))
            P++;
        if (!isxdigit(static_cast<unsigned char>(*P)))
            break;
        char *end = nullptr;
        errno = 0;
        const unsigned long addr = strtoul(P, &end, 16);
        if (end == P || errno != 0 || addr > 0xffffffffUL)
            break;
        unsigned long len = 0;
        if (*end == '/') {
            const char *q = end + 1;
            if (!isdigit(static_cast<unsigned char>(*q)))
                break;
            len = strtoul(q, &end, 0);
            if (len > 32)
                len = 32;
        }
        if (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
            break;
        f.FilterIp[f.Num] = static_cast<uint32_t>(addr);
        f.FilterIpMask[f.Num] = static_cast<uint8_t>(len);
        f.Num++;
        P = end;
    }
    return QN_DpConfEnginePcapIpFilterFunc(Oe, &f);
}

// One "address/length" entry, the address in hexadecimal and the length in base 0, that ends at
// white space or the end of the text. Returns the position after it, null when the entry does
// not parse; *NoSlash is set (and null returned) when the address stands without "/".
const char *ReadSegment(const char *P, uint32_t *Addr, unsigned long *Len, bool *NoSlash)
{
    *NoSlash = false;
    if (!isxdigit(static_cast<unsigned char>(*P)))
        return nullptr;
    char *end = nullptr;
    errno = 0;
    const unsigned long a = strtoul(P, &end, 16);
    if (end == P || errno != 0 || a > 0xffffffffUL)
        return nullptr;
    if (*end != '/') {
        *NoSlash = *end == '\0' || isspace(static_cast<unsigned char>(*end));
        return nullptr;
    }
    const char *q = end + 1;
    if (!isdigit(static_cast<unsigned char>(*q)))
        return nullptr;
    errno = 0;
    const unsigned long l = strtoul(q, &end, 0);
    if (end == q || errno != 0)
        return nullptr;
    if (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
        return nullptr;
    *Addr = static_cast<uint32_t>(a);
    *Len = l;
    return end;
}

// Up to 32 LAN segments; an address without "/" ends the list and is read as the acceleration
// flag. Always succeeds.
int WriteLanSegment(ORV_OPAQUE_ENGINE *Oe, const char *P)
{
    memset(Oe->LanSegment, 0, sizeof(Oe->LanSegment));
    memset(Oe->LanSegmentLen, 0, sizeof(Oe->LanSegmentLen));
    Oe->LanSegmentAcc = 0;
    Oe->HasLanSegment = 0;
    uint32_t flag = 0;
    for (int n = 0; n < 32; n++) {
        while (isspace(static_cast<unsigned char>(*P)))
            P++;
        uint32_t addr = 0;
        unsigned long len = 0;
        bool noSlash = false;
        const char *next = ReadSegment(P, &addr, &len, &noSlash);
        if (!next) {
            if (noSlash)
                ORV_SafeStrGetU32(P, 0, &flag);
            break;
        }
        Oe->LanSegment[n] = addr;
        Oe->LanSegmentLen[n] = len > 32 ? 32u : static_cast<uint32_t>(len);
        P = next;
    }
    if (Oe->LanSegment[0] != 0) {
        Oe->HasLanSegment = 1;
        Oe->LanSegmentAcc = flag != 0 ? 1 : 0;
    }
    return 0;
}

// "address/length" with a length of at most 32; anything else clears the filter and is refused.
int WriteIpFilter(ORV_OPAQUE_ENGINE *Oe, const char *P)
{
    Oe->IpFilter[0] = Oe->IpFilter[1] = 0;
    while (isspace(static_cast<unsigned char>(*P)))
        P++;
    uint32_t addr = 0;
    unsigned long len = 0;
    bool noSlash = false;
    if (!ReadSegment(P, &addr, &len, &noSlash) || len > 32)
        return -EINVAL;
    Oe->IpFilter[0] = addr;
    Oe->IpFilter[1] = static_cast<uint32_t>(len);
    return 0;
}

int WriteNamed(ORV_OPAQUE_ENGINE *Oe, const char *Text)
{
    char name[128];
    const char *p = ORV_SafeStrGetStr(Text, name, sizeof(name));
    if (!p || !name[0])
        return -EINVAL;
    for (const NameRow &row : kNames) {
        if (strncmp(name, row.Name, strlen(row.Name)) != 0)
            continue;
        if (row.Code == 109) { // listen ports: up to 8, ended by 0 or a non-number
            uint32_t v[8] = {0};
            uint8_t n = 0;
            while (n < 8) {
                uint32_t x = 0;
                const char *q = ORV_SafeStrGetU32(p, 0, &x);
                if (!q || x == 0)
                    break;
                if (x > 65535)
                    return -EINVAL;
                v[n++] = x;
                p = q;
            }
            return Multi(Oe, row.Code, v, n);
        }
        if (strcmp(row.Name, "pcapFilterIp") == 0)
            return WritePcapFilterIp(Oe, p);
        if (strcmp(row.Name, "lanSegment") == 0)
            return WriteLanSegment(Oe, p);
        if (strcmp(row.Name, "ipFilter") == 0)
            return WriteIpFilter(Oe, p);
        uint32_t v[3] = {0, 0, 0};
        for (uint8_t i = 0; i < row.Values; i++) {
            p = ORV_SafeStrGetU32(p, 0, &v[i]);
            if (!p)
                return -EINVAL;
        }
        return row.Values == 1 ? Single(Oe, row.Code, v[0]) : Multi(Oe, row.Code, v, row.Values);
    }
    return 0; // an unknown name changes nothing
}

// Appends to a page, never past its end; the text stays terminated.
struct TextPage {
    char *Start, *At, *End;
    void Put(const char *Fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (At >= End - 1)
            return;
        va_list ap;
        va_start(ap, Fmt);
        const int n = vsnprintf(At, static_cast<size_t>(End - At), Fmt, ap);
        va_end(ap);
        if (n < 0)
            *At = '\0';
        else
            At = n < End - At ? At + n : End - 1;
    }
    // A statistics line: the label padded to 28 characters, "= " and the value.
    void U32(const char *Label, uint32_t V) { Put("%-28s= %u\n", Label, V); }
    void U64(const char *Label, uint64_t V) { Put("%-28s= %llu\n", Label, static_cast<unsigned long long>(V)); }
    void S64(const char *Label, uint64_t V) { Put("%-28s= %lld\n", Label, static_cast<long long>(V)); }
    void U32Nz(const char *Label, uint32_t V)
    {
        if (V)
            U32(Label, V);
    }
    void U64Nz(const char *Label, uint64_t V)
    {
        if (V)
            U64(Label, V);
    }
    void S64Nz(const char *Label, uint64_t V)
    {
        if (V)
            S64(Label, V);
    }
    int Len() const { return static_cast<int>(At - Start); }
};

// Traffic cells in text order: LAN in, LAN out, WAN in, WAN out ([direction][kind] as filled:
// 0 LAN in, 1 LAN out, 2 WAN out, 3 WAN in).
constexpr int kTrafficCell[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};

void TrafficLines(TextPage &Pg, const char *Prefix, const ORV_BASIC_TRAFFIC *A, const ORV_BASIC_TRAFFIC *B)
{
    static const char *const kBytes[4] = {"LanInBytes", "LanOutBytes", "WanInBytes", "WanOutBytes"};
    static const char *const kPackets[4] = {"LanInPackets", "LanOutPackets", "WanInPackets", "WanOutPackets"};
    char label[40];
    for (int i = 0; i < 4; i++) {
        const int d = kTrafficCell[i][0], k = kTrafficCell[i][1];
        snprintf(label, sizeof(label), "%s%s", Prefix, kBytes[i]);
        Pg.U64(label, A->TotalBytes[d][k] + (B ? B->TotalBytes[d][k] : 0));
    }
    for (int i = 0; i < 4; i++) {
        const int d = kTrafficCell[i][0], k = kTrafficCell[i][1];
        snprintf(label, sizeof(label), "%s%s", Prefix, kPackets[i]);
        Pg.U64(label, A->TotalPackets[d][k] + (B ? B->TotalPackets[d][k] : 0));
    }
}

int StatsText(ORV_OPAQUE_ENGINE *Oe, char *Buf, uint32_t Size)
{
    TextPage pg{Buf, Buf, Buf + Size};
    Buf[0] = '\0';
    const uint8_t level = Oe->DisplayLevel;
    if (level == 255) {
        pg.Put("UNSUPPORTED.\n");
        return pg.Len();
    }
    if (level < 5 || !Oe->Engine)
        return 0;
    ORV_ENGINE_STATISTICS st;
    ORV_EngineGetEngineStatistics(Oe->Engine, &st);
    const ORV_GEN_STATISTICS &v4 = st.V4, &v6 = st.V6;
    pg.U32("NumOfFlows", v4.NumOfFlows + v6.NumOfFlows);
    pg.U32("NumOfTcpFlows", v4.NumOfTcpFlows + v6.NumOfTcpFlows);
    pg.U32("NumOfAccFlows", v4.NumOfAccFlows + v6.NumOfAccFlows);
    pg.U32("NumOfActFlows", v4.NumOfActFlows + v6.NumOfActFlows);
    pg.U32("V4.NumOfFlows", v4.NumOfFlows);
    pg.U32("V4.NumOfTcpFlows", v4.NumOfTcpFlows);
    pg.U32("V4.NumOfAccFlows", v4.NumOfAccFlows);
    pg.U32("V4.NumOfActFlows", v4.NumOfActFlows);
    pg.U32("V6NumOfFlows", v6.NumOfFlows);
    pg.U32("V6NumOfTcpFlows", v6.NumOfTcpFlows);
    pg.U32("V6NumOfAccFlows", v6.NumOfAccFlows);
    pg.U32("V6NumOfActFlows", v6.NumOfActFlows);
    TrafficLines(pg, "", &v4.Traffic, &v6.Traffic);
    TrafficLines(pg, "V4.", &v4.Traffic, nullptr);
    TrafficLines(pg, "V6", &v6.Traffic, nullptr);
    if (level >= 6) {
        pg.U32Nz("V4.ReasDiscards", v4.ReasDiscards);
        pg.S64Nz("AcquirePackets", st.AcquirePackets);
        pg.S64Nz("ReleasePackets", st.ReleasePackets);
        pg.S64Nz("TcpPacketLimitFails", st.TcpPacketLimitFails);
        pg.S64Nz("AcquirePacketFails", st.AcquirePacketFails);
        pg.S64Nz("AcquireOpaquePacketFails", st.AcquireOpaquePacketFails);
        pg.S64Nz("CloneOpaquePacketFails", st.CloneOpaquePacketFails);
        pg.S64Nz("CreateFlowFails", st.CreateFlowFails);
        pg.S64Nz("CreateTcpFlowFails", st.CreateTcpFlowFails);
        pg.S64Nz("CreateCompLinkFails", st.CreateCompLinkFails);
        pg.S64Nz("BadComps", st.BadComps);
        pg.U32Nz("WanIfCongests", st.WanIfCongests);
        pg.U32Nz("AvailPackets", st.AvailPackets);
        pg.U32Nz("AvailPacketBases", st.AvailPacketBases);
        pg.U32Nz("AcquirePacketBaseFails", st.AcquirePacketBaseFails);
        const ORV_TCP_TRAFFIC &t = st.Tcp;
        pg.U32Nz("Tcp.IntfLanOutDiscards", t.IntfLanOutDiscards);
        pg.U32Nz("Tcp.IntfWanOutDiscards", t.IntfWanOutDiscards);
        pg.U32Nz("Tcp.ClsfRecvDiscards", t.ClsfRecvDiscards);
        pg.U32Nz("Tcp.ClsfSendDiscards", t.ClsfSendDiscards);
        pg.U32Nz("Tcp.PacketPoolLowDiscards", t.PacketPoolLowDiscards);
        pg.U32Nz("Tcp.BadPacketDiscards", t.BadPacketDiscards);
        pg.U32Nz("Tcp.PacketBasePoolLowDiscads", t.PacketBasePoolLowDiscards);
        pg.U32Nz("Tcp.FlowNullDiscards", t.FlowNullDiscards);
        pg.U32Nz("Tcp.FlowDropDiscards", t.FlowDropDiscards);
        pg.U32Nz("Tcp.FlowDestroyDiscards", t.FlowDestroyDiscards);
        pg.U32Nz("Tcp.FlowDestroyAckDiscards", t.FlowDestroyAckDiscards);
        pg.U32Nz("Tcp.SchdQueueFullDiscards", t.SchdQueueFullDiscards);
        pg.U32Nz("Tcp.SchdAckQueueFullDiscards", t.SchdAckQueueFullDiscards);
        pg.U32Nz("Tcp.SchdAckMergeDiscards", t.SchdAckMergeDiscards);
        pg.U32Nz("Tcp.SchdAckCreates", t.SchdAckCreates);
        pg.U32Nz("Tcp.AccClsfNoSends", t.AccClsfNoSends);
        pg.U32Nz("Tcp.AccClsfSendDiscards", t.AccClsfSendDiscards);
        pg.U32Nz("Tcp.AccPacketPoolLowDiscards", t.AccPacketPoolLowDiscards);
        struct UdpBlock {
            const char *Prefix;
            const char *PoolLowLabel; // the labels keep their historical spelling
            const ORV_UDP_TRAFFIC *U;
        } blocks[] = {{"Udp.", "Udp.PacketBasePoolLowDiscads", &st.Udp},
                      {"Misc.", "Misc.PacketBasePoolLowDscads", &st.Misc.Udp}};
        for (const UdpBlock &b : blocks) {
            char label[48];
            auto line = [&](const char *Name, uint32_t V) {
                snprintf(label, sizeof(label), "%s%s", b.Prefix, Name);
                pg.U32Nz(label, V);
            };
            line("IntfLanOutDiscards", b.U->IntfLanOutDiscards);
            line("IntfWanOutDiscards", b.U->IntfWanOutDiscards);
            line("ClsfRecvDiscards", b.U->ClsfRecvDiscards);
            line("ClsfSendDiscards", b.U->ClsfSendDiscards);
            line("PacketPoolLowDiscards", b.U->PacketPoolLowDiscards);
            pg.U32Nz(b.PoolLowLabel, b.U->PacketBasePoolLowDiscards);
            line("FlowNullDiscards", b.U->FlowNullDiscards);
            line("FlowDropDiscards", b.U->FlowDropDiscards);
            line("FlowDestroyDiscards", b.U->FlowDestroyDiscards);
            line("SchdQueueFullDiscards", b.U->SchdQueueFullDiscards);
        }
        pg.U32Nz("Rtt", st.Rtt);
        const ORV_LTT_TRAFFIC &l = st.Ltt;
        pg.U32Nz("Ltt.NumOfV1Tunnels", l.NumOfV1Tunnels);
        pg.U32Nz("Ltt.NumOfV2Tunnels", l.NumOfV2Tunnels);
        pg.U32Nz("Ltt.TunnelLimitFails", l.TunnelLimitFails);
        pg.U32Nz("Ltt.TunnelNatSipFails", l.TunnelNatSipFails);
        pg.U64Nz("Ltt.TunnelT.InBytes", l.TunnelT.InBytes);
        pg.U64Nz("Ltt.TunnelT.InPackets", l.TunnelT.InPackets);
        pg.U64Nz("Ltt.TunnelT.OutBytes", l.TunnelT.OutBytes);
        pg.U64Nz("Ltt.TunnelT.OutPackets", l.TunnelT.OutPackets);
        pg.U64Nz("Ltt.TunnelU.InBytes", l.TunnelU.InBytes);
        pg.U64Nz("Ltt.TunnelU.InPackets", l.TunnelU.InPackets);
        pg.U64Nz("Ltt.TunnelU.OutBytes", l.TunnelU.OutBytes);
        pg.U64Nz("Ltt.TunnelU.OutPackets", l.TunnelU.OutPackets);
        pg.U64Nz("Ltt.TunnelNoRouteDiscards", l.TunnelNoRouteDiscards);
        pg.U64Nz("Ltt.TunnelMtuDiscards", l.TunnelMtuDiscards);
        pg.U64Nz("Ltt.TunnelFullDiscards", l.TunnelFullDiscards);
        pg.U64Nz("Ltt.TunnelResDiscards", l.TunnelResDiscards);
        pg.U64Nz("Ltt.TunnelNatDiscards", l.TunnelNatDiscards);
        pg.U64Nz("Ltt.NoTunnelDiscards", l.NoTunnelDiscards);
        pg.U64Nz("Ltt.TunnelInnerResets", l.TunnelInnerResets);
        pg.U64Nz("Ltt.TunnelInnerWaits", l.TunnelInnerWaits);
        pg.U64Nz("Ltt.TunnelInnerResumes", l.TunnelInnerResumes);
    }
    if (level >= 7) {
        pg.S64Nz("BaseRxBufDrop", Oe->Counter[ORV_BASE_CNT_RX_OUT_OF_BUF_DROP]);
        pg.S64Nz("BaseInvalidTransitDrop", Oe->Counter[ORV_BASE_CNT_RX_INVALID_TRANSIT_DROP]);
        pg.S64Nz("BaseIpCheckDrop", Oe->Counter[ORV_BASE_CNT_RX_IP_CHECK_DROP]);
        pg.S64Nz("BaseAllocOpktFail", Oe->Counter[ORV_BASE_CNT_ALLOC_OPKT_FAIL]);
        pg.S64Nz("BaseCloneOpktFail", Oe->Counter[ORV_BASE_CNT_CLONE_OPKT_FAIL]);
        pg.S64Nz("BaseTcpOnlyBypass", Oe->Counter[ORV_BASE_CNT_TCP_ONLY_BYPASS]);
        pg.S64Nz("BaseInvalidIntfBypass", Oe->Counter[ORV_BASE_CNT_INVALID_INTF_BYPASS]);
    }
    return pg.Len();
}

int SettingsText(ORV_OPAQUE_ENGINE *Oe, char *Buf, uint32_t Size)
{
    TextPage pg{Buf, Buf, Buf + Size};
    Buf[0] = '\0';
    const ORV_ENGINE_CONFIG &c = ORV_ECfg;
    pg.Put("engine: %u %u %u\n", Oe->Param.MaxNumOfFlows, Oe->Param.MaxNumOfAccFlows, Oe->Param.MaxNumOfCompFlows);
    pg.Put("displayLevel: %u\n", Oe->DisplayLevel);
    pg.Put("udpBurst: %d\n", static_cast<int32_t>(uint32_t(c.ClsfHostFairUdpBurst)));
    pg.Put("lanSegment:");
    for (int i = 0; i < 32 && Oe->LanSegment[i] != 0; i++)
        pg.Put(" %X/%u", Oe->LanSegment[i], Oe->LanSegmentLen[i]);
    if (Oe->LanSegmentAcc)
        pg.Put(" 1");
    pg.Put("\n");
    pg.Put("pcapFilterConnId: %u\n", Oe->PcapFilterConnId);
    pg.Put("pcapFilterInnerIp: %u\n", Oe->IsPcapFilterInnerIp ? 1u : 0u);
    pg.Put("pcapFilterIp:");
    for (int i = 0; i < 8 && Oe->PcapFilterIP[i] != 0; i++) {
        if (Oe->PcapFilterIPMask[i] != 0)
            pg.Put(" %08x/%u", Oe->PcapFilterIP[i], Oe->PcapFilterIPMask[i]);
        else
            pg.Put(" %08x", Oe->PcapFilterIP[i]);
    }
    pg.Put("\n");
    pg.Put("pcapFilterProto: %u\n", Oe->PcapFilterProto);
    pg.Put("pcapFilterSplit(1~16): %u\n", Oe->PcapFilterSplit);
    pg.Put("pcapFileSize: %u\n", Oe->PcapFileSize);
    pg.Put("pcapPktLen: %u\n", Oe->PcapPacketSize);
    pg.Put("pcapFileNum: %u\n", Oe->PcapFileTotalNum);
    char dir[512] = "";
    if (QN_BaseIoPcapDirGet(Oe->EngineId, dir, sizeof(dir)) != 0)
        dir[0] = '\0';
    pg.Put("pcapDir(RO): %s\n", dir);
    pg.Put("reservePage: %u\n", Oe->PageReserve);
    pg.Put("initialCwndLan: %u\n", uint32_t(c.InitialCwndLan));
    pg.Put("initialCwndWan: %u\n", uint32_t(c.InitialCwndWan));
    pg.Put("maxCwndLan: %u\n", uint32_t(c.MaxCwndLan));
    pg.Put("maxCwndWan: %u\n", uint32_t(c.MaxCwndWan));
    pg.Put("maxAdvWinLan: %u\n", uint32_t(c.LanMaxBuff));
    pg.Put("maxAdvWinWan: %u\n", uint32_t(c.MaxAdvWinWan));
    pg.Put("halfCwndMinSRtt: %u\n", static_cast<uint32_t>(int32_t(c.HalfCwndMinSRtt)));
    pg.Put("halfCwndLossRateShift: %u\n", uint32_t(c.HalfCwndLossRateShift));
    pg.Put("halfCwndLowLimit: %u\n", uint32_t(c.HalfCwndLowLimit));
    pg.Put("srttThresh: %u\n", uint32_t(c.SRttThresh));
    pg.Put("maxTxMinSsThresh: %u\n", uint32_t(c.MaxTxMinSsThresh));
    pg.Put("maxTxMinAdvWinWan: %u\n", uint32_t(c.MaxTxMinAdvWinWan));
    pg.Put("maxTxEffectiveMS: %u\n", uint32_t(c.MaxTxEffectiveMS));
    pg.Put("minSsThresh: %u %u\n", uint32_t(c.MinSsThreshLow), uint32_t(c.MinSsThreshHigh));
    pg.Put("flowShortTimeout: %u\n", uint32_t(c.FlowShortTimeoutCnt) * 200u);
    pg.Put("maxAccFlowTxKbps: %u\n", uint32_t(c.MaxAccFlowTxBpms) * 8u);
    pg.Put("MaxReasL4Size: %u\n", uint32_t(c.MaxReasL4Size));
    pg.Put("retranDupAckCnt: %u\n", uint32_t(c.RetranNumDupAckWan));
    pg.Put("retranWaitListMS: %u\n", uint32_t(c.RetranWaitListMS));
    pg.Put("reseqPacketCnt: %u\n", uint32_t(c.ReseqPacketCnt));
    pg.Put("rtoScale: %u\n", uint32_t(c.RtoScale));
    pg.Put("rtoLimit: %u %u\n", uint32_t(c.MaxRtoBackOffCnt), uint32_t(c.MaxRtoMS));
    pg.Put("rtoMin: %u\n", uint32_t(c.MinRtoWan));
    pg.Put("ipFilter: %X/%u\n", Oe->IpFilter[0], Oe->IpFilter[1]);
    pg.Put("l2wQLimit: %u %u\n", uint32_t(c.L2WLinkLimitMin), uint32_t(c.L2WLinkLimitMax));
    pg.Put("w2lQLimit: %u %u\n", uint32_t(c.W2LLinkLimitMin), uint32_t(c.W2LLinkLimitMax));
    pg.Put("l2wQLimitBL: %u %u\n", uint32_t(c.L2WLinkLimitMinBL), uint32_t(c.L2WLinkLimitMaxBL));
    pg.Put("w2lQLimitBL: %u %u\n", uint32_t(c.W2LLinkLimitMinBL), uint32_t(c.W2LLinkLimitMaxBL));
    pg.Put("tcpFlags: 0x%x\n", uint32_t(c.TcpFlags));
    pg.Put("bypassOverFlows: %u\n", FlagSet(Oe, ORV_ENGINE_FLAG_BYPASS_OVFL) ? 1u : 0u);
    pg.Put("smBurstMS: %u\n", uint32_t(c.SmBurstMS));
    pg.Put("smBurstMin: %u\n", uint32_t(c.SmBurstMin));
    pg.Put("smBurstTolerance: %u\n", uint32_t(c.SmBurstTolerance));
    pg.Put("smMinKbps: %u\n", uint32_t(c.SmMinBpms) * 8u);
    pg.Put("dbcMinInFlight: %u\n", uint32_t(c.DbcMinInFlight));
    pg.Put("dbcRttThreshMS: %u %u\n", uint32_t(c.DbcRttThreshLowMS), uint32_t(c.DbcRttThreshMS));
    pg.Put("MaxQuickAcks: %u\n", uint32_t(c.MaxQuickAcks));
    pg.Put("RecoveryQuickAcks: %u\n", uint32_t(c.RecoveryQuickAcks));
    pg.Put("DelayedAckMS: %u\n", uint32_t(c.DelayedAckMS));
    pg.Put("DelayedAckWinDivShift: %u\n", uint32_t(c.DelayedAckWinDivShift));
    pg.Put("DelayedAckIdleMS: %u\n", uint32_t(c.DelayedAckIdleMS));
    pg.Put("LttDelayedAckMS: %u\n", uint32_t(c.LttDelayedAckMS));
    pg.Put("lttPort: %u\n", uint32_t(c.LttPort));
    if (Oe->Engine) {
        uint16_t ports[8];
        ORV_EngineLttGetListenPorts(Oe->Engine, ports, 8);
        pg.Put("lttListenPort:");
        for (int i = 0; i < 8 && ports[i] != 0; i++)
            pg.Put(" %u", ports[i]);
        pg.Put("\n");
    }
    pg.Put("lttSipPort: %u\n", uint32_t(c.LttSipPort));
    pg.Put("lttSynRetryMS: %u\n", uint32_t(c.LttSynRetryMS));
    pg.Put("lttSynRetries: %u\n", uint32_t(c.LttMaxSynRetries));
    pg.Put("lttSynPending: %u\n", uint32_t(c.LttMaxSynPending));
    pg.Put("lttFailWaitSec: %u\n", uint32_t(c.LttMaxFailWaitSec));
    pg.Put("lttMaxFailRetries: %u\n", uint32_t(c.LttMaxFailRetries));
    pg.Put("lttL2WTQLimit: %u %u\n", uint32_t(c.LttL2WTLinkLimitMin), uint32_t(c.LttL2WTLinkLimitMax));
    pg.Put("lttL2WUQLimit: %u %u\n", uint32_t(c.LttL2WULinkLimitMin), uint32_t(c.LttL2WULinkLimitMax));
    pg.Put("lttW2LTQLimit: %u %u\n", uint32_t(c.LttW2LTLinkLimitMin), uint32_t(c.LttW2LTLinkLimitMax));
    pg.Put("lttW2LUQLimit: %u %u\n", uint32_t(c.LttW2LULinkLimitMin), uint32_t(c.LttW2LULinkLimitMax));
    pg.Put("lttRtoMin: %u\n", uint32_t(c.LttMinRtoWan));
    pg.Put("lttIdleSec: %u\n", uint32_t(c.LttIdleTimeoutCnt) / 5u);
    pg.Put("MaxNumOfLTTv2Tunnels(RO): %u\n", Oe->Param.MaxNumOfLTTv2Tunnels);
    pg.Put("tcpOnly: %u\n", Oe->IsTcpOnly ? 1u : 0u);
    pg.Put("pmtuBhRetrans: %u\n", uint32_t(c.PmtuMaxBHRetranCnt));
    pg.Put("PmtuRegrowMS: %u\n", uint32_t(c.PmtuRegrowMS));
    pg.Put("LttPmtuRegrowMS: %u\n", uint32_t(c.LttPmtuRegrowMS));
    pg.Put("LttNotifyPmtuIgnMS: %u\n", uint32_t(c.LttNotifyPmtuIgnMS));
    pg.Put("LttNotifyPmtuIgnCnt: %u\n", uint32_t(c.LttNotifyPmtuIgnCnt));
    pg.Put("ultraBoostWin: %u\n", uint32_t(c.UltraBoostWin));
    pg.Put("SchdMinDeltaUS: %d\n", int32_t(c.SchdMinDeltaUS));
    return pg.Len();
}

int32_t ReadHandler(ORV_OPAQUE_ENGINE *Oe, ORV_IO_EVENT *Ev, BOOL *)
{
    return ORV_BaseCfgRead(Oe, Ev->ProcData.Data, 0, Ev->ProcData.Buf, Ev->ProcData.Len);
}

int32_t WriteHandler(ORV_OPAQUE_ENGINE *Oe, ORV_IO_EVENT *Ev, BOOL *)
{
    return ORV_BaseCfgWrite(Oe, Ev->ProcData.Data, Ev->ProcData.Buf, Ev->ProcData.Len);
}

} // namespace

void ORV_BaseCfgTextInit(void)
{
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_PROC_GET, ReadHandler);
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_PROC_SET, WriteHandler);
}

int ORV_BaseCfgRead(ORV_OPAQUE_ENGINE *Oe, uint32_t Command, uint32_t, char *Page, uint32_t Size)
{
    if (!Oe || !Page || Size == 0)
        return kBadCommand;
    uint32_t v = 0;
    switch (Command) {
    case 3:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_FLOW_CTRL);
        break;
    case 4:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_DATA_COMP);
        break;
    case 5:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_ACC_SUBNET);
        break;
    case 6:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_SHAPER);
        break;
    case 8: {
        char *end = Page + Size;
        // The engine, its classifier and its base code are all built from this tree: each names
        // the build's revision (empty for a build without one).
        const char *rev = QN_BuildRevision();
        char *at = ORV_SEPrintf(Page, end, "%s\n", "3.12.8.0");
        at = ORV_SEPrintf(at, end, "engine  : %s\n", rev);
        at = ORV_SEPrintf(at, end, "clsf    : %s\n", rev);
        at = ORV_SEPrintf(at, end, "basecode: %s\n", rev);
        return static_cast<int>(at - Page);
    }
    case 9:
        v = ORV_ECfg.ClsfHostFairMaxTcpAccSess;
        break;
    case 10:
        v = Oe->EnablePcap;
        break;
    case 11:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_HOST_FAIR);
        break;
    case 14:
        v = ORV_ECfg.ClsfHostFairMaxUdpSess;
        break;
    case 16:
        v = ORV_ECfg.ClsfHostFairMaxTcpActiveSess;
        break;
    case 17:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_TRACK_LOSS);
        break;
    case 18:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_MAX_TX);
        break;
    case 19:
        v = FlagSet(Oe, ORV_ENGINE_FLAG_CONSERV);
        break;
    case 20:
        v = 0;
        break;
    case 21:
        v = Oe->Engine ? ORV_EngineStatistics(Oe->Engine)->Rtt : 0;
        break;
    case 7:
        return StatsText(Oe, Page, Size);
    case 15:
        return SettingsText(Oe, Page, Size);
    default:
        return kBadCommand;
    }
    return static_cast<int>(ORV_SNPrintf(Page, Size, "%u\n", v));
}

int ORV_BaseCfgWrite(ORV_OPAQUE_ENGINE *Oe, uint32_t Command, const char *Text, uint32_t Length)
{
    if (!Oe || !Text)
        return -EINVAL;
    // The text as a terminated string of at most Length characters.
    char buf[512];
    const uint32_t n = Length < sizeof(buf) - 1 ? Length : sizeof(buf) - 1;
    memcpy(buf, Text, n);
    buf[n] = 0;
    int r;
    switch (Command) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 14:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20: {
        uint32_t v = 0;
        ORV_SafeStrGetU32(buf, 0, &v); // no digits read as 0
        r = Single(Oe, static_cast<uint8_t>(Command), v);
        break;
    }
    case 15:
        r = WriteNamed(Oe, buf);
        break;
    default:
        return kBadCommand;
    }
    return r < 0 ? r : static_cast<int>(Length);
}
