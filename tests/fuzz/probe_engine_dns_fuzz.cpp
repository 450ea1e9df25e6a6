// Arbitrary bytes as a resolver's reply to the probe engine's direct query, walked for an IPv4
// and for an IPv6 address: no read leaves the reply and nothing past the output is written.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDnsResolve.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    // An exact-size copy, so that a read past the reply is caught.
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[Size > 0 ? Size : 1]);
    memcpy(pkt.get(), Data, Size);
    uint32_t v4 = 0;
    (void)QNCtrl_ProbeCDnsReadAddress(pkt.get(), Size, AF_INET, &v4);
    uint8_t v6[16];
    (void)QNCtrl_ProbeCDnsReadAddress(pkt.get(), Size, AF_INET6, v6);
    return 0;
}
