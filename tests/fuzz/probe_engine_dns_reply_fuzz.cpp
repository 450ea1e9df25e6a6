// Arbitrary bytes as a DNS server's reply to a cycle of the DNS probe method: matched to the
// cycle's queries and walked for its RCODE and addresses. No read leaves the reply, at most 20
// addresses are kept, and at most one reply is counted per query.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <memory>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    // An exact-size copy, so that a read past the reply is caught.
    std::unique_ptr<uint8_t[]> reply(new uint8_t[Size > 0 ? Size : 1]);
    memcpy(reply.get(), Data, Size);

    // Three queries sent: identifiers 0x1234 to 0x1236, each question for "probe.test" A
    // (12 + 12 + 4 bytes), the third one long ago.
    const size_t kNum = 4;
    QNCTRL_PROBE_C_DNS_PKT_INFO pkts[kNum];
    memset(pkts, 0, sizeof(pkts));
    const uint64_t now = 10000000;
    for (size_t i = 0; i < 3; ++i) {
        pkts[i].Seq = 0x1234 + static_cast<uint32_t>(i);
        pkts[i].SendPktLength = 28;
        pkts[i].SendTimestamp = i == 2 ? 1 : now - 1000;
    }
    QNCTRL_PROBE_C_DNS_TASK_STAT stat = {0x1237, 3, 0};
    // The same reply twice: the second one never counts again.
    for (int round = 0; round < 2; ++round) {
        (void)QNCtrl_ProbeCDnsMatchReply(pkts, kNum, &stat, 2000000, now, reply.get(), Size);
        if (stat.CurrentPktRx > 1)
            abort();
    }
    for (const auto &p : pkts)
        if (p.Answer.AnswerIpCount > QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX)
            abort();

    // The answer walk on its own, from every start a query could have had.
    QNCTRL_PROBE_C_TASK_DNS_PKT_RES ans;
    for (size_t start : {size_t{12}, size_t{28}, Size}) {
        memset(&ans, 0, sizeof(ans));
        QNCtrl_ProbeCDnsReadAnswers(reply.get(), Size, start, &ans);
        if (ans.AnswerIpCount > QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX)
            abort();
    }
    return 0;
}
