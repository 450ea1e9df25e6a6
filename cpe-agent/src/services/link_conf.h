// Links, link addresses and path changes from the controller: the conversions into the records
// the datapath's connection layer reads, the configuration tasks of categories 4 (link address
// table) and 5 (link table), and the link-port query.
#ifndef QN_LINK_CONF_H
#define QN_LINK_CONF_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/services/link_config.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

// The controller's link types (LinkItem.linkType).
#define QN_LINK_C2C 1
#define QN_LINK_C2P 2
#define QN_LINK_P2P 3

// LinkItem to the link record (zeroed by the caller): 0, -22 (a peer or the role missing or
// invalid, an unknown link type) or -75 (a value that does not fit; a link id outside 1 to
// 16777215 fails after the rest is filled).
QN_ERR_T QN_PbToConfLink(const LinkItem *LinkPb, QN_CONF_LINK *LinkConf, BOOL *IsHistoryPersistentPtr);
QN_ERR_T _QN_PbToConfLinkSite(const LinkPeer *LocalPb, const LinkPeer *PeerPb, QN_CONF_LINK *LinkConf);
// PathChange to the path record (zeroed by the caller): 0 or -75.
QN_ERR_T QN_PbToConfLinkPath(const PathChange *PathPb, QN_CONF_LINK_PATH *PathConf);

// The category 4 and 5 tasks (link_config.h): the first failing item ends the task; earlier
// items stay applied.
// Whether Port is the local port of a link (a member of the datapath's "QNCon_PortSet").
BOOL QN_IsLinkPort(uint16_t Port);

// One link address item as the add (IsAdd) or delete request carries it: 0, -75 for a WAN id
// above 255, or the address copy's failure.
QN_ERR_T _QN_LinkIpTableEntryFill(const LinkIpTableItem *Item, BOOL IsAdd, QN_CONF_LINK_IP_ENTRY *Entry,
                                  BOOL *IsHistoryPersistentPtr);

#endif
