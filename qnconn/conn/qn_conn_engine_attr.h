// What the engine asks the connection layer about one of its tunnel flows: the configuration of
// the engine tunnel (LTT) that the flow key names, from the connection whose tunnel addresses
// the key carries.
#ifndef QN_CONN_ENGINE_ATTR_H
#define QN_CONN_ENGINE_ATTR_H

#include "engine/private/orvexEngineTcpTunnelMgr.h"

// 0 with Cfg filled; -22 without an output or when the key's port is neither the tunnel's port
// nor its back port; QN_ERR_NO_QNCONN when no connection has these tunnel addresses.
int QN_ConnGetAttrByFlow(const ORV_FLOW_KEY *Key, ORV_LTT_CFG *Cfg);

#endif
