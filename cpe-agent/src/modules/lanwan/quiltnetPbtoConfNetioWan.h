// The controller's WAN item turned into the datapath's 736-byte WAN record.
#ifndef QN_PB_TO_CONF_NETIO_WAN_H
#define QN_PB_TO_CONF_NETIO_WAN_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// Fills the zeroed WanConf from WanPb: 0, or a negative errno value (-22 a value that does not
// fit its field, a missing argument or mtuReserve above 65535; -75 an interface name of 16
// characters or more, more than two DNS servers of a family, a bridge-proxy prefix above 32 or
// 128; -34 a MAC text with fewer than six numbers). A failing step leaves the earlier fields
// filled. *IsHistoryPersistentPtr is written only while controller persistence is on and the
// item carries historyPersistent.
int QN_PbToConfNetioWan(const WanItem *WanPb, QN_CONF_WAN *WanConf, int32_t *IsHistoryPersistentPtr);
// Up to two IPv4 and two IPv6 servers: 0, -75 for more, or the IPv6 conversion's error.
int _QN_PbToConfNetioWanDns(const WanItem *WanPb, QN_CONF_WAN_COMMON *WanCommConf);
// A colon-hex MAC text into MacArr: 0, -22 (an output under 6 bytes, a text not in that form),
// -34.
int _QN_PbToConfNetioWanMac(const char *ColonHexMacStrPb, uint8_t *MacArr, size_t MacArrSize);
// 0, or -75 for an interface name of 16 characters or more.
int QN_PbToConfNetioWanSubIf(const WanSetSubInterface *WanSubIfPb, QN_CONF_WAN_SUBIF *WanSubIfConf);

#endif
