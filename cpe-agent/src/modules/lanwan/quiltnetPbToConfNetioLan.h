// The controller's LAN item turned into the agent's LAN record: the datapath's 400-byte part
// with its five set names, the trust and und subnet lists, and the item's one-line text.
#ifndef QN_PB_TO_CONF_NETIO_LAN_H
#define QN_PB_TO_CONF_NETIO_LAN_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_netio.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/common/qn_conf_netio.h"

#define QN_LAN_PB_MSG_STR_LEN 32768

typedef enum _QN_SUB_NET_TYPE {
    QN_TRUST_SUBNET = 1,
    QN_UND_SUBNET = 2,
} QN_SUB_NET_TYPE;

typedef enum _QN_NET_ADDR_TYPE {
    QN_NET_ADDR_IPV4 = 1,
    QN_NET_ADDR_IPV6 = 2,
    QN_NET_ADDR_IPV46 = 3,
} QN_NET_ADDR_TYPE;

// Fills the zero-filled LanConf from Lan: 0, or a negative errno value (-22 bad item, -75 a name
// or the id out of range, -12 out of memory). On failure both subnet arrays are freed and null;
// the caller only releases the record. *IsHistoryPersistentPtr is written only while persistence
// is on and the item carries historyPersistent.
int QN_PbToConfNetioLan(const LanItem *Lan, QN_RTC_NETIO_CONF_LAN *LanConf, uint32_t *IsHistoryPersistentPtr);

// 1 when one of the first SubnetCnt entries has the same mask and address bytes (the IPv4 test
// compares the first 4 bytes, the IPv6 one all 16; neither looks at the family), else 0.
int _QN_LanIsIpv4SubnetExist(const QN_CONF_IP_MASK *Subnet, size_t SubnetCnt, uint32_t Ipv4, uint8_t Mask);
int _QN_LanIsIpv6SubnetExist(const QN_CONF_IP_MASK *Subnet, size_t SubnetCnt, const uint8_t *Ipv6Addr, uint8_t Mask);

// Test hook: allocations left before the next one of the conversion fails (-1: none fails).
void _QN_PbToConfNetioLanSetAllocBudget(int Budget);

#endif
