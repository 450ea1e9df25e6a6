// The tunnel SYN option walk on arbitrary TCP headers: the header is copied into a buffer of
// exactly the given length (so no read may pass it) and the answer is one of the three types.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/private/orvexEngineTcpTunnel.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size > 60)
        return 0;
    std::vector<uint8_t> tcp(Data, Data + Size);
    const uint32_t t = ORV_ELttCheckTcpPacketOptions(nullptr, tcp.empty() ? nullptr : tcp.data(), uint32_t(Size));
    qnfuzz::Check(t == ORV_LTT_SYN_TYPE_NONE || t == ORV_LTT_SYN_TYPE_V1 || t == ORV_LTT_SYN_TYPE_V2);
    uint16_t d;
    if (Size > 20)
        _ORV_ELttReadDelayOption(tcp.data() + 20, uint32_t(Size - 20), &d);
    return 0;
}
