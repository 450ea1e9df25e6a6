// The probe engine's DNS method: replies matched to the cycle's queries, the answers read out of
// them, and the cycle's figures; and the first number a DNS or ping task sends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes &B, uint16_t V)
{
    B.push_back(static_cast<uint8_t>(V >> 8));
    B.push_back(static_cast<uint8_t>(V));
}

Bytes Query(uint16_t Id, const char *Domain = "probe.example", uint16_t Type = QN_DNS_QUERY_TYPE_A)
{
    Bytes q(600, 0);
    size_t len = q.size();
    EXPECT_EQ(QN_InitDNSSendPkt(Domain, Type, Id, q.data(), &len), 0);
    q.resize(len);
    return q;
}

// An answer record whose owner is a pointer to the question's name (offset 12).
void Answer(Bytes &R, uint16_t Type, const Bytes &Data, int RdLenDelta = 0)
{
    R.push_back(0xC0);
    R.push_back(12);
    Put16(R, Type);
    Put16(R, 1);
    Put16(R, 0);
    Put16(R, 60);
    Put16(R, static_cast<uint16_t>(Data.size() + RdLenDelta));
    R.insert(R.end(), Data.begin(), Data.end());
}

// The server's reply: the query repeated with QR set, the RCODE and ANCOUNT, then the answers.
Bytes Reply(const Bytes &Q, uint8_t Rcode, uint16_t AnCount)
{
    Bytes r = Q;
    r[2] = 0x81;
    r[3] = static_cast<uint8_t>(0x80 | Rcode);
    r[6] = static_cast<uint8_t>(AnCount >> 8);
    r[7] = static_cast<uint8_t>(AnCount);
    return r;
}

Bytes CnameData()
{
    // "alias" then a pointer back to the question's name.
    Bytes d = {5, 'a', 'l', 'i', 'a', 's', 0xC0, 12};
    return d;
}

TEST(ProbeDnsAnswers, ReplyWalk)
{
    const Bytes q = Query(0x4242);
    struct Case {
        const char *Name;
        Bytes Pkt;
        uint32_t WantRcode;
        std::vector<uint32_t> WantIpv4; // host order
        size_t WantIpv6;
    };
    std::vector<Case> cases;
    {
        Bytes r = Reply(q, 0, 2);
        Answer(r, 1, {10, 0, 0, 1});
        Answer(r, 1, {192, 168, 1, 2});
        cases.push_back({"two A records, in reply order", r, 0, {0x0a000001, 0xc0a80102}, 0});
    }
    {
        Bytes r = Reply(q, 0, 2);
        Answer(r, 5, CnameData());
        Answer(r, 1, {10, 0, 0, 9});
        cases.push_back({"CNAME then A", r, 0, {0x0a000009}, 0});
    }
    {
        Bytes r = Reply(q, 0, 1);
        Answer(r, 28, Bytes(16, 0x20));
        cases.push_back({"AAAA", r, 0, {}, 1});
    }
    {
        Bytes r = Reply(q, 3, 1);
        Answer(r, 1, {10, 0, 0, 3});
        cases.push_back({"a name error keeps its answers", r, 3, {0x0a000003}, 0});
    }
    {
        Bytes r = Reply(q, 0, 3);
        Answer(r, 1, {10, 0, 0, 4});
        cases.push_back({"ANCOUNT beyond the received answers", r, 0, {0x0a000004}, 0});
    }
    {
        Bytes r = Reply(q, 0, 2);
        Answer(r, 1, {10, 0, 0, 5});
        Answer(r, 1, {10, 0, 0, 6}, +40);
        cases.push_back({"RDLENGTH past the end drops that record", r, 0, {0x0a000005}, 0});
    }
    {
        Bytes r = Reply(q, 0, 1);
        Answer(r, 1, {10, 0}, 0);
        cases.push_back({"A record with 2 data bytes", r, 0, {}, 0});
    }
    {
        Bytes r = Reply(q, 0, 1);
        r.push_back(0xC0);
        r.push_back(static_cast<uint8_t>(q.size())); // the owner points at itself
        cases.push_back({"owner name pointer loop", r, 0, {}, 0});
    }
    {
        Bytes r = Reply(q, 2, 0xFFFF);
        r.resize(q.size() - 3); // shorter than the question it should repeat
        cases.push_back({"reply shorter than its query", r, 2, {}, 0});
    }
    {
        Bytes r = Reply(q, 0, 25);
        for (uint8_t i = 0; i < 25; ++i)
            Answer(r, 1, {10, 1, 0, i});
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX; ++i)
            want.push_back(0x0a010000 | i);
        cases.push_back({"addresses past 20 are dropped", r, 0, want, 0});
    }
    for (const Case &c : cases) {
        QNCTRL_PROBE_C_TASK_DNS_PKT_RES res;
        memset(&res, 0, sizeof(res));
        QNCtrl_ProbeCDnsReadAnswers(c.Pkt.data(), c.Pkt.size(), q.size(), &res);
        EXPECT_EQ(res.Success, 1u) << c.Name;
        EXPECT_EQ(res.ErrorCode, c.WantRcode) << c.Name;
        ASSERT_EQ(res.AnswerIpCount, c.WantIpv4.size() + c.WantIpv6) << c.Name;
        for (size_t i = 0; i < c.WantIpv4.size(); ++i) {
            EXPECT_EQ(res.AnswerIp[i].IpType, QN_IN_ADDR_TYPE_IPV4) << c.Name;
            EXPECT_EQ(res.AnswerIp[i].Ip, c.WantIpv4[i]) << c.Name << " #" << i;
        }
        for (size_t i = c.WantIpv4.size(); i < res.AnswerIpCount; ++i) {
            EXPECT_EQ(res.AnswerIp[i].IpType, QN_IN_ADDR_TYPE_IPV6) << c.Name;
            EXPECT_EQ(res.AnswerIp[i].Ip6[15], 0x20) << c.Name;
        }
    }
}

// A cycle of four queries, identifiers 65534, 65535, 0 (wrapped) and 1, sent 1 s apart; the
// fourth was never sent.
struct DnsCycle {
    QNCTRL_PROBE_C_DNS_PKT_INFO Pkts[4];
    QNCTRL_PROBE_C_DNS_TASK_STAT Stat;
    Bytes Queries[4];
    DnsCycle()
    {
        memset(Pkts, 0, sizeof(Pkts));
        memset(&Stat, 0, sizeof(Stat));
        const uint16_t ids[4] = {65534, 65535, 0, 1};
        for (int i = 0; i < 4; ++i)
            Queries[i] = Query(ids[i]);
        for (int i = 0; i < 3; ++i) {
            Pkts[i].Seq = ids[i];
            Pkts[i].SendPktLength = static_cast<uint32_t>(Queries[i].size());
            Pkts[i].SendTimestamp = 1000000000ull + static_cast<uint64_t>(i) * 1000000;
        }
        Stat.CurrentPktTx = 3;
        Stat.CurrentPktNo = 1;
    }
    QN_ERR_T Deliver(int Query, uint64_t AtUs, uint8_t LastOctet = 1)
    {
        Bytes r = Reply(Queries[Query], 0, 1);
        Answer(r, 1, {10, 0, 0, LastOctet});
        return QNCtrl_ProbeCDnsMatchReply(Pkts, 4, &Stat, 2000000, AtUs, r.data(), r.size());
    }
};

TEST(ProbeDnsMatch, RepliesToTheCycleQueries)
{
    struct Step {
        int Query;
        uint64_t AtUs;
        QN_ERR_T Want;
        uint16_t WantRx;
    };
    struct Case {
        const char *Name;
        std::vector<Step> Steps;
        std::vector<uint64_t> WantRecv; // per record
    };
    const uint64_t t0 = 1000000000ull;
    const std::vector<Case> cases = {
        {"in time", {{0, t0 + 15000, 0, 1}}, {t0 + 15000, 0, 0, 0}},
        {"exactly at the time-out counts", {{1, t0 + 1000000 + 2000000, 0, 1}}, {0, t0 + 3000000, 0, 0}},
        {"late is kept but not counted", {{1, t0 + 1000000 + 2000001, 0, 0}}, {0, 0, 0, 0}},
        {"identifier 0 after the wrap", {{2, t0 + 2000100, 0, 1}}, {0, 0, t0 + 2000100, 0}},
        {"a repeated reply is ignored",
         {{0, t0 + 10000, 0, 1}, {0, t0 + 30000, 0, 1}, {0, t0 + 50000, 0, 1}},
         {t0 + 10000, 0, 0, 0}},
        {"a late reply then a repeat in time stays late",
         {{0, t0 + 2500000, 0, 0}, {0, t0 + 2600000, 0, 0}},
         {0, 0, 0, 0}},
        {"a query not yet sent matches nothing", {{3, t0 + 3000000, -22, 0}}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        DnsCycle cy;
        for (const Step &s : c.Steps) {
            EXPECT_EQ(cy.Deliver(s.Query, s.AtUs), s.Want) << c.Name;
            EXPECT_EQ(cy.Stat.CurrentPktRx, s.WantRx) << c.Name;
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(cy.Pkts[i].RecvTimestamp, c.WantRecv[i]) << c.Name << " record " << i;
        EXPECT_LE(cy.Stat.CurrentPktRx, cy.Stat.CurrentPktTx) << c.Name;
    }
}

TEST(ProbeDnsMatch, ShortOrUnknownRepliesRefused)
{
    DnsCycle cy;
    Bytes r = Reply(cy.Queries[0], 0, 0);
    EXPECT_EQ(QNCtrl_ProbeCDnsMatchReply(cy.Pkts, 4, &cy.Stat, 2000000, 1000010000ull, r.data(), 15), -22);
    r[0] = 0x12;
    r[1] = 0x34;
    EXPECT_EQ(QNCtrl_ProbeCDnsMatchReply(cy.Pkts, 4, &cy.Stat, 2000000, 1000010000ull, r.data(), r.size()), -22);
    EXPECT_EQ(cy.Stat.CurrentPktRx, 0u);
    for (const auto &p : cy.Pkts)
        EXPECT_EQ(p.Answer.Success, 0u);
}

// Past 65,536 queries a cycle sends each identifier again: a reply belongs to the latest query
// that carried it, so the answer to the new query is counted, not taken for a repeat of the old.
TEST(ProbeDnsMatch, ARepeatedIdentifierMeetsTheLatestQuery)
{
    const size_t n = 65538;
    std::vector<QNCTRL_PROBE_C_DNS_PKT_INFO> pkts(n);
    memset(pkts.data(), 0, n * sizeof(pkts[0]));
    const Bytes q = Query(7);
    const uint64_t t0 = 1000000000ull;
    for (size_t i = 0; i < n; ++i) {
        pkts[i].Seq = static_cast<uint16_t>(7 + i);
        pkts[i].SendPktLength = static_cast<uint32_t>(q.size());
        pkts[i].SendTimestamp = t0 + i * 1000;
    }
    pkts[0].Answer.Success = 1; // the first query with identifier 7 was answered long ago
    pkts[0].RecvTimestamp = t0 + 500;
    QNCTRL_PROBE_C_DNS_TASK_STAT st;
    memset(&st, 0, sizeof(st));
    st.CurrentPktTx = static_cast<uint32_t>(n);
    st.CurrentPktRx = 1;
    Bytes r = Reply(q, 0, 1);
    Answer(r, 1, {10, 0, 0, 9});
    const uint64_t at = pkts[65536].SendTimestamp + 800;
    EXPECT_EQ(QNCtrl_ProbeCDnsMatchReply(pkts.data(), n, &st, 2000000, at, r.data(), r.size()), 0);
    EXPECT_EQ(pkts[65536].RecvTimestamp, at);
    EXPECT_EQ(pkts[65536].Answer.Success, 1u);
    EXPECT_EQ(st.CurrentPktRx, 2u);
    EXPECT_EQ(pkts[0].RecvTimestamp, t0 + 500);
    // The same reply again is the repeat.
    EXPECT_EQ(QNCtrl_ProbeCDnsMatchReply(pkts.data(), n, &st, 2000000, at + 10, r.data(), r.size()), 0);
    EXPECT_EQ(st.CurrentPktRx, 2u);
}

TEST(ProbeDnsFigures, LossLatencyJitterAnswers)
{
    struct Case {
        const char *Name;
        uint16_t Tx;
        std::vector<uint32_t> Latencies; // per record, 0 = no reply in time
        uint32_t WantLoss, WantMin, WantMax, WantMean, WantJitter, WantAnswers;
    };
    const std::vector<Case> cases = {
        {"nothing sent", 0, {0, 0, 0}, 1000, 0, 0, 0, 0, 0},
        {"nothing answered", 3, {0, 0, 0}, 1000, 0, 0, 0, 0, 0},
        {"all answered", 3, {1000, 3000, 2000}, 0, 1000, 3000, 2000, 1500, 3},
        {"one of three", 3, {0, 4000, 0}, 667, 4000, 4000, 4000, 0, 1},
        {"two of three, truncating", 3, {1001, 0, 2000}, 334, 1001, 2000, 1500, 999, 2},
        {"one of seven", 7, {0, 0, 0, 0, 0, 0, 500}, 858, 500, 500, 500, 0, 1},
    };
    for (const Case &c : cases) {
        std::vector<QNCTRL_PROBE_C_DNS_PKT_INFO> pkts(c.Latencies.size());
        memset(pkts.data(), 0, pkts.size() * sizeof(pkts[0]));
        QNCTRL_PROBE_C_DNS_TASK_STAT st = {0, c.Tx, 0};
        for (size_t i = 0; i < pkts.size(); ++i) {
            pkts[i].SendTimestamp = 5000000 + i * 1000000;
            if (c.Latencies[i] != 0) {
                pkts[i].RecvTimestamp = pkts[i].SendTimestamp + c.Latencies[i];
                pkts[i].Answer.Success = 1;
                pkts[i].Answer.ErrorCode = static_cast<uint32_t>(i);
                st.CurrentPktRx++;
            }
        }
        auto *res = new QNCTRL_PROBE_C_TASK_DNS_RESULT();
        QNCtrl_ProbeCDnsFigures(pkts.data(), pkts.size(), &st, res);
        EXPECT_EQ(res->PktLoss, c.WantLoss) << c.Name;
        EXPECT_EQ(res->MinLatency, c.WantMin) << c.Name;
        EXPECT_EQ(res->MaxLatency, c.WantMax) << c.Name;
        EXPECT_EQ(res->Latency, c.WantMean) << c.Name;
        EXPECT_EQ(res->Jitter, c.WantJitter) << c.Name;
        ASSERT_EQ(res->AnswerArrNum, c.WantAnswers) << c.Name;
        // Answers keep query order.
        for (uint32_t a = 1; a < res->AnswerArrNum; ++a)
            EXPECT_LT(res->Answers[a - 1].ErrorCode, res->Answers[a].ErrorCode) << c.Name;
        delete res;
    }
}

TEST(ProbeDnsFigures, OnlyTheFirst60QueriesKeepAnswers)
{
    const size_t n = 64;
    std::vector<QNCTRL_PROBE_C_DNS_PKT_INFO> pkts(n);
    memset(pkts.data(), 0, n * sizeof(pkts[0]));
    QNCTRL_PROBE_C_DNS_TASK_STAT st = {0, static_cast<uint16_t>(n), 0};
    for (size_t i = 0; i < n; ++i) {
        if (i == 3)
            continue; // unanswered
        pkts[i].SendTimestamp = 1000000 + i * 1000;
        pkts[i].RecvTimestamp = pkts[i].SendTimestamp + 100;
        pkts[i].Answer.Success = 1;
        pkts[i].Answer.ErrorCode = static_cast<uint32_t>(i);
        st.CurrentPktRx++;
    }
    auto *res = new QNCTRL_PROBE_C_TASK_DNS_RESULT();
    QNCtrl_ProbeCDnsFigures(pkts.data(), n, &st, res);
    EXPECT_EQ(res->PktLoss, 16u); // 1000 - 63000 / 64
    EXPECT_EQ(res->AnswerArrNum, 59u);
    EXPECT_EQ(res->Answers[58].ErrorCode, 59u);
    EXPECT_EQ(res->Latency, 100u);
    delete res;
}

} // namespace

namespace {

// Whether First() gave what the C library's generator would: its next value (the ping method
// seeded it once, from the clock, and drew from it), or its first value seeded with the clock in
// the second of the call (the DNS method reseeded it at each task, so that every task started in
// the same second started alike).
bool Foreseeable(const std::function<uint16_t()> &First, unsigned Seed)
{
    srand(Seed);
    const uint16_t next = static_cast<uint16_t>(rand());
    srand(Seed);
    const time_t before = time(nullptr);
    const uint16_t first = First();
    const time_t after = time(nullptr);
    for (time_t t : {before, after}) {
        srand(static_cast<unsigned>(t));
        if (first == static_cast<uint16_t>(rand()))
            return true;
    }
    return first == next;
}

} // namespace

// The first identifier of a DNS task and the first sequence of a ping task are what an answer has
// to carry back: nobody off the path may foresee them. Four tasks of each: no first number is the
// one the C library's generator gives (seeded with the clock, or its next value), as each was.
TEST(ProbeFirstNumbers, NoneIsForeseeable)
{
    const struct {
        const char *What;
        std::function<uint16_t()> First;
    } rows[] = {
        {"DNS query identifier",
         [] {
             QNCTRL_PROBE_C_DNS_TASK_STAT s;
             QNCtrl_ProbeCDnsInitStat(&s);
             return s.CurrentPktNo;
         }},
        {"ping sequence",
         [] {
             QNCTRL_PROBE_C_PING_TASK_STAT s;
             QNCtrl_ProbeCPingInitStat(&s);
             return s.CurrentPktNo;
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.What);
        (void)r.First(); // whatever a first task sets up
        int foreseen = 0;
        for (unsigned i = 0; i < 4; i++)
            foreseen += Foreseeable(r.First, 4321U + i) ? 1 : 0;
        EXPECT_LT(foreseen, 4) << "each of four foreseen";
    }
}
