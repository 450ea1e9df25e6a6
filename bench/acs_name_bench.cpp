// The access names' work on the packet path, each beside a baseline in the same run:
//   BM_AcsNameSearchDomain / BM_UnorderedSetSuffixWalk
//       10,000 domains of three labels; 5-label query names, half of them below a held domain
//       (found at the third candidate), half not (all five candidates tried); the baseline
//       lower-cases the same names and walks the same suffixes through a
//       std::unordered_set<std::string_view> of the same domains
//   BM_DnsReplyAnalysis / BM_PlainRecordWalk
//       one reply (a CNAME and four A records for www.example.com); the baseline only walks the
//       same question and records, skipping names and data
// The summary prints each ratio; nothing here fails a build.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/qn_dns.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

constexpr size_t kDomains = 10000;
constexpr size_t kQueries = 4096;

struct World {
    uint32_t Id = 0;
    std::vector<std::string> Domains;
    std::unordered_set<std::string_view> Baseline;
    std::vector<std::string> Queries;
    std::vector<uint8_t> Reply;

    World()
    {
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        QN_WorkQueueInit();
        QN_IPSetInit();
        QN_AcsNameInit();
        QN_AcsNameCreate("bench", 5, kDomains, 0);
        QN_AcsNameIdGet("bench", 5, &Id);
        Domains.reserve(kDomains);
        for (size_t i = 0; i < kDomains; i++) {
            Domains.push_back("svc" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".example");
            QN_AcsNameAddAcsEntry(Id, Domains.back().c_str(), Domains.back().size(), 0, 0, 0);
        }
        for (const std::string &d : Domains)
            Baseline.insert(d);
        for (size_t i = 0; i < kQueries; i++) {
            size_t k = (i * 7919) % kDomains;
            if (i % 2 == 0)
                Queries.push_back("Cdn" + std::to_string(i) + ".Edge." + Domains[k]);
            else
                Queries.push_back("cdn" + std::to_string(i) + ".edge.other" + std::to_string(k) + ".zone1.example");
        }
        BuildReply();
    }

    void U16(uint16_t V)
    {
        Reply.push_back(static_cast<uint8_t>(V >> 8));
        Reply.push_back(static_cast<uint8_t>(V));
    }
    void Name(const char *Dotted)
    {
        const char *p = Dotted;
        while (*p != '\0') {
            const char *dot = strchr(p, '.');
            size_t n = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
            Reply.push_back(static_cast<uint8_t>(n));
            Reply.insert(Reply.end(), p, p + n);
            p += n + (dot != nullptr ? 1 : 0);
        }
        Reply.push_back(0);
    }
    void Record(uint16_t Type, const std::vector<uint8_t> &Data)
    {
        U16(0xC00C);
        U16(Type);
        U16(1);
        U16(0);
        U16(300);
        U16(static_cast<uint16_t>(Data.size()));
        Reply.insert(Reply.end(), Data.begin(), Data.end());
    }
    void BuildReply()
    {
        for (uint16_t v : {0x1234, 0x8180, 1, 5, 0, 0})
            U16(v);
        Name("www.example.com");
        U16(1);
        U16(1);
        std::vector<uint8_t> target;
        std::swap(target, Reply);
        Name("edge.cdn.example.net");
        std::swap(target, Reply);
        Record(5, target);
        for (uint8_t last = 1; last <= 4; last++)
            Record(1, {203, 0, 113, last});
    }
};

World &W()
{
    static World w;
    return w;
}

void BM_AcsNameSearchDomain(benchmark::State &State)
{
    World &w = W();
    QN_RcuRegisterThread();
    size_t i = 0, hits = 0;
    for (auto _ : State) {
        const std::string &q = w.Queries[i++ & (kQueries - 1)];
        uint32_t set = 0, app = 0;
        int r = QN_AcsNameSearchDomain(w.Id, q.data(), q.size(), &set, &app);
        hits += r == 0;
        benchmark::DoNotOptimize(r);
    }
    QN_RcuUnregisterThread();
    State.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(State.iterations());
}
BENCHMARK(BM_AcsNameSearchDomain);

void BM_UnorderedSetSuffixWalk(benchmark::State &State)
{
    World &w = W();
    size_t i = 0, hits = 0;
    for (auto _ : State) {
        const std::string &q = w.Queries[i++ & (kQueries - 1)];
        char buf[256];
        size_t len = q.size();
        for (size_t k = 0; k < len; k++)
            buf[k] = (q[k] >= 'A' && q[k] <= 'Z') ? static_cast<char>(q[k] - 'A' + 'a') : q[k];
        bool found = false;
        size_t pos = 0;
        for (;;) {
            if (w.Baseline.count(std::string_view(buf + pos, len - pos)) != 0) {
                found = true;
                break;
            }
            const void *dot = memchr(buf + pos, '.', len - pos);
            if (dot == nullptr)
                break;
            pos = static_cast<size_t>(static_cast<const char *>(dot) - buf) + 1;
        }
        hits += found;
        benchmark::DoNotOptimize(found);
    }
    State.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(State.iterations());
}
BENCHMARK(BM_UnorderedSetSuffixWalk);

void BM_DnsReplyAnalysis(benchmark::State &State)
{
    World &w = W();
    static QN_DNS_DOMAIN_IP answer, referral;
    static QN_DNS_CNAME_DOMAINS cnames;
    const auto *hdr = reinterpret_cast<const QN_DNS_HEADER *>(w.Reply.data());
    for (auto _ : State) {
        // The analysis appends to what the counts say: a reply starts from empty records. The
        // datapath takes them zeroed from its pools; only the counts matter here.
        answer.IpNum = 0;
        referral.IpNum = 0;
        cnames.CnameNum = 0;
        int r = QN_DnsReplyAnalysis(hdr, w.Reply.size(), &answer, &referral, &cnames);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(answer.IpNum);
    }
    if (answer.IpNum != 4 || cnames.CnameNum != 1)
        State.SkipWithError("the reply was not read as built");
}
BENCHMARK(BM_DnsReplyAnalysis);

// Skips a name where it stands; the offset after it.
size_t SkipName(const uint8_t *P, size_t Len, size_t Off)
{
    while (Off < Len && P[Off] != 0) {
        if ((P[Off] & 0xC0) == 0xC0)
            return Off + 2;
        Off += P[Off] + 1U;
    }
    return Off + 1;
}

void BM_PlainRecordWalk(benchmark::State &State)
{
    World &w = W();
    const uint8_t *p = w.Reply.data();
    size_t len = w.Reply.size();
    for (auto _ : State) {
        benchmark::DoNotOptimize(p);
        unsigned an = (p[6] << 8) | p[7];
        size_t off = SkipName(p, len, 12) + 4;
        unsigned a = 0;
        for (unsigned k = 0; k < an && off + 10 <= len; k++) {
            off = SkipName(p, len, off);
            unsigned type = (p[off] << 8) | p[off + 1];
            unsigned rdlen = (p[off + 8] << 8) | p[off + 9];
            a += type == 1;
            off += 10 + rdlen;
        }
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_PlainRecordWalk);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        auto ratio = [&R](const char *A, const char *B) {
            double a = R.Seconds(A), b = R.Seconds(B);
            if (a > 0 && b > 0)
                printf("%s / %s: %.2f\n", A, B, a / b);
        };
        ratio("BM_AcsNameSearchDomain", "BM_UnorderedSetSuffixWalk");
        ratio("BM_DnsReplyAnalysis", "BM_PlainRecordWalk");
    });
}
