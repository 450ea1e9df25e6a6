#include "engine/platform/quiltnetDpConfEngine.h"

#include <errno.h>
#include <string.h>

#include "engine/platform/orvio.h"
#include "engine/platform/quiltnetBaseIo.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineTcpTunnelMgr.h"

namespace {

// The record a synchronous event carries behind it, and (band limits) the engine's shaper as the
// engine thread left it.
struct SetEvent {
    ORV_IO_EVENT Event;
    union {
        QN_CONF_ENGINE_SINGLE Single;
        QN_CONF_ENGINE_MULTI_VALUE Multi;
        QN_CONF_ENGINE_BANDLIMIT BandLimit;
        QN_CONF_ENGINE_PCAP_IP_FILTER PcapIpFilter;
        QN_CONF_ENGINE_SHAPER Shaper;
        struct {
            uint32_t FlowType;
            ORV_FLOW_ENUM *Enum;
            ORV_FLOW_STATS_TCP_ACC *Stats;
            void *Internal;
            uint32_t Count;
            uint32_t Written;
        } FlowEnum;
        struct {
            uint32_t TunnelId;
            const ORV_FLOW_KEY *Key; // asked by the flow the tunnel carries
            ORV_TCP_FLOW_STATS *Stats;
            ORV_TCP_FLOW_STATS_INTERNAL *Internal;
        } TunnelStats;
    };
    ORV_SHAPER Copy;
};

// Posts the event and waits; -2 when the engine id is not registered, -ESHUTDOWN when the engine
// stopped before it ran the event, else the handler's result. These posters hold no reference on
// the engine: the registry keeps it until they have been answered.
int PostWait(uint8_t EngineId, SetEvent *Ev, uint8_t SubType)
{
    Ev->Event.Type = ORV_IO_EVENT_ENGINE_SET;
    Ev->Event.SubType = SubType & 0x7f;
    Ev->Event.EngineConf.Conf = Ev;
    Ev->Event.Result.store(-EINVAL);
    const int ret = QN_BaseAddEventsWaitById(EngineId, &Ev->Event);
    if (ret != 0)
        return ret;
    return Ev->Event.Result.load();
}

SetEvent *NewEvent()
{
    return static_cast<SetEvent *>(ORV_BaseMemAllocZero(sizeof(SetEvent)));
}

// Bytes per millisecond from kbit/s; values below 8 are taken as 1024 kbit/s.
uint32_t KbpsToBpms(uint32_t Kbps)
{
    return (Kbps < 8 ? 1024u : Kbps) / 8;
}

void ToPriorityBw(const QN_CONF_ENGINE_BANDLIMIT *Conf, ORV_PRIORITY_BW *Out, uint32_t *Count)
{
    const uint32_t n = Conf->Num <= 8 ? Conf->Num : 8;
    for (uint32_t i = 0; i < n; i++) {
        Out[i].Priority = Conf->BandLimit[i].Priority;
        Out[i].InBpms = Conf->BandLimit[i].Inkbps / 8;
        Out[i].OutBpms = Conf->BandLimit[i].Outkbps / 8;
    }
    *Count = n;
}

int32_t Handle(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event, BOOL *)
{
    auto *ev = static_cast<SetEvent *>(Event->EngineConf.Conf);
    if (!ev || !OpaqueEngine->Engine)
        return -EINVAL;
    switch (Event->SubType) {
    case QN_CONF_ENGINE_TYPE_NONE:
        return QN_DpConfEngineFunc(OpaqueEngine, &ev->Single);
    case QN_CONF_ENGINE_TYPE_MULTI:
        return QN_DpConfEngineMultiFunc(OpaqueEngine, &ev->Multi);
    case QN_CONF_ENGINE_TYPE_BANDLIMIT:
    case QN_CONF_ENGINE_TYPE_BANDLIMIT_AND_COPY: {
        const int r = QN_DpConfEngineBandLimitFunc(OpaqueEngine, &ev->BandLimit);
        // The caller keeps this engine's own shaper, filled here where it is consistent.
        ORV_SCHEDULER *s = ORV_ESchdGetScheduler(OpaqueEngine->Engine, ev->BandLimit.ShaperId);
        if (r >= 0 && s)
            ev->Copy = s->Shaper;
        return r;
    }
    case QN_CONF_ENGINE_TYPE_BANDWIDTH_GURANTEES:
        return QN_DpConfEngineBandwidthGuaranteesFunc(OpaqueEngine, &ev->BandLimit);
    case QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER:
        return QN_DpConfEnginePcapIpFilterFunc(OpaqueEngine, &ev->PcapIpFilter);
    case QN_CONF_ENGINE_TYPE_CREATE_SHAPER:
        return QN_DpConfEngineCreateShaper(OpaqueEngine, &ev->Shaper);
    case QN_CONF_ENGINE_TYPE_DESTROY_SHAPER:
        QN_DpConfEngineDestroyShaper(OpaqueEngine, &ev->Shaper);
        return 0;
    case QN_CONF_ENGINE_TYPE_CREATE_FLOW_ENUM:
        ev->FlowEnum.Enum = ORV_EngineCreateFlowEnum(OpaqueEngine->Engine, ev->FlowEnum.FlowType);
        return ev->FlowEnum.Enum ? 0 : -ENOMEM;
    case QN_CONF_ENGINE_TYPE_DESTROY_FLOW_ENUM:
        ORV_EngineDestroyFlowEnum(OpaqueEngine->Engine, ev->FlowEnum.Enum);
        return 0;
    default:
        return -EINVAL;
    }
}

// ENGINE_GET events: the flow enumeration's next batch, and one tunnel's statistics by its id or
// by its flow (read on the engine thread, where the tunnel's flow changes).
constexpr uint8_t kGetFlowEnum = 0;
constexpr uint8_t kGetTunnelStats = 2;
constexpr uint8_t kGetTunnelStatsByFlow = 3;

int32_t HandleGet(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_IO_EVENT *Event, BOOL *)
{
    auto *ev = static_cast<SetEvent *>(Event->EngineConf.Conf);
    if (!ev || !OpaqueEngine->Engine)
        return -EINVAL;
    if (Event->SubType == kGetTunnelStats || Event->SubType == kGetTunnelStatsByFlow) {
        ORV_TCP_FLOW_STATS_INTERNAL scratch;
        ORV_TCP_FLOW_STATS_INTERNAL *in = ev->TunnelStats.Internal != nullptr ? ev->TunnelStats.Internal : &scratch;
        if (Event->SubType == kGetTunnelStatsByFlow)
            return static_cast<int32_t>(ORV_EngineLttGetTunnelStatsByFlow(OpaqueEngine->Engine, ev->TunnelStats.Key,
                                                                          ev->TunnelStats.Stats, in));
        return static_cast<int32_t>(
            ORV_EngineLttGetTunnelStats(OpaqueEngine->Engine, ev->TunnelStats.TunnelId, ev->TunnelStats.Stats, in));
    }
    if (Event->SubType != kGetFlowEnum)
        return -1;
    ev->FlowEnum.Written = ORV_EngineEnumTcpAccFlows(OpaqueEngine->Engine, ev->FlowEnum.Enum, ev->FlowEnum.Stats,
                                                     ev->FlowEnum.Internal, ev->FlowEnum.Count);
    return 0;
}

// Posts to one opaque engine and waits; the handler's answer, or the posting's refusal.
int PostWaitEngine(ORV_OPAQUE_ENGINE *Oe, SetEvent *Ev, uint8_t Type, uint8_t SubType)
{
    Ev->Event.Type = Type;
    Ev->Event.SubType = SubType & 0x7f;
    Ev->Event.EngineConf.Conf = Ev;
    Ev->Event.Result.store(-EINVAL);
    const int ret = QN_BaseAddEventsWait(Oe, &Ev->Event);
    return ret != 0 ? ret : Ev->Event.Result.load();
}

int NonPositive(int R)
{
    return R > 0 ? 0 : R;
}

} // namespace

void QN_DpConfEngineInit(void)
{
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_ENGINE_SET, Handle);
    ORV_BaseIoSetEventHandler(ORV_IO_EVENT_ENGINE_GET, HandleGet);
}

int QN_DpConfEngineCreateShaper(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_SHAPER *Conf)
{
    return ORV_StatusIsFailure(ORV_ShaperCreate(OpaqueEngine->Engine, Conf->ShaperId, Conf->AgentTokenTS,
                                                Conf->InExtraBucketState, Conf->OutExtraBucketState))
               ? -EINVAL
               : 0;
}

void QN_DpConfEngineDestroyShaper(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_SHAPER *Conf)
{
    ORV_ShaperDestroy(OpaqueEngine->Engine, Conf->ShaperId);
}

ORV_FLOW_ENUM *QN_BaseEngineCreateFlowEnum(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t FlowType)
{
    if (!OpaqueEngine)
        return nullptr;
    SetEvent ev{};
    ev.FlowEnum.FlowType = FlowType;
    if (PostWaitEngine(OpaqueEngine, &ev, ORV_IO_EVENT_ENGINE_SET, QN_CONF_ENGINE_TYPE_CREATE_FLOW_ENUM) != 0)
        return nullptr;
    return ev.FlowEnum.Enum;
}

void QN_BaseEngineDestroyFlowEnum(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_FLOW_ENUM *Enum)
{
    if (!OpaqueEngine || !Enum)
        return;
    SetEvent ev{};
    ev.FlowEnum.Enum = Enum;
    PostWaitEngine(OpaqueEngine, &ev, ORV_IO_EVENT_ENGINE_SET, QN_CONF_ENGINE_TYPE_DESTROY_FLOW_ENUM);
}

uint32_t QN_BaseEngineEnumTcpAccFlows(ORV_OPAQUE_ENGINE *OpaqueEngine, ORV_FLOW_ENUM *Enum,
                                      ORV_FLOW_STATS_TCP_ACC *Stats, void *Internal, uint32_t Count)
{
    if (!OpaqueEngine || !Enum || !Stats)
        return 0;
    SetEvent ev{};
    ev.FlowEnum.Enum = Enum;
    ev.FlowEnum.Stats = Stats;
    ev.FlowEnum.Internal = Internal;
    ev.FlowEnum.Count = Count;
    if (PostWaitEngine(OpaqueEngine, &ev, ORV_IO_EVENT_ENGINE_GET, kGetFlowEnum) != 0)
        return 0;
    return ev.FlowEnum.Written < Count ? ev.FlowEnum.Written : Count;
}

int QN_BaseEngineLttGetTunnelStats(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t TunnelId, void *Stats, void *StatsInternal)
{
    if (!OpaqueEngine || !Stats)
        return -EFAULT;
    SetEvent ev{};
    ev.TunnelStats.TunnelId = TunnelId;
    ev.TunnelStats.Stats = static_cast<ORV_TCP_FLOW_STATS *>(Stats);
    ev.TunnelStats.Internal = static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(StatsInternal);
    ev.Event.Type = ORV_IO_EVENT_ENGINE_GET;
    ev.Event.SubType = kGetTunnelStats;
    ev.Event.EngineConf.Conf = &ev;
    ev.Event.Result.store(0);
    const int posted = QN_BaseAddEventsWait(OpaqueEngine, &ev.Event);
    if (posted != 0)
        return posted;
    // The engine's failure status is a negative word: the caller gets it with its sign inverted.
    const int32_t st = ev.Event.Result.load();
    return st < 0 ? -st : 0;
}

int QN_BaseEngineLttGetTunnelStatsByFlow(ORV_OPAQUE_ENGINE *OpaqueEngine, const void *Key, void *Stats,
                                         void *StatsInternal)
{
    if (!OpaqueEngine || !Key || !Stats)
        return -ENOENT;
    SetEvent ev{};
    ev.TunnelStats.Key = static_cast<const ORV_FLOW_KEY *>(Key);
    ev.TunnelStats.Stats = static_cast<ORV_TCP_FLOW_STATS *>(Stats);
    ev.TunnelStats.Internal = static_cast<ORV_TCP_FLOW_STATS_INTERNAL *>(StatsInternal);
    ev.Event.Type = ORV_IO_EVENT_ENGINE_GET;
    ev.Event.SubType = kGetTunnelStatsByFlow;
    ev.Event.EngineConf.Conf = &ev;
    ev.Event.Result.store(-EINVAL);
    const int posted = QN_BaseAddEventsWait(OpaqueEngine, &ev.Event);
    if (posted != 0)
        return posted;
    return ev.Event.Result.load() == 0 ? 0 : -ENOENT;
}

ORV_ENGINE *QN_BaseOrvEngineGet(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    return OpaqueEngine ? OpaqueEngine->Engine : nullptr;
}

uint8_t QN_BaseEngineIdGet(ORV_OPAQUE_ENGINE *OpaqueEngine)
{
    return OpaqueEngine ? OpaqueEngine->EngineId : 255;
}

void QN_BaseOpaqueEngineEventTimeSet(ORV_OPAQUE_ENGINE *OpaqueEngine, uint32_t EventTimeout)
{
    const uint32_t t = static_cast<uint32_t>(ORV_BaseGetMilliSecondTicks()) + EventTimeout;
    if (OpaqueEngine->EventTime != t)
        OpaqueEngine->EventTime = t;
}

int QN_DpConfEngineFunc(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_SINGLE *Conf)
{
    ORV_ENGINE *e = OpaqueEngine->Engine;
    const uint32_t v = Conf->Value;
    const bool autoRate = (OpaqueEngine->Flags & ORV_ENGINE_FLAG_SHAPER_AUTO) != 0;
    ORV_STATUS st = ORV_STATUS_OK;
    auto flag = [&](uint32_t Bits) {
        OpaqueEngine->Flags = v ? (OpaqueEngine->Flags | Bits) : (OpaqueEngine->Flags & ~Bits);
    };
    auto u16 = [&](ORV_CFG_VALUE<uint16_t> &F) {
        if (v > 65535)
            return false;
        F = static_cast<uint16_t>(v);
        return true;
    };
    switch (Conf->Type) {
    case QN_ENGINE_DATA_wanKbps:
    case QN_ENGINE_DATA_wanInKbps:
        if (v == 0)
            return -EINVAL;
        if (!autoRate)
            st = ORV_EngineSetWanIfBandwidth(
                e, Conf->ShaperId, Conf->Type == QN_ENGINE_DATA_wanKbps ? ORV_OUTBOUND : ORV_INBOUND, KbpsToBpms(v));
        break;
    case QN_ENGINE_DATA_wanBurstBytes:
    case QN_ENGINE_DATA_wanInBurstBytes:
        if (v == 0)
            return -EINVAL;
        if (!autoRate)
            st = ORV_EngineSetWanIfBurst(e, Conf->ShaperId,
                                         Conf->Type == QN_ENGINE_DATA_wanBurstBytes ? ORV_OUTBOUND : ORV_INBOUND, v);
        break;
    case 3: // tcpAccEnable
        flag(ORV_ENGINE_FLAG_FLOW_CTRL | ORV_ENGINE_FLAG_DOWN_CTRL);
        break;
    case 4: // dataCompEnable
        flag(ORV_ENGINE_FLAG_DATA_COMP);
        break;
    case 5: // subnetAccEnable
        flag(ORV_ENGINE_FLAG_ACC_SUBNET);
        break;
    case 6: // shaperEnable
        flag(ORV_ENGINE_FLAG_SHAPER);
        break;
    case 9:
        ORV_ECfg.ClsfHostFairMaxTcpAccSess = v;
        break;
    case 11: // hostFairEnable
        flag(ORV_ENGINE_FLAG_HOST_FAIR);
        break;
    case 14:
        ORV_ECfg.ClsfHostFairMaxUdpSess = v;
        break;
    case 16:
        ORV_ECfg.ClsfHostFairMaxTcpActiveSess = v;
        break;
    case 17: // trackRandomLoss
        flag(ORV_ENGINE_FLAG_TRACK_LOSS);
        break;
    case 18: // maxTxEnable
        flag(ORV_ENGINE_FLAG_MAX_TX);
        break;
    case 19: // conservMode
        flag(ORV_ENGINE_FLAG_CONSERV);
        break;
    case 20: // engSysEnable
    case 26:
    case 27:
    case 28:
    case 93:
    case 98:
    case 99:
    case 101:
    case 102:
    case 103:
    case 104:
        break;
    case QN_ENGINE_DATA_SchdMaxDelayMS:
        if (v != 0)
            ORV_ECfg.SchdMaxDelayMS = static_cast<int32_t>(v);
        break;
    case 25:
        OpaqueEngine->DisplayLevel = static_cast<uint8_t>(v);
        break;
    case 29:
        ORV_ECfg.ClsfWanAutoInRateReductFactor = static_cast<uint8_t>(v);
        break;
    case 30:
        ORV_ECfg.ClsfWanAutoOutRateReductFactor = static_cast<uint8_t>(v);
        break;
    case 31:
        ORV_ECfg.ClsfWanAutoInRateDiscount = static_cast<uint8_t>(v);
        break;
    case 32:
        ORV_ECfg.ClsfHostFairUdpBurst = v & 0x7fffffffu;
        break;
    case 10: // pcapEnable
        if (v != 0 && !OpaqueEngine->EnablePcap) {
            if (!ORV_BaseIoPcapStart(OpaqueEngine))
                return -ENOENT;
        } else if (v == 0 && OpaqueEngine->EnablePcap) {
            ORV_BaseIoPcapStop(OpaqueEngine);
        }
        break;
    case 36: // pcapFilterProto
        OpaqueEngine->PcapFilterProto = static_cast<uint8_t>(v);
        break;
    case 37: // pcapFilterSplit
        OpaqueEngine->PcapFilterSplit = v > 16 ? 16 : v;
        break;
    case 107: // pcapFilterInnerIp
        OpaqueEngine->IsPcapFilterInnerIp = v != 0;
        break;
    case 110: // pcapFilterConnId
        OpaqueEngine->PcapFilterConnId = v;
        break;
    case 38: // pcapFileSize
        OpaqueEngine->PcapFileSize = v < 65535 ? 65535 : v;
        break;
    case 39: // pcapPktLen (0: whole packets)
        OpaqueEngine->PcapPacketSize = v > 65535 ? 65535 : v;
        break;
    case 40: // pcapFileNum
        if (v < 1 || v > 255)
            return -EINVAL;
        OpaqueEngine->PcapFileTotalNum = v;
        break;
    case 41: // reservePage
        OpaqueEngine->PageReserve = v;
        break;
    case 42:
        ORV_ECfg.InitialCwndLan = v;
        break;
    case 43:
        ORV_ECfg.InitialCwndWan = v;
        break;
    case 44:
        ORV_ECfg.MaxCwndLan = v;
        break;
    case 45:
        ORV_ECfg.MaxCwndWan = v;
        break;
    case 46:
        ORV_ECfg.LanMaxBuff = static_cast<uint16_t>(v);
        break;
    case 47:
        ORV_ECfg.MaxAdvWinWan = v;
        break;
    case 48:
        ORV_ECfg.HalfCwndMinSRtt = static_cast<int32_t>(v);
        break;
    case 49:
        ORV_ECfg.HalfCwndLossRateShift = static_cast<uint8_t>(v);
        break;
    case 50:
        ORV_ECfg.HalfCwndLowLimit = v;
        break;
    case 51:
        ORV_ECfg.SRttThresh = static_cast<uint8_t>(v);
        break;
    case 52:
        ORV_ECfg.MaxTxMinSsThresh = v;
        break;
    case 53:
        ORV_ECfg.MaxTxMinAdvWinWan = v;
        break;
    case 54:
        ORV_ECfg.MaxTxEffectiveMS = v;
        break;
    case 56: // flowShortTimeout, ms into 200 ms ticks
        ORV_ECfg.FlowShortTimeoutCnt = static_cast<uint16_t>(v / 200);
        break;
    case QN_ENGINE_CMD_maxWanBurstBytes:
    case QN_ENGINE_CMD_maxWanInBurstBytes:
        st = ORV_EngineSetWanIfMaxBurst(e, Conf->ShaperId,
                                        Conf->Type == QN_ENGINE_CMD_maxWanBurstBytes ? ORV_OUTBOUND : ORV_INBOUND, v);
        break;
    case 60:
        ORV_ECfg.MaxAccFlowTxBpms = v / 8;
        break;
    case 61:
        ORV_ECfg.MaxReasL4Size = static_cast<uint16_t>(v > 65515 ? 65515 : v);
        break;
    case 62:
        ORV_ECfg.RetranNumDupAckWan = static_cast<uint16_t>(v);
        break;
    case 63:
        ORV_ECfg.RetranWaitListMS = static_cast<uint16_t>(v);
        break;
    case 64:
        ORV_ECfg.ReseqPacketCnt = static_cast<uint16_t>(v);
        break;
    case 65:
        ORV_ECfg.RtoScale = static_cast<uint8_t>(v);
        break;
    case 67:
        ORV_ECfg.MinRtoWan = v;
        break;
    case 73: // tcpFlags: bit 0x20 is never taken
        ORV_ECfg.TcpFlags = v & ~0x20u;
        break;
    case 74: // bypassOverFlows
        flag(ORV_ENGINE_FLAG_BYPASS_OVFL);
        break;
    case 75:
        ORV_ECfg.SmBurstMS = v;
        break;
    case 76:
        ORV_ECfg.SmBurstMin = v;
        break;
    case 77:
        ORV_ECfg.SmBurstTolerance = v;
        break;
    case 78:
        ORV_ECfg.SmMinBpms = v / 8;
        break;
    case 79:
        ORV_ECfg.DbcMinInFlight = v;
        break;
    case 81:
        if (!u16(ORV_ECfg.LttPort))
            return -EINVAL;
        break;
    case 82:
        if (!u16(ORV_ECfg.LttSipPort))
            return -EINVAL;
        break;
    case 83:
        if (!u16(ORV_ECfg.LttMaxSynRetries))
            return -EINVAL;
        break;
    case 84:
        if (!u16(ORV_ECfg.LttMaxFailWaitSec))
            return -EINVAL;
        break;
    case 90:
        ORV_ECfg.LttMinRtoWan = v;
        break;
    case 91: // lttIdleSec into 200 ms ticks
        ORV_ECfg.LttIdleTimeoutCnt = static_cast<uint16_t>(v > 2147482u ? 0u : (v * 5 > 6000 ? 6000u : v * 5));
        break;
    case 92:
        OpaqueEngine->IsTcpOnly = v ? 1 : 0;
        break;
    case 94:
        ORV_ECfg.PmtuMaxBHRetranCnt = static_cast<uint8_t>(v);
        break;
    case 95:
        ORV_ECfg.PmtuRegrowMS = v;
        break;
    case 96:
        ORV_ECfg.LttPmtuRegrowMS = v;
        break;
    case 97:
        ORV_ECfg.UltraBoostWin = v;
        break;
    case 105:
        ORV_ECfg.LttSynRetryMS = static_cast<uint16_t>(v);
        break;
    case 106:
        ORV_ECfg.LttMaxSynPending = static_cast<uint16_t>(v);
        break;
    case 108:
        if (!u16(ORV_ECfg.LttMaxFailRetries))
            return -EINVAL;
        break;
    case 111:
        if (!u16(ORV_ECfg.MaxQuickAcks))
            return -EINVAL;
        break;
    case 112:
        if (!u16(ORV_ECfg.RecoveryQuickAcks))
            return -EINVAL;
        break;
    case 113:
        if (!u16(ORV_ECfg.DelayedAckMS))
            return -EINVAL;
        break;
    case 114:
        if (v > 255)
            return -EINVAL;
        ORV_ECfg.DelayedAckWinDivShift = static_cast<uint8_t>(v);
        break;
    case 115:
        ORV_ECfg.DelayedAckIdleMS = v;
        break;
    case 116:
        if (!u16(ORV_ECfg.LttDelayedAckMS))
            return -EINVAL;
        break;
    case 117:
        ORV_ECfg.LttNotifyPmtuIgnMS = v;
        break;
    case 118:
        ORV_ECfg.LttNotifyPmtuIgnCnt = static_cast<uint8_t>(v);
        break;
    default: // multi-value only, read-only, or no such code
        return -EINVAL;
    }
    if (ORV_StatusIsFailure(st))
        return -EINVAL;
    ORV_EngineSetEngineFlags(e, OpaqueEngine->Flags);
    return 0;
}

int QN_DpConfEngineMultiFunc(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_MULTI_VALUE *Conf)
{
    ORV_ENGINE *e = OpaqueEngine->Engine;
    const uint32_t *v = Conf->Value;
    switch (Conf->Type) {
    case QN_ENGINE_DATA_wanBw: {
        if (OpaqueEngine->Flags & ORV_ENGINE_FLAG_SHAPER_AUTO)
            return 0;
        const uint8_t id = Conf->ShaperId;
        if (ORV_StatusIsFailure(ORV_EngineSetWanIfBandwidth(e, id, ORV_OUTBOUND, KbpsToBpms(v[1]))) ||
            ORV_StatusIsFailure(ORV_EngineSetWanIfBandwidth(e, id, ORV_INBOUND, KbpsToBpms(v[0]))) ||
            ORV_StatusIsFailure(ORV_EngineSetMaxBandwidth(e, id, ORV_OUTBOUND, KbpsToBpms(v[3]))) ||
            ORV_StatusIsFailure(ORV_EngineSetMaxBandwidth(e, id, ORV_INBOUND, KbpsToBpms(v[2]))))
            return -EINVAL;
        return 0;
    }
    case QN_ENGINE_CMD_burstMS:
        ORV_EngineSetWanIfBurstMS(e, Conf->ShaperId, v[0], v[1]);
        return 0;
    case 33: // engine: flows, accelerated flows, compressed flows
        if (Conf->Num != 3 || !v[0] || !v[1])
            return -EINVAL;
        ORV_EngineSetMaxNumOfFlows(e, v[0]);
        ORV_EngineSetMaxNumOfAccFlows(e, v[1]);
        ORV_EngineSetMaxNumOfCompFlows(e, v[2]);
        OpaqueEngine->Param.MaxNumOfFlows = v[0];
        OpaqueEngine->Param.MaxNumOfAccFlows = v[1];
        OpaqueEngine->Param.MaxNumOfCompFlows = v[2];
        return 0;
    case 34:  // lanSegment
    case 68:  // ipFilter
    case 100: // taskSchedDelay
        return 0;
    case 55: // minSsThresh
        if (Conf->Num != 2 || v[0] > v[1])
            return -EINVAL;
        ORV_ECfg.MinSsThreshLow = v[0];
        ORV_ECfg.MinSsThreshHigh = v[1];
        return 0;
    case 66: // rtoLimit
        if (Conf->Num != 2)
            return -EINVAL;
        ORV_ECfg.MaxRtoBackOffCnt = static_cast<uint8_t>(v[0]);
        ORV_ECfg.MaxRtoMS = v[1];
        return 0;
    case 71: // l2wQLimit
    case 72: // w2lQLimit
        if (Conf->Num != 2 || v[0] < 1 || v[0] > v[1] || v[1] > 65535)
            return -EINVAL;
        if (Conf->Type == 71) {
            ORV_ECfg.L2WLinkLimitMin = static_cast<uint16_t>(v[0]);
            ORV_ECfg.L2WLinkLimitMax = static_cast<uint16_t>(v[1]);
        } else {
            ORV_ECfg.W2LLinkLimitMin = static_cast<uint16_t>(v[0]);
            ORV_ECfg.W2LLinkLimitMax = static_cast<uint16_t>(v[1]);
        }
        return 0;
    case 80: // dbcRttThreshMS
        if (Conf->Num != 2 || v[0] > v[1] || v[1] > 65535)
            return -EINVAL;
        ORV_ECfg.DbcRttThreshLowMS = static_cast<uint16_t>(v[0]);
        ORV_ECfg.DbcRttThreshMS = static_cast<uint16_t>(v[1]);
        return 0;
    case 85: // lttMaxDelayMS
        if (v[0] > 65535 || v[1] > 65535)
            return -EINVAL;
        ORV_ECfg.LttMaxTDelayMS = static_cast<uint16_t>(v[0]);
        ORV_ECfg.LttMaxUDelayMS = static_cast<uint16_t>(v[1]);
        return 0;
    case 109: { // lttListenPort
        uint16_t ports[8] = {0};
        const uint32_t n = Conf->Num;
        for (uint32_t i = 0; i < n && i < 8; i++) {
            if (v[i] > 65535)
                return -EINVAL;
            ports[i] = static_cast<uint16_t>(v[i]);
        }
        return ORV_StatusIsFailure(ORV_EngineLttSetListenPorts(e, ports, n)) ? -ENOMEM : 0;
    }
    case 86:   // lttL2WTQLimit
    case 87:   // lttL2WUQLimit
    case 88:   // lttW2LTQLimit
    case 89: { // lttW2LUQLimit
        if (v[0] < 1 || v[0] > 65535 || v[1] < 1 || v[1] > 65535)
            return -EINVAL;
        // Either order is taken; the smaller value is the minimum.
        const uint16_t lo = static_cast<uint16_t>(v[0] < v[1] ? v[0] : v[1]);
        const uint16_t hi = static_cast<uint16_t>(v[0] < v[1] ? v[1] : v[0]);
        ORV_CFG_VALUE<uint16_t> *limits[4][2] = {
            {&ORV_ECfg.LttL2WTLinkLimitMin, &ORV_ECfg.LttL2WTLinkLimitMax},
            {&ORV_ECfg.LttL2WULinkLimitMin, &ORV_ECfg.LttL2WULinkLimitMax},
            {&ORV_ECfg.LttW2LTLinkLimitMin, &ORV_ECfg.LttW2LTLinkLimitMax},
            {&ORV_ECfg.LttW2LULinkLimitMin, &ORV_ECfg.LttW2LULinkLimitMax},
        };
        *limits[Conf->Type - 86][0] = lo;
        *limits[Conf->Type - 86][1] = hi;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int QN_DpConfEngineBandLimitFunc(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_BANDLIMIT *Conf)
{
    ORV_PRIORITY_BW t[8];
    uint32_t n = 0;
    ToPriorityBw(Conf, t, &n);
    const ORV_STATUS st = ORV_EngineSetBandwidthLimits(OpaqueEngine->Engine, Conf->ShaperId, t, n, Conf->SharePriority);
    return ORV_StatusIsFailure(st) ? -EINVAL : 0;
}

int QN_DpConfEngineBandwidthGuaranteesFunc(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_BANDLIMIT *Conf)
{
    ORV_PRIORITY_BW t[8];
    uint32_t n = 0;
    ToPriorityBw(Conf, t, &n);
    const ORV_STATUS st = ORV_EngineSetBandwidthGuarantees(OpaqueEngine->Engine, Conf->ShaperId, n ? t : nullptr, n);
    return ORV_StatusIsFailure(st) ? -EINVAL : 0;
}

int QN_BaseDpConfEngineSet(uint8_t EngineId, const QN_CONF_ENGINE_SINGLE *Conf)
{
    if (!Conf)
        return -EINVAL;
    SetEvent ev{};
    ev.Single = *Conf;
    return NonPositive(PostWait(EngineId, &ev, QN_CONF_ENGINE_TYPE_NONE));
}

int QN_BaseDpConfEnginePcapIpFilterSet(uint8_t EngineId, const QN_CONF_ENGINE_PCAP_IP_FILTER *Conf)
{
    if (!Conf)
        return -EFAULT;
    SetEvent ev{};
    ev.PcapIpFilter = *Conf;
    return NonPositive(PostWait(EngineId, &ev, QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER));
}

int QN_DpConfEnginePcapIpFilterFunc(ORV_OPAQUE_ENGINE *OpaqueEngine, const QN_CONF_ENGINE_PCAP_IP_FILTER *Conf)
{
    memset(OpaqueEngine->PcapFilterIP, 0, sizeof(OpaqueEngine->PcapFilterIP));
    memset(OpaqueEngine->PcapFilterIPMask, 0, sizeof(OpaqueEngine->PcapFilterIPMask));
    // The table holds eight entries; a larger count from a record is not trusted past it.
    const uint32_t n = Conf->Num < 8 ? Conf->Num : 8;
    for (uint32_t i = 0; i < n; i++) {
        OpaqueEngine->PcapFilterIP[i] = Conf->FilterIp[i];
        // A prefix past 32 is taken as 32, as the text command takes it: the whole address.
        OpaqueEngine->PcapFilterIPMask[i] = Conf->FilterIpMask[i] > 32 ? 32 : Conf->FilterIpMask[i];
    }
    return 0;
}

int QN_BaseDpConfEngineMultiSet(uint8_t EngineId, const QN_CONF_ENGINE_MULTI_VALUE *Conf)
{
    if (!Conf)
        return -EINVAL;
    SetEvent ev{};
    ev.Multi = *Conf;
    return NonPositive(PostWait(EngineId, &ev, QN_CONF_ENGINE_TYPE_MULTI));
}

int QN_BaseDpConfEngineBandLimitSet(uint8_t EngineId, const QN_CONF_ENGINE_BANDLIMIT *Conf, BOOL NeedCopyShaper,
                                    ORV_SHAPER *Shaper)
{
    if (!Conf)
        return -EINVAL;
    SetEvent *ev = NewEvent();
    if (!ev)
        return -ENOMEM;
    ev->BandLimit = *Conf;
    const int r = PostWait(EngineId, ev, QN_CONF_ENGINE_TYPE_BANDLIMIT);
    if (r >= 0 && NeedCopyShaper && Shaper)
        *Shaper = ev->Copy;
    ORV_BaseMemFree(ev);
    return NonPositive(r);
}

int QN_BaseDpConfEngineBandwidthGuaranteesSet(uint8_t EngineId, const QN_CONF_ENGINE_BANDLIMIT *Conf)
{
    if (!Conf)
        return -EFAULT;
    SetEvent *ev = NewEvent();
    if (!ev)
        return -ENOMEM;
    ev->BandLimit = *Conf;
    const int r = PostWait(EngineId, ev, QN_CONF_ENGINE_TYPE_BANDWIDTH_GURANTEES);
    ORV_BaseMemFree(ev);
    return NonPositive(r);
}

int QN_BaseEngineCreateShaper(uint8_t EngineId, uint8_t ShaperId, uint32_t *AgentTokenTS,
                              ORV_BUCKET_STATE *InExtraBucketState, ORV_BUCKET_STATE *OutExtraBucketState)
{
    SetEvent ev{};
    ev.Shaper.ShaperId = ShaperId;
    ev.Shaper.AgentTokenTS = AgentTokenTS;
    ev.Shaper.InExtraBucketState = InExtraBucketState;
    ev.Shaper.OutExtraBucketState = OutExtraBucketState;
    return NonPositive(PostWait(EngineId, &ev, QN_CONF_ENGINE_TYPE_CREATE_SHAPER));
}

void QN_BaseEngineDestroyShaper(uint8_t EngineId, uint8_t ShaperId)
{
    SetEvent ev{};
    ev.Shaper.ShaperId = ShaperId;
    PostWait(EngineId, &ev, QN_CONF_ENGINE_TYPE_DESTROY_SHAPER);
}
