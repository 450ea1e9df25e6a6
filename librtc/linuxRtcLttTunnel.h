// The LTT tunnel family of the command client: facades that ask the back-end switch on every
// call and forward to the dispatch back end (linuxRtcConfigLttTunnel) or the /proc back end
// (linuxRtcProcLttTunnel), the one-tunnel lookup, and the release of a tunnel list.
#ifndef QN_LINUX_RTC_LTT_TUNNEL_H
#define QN_LINUX_RTC_LTT_TUNNEL_H

#include <stdint.h>

#include "librtc/librtc.h"

int32_t QN_RTCLttTunnelServerAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t QN_RTCLttTunnelClientAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t QN_RTCLttTunnelDel(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
// Every tunnel (last listed first), or none after a failure; an empty list is a list.
QN_LIST_HEAD *QN_RTCLttTunnelGetAll(int32_t *ConnCount);
// A copy of the tunnel named by the triple (the one listed last when there are several), owned
// by the caller (QN_LibrtcMemFree), or none.
QN_RTC_LTT_TUNNEL_INFO *QN_RTCLttTunnelGetOne(uint32_t NetId, uint32_t Label, uint32_t VNI);
// Frees every record of a tunnel list and the head; null: nothing.
void QN_RTCLttTunnelRelease(QN_LIST_HEAD *Head);
int32_t QN_RTCConfigConnParam(QN_CONN_CONF_PARAM *ConnParam);
// The datapath's load time into LoadTimestamp: 0, or a negative code (-1 for a null record).
int32_t QN_RTCGetConnParam(QN_CONN_CONF_PARAM *ConnParam);

#endif
