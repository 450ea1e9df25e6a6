// The SIP and SDP gateway and the SIP proxy: the text layer that finds request URIs, headers,
// header parameters and SDP lines inside one packet's payload (which carries no NUL: every scan
// stops at its limit), and the two entries that rewrite what the NAT translated and open the
// media streams an offer announces as expected RTP/RTCP pairs.
#ifndef QN_NAT_SIP_H
#define QN_NAT_SIP_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/flow/qn_flow.h"

#define QN_SIP_DEFAULT_PORT 5060
#define QN_SIP_MIN_PAYLOAD 100
#define QN_SIP_MAX_MEDIA 8
#define QN_SIP_MAX_EXPIRES 600

// Header kinds (rows of the header tables); 7: none fits.
enum {
    QN_SIP_HDR_VIA = 0,
    QN_SIP_HDR_RECORD_ROUTE = 1,
    QN_SIP_HDR_FROM = 2,
    QN_SIP_HDR_TO = 3,
    QN_SIP_HDR_CONTACT = 4,
    QN_SIP_HDR_EXPIRES = 5,
    QN_SIP_HDR_CONTENT_LENGTH = 6,
    QN_SIP_HDR_NONE = 7,
};
// SDP line kinds.
enum {
    QN_SDP_HDR_NONE = 0,
    QN_SDP_HDR_VERSION = 1,
    QN_SDP_HDR_OWNER = 2,
    QN_SDP_HDR_CONNECTION = 3,
    QN_SDP_HDR_MEDIA = 4,
};

int QN_SipPayLoadNatHandle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);
int QN_Sip_Proxy(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);

// Numbers and addresses (host order); null on failure.
uint32_t _QN_StringLen(const char *P, const char *Limit);
uint32_t _QN_DigitsLen(const char *P, const char *Limit);
uint32_t _QN_MediaLen(const char *P, const char *Limit);
const char *_QN_SafeStrGetPort_NoSkipEndSpace(const char *P, size_t Len, uint16_t *Port);
const char *_QN_SafeStrGetNumber_NoSkipEndSpace(const char *P, size_t Len, uint16_t *Number);
const char *_QN_SafeStrGetIp4Addr_NoSkipEndSpace(const char *P, size_t Len, uint32_t *Addr);
int _QN_SdpParseAddr(const char *P, const char **End, uint32_t *Addr, const char *Limit);
uint32_t _QN_SdpAddrLen(const char *P, const char *Limit);

// Lines, headers and parameters.
const char *_QN_NatSipFollowContinuation(const char *P, const char *Limit);
const char *_QN_NatSipSkipWS(const char *P, const char *Limit);
const char *_QN_NatSipFindHeader(const char *P, const char *Limit, const char **LineEnd);
int _QN_NatSipParseHeader(const char *Header, const char *LineEnd, int IsUdp, const char **Value);
const char *_QN_NatSipSkipUserInfo(const char *P, const char *Limit);
const char *_QN_NatSipParseEndPoint(const char *P, const char *Limit, uint32_t *Addr, uint16_t *Port);
const char *_QN_NatSipFindHeaderParam(const char *P, const char *Limit, const char *Name, size_t NameLen);
const char *_QN_SipParseRequestLine(const char *Start, const char *Limit, uint32_t *Offset, uint32_t *Length,
                                    uint32_t *Addr, uint16_t *Port);

// SDP lines: 1 found, 0 not found, -1 malformed. Offsets from Data.
const char *_QN_SdpHeaderSearch(const char *P, const char *Limit, const char *Text, size_t Len);
int _QN_SipGetSdpHeader(const char *Data, uint32_t Offset, uint32_t DataLen, int Kind, int Term, uint32_t *ValueOffset,
                        uint32_t *ValueLen);
int _QN_SipParseSdpAddr(const char *Data, uint32_t Offset, uint32_t DataLen, int Kind, int Term, uint32_t *ValueOffset,
                        uint32_t *ValueLen, uint32_t *Addr);
// The media type's index (its name length through *TypeLen), or -1.
int QN_SDP_GET_MEDIA_TYPE(const char *Data, uint32_t ValueOffset, uint32_t ValueLen, uint32_t *TypeLen);

// 1 when the message announces more body than the payload holds.
int _QN_isSIPFragment(const char *Start, const char *End);

int _QN_NatSipWriteEndPoint(char *Buf, size_t Size, uint32_t Addr, uint16_t Port);
int _QN_NatSipWriteIp4Addr(char *Buf, size_t Size, uint32_t Addr);
// 0, or -12 (nothing changed, *Grow 0) when the growth exceeds *MaxExpand.
int _QN_NatSipModifyData(char *Pos, uint32_t OldLen, const char *Text, uint32_t NewLen, char **Tail, int *MaxExpand,
                         int *Grow);

// Translation lookups over the flow and its reverse (values in host order).
int _QN_GetNatInfo(const QN_FLOW *Flow, uint32_t Addr, uint16_t Port, uint32_t *OutAddr, uint16_t *OutPort);
int _QN_GetNatAddr(const QN_FLOW *Flow, uint32_t Addr, uint32_t *Out);
int _QN_GetNatAddrRev(const QN_FLOW *Flow, uint32_t Addr, uint32_t *Out);
int _QN_GetNatPortRev(const QN_FLOW *Flow, uint16_t Port, uint16_t *Out);
int _QN_GetNatAddr_SipProxy(const QN_FLOW *Flow, uint32_t Addr, uint32_t *Out);

// The NAT port of the media stream (an even port; RTCP the next), or 0.
uint16_t _QN_RtpRtcpExpFlowGenerate(QN_FLOW *Flow, uint32_t NatAddr, uint32_t Addr, uint16_t Port);

#endif
