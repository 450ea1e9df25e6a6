// Arbitrary bytes decoded as a policy, DNS-policy, SNAT or DNAT item (the first byte chooses)
// and converted into a zeroed rule record, as the category 13, 43, 11 and 12 tasks do: every
// conversion returns a code and never writes past the record.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "cpe-agent/src/modules/policy/quiltnetAgentNat.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPbToConfRule.h"
#include "tests/fuzz/fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] % 4;
    data++;
    size--;
    std::unique_ptr<QN_CONF_RULE> rule(new QN_CONF_RULE());
    if (kind == 1) {
        DnsPolicyItem *m = dns_policy_item__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_PbToConfDnsPolicyRule(m, rule.get());
            dns_policy_item__free_unpacked(m, nullptr);
        }
        return 0;
    }
    if (kind == 2) {
        SnatItem *m = snat_item__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_PbToConfSnatRule(m, rule.get());
            snat_item__free_unpacked(m, nullptr);
        }
        return 0;
    }
    if (kind == 3) {
        DnatItem *m = dnat_item__unpack(nullptr, size, data);
        if (m != nullptr) {
            QN_PbToConfDnatRule(m, rule.get());
            dnat_item__free_unpacked(m, nullptr);
        }
        return 0;
    }
    PolicyItem *m = policy_item__unpack(nullptr, size, data);
    if (m != nullptr) {
        BOOL a = FALSE, b = FALSE, c = FALSE;
        QN_PbToConfPolicyRule(m, rule.get(), &a, &b, &c);
        policy_item__free_unpacked(m, nullptr);
    }
    return 0;
}
