// The dispatch back end of the LTT tunnel and connection-parameter commands (dispatch module 2):
// tunnel add and delete texts, the tunnel dump read into a list of tunnel records, and the
// connection parameters set and read. Texts that carry the tunnel key are logged with the key
// masked.
#ifndef QN_LINUX_RTC_CONFIG_LTT_TUNNEL_H
#define QN_LINUX_RTC_CONFIG_LTT_TUNNEL_H

#include <stdint.h>

#include <string>

#include "librtc/librtc.h"

// Request types of dispatch module 2 used here.
#define QN_DISPATCH_TYPE_CONN_ADD_TUNNEL 13U
#define QN_DISPATCH_TYPE_CONN_DEL_TUNNEL 14U
#define QN_DISPATCH_TYPE_CONN_GET_TUNNEL 16U
#define QN_DISPATCH_TYPE_CONN_UDP_CMD 17U
#define QN_DISPATCH_TYPE_CONN_GET_CMD 18U

// Set Passive in the caller's record (1 server, 0 client) and send the add text: 0, -1 for a
// null record, -10, -12, or the datapath's non-zero code.
int32_t QN_RTCConfigLttTunnelServerAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t QN_RTCConfigLttTunnelClientAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t _QN_RTCConfigLttTunnelSet(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t QN_RTCConfigLttTunnelDel(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
// "max_delay_bottom: %u\n" as type 17.
int32_t QN_RTCConfigSetConnParam(QN_CONN_CONF_PARAM *ConnParam);
// The "LoadTime" line of the datapath's settings text into LoadTimestamp: 0 (also without such a
// line, the record then unchanged), -1 for a null record, -10, -11 for a value that is no
// number (LoadTimestamp then 0), -12.
int32_t QN_RTCConfigGetConnParam(QN_CONN_CONF_PARAM *ConnParam);
// The tunnel dump as a new list (last block first), released with QN_RTCLttTunnelRelease; none
// after any failure (logged), *ConnCount then the records parsed before it.
QN_LIST_HEAD *QN_RTCConfigGetLttTunnelInfo(int32_t *ConnCount);

// ---- Shared with the /proc back end and the readers' tests ----

// The add text: "vni=... peerip=..." and the optional pieces; Proc: with a leading "+" and a
// closing newline, without the session id.
std::string _QN_RTCLttTunnelAddText(const QN_RTC_LTT_TUNNEL_INFO *Tunnel, bool Proc);
// The delete text, the same way ("-" and newline for /proc).
std::string _QN_RTCLttTunnelDelText(const QN_RTC_LTT_TUNNEL_INFO *Tunnel, bool Proc);
// Parses a tunnel dump text into Head (an empty list): 0 or -10, -22, -75 (logged); *ConnCount
// counts the records linked.
int _QN_RTCLttTunnelDumpParse(char *Text, QN_LIST_HEAD *Head, int32_t *ConnCount);
// Reads "LoadTime" from a settings text of lines "key: value\n": as QN_RTCConfigGetConnParam.
int32_t _QN_RTCConnParamParse(const char *Text, QN_CONN_CONF_PARAM *ConnParam);

#endif
