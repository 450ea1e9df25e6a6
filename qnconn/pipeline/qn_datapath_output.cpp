#include "qnconn/pipeline/qn_datapath_output.h"

#include <errno.h>

#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/qos/qn_engine.h"

namespace {

// A transparent connection is answered through the WAN of the same id.
uint8_t NetIoType(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_TRANSCONN ? static_cast<uint8_t>(QN_CONF_DP_IF_TYPE_WAN) : Type;
}

bool IsNetIoType(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_LAN || Type == QN_CONF_DP_IF_TYPE_WAN || Type == QN_DP_IF_TYPE_PHY ||
           Type == QN_CONF_DP_IF_TYPE_TRANSCONN;
}

bool IsConnType(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_QNCONN_C2C || Type == QN_CONF_DP_IF_TYPE_QNCONN_C2P ||
           Type == QN_DP_IF_TYPE_LAN_BY_CONN;
}

bool IsWanOrTrans(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_WAN || Type == QN_CONF_DP_IF_TYPE_TRANSCONN;
}

bool IsC2x(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_QNCONN_C2C || Type == QN_CONF_DP_IF_TYPE_QNCONN_C2P;
}

// One of the three output flags: a WAN's from packet I/O, a connection's from its table.
bool OutputFlag(uint8_t Type, uint32_t Id, bool (*Wan)(uint32_t), int (*Conn)(uint32_t))
{
    if (IsWanOrTrans(Type))
        return Wan(Id);
    if (IsC2x(Type))
        return Conn(Id) > 0;
    return false;
}

} // namespace

int QN_GetDpIfStatus(uint32_t VpnId, uint8_t Type, uint32_t Id)
{
    if (IsNetIoType(Type))
        return QN_NetIoGetIfState(VpnId, Id, NetIoType(Type));
    if (IsConnType(Type))
        return QN_ConnIfStatusGet(Id);
    return QN_CONF_DP_IF_STATUS_UP;
}

bool QN_CheckDpIfVpnId(uint32_t VpnId, uint8_t Type, uint32_t Id)
{
    if (IsNetIoType(Type))
        return QN_IfVpnIdCheck(VpnId, NetIoType(Type), Id);
    if (IsConnType(Type))
        return QN_ConnVpnIdCheck(VpnId, Id);
    return true;
}

int32_t QN_GetDpIfVpnId(uint8_t Type, uint32_t Id)
{
    if (IsNetIoType(Type))
        return QN_IfVpnIdGet(NetIoType(Type), Id);
    if (IsConnType(Type))
        return QN_ConnGetVpnIdByConnId(Id);
    return -1;
}

bool QN_GetDpIfIsMinUsage(uint8_t Type, uint32_t Id)
{
    return OutputFlag(Type, Id, QN_WanIsMinUsage, QN_ConnIsMinUsage);
}

bool QN_GetDpIfIsBackup(uint8_t Type, uint32_t Id)
{
    return OutputFlag(Type, Id, QN_WanIsBackup, QN_ConnIsBackup);
}

bool QN_GetDpIfIsExclusive(uint8_t Type, uint32_t Id)
{
    return OutputFlag(Type, Id, QN_WanIsExclusive, QN_ConnIsExclusive);
}

int QN_GetDpIfPriorityBandWidth(uint8_t Type, uint32_t Id, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                uint64_t *Remaining)
{
    if (IsWanOrTrans(Type))
        return QN_ShaperGetPriorityBandWidth(QN_WanGetShaperId(Id), Priority, Direction, Limit, Remaining);
    if (IsC2x(Type))
        return QN_ConnGetPriorityBandWidth(Id, Direction, Limit, Remaining);
    if (Limit != nullptr)
        *Limit = QN_DP_IF_DEFAULT_BANDWIDTH;
    if (Remaining != nullptr)
        *Remaining = 0;
    return 0;
}

int QN_GetDpIfSnatMasqueradeInfo(uint32_t VpnId, uint8_t Type, uint32_t Id, uint32_t Selector, QN_INET_ADDR *Addr)
{
    if (IsC2x(Type))
        return QN_ConnGetSnatInfo(VpnId, Id, Selector, Addr);
    if (Type == QN_CONF_DP_IF_TYPE_LAN || IsWanOrTrans(Type))
        return QN_NetIoGetSnatInfo(VpnId, Id, Type, Selector, Addr);
    return -EINVAL;
}

bool QN_FlowDirIsLanRange(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_LAN || Type == QN_CONF_DP_IF_TYPE_LOCAL;
}

bool QN_FlowDirIsWanRange(uint8_t Type)
{
    return Type == QN_CONF_DP_IF_TYPE_WAN || QN_FlowDirIsConnectionRange(Type);
}

bool QN_FlowDirIsConnectionRange(uint8_t Type)
{
    return IsC2x(Type) || Type == QN_CONF_DP_IF_TYPE_TRANSCONN;
}

bool QN_FlowDirIsConnectionRangeExceptVniOne(uint8_t Type, uint32_t ConnId)
{
    return QN_FlowDirIsConnectionRange(Type) && ((ConnId >> 21) & 0x7) != 1;
}

uint8_t QN_FlowDirIdentify(uint8_t InType, uint8_t OutType)
{
    if (QN_FlowDirIsLanRange(InType)) {
        if (QN_FlowDirIsLanRange(OutType))
            return QN_FLOW_DIR_LAN_TO_LAN;
        if (QN_FlowDirIsWanRange(OutType))
            return QN_FLOW_DIR_LAN_TO_WAN;
    } else if (QN_FlowDirIsWanRange(InType)) {
        if (QN_FlowDirIsLanRange(OutType))
            return QN_FLOW_DIR_WAN_TO_LAN;
        if (QN_FlowDirIsWanRange(OutType))
            return QN_FLOW_DIR_WAN_TO_WAN;
    }
    return QN_FLOW_DIR_NONE;
}
