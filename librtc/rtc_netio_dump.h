// The one-line texts of the interface, LAN, WAN and WAN address records that the agent log
// shows before each is sent to the datapath.
#ifndef QN_RTC_NETIO_DUMP_H
#define QN_RTC_NETIO_DUMP_H

#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// The texts into Msg: 0, -22 for an absent record or a code without a label, -75 for an IPv6
// text that does not fit, or the first failed append.
int _QN_RtcConfInterfaceText(const QN_CONF_IF *Inf, QN_FLEXIBLE_MSG *Msg);
int _QN_RtcConfLanText(const QN_CONF_LAN *Lan, QN_FLEXIBLE_MSG *Msg);
int _QN_RtcConfWanText(const QN_CONF_WAN *Wan, QN_FLEXIBLE_MSG *Msg);
int _QN_RtcConfWanIpUpdText(const QN_CONF_WAN_IP *WanIp, QN_FLEXIBLE_MSG *Msg);

// The same texts behind "Interface Add:", "Lan Add:", "Wan Add:" and "Wan Update:", into the
// thread's flex log and the agent log; nothing is logged when a text stops early.
int _QN_RtcConfDumpInterface(const QN_CONF_IF *Inf);
int _QN_RtcConfDumpLan(const QN_CONF_LAN *Lan);
int _QN_RtcConfDumpWan(const QN_CONF_WAN *Wan);
int _QN_RtcConfDumpWanIpUpd(const QN_CONF_WAN_IP *WanIp);

#endif
