// The tunnel connection layer's start and its crypto module in their least form.
// Its table answers as for a table without connections. Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"
#include "qnconn/qn_conn_query.h"
#include "qnconn/qn_err.h"

QN_MODULE_STANDIN(QN_ConnCryptoModInit, QN_ConnCryptoModExit)

QN_MODULE_STANDIN_LOWMEM(QN_ConnInit, QN_ConnExit)

int QN_ConnIfStatusGet(uint32_t ConnId)
{
    (void)ConnId;
    return 2;
}

bool QN_ConnVpnIdCheck(uint32_t VpnId, uint32_t ConnId)
{
    (void)VpnId;
    (void)ConnId;
    return false;
}

int32_t QN_ConnGetVpnIdByConnId(uint32_t ConnId)
{
    (void)ConnId;
    return -1;
}

int QN_ConnIsMinUsage(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

int QN_ConnIsBackup(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

int QN_ConnIsExclusive(uint32_t ConnId)
{
    (void)ConnId;
    return 0;
}

int QN_ConnGetPriorityBandWidth(uint32_t ConnId, uint8_t Direction, uint64_t *Limit, uint64_t *Remaining)
{
    (void)ConnId;
    (void)Direction;
    (void)Limit;
    (void)Remaining;
    return QN_ERR_NO_QNCONN;
}

int QN_ConnGetSnatInfo(uint32_t VpnId, uint32_t ConnId, uint32_t Selector, QN_INET_ADDR *Addr)
{
    (void)VpnId;
    (void)ConnId;
    (void)Selector;
    (void)Addr;
    return QN_ERR_NO_QNCONN;
}
