// Helpers around libnl shared by the client's kernel-facing code: a connected NETLINK_ROUTE
// socket with one-second time-outs, its release, libnl's error codes as negative errno values,
// the text of a route table id and a libnl address with a prefix length.
#ifndef QN_RTC_LIBNL_H
#define QN_RTC_LIBNL_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

struct nl_sock;
struct nl_addr;
struct nl_msg;

// The client's code for a netlink failure that has no errno equivalent.
#define QN_RTC_NL_ERR_UNKNOWN (-254)

// 0 with a connected socket in *nlSock; a negative errno value with nothing stored.
int QN_RTCLibNlSockAlloc(struct nl_sock **nlSock);
// Frees the socket; null is ignored.
void QN_RTCLibNlSockFree(struct nl_sock *nlSock);
// A libnl error code of either sign as a negative errno value; -254 when none matches.
QN_ERR_T QN_RTCTranslateNlError(int NlError);
// "main", "local", "default" or the decimal id into Buf: 0, or -75 when it does not fit.
int QN_RTCLibNlRouteTableId2Str(uint32_t TableId, char *Buf, size_t Size);
// A new libnl address of Family with prefix length Mask (drop it with nl_addr_put), or null.
struct nl_addr *QN_RTCLibNlAddrBuild(int Family, const void *Addr, size_t Size, uint8_t Mask);

// Sends one dump request (MsgType with its fixed header) on a socket of its own and hands each
// answer to Callback (libnl's message callback) until the dump ends, sequence checks off: 0, or
// a negative errno value (libnl failures translated, each logged with the call that failed).
int QN_RtcLibNlDump(int MsgType, const void *Hdr, size_t HdrLen, int (*Callback)(struct nl_msg *, void *), void *Arg);

#endif
