// The traceroute's reply parser and the compaction of its result.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"

namespace {

// Builds ICMP packets byte by byte and checks which of them the parser accepts as answers to one
// probe, known by kId and kSeq. The helpers nest: Ipv4Header and Icmp make the pieces, Cat joins
// them, and TimeExceeded wraps a quoted request in a router's answer. Two further tests call the
// discovery with arguments out of range and compact a path of four hops into the reported one. The
// tests share no mutable state.
constexpr uint16_t kId = 0x1234;
constexpr uint16_t kSeq = 7;

// Ihl counts 32-bit words and shares the first byte with version 4: 5 gives 0x45 and 20 bytes, 6
// gives 0x46 and 24 bytes, the last four being zeroed options. Above 15 it would run into the
// version bits. Total length and protocol stay 0.
std::vector<uint8_t> Ipv4Header(size_t Ihl = 5)
{
    std::vector<uint8_t> h(Ihl * 4, 0);
    h[0] = static_cast<uint8_t>(0x40 | Ihl);
    return h;
}

// Identifier and sequence go out high byte first, so kId becomes 0x12, 0x34. The checksum bytes
// stay 0.
std::vector<uint8_t> Icmp(uint8_t Type, uint8_t Code, uint16_t Id, uint16_t Seq)
{
    return {Type,
            Code,
            0,
            0,
            static_cast<uint8_t>(Id >> 8),
            static_cast<uint8_t>(Id),
            static_cast<uint8_t>(Seq >> 8),
            static_cast<uint8_t>(Seq)};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : Parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A router's time-exceeded that quotes the request (IP header with Ihl2, then the echo header).
std::vector<uint8_t> TimeExceeded(uint8_t Code, uint8_t QuotedType, uint16_t Id, uint16_t Seq, size_t Ihl2 = 5)
{
    // With the default Ihl2 this is 20 + 8 + 20 + 8 = 56 bytes. The outer ICMP header carries 0
    // for identifier and sequence, so a match can come only from the quoted echo header.
    return Cat({Ipv4Header(), Icmp(11, Code, 0, 0), Ipv4Header(Ihl2), Icmp(QuotedType, 0, Id, Seq)});
}

TEST(ProbeTraceParse, ClassifiesOnlyAnswersToOurRequest)
{
    struct Case {
        const char *Name;
        std::vector<uint8_t> Pkt;
        QN_ERR_T Result;
        QN_TRACE_ROUTE_REPLY_CODE Code;
    };
    const std::vector<uint8_t> te = TimeExceeded(0, 8, kId, kSeq);
    const std::vector<uint8_t> teOpts = TimeExceeded(0, 8, kId, kSeq, 6);
    // The last two cases test length. The first leaves 27 bytes after the outer header, one less
    // than an ICMP header plus a quoted 20-byte IP header. The second leaves 39 where 40 are
    // needed; a check that assumed a quoted header without options would ask for 36 and let it
    // pass.
    const Case cases[] = {
        {"our echo reply", Cat({Ipv4Header(), Icmp(0, 0, kId, kSeq)}), 0, QN_TRACE_RESULT_UNREACH},
        {"echo reply of any code", Cat({Ipv4Header(), Icmp(0, 3, kId, kSeq)}), 0, QN_TRACE_RESULT_UNREACH},
        {"echo reply to another socket", Cat({Ipv4Header(), Icmp(0, 0, kId + 1, kSeq)}), -EINVAL,
         QN_TRACE_RESULT_UNUSED},
        {"echo reply of another ttl", Cat({Ipv4Header(), Icmp(0, 0, kId, kSeq + 1)}), -EINVAL, QN_TRACE_RESULT_UNUSED},
        {"time exceeded quoting ours", te, 0, QN_TRACE_RESULT_TIMEEXCEED},
        {"time exceeded with quoted options", teOpts, 0, QN_TRACE_RESULT_TIMEEXCEED},
        {"time exceeded in reassembly", TimeExceeded(1, 8, kId, kSeq), -EINVAL, QN_TRACE_RESULT_UNUSED},
        {"time exceeded quoting another probe", TimeExceeded(0, 8, kId, kSeq + 1), -EINVAL, QN_TRACE_RESULT_UNUSED},
        {"time exceeded quoting a non-echo", TimeExceeded(0, 13, kId, kSeq), -EINVAL, QN_TRACE_RESULT_UNUSED},
        {"destination unreachable", Cat({Ipv4Header(), Icmp(3, 1, kId, kSeq)}), -EINVAL, QN_TRACE_RESULT_UNUSED},
        {"ICMP of 7 bytes", Cat({Ipv4Header(), {0, 0, 0, 0, 0x12, 0x34, 0}}), -EINVAL, QN_TRACE_RESULT_UNUSED},
        {"header length past the packet", Cat({{0x4f}, std::vector<uint8_t>(19, 0), Icmp(0, 0, kId, kSeq)}), -EINVAL,
         QN_TRACE_RESULT_UNUSED},
        {"time exceeded of 27 bytes", std::vector<uint8_t>(te.begin(), te.begin() + 20 + 27), -EINVAL,
         QN_TRACE_RESULT_UNUSED},
        {"quoted echo cut short", std::vector<uint8_t>(teOpts.begin(), teOpts.end() - 1), -EINVAL,
         QN_TRACE_RESULT_UNUSED},
    };
    for (const Case &c : cases) {
        // Preset so that a refused packet can be seen to leave the code untouched.
        QN_TRACE_ROUTE_REPLY_CODE code = QN_TRACE_RESULT_UNUSED;
        // Exactly the bytes of the case, so that a read past them is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.Pkt.size()]);
        memcpy(buf.get(), c.Pkt.data(), c.Pkt.size());
        EXPECT_EQ(_QN_ParseRecvIcmpPkt(buf.get(), c.Pkt.size(), kSeq, kId, &code), c.Result) << c.Name;
        EXPECT_EQ(code, c.Code) << c.Name;
    }
}

TEST(ProbeTraceParse, BadArgumentsToDiscovery)
{
    uint32_t ips[64];
    uint8_t ttls[64];
    BOOL reach = TRUE;
    struct Case {
        size_t Room;
        int32_t MaxTtl;
    };
    // One argument at a time sits just outside 1 to 64, while the other is in range.
    for (const Case &c : {Case{64, 0}, Case{64, 65}, Case{0, 10}, Case{65, 10}}) {
        size_t n = c.Room;
        EXPECT_EQ(QN_AgentProbeGetTraceRoute(0x7F000001, 0, c.MaxTtl, &n, ips, ttls, &reach, 0), -EINVAL);
        EXPECT_EQ(n, c.Room) << "written only on success";
    }
}

// Hops none of whose timing pings was answered are left out; a hop with some answers keeps its 0s;
// only the task's number of values per hop is copied.
TEST(ProbeTraceResult, CompactionKeepsAnsweredHops)
{
    auto t = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
    memset(t.get(), 0, sizeof(*t));
    t->Protocol = QN_PROBE_PROTO_TRACE_RT;
    t->TxTotalPktNum = 3;
    t->TraceResult.IsReachable = TRUE;
    t->TraceResult.IpNum = 4;
    // With TxTotalPktNum at 3 the fourth column lies beyond the task's values. The second hop has
    // just its 55 there, so it counts as unanswered and is dropped; the first hop's 99 must come
    // out as 0.
    const uint32_t rtts[4][4] = {{10, 0, 12, 99}, {0, 0, 0, 55}, {0, 30, 0, 0}, {40, 41, 42, 0}};
    for (uint32_t i = 0; i < 4; i++) {
        t->TraceResult.Path[i].Ip = 0x0A000001 + i;
        t->TraceResult.Path[i].Ttl = i + 1;
        memcpy(t->TraceResult.Path[i].Rtt, rtts[i], sizeof(rtts[i]));
    }
    auto out = std::make_unique<QN_AGENT_PROBE_TRACE_RESULT>();
    memset(out.get(), 0, sizeof(*out));
    _QN_TransTraceRouteResult(t.get(), out.get());
    ASSERT_EQ(out->IpNum, 3u);
    const uint32_t wantIp[3] = {0x0A000001, 0x0A000003, 0x0A000004};
    const uint32_t wantTtl[3] = {1, 3, 4};
    const uint32_t wantRtt[3][4] = {{10, 0, 12, 0}, {0, 30, 0, 0}, {40, 41, 42, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out->Path[i].Ip, wantIp[i]);
        EXPECT_EQ(out->Path[i].Ttl, wantTtl[i]);
        EXPECT_EQ(memcmp(out->Path[i].Rtt, wantRtt[i], sizeof(wantRtt[i])), 0) << i;
    }
    EXPECT_EQ(out->Path[3].Ip, 0u);
    // Unreachable: no hops at all.
    t->TraceResult.IsReachable = FALSE;
    // Clears the three hops of the first call, so that a count of 0 afterwards shows this call
    // added none.
    memset(out.get(), 0, sizeof(*out));
    _QN_TransTraceRouteResult(t.get(), out.get());
    EXPECT_EQ(out->IpNum, 0u);
}

} // namespace
