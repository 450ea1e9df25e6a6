#include "cpe-agent/src/modules/probeclient/quiltnetProbeRTSP.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "librtc/agent_log.h"

namespace {

// A sample message: its values mean nothing to the system, its structure and length do.
const char sg_ProbeRtspPkt[] = "DESCRIBE rtsp://media.stream.example.test/abc RTSP/1.0\r\n"
                               "User-Agent: ExamplePlayer/12.01 guid/0123ABCD-4567-89EF-0123-456789ABCDEF\r\n"
                               "Accept: application/sdp\r\n"
                               "Accept-Charset: UTF-8, *;q=0.1\r\n"
                               "X-Accept-Authentication: Negotiate, NTLM, Digest, Basic\r\n"
                               "Accept-Language: en-GB, *;q=0.1\r\n"
                               "CSeq: 1\r\n"
                               "Supported: com.example.wms.extens.one, com.example.wms.extension.two, "
                               "com.example.wms.ext.three, com.example.wms.ext.four, com.example.wms.ext.five\r\n"
                               "\r\n";

} // namespace

uint16_t QN_GetRtspPktLength(void)
{
    return static_cast<uint16_t>(strlen(sg_ProbeRtspPkt));
}

QN_ERR_T QN_CreateRtspPkt(char *Pkt, size_t PayloadLen)
{
    const size_t len = QN_GetRtspPktLength();
    if (Pkt == nullptr || PayloadLen < len) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pkt buffer is too small!\n");
        return -EOVERFLOW;
    }
    memcpy(Pkt, sg_ProbeRtspPkt, len);
    return 0;
}

QN_ERR_T QN_GetRtspPktInfo(QN_PROBE_LENGTH_TASK *Info)
{
    if (Info == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NULL ptr!\n");
        return -EINVAL;
    }
    Info->Length = htons(QN_GetRtspPktLength());
    return 0;
}
