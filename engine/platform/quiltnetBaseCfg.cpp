#include "engine/platform/quiltnetBaseCfg.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "engine/lib/safestr/orvexSafeStr.h"
#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetDpConfEngine.h"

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
        if (row.Values == 0) // the lists kept by the LAN-segment settings
            return -EINVAL;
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
        char *at = ORV_SEPrintf(Page, end, "%s\n", "3.12.8.0");
        at = ORV_SEPrintf(at, end, "engine  : %s\n", "BR_QN_CLSF[bb0b50a]");
        at = ORV_SEPrintf(at, end, "clsf    : %s\n", "BR_QN_CLSF[5274f74]");
        at = ORV_SEPrintf(at, end, "basecode: %s\n", "FEA_v6.1.0_69906_support_gtp[e3c28f23]");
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
    default: // 7 (statistics) and 15 (settings) come with the capture settings they print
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
