// One connection to the comm server in use: resolution, a tuned TCP socket connected within
// 1 s, the count of failed attempts (a comm-server switch after the third), and the transport
// endpoint (legacy or TLS) that the connection threads read and write through.
#ifndef QN_COMM_CONN_H
#define QN_COMM_CONN_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_CLIENT_TEP {
    int32_t Sd;
    uint32_t Flags; // QN_CLIENT_MODE
} QN_CLIENT_TEP;

// A comm server's or a local source's address; zero members mean none.
typedef struct _QN_CLIENT_IP_ADDR {
    uint32_t Ipv4; // host order
    QN_IN6_ADDR Ipv6;
    uint16_t Port; // host order
} QN_CLIENT_IP_ADDR;

#define QN_COMM_SERVER_TLS_PORT 15624
#define QN_COMM_DNS_TIMEOUT_MS 3000

void QN_CommClientCommInit(void);
// The failed connects since the last success or server switch (0 to 2).
uint8_t QN_GetClientCommServerFailCount(void);
void QN_CommClientCommRelease(void);
// A positive value replaces the name-resolution time-out of the next attempts.
void QN_CommClientSetDnsResolveTimeoutMs(int32_t TimeoutMs);
// The local address and port the next connections bind (all zero: the system chooses). A
// change while connected ends the connection through the SourceChanged hook.
void QN_CommClientSetSrcCtx(uint32_t Ipv4, const QN_IN6_ADDR *Ipv6Addr, uint16_t Port);
// Whether a connection from SrcAddr (zero: any) to the comm server at DstAddr can be made, in
// up to three tries, with the test rule that lets it out installed meanwhile.
BOOL QN_IsConnectCommuServerSuccess(const QN_CLIENT_IP_ADDR *SrcAddr, const QN_CLIENT_IP_ADDR *DstAddr);
// Opens one connection and its endpoint: 0 and *OutTep, or a negative errno value (counted as
// a failed attempt).
QN_ERR_T QN_ClientTepInit(QN_CLIENT_TEP **OutTep);
void QN_ClientTepDestory(QN_CLIENT_TEP *Tep);
QN_ERR_T QN_ClientTepSendOneMsg(QN_CLIENT_TEP *Tep, uint8_t *Data, uint32_t DataLen);
QN_ERR_T QN_ClientTepRecvOneMsg(QN_CLIENT_TEP *Tep, QN_MSG *Msg);
// Before a frame is read: 1 when frame bytes are there, 0 when the readable socket held
// nothing for the frame (TLS records that carry no data), or the negative result that ends
// the connection.
QN_ERR_T QN_ClientTepRecvReady(QN_CLIENT_TEP *Tep);
// Whether the endpoint holds received bytes that the socket no longer shows (TLS records).
BOOL QN_ClientTepHasPending(QN_CLIENT_TEP *Tep);
// The descriptor the receive loop waits on besides the socket (TLS hand-over), or -1.
int QN_ClientTepWakeFd(QN_CLIENT_TEP *Tep);
// Called by the receive loop when the wake descriptor fires: writes the frames handed over;
// 0 or the write's negative result.
QN_ERR_T QN_ClientTepOnWake(QN_CLIENT_TEP *Tep);
// Called by the receive thread as it ends: a sender waiting for room returns an error.
void QN_ClientTepShutdown(QN_CLIENT_TEP *Tep);

// Resolves Addr (a literal or a name) for the family within TimeoutMs: 0 and the address
// (IPv4 in host order, IPv6 16 bytes), or -22.
QN_ERR_T QN_ConvertIpStrToIpAddrWithTimeout(const char *Addr, int Family, void *Out, int TimeoutMs);

// Whether a frame handed to a transport is whole: header, and a payload of the header's Len
// (32-bit, host order at LenOffset) below 1 MiB. Logs and answers FALSE otherwise; the
// transport then drops the frame and keeps the connection.
BOOL QN_ClientTepFrameValid(const uint8_t *Data, uint32_t DataLen, uint32_t HeaderLen, size_t LenOffset);

// The transports.
QN_ERR_T QN_ClientSockTepCreate(QN_CLIENT_TEP **OutTep, int32_t Sd);
void QN_ClientSockTepDestory(QN_CLIENT_TEP *Tep);
QN_ERR_T QN_ClientSockTepSendOneMsg(QN_CLIENT_TEP *Tep, uint8_t *Data, uint32_t DataLen);
QN_ERR_T QN_ClientSockTepRecvOneMsg(QN_CLIENT_TEP *Tep, QN_MSG *Msg);
// The legacy key and vector from "<root>/legacy.key": 0, or a negative errno value (logged,
// naming the file) when the file is missing, not root's, not 0600, not a regular file or
// malformed.
QN_ERR_T QN_ClientSockLoadKey(const char *Path, uint8_t Key[8], uint8_t Iv[8]);

QN_ERR_T QN_ClientTlsGlobalInit(void);
void QN_ClientTlsGlobalUninit(void);
QN_ERR_T QN_ClientTlsTepCreate(QN_CLIENT_TEP **OutTep, int32_t Sd, const char *CaFile, const char *Certification,
                               const char *PrivateKey, const char *ServerName);
void QN_ClientTlsTepDestory(QN_CLIENT_TEP *Tep);
QN_ERR_T QN_ClientTlsTepSendOneMsg(QN_CLIENT_TEP *Tep, uint8_t *Data, uint32_t DataLen);
QN_ERR_T QN_ClientTlsTepRecvOneMsg(QN_CLIENT_TEP *Tep, QN_MSG *Msg);
QN_ERR_T QN_ClientTlsTepRecvReady(QN_CLIENT_TEP *Tep);
BOOL QN_ClientTlsTepHasPending(QN_CLIENT_TEP *Tep);
int QN_ClientTlsTepWakeFd(QN_CLIENT_TEP *Tep);
QN_ERR_T QN_ClientTlsTepOnWake(QN_CLIENT_TEP *Tep);
void QN_ClientTlsTepShutdown(QN_CLIENT_TEP *Tep);

#endif
