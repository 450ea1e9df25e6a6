// Packet I/O's table queries in their least form: no interface, LAN or WAN exists yet.
// Replaced by packet I/O.
#include <errno.h>

#include "qnconn/netio/qn_netio_query.h"

int QN_NetIoGetIfState(uint32_t VpnId, uint32_t Id, uint8_t Type)
{
    (void)VpnId;
    (void)Id;
    (void)Type;
    return 2;
}

bool QN_IfVpnIdCheck(uint32_t VpnId, uint8_t Type, uint32_t Id)
{
    (void)VpnId;
    (void)Type;
    (void)Id;
    return true;
}

int32_t QN_IfVpnIdGet(uint8_t Type, uint32_t Id)
{
    (void)Type;
    (void)Id;
    return 0;
}

bool QN_WanIsMinUsage(uint32_t WanId)
{
    (void)WanId;
    return false;
}

bool QN_WanIsBackup(uint32_t WanId)
{
    (void)WanId;
    return false;
}

bool QN_WanIsExclusive(uint32_t WanId)
{
    (void)WanId;
    return false;
}

uint8_t QN_WanGetShaperId(uint32_t WanId)
{
    // The default configuration's WAN 1 uses shaper 0.
    return WanId == 1 ? 0 : 255;
}

int QN_NetIoGetSnatInfo(uint32_t VpnId, uint32_t Id, uint8_t Type, uint32_t Selector, QN_INET_ADDR *Addr)
{
    (void)VpnId;
    (void)Id;
    (void)Selector;
    if (Addr == nullptr)
        return -EINVAL;
    if (Type != 1 && Type != 2 && Type != 5)
        return -EOPNOTSUPP;
    return -ENOENT;
}
