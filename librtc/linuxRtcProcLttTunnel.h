// The /proc back end of the LTT tunnel family: add and delete lines written into
// "/proc/net/qn-conf/ltt/tunnels", its 27-column table read into a tunnel list, and the
// connection parameters written into and read from "/proc/net/qn-conf/ltt/cmd". The facades
// choose it only when QN_RTCisSocketConfig answers 0.
#ifndef QN_LINUX_RTC_PROC_LTT_TUNNEL_H
#define QN_LINUX_RTC_PROC_LTT_TUNNEL_H

#include <stdint.h>
#include <stdio.h>

#include "librtc/librtc.h"

#define QN_RTC_PROC_LTT_TUNNELS_PATH "/proc/net/qn-conf/ltt/tunnels"
#define QN_RTC_PROC_LTT_CMD_PATH "/proc/net/qn-conf/ltt/cmd"

// 0, -1 for a null record, or QN_RTCWriteFile's result (the negated errno of the open, -5).
int32_t QN_RTCProcLttTunnelServerAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t QN_RTCProcLttTunnelClientAdd(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t _QN_RTCProcLttTunnelSet(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
int32_t QN_RTCProcLttTunnelDel(QN_RTC_LTT_TUNNEL_INFO *Tunnel);
// The table as a new list (last line first), or none after a failure (logged).
QN_LIST_HEAD *QN_RTCProcGetLttTunnelInfo(int32_t *ConnCount);
int32_t QN_RTCProcSetConnParam(QN_CONN_CONF_PARAM *ConnParam);
// 0, -1 for a null record, -3 a line without its newline, -6, -11.
int32_t QN_RTCProcGetConnParam(QN_CONN_CONF_PARAM *ConnParam);

// The table read from an open stream (first line skipped): 0 or a negative code, as above.
int _QN_RTCProcLttTunnelTableRead(FILE *Fp, QN_LIST_HEAD *Head, int32_t *ConnCount);
// The cmd file's lines from an open stream: as QN_RTCProcGetConnParam after its open.
int32_t _QN_RTCProcConnParamRead(FILE *Fp, const char *Path, QN_CONN_CONF_PARAM *ConnParam);

#endif
