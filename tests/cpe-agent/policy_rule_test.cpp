// The controller's policy and DNS-policy items as rule records: the conversion's edge cases,
// the handlers' IMC requests (module 4) against a recording server in this process, the
// policy-state notices and the agent's own rules.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "cpe-agent/src/base/agent_identity.h"
#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_csvr.h"
#include "cpe-agent/src/core/agent_notify.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/modules/policy/policy_rule_services.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentNat.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPbToConfRule.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentPolicy.h"
#include "librtc/rtc_netio.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "test_cpe_agent_paths.h"

namespace {

using qnagenttest::ImcRecorder;
using qnagenttest::ImcRequest;

// The parentheses in new QN_CONF_RULE() value-initialise the record, so fields that a conversion
// leaves alone read as zero, padding included. The checks for untouched fields and the
// byte-for-byte comparison in BytesMatchTheDocumentedOffsets depend on that. The record is large
// (17544 bytes in that test), which the heap takes more easily than a stack frame.
std::unique_ptr<QN_CONF_RULE> NewRule()
{
    return std::unique_ptr<QN_CONF_RULE>(new QN_CONF_RULE());
}

// A policy item built from parts that live as long as the builder.
struct Item {
    // The protobuf-c INIT macros set the message descriptor and leave optional fields absent, with
    // their has_ members 0. A case therefore has to set both has_x and x to give a value; setting
    // x alone leaves the field absent for a reader that looks at has_x.
    PolicyItem P = POLICY_ITEM__INIT;
    BaseForward F = BASE_FORWARD__INIT;
    PolicyMatch M = POLICY_MATCH__INIT;
    PolicyAction A = POLICY_ACTION__INIT;
    FiveTuple T = FIVE_TUPLE__INIT;
    std::vector<IpType> v4;
    // The generated messages take an array of pointers, not of elements. So most lists come in
    // pairs: v4 owns the elements and v4p holds their addresses in the order in which the message
    // will show them.
    std::vector<IpType *> v4p;
    std::vector<Ipv6Type> v6;
    std::vector<Ipv6Type *> v6p;
    std::vector<Range> ranges;
    std::vector<Range *> portp;
    std::vector<Cidr> cidrs;
    std::vector<Ipv6Range> r6;
    std::vector<Ipv6Cidr> cidrs6;
    std::vector<uint8_t> bytes;
    std::vector<PolicyMatchPort> mports;
    std::vector<PolicyMatchPort *> mportp;
    std::vector<Connectivity> conns;
    std::vector<Connectivity *> connp;
    std::vector<PolicyOutput> outs;
    std::vector<PolicyOutput *> outp;
    std::vector<PolicyWan> wans;
    std::vector<PolicyWan *> wanp;
    std::vector<PolicyLan> lans;
    std::vector<PolicyLan *> lanp;
    std::vector<char *> ipsets;
    // Without further changes the item converts with result 0: rule 17 in zone 1, an empty match
    // and strategy 0 marked as present. A case changes just what it is about. P points at members
    // of the same object, so a copied Item would still refer to the parts of its source; build it
    // in place and pass it by reference.
    Item()
    {
        F.id = 17;
        F.zone = 1;
        P.forwardparams = &F;
        P.match = &M;
        P.action = &A;
        A.has_strategy = 1;
        A.strategy = 0;
        // The reservations are needed for correctness, not speed. Addresses of elements are stored
        // while the vectors still grow, and a reallocation would leave those pointers dangling.
        // The largest port case takes 1025 of the 4096 ranges. Raise the numbers before adding a
        // case that goes beyond them. The pointer vectors need no reservation, because data() is
        // read again after they were filled.
        v4.reserve(2048);
        v6.reserve(2048);
        ranges.reserve(4096);
        cidrs.reserve(256);
        cidrs6.reserve(256);
        r6.reserve(256);
        bytes.reserve(8192);
        mports.reserve(256);
        conns.reserve(256);
        outs.reserve(256);
        wans.reserve(256);
        lans.reserve(256);
    }
    void Tuple() { M.fivetuple = &T; }
    // Fill gets the fresh element and its index within this call and decides which form the
    // element has: address, prefix, range or none. A second call appends to the list instead of
    // replacing it, since the count comes from the whole of v4p.
    void DstV4(size_t N, std::function<void(IpType &, size_t)> Fill)
    {
        Tuple();
        for (size_t i = 0; i < N; i++) {
            v4.push_back(IP_TYPE__INIT);
            Fill(v4.back(), i);
            v4p.push_back(&v4.back());
        }
        // Count and array pointer are taken after the loop because v4p may have moved while it
        // grew.
        T.n_dstips = v4p.size();
        T.dstips = v4p.data();
    }
    // Appends one 16-byte address and returns its first byte. The address is 0x20, fourteen zero
    // bytes and then Last, so Last = 9 gives 2000::9. The pointer lasts while bytes stays within
    // its reserved 8192, which is room for 512 addresses; a range uses two of them.
    const uint8_t *Bytes16(uint8_t Last)
    {
        for (int i = 0; i < 15; i++)
            bytes.push_back(i == 0 ? 0x20 : 0);
        bytes.push_back(Last);
        return &bytes[bytes.size() - 16];
    }
    // With AsRange each element is the range 2000::1 to 2000::9. Otherwise element i is the
    // address 2000::i, so a check can tell by the last byte which source element landed in a given
    // slot of the record.
    void DstV6(size_t N, bool AsRange)
    {
        Tuple();
        for (size_t i = 0; i < N; i++) {
            v6.push_back(IPV6_TYPE__INIT);
            Ipv6Type &e = v6.back();
            if (AsRange) {
                r6.push_back(IPV6_RANGE__INIT);
                r6.back().ipv6begin = {16, const_cast<uint8_t *>(Bytes16(1))};
                r6.back().ipv6end = {16, const_cast<uint8_t *>(Bytes16(9))};
                e.ipv6range = &r6.back();
            } else {
                e.has_ipv6 = 1;
                e.ipv6 = {16, const_cast<uint8_t *>(Bytes16(static_cast<uint8_t>(i)))};
            }
            v6p.push_back(&e);
        }
        T.n_dstipv6s = v6p.size();
        T.dstipv6s = v6p.data();
    }
    // Len is stored even when HasLen is false. A conversion that read len without looking at
    // has_len would therefore be caught by a case that passes false with another length.
    Range *NewRange(uint32_t Begin, bool HasLen, uint32_t Len)
    {
        ranges.push_back(RANGE__INIT);
        ranges.back().begin = Begin;
        ranges.back().has_len = HasLen;
        ranges.back().len = Len;
        return &ranges.back();
    }
    // Gives N entries with the same range, enough for the count limits. The pointers sit in portp,
    // which stays reachable for the case: it may replace an entry afterwards and the message sees
    // the change, as the null port case does.
    void SrcPorts(size_t N, uint32_t Begin, bool HasLen, uint32_t Len)
    {
        Tuple();
        for (size_t i = 0; i < N; i++)
            portp.push_back(NewRange(Begin, HasLen, Len));
        T.n_srcports = portp.size();
        T.srcports = portp.data();
    }
    Connectivity *Conn(uint32_t Label, uint32_t Vni)
    {
        conns.push_back(CONNECTIVITY__INIT);
        conns.back().label = Label;
        conns.back().vni = Vni;
        return &conns.back();
    }
    // Attaches the list to the action again after each output, because outp may move when it
    // grows. The returned reference stays good over further calls, since outs itself is reserved;
    // the mixed-outputs case holds three of them at once.
    PolicyOutput &Out(uint32_t Type)
    {
        outs.push_back(POLICY_OUTPUT__INIT);
        outs.back().outputtype = Type;
        outp.push_back(&outs.back());
        A.n_policyoutput = outp.size();
        A.policyoutput = outp.data();
        return outs.back();
    }
    // Priority false leaves the optional field absent, not present with 0.
    PolicyWan *Wan(uint32_t Id, bool Priority)
    {
        wans.push_back(POLICY_WAN__INIT);
        wans.back().id = Id;
        wans.back().has_priority = Priority;
        wans.back().priority = Priority ? 1 : 0;
        return &wans.back();
    }
    PolicyLan *Lan(uint32_t Id)
    {
        lans.push_back(POLICY_LAN__INIT);
        lans.back().id = Id;
        return &lans.back();
    }
    // The generated field is a non-const char pointer, hence the cast. The strings are not copied,
    // so they must outlive the item; the callers pass literals.
    void SrcIpsetIds(std::vector<const char *> Ids)
    {
        for (const char *s : Ids)
            ipsets.push_back(const_cast<char *>(s));
        M.n_srcipsetids = ipsets.size();
        M.srcipsetids = ipsets.data();
    }
};

// The three indication pointers default to null, and the table cases call the conversion that way.
// Only IndicationsReportTheSetKind passes variables for them.
int Convert(Item &I, QN_CONF_RULE *R, BOOL *SuperDst = nullptr, BOOL *SuperSrcSite = nullptr,
            BOOL *SuperDstSite = nullptr)
{
    return QN_PbToConfPolicyRule(&I.P, R, SuperDst, SuperSrcSite, SuperDstSite);
}

// A destination list of one IPv4 prefix.
std::function<void(Item &)> DstCidr(uint32_t Ip, uint32_t Mask)
{
    // Ip and Mask are captured by value because the builder runs much later, when the case table
    // is walked and the arguments of this call are gone.
    return [Ip, Mask](Item &I) {
        I.cidrs.push_back(CIDR__INIT);
        Cidr *c = &I.cidrs.back();
        c->ip = Ip;
        c->mask = Mask;
        // The pointer to the new prefix stays good because cidrs is reserved. has_ip is left at 0,
        // so the element carries the prefix form alone.
        I.DstV4(1, [c](IpType &E, size_t) { E.cidr = c; });
    };
}

// A destination list of one IPv6 prefix.
std::function<void(Item &)> DstCidr6(uint32_t Mask)
{
    // DstV6 first makes a plain address element. Its bytes are then handed to the prefix and
    // has_ipv6 is cleared, so that the element has exactly one form. The list already holds the
    // element's address, so these later changes are visible through T.dstipv6s.
    return [Mask](Item &I) {
        I.DstV6(1, false);
        I.cidrs6.push_back(IPV6_CIDR__INIT);
        Ipv6Cidr *c = &I.cidrs6.back();
        c->ipv6 = I.v6.back().ipv6;
        c->ipv6mask = Mask;
        I.v6.back().has_ipv6 = 0;
        I.v6.back().ipv6cidr = c;
    };
}

// One row of a conversion table. Want is the expected return code. Check looks at the record and
// runs just when Want is 0, which is why the refused rows carry nullptr: the record's content
// after a failure is not examined.
struct ConvCase {
    const char *Name;
    std::function<void(Item &)> Build;
    int Want;
    std::function<void(const QN_CONF_RULE &)> Check;
};

TEST(PolicyRuleConversion, EdgeCasesTable)
{
    // The agent's base configuration is shared by the whole process. Customer 900 and device 901
    // stand for the agent's own site in the rows below: they are the fallback for a missing
    // customer id and the values that make a destination the own site. Both go back to 0 at the
    // end so that later tests don't inherit them.
    g_AgentBaseConf.CustomerId = 900;
    g_AgentBaseConf.DeviceId = 901;
    const std::vector<ConvCase> cases = {
        {"zone 256 refused", [](Item &I) { I.F.zone = 256; }, -EINVAL, nullptr},
        {"zone 255 accepted", [](Item &I) { I.F.zone = 255; }, 0,
         [](const QN_CONF_RULE &R) { EXPECT_EQ(R.Zone, 255); }},
        {"revalFlag absent gives 0, own customer", [](Item &) {}, 0,
         [](const QN_CONF_RULE &R) {
             // An absent flag must not read as set, and an absent customer id is filled from the
             // base configuration. The time stamp is only checked for not being zero, because the
             // conversion sets it at run time.
             EXPECT_EQ(R.Flags & QN_CONF_RULE_REVAL, 0);
             EXPECT_EQ(R.CustomerId, 900U);
             EXPECT_NE(R.TimeStamp, 0U);
         }},
        {"revalFlag true, customerId, proxyProtocol 257, bypass, probe, transit",
         [](Item &I) {
             I.F.has_revalflag = 1;
             I.F.revalflag = 1;
             I.P.has_customerid = 1;
             I.P.customerid = 7;
             I.P.has_proxyprotocol = 1;
             I.P.proxyprotocol = 257;
             I.P.has_bypass = 1;
             I.P.bypass = 1;
             I.P.has_probeenable = 1;
             I.P.probeenable = 1;
             I.P.has_transit = 1;
             I.P.transit = 1;
             I.P.has_inboundratelimitid = 1;
             I.P.inboundratelimitid = 5;
         },
         0,
         [](const QN_CONF_RULE &R) {
             // The comparison covers the whole flag word, so an extra bit fails too. Bypass shows
             // up as the INVALID bit: a bypassed rule is still converted and sent, but marked.
             EXPECT_EQ(R.Flags, QN_CONF_RULE_REVAL | QN_CONF_RULE_INVALID | QN_CONF_RULE_PROBE | QN_CONF_RULE_TRANSIT);
             EXPECT_EQ(R.CustomerId, 7U);
             // The proxy protocol is cut to its low byte, 257 - 256 = 1, whereas a zone or a match
             // DSCP of 256 is refused. The two treatments should not be swapped by accident.
             EXPECT_EQ(R.ProxyProtocol, 1);
             EXPECT_EQ(R.Actions.InboundRateLimitId, 5U);
             EXPECT_EQ(R.Actions.OutboundRateLimitId, 0U);
         }},
        {"dscp 256 refused",
         [](Item &I) {
             I.M.has_dscp = 1;
             I.M.dscp = 256;
         },
         -EOVERFLOW, nullptr},
        {"65 destination addresses refused",
         [](Item &I) {
             I.DstV4(40, [](IpType &E, size_t K) {
                 E.has_ip = 1;
                 E.ip = 0x0A000000U + static_cast<uint32_t>(K);
             });
             // 40 IPv4 and 25 IPv6 addresses make 65. The limit of 64 holds for both families
             // together, so neither list alone would trigger the refusal.
             I.DstV6(25, false);
         },
         -EOVERFLOW, nullptr},
        {"64 destination addresses accepted",
         [](Item &I) {
             I.DstV4(40, [](IpType &E, size_t K) {
                 E.has_ip = 1;
                 E.ip = 0x0A000000U + static_cast<uint32_t>(K);
             });
             I.DstV6(24, false);
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.DstIpNum, 64);
             EXPECT_EQ(R.Match.Dst.Ip[0].Ip, 0x0A000000U);
             EXPECT_EQ(R.Match.Dst.Ip[0].Mask, 32);
             // IPv4 entries come first in the record and IPv6 entries follow without a gap. Slot
             // 40 is thus the first IPv6 address and slot 63 is IPv6 element 63 - 40 = 23, whose
             // last byte is 23. Single addresses get the full mask of their family, 32 or 128.
             EXPECT_EQ(R.Match.Dst.Ip[40].IpType, 1);
             EXPECT_EQ(R.Match.Dst.Ip[40].Mask, 128);
             EXPECT_EQ(R.Match.Dst.Ip[63].Ip6.In6.U6Addr8[15], 23);
             EXPECT_EQ(R.Match.Flags & QN_CONF_RULE_MATCH_DST_IP_RANGE, 0);
         }},
        {"an entry without address, prefix or range is left out",
         [](Item &I) {
             I.DstV4(3, [](IpType &E, size_t K) {
                 // Element 1 stays empty while elements 0 and 2 carry the addresses 1 and 3. The
                 // record closes the gap: two entries, and address 3 sits in slot 1.
                 if (K != 1) {
                     E.has_ip = 1;
                     E.ip = static_cast<uint32_t>(K + 1);
                 }
             });
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.DstIpNum, 2);
             EXPECT_EQ(R.Match.Dst.Ip[1].Ip, 3U);
         }},
        {"a list of which no entry converts is refused: an empty list would match every address",
         [](Item &I) { I.DstV4(2, [](IpType &, size_t) {}); }, -EINVAL, nullptr},
        // A prefix or address that the readers refuse fails the rule, also beside good ones: it is
        // no address the rule may leave out.
        {"IPv4 prefix length 33 refused", DstCidr(0x0A010100U, 33), -EINVAL, nullptr},
        {"IPv4 prefix length 256 refused, never cut to /0", DstCidr(0x0A010100U, 256), -EINVAL, nullptr},
        {"IPv4 prefix length 32 accepted", DstCidr(0x0A010101U, 32), 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.DstIpNum, 1);
             EXPECT_EQ(R.Match.Dst.Ip[0].Mask, 32);
         }},
        {"IPv6 prefix length 129 refused", DstCidr6(129), -EINVAL, nullptr},
        {"IPv6 prefix length 200 refused, as the IPv4 one above 32", DstCidr6(200), -EINVAL, nullptr},
        {"IPv6 prefix length 128 accepted", DstCidr6(128), 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.DstIpNum, 1);
             EXPECT_EQ(R.Match.Dst.Ip[0].IpType, 1);
             EXPECT_EQ(R.Match.Dst.Ip[0].Mask, 128);
         }},
        {"IPv6 address of 17 bytes refused",
         [](Item &I) {
             I.DstV6(2, false);
             // The first element stays good, so the refusal shows that one unreadable address
             // fails the whole rule. Skipping it would install a rule that matches something other
             // than what was asked for.
             I.v6.back().ipv6.len = 17;
         },
         -EINVAL, nullptr},
        {"IPv6 range with an empty end refused",
         [](Item &I) {
             I.DstV6(2, true);
             // Just the end of the second range is emptied. Its begin and the whole first range
             // are still readable, so both bounds of each range have to be looked at.
             I.r6.back().ipv6end = {0, nullptr};
         },
         -EINVAL, nullptr},
        {"IPv6 range in range form", [](Item &I) { I.DstV6(1, true); }, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.DstIpNum, 1);
             EXPECT_EQ(R.Match.Dst.IpRange[0].IpType, 1);
             EXPECT_EQ(R.Match.Dst.IpRange[0].UpperIp.In6.In6.U6Addr8[15], 9);
             EXPECT_NE(R.Match.Flags & QN_CONF_RULE_MATCH_DST_IP_RANGE, 0);
         }},
        {"IPv4 range without len is its begin",
         [](Item &I) {
             // An absent length means a single address, so the upper bound equals the lower one,
             // 0x0A000005.
             Range *r = I.NewRange(0x0A000005U, false, 0);
             I.DstV4(1, [r](IpType &E, size_t) { E.iprange = r; });
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.Dst.IpRange[0].LowerIp.Ip, 0x0A000005U);
             EXPECT_EQ(R.Match.Dst.IpRange[0].UpperIp.Ip, 0x0A000005U);
         }},
        {"IPv4 range running past the last address refused",
         [](Item &I) {
             // The last address of this range would be 0xFFFFFFF0 + 0x20 - 1 = 0x10000000F, which
             // needs 33 bits. Computed in 32 bits it would wrap to 0x0000000F, an upper bound
             // below the lower one.
             Range *r = I.NewRange(0xFFFFFFF0U, true, 0x20);
             I.DstV4(1, [r](IpType &E, size_t) { E.iprange = r; });
         },
         -EOVERFLOW, nullptr},
        {"prefixes and ranges in one direction refused",
         [](Item &I) {
             Range *r = I.NewRange(0x0A000005U, true, 4);
             I.DstV4(2, [r](IpType &E, size_t K) {
                 // Element 0 is a plain address, stored as a prefix of length 32, and element 1 is
                 // a range. One flag, QN_CONF_RULE_MATCH_DST_IP_RANGE, describes the form of the
                 // whole destination list, so one direction cannot hold both.
                 if (K == 0) {
                     E.has_ip = 1;
                     E.ip = 1;
                 } else {
                     E.iprange = r;
                 }
             });
         },
         -EINVAL, nullptr},
        {"port 65535 with len 2 refused", [](Item &I) { I.SrcPorts(1, 65535, true, 2); }, -EOVERFLOW, nullptr},
        {"port len near 2^32 refused, never wrapped", [](Item &I) { I.SrcPorts(1, 80, true, 0xFFFFFFB1U); }, -EOVERFLOW,
         nullptr},
        {"port 80 with len 0 is port 80", [](Item &I) { I.SrcPorts(1, 80, true, 0); }, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.SrcPortNum, 1);
             // Length 0 counts as one port here, the same result as an absent length. NAT address
             // ranges are stricter: a length of 0 is refused there.
             EXPECT_EQ(R.Match.SrcPort[0].LowerPort, 80);
             EXPECT_EQ(R.Match.SrcPort[0].UpperPort, 80);
         }},
        {"1024 port ranges accepted", [](Item &I) { I.SrcPorts(1024, 1000, true, 10); }, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.SrcPortNum, 1024);
             // The upper port is begin + len - 1, that is 1000 + 10 - 1 = 1009. Looking at the
             // last slot shows that the entire list was converted, not just counted.
             EXPECT_EQ(R.Match.SrcPort[1023].UpperPort, 1009);
         }},
        {"1025 port ranges refused", [](Item &I) { I.SrcPorts(1025, 1000, true, 10); }, -EOVERFLOW, nullptr},
        {"a null port entry stays 0-0 and counted",
         [](Item &I) {
             I.SrcPorts(2, 443, false, 0);
             // Ports and addresses differ in this: a null port entry keeps its slot, with ports
             // 0-0, and the entries behind it keep their positions, while an address element
             // without content is dropped and the list closes up.
             I.portp[0] = nullptr;
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.SrcPortNum, 2);
             EXPECT_EQ(R.Match.SrcPort[0].LowerPort, 0);
             EXPECT_EQ(R.Match.SrcPort[1].LowerPort, 443);
         }},
        {"the own site as destination writes no set",
         [](Item &I) {
             I.M.has_dstcustomerid = I.M.has_dstclientid = 1;
             // 900 and 901 are the base configuration values set at the start of the test. A
             // destination that is the agent's own site adds no condition at all, so the match
             // flags stay 0 and no set name is written.
             I.M.dstcustomerid = 900;
             I.M.dstclientid = 901;
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.Flags, 0);
             EXPECT_EQ(R.Match.Dst.IpSetName[0], '\0');
         }},
        {"a peer site as destination",
         [](Item &I) {
             I.F.has_vpnid = 1;
             I.F.vpnid = 2;
             I.M.has_dstcustomerid = I.M.has_dstclientid = 1;
             I.M.dstcustomerid = 30;
             I.M.dstclientid = 31;
         },
         0,
         [](const QN_CONF_RULE &R) {
             // The name is made of the VPN id, then the peer's customer id and device id. Here the
             // match flag for the set comes from the conversion itself, unlike for the site sets
             // further down, which the caller has to build first.
             EXPECT_STREQ(R.Match.Dst.IpSetName, "vpn2_super_30_31");
             EXPECT_EQ(R.Match.DstCustomerId, 30U);
             EXPECT_NE(R.Match.Flags & QN_CONF_RULE_MATCH_DST_IPSET, 0);
         }},
        {"BGP neighbour wins over the peer site",
         [](Item &I) {
             I.F.has_vpnid = 1;
             I.F.vpnid = 5;
             I.M.has_neighipv4 = 1;
             I.M.neighipv4 = 0x0A000001U;
             I.M.has_dstcustomerid = I.M.has_dstclientid = 1;
             I.M.dstcustomerid = 30;
             I.M.dstclientid = 31;
         },
         0,
         [](const QN_CONF_RULE &R) {
             // With both given, the neighbour's set is used and the peer site leaves no trace:
             // DstCustomerId stays 0. The address is a host-order number, so 0x0A000001 is written
             // as 10.0.0.1.
             EXPECT_STREQ(R.Match.Dst.IpSetName, "vpn5_dyn_10.0.0.1");
             EXPECT_EQ(R.Match.DstCustomerId, 0U);
         }},
        {"source site and site sets conflict",
         [](Item &I) {
             I.M.has_srcclientid = I.M.has_srccustomerid = 1;
             I.M.srccustomerid = 4;
             I.M.srcclientid = 6;
             // A source site and a list of source site sets both need the one source set name in
             // the record, so the rule is refused instead of one of them being dropped silently.
             I.SrcIpsetIds({"a"});
         },
         -EINVAL, nullptr},
        {"site sets alone name the super site set",
         [](Item &I) {
             I.F.has_vpnid = 1;
             I.F.vpnid = 3;
             I.SrcIpsetIds({"a", "b"});
         },
         0,
         [](const QN_CONF_RULE &R) {
             // The super set is named after the rule, not after its members: VPN 3, direction src
             // and rule id 17 from the Item constructor. Two rules with the same members thus have
             // separate sets, and the name can be worked out again from the rule's ids.
             EXPECT_STREQ(R.Match.Src.IpSetName, "vpn3_src_super_siteIpset_17");
             EXPECT_EQ(R.Match.Flags & QN_CONF_RULE_MATCH_SRC_IPSET, 0) << "set by the caller once built";
         }},
        {"access unit 12",
         [](Item &I) {
             I.M.has_dstaccessunitid = 1;
             I.M.dstaccessunitid = 12;
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_STREQ(R.Match.AcsName, "aces12");
             EXPECT_NE(R.Match.Flags & QN_CONF_RULE_MATCH_ACS_NAME, 0);
         }},
        {"in-port connections: label 21 bits, VNI 3 bits",
         [](Item &I) {
             for (int k = 0; k < 2; k++) {
                 I.mports.push_back(POLICY_MATCH_PORT__INIT);
                 I.mportp.push_back(&I.mports.back());
             }
             I.mports[0].porttype = 3;
             // Both values are wider than their fields. The label keeps 21 bits, 0x1FFFFF, and the
             // VNI keeps 3 bits, 7, shifted left by 21 to 0xE00000. Joined they give 0x00FFFFFF,
             // so no excess bit of the label reaches the VNI and none of the VNI goes past bit 23.
             I.mports[0].conn = I.Conn(0xFFFFFFFFU, 0xF);
             I.mports[1].porttype = 1;
             I.mports[1].has_portid = 1;
             I.mports[1].portid = 9;
             I.M.n_inport = 2;
             I.M.inport = I.mportp.data();
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.InPortNum, 2);
             EXPECT_EQ(R.Match.InPort[0].Id, 0x00FFFFFFU);
             EXPECT_EQ(R.Match.InPort[1].Id, 9U);
         }},
        {"65 in-ports refused before anything is written",
         [](Item &I) {
             for (int k = 0; k < 65; k++) {
                 I.mports.push_back(POLICY_MATCH_PORT__INIT);
                 I.mportp.push_back(&I.mports.back());
             }
             // The count is set by hand to the 65 entries just pushed, one beyond the record's
             // limit. The entries hold default values, so the count is what the row is about.
             I.M.n_inport = 65;
             I.M.inport = I.mportp.data();
         },
         -EOVERFLOW, nullptr},
    };
    // Each row gets a fresh Item and a zeroed record, so no state passes from one row to the next.
    // SCOPED_TRACE adds the row's name to failures, including those raised inside the Check
    // functions, whose own line numbers say little about the row.
    for (const ConvCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Item item;
        c.Build(item);
        auto rule = NewRule();
        EXPECT_EQ(Convert(item, rule.get()), c.Want);
        if (c.Want == 0 && c.Check)
            c.Check(*rule);
    }
    g_AgentBaseConf.CustomerId = 0;
    g_AgentBaseConf.DeviceId = 0;
}

TEST(PolicyRuleConversion, IndicationsReportTheSetKind)
{
    Item neigh;
    neigh.M.has_neighipv4 = 1;
    neigh.M.neighipv4 = 1;
    auto r = NewRule();
    // dst starts as TRUE on purpose: the conversion must write FALSE for a neighbour set, and
    // leaving the variable alone would fail the check.
    BOOL dst = TRUE, src = FALSE, dstSite = FALSE;
    ASSERT_EQ(Convert(neigh, r.get(), &dst, &src, &dstSite), 0);
    EXPECT_FALSE(dst);

    Item site;
    // Source site sets raise the source indication and leave the destination one down. This is how
    // a caller learns which super set it still has to build before the rule may be used.
    site.SrcIpsetIds({"x"});
    r = NewRule();
    dst = FALSE;
    ASSERT_EQ(Convert(site, r.get(), &dst, &src, &dstSite), 0);
    EXPECT_TRUE(src);
    EXPECT_FALSE(dstSite);
}

TEST(PolicyRuleConversion, ActionsTable)
{
    const std::vector<ConvCase> cases = {
        {"drop without strategy",
         [](Item &I) {
             // A drop replaces the outputs with a single one of type DROP and needs no strategy.
             // The next row shows that a rule without drop is refused when the strategy is
             // missing.
             I.A.drop = 1;
             I.A.has_strategy = 0;
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.OutputNum, 1);
             EXPECT_EQ(R.Actions.OutputArray[0].Type, QN_CONF_DP_IF_TYPE_DROP);
         }},
        {"no strategy", [](Item &I) { I.A.has_strategy = 0; }, -EINVAL, nullptr},
        {"strategy 256", [](Item &I) { I.A.strategy = 256; }, -EOVERFLOW, nullptr},
        {"no outputs, flags still applied",
         [](Item &I) {
             I.A.has_accelerate = I.A.accelerate = 1;
             I.A.has_dscpvalue = 1;
             I.A.dscpvalue = 300;
             I.A.has_outpolicyid = 1;
             I.A.outpolicyid = 8;
             I.A.has_resubmit = I.A.resubmit = 1;
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.OutputNum, 0);
             // Three action flags share one word, while resubmit lives in MoreFlags. An empty
             // output list is accepted here because no output type was given; a WAN output type
             // with an empty list is refused further down.
             EXPECT_EQ(R.Actions.Flags,
                       QN_CONF_RULE_ACTION_ACCE | QN_CONF_RULE_ACTION_SET_DSCP | QN_CONF_RULE_ACTION_SET_POLICY);
             // The DSCP to be set is cut to its low byte, 300 - 256 = 44. The DSCP to be matched
             // is not cut: 256 is refused with -EOVERFLOW.
             EXPECT_EQ(R.Actions.SetDscpValue, 44);
             EXPECT_EQ(R.Actions.SetPolicyId, 8U);
             EXPECT_EQ(R.Actions.MoreFlags, QN_CONF_RULE_ACTION_RESUBMIT);
         }},
        {"mixed outputs, probe default 1, last VPN wins",
         [](Item &I) {
             I.A.has_outputtype = 1;
             I.A.outputtype = 6; // not read
             // The references into the output list are held while more outputs are added, which
             // works because Item reserves outs. With this list present the older single output
             // type is ignored, so type 6 must not show in the result.
             PolicyOutput &w = I.Out(2);
             w.wan = I.Wan(3, true);
             w.has_outputvpnid = 1;
             w.outputvpnid = 7;
             PolicyOutput &l = I.Out(1);
             l.lan = I.Lan(4);
             l.has_outputvpnid = 1;
             l.outputvpnid = 9;
             PolicyOutput &c = I.Out(4);
             c.conn = I.Conn(5, 2);
             c.has_probeflag = 1;
             c.probeflag = 0;
         },
         0,
         [](const QN_CONF_RULE &R) {
             const QN_CONF_RULE_ACTIONS &a = R.Actions;
             EXPECT_EQ(a.OutputNum, 3);
             EXPECT_EQ(a.OutputArray[0].Id, 3U);
             EXPECT_EQ(a.OutputArray[0].Type, 2);
             // An output without a probe flag is probed by default, so the WAN has PRIORITY and
             // PROBE and the LAN has PROBE alone. The connection gives the flag with value 0 and
             // ends with no bits. Presence and value have to be read separately for this.
             EXPECT_EQ(a.OutputArray[0].Bits, QN_CONF_RULE_OUTPUT_PRIORITY | QN_CONF_RULE_OUTPUT_PROBE);
             EXPECT_EQ(a.OutputArray[1].Bits, QN_CONF_RULE_OUTPUT_PROBE);
             // A connection id packs the label into the low 21 bits and the VNI above them: 5 + 2
             // * 2097152 = 4194309.
             EXPECT_EQ(a.OutputArray[2].Id, 5U | (2U << 21));
             EXPECT_EQ(a.OutputArray[2].Bits, 0);
             EXPECT_EQ(a.Flags, QN_CONF_RULE_ACTION_SET_VPN);
             // The record has one VPN to set, shared by the outputs. The first output asks for 7,
             // the second for 9 and the third for none, so 9 stays.
             EXPECT_EQ(a.SetVpnId, 9U);
         }},
        {"output of type drop refused", [](Item &I) { I.Out(10); }, -EINVAL, nullptr},
        {"65 outputs refused before anything is written",
         [](Item &I) {
             for (int k = 0; k < 65; k++)
                 I.Out(9);
         },
         -EOVERFLOW, nullptr},
        {"64 connections accepted",
         [](Item &I) {
             I.A.has_outputtype = 1;
             I.A.outputtype = 3;
             for (int k = 0; k < 64; k++)
                 I.connp.push_back(I.Conn(static_cast<uint32_t>(k), 1));
             // The pointer list is attached after the loop, since connp may move while it grows.
             // 64 is the last accepted count, and the check reads slot 63 to see that the final
             // connection was stored.
             I.A.n_conns = 64;
             I.A.conns = I.connp.data();
         },
         0, [](const QN_CONF_RULE &R) { EXPECT_EQ(R.Actions.OutputArray[63].Id, 63U | (1U << 21)); }},
        {"65 connections refused",
         [](Item &I) {
             I.A.has_outputtype = 1;
             I.A.outputtype = 3;
             for (int k = 0; k < 65; k++)
                 I.connp.push_back(I.Conn(static_cast<uint32_t>(k), 1));
             // One connection too many gives -ERANGE, while the WAN list and the per-output list
             // give -EOVERFLOW for the same excess. Callers that tell the codes apart see this
             // difference, so keep it when the limits are merged into shared code.
             I.A.n_conns = 65;
             I.A.conns = I.connp.data();
         },
         -ERANGE, nullptr},
        {"65 WANs refused",
         [](Item &I) {
             I.A.has_outputtype = 1;
             I.A.outputtype = 2;
             for (int k = 0; k < 65; k++)
                 I.wanp.push_back(I.Wan(1, false));
             I.A.n_wans = 65;
             I.A.wans = I.wanp.data();
         },
         -EOVERFLOW, nullptr},
        {"empty WAN list refused",
         [](Item &I) {
             I.A.has_outputtype = 1;
             I.A.outputtype = 2;
         },
         -EINVAL, nullptr},
        {"local output",
         [](Item &I) {
             I.A.has_outputtype = 1;
             I.A.outputtype = 6;
         },
         0,
         [](const QN_CONF_RULE &R) {
             // The local type needs no list of its own. The conversion makes up one output with
             // the priority bit set and without the probe bit that the per-output form sets by
             // default.
             EXPECT_EQ(R.Actions.OutputNum, 1);
             EXPECT_EQ(R.Actions.OutputArray[0].Type, 6);
             EXPECT_EQ(R.Actions.OutputArray[0].Bits, QN_CONF_RULE_OUTPUT_PRIORITY);
         }},
    };
    for (const ConvCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Item item;
        c.Build(item);
        auto rule = NewRule();
        EXPECT_EQ(Convert(item, rule.get()), c.Want);
        if (c.Want == 0 && c.Check)
            c.Check(*rule);
    }
}

TEST(PolicyRuleConversion, SecurityFeatureIdsByType)
{
    SecurityFeature ips = SECURITY_FEATURE__INIT, atk = SECURITY_FEATURE__INIT, noId = SECURITY_FEATURE__INIT;
    ips.type = QN_SECURITY_FEATURE_TYPE_IPS;
    ips.id = const_cast<char *>("ips-profile-7");
    atk.type = QN_SECURITY_FEATURE_TYPE_ATK;
    atk.id = const_cast<char *>("atk");
    noId.type = QN_SECURITY_FEATURE_TYPE_ATK;
    // The two entries that cannot be used come first: a null pointer and an ATK feature without an
    // id. A search that stopped at the first entry of the wanted type would return no id for ATK,
    // and one that did not test for null would crash.
    SecurityFeature *features[] = {nullptr, &noId, &ips, &atk};
    PolicyAction action = POLICY_ACTION__INIT;
    action.n_securityfeature = 4;
    action.securityfeature = features;
    PolicyItem item = POLICY_ITEM__INIT;
    item.action = &action;
    const struct {
        QN_SECURITY_FEATURE_TYPE Type;
        // Size is what the function is told, not the real buffer, which has 64 bytes in each row.
        // The id ips-profile-7 has 13 characters, so 13 leaves no room for the terminator and is
        // refused, and 14 is just enough. A null Id means that the buffer's content is not
        // checked.
        uint32_t Size;
        int Rc;
        const char *Id;
    } cases[] = {
        {QN_SECURITY_FEATURE_TYPE_IPS, 64, 0, "ips-profile-7"},
        {QN_SECURITY_FEATURE_TYPE_ATK, 64, 0, "atk"}, // the entry without an id is passed over
        {QN_SECURITY_FEATURE_TYPE_NONE, 64, -ENOENT, ""},
        {QN_SECURITY_FEATURE_TYPE_IPS, 13, -EOVERFLOW, nullptr},
        {QN_SECURITY_FEATURE_TYPE_IPS, 14, 0, "ips-profile-7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Type);
        char id[64] = "";
        EXPECT_EQ(QN_PbToConfGetExtIdFromRulePb(&item, c.Type, id, c.Size), c.Rc);
        if (c.Id != nullptr) {
            EXPECT_STREQ(id, c.Id);
        }
    }
    // Without an action the call returns 0 and leaves the buffer as it was. A result of 0 alone
    // therefore does not prove that an id was written; a caller should start with an empty buffer.
    PolicyItem noAction = POLICY_ITEM__INIT;
    char id[8] = "x";
    EXPECT_EQ(QN_PbToConfGetExtIdFromRulePb(&noAction, QN_SECURITY_FEATURE_TYPE_IPS, id, sizeof(id)), 0);
    EXPECT_STREQ(id, "x") << "nothing copied without an action";
}

TEST(PolicyRuleConversion, SetNamesNeverCutIntoAnother)
{
    // The complete name has 44 characters and cannot fit into 20 bytes. The buffer is filled with
    // x so that the check sees the function itself empty it. A shortened name could be equal to
    // another rule's set name, and the two rules would then share a set.
    char name[20];
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(QN_PolicySuperSiteIpsetName(4294967295U, "dst", 4294967295U, name, sizeof(name)), -EOVERFLOW);
    EXPECT_EQ(name[0], '\0');
    char full[64];
    ASSERT_EQ(QN_PolicySuperSiteIpsetName(4294967295U, "dst", 4294967295U, full, sizeof(full)), 0);
    EXPECT_STREQ(full, "vpn4294967295_dst_super_siteIpset_4294967295");
    QN_IN6_ADDR a = {};
    // Only the first and last bytes are set. The name spells out the eight groups with leading
    // zeros and does not use the short :: form, so one address gives one fixed spelling and one
    // fixed length. Type 1 selects the IPv6 argument, and type 2 is refused.
    a.In6.U6Addr8[0] = 0x20;
    a.In6.U6Addr8[15] = 0xab;
    ASSERT_EQ(QN_PolicyBgpNeighIpsetName(1, 1, 0, &a, full, sizeof(full)), 0);
    EXPECT_STREQ(full, "vpn1_dyn_2000:0000:0000:0000:0000:0000:0000:00ab");
    EXPECT_EQ(QN_PolicyBgpNeighIpsetName(1, 2, 0, &a, full, sizeof(full)), -EINVAL);
}

// ---- the handlers against a recording IMC server ----

struct SiteCall {
    // The arguments of one site hook call. FakeSiteAdd stores them as they come, so a test can
    // check what the handler derived from the item, such as Drop.
    uint32_t Vpn, Zone, Id;
    BOOL Invalid, Reval, Transit, Drop;
};
// The hooks are plain function pointers without a context argument, so the fakes can report only
// through globals. Adds go to g_SiteAdds and the other hooks write lines to g_Events; the order
// between an add and the other calls is therefore not recorded.
std::vector<SiteCall> g_SiteAdds;
std::vector<std::string> g_Events;

int FakeSiteAdd(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId, BOOL IsPolicyInvalid, BOOL RevalFlag,
                BOOL IsTransitPolicy, const PolicyMatch *, BOOL IsDropPolicy)
{
    g_SiteAdds.push_back({VpnId, ZoneId, PolicyId, IsPolicyInvalid, RevalFlag, IsTransitPolicy, IsDropPolicy});
    return 0;
}
int FakeSiteDel(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    g_Events.push_back("sitedel " + std::to_string(VpnId) + " " + std::to_string(ZoneId) + " " +
                       std::to_string(PolicyId));
    return 0;
}
// Fails on purpose after recording the call, so that the notification test can show that a failing
// worker does not change the callback's result.
int FakeUnavailable(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    g_Events.push_back("unavailable " + std::to_string(VpnId) + " " + std::to_string(ZoneId) + " " +
                       std::to_string(PolicyId));
    return -EIO;
}
int FakeAvailable(uint32_t VpnId, uint32_t ZoneId, uint32_t PolicyId)
{
    g_Events.push_back("available " + std::to_string(VpnId) + " " + std::to_string(ZoneId) + " " +
                       std::to_string(PolicyId));
    return 0;
}
int g_FlushResult = 0;
// Records how many member sets were given and the name of the super set. The result comes from
// g_FlushResult, so a test can make the building of the set fail before the rule is sent.
int32_t FakeFlush(const char *const *, size_t Num, const char *Super)
{
    g_Events.push_back("flush " + std::to_string(Num) + " " + Super);
    return g_FlushResult;
}

// A payload of the wrong size is reported as a test failure, yet the copy is limited to the
// smaller of both sizes, so it neither reads past the payload nor writes past the record. Bytes
// that did not arrive read as zero.
QN_CONF_RULE RecordOf(const ImcRequest &Q)
{
    QN_CONF_RULE r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(Q.Payload.size(), sizeof(QN_CONF_RULE));
    memcpy(&r, Q.Payload.data(), std::min(Q.Payload.size(), sizeof(r)));
    return r;
}

class PolicyHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        saved_ = g_AgentCoreHooks;
        // The handlers reach the other agent modules through this table. The fakes take the place
        // of the site and set functions, so what a test sees is the handler's own requests plus
        // the recorded hook calls. TearDown puts the whole table back, which also undoes a hook
        // replaced by a single test.
        g_AgentCoreHooks.SiteSubnetPolicyAdd = FakeSiteAdd;
        g_AgentCoreHooks.SiteSubnetPolicyDel = FakeSiteDel;
        g_AgentCoreHooks.PeerHostUnAvailable = FakeUnavailable;
        g_AgentCoreHooks.PeerSitePolicyAvailable = FakeAvailable;
        g_AgentCoreHooks.FlushSiteIpsetAmongSuperAndRequest = FakeFlush;
        g_SiteAdds.clear();
        g_Events.clear();
        g_FlushResult = 0;
        g_AgentBaseConf.CustomerId = 900;
        // The recorder is started for the rule module, the one the handlers under test send to.
        // Own customer 900 is set before it, because deletes without a customer id fall back to
        // that value.
        ASSERT_TRUE(imc_.Start({QN_IMC_MOD_RULE}));
    }
    void TearDown() override
    {
        // The server is stopped before the hooks and the customer id are put back, so no request
        // is served against a half-restored state.
        imc_.Stop();
        g_AgentCoreHooks = saved_;
        g_AgentBaseConf.CustomerId = 0;
    }
    QN_AGENT_CORE_HOOKS saved_;
    ImcRecorder imc_;
};

int RefusingPolicyProbe(const QN_CONF_RULE *, uint32_t Method)
{
    g_Events.push_back("probe " + std::to_string(Method));
    return -ENOMEM;
}

// The rule is in place when the policy probe cannot take it: the add is answered as the rule's
// own step decided.
TEST_F(PolicyHandlers, APolicyProbeThatCannotTakeTheRuleLeavesTheReply)
{
    // The replacement is made within the test, after SetUp, and TearDown removes it again. The
    // probe returns -ENOMEM, the handler still answers 0, and one insert has reached the datapath;
    // the probe therefore must not decide the reply.
    g_AgentCoreHooks.PolicyProbeConfigByPolicy = RefusingPolicyProbe;
    Item item;
    item.A.drop = 1;
    EXPECT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_ADD), 0);
    EXPECT_EQ(g_Events, std::vector<std::string>{"probe 1"});
    EXPECT_EQ(ImcRecorder::Requests().size(), 1U);
}

TEST_F(PolicyHandlers, AddEditDeleteAndRefusedMethods)
{
    Item item;
    item.F.has_vpnid = 1;
    item.F.vpnid = 4;
    item.A.drop = 1;
    ASSERT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_ADD), 0);
    ASSERT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_EDIT), 0);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 2U);
    for (const ImcRequest &r : q) {
        EXPECT_EQ(r.Mod, QN_IMC_MOD_RULE);
        // An edit is sent as the same insert operation as an add. The datapath is not told which
        // of the two methods the controller used, so the insert has to cover both a new rule and a
        // changed one.
        EXPECT_EQ(r.Op, QN_IMC_OP_TYPE_RULE_POLICY_INSERT);
        QN_CONF_RULE rec = RecordOf(r);
        EXPECT_EQ(rec.Id, 17U) << "a controller rule keeps bit 31 clear";
        EXPECT_EQ(rec.Table, QN_CONF_RULE_TBL_TYPE_POLICY);
        EXPECT_EQ(rec.VpnId, 4U);
    }
    ASSERT_EQ(g_SiteAdds.size(), 2U);
    EXPECT_EQ(g_SiteAdds[0].Vpn, 4U);
    EXPECT_EQ(g_SiteAdds[0].Id, 17U);
    EXPECT_TRUE(g_SiteAdds[0].Drop);

    ImcRecorder::Clear();
    // The delete now names customer 7, and this value goes into the record instead of the agent's
    // own 900. A delete that used the wrong customer would look for another customer's rule.
    item.P.has_customerid = 1;
    item.P.customerid = 7;
    ASSERT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_DELETE), 0);
    q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 1U);
    EXPECT_EQ(q[0].Op, QN_IMC_OP_TYPE_RULE_POLICY_DELETE);
    QN_CONF_RULE del = RecordOf(q[0]);
    EXPECT_EQ(del.CustomerId, 7U);
    EXPECT_EQ(del.Zone, 1);
    // The site policy is removed with zone and rule id, while VPN 0 is passed although the item
    // belongs to VPN 4. The hook's implementation therefore cannot rely on the VPN to find the
    // entry.
    EXPECT_EQ(g_Events, std::vector<std::string>{"sitedel 0 1 17"});

    // A rule the datapath does not hold still counts as deleted.
    ImcRecorder::Clear();
    // The recorder keeps giving this answer until it is changed, so it is set back to 0 right
    // after the call. Treating -ENOENT as success makes a repeated delete harmless.
    ImcRecorder::Answer(-ENOENT);
    EXPECT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_DELETE), 0);
    ImcRecorder::Answer(0);

    ImcRecorder::Clear();
    EXPECT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_DELETE_ALL), -EINVAL);
    EXPECT_EQ(QN_ConfigPolicy(&item.P, 0), -EINVAL);
    EXPECT_EQ(QN_ConfigPolicy(nullptr, QN_METHOD_ADD), -EINVAL);
    // An out-of-range zone has a different code for each method: a delete gives -EOVERFLOW, while
    // the conversion behind an add gives -EINVAL for zone 256. The zone is put back before the
    // next check so that only the missing action can cause that refusal.
    item.F.zone = 256;
    EXPECT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_DELETE), -EOVERFLOW);
    item.F.zone = 1;
    item.P.action = nullptr;
    EXPECT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_ADD), -EINVAL);
    EXPECT_TRUE(ImcRecorder::Requests().empty()) << "nothing reaches the datapath";
}

TEST_F(PolicyHandlers, SiteSetsAreBuiltBeforeTheRuleAndAFailureSendsNothing)
{
    Item item;
    item.SrcIpsetIds({"s1", "s2"});
    // The super set is built first and its failure becomes the handler's result. Sending the rule
    // anyway would install a match on a set that does not exist or has old members.
    g_FlushResult = -EIO;
    EXPECT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_ADD), -EIO);
    EXPECT_TRUE(ImcRecorder::Requests().empty());
    EXPECT_EQ(g_Events, std::vector<std::string>{"flush 2 vpn0_src_super_siteIpset_17"});

    g_FlushResult = 0;
    ASSERT_EQ(QN_ConfigPolicy(&item.P, QN_METHOD_ADD), 0);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 1U);
    QN_CONF_RULE rec = RecordOf(q[0]);
    // The conversion alone leaves this flag clear and writes just the name. The handler adds the
    // flag after the set was built, so a record that carries it refers to a finished set.
    EXPECT_NE(rec.Match.Flags & QN_CONF_RULE_MATCH_SRC_IPSET, 0);
    EXPECT_STREQ(rec.Match.Src.IpSetName, "vpn0_src_super_siteIpset_17");
    // A drop in the second output does not make a drop policy.
    ASSERT_EQ(g_SiteAdds.size(), 1U);
    EXPECT_FALSE(g_SiteAdds[0].Drop);
}

TEST_F(PolicyHandlers, DnsPoliciesGoToTheDnsTableOnly)
{
    Item item;
    DnsPolicyItem dns = DNS_POLICY_ITEM__INIT;
    // The DNS item uses the same sub-messages as the policy item, so Item's defaults serve here
    // too. Only the outer message and the handler differ.
    dns.forwardparams = &item.F;
    dns.match = &item.M;
    dns.action = &item.A;
    dns.has_bypass = dns.bypass = 1;
    ASSERT_EQ(QN_ConfigDnsPolicy(&dns, QN_METHOD_ADD), 0);
    ASSERT_EQ(QN_ConfigDnsPolicy(&dns, QN_METHOD_DELETE), 0);
    EXPECT_EQ(QN_ConfigDnsPolicy(&dns, QN_METHOD_DELETE_ALL), -EINVAL);
    EXPECT_EQ(QN_ConfigDnsPolicy(nullptr, QN_METHOD_DELETE), -EINVAL);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 2U);
    EXPECT_EQ(q[0].Op, QN_IMC_OP_TYPE_RULE_DNS_INSERT);
    QN_CONF_RULE rec = RecordOf(q[0]);
    EXPECT_EQ(rec.Table, QN_CONF_RULE_TBL_TYPE_DNS);
    // Bypass is translated as for policies: the rule is sent with the INVALID bit instead of being
    // held back.
    EXPECT_EQ(rec.Flags & QN_CONF_RULE_INVALID, QN_CONF_RULE_INVALID);
    EXPECT_EQ(q[1].Op, QN_IMC_OP_TYPE_RULE_DNS_DELETE);
    EXPECT_EQ(RecordOf(q[1]).CustomerId, 900U) << "always the agent's own customer";
    // The site hook belongs to policies. A DNS rule must not add a site entry, since its delete
    // would not take it away again through this handler.
    EXPECT_TRUE(g_SiteAdds.empty());
}

TEST_F(PolicyHandlers, PolicyStateNoticesReachThePeerSiteWorker)
{
    // The arguments are VPN, customer, policy, zone and state, but the recorded lines show VPN,
    // zone and policy. The customer 99 is not handed on. State 7 takes the available path, as the
    // third line shows.
    QN_PolicyStateNotify(3, 99, 17, 1, QN_POLICY_STATE_UNAVAILABLE);
    QN_PolicyStateNotify(3, 99, 18, 1, QN_POLICY_STATE_AVAILABLE);
    QN_PolicyStateNotify(3, 99, 19, 1, 7);
    EXPECT_EQ(g_Events, (std::vector<std::string>{"unavailable 3 1 17", "available 3 1 18", "available 3 1 19"}));
}

TEST_F(PolicyHandlers, TheNotificationCallbackHandsType38ToThePolicyModule)
{
    // Registration comes first, because it connects the policy module to the notification
    // callback. Without it the callback would have nobody to hand the notice to.
    QN_PolicyRuleServicesRegister();
    QN_NOTIFY_POLICY_STATE st;
    memset(&st, 0, sizeof(st));
    st.VpnId = 2;
    st.CustomerId = 9;
    st.PolicyId = 40;
    st.ZoneId = 5;
    st.State = QN_POLICY_STATE_UNAVAILABLE;
    QN_RTC_MONITOR_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = QN_MONITOR_POLICY_STATE;
    // The payload is raw bytes inside the notice, so the structure is copied in rather than
    // written through a cast pointer. Changing st later has no effect on the notice until it is
    // copied again, as is done for the second state.
    memcpy(n.Payload, &st, sizeof(st));
    // The peer-site worker's failure is only logged: the callback goes on with 0.
    EXPECT_EQ(QN_NotifyCallBack(0, &n, nullptr), 0);
    st.State = QN_POLICY_STATE_AVAILABLE;
    memcpy(n.Payload, &st, sizeof(st));
    EXPECT_EQ(QN_NotifyCallBack(0, &n, nullptr), 0);
    EXPECT_EQ(g_Events, (std::vector<std::string>{"unavailable 2 5 40", "available 2 5 40"}));
}

TEST_F(PolicyHandlers, LanToLocalRulesAreLocalAndStopAtTheFirstFailure)
{
    ASSERT_EQ(QN_AddLanToLocalDefaultPolicy(), 0);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 3U);
    // The three rules are sent in this fixed order, with ids 100 to 102, and the arrays give the
    // protocol number each one matches. The local mark is joined to the id, which keeps the
    // agent's own rules apart from controller rules with the same number.
    const uint32_t ids[] = {100, 101, 102};
    const uint8_t protos[] = {1, 6, 17};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        QN_CONF_RULE r = RecordOf(q[i]);
        EXPECT_EQ(q[i].Op, QN_IMC_OP_TYPE_RULE_POLICY_INSERT);
        EXPECT_EQ(r.Id, ids[i] | QN_CONF_RULE_LOCAL_ID);
        EXPECT_EQ(r.Zone, 0);
        EXPECT_EQ(r.Match.Proto[0], protos[i]);
        EXPECT_EQ(r.Match.InPort[0].Type, QN_CONF_DP_IF_TYPE_LAN);
        EXPECT_EQ(r.Match.OutPort[0].Type, QN_CONF_DP_IF_TYPE_LOCAL);
        EXPECT_EQ(r.Actions.OutputArray[0].Type, QN_CONF_DP_IF_TYPE_LOCAL);
        EXPECT_EQ(r.Actions.OutputArray[0].Bits, QN_CONF_RULE_OUTPUT_PRIORITY);
    }
    EXPECT_EQ(RecordOf(q[1]).Match.DstPort[0].LowerPort, 20080);
    EXPECT_EQ(RecordOf(q[2]).Match.DstPortNum, 2);
    EXPECT_EQ(RecordOf(q[2]).Match.DstPort[1].UpperPort, 68);

    ImcRecorder::Clear();
    // The first insert succeeds and the second fails. The function returns that failure at once,
    // so two requests are seen. The rule already installed is not taken back: a removal would have
    // shown up as a further request.
    ImcRecorder::AnswerSequence({0, -EIO});
    EXPECT_EQ(QN_AddLanToLocalDefaultPolicy(), -EIO);
    EXPECT_EQ(ImcRecorder::Requests().size(), 2U) << "rule 102 is not sent";

    ImcRecorder::Clear();
    ASSERT_EQ(QN_DelLanToLocalDefaultPolicy(), 0);
    ImcRecorder::Answer(-ENOENT);
    EXPECT_EQ(QN_DelLanToLocalDefaultPolicy(), 0) << "a second login reply removes nothing and succeeds";
    ImcRecorder::Answer(0);
    q = ImcRecorder::Requests();
    // Two delete calls with three requests each make six. In the second call each answer is
    // -ENOENT, which counts as removed, so the loop goes on to the third rule instead of stopping
    // at the first. Deletes run in the same order as adds, hence id 102 at index 2.
    ASSERT_EQ(q.size(), 6U);
    EXPECT_EQ(q[0].Op, QN_IMC_OP_TYPE_RULE_POLICY_DELETE);
    EXPECT_EQ(RecordOf(q[2]).Id, 102U | QN_CONF_RULE_LOCAL_ID);
}

TEST_F(PolicyHandlers, IpsecServiceRulesLetIkeOutOfTheirAddressAndWan)
{
    IpType wanIp = IP_TYPE__INIT;
    wanIp.has_ip = 1;
    wanIp.ip = 0x0A000005U;
    ServiceWanConfig wan = SERVICE_WAN_CONFIG__INIT;
    wan.wanid = 3;
    wan.wanip = &wanIp;
    ServiceWanConfig *wans[] = {&wan};
    // The first form takes the source address and the WAN from its WAN list and becomes the fixed
    // rule 60. The second form has no address and takes the WAN from the interface it is bound to,
    // here 7.
    IpsecConfig v1 = IPSEC_CONFIG__INIT;
    IpsecInterface inf = IPSEC_INTERFACE__INIT;
    inf.has_boundwanid = 1;
    inf.boundwanid = 7;
    IpsecConnectionConfigV2 conn = IPSEC_CONNECTION_CONFIG_V2__INIT;
    conn.connid = const_cast<char *>("c-5");
    IpsecConfigV2 v2 = IPSEC_CONFIG_V2__INIT;
    v2.ipsecinterface = &inf;
    v2.ipsecconnectionconfig = &conn;

    EXPECT_EQ(QN_AddIpsecServicePolicy(&v1), -EINVAL) << "no IPsec WAN";
    v1.n_ipsecwan = 1;
    v1.ipsecwan = wans;
    ASSERT_EQ(QN_AddIpsecServicePolicy(&v1), 0);
    // The index selects the rule id: 5 becomes 10000 + 5 = 10005. Index 0 and index 1001 are
    // refused before a request is made, which keeps the ids inside the block set aside for these
    // rules.
    ASSERT_EQ(QN_AddIpsecV2ServicePolicy(&v2, 5), 0);
    EXPECT_EQ(QN_AddIpsecV2ServicePolicy(&v2, 0), -EINVAL);
    EXPECT_EQ(QN_AddIpsecV2ServicePolicy(&v2, 1001), -EINVAL) << "past the zone's IPsec range";
    ASSERT_EQ(QN_DelIpsecV2ServicePolicy(5), 0);
    ASSERT_EQ(QN_DelIpsecServicePolicy(), 0);

    std::vector<ImcRequest> q = ImcRecorder::Requests();
    // Two inserts and two deletes. The refused calls left nothing in the list, so the positions
    // below are fixed: the inserts at 0 and 1, the deletes at 2 and 3.
    ASSERT_EQ(q.size(), 4U) << "refused ids send nothing";
    const struct {
        uint32_t Id, SrcIpNum, WanId;
    } want[] = {{60, 1, 3}, {10005, 0, 7}};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        QN_CONF_RULE r = RecordOf(q[i]);
        EXPECT_EQ(q[i].Op, QN_IMC_OP_TYPE_RULE_POLICY_INSERT);
        EXPECT_EQ(r.Zone, 2);
        EXPECT_EQ(r.Id, want[i].Id | QN_CONF_RULE_LOCAL_ID);
        EXPECT_EQ(r.CustomerId, 900U);
        // The address is optional in the rule. The first form matches one source address with mask
        // 32, and the second sends an empty source list, which puts no limit on the source.
        EXPECT_EQ(r.Match.SrcIpNum, want[i].SrcIpNum);
        EXPECT_EQ(r.Match.InPortNum, 1);
        EXPECT_EQ(r.Match.InPort[0].Type, QN_CONF_DP_IF_TYPE_LOCAL);
        ASSERT_EQ(r.Match.DstPortNum, 2);
        EXPECT_EQ(r.Match.DstPort[0].LowerPort, 500);
        EXPECT_EQ(r.Match.DstPort[1].UpperPort, 4500);
        EXPECT_EQ(r.Actions.OutputNum, 1);
        EXPECT_EQ(r.Actions.OutputArray[0].Type, QN_CONF_DP_IF_TYPE_WAN);
        EXPECT_EQ(r.Actions.OutputArray[0].Id, want[i].WanId);
    }
    EXPECT_EQ(RecordOf(q[0]).Match.Src.Ip[0].Ip, 0x0A000005U);
    EXPECT_EQ(RecordOf(q[0]).Match.Src.Ip[0].Mask, 32);
    EXPECT_EQ(q[2].Op, QN_IMC_OP_TYPE_RULE_POLICY_DELETE);
    EXPECT_EQ(q[3].Op, QN_IMC_OP_TYPE_RULE_POLICY_DELETE);
}

TEST_F(PolicyHandlers, OlderRuleDocumentsInstallAControllerRuleOrNothing)
{
    // Builds an array of 65 equal out-ports, one more than the record can hold. Each entry is well
    // formed, so the count is the reason for the refusal.
    std::string outports65 = "[";
    for (int i = 0; i < 65; i++)
        outports65 += std::string(i ? "," : "") + "{\"id\":1,\"type\":2}";
    outports65 += "]";
    // The common start of most documents, ending in a comma so that a case appends its match and
    // actions parts. A case that needs another zone, or none, writes its whole text instead.
    const std::string head = R"({"zone":3,"id":40,"preid":39,"dualflag":true,)";
    const struct {
        const char *Name;
        std::string Doc;
        int Rc;
    } cases[] = {
        {"whole",
         head + R"("match":{"outport":[{"id":9,"type":2}]},)" +
             R"("actions":{"outputidtype":3,"priority":true,"acce":true,"outputid":[5,6]}})",
         0},
        {"no outputid: one output, id 1",
         head + R"("match":{"outport":[]},"actions":{"outputidtype":3,"priority":false,"acce":false}})", 0},
        {"outport is an object", head + R"("match":{"outport":{}},"actions":{}})", -EINVAL},
        {"more outports than the record holds", head + R"("match":{"outport":)" + outports65 + R"(},"actions":{}})",
         -EINVAL},
        {"an outport without a type", head + R"("match":{"outport":[{"id":1}]},"actions":{}})", -EINVAL},
        {"no zone", R"({"id":1,"preid":0,"dualflag":false,"match":{"outport":[]},"actions":{}})", -EINVAL},
        {"zone out of range", R"({"zone":256,"id":1,"preid":0,"dualflag":false})", -EINVAL},
        {"actions without priority", head + R"("match":{"outport":[]},"actions":{"outputidtype":3,"acce":true}})",
         -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ImcRecorder::Clear();
        json_object *doc = json_tokener_parse(c.Doc.c_str());
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(QN_RuleConfigAddByJsonObj(doc), c.Rc);
        // The document still belongs to the test after the call, whether it was accepted or
        // refused, so the function under test must not release it. A second release would free the
        // object twice.
        json_object_put(doc);
        EXPECT_EQ(ImcRecorder::Requests().size(), c.Rc == 0 ? 1U : 0U);
    }
    EXPECT_EQ(QN_RuleConfigAddByJsonObj(nullptr), -EINVAL);

    ImcRecorder::Clear();
    // The loop above checks result and request count alone. The complete document is sent once
    // more so that the fields of its record can be looked at.
    json_object *doc = json_tokener_parse(cases[0].Doc.c_str());
    ASSERT_EQ(QN_RuleConfigAddByJsonObj(doc), 0);
    json_object_put(doc);
    QN_CONF_RULE r = RecordOf(ImcRecorder::Requests().at(0));
    EXPECT_EQ(r.Zone, 3);
    EXPECT_EQ(r.Id, 40U) << "a controller rule: no local mark";
    EXPECT_EQ(r.PreId, 39U);
    EXPECT_EQ(r.Flags & QN_CONF_RULE_DUAL, QN_CONF_RULE_DUAL);
    ASSERT_EQ(r.Match.OutPortNum, 1);
    EXPECT_EQ(r.Match.OutPort[0].Id, 9U);
    EXPECT_EQ(r.Match.OutPort[0].Type, 2);
    ASSERT_EQ(r.Actions.OutputNum, 2);
    // Each number in outputid becomes an output of its own, and the single outputidtype and
    // priority values apply to both. The ids 5 and 6 keep their order.
    EXPECT_EQ(r.Actions.OutputArray[1].Id, 6U);
    EXPECT_EQ(r.Actions.OutputArray[1].Type, 3);
    EXPECT_EQ(r.Actions.OutputArray[0].Bits & QN_CONF_RULE_OUTPUT_PRIORITY, QN_CONF_RULE_OUTPUT_PRIORITY);
    EXPECT_EQ(r.Actions.Flags & QN_CONF_RULE_ACTION_ACCE, QN_CONF_RULE_ACTION_ACCE);
}

TEST_F(PolicyHandlers, BypassAndReachabilityTestRules)
{
    // The record's name field takes 63 characters and the terminator. 63 is therefore the longest
    // accepted name and 64 is refused, not shortened, because a shortened name would match a
    // different access unit.
    const std::string name63(63, 'a'), name64(64, 'a');
    ASSERT_EQ(QN_AddAccessunitByPassPolicy(0xFFFFFFFFU, name63.c_str(), 2), 0);
    EXPECT_EQ(QN_AddAccessunitByPassPolicy(0, name64.c_str(), 4), -EOVERFLOW);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 1U) << "the long name is refused before anything is sent";
    QN_CONF_RULE b = RecordOf(q[0]);
    EXPECT_EQ(b.Id, 2U | QN_CONF_RULE_LOCAL_ID);
    EXPECT_EQ(b.Zone, 2);
    // The VPN id uses the full 32 bits and must arrive unchanged. A signed or narrower variable on
    // the way would spoil it.
    EXPECT_EQ(b.VpnId, 0xFFFFFFFFU);
    EXPECT_EQ(std::string(b.Match.AcsName), name63);
    EXPECT_EQ(b.Actions.OutputArray[0].Id, 65535U);
    EXPECT_EQ(b.Actions.OutputArray[0].Type, QN_CONF_DP_IF_TYPE_WAN);

    ImcRecorder::Clear();
    QN_CLIENT_IP_ADDR src = {}, dst = {};
    // The test rule matches one source and one destination address, each with the full mask, and
    // the destination port. The port is given by the destination alone; the source port stays 0.
    src.Ipv4 = 0x0A000001U;
    dst.Ipv4 = 0x0A000002U;
    dst.Port = 443;
    ASSERT_EQ(QN_AddTestCommuServerReachablePolicy(&src, &dst), 0);
    ASSERT_EQ(QN_DelTestCommuServerReachablePolicy(), 0);
    q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 2U);
    QN_CONF_RULE t = RecordOf(q[0]);
    EXPECT_EQ(t.Id, 6U | QN_CONF_RULE_LOCAL_ID);
    // The comparison is with the whole flag word: the rule is marked as control traffic and
    // carries none of the other flags.
    EXPECT_EQ(t.Flags, QN_CONF_RULE_CTRL_FLOW);
    EXPECT_EQ(t.Match.SrcIpNum, 1);
    EXPECT_EQ(t.Match.DstIpNum, 1);
    EXPECT_EQ(t.Match.Dst.Ip[0].Mask, 32);
    EXPECT_EQ(t.Match.DstPortNum, 1);
    EXPECT_EQ(t.Match.DstPort[0].UpperPort, 443);
    EXPECT_EQ(q[1].Op, QN_IMC_OP_TYPE_RULE_POLICY_DELETE);
}

} // namespace

namespace {

// Records packed independently by Python's struct module from the record's documented offsets.
std::string PythonPacked(const std::string &Body)
{
    // The script starts from 17544 zero bytes, so it names only the fields that differ from zero.
    // M and A are the offsets at which match and actions begin. The < in the format selects
    // little-endian order and switches off Python's own padding, so a gap has to be written out,
    // as the xxx in BxxxI does.
    const std::string script = "import struct,sys\n"
                               "b=bytearray(17544)\n"
                               "M=40\n"
                               "A=14600\n"
                               "def p(f,o,*v): struct.pack_into('<'+f,b,o,*v)\n" +
                               Body + "sys.stdout.buffer.write(bytes(b))\n";
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/qn_rule_pack_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    // A short write counts as a failure as well. The empty string returned on these paths then
    // fails the caller's size check, so a broken setup cannot pass for a match.
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        close(fd);
        unlink(path);
        return "";
    }
    close(fd);
    std::string cmd = std::string(QN_PYTHON3) + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        // The output is binary and full of zero bytes, so it is appended with its length and not
        // treated as a C string.
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    // The script is removed after pclose, which waits for the interpreter to end. Removing it
    // earlier could take the file away before Python has opened it.
    unlink(path);
    return out;
}

// Returns the object's raw bytes, padding included. The comparison is meaningful because NewRule
// zeroes the record before it is filled.
std::string Bytes(const QN_CONF_RULE &R)
{
    return std::string(reinterpret_cast<const char *>(&R), sizeof(R));
}

TEST(PolicyRuleRecord, BytesMatchTheDocumentedOffsets)
{
    // Each case describes one record twice: Build fills it with the agent's code, and Py writes
    // the expected bytes by offset. When a field moves, the Py text has to be changed by hand,
    // which is the point of the test.
    struct Case {
        const char *Name;
        std::function<void(QN_CONF_RULE &)> Build;
        std::string Py;
    };
    const std::vector<Case> cases = {
        {"LAN-to-local HTTP", [](QN_CONF_RULE &R) { _QN_LanToLocalRuleFill(QN_AGENT_HTTP_RULE, &R); },
         "p('I',16,101)\n"
         "p('H',M+4,1); p('B',M+7,1); p('B',M+11,1); p('B',M+12,1)\n"
         "p('HH',M+8800,20080,20080); p('B',M+12896,6)\n"
         "p('BxxxI',M+13536,1,0); p('BxxxI',M+14048,6,0)\n"
         "p('B',A+2,1); p('IBB',A+32,0,6,1)\n"},
        {"access-name bypass",
         [](QN_CONF_RULE &R) { ASSERT_EQ(_QN_AccessunitByPassRuleFill(0xFFFFFFFFU, "AcesMobileUI", 4, &R), 0); },
         "p('B',2,2); p('I',12,0xFFFFFFFF); p('I',16,4)\n"
         "p('B',M+7,1); p('B',M+11,1); p('B',M+13,0x20); b[M+4640:M+4640+12]=b'AcesMobileUI'\n"
         "p('B',M+12896,6); p('B',M+13536,6)\n"
         "p('B',A,0x04); p('B',A+2,1); p('IB',A+32,65535,2)\n"},
        {"converted policy",
         [](QN_CONF_RULE &R) {
             Item i;
             i.F.zone = 3;
             i.F.id = 0x1234;
             i.F.preid = 1;
             // The dual flag, the revalidation flag and the exclusive mode set below give the
             // expected flag word 0x15, which is 0x10 + 0x04 + 0x01, three bits for three
             // settings.
             i.F.dualflag = 1;
             i.F.has_revalflag = i.F.revalflag = 1;
             i.F.has_vpnid = 1;
             i.F.vpnid = 6;
             i.F.has_version = 1;
             i.F.version = 9;
             i.P.has_exclusivemode = i.P.exclusivemode = 1;
             i.P.has_outboundratelimitid = 1;
             i.P.outboundratelimitid = 77;
             i.M.has_dscp = 1;
             i.M.dscp = 46;
             i.M.has_inpolicyid = 1;
             i.M.inpolicyid = 5;
             i.DstV4(1, [](IpType &E, size_t) {
                 E.has_ip = 1;
                 E.ip = 0xC0A80102U;
             });
             // Begin 7000 and length 3 give 7000 + 3 - 1 = 7002 as the upper port, the pair
             // expected at M+8800.
             Range *pr = i.NewRange(7000, true, 3);
             i.portp.push_back(pr);
             i.T.n_dstports = 1;
             // The field takes the address of a pointer array. portp has its single entry by now
             // and is not extended afterwards, so the address stays good.
             i.T.dstports = &i.portp[0];
             i.A.has_strategy = 1;
             i.A.strategy = 2;
             i.A.has_dscpvalue = 1;
             i.A.dscpvalue = 10;
             PolicyOutput &w = i.Out(2);
             w.wan = i.Wan(1, true);
             g_AgentBaseConf.CustomerId = 55;
             ASSERT_EQ(Convert(i, &R), 0);
             g_AgentBaseConf.CustomerId = 0;
             // The conversion writes the current time, which differs from run to run. It is
             // overwritten with a fixed value whose eight bytes are all different, so a wrong byte
             // order or offset in this field would show.
             R.TimeStamp = 0x0102030405060708ULL;
         },
         "p('BBB',0,0,0,3); p('H',4,0x15); p('i',8,9); p('IIII',12,6,0x1234,1,55); p('Q',32,0x0102030405060708)\n"
         "p('B',M+1,1); p('H',M+4,1); p('B',M+8,1); p('B',M+13,0x80); p('I',M+20,5)\n"
         "p('I',M+2336,0xC0A80102); p('BB',M+2352,0,32)\n"
         "p('HH',M+8800,7000,7002); p('B',M+12960,46)\n"
         "p('BBBBB',A,0x10,0,1,2,10); p('I',A+24,77); p('IBB',A+32,1,2,3)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto rule = NewRule();
        c.Build(*rule);
        const std::string want = PythonPacked(c.Py);
        // Two things are caught here: a script that did not run, which gives a shorter string, and
        // a record whose size is no longer 17544 bytes. It also keeps the index in the loop below
        // inside both strings.
        ASSERT_EQ(want.size(), sizeof(QN_CONF_RULE));
        const std::string got = Bytes(*rule);
        for (size_t k = 0; k < got.size(); k++) {
            // Reports the first different offset and stops. One shifted field can make thousands
            // of later bytes differ, and the first one is what leads to the field.
            if (got[k] != want[k]) {
                ADD_FAILURE() << "first difference at offset " << k << ": " << int(uint8_t(got[k])) << " vs "
                              << int(uint8_t(want[k]));
                break;
            }
        }
    }
}

} // namespace

// ---- SNAT, DNAT and the NAT gateway switches ----

namespace {

// Source and destination NAT items share one header, one match and one five-tuple, so a case can
// prepare the object once and run it through either conversion. As with Item, the parts point at
// each other, so the object must not be copied.
struct NatItem {
    SnatItem S = SNAT_ITEM__INIT;
    DnatItem D = DNAT_ITEM__INIT;
    BaseForward F = BASE_FORWARD__INIT;
    NatMatch M = NAT_MATCH__INIT;
    FiveTuple T = FIVE_TUPLE__INIT;
    SnatAction SA = SNAT_ACTION__INIT;
    DnatAction DA = DNAT_ACTION__INIT;
    Range Ports = RANGE__INIT;
    std::vector<uint32_t> ids;
    std::vector<IpType> v2;
    std::vector<IpType *> v2p;
    std::vector<Range> ranges;
    std::vector<Connectivity> conns;
    std::vector<Connectivity *> connp;
    std::vector<Cidr> cidrs;
    std::vector<Ipv6Type> v6;
    std::vector<Ipv6Type *> v6p;
    std::vector<Ipv6Cidr> cidrs6;
    // The IPv6 elements share these 16 bytes and give their own length. A test can thus claim a
    // shorter or empty address without further storage.
    uint8_t addr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    NatItem()
    {
        // As in Item, element addresses are stored while the vectors grow, so the capacity must
        // not be exceeded. The pointer lists are attached to the messages once they are complete.
        cidrs.reserve(128);
        v6.reserve(128);
        cidrs6.reserve(128);
        // Id 30 is an ordinary controller rule. SnatAndDnatTasks shows that id 2 is treated
        // differently.
        F.id = 30;
        F.zone = 0;
        S.forwardparams = D.forwardparams = &F;
        S.match = D.match = &M;
        S.action = &SA;
        D.action = &DA;
        v2.reserve(128);
        ranges.reserve(128);
        conns.reserve(128);
    }
};

// A version-2 IPv4 element holding a prefix.
void AddCidr4(NatItem &N, uint32_t Ip, uint32_t Mask)
{
    // Only fills the storage and the pointer list. The caller connects the list to the action,
    // which lets the same elements serve as source NAT and as destination NAT addresses.
    N.cidrs.push_back(CIDR__INIT);
    N.cidrs.back().ip = Ip;
    N.cidrs.back().mask = Mask;
    N.v2.push_back(IP_TYPE__INIT);
    N.v2.back().cidr = &N.cidrs.back();
    N.v2p.push_back(&N.v2.back());
}

// A version-2 IPv6 element: an address (Bytes of it; 0 is a bad element) or, with Mask, a prefix.
void AddV6(NatItem &N, size_t Bytes, int Mask = -1)
{
    N.v6.push_back(IPV6_TYPE__INIT);
    Ipv6Type &e = N.v6.back();
    // A negative Mask, the default, selects the plain address form. Otherwise the bytes go into a
    // prefix and has_ipv6 stays 0, so the element has a single form.
    if (Mask < 0) {
        e.has_ipv6 = 1;
        e.ipv6.len = Bytes;
        e.ipv6.data = N.addr6;
    } else {
        N.cidrs6.push_back(IPV6_CIDR__INIT);
        N.cidrs6.back().ipv6.len = Bytes;
        N.cidrs6.back().ipv6.data = N.addr6;
        N.cidrs6.back().ipv6mask = static_cast<uint32_t>(Mask);
        e.ipv6cidr = &N.cidrs6.back();
    }
    N.v6p.push_back(&e);
}

int Snat(NatItem &N, QN_CONF_RULE *R)
{
    return QN_PbToConfSnatRule(&N.S, R);
}
int Dnat(NatItem &N, QN_CONF_RULE *R)
{
    return QN_PbToConfDnatRule(&N.D, R);
}

// Like ConvCase, with Run added to choose the conversion: Snat or Dnat. Check again runs only for
// rows that expect 0.
struct NatCase {
    const char *Name;
    std::function<void(NatItem &)> Build;
    std::function<int(NatItem &, QN_CONF_RULE *)> Run;
    int Want;
    std::function<void(const QN_CONF_RULE &)> Check;
};

TEST(NatRuleConversion, EdgeCasesTable)
{
    const std::vector<NatCase> cases = {
        {"masquerade writes only the flag",
         [](NatItem &N) {
             // Masquerading takes precedence over everything else that is filled in here: address,
             // mode and port range are given and must all stay out of the record. Only the SNAT
             // flag remains.
             N.SA.masquerade = 1;
             N.SA.has_snatip = 1;
             N.SA.snatip = 0xC0000201U;
             N.SA.has_natmode = 1;
             N.SA.natmode = 1;
             N.SA.snatports = &N.Ports;
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.Flags, QN_CONF_RULE_ACTION_SNAT);
             EXPECT_EQ(R.Actions.NatInfo.IpNum, 0);
             EXPECT_EQ(R.Actions.NatInfo.NatMode, 0);
             EXPECT_EQ(R.Actions.OutputNum, 0);
         }},
        {"the address list wins over the single address",
         [](NatItem &N) {
             N.SA.has_snatip = 1;
             N.SA.snatip = 0xC0000201U;
             // Two addresses in the list and a different one in the single field. The count must
             // be 2, not 3: the single address is ignored, not added.
             N.ids = {0xC0000205U, 0xC0000206U};
             N.SA.n_snatips = 2;
             N.SA.snatips = N.ids.data();
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.IpNum, 2);
             EXPECT_EQ(R.Actions.NatInfo.IpType, 0);
             EXPECT_EQ(R.Actions.NatInfo.Ip[1], 0xC0000206U);
         }},
        {"range mode reads only ranges",
         [](NatItem &N) {
             N.SA.has_natipmode = 1;
             N.SA.natipmode = 2;
             N.ranges.push_back(RANGE__INIT);
             N.ranges[0].begin = 0xC000020AU;
             N.ranges[0].has_len = 1;
             N.ranges[0].len = 5;
             for (int k = 0; k < 2; k++) {
                 N.v2.push_back(IP_TYPE__INIT);
                 N.v2p.push_back(&N.v2.back());
             }
             // The second element is a plain address, which does not fit range mode and is left
             // out, so one entry remains. The range of length 5 ends at 0xC000020A + 5 - 1 =
             // 0xC000020E.
             N.v2[0].iprange = &N.ranges[0];
             N.v2[1].has_ip = 1;
             N.v2[1].ip = 1;
             N.SA.n_snatipv2 = 2;
             N.SA.snatipv2 = N.v2p.data();
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.NatIpMode, QN_CONF_RULE_NAT_IP_MODE_RANGE);
             EXPECT_EQ(R.Actions.NatInfo.IpNum, 1);
             EXPECT_EQ(R.Actions.NatInfo.IpRange[0].UpperIp.Ip, 0xC000020EU);
         }},
        {"a version-2 list of which no element fits the mode is refused, not taken as the interface's address",
         [](NatItem &N) {
             N.SA.has_snatip = 1;
             N.SA.snatip = 0xC0000201U;
             N.SA.has_natipmode = 1;
             // Mode 1 reads prefixes, and the only element is a plain address. The rule also has a
             // single address and a port range, and is refused all the same: falling back to
             // either would translate to an address the list did not ask for.
             N.SA.natipmode = 1;
             N.v2.push_back(IP_TYPE__INIT);
             N.v2p.push_back(&N.v2.back());
             N.v2[0].has_ip = 1;
             N.v2[0].ip = 0xC0000202U;
             N.SA.n_snatipv2 = 1;
             N.SA.snatipv2 = N.v2p.data();
             N.Ports.begin = 10000;
             N.SA.snatports = &N.Ports;
         },
         Snat, -EINVAL, nullptr},
        {"natMode 2 is normal, natIpMode 3 is single",
         [](NatItem &N) {
             N.SA.has_natmode = N.SA.has_natipmode = 1;
             // Unknown mode values fall back to 0 and are not refused, so the rule still installs
             // with normal mode and single addresses.
             N.SA.natmode = 2;
             N.SA.natipmode = 3;
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.NatMode, 0);
             EXPECT_EQ(R.Actions.NatInfo.NatIpMode, 0);
         }},
        {"port range len 0 is one port",
         [](NatItem &N) {
             N.Ports.begin = 10000;
             // The length is present with value 0 and is read as one port, so both ends are 10000.
             N.Ports.has_len = 1;
             N.SA.snatports = &N.Ports;
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.PortRange.Min, 10000);
             EXPECT_EQ(R.Actions.NatInfo.PortRange.Max, 10000);
         }},
        {"port range past 65535 refused",
         [](NatItem &N) {
             N.Ports.begin = 65000;
             N.Ports.has_len = 1;
             // The last port would be 65000 + 600 - 1 = 65599, beyond 65535.
             N.Ports.len = 600;
             N.SA.snatports = &N.Ports;
         },
         Snat, -EOVERFLOW, nullptr},
        {"port range length near 2^32 refused, never wrapped",
         [](NatItem &N) {
             N.Ports.begin = 100;
             N.Ports.has_len = 1;
             // 100 + 0xFFFFFF9D - 1 is 0x100000000, which wraps to 0 in 32 bits. A check of the
             // wrapped end against 65535 would pass, so the test of the length has to come before
             // the sum or use a wider type.
             N.Ports.len = 0xFFFFFF9DU;
             N.SA.snatports = &N.Ports;
         },
         Snat, -EOVERFLOW, nullptr},
        {"65 NAT addresses refused",
         [](NatItem &N) {
             N.ids.assign(65, 1);
             N.SA.n_snatips = 65;
             N.SA.snatips = N.ids.data();
         },
         Snat, -EOVERFLOW, nullptr},
        {"DNAT port 70000 refused",
         [](NatItem &N) {
             N.DA.has_targetdstport = 1;
             N.DA.targetdstport = 70000;
         },
         Dnat, -EOVERFLOW, nullptr},
        {"DNAT port, VPN and address",
         [](NatItem &N) {
             // The target address has no has_ member beside it, unlike the port and the VPN, so it
             // is simply assigned. A given VPN adds the SET_VPN flag to DNAT.
             N.DA.targetdstip = 0x0A000009U;
             N.DA.has_targetdstport = 1;
             N.DA.targetdstport = 8080;
             N.DA.has_targetdstvpnid = 1;
             N.DA.targetdstvpnid = 4;
         },
         Dnat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.Flags, QN_CONF_RULE_ACTION_DNAT | QN_CONF_RULE_ACTION_SET_VPN);
             EXPECT_EQ(R.Actions.NatInfo.Port, 8080);
             EXPECT_EQ(R.Actions.NatInfo.Ip[0], 0x0A000009U);
             EXPECT_EQ(R.Actions.SetVpnId, 4U);
         }},
        {"WAN out-port without ids",
         [](NatItem &N) {
             N.M.has_netiotype = 1;
             N.M.netiotype = 2;
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             // An out-port type without ids still produces one entry with that type. An empty list
             // would drop the condition on the type altogether.
             EXPECT_EQ(R.Match.OutPortNum, 1);
             EXPECT_EQ(R.Match.OutPort[0].Type, 2);
         }},
        {"65 WAN ids refused",
         [](NatItem &N) {
             N.M.has_netiotype = 1;
             N.M.netiotype = 2;
             N.ids.assign(65, 1);
             N.M.n_wanid = 65;
             N.M.wanid = N.ids.data();
         },
         Snat, -EOVERFLOW, nullptr},
        {"a null peer-site connection stays counted",
         [](NatItem &N) {
             N.M.has_netiotype = 1;
             N.M.netiotype = 3;
             for (int k = 0; k < 3; k++) {
                 N.conns.push_back(CONNECTIVITY__INIT);
                 N.conns.back().label = 10 + static_cast<uint32_t>(k);
                 N.connp.push_back(&N.conns.back());
             }
             // The middle entry is emptied. It keeps its slot with type 0, so the third connection
             // stays at index 2 with its label 10 + 2 = 12.
             N.connp[1] = nullptr;
             N.M.n_connectivity = 3;
             N.M.connectivity = N.connp.data();
         },
         Snat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.OutPortNum, 3);
             EXPECT_EQ(R.Match.OutPort[1].Type, 0);
             EXPECT_EQ(R.Match.OutPort[2].Id, 12U);
         }},
        {"unsupported netioType still converts the rest",
         [](NatItem &N) {
             N.M.has_netiotype = 1;
             N.M.netiotype = 7;
             N.M.has_useinterfaceip = N.M.useinterfaceip = 1;
         },
         Snat, -EINVAL, nullptr},
        {"use interface address", [](NatItem &N) { N.M.has_useinterfaceip = N.M.useinterfaceip = 1; }, Dnat, 0,
         [](const QN_CONF_RULE &R) {
             // Using the interface's address is a kind of destination match, set by its own flag
             // and type, and not by an address in the list.
             EXPECT_EQ(R.Match.Flags, QN_CONF_RULE_MATCH_DST_IP_API);
             EXPECT_EQ(R.Match.Dst.IpApiType, 1);
         }},
        {"a destination address with the interface address is refused, never rewritten into another",
         [](NatItem &N) {
             N.v2.push_back(IP_TYPE__INIT);
             N.v2p.push_back(&N.v2.back());
             N.v2[0].has_ip = 1;
             N.v2[0].ip = 0xC0000205U;
             N.T.n_dstips = 1;
             N.T.dstips = N.v2p.data();
             N.M.fivetuple = &N.T;
             // The item asks for a fixed destination and for the interface's address at once. Both
             // describe the destination, so one would displace the other; the rule is refused
             // instead.
             N.M.has_useinterfaceip = N.M.useinterfaceip = 1;
         },
         Snat, -EINVAL, nullptr},
        {"a destination range with the interface address is refused",
         [](NatItem &N) {
             N.ranges.push_back(RANGE__INIT);
             N.ranges[0].begin = 0xC000020AU;
             N.ranges[0].has_len = 1;
             N.ranges[0].len = 5;
             N.v2.push_back(IP_TYPE__INIT);
             N.v2p.push_back(&N.v2.back());
             N.v2[0].iprange = &N.ranges[0];
             N.T.n_dstips = 1;
             N.T.dstips = N.v2p.data();
             N.M.fivetuple = &N.T;
             N.M.has_useinterfaceip = N.M.useinterfaceip = 1;
         },
         Dnat, -EINVAL, nullptr},
        {"source addresses go with the interface address",
         [](NatItem &N) {
             N.v2.push_back(IP_TYPE__INIT);
             N.v2p.push_back(&N.v2.back());
             N.v2[0].has_ip = 1;
             N.v2[0].ip = 0xC0000205U;
             // The same address as in the refused case, now on the source side. Source and
             // destination are stored apart, so it goes together with the interface address and
             // the destination list stays empty.
             N.T.n_srcips = 1;
             N.T.srcips = N.v2p.data();
             N.M.fivetuple = &N.T;
             N.M.has_useinterfaceip = N.M.useinterfaceip = 1;
         },
         Dnat, 0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Match.SrcIpNum, 1);
             EXPECT_EQ(R.Match.Src.Ip[0].Ip, 0xC0000205U);
             EXPECT_EQ(R.Match.Src.Ip[0].Mask, 32);
             EXPECT_EQ(R.Match.DstIpNum, 0);
             EXPECT_EQ(R.Match.Flags, QN_CONF_RULE_MATCH_DST_IP_API);
             EXPECT_EQ(R.Match.Dst.IpApiType, 1);
         }},
    };
    // Address lists with a bad element: a prefix beyond its family (never cut to the record's
    // byte), a last IPv6 element that cannot be read, an IPv4 range that cannot be. Each refuses
    // the rule with or without a port range behind it; the rightful lists beside them convert.
    struct ListCase {
        // A row without a direction: Build fills lists that the runner attaches to both actions,
        // so each row covers source and destination NAT.
        const char *Name;
        std::function<void(NatItem &)> Build; // sets the mode and the list
        int Want;
        std::function<void(const QN_CONF_RULE &)> Check;
    };
    const std::vector<ListCase> lists = {
        {"an IPv4 mask list with prefix 280",
         [](NatItem &N) {
             AddCidr4(N, 0xC0000200U, 24);
             // Cut to a byte, 280 would become 280 - 256 = 24, a perfectly plausible prefix
             // length. The check therefore has to look at the full value before it is stored.
             AddCidr4(N, 0xC6336400U, 280);
         },
         -EINVAL, nullptr},
        {"an IPv4 mask list with prefix 33, behind a single address",
         [](NatItem &N) {
             N.SA.has_snatip = 1;
             N.SA.snatip = 0xC0000201U;
             N.DA.targetdstip = 0xC0000201U;
             // A single address is also given, for both directions. A bad list must not make the
             // conversion fall back to it.
             AddCidr4(N, 0xC0000200U, 33);
         },
         -EINVAL, nullptr},
        {"an IPv4 mask list with prefixes 24 and 32",
         [](NatItem &N) {
             AddCidr4(N, 0xC0000200U, 24);
             AddCidr4(N, 0xC6336401U, 32);
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.IpNum, 2);
             EXPECT_EQ(R.Actions.NatInfo.IpMask[0].Mask, 24);
             EXPECT_EQ(R.Actions.NatInfo.IpMask[1].Mask, 32);
         }},
        {"an IPv6 mask list whose last prefix is 200",
         [](NatItem &N) {
             AddV6(N, 16, 64);
             // 200 fits into a byte, so no cutting is involved here: it is simply beyond the 128
             // bits of an IPv6 address.
             AddV6(N, 16, 200);
         },
         -EINVAL, nullptr},
        {"an IPv6 mask list with prefixes 64 and 128",
         [](NatItem &N) {
             AddV6(N, 16, 64);
             AddV6(N, 16, 128);
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.IpType, 1);
             EXPECT_EQ(R.Actions.NatInfo.IpNum, 2);
             EXPECT_EQ(R.Actions.NatInfo.IpMask[1].Mask, 128);
         }},
        {"an IPv6 address list whose last address is empty",
         [](NatItem &N) {
             // Clears the mode that the runner has set, which selects the plain address form for
             // the elements below.
             N.SA.has_natipmode = N.DA.has_natipmode = 0;
             AddV6(N, 16);
             AddV6(N, 0);
         },
         -EINVAL, nullptr},
        {"an IPv6 address list whose first address is empty",
         [](NatItem &N) {
             N.SA.has_natipmode = N.DA.has_natipmode = 0;
             AddV6(N, 0);
             // The good address stands last here. A conversion that kept just the result of the
             // last element would accept this row, as the row before would catch one that looked
             // at the first.
             AddV6(N, 16);
         },
         -EINVAL, nullptr},
        {"an IPv6 address list of two good addresses",
         [](NatItem &N) {
             N.SA.has_natipmode = N.DA.has_natipmode = 0;
             AddV6(N, 16);
             // An address of 4 bytes is accepted here, in contrast to one of 0 bytes. The check on
             // its second byte, 0x01, shows that the given bytes were copied from the start of the
             // source.
             AddV6(N, 4);
         },
         0,
         [](const QN_CONF_RULE &R) {
             EXPECT_EQ(R.Actions.NatInfo.IpType, 1);
             EXPECT_EQ(R.Actions.NatInfo.IpNum, 2);
             EXPECT_EQ(R.Actions.NatInfo.Ip6[1].In6.U6Addr8[1], 0x01);
         }},
        {"an IPv4 range list whose range has length 0, behind a single address",
         [](NatItem &N) {
             N.SA.has_natipmode = N.DA.has_natipmode = 1;
             N.SA.natipmode = N.DA.natipmode = 2;
             N.SA.has_snatip = 1;
             N.SA.snatip = 0xC0000201U;
             N.DA.targetdstip = 0xC0000201U;
             N.ranges.push_back(RANGE__INIT);
             N.ranges[0].begin = 0xC000020AU;
             N.ranges[0].has_len = 1;
             // The length is present and 0, which for addresses is an error with -EOVERFLOW. The
             // same value in a port range means one port.
             N.ranges[0].len = 0;
             N.v2.push_back(IP_TYPE__INIT);
             N.v2.back().iprange = &N.ranges[0];
             N.v2p.push_back(&N.v2.back());
         },
         -EOVERFLOW, nullptr},
    };
    for (const ListCase &l : lists) {
        // Four runs for each list: both directions, with and without a port. The port matters
        // because converting it after the list could replace an earlier failure by its own
        // success.
        for (int dnat = 0; dnat < 2; dnat++) {
            for (int ports = 0; ports < 2; ports++) {
                SCOPED_TRACE(std::string(l.Name) + (dnat ? ", DNAT" : ", SNAT") +
                             (ports ? (dnat ? ", with a port" : ", with a port range") : ""));
                NatItem n;
                // The mode is set before Build so that a row can change or clear it. The lists are
                // attached after Build, since pushing more elements may move the pointer arrays.
                n.SA.has_natipmode = n.DA.has_natipmode = 1;
                n.SA.natipmode = n.DA.natipmode = 1;
                l.Build(n);
                n.SA.n_snatipv2 = n.DA.n_targetdstipv2 = n.v2p.size();
                n.SA.snatipv2 = n.DA.targetdstipv2 = n.v2p.data();
                n.SA.n_snatipv6v2 = n.DA.n_targetdstipv6v2 = n.v6p.size();
                n.SA.snatipv6v2 = n.DA.targetdstipv6v2 = n.v6p.data();
                if (ports) {
                    n.Ports.begin = 10000;
                    n.Ports.has_len = 1;
                    n.Ports.len = 100;
                    n.SA.snatports = &n.Ports;
                    n.DA.has_targetdstport = 1;
                    n.DA.targetdstport = 8080;
                }
                auto rule = NewRule();
                EXPECT_EQ(dnat ? Dnat(n, rule.get()) : Snat(n, rule.get()), l.Want);
                if (l.Want == 0 && l.Check)
                    l.Check(*rule);
            }
        }
    }
    for (const NatCase &c : cases) {
        SCOPED_TRACE(c.Name);
        NatItem n;
        c.Build(n);
        auto rule = NewRule();
        EXPECT_EQ(c.Run(n, rule.get()), c.Want);
        if (c.Want == 0 && c.Check)
            c.Check(*rule);
    }
}

TEST_F(PolicyHandlers, SnatAndDnatTasks)
{
    // Both actions get an address in the same object, and the zone is changed between the calls to
    // show how each task treats it.
    NatItem n;
    n.SA.has_snatip = 1;
    n.SA.snatip = 5;
    n.DA.targetdstip = 6;
    ASSERT_EQ(QN_ConfigSnat(&n.S, QN_METHOD_ADD), 0);
    n.F.zone = 2;
    ASSERT_EQ(QN_ConfigDnat(&n.D, QN_METHOD_EDIT), 0);
    // 257 is 256 + 1. The SNAT delete keeps the low byte and works on zone 1, while the DNAT
    // delete refuses the same zone, so three requests are recorded and not four.
    n.F.zone = 257;
    ASSERT_EQ(QN_ConfigSnat(&n.S, QN_METHOD_DELETE), 0);
    EXPECT_EQ(QN_ConfigDnat(&n.D, QN_METHOD_DELETE), -EOVERFLOW);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 3U);
    EXPECT_EQ(q[0].Op, QN_IMC_OP_TYPE_RULE_SNAT_INSERT);
    EXPECT_EQ(RecordOf(q[0]).Zone, 1) << "zone 0 from the controller goes to zone 1";
    EXPECT_EQ(RecordOf(q[0]).Table, QN_CONF_RULE_TBL_TYPE_SNAT);
    EXPECT_EQ(RecordOf(q[0]).Id, 30U);
    EXPECT_EQ(q[1].Op, QN_IMC_OP_TYPE_RULE_DNAT_INSERT);
    EXPECT_EQ(RecordOf(q[1]).Zone, 2);
    EXPECT_EQ(q[2].Op, QN_IMC_OP_TYPE_RULE_SNAT_DELETE);
    EXPECT_EQ(RecordOf(q[2]).Zone, 1) << "the low eight bits of 257";

    ImcRecorder::Clear();
    // Rule id 2 is answered with success for both directions but nothing is sent. A caller cannot
    // see from the result that the rule was passed over.
    n.F.id = 2;
    EXPECT_EQ(QN_ConfigSnat(&n.S, QN_METHOD_ADD), 0);
    EXPECT_EQ(QN_ConfigDnat(&n.D, QN_METHOD_DELETE), 0);
    n.F.id = 30;
    EXPECT_EQ(QN_ConfigSnat(&n.S, QN_METHOD_DELETE_ALL), -EINVAL);
    EXPECT_EQ(QN_ConfigDnat(nullptr, QN_METHOD_ADD), -EINVAL);
    // Only the DNAT message loses its match; the SNAT message keeps its own pointer to the shared
    // one.
    n.D.match = nullptr;
    EXPECT_EQ(QN_ConfigDnat(&n.D, QN_METHOD_ADD), -EINVAL);
    EXPECT_TRUE(ImcRecorder::Requests().empty()) << "id 2, refused methods and incomplete items send nothing";

    // Id 7 is refused, id 3 is taken. This rule is the agent's own, so it carries the local mark
    // and stays in zone 0: the move from zone 0 to zone 1 applies to rules that come from the
    // controller.
    EXPECT_EQ(QN_AddHASnat(7, 1, 2), -EINVAL);
    ASSERT_EQ(QN_AddHASnat(3, 0x0A000001U, 0x0A000002U), 0);
    q = ImcRecorder::Requests();
    ASSERT_EQ(q.size(), 1U);
    EXPECT_EQ(RecordOf(q[0]).Id, 3U | QN_CONF_RULE_LOCAL_ID);
    EXPECT_EQ(RecordOf(q[0]).Zone, 0);
}

// What the module below received, in order, and the codes it is to answer, used up from the front.
// An empty answer list means 0 for each request.
std::vector<QN_GLOBAL_ARG> g_Args;
std::vector<int32_t> g_ArgAnswers;

QN_ERR_T GlobalArgModule(QN_FLEXIBLE_MSG *Msg)
{
    // The header is copied before the reply is set up, because the reply is written into the same
    // message and the request's fields would be gone.
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    int32_t code = 0;
    // The payload is read only if the operation is the expected one and enough bytes arrived.
    // Other requests are answered with 0 and do not show in g_Args.
    if (hdr.OpType == QN_IMC_TYPE_CONN_UDP_CMD && hdr.PayloadBytes >= sizeof(QN_GLOBAL_ARG)) {
        QN_GLOBAL_ARG a;
        memcpy(&a, Msg->FlexBuf + QN_IMC_HDR_LEN, sizeof(a));
        g_Args.push_back(a);
        if (!g_ArgAnswers.empty()) {
            code = g_ArgAnswers.front();
            g_ArgAnswers.erase(g_ArgAnswers.begin());
        }
    }
    QN_ImcReplyInitHdr(Msg, code);
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    return QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack)) == 0 ? code : -ENOMEM;
}

TEST(NatGatewaySwitches, EachSwitchGivenIsOneGlobalArgument)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    // A free loopback port keeps the test away from a server that already runs on the usual one.
    // The port has to be set before the server and the client start, and the module is registered
    // before the server takes requests.
    QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
    ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_QNCONN, GlobalArgModule), 0);
    ASSERT_EQ(QN_ImcConfServerInit(), 0);
    ASSERT_EQ(QN_ImcConfClientInit(), 0);
    g_Args.clear();
    g_ArgAnswers.clear();

    NatSwitchItem none = NAT_SWITCH_ITEM__INIT;
    // A switch that is not given is left as it is: nothing is sent, and the result is 0.
    EXPECT_EQ(QN_ConfigNatAlg(&none), 0);
    EXPECT_TRUE(g_Args.empty());
    EXPECT_EQ(QN_ConfigNatAlg(nullptr), -EINVAL);

    NatSwitchItem ftp = NAT_SWITCH_ITEM__INIT;
    // The switch is present with value 0, which means turn it off and is something other than
    // absent. One argument must go out with value 0.
    ftp.has_ftpenable = 1;
    ftp.ftpenable = 0;
    ASSERT_EQ(QN_ConfigNatAlg(&ftp), 0);
    ASSERT_EQ(g_Args.size(), 1U);
    // The expected argument starts from zero bytes and sets three fields. memcmp then also covers
    // padding and the unused part of the structure, so stale stack content in the request would
    // fail the test.
    QN_GLOBAL_ARG want;
    memset(&want, 0, sizeof(want));
    want.Type = QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_FTP;
    want.Lenth = 4;
    want.Value = 0;
    EXPECT_EQ(memcmp(&g_Args[0], &want, sizeof(want)), 0) << "every other byte zero";

    g_Args.clear();
    NatSwitchItem all = NAT_SWITCH_ITEM__INIT;
    // FTP is present but its value stays 0, since only SIP and H.323 get a 1. The arguments arrive
    // in the fixed order SIP, FTP, H.323, which does not depend on the order of the assignments
    // here.
    all.has_sipenable = all.has_ftpenable = all.has_h323enable = 1;
    all.sipenable = all.h323enable = 1;
    ASSERT_EQ(QN_ConfigNatAlg(&all), 0);
    ASSERT_EQ(g_Args.size(), 3U);
    EXPECT_EQ(g_Args[0].Type, QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_SIP);
    EXPECT_EQ(g_Args[0].Value, 1U);
    EXPECT_EQ(g_Args[1].Type, QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_FTP);
    EXPECT_EQ(g_Args[2].Type, QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_H323);

    // The first failure ends the task: later switches are not sent.
    g_Args.clear();
    // There is one answer, for the first switch. If the task went on, the later switches would be
    // answered with 0 and the count would be 3.
    g_ArgAnswers = {-EIO};
    EXPECT_EQ(QN_ConfigNatAlg(&all), -EIO);
    EXPECT_EQ(g_Args.size(), 1U);

    QN_GLOBAL_ARG a;
    EXPECT_EQ(QN_PbToConfNatAlg(QN_CONF_NAT_MAX, 1, &a), -EINVAL);
    // The client goes before the server and the module is unregistered last, the reverse of the
    // start. The ports are then set to fixed values so that later tests do not use this test's
    // private one.
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
    QN_ImcSetServerPort(55435, 55436);
}

} // namespace

namespace {

// A file of the given text that is removed with the object.
struct PolicyFile {
    explicit PolicyFile(const std::string &Text)
    {
        char tmpl[] = "/tmp/qn_policy_conf_XXXXXX";
        const int fd = mkstemp(tmpl);
        // The path is taken after mkstemp has put the real name into the template. If the file
        // could not be created, the path names no file and the test that reads it fails.
        Path = tmpl;
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(Text.size()), write(fd, Text.data(), Text.size()));
            close(fd);
        }
    }
    // The file lives as long as the object. A copy would remove it twice, and the first removal
    // would pull it away from the other one.
    ~PolicyFile() { unlink(Path.c_str()); }
    std::string Path;
};

std::string Entry(uint32_t Id, const std::string &Extra)
{
    // Extra is pasted in after RuleVer and must begin with a comma, or be empty. The remaining
    // fields are the same for each entry, so the entries differ in id and Extra alone.
    return "{\"Zone\":3,\"VpnId\":0,\"Id\":" + std::to_string(Id) + ",\"RuleVer\":1" + Extra +
           ",\"Match\":{\"ProtoNum\":1,\"Proto\":[17]},\"Actions\":{\"OutputNum\":1,\"OutputArray\":[{\"Id\":"
           "65535,\"Priority\":1,\"Type\":2,\"Probe\":0}]}}";
}

// Count copies of Item separated by commas.
std::string Repeated(const std::string &Item, int Count)
{
    std::string s;
    for (int i = 0; i < Count; i++)
        s += (i ? "," : "") + Item;
    return s;
}

} // namespace

TEST_F(PolicyHandlers, DefaultPolicyFileEntriesAreLocalPolicyRulesInOrder)
{
    // Each entry is its own rule: the second leaves "DualFlag" and "InvalidFlag" out and takes
    // neither from the first; "Table" never picks the datapath's table.
    PolicyFile good("{\"policies\":[" + Entry(7, ",\"Table\":3,\"DualFlag\":true,\"InvalidFlag\":true") + "," +
                    Entry(8, "") + "]}");
    ASSERT_EQ(0, QN_SetPolicyByFile(good.Path.c_str()));
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    ASSERT_EQ(2U, q.size());
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        QN_CONF_RULE r = RecordOf(q[i]);
        EXPECT_EQ(QN_IMC_OP_TYPE_RULE_POLICY_INSERT, q[i].Op);
        // The ids 7 and 8 from the file get the local mark, as for the agent's built-in rules, and
        // so cannot meet controller rules with the same numbers.
        EXPECT_EQ((7U + i) | QN_CONF_RULE_LOCAL_ID, r.Id);
        EXPECT_EQ(3, r.Zone);
        // The table number from the file is kept in the record, 3 for the first entry, yet the
        // operation is the policy insert for both. The operation decides where the rule goes.
        EXPECT_EQ(i == 0 ? 3 : 0, r.Table);
        EXPECT_EQ(i == 0 ? QN_CONF_RULE_DUAL | QN_CONF_RULE_INVALID : 0,
                  r.Flags & (QN_CONF_RULE_DUAL | QN_CONF_RULE_INVALID));
        EXPECT_EQ(17, r.Match.Proto[0]);
        EXPECT_EQ(65535U, r.Actions.OutputArray[0].Id);
        // Rules from a file keep time stamp 0, whereas the conversion of a controller item writes
        // the current time.
        EXPECT_EQ(0U, r.TimeStamp);
    }

    // Sent is the number of rules that had gone out when the file was given up. ConvertLine tells
    // whether the message about a failed conversion must appear on standard output: a file refused
    // as a whole gives no such line, an entry that cannot be converted does.
    const struct {
        const char *Name;
        std::string Text;
        int Want;
        size_t Sent;
        bool ConvertLine;
    } cases[] = {
        {"not JSON", "{\"policies\":[", -EINVAL, 0, false},
        {"no policies", "{\"rules\":[]}", -EINVAL, 0, false},
        {"policies not an array", "{\"policies\":{}}", -EINVAL, 0, false},
        {"empty policies", "{\"policies\":[]}", -EINVAL, 0, false},
        {"empty file counts as read", "", 0, 0, false},
        {"second of three cannot be converted",
         "{\"policies\":[" + Entry(1, "") + ",{\"Zone\":1}," + Entry(3, "") + "]}", -EINVAL, 1, true},
        {"an entry with 65 protocols",
         "{\"policies\":[{\"Zone\":1,\"VpnId\":0,\"Id\":1,\"RuleVer\":1,\"Match\":{\"ProtoNum\":1,"
         "\"Proto\":[" +
             Repeated("6", 65) + "]},\"Actions\":{}}]}",
         -EOVERFLOW, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ImcRecorder::Clear();
        PolicyFile f(c.Text);
        // Capturing starts just before the call and ends right after it, so the searched text
        // belongs to this row alone.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.Want, QN_SetPolicyByFile(f.Path.c_str()));
        const std::string out = testing::internal::GetCapturedStdout();
        // Entries are converted and sent one by one. With a bad second entry the first is already
        // installed and stays so, and the third is not reached: 1 of 3.
        EXPECT_EQ(c.Sent, ImcRecorder::Requests().size());
        EXPECT_EQ(c.ConvertLine, out.find("Convert rule json str to conf failed") != std::string::npos) << out;
    }
    ImcRecorder::Clear();
    // A missing file counts as success, like an empty one: having no default policies is a normal
    // state.
    EXPECT_EQ(0, QN_SetPolicyByFile("/nonexistent/policy.conf"));
    EXPECT_TRUE(ImcRecorder::Requests().empty());

    // An install the datapath refuses ends the file with its result.
    PolicyFile two("{\"policies\":[" + Entry(1, "") + "," + Entry(2, "") + "]}");
    ImcRecorder::Clear();
    // The first install is refused with -EIO, so the second entry is not sent and one request is
    // recorded.
    ImcRecorder::AnswerSequence({-EIO});
    EXPECT_EQ(-EIO, QN_SetPolicyByFile(two.Path.c_str()));
    EXPECT_EQ(1U, ImcRecorder::Requests().size());
}

namespace {

struct WanSpec {
    uint8_t Id;
    const char *Name;
    uint8_t TypeBits; // Orch 0x10, MinUsage 0x80
    uint8_t Flags;    // BackupFlag 0x04
};

// A datapath WAN list in the given order, as the netio query hands it over.
struct WanList {
    explicit WanList(const std::vector<WanSpec> &Wans)
    {
        // Nodes is sized once before the linking starts. The list runs through the nodes
        // themselves, so a later resize, or a copy of the object, would leave links that point to
        // the old place.
        QN_InitListHead(&Head);
        Nodes.resize(Wans.size());
        for (size_t i = 0; i < Wans.size(); i++) {
            QN_RTCWanListNode &n = Nodes[i];
            memset(&n, 0, sizeof(n));
            n.WanConf.CommConf.WanId = Wans[i].Id;
            n.WanConf.CommConf.TypeBits = Wans[i].TypeBits;
            n.WanConf.CommConf.Flags = Wans[i].Flags;
            // The node was zeroed and one byte less than the field is copied, so even a name that
            // is too long stays terminated.
            strncpy(n.WanConf.PhyIfName, Wans[i].Name, sizeof(n.WanConf.PhyIfName) - 1);
            QN_ListAddTail(&n.list, &Head);
        }
    }
    QN_LIST_HEAD Head;
    std::vector<QN_RTCWanListNode> Nodes;
};

struct CommuState {
    BOOL Built;
    QN_COMMU_SERVER_RULE Rule;
    std::vector<QN_COMMU_SERVER_RULE_OUTPUT> Outputs;
};

CommuState Commu()
{
    CommuState s;
    s.Outputs.resize(8);
    // The snapshot is told that there is room for 8 outputs. OutputNum can be larger than that, so
    // the vector is cut to the smaller number and no slot that was not filled is shown.
    s.Built = _QN_CommuServerRuleSnapshot(&s.Rule, s.Outputs.data(), 8);
    s.Outputs.resize(s.Rule.OutputNum < 8 ? s.Rule.OutputNum : 8);
    return s;
}

std::vector<uint32_t> OutputIds(const CommuState &S)
{
    std::vector<uint32_t> ids;
    for (const auto &o : S.Outputs)
        ids.push_back(o.WanId);
    return ids;
}

} // namespace

TEST(CommuServerRule, OutputsAreTheOrchWansWithMinUsageAndBackupLast)
{
    const struct {
        const char *Name;
        std::vector<WanSpec> Wans;
        std::vector<uint32_t> Order;
        uint32_t Current;
    } cases[] = {
        {"no WAN may carry the controller link", {{1, "eth1", 0, 0}, {2, "eth2", 0x80, 0}}, {}, 0},
        {"plain, MinUsage, plain", {{1, "ethA", 0x10, 0}, {2, "ethB", 0x90, 0}, {3, "ethC", 0x10, 0}}, {3, 1, 2}, 3},
        {"a WAN without Orch is left out; backup last",
         {{4, "ethA", 0x10, 0}, {5, "ethD", 0x00, 0}, {6, "ethE", 0x10, 0x04}},
         {4, 6},
         6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        WanList wans(c.Wans);
        ASSERT_EQ(0, _QN_InitCommuServerRuleFromWans(&wans.Head));
        CommuState s = Commu();
        EXPECT_TRUE(s.Built);
        EXPECT_EQ(c.Order, OutputIds(s));
        EXPECT_EQ(c.Order.size(), s.Rule.OutputNum);
        // Starts with a value that is no WAN id here, so that the function has to write 0 itself
        // when no output is current.
        uint32_t cur = 77;
        QN_GetCurrentCommuServerRuleOutputId(&cur);
        EXPECT_EQ(c.Current, cur);
        EXPECT_EQ(c.Current == 0, s.Rule.CurOutput == nullptr);
        for (const auto &o : s.Outputs)
            EXPECT_TRUE(o.Valid);
        // Single means fewer than two outputs, so a rule with no output at all also answers TRUE.
        EXPECT_EQ(c.Order.size() < 2, QN_IsCommuServerRuleSingleOutput() == TRUE);
    }
    // A missing list is an error and leaves no rule behind, while a list without a usable WAN
    // gives a rule that is built but has no outputs, as in the first row.
    EXPECT_EQ(-ENOENT, _QN_InitCommuServerRuleFromWans(nullptr)) << "no WAN list from the datapath";
    EXPECT_FALSE(Commu().Built);
}

TEST(CommuServerRule, RevalidationFollowsTheServerInUse)
{
    // A rebuilt rule keeps the port of the server last in use: start from none in use (other
    // tests of this process revalidate through the agent's hooks).
    QN_AgentCsvrListClear();
    QN_RevalidateCommuServerRule();
    WanList wans({{1, "eth1", 0x10, 0}, {2, "eth2", 0x10, 0}});
    ASSERT_EQ(0, _QN_InitCommuServerRuleFromWans(&wans.Head));
    EXPECT_EQ(0, Commu().Rule.DstPort);
    QN_BASE_CONF_CSVR servers[2] = {};
    strcpy(servers[0].CsvrAddr, "127.0.0.1");
    servers[0].CsvrPort = 5000;
    strcpy(servers[1].CsvrAddr, "127.0.0.2");
    servers[1].CsvrPort = 6000;
    ASSERT_EQ(0, QN_AgentCsvrListUpdate(servers, 2));
    QN_RevalidateCommuServerRule();
    QN_BASE_CONF_CSVR inUse = {};
    // The test asks which server is in use instead of assuming one of the two, so it does not
    // depend on how the list makes its choice. The port must be that server's, and not 0.
    QN_AgentCsvrGetCsvrConf(&inUse);
    CommuState s = Commu();
    EXPECT_EQ(inUse.CsvrPort, s.Rule.DstPort);
    EXPECT_NE(0, s.Rule.DstPort);
    // The WANs were given as 1, 2, and each plain WAN goes to the front, so 2 stands first and is
    // also current. Revalidation changes the port and leaves the outputs alone.
    EXPECT_EQ(2U, OutputIds(s)[0]) << "the current output is kept";

    // Deleting the current output leaves none current, never a freed one.
    EXPECT_EQ(0, QN_DelCommuServerRuleOutput(2));
    s = Commu();
    EXPECT_EQ(std::vector<uint32_t>{1}, OutputIds(s));
    EXPECT_EQ(nullptr, s.Rule.CurOutput);
    // Puts the shared state back: no servers, no port and a rule without outputs. The rule
    // outlives this test in the process, so it should not keep values from it.
    QN_AgentCsvrListClear();
    QN_RevalidateCommuServerRule();
    WanList none({});
    EXPECT_EQ(0, _QN_InitCommuServerRuleFromWans(&none.Head));
}

TEST_F(PolicyHandlers, CommuServerRuleReleaseRemovesZone2Rule1)
{
    // Released already (or never built): nothing is sent.
    WanList wans({{1, "eth1", 0x10, 0}});
    ASSERT_EQ(0, _QN_InitCommuServerRuleFromWans(&wans.Head));
    ImcRecorder::Clear();
    // The state is given up only after the datapath has answered. With -EIO the rule may still be
    // installed there, so the agent keeps its record and a later release can try again.
    ImcRecorder::Answer(-EIO);
    EXPECT_EQ(-EIO, QN_ReleaseCommuServerRule());
    EXPECT_TRUE(Commu().Built) << "a failed removal keeps the state";
    ImcRecorder::Answer(-ENOENT);
    EXPECT_EQ(0, QN_ReleaseCommuServerRule()) << "a rule the datapath does not hold counts as removed";
    ImcRecorder::Answer(0);
    std::vector<ImcRequest> q = ImcRecorder::Requests();
    // Two release calls reached the datapath, the failed one and the one answered with -ENOENT.
    // The second is looked at below.
    ASSERT_EQ(2U, q.size());
    QN_CONF_RULE del = RecordOf(q[1]);
    EXPECT_EQ(QN_IMC_OP_TYPE_RULE_POLICY_DELETE, q[1].Op);
    EXPECT_EQ(2, del.Zone);
    EXPECT_EQ(1U | QN_CONF_RULE_LOCAL_ID, del.Id);
    CommuState s = Commu();
    EXPECT_FALSE(s.Built);
    EXPECT_EQ(0, s.Rule.OutputNum);
    ImcRecorder::Clear();
    // With the state gone, a further release returns 0 without a request, and so does the exit
    // function. Shutdown can therefore call them in either order or more than once.
    EXPECT_EQ(0, QN_ReleaseCommuServerRule());
    QN_CommuServerExit();
    EXPECT_TRUE(ImcRecorder::Requests().empty());
}
