#include "cpe-agent/src/modules/probeclient/quiltnetProbeSipPktHandler.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "librtc/agent_log.h"

// The templates are sample messages; what matters is their lengths, the CR LF line ends, the empty
// line before the body, the Content-Length values and the media lines.
const char g_ProbeSipTcpPkt[] =
    "INVITE sip:861087654321@ims.mnc001.mcc460.test SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 10.110.100.101:5060;branch=z9hG4bK123456789;rport;alias\r\n"
    "Route: <sip:10.110.200.20:5060;lr>\r\n"
    "From: \"0101234567\" <sip:+861012345678@ims.mnc001.mcc460.test>;tag=1234567890\r\n"
    "To: <sip:861087654321@ims.mnc001.mcc460.test>\r\n"
    "Call-ID: 1234567890abcdef1234567890abcde\r\n"
    "CSeq: 21 INVITE\r\n"
    "Contact: \"0101234567\" <sip:+861012345678@10.110.100.101:5060;transport=tcp>\r\n"
    "Proxy-Authorization: Digest username=\"+861012345678@ims.mnc001.mcc460.test\", realm=\"ims.mnc001.mcc460.test\", "
    "nonce=\"QUJDREVGR0hJSktMTU5PUFFS\", uri=\"sip:861087654321@ims.mnc001.mcc460.test\", "
    "response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5, cnonce=\"0a1b2c3d\",qop=auth,nc=00000001\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: Example Video Terminal VT100 V1.0\r\n"
    "Supported: replaces, path, timer, eventlist\r\n"
    "Allow: INVITE, ACK, OPTIONS, CANCEL, BYE, SUBSCRIBE, NOTIFY, INFO, REFER, UPDATE, MESSAGE\r\n"
    "Content-Type: application/sdp\r\n"
    "Accept: application/sdp, application/dtmf-relay\r\n"
    "Content-Length:  1397\r\n"
    "\r\n"
    "v=0\r\n"
    "o=+861012345678 8000 8000 IN IP4 10.110.100.101\r\n"
    "s=SIP Call\r\n"
    "c=IN IP4 10.110.100.101\r\n"
    "t=0 0\r\n"
    "m=audio 50004 RTP/AVP 0 8 9 104 101\r\n"
    "a=sendrecv\r\n"
    "a=extmap:1/sendonly urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=ptime:20\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:104 G7221/16000\r\n"
    "a=fmtp:104 bitrate=24000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "m=video 50006 RTP/AVP 99 101 103\r\n"
    "b=AS:2240\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=fmtp:99 profile-level-id=640028; packetization-mode=1\r\n"
    "a=rtpmap:101 H264/90000\r\n"
    "a=fmtp:101 profile-level-id=4D0028; packetization-mode=1\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 profile-level-id=428028; packetization-mode=1\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=rtcp-fb:* nack pli\r\n"
    "a=rtcp-fb:* ccm fir\r\n"
    "a=framerate:30\r\n"
    "a=content:main\r\n"
    "a=label:11\r\n"
    "m=application 50010 UDP/BFCP *\r\n"
    "a=confid:1\r\n"
    "a=userid:1\r\n"
    "a=floorctrl:c-s\r\n"
    "a=setup:actpass\r\n"
    "a=connection:new\r\n"
    "a=floorid:1 mstrm:12\r\n"
    "m=video 50012 RTP/AVP 99 101 103\r\n"
    "b=AS:1216\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=fmtp:99 profile-level-id=640028; packetization-mode=1\r\n"
    "a=rtpmap:101 H264/90000\r\n"
    "a=fmtp:101 profile-level-id=4D0028; packetization-mode=1\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 profile-level-id=428028; packetization-mode=1\r\n"
    "a=rtcp-fb:* nack\r\n"
    "a=rtcp-fb:* nack pli\r\n"
    "a=rtcp-fb:* ccm fir\r\n"
    "a=content:slides\r\n"
    "a=label:12\r\n"
    "m=application 50014 RTP/AVP 125\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:125 H224/4800\r\n";

const char g_ProbeSipUdpPkt[] =
    "ACK sip:+861012345678@192.168.10.20:5065;ob SIP/2.0\r\n"
    "Via: SIP/2.0/UDP "
    "10.120.130.40:5060;branch=z9hG4bK0123456789abcdefghijklmno;Role=3;Hpt=8e48_16;TRC=ffffffff-ffffffff\r\n"
    "Call-ID: 0123456789abcdef0123456789abcdef0123@10.120.130.40\r\n"
    "From: <sip:+12345678@10.120.130.40:5060>;tag=abcd1234\r\n"
    "To: <sip:+861087654321@ims.mnc001.mcc460.test>;tag=0123456789\r\n"
    "CSeq: 1 ACK\r\n"
    "Max-Forwards: 68\r\n"
    "Content-Length: 838\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 0 1 IN IP4 10.120.130.41\r\n"
    "s=SBC call\r\n"
    "c=IN IP4 10.120.130.41\r\n"
    "b=CT:5808\r\n"
    "t=0 0\r\n"
    "a=confid:123456789\r\n"
    "a=confctrl:ido\r\n"
    "m=audio 40588 RTP/AVP 8 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n"
    "m=video 27492 RTP/AVP 109\r\n"
    "b=TIAS:5808000\r\n"
    "a=rtpmap:109 H264/90000\r\n"
    "a=fmtp:109 profile-level-id=428028;max-br=4032;max-mbps=257500;max-fs=3840\r\n"
    "a=rtcp-fb:* ccm fir\r\n"
    "a=ec-rtcp-fb:* vsr\r\n"
    "a=sendrecv\r\n"
    "a=content:main\r\n"
    "a=label:11\r\n"
    "m=video 51890 RTP/AVP 106\r\n"
    "b=TIAS:1920000\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 profile-level-id=428028;max-br=1920;max-mbps=257500;max-fs=3840\r\n"
    "a=rtcp-fb:* ccm fir\r\n"
    "a=sendrecv\r\n"
    "a=content:slides\r\n"
    "a=label:12\r\n"
    "m=application 47216 UDP/BFCP *\r\n"
    "c=IN IP4 10.120.130.41\r\n"
    "a=floorctrl:s-only\r\n"
    "a=confid:12345678\r\n"
    "a=floorid:2 mstrm:12\r\n"
    "a=userid:301\r\n"
    "a=setup:passive\r\n"
    "a=connection:new\r\n";

namespace {

// The decimal value of a text: leading white space, an optional sign, digits up to the first
// other character; none gives 0.
long long DecimalValue(const char *Text)
{
    while (*Text == ' ' || *Text == '\t' || *Text == '\n' || *Text == '\v' || *Text == '\f' || *Text == '\r')
        Text++;
    bool neg = false;
    if (*Text == '+' || *Text == '-')
        neg = *Text++ == '-';
    long long v = 0;
    while (*Text >= '0' && *Text <= '9' && v < 1000000000000000LL)
        v = v * 10 + (*Text++ - '0');
    return neg ? -v : v;
}

QN_ERR_T CopyTemplate(char *Pkt, size_t PayloadLen, const char *Tpl, size_t Len, const char *TooSmall)
{
    if (Pkt == nullptr || PayloadLen < Len) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s\n", TooSmall);
        return -EOVERFLOW;
    }
    memcpy(Pkt, Tpl, Len);
    return 0;
}

} // namespace

QN_ERR_T _QN_GetContentLength(const char *Msg, size_t *ContentLen)
{
    const char *h = strstr(Msg, "Content-Length:");
    if (h == nullptr) {
        *ContentLen = 0;
        return 0;
    }
    const char *v = h + strlen("Content-Length:");
    const char *end = strstr(v, "\r\n");
    if (end == nullptr) {
        *ContentLen = 0;
        return 0;
    }
    if (end - v > 15) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sip content length is overflow\n");
        return -EOVERFLOW;
    }
    char text[16] = {0};
    memcpy(text, v, static_cast<size_t>(end - v));
    long long n = DecimalValue(text);
    if (n < 0) {
        *ContentLen = 0;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sip content length is overflow\n");
        return -EINVAL;
    }
    *ContentLen = static_cast<size_t>(n);
    return 0;
}

void _QN_GetMsgBodyLength(const char *Msg, size_t PktLen, size_t *MsgBodyLen)
{
    const char *e = strstr(Msg, "\r\n\r\n");
    *MsgBodyLen = e == nullptr ? 0 : PktLen - static_cast<size_t>(e - Msg) - 4;
}

QN_ERR_T _QN_GetSipInfo(const char *Msg, QN_PROBE_SIP_TASK *SipInfo)
{
    const char *pos = strstr(Msg, "\r\n\r\n");
    QN_ERR_T ret = 0;
    if (pos == nullptr)
        return 0;
    while ((pos = strstr(pos, "m=")) != nullptr) {
        const char *text = pos + 2;
        const char *end = strstr(text, "\r\n");
        if (end == nullptr)
            break;
        const size_t len = static_cast<size_t>(end - text);
        if (len >= QN_PROBE_SIP_MEDIA_LINE_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sip media segment is too large\n");
            return -EOVERFLOW;
        }
        char line[QN_PROBE_SIP_MEDIA_LINE_MAX] = {0};
        memcpy(line, text, len);
        const char *kw;
        uint8_t *count;
        uint16_t *ports;
        const char *kind;
        if ((kw = strstr(line, "application")) != nullptr) {
            count = &SipInfo->AppNum;
            ports = SipInfo->AppPort;
            kind = "app";
            kw += strlen("application");
        } else if ((kw = strstr(line, "audio")) != nullptr) {
            count = &SipInfo->AudioNum;
            ports = SipInfo->AudioPort;
            kind = "audio";
            kw += strlen("audio");
        } else if ((kw = strstr(line, "video")) != nullptr) {
            count = &SipInfo->VedioNum;
            ports = SipInfo->VedioPort;
            kind = "vedio";
            kw += strlen("video");
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "media type is unknown\n");
            pos = end;
            continue;
        }
        if (*count >= QN_PROBE_SIP_MEDIA_MAX) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sip media %s number is too much\n", kind);
            return -EOVERFLOW;
        }
        // The port begins one character after the keyword.
        const char *num = *kw != '\0' ? kw + 1 : kw;
        ports[(*count)++] = static_cast<uint16_t>(DecimalValue(num));
        pos = end;
    }
    return ret;
}

QN_ERR_T QN_ProbeParseSipPkt(const char *Pkt, size_t PktLen, QN_PROBE_SIP_TASK *SipInfo, size_t *ContentLen,
                             size_t *MsgBodyLen)
{
    if (PktLen >= QN_PROBE_SIP_MAX_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Sip length is more than %zu\n", static_cast<size_t>(QN_PROBE_SIP_MAX_LEN));
        return -EOVERFLOW;
    }
    if (Pkt == nullptr || SipInfo == nullptr)
        return -EINVAL;
    char msg[QN_PROBE_SIP_MAX_LEN] = {0};
    memcpy(msg, Pkt, PktLen);
    QN_ERR_T ret;
    if (ContentLen != nullptr && (ret = _QN_GetContentLength(msg, ContentLen)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get content length failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    if (MsgBodyLen != nullptr)
        _QN_GetMsgBodyLength(msg, PktLen, MsgBodyLen);
    if ((ret = _QN_GetSipInfo(msg, SipInfo)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get sip Info failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    return 0;
}

size_t QN_GetTcpSipPktLength(void)
{
    return strlen(g_ProbeSipTcpPkt);
}

size_t QN_GetUdpSipPktLength(void)
{
    return strlen(g_ProbeSipUdpPkt);
}

QN_ERR_T QN_CreateSipTcpPkt(char *Pkt, size_t PayloadLen)
{
    return CopyTemplate(Pkt, PayloadLen, g_ProbeSipTcpPkt, QN_GetTcpSipPktLength(), "Sip tcp pkt buffer is too small");
}

QN_ERR_T QN_CreateSipUdpPkt(char *Pkt, size_t PayloadLen)
{
    return CopyTemplate(Pkt, PayloadLen, g_ProbeSipUdpPkt, QN_GetUdpSipPktLength(), "Sip udp pkt buffer is too small");
}

QN_ERR_T QN_GetTcpSipPktInfo(QN_PROBE_SIP_TASK *SipInfo)
{
    return QN_ProbeParseSipPkt(g_ProbeSipTcpPkt, QN_GetTcpSipPktLength(), SipInfo, nullptr, nullptr);
}

QN_ERR_T QN_GetUdpSipPktInfo(QN_PROBE_SIP_TASK *SipInfo)
{
    return QN_ProbeParseSipPkt(g_ProbeSipUdpPkt, QN_GetUdpSipPktLength(), SipInfo, nullptr, nullptr);
}
