#include "engine/private/orvexEngineClsf.h"

#include <string.h>

#include <initializer_list>

#include "engine/platform/quiltnetBasePlatform.h"

namespace {

// Windows and marks by which accelerators recognise each other's SYNs.
constexpr uint16_t kAccSynWindows[] = {63443, 63463, 63473};
constexpr uint16_t kAccWanSynWindow = 61155;

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

BOOL AccAllowed(const ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet)
{
    if (Flow->Key.Protocol != 6 || Flow->Key.SrcPort == 21 || Flow->Key.DstPort == 21)
        return FALSE;
    const QN_ENV_PACKET &e = Packet->EnvPacket;
    if (e.L4Offset == 0 || static_cast<uint32_t>(e.L4Offset) + 20 > e.BufSize)
        return FALSE;
    const uint8_t *tcp = e.Buf + e.L4Offset;
    if ((tcp[13] & 0x12) != 0x02)
        return FALSE;
    const uint16_t win = Rd16(tcp + 14);
    if (Packet->Flags & ORV_TRANSIT_FLAG_L2W) {
        for (uint16_t w : kAccSynWindows)
            if (win == w)
                return FALSE;
        const uint8_t *ip = e.Buf + e.L3Offset;
        if (!Flow->Key.IsV6 && Rd16(ip + 4) == 0x4f52 && (win & 0xfff9) == 0x5de1)
            return FALSE;
    } else if (win == kAccWanSynWindow) {
        return FALSE;
    }
    return TRUE;
}

BOOL CompAllowed(const ORV_FLOW *Flow)
{
    for (uint16_t port : {Flow->Key.SrcPort, Flow->Key.DstPort}) {
        if (port == 22 || port == 23 || port == 443 || port == 3389)
            return FALSE;
        if (port == 80 && !(Flow->Engine->Flags & ORV_ENGINE_FLAG_COMP_HTTP))
            return FALSE;
    }
    return TRUE;
}

// The kind a filter stands for: the lowest of the address and port bits, then protocol, then DSCP.
uint16_t FilterKind(uint8_t Field)
{
    for (uint8_t bit : {ORV_CLSF_FILTER_SRC_IP, ORV_CLSF_FILTER_DST_IP, ORV_CLSF_FILTER_SRC_PORT,
                        ORV_CLSF_FILTER_DST_PORT, ORV_CLSF_FILTER_PROTO, ORV_CLSF_FILTER_DSCP})
        if (Field & bit)
            return bit;
    return Field & ORV_CLSF_FILTER_L7RULE;
}

void FreeProfiles(ORV_ENGINE *Engine)
{
    ORV_CLSF_PROFILE *p = Engine->Clsf.Profiles;
    while (p) {
        ORV_CLSF_PROFILE *next = p->Next;
        ORV_BaseMemFree(p);
        p = next;
    }
    Engine->Clsf.Profiles = nullptr;
}

} // namespace

ORV_STATUS ORV_EClsfInit(ORV_ENGINE *Engine)
{
    memset(&Engine->Clsf, 0, sizeof(Engine->Clsf));
    return ORV_STATUS_OK;
}

void ORV_EClsfUninit(ORV_ENGINE *Engine)
{
    FreeProfiles(Engine);
    Engine->Clsf.ConfigID = 0;
}

BOOL _ORV_EClsfIsCtrlFlow(const ORV_FLOW_KEY_I *Key)
{
    if (Key->SrcPort == 53 || Key->DstPort == 53)
        return TRUE;
    return (Key->SrcPort == 67 && Key->DstPort == 68) || (Key->SrcPort == 68 && Key->DstPort == 67);
}

BOOL ORV_EClsfFlowCreate(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    ORV_ENGINE *engine = Flow->Engine;
    Flow->Actions = Transit->Actions;
    Flow->Key.L2WPriority = Flow->Key.W2LPriority = Transit->Priority;
    if (Packet->Flags & ORV_TRANSIT_FLAG_INTERNAL)
        return TRUE;
    if (_ORV_EClsfIsCtrlFlow(&Flow->Key)) {
        Flow->Key.L2WPriority = Flow->Key.W2LPriority = engine->Flags ? 7 : 1;
        return TRUE;
    }
    if (!(engine->Flags & ORV_ENGINE_FLAG_FLOW_CTRL) || !AccAllowed(Flow, Packet))
        Flow->Actions &= ~ORV_FLOW_ACTION_ACC;
    const uint32_t comp = engine->Flags & (ORV_ENGINE_FLAG_DATA_COMP | ORV_ENGINE_FLAG_BYTE_CACHE);
    if ((Flow->Actions & ORV_FLOW_ACTION_ACC) && comp && CompAllowed(Flow)) {
        if (!(comp & ORV_ENGINE_FLAG_DATA_COMP))
            Flow->Actions &= ~ORV_FLOW_ACTION_COMP;
        else if (!(comp & ORV_ENGINE_FLAG_BYTE_CACHE))
            Flow->Actions &= ~ORV_FLOW_ACTION_BYTE_CACHE;
    } else {
        Flow->Actions &= ~(ORV_FLOW_ACTION_COMP | ORV_FLOW_ACTION_BYTE_CACHE);
    }
    return TRUE;
}

void ORV_EClsfFlowDestroy(ORV_FLOW *) {}

BOOL ORV_EClsfMatchFilters(const ORV_CLSF_FILTER_CFG *Filters, uint32_t Count, const ORV_FLOW_KEY_I *Key)
{
    ORV_CLSF_MATCH_INFO info = {0, 0};
    for (uint32_t i = 0; i < Count; i++) {
        const ORV_CLSF_FILTER_CFG &f = Filters[i];
        const uint16_t kind = FilterKind(f.Field);
        info.RequiredFields |= kind;
        if (info.MatchedFields & kind)
            continue;
        bool match = false;
        switch (kind) {
        case ORV_CLSF_FILTER_SRC_IP:
        case ORV_CLSF_FILTER_DST_IP: {
            const uint32_t a = kind == ORV_CLSF_FILTER_SRC_IP ? Key->SrcIp.V4 : Key->DstIp.V4;
            match = !Key->IsV6 && f.Ip.Val1 <= a && a <= f.Ip.Val2;
            break;
        }
        case ORV_CLSF_FILTER_SRC_PORT:
        case ORV_CLSF_FILTER_DST_PORT: {
            const uint16_t p = kind == ORV_CLSF_FILTER_SRC_PORT ? Key->SrcPort : Key->DstPort;
            match = f.Port.Val1 <= p && p <= f.Port.Val2;
            break;
        }
        case ORV_CLSF_FILTER_PROTO:
            match = Key->Protocol == f.Protocol.Val;
            break;
        case ORV_CLSF_FILTER_DSCP:
            match = f.Dscp.Val1 <= Key->Dscp && Key->Dscp <= f.Dscp.Val2;
            break;
        default:
            break;
        }
        if (match)
            info.MatchedFields |= kind;
    }
    return info.RequiredFields != 0 && info.MatchedFields == info.RequiredFields;
}

const ORV_CLSF_PROFILE_CFG *ORV_EClsfMatchProfile(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key)
{
    for (ORV_CLSF_PROFILE *p = Engine->Clsf.Profiles; p; p = p->Next)
        if (ORV_EClsfMatchFilters(p->Cfg.Filters, p->Cfg.NumFilters, Key))
            return &p->Cfg;
    return nullptr;
}

ORV_STATUS ORV_ClsfSetConfig(ORV_ENGINE *Engine, const void *Config, uint32_t ConfigLen)
{
    if (!Config || ConfigLen < 4)
        return ORV_STATUS_INVALIDARG;
    const uint8_t *buf = static_cast<const uint8_t *>(Config);
    uint32_t header;
    memcpy(&header, buf, 4);
    const uint32_t len = header & 0x0fffffffu;
    if (len > ConfigLen - 4)
        return ORV_STATUS_INVALIDARG; // the header claims more than was given
    if (Engine->Clsf.ConfigID)
        FreeProfiles(Engine);
    Engine->Clsf.ConfigID++;
    const uint8_t *p = buf + 4;
    uint32_t left = len;
    ORV_STATUS st = ORV_STATUS_OK;
    while (left >= 4 && st == ORV_STATUS_OK) {
        uint32_t id;
        memcpy(&id, p, 4);
        const uint32_t kind = id >> 29;
        uint32_t itemLen = 0;
        if (kind == ORV_CLSF_ITEM_PROFILE) {
            if (left < sizeof(ORV_CLSF_PROFILE_CFG)) {
                st = ORV_STATUS_INVALIDARG;
                break;
            }
            ORV_CLSF_PROFILE_CFG cfg;
            memcpy(&cfg, p, sizeof(cfg));
            if (cfg.Priority[0] > 7 || cfg.Priority[1] > 7 || cfg.PriorityGurantee[0] > 7 ||
                cfg.PriorityGurantee[1] > 7 || cfg.NumFilters > 8192 || sizeof(cfg) + 12ull * cfg.NumFilters > left) {
                st = ORV_STATUS_INVALIDARG;
                break;
            }
            itemLen = static_cast<uint32_t>(sizeof(cfg) + 12u * cfg.NumFilters);
            auto *node =
                static_cast<ORV_CLSF_PROFILE *>(ORV_BaseMemAllocZero(offsetof(ORV_CLSF_PROFILE, Cfg) + itemLen));
            if (!node) {
                st = ORV_STATUS_OUTOFMEMORY;
                break;
            }
            memcpy(&node->Cfg, p, itemLen);
            node->ID = cfg.ID;
            node->Next = Engine->Clsf.Profiles;
            Engine->Clsf.Profiles = node;
        } else if (kind == ORV_CLSF_ITEM_GROUP) {
            if (left < 92 || p[48] > 7 || p[49] > 7 || p[50] > 7 || p[51] > 7) {
                st = ORV_STATUS_INVALIDARG;
                break;
            }
            uint32_t n;
            memcpy(&n, p + 88, 4);
            if (n > 8192 || (n + 23ull) * 4 > left) {
                st = ORV_STATUS_INVALIDARG;
                break;
            }
            itemLen = (n + 23) * 4;
        } else if (kind == ORV_CLSF_ITEM_VIEW) {
            if (left < 72 || p[44] > 7 || p[45] > 7 || p[52] > 7 || p[53] > 7) {
                st = ORV_STATUS_INVALIDARG;
                break;
            }
            uint32_t n;
            memcpy(&n, p + 68, 4);
            if (n > 8192 || (n + 18ull) * 4 > left) {
                st = ORV_STATUS_INVALIDARG;
                break;
            }
            itemLen = (n + 18) * 4;
        } else {
            st = ORV_STATUS_INVALIDARG;
            break;
        }
        p += itemLen;
        left -= itemLen;
    }
    if (st != ORV_STATUS_OK)
        FreeProfiles(Engine);
    return st;
}
