// The DNS-proxy, access-name and DNS-table lookups of a new DNS flow on an arbitrary key and
// query name, against a fixed set of rules, access names and WANs.
// Input: [0] flags (bit 0 IPv6, bit 1 for the host's own resolver, bits 2-3 the input: LAN 3,
// WAN 2, the host, tunnel connection 7; bit 4 a query name), [1..16] source address, [17..32]
// destination address, [33..34] source port, [35..36] destination port, [37] protocol, then the
// query name's bytes (as received: up to 256, not terminated).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qnconn/acsname/acs_name.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/opaque_packet.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/rule_fuzz_setup.h"

namespace {

// The rule texts in Setup spell this id out as 7, so a change here has to be made there as well.
constexpr uint32_t kConn = 7;

bool IsIf(uint8_t T)
{
    // The range test relies on the type values between LAN and TRANSCONN belonging to interfaces.
    // A type outside it counts as no interface, and Up then reports it as up for every id.
    return (T >= QN_CONF_DP_IF_TYPE_LAN && T <= QN_CONF_DP_IF_TYPE_TRANSCONN) || T == QN_DP_IF_TYPE_PHY;
}

// WAN 3 and tunnel connection 7 are up; WAN 9 is absent.
bool Up(uint8_t T, uint32_t Id)
{
    return !IsIf(T) || (T == QN_CONF_DP_IF_TYPE_WAN && Id == 3) ||
           (T == QN_CONF_DP_IF_TYPE_QNCONN_C2C && Id == kConn) || (T == QN_CONF_DP_IF_TYPE_LAN && Id == 3);
}

// The entries are positional and must keep the order of the structure's members. The first three
// ask the same question of Up but answer differently: 0 or 1, true or false, 0 or -1.
const QN_RULE_OUTPUT_OPS kOps = {
    [](uint32_t, uint8_t T, uint32_t Id) { return Up(T, Id) ? 0 : 1; },
    [](uint32_t, uint8_t T, uint32_t Id) { return Up(T, Id); },
    [](uint8_t T, uint32_t Id) { return Up(T, Id) ? 0 : -1; },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t, uint32_t) { return false; },
    [](uint8_t, uint32_t, uint8_t, uint8_t, uint64_t *, uint64_t *) { return -ENOENT; },
    []() -> uint64_t { return 10240; },
    [](uint32_t, QN_BE32, QN_BE32, uint8_t, uint32_t, uint8_t *T, int32_t *Id) {
        *T = QN_CONF_DP_IF_TYPE_WAN;
        *Id = 3;
        // This lookup answers WAN 3 for every address, while the one after it, which takes
        // addresses as byte pointers, always fails.
        return 0;
    },
    [](uint32_t, const uint8_t *, const uint8_t *, uint8_t, uint32_t, uint8_t *, int32_t *) { return -EINVAL; },
};

void Cmd(const char *Text, uint8_t Kind)
{
    // The command reader takes a writable buffer, so the literal is copied first. A refused rule
    // traps at once, as the lookups would otherwise run against an incomplete rule set.
    std::string copy = Text;
    if (QN_RuleCmdConfig(&copy[0], Kind) < 0)
        __builtin_trap();
}

void Setup(void)
{
    static bool done = false;
    // Runs for every input, before the test of done, because it also flushes any table holding
    // more than 512 rules. The rules below are inserted once only, so a flushed table would not
    // get them back.
    QN_RuleFuzzSetup();
    if (done)
        return;
    done = true;
    QN_RuleOutputOpsSet(&kOps);
    QN_RuleSnatMasqueradeFnSet([](uint32_t, uint8_t, uint32_t, uint32_t, QN_INET_ADDR *A) {
        // Clearing the whole structure first keeps stale bytes out of whatever the IPv4 address
        // does not fill.
        memset(A, 0, sizeof(*A));
        A->Ip = htonl(0xC0000203U);
        return 0;
    });
    QN_OpaquePacketCacheInit();
    // The chain runs left to right and stops at the first failure, so it is also the start order:
    // the interface, LAN and WAN tables come before the default configuration and the WAN added
    // below.
    if (QN_StatsInit() != 0 || QN_FlowInit() != 0 || QN_AcsNameInit() != 0 || QN_NetIoMemModRegister() != 0 ||
        QN_NetIoVirtualIpInit() != 0 || QN_IfTblInit() != 0 || QN_LanTblInit() != 0 || QN_WanTblInit() != 0 ||
        QN_NetIoDefaultConfAdd() != 0)
        __builtin_trap();
    QN_CONF_WAN w = {};
    w.CommConf.WanId = 3;
    // The structure starts zeroed and the copy leaves out the last byte, so the name stays
    // terminated.
    strncpy(w.PhyIfName, "mobile", sizeof(w.PhyIfName) - 1);
    w.CommConf.DnsIp[0] = 0x0A000035; // 10.0.0.53
    if (QN_WanAdd(&w, nullptr) != 0)
        __builtin_trap();
    // The 5 is the length of "video", as the 11 below is that of "example.com"; a changed name
    // needs its number changed too.
    if (QN_AcsNameCreate("video", 5, 16, 16) != 0)
        __builtin_trap();
    uint32_t id = 0;
    QN_AcsNameIdGet("video", 5, &id);
    QN_AcsNameAddAcsEntry(id, "example.com", 11, 0, 77, 88);
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=61 timestamp=0 match=(proto=17;dstport=5301) "
        "actions=(dnat=10.53.0.1)",
        QN_CONF_RULE_TBL_TYPE_DNSPROXY);
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=62 timestamp=0 match=(proto=17;dstport=5302) actions=(dnat)",
        QN_CONF_RULE_TBL_TYPE_DNSPROXY);
    // The four DNS rules are chained by preid and split the source ports without overlap. Port
    // 30000 falls to 102, port 45000 to 103, whose first output is the absent WAN 9, and port
    // 60000 only to 104, which has an empty match.
    Cmd("insert zone=0 vpn=any customer=5 preid=1 id=101 timestamp=0 match=(srcport=0-20000) actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_DNS);
    Cmd("insert zone=0 vpn=any customer=5 preid=101 id=102 timestamp=0 match=(srcport=20001-40000) "
        "actions=(output=3:7)",
        QN_CONF_RULE_TBL_TYPE_DNS);
    Cmd("insert zone=0 vpn=any customer=5 preid=102 id=103 timestamp=0 match=(srcport=40001-50000) "
        "actions=(output=2:9,1:3)",
        QN_CONF_RULE_TBL_TYPE_DNS);
    Cmd("insert zone=0 vpn=any customer=5 preid=103 id=104 timestamp=0 match=() actions=(output=10)",
        QN_CONF_RULE_TBL_TYPE_DNS);
    // Of the three rules on the access name, only this one also limits the source port, so port
    // 30001 and above does not match it.
    Cmd("insert zone=2 vpn=any customer=5 preid=1 id=301 timestamp=0 match=(dstacsname=video;srcport=0-30000) "
        "actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    Cmd("insert zone=3 vpn=any customer=5 preid=1 id=401 timestamp=0 match=(dstacsname=video) actions=(output=2:3)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
    Cmd("insert zone=4 vpn=any customer=5 preid=1 id=402 timestamp=0 match=(dstacsname=video) actions=(output=3:7)",
        QN_CONF_RULE_TBL_TYPE_POLICY);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    Setup();
    // The fixed part is bytes 0 to 37, so an input of exactly 38 bytes has an empty query name.
    if (Size < 38 || Size > 38 + 512)
        return 0;
    const uint8_t flags = Data[0];
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    const bool v6 = (flags & 1) != 0;
    k.FlowKey.EthType = htons(v6 ? QN_ETH_TYPE_IPV6 : QN_ETH_TYPE_IPV4);
    if (v6) {
        memcpy(k.FlowKey.Ip.V6.SrcAddr, Data + 1, 16);
        memcpy(k.FlowKey.Ip.V6.DstAddr, Data + 17, 16);
    } else {
        // IPv4 takes the first 4 bytes of each 16-byte slot, which keeps the offsets of all later
        // fields the same for both families.
        memcpy(&k.FlowKey.Ip.V4.SrcAddr, Data + 1, 4);
        memcpy(&k.FlowKey.Ip.V4.DstAddr, Data + 17, 4);
    }
    // The ports are read high byte first: 0x14 0xB5 at the destination port gives 5301, which with
    // protocol 17 is what rule 61 matches.
    k.FlowKey.SrcPort = static_cast<uint16_t>(Data[33] << 8 | Data[34]);
    k.FlowKey.DstPort = static_cast<uint16_t>(Data[35] << 8 | Data[36]);
    k.FlowKey.Proto = Data[37];
    k.MatchFlags = QN_DP_KEY_MF_DNS;
    static const uint8_t kIn[4][2] = {{QN_CONF_DP_IF_TYPE_LAN, 3},
                                      {QN_CONF_DP_IF_TYPE_WAN, 2},
                                      {QN_CONF_DP_IF_TYPE_LOCAL, 0},
                                      {QN_CONF_DP_IF_TYPE_QNCONN_C2C, kConn}};
    // Flags 0x04 select index 1, WAN 2, and flags 0x0C index 3, the tunnel connection.
    k.InPortType = kIn[(flags >> 2) & 3][0];
    k.InPortId = kIn[(flags >> 2) & 3][1];
    k.OutPortType = (flags & 2) ? QN_CONF_DP_IF_TYPE_LOCAL : QN_CONF_DP_IF_TYPE_WAN;
    k.OutPortId = (flags & 2) ? 0 : 3;
    QN_DP_KEY_DOMAIN_INFO info;
    memset(&info, 0, sizeof(info));
    if (flags & 0x10) {
        info.Flags = QN_DP_KEY_DOMAIN_PRESENT;
        // A name longer than the field is cut to it and then has no terminator; a shorter one is
        // followed by the zeros set above.
        const size_t n = Size - 38 < sizeof(info.Domain) ? Size - 38 : sizeof(info.Domain);
        memcpy(info.Domain, Data + 38, n);
        // The key only points at this local, so it must not be used after the function returns.
        // Without the flag the pointer stays null from the clearing of the key.
        k.DomainInfo = &info;
    }
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr)
        return 0;
    QN_DualFlowInitFromKey(&k, d);
    {
        // The inner block ends the read section before the flow's reference is dropped.
        QN_RcuReadGuard g;
        // The result is checked but does not steer what follows: the access-name lookup runs after
        // a proxy hit as well.
        const int proxy = _QN_DnsProxyTableLookup(&k, d);
        qnfuzz::Check(proxy == 0 || proxy == 1 || proxy == -EINVAL);
        const int sys = _QN_AcsNameLookupFromSystemPolicy(&k, d);
        qnfuzz::Check(sys == 0 || sys == 1);
        if (sys == 0) {
            // When the system policy finds nothing, both directions must still carry 0xFFFF, the
            // value for no access name.
            qnfuzz::Check(d->Flow[0].AcsNameId == 0xFFFF && d->Flow[1].AcsNameId == 0xFFFF);
            const int dns = _QN_DnsTableLookup(&k, d);
            qnfuzz::Check(dns <= 1);
            // A result of 0 or below ends the sequence; the user policy is consulted only after a
            // hit in the DNS table.
            if (dns == 1) {
                const int user = _QN_AcsNameLookupFromUserPolicy(&k, d);
                qnfuzz::Check(user == 0 || user == 1);
            }
        }
    }
    QN_DualFlowUnref(d);
    return 0;
}
