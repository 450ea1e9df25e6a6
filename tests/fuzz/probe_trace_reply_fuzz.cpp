// Arbitrary bytes as a datagram on the traceroute's raw IPv4 socket and as a message on its
// ICMPv6 socket: no read leaves the bytes, and a reply is accepted only with the code it names.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTraceRt.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    if (Size < 4)
        return 0;
    // The first four bytes choose the echo id and the TTL; the rest is the packet, copied to
    // an exact-size block so that a read past it is caught.
    const uint16_t id = static_cast<uint16_t>(Data[0] << 8 | Data[1]);
    const uint16_t seq = static_cast<uint16_t>(Data[2] << 8 | Data[3]);
    const size_t len = Size - 4;
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[len > 0 ? len : 1]);
    memcpy(pkt.get(), Data + 4, len);
    QN_TRACE_ROUTE_REPLY_CODE code = QN_TRACE_RESULT_UNUSED;
    if (_QNCtrl_ProbeCTraceRtParseRecvIcmpv4Pkt(pkt.get(), len, seq, id, &code) == 0 &&
        code != QN_TRACE_RESULT_TIMEEXCEED && code != QN_TRACE_RESULT_REACHED)
        abort();
    code = QN_TRACE_RESULT_UNUSED;
    if (_QNCtrl_ProbeCTraceRtParseRecvIcmpv6Pkt(pkt.get(), len, seq, id, &code) == 0 &&
        code != QN_TRACE_RESULT_TIMEEXCEED && code != QN_TRACE_RESULT_REACHED)
        abort();
    return 0;
}
