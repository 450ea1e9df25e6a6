// Questions about an output (or input) named by its (type, id) pair, whatever its type: is it
// up, which VPN it serves, is it a backup, minimum-usage or exclusive output, its bandwidth per
// priority and its SNAT address; each is answered by packet I/O, the connection table or the
// shaper. Also the flow direction of an (input, output) pair. The datapath-wide tunables the
// pipeline reads are in qnconn/base/dp_settings.h.
#ifndef QN_DATAPATH_OUTPUT_H
#define QN_DATAPATH_OUTPUT_H

#include <stdint.h>

#include "qnconn/base/dp_settings.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_inet_addr.h"

typedef enum _QN_FLOW_DIR {
    QN_FLOW_DIR_NONE = 0,
    QN_FLOW_DIR_LAN_TO_LAN = 1,
    QN_FLOW_DIR_LAN_TO_WAN = 2,
    QN_FLOW_DIR_WAN_TO_LAN = 3,
    QN_FLOW_DIR_WAN_TO_WAN = 4,
} QN_FLOW_DIR;

#define QN_DP_IF_DEFAULT_BANDWIDTH 102400

int QN_GetDpIfStatus(uint32_t VpnId, uint8_t Type, uint32_t Id);
bool QN_CheckDpIfVpnId(uint32_t VpnId, uint8_t Type, uint32_t Id);
// The VPN id, or -1.
int32_t QN_GetDpIfVpnId(uint8_t Type, uint32_t Id);
bool QN_GetDpIfIsMinUsage(uint8_t Type, uint32_t Id);
bool QN_GetDpIfIsBackup(uint8_t Type, uint32_t Id);
bool QN_GetDpIfIsExclusive(uint8_t Type, uint32_t Id);
int QN_GetDpIfPriorityBandWidth(uint8_t Type, uint32_t Id, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                uint64_t *Remaining);
// -EINVAL for types 0 and 6 to 255.
int QN_GetDpIfSnatMasqueradeInfo(uint32_t VpnId, uint8_t Type, uint32_t Id, uint32_t Selector, QN_INET_ADDR *Addr);

bool QN_FlowDirIsLanRange(uint8_t Type);
bool QN_FlowDirIsWanRange(uint8_t Type);
bool QN_FlowDirIsConnectionRange(uint8_t Type);
bool QN_FlowDirIsConnectionRangeExceptVniOne(uint8_t Type, uint32_t ConnId);
uint8_t QN_FlowDirIdentify(uint8_t InType, uint8_t OutType);

#endif
