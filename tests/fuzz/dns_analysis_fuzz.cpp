// The DNS analysis on arbitrary messages. Input: the DNS payload from its header on. Both
// analyses run whatever the validity check said: neither may lean on it to stay in bounds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qnconn/acsname/qn_dns.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

bool Terminated(const char *Text, size_t Size)
{
    return memchr(Text, '\0', Size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    const auto *hdr = reinterpret_cast<const QN_DNS_HEADER *>(Data);
    int valid = QN_AcsNameCheckDnsPacketValid(hdr, Size);
    if (valid != 0 && Size >= QN_DNS_HEADER_LEN && valid != -22)
        __builtin_trap();

    QN_DNS_DOMAIN_INFO info{};
    int ret = QN_DnsRequestAnalysis(hdr, Size, &info);
    if (ret > 0 || ((info.Flags & QN_DNS_DOMAIN_VALID) != 0 && (ret != 0 || !Terminated(info.Domain, 256))))
        __builtin_trap();

    static QN_DNS_DOMAIN_IP answer, referral;
    static QN_DNS_CNAME_DOMAINS cnames;
    memset(&answer, 0, sizeof(answer));
    memset(&referral, 0, sizeof(referral));
    memset(&cnames, 0, sizeof(cnames));
    ret = QN_DnsReplyAnalysis(hdr, Size, &answer, &referral, &cnames);
    if (ret > 0 || answer.IpNum > QN_DNS_MAX_IP_NUM || referral.IpNum > QN_DNS_MAX_IP_NUM ||
        cnames.CnameNum > QN_DNS_MAX_CNAME_NUM || !Terminated(answer.Domain, 256) || !Terminated(referral.Domain, 256))
        __builtin_trap();
    for (uint32_t i = 0; i < cnames.CnameNum; i++)
        if ((cnames.Cname[i].Flags & QN_DNS_CNAME_VALID) != 0 && !Terminated(cnames.Cname[i].Domain, 256))
            __builtin_trap();
    return 0;
}
