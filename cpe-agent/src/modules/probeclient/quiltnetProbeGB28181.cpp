#include "cpe-agent/src/modules/probeclient/quiltnetProbeGB28181.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "librtc/agent_log.h"

namespace {

// A sample message: its values mean nothing to the system, its structure and length do.
const char sg_ProbeGB28181Pkt[] = "REGISTER sip:340200000013200000@192.168.1.7:7100 SIP/2.0\r\n"
                                  "Via: SIP/2.0/UDP 192.168.1.64:7100;rport;branch=z9hG4bK1234567890\r\n"
                                  "From: <sip:340200000013200000@192.168.1.64:7100>;tag=123456789\r\n"
                                  "To: <sip:340200000013200000@192.168.1.64:7100>\r\n"
                                  "Call-ID: 123456789\r\n"
                                  "CSeq: 1 REGISTER\r\n"
                                  "Contact: <sip:340200000013200000@192.168.1.64:7100>\r\n"
                                  "Max-Forwards: 70\r\n"
                                  "User-Agent: ExampleCa\r\n"
                                  "Expires: 7200\r\n"
                                  "Content-Length: 0\r\n"
                                  "\r\n";

} // namespace

uint16_t QN_GetGB28181PktLength(void)
{
    return static_cast<uint16_t>(strlen(sg_ProbeGB28181Pkt));
}

QN_ERR_T QN_CreateGB28181Pkt(char *Pkt, size_t PayloadLen)
{
    const size_t len = QN_GetGB28181PktLength();
    if (Pkt == nullptr || PayloadLen < len) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "GB28181 pkt buffer is too small\n");
        return -EOVERFLOW;
    }
    memcpy(Pkt, sg_ProbeGB28181Pkt, len);
    return 0;
}

QN_ERR_T QN_GetGB28181PktInfo(QN_PROBE_LENGTH_TASK *Info)
{
    if (Info == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "NULL ptr!\n");
        return -EINVAL;
    }
    Info->Length = htons(QN_GetGB28181PktLength());
    return 0;
}
