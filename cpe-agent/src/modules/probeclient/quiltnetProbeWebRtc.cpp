#include "cpe-agent/src/modules/probeclient/quiltnetProbeWebRtc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "librtc/agent_log.h"

namespace {

// A sample message: its values mean nothing to the system, its structure and length do.
const char g_ProbeWebRtcPkt[] =
    "v=0\r\n"
    "o=- 1234567890123456789 2 IN IP4 10.130.140.150\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-lite\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS 0123abcd-45ef-6789-abcd-0123456789ab\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 104 9 0 8 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:12345678901234567\r\n"
    "a=ice-pwd:0123456789abcdef01234567\r\n"
    "a=fingerprint:sha-256 "
    "0B:30:55:7A:9F:C4:E9:0E:33:58:7D:A2:C7:EC:11:36:5B:80:A5:CA:EF:14:39:5E:83:A8:CD:F2:17:3C:61:86\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=rtcp-fb:111 nack\r\n"
    "a=fmtp:111 minptime=20\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:12345678 cname:abcdefghijklmnop\r\n"
    "a=ssrc:12345678 msid:0123abcd-45ef-6789-abcd-0123456789ab fedcba98-7654-3210-fedc-ba9876543210\r\n"
    "a=ssrc:12345678 mslabel:0123abcd-45ef-6789-abcd-0123456789ab\r\n"
    "a=ssrc:12345678 label:fedcba98-7654-3210-fedc-ba9876543210\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 122 102 125 107 124 120 123 119\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:12345678901234567\r\n"
    "a=ice-pwd:0123456789abcdef01234567\r\n"
    "a=fingerprint:sha-256 "
    "0B:30:55:7A:9F:C4:E9:0E:33:58:7D:A2:C7:EC:11:36:5B:80:A5:CA:EF:14:39:5E:83:A8:CD:F2:17:3C:61:86\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:4 urn:3gpp:video-orientation\r\n"
    "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:122 H264/90000\r\n"
    "a=rtcp-fb:122 ccm fir\r\n"
    "a=rtcp-fb:122 nack\r\n"
    "a=rtcp-fb:122 nack pli\r\n"
    "a=rtcp-fb:122 goog-remb\r\n"
    "a=rtcp-fb:122 transport-cc\r\n"
    "a=fmtp:122 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:102 rtx/90000\r\n"
    "a=fmtp:102 apt=122\r\n"
    "a=rtpmap:125 H264/90000\r\n"
    "a=rtcp-fb:125 ccm fir\r\n"
    "a=rtcp-fb:125 nack\r\n"
    "a=rtcp-fb:125 nack pli\r\n"
    "a=rtcp-fb:125 goog-remb\r\n"
    "a=rtcp-fb:125 transport-cc\r\n"
    "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 rtx/90000\r\n"
    "a=fmtp:107 apt=125\r\n"
    "a=rtpmap:124 H264/90000\r\n"
    "a=rtcp-fb:124 ccm fir\r\n"
    "a=rtcp-fb:124 nack\r\n"
    "a=rtcp-fb:124 nack pli\r\n"
    "a=rtcp-fb:124 goog-remb\r\n"
    "a=rtcp-fb:124 transport-cc\r\n"
    "a=fmtp:124 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d0032\r\n"
    "a=rtpmap:120 rtx/90000\r\n"
    "a=fmtp:120 apt=124\r\n"
    "a=rtpmap:123 H264/90000\r\n"
    "a=rtcp-fb:123 ccm fir\r\n"
    "a=rtcp-fb:123 nack\r\n"
    "a=rtcp-fb:123 nack pli\r\n"
    "a=rtcp-fb:123 goog-remb\r\n"
    "a=rtcp-fb:123 transport-cc\r\n"
    "a=fmtp:123 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"
    "a=rtpmap:119 rtx/90000\r\n"
    "a=fmtp:119 apt=123\r\n"
    "a=ssrc-group:FID 23456789 34567890\r\n"
    "a=ssrc:23456789 cname:abcdefghijklmnop\r\n"
    "a=ssrc:23456789 msid:0123abcd-45ef-6789-abcd-0123456789ab fedcba98-7654-3210-fedc-ba9876543210\r\n"
    "a=ssrc:23456789 mslabel:0123abcd-45ef-6789-abcd-0123456789ab\r\n"
    "a=ssrc:23456789 label:fedcba98-7654-3210-fedc-ba9876543210\r\n"
    "a=ssrc:34567890 cname:abcdefghijklmnop\r\n"
    "a=ssrc:34567890 msid:0123abcd-45ef-6789-abcd-0123456789ab fedcba98-7654-3210-fedc-ba9876543210\r\n"
    "a=ssrc:34567890 mslabel:0123abcd-45ef-6789-abcd-0123456789ab\r\n"
    "a=ssrc:34567890 label:fedcba98-7654-3210-fedc-ba9876543210\r\n";

} // namespace

uint16_t QN_GetWebRtcPktLength(void)
{
    return static_cast<uint16_t>(strlen(g_ProbeWebRtcPkt));
}

QN_ERR_T QN_CreateWebRtcPkt(char *Pkt, size_t PayloadLen)
{
    const size_t len = QN_GetWebRtcPktLength();
    if (Pkt == nullptr || PayloadLen < len) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "WebRtc pkt buffer is too small\n");
        return -EOVERFLOW;
    }
    memcpy(Pkt, g_ProbeWebRtcPkt, len);
    return 0;
}

QN_ERR_T QN_GetWebRtcPktInfo(QN_PROBE_LENGTH_TASK *Info)
{
    if (Info == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NULL ptr!\n");
        return -EINVAL;
    }
    Info->Length = htons(QN_GetWebRtcPktLength());
    return 0;
}
