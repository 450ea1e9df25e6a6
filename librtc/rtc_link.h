// Links and link addresses pushed to the datapath's connection layer (IMC module 3). Adds with
// history persistence ask for the acknowledgement and keep the stored copy in step; every add
// and delete writes the record's text form into the agent log.
#ifndef QN_RTC_LINK_H
#define QN_RTC_LINK_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

int QN_RtcConnLinkAdd(const QN_CONF_LINK *Link, BOOL IsHistoryPersistent);
// -22 for a link id of 0 or above 16777215 (nothing is sent).
int QN_RtcConnLinkDel(uint8_t NetId, uint32_t LinkId);
// An entry of another type than CPE (1) or POP (2) is not sent; the result is then 0.
int QN_RtcConnLinkIpAdd(const QN_CONF_LINK_IP_ENTRY *LinkIp, BOOL isHistoryPersistent);
int QN_RtcConnLinkIpDel(const QN_CONF_LINK_IP_ENTRY *LinkIp);

int _QN_RtcConnLinkConfAddAndPersist(const QN_CONF_LINK *Link);
int _QN_RtcConnLinkIpConfAddAndPersist(const QN_CONF_LINK_IP_ENTRY *LinkIp);
// The text forms, appended to Msg: 0, -22 for a record that has no text form, or the
// append's failure.
int _QN_RtcConfLinkText(const QN_CONF_LINK *LinkConf, QN_FLEXIBLE_MSG *Msg);
int _QN_RtcConfLinkIpText(const QN_CONF_LINK_IP_ENTRY *LinkIp, QN_FLEXIBLE_MSG *Msg);
// The text forms written into the agent log ("Link Add:...", "Link Ip Add:..." or
// "Link Ip Del:...").
int _QN_RtcConfDumpLink(const QN_CONF_LINK *LinkConf);
int _QN_RtcConfDumpLinkIp(const QN_CONF_LINK_IP_ENTRY *LinkIp, uint8_t isAdd);

#endif
