// Reads arbitrary bytes as filterConfig.conf. Whatever the reader accepts must give payloads of
// IpCnt x 20 + 4 bytes (an emptied list is its count 0 alone), IPv4 entries before IPv6 ones,
// prefix lengths within their family. What the file reader keeps of the text (whitespace between
// tokens left out, fed in pieces cut where the input says) must read exactly as the text does.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpFilter.h"
#include "tessel/common/qn_conf_netio.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

void CheckPayload(const std::vector<uint8_t> &P)
{
    if (P.empty())
        return;
    uint32_t cnt = 0;
    if (P.size() < 4)
        abort();
    memcpy(&cnt, P.data(), 4);
    if (P.size() != 4 + 20ULL * cnt)
        abort();
    bool seenV6 = false;
    for (uint32_t i = 0; i < cnt; i++) {
        QN_CONF_IP_MASK m;
        memcpy(&m, P.data() + 4 + 20ULL * i, sizeof(m));
        if (m.IpType > 1 || (m.IpType == 0 && (seenV6 || m.Mask > 32)) || m.Mask > 128)
            abort();
        seenV6 = seenV6 || m.IpType == 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    QnIpFilterRecords out;
    std::string why;
    int rc = QN_AgentIpFilterFromText(reinterpret_cast<const char *>(data), size, &out, &why);
    if (rc != 0 && (why.empty() || !out.Inclusive.empty() || !out.Exclusive.empty()))
        abort();
    CheckPayload(out.Inclusive);
    CheckPayload(out.Exclusive);

    QnIpFilterCompactor compact;
    const size_t cut = size == 0 ? 0 : data[0] % size;
    if (!compact.Feed(reinterpret_cast<const char *>(data), cut) ||
        !compact.Feed(reinterpret_cast<const char *>(data) + cut, size - cut))
        abort();
    const std::string &kept = compact.Finish();
    QnIpFilterRecords again;
    std::string whyAgain;
    if (kept.size() > size || compact.Cut() ||
        QN_AgentIpFilterFromText(kept.data(), kept.size(), &again, &whyAgain) != rc ||
        again.Inclusive != out.Inclusive || again.Exclusive != out.Exclusive)
        abort();
    return 0;
}
