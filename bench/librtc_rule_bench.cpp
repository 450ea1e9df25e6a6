// Rule pushes per second through QN_RtcRuleConfAdd (the rule's text dump into the agent log and
// the stored-copy step included) and, in the same run, bare QN_ImcConfSet calls with the same
// 17,544-byte record, both against an in-process IMC server whose rule module answers 0. The
// summary gives the push rate as a share of the bare one.
//
// Beside them, one read of 1,000 tunnel connections through QN_RtcQNConnConnectionGetAll (the
// pages walked and every entry checked and copied into its node) and the bare page requests of
// the same read, against the connection layer's stand-in; the summary gives the ratio. A start or
// a run that fails is reported and ends the program non-zero.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/bench_report.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_query.h"
#include "librtc/rtc_rule.h"
#include "librtc/rtc_sqlite.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/linux-uspace/qn_log_file.h"

namespace {

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

QN_ERR_T RuleOk(QN_FLEXIBLE_MSG *Msg)
{
    QN_ImcReplyInitHdr(Msg, 0);
    return 0;
}

// A controller policy with a few addresses, ports and outputs, as the controller sends them.
std::unique_ptr<QN_CONF_RULE> Rule()
{
    auto r = std::make_unique<QN_CONF_RULE>();
    memset(r.get(), 0, sizeof(*r));
    r->Zone = 1;
    r->Id = 5;
    r->CustomerId = 7;
    r->Match.SrcIpNum = 4;
    for (uint32_t i = 0; i < 4; i++) {
        r->Match.Src.Ip[i].Ip = (10U << 24) | (i << 16);
        r->Match.Src.Ip[i].Mask = 16;
    }
    r->Match.DstPortNum = 2;
    r->Match.DstPort[0] = {80, 88};
    r->Match.DstPort[1] = {443, 0};
    r->Match.ProtoNum = 1;
    r->Match.Proto[0] = 6;
    r->Actions.OutputNum = 2;
    r->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    r->Actions.OutputArray[0].Id = 1;
    r->Actions.OutputArray[1].Type = QN_CONF_DP_IF_TYPE_WAN;
    r->Actions.OutputArray[1].Id = 2;
    return r;
}

// The counter holds the count here; the library divides it by the time after the run, and the
// summary reads it from the finished run.
void Rate(benchmark::State &State, const char *Counter = "rules_per_s")
{
    State.counters[Counter] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_RuleConfAdd(benchmark::State &State)
{
    auto rule = Rule();
    for (auto _ : State) {
        if (QN_RtcRuleConfAdd(rule.get(), QN_IMC_OP_TYPE_RULE_POLICY_INSERT, FALSE) != 0) {
            State.SkipWithError("push failed");
            break;
        }
    }
    Rate(State);
}
BENCHMARK(BM_RuleConfAdd)->UseRealTime();

void BM_BareImcConfSet(benchmark::State &State)
{
    auto rule = Rule();
    for (auto _ : State) {
        if (QN_ImcConfSet(QN_IMC_MOD_RULE, QN_IMC_OP_TYPE_RULE_POLICY_INSERT, rule.get(), sizeof(*rule)) != 0) {
            State.SkipWithError("set failed");
            break;
        }
    }
    Rate(State);
}
BENCHMARK(BM_BareImcConfSet)->UseRealTime();

constexpr uint32_t kConns = 1000;

void BM_ConnectionGetAll1000(benchmark::State &State)
{
    for (auto _ : State) {
        uint32_t count = 0;
        QN_LIST_HEAD *head = QN_RtcQNConnConnectionGetAll(&count);
        QN_RTCQNConnNodeListRelease(head);
        if (head == nullptr || count != kConns) {
            State.SkipWithError("read failed");
            return;
        }
    }
    Rate(State, "reads_per_s");
}
BENCHMARK(BM_ConnectionGetAll1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only walks the pages: the next offset from each reply head.
QN_ERR_T NextPage(void *Request, size_t, const void *Reply, size_t ReplyBytes, BOOL *IsContinue, void *)
{
    QN_CONF_MULTI_ENTRY_MSG_HEAD head;
    if (ReplyBytes < sizeof(head))
        return -EINVAL;
    memcpy(&head, Reply, sizeof(head));
    static_cast<QN_CONF_MULTI_REQUEST_HEAD *>(Request)->Offset = head.NextOffset;
    *IsContinue = head.IsLastEntry == 0 ? TRUE : FALSE;
    return 0;
}

void BM_BarePages1000(benchmark::State &State)
{
    for (auto _ : State) {
        QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, QN_CONF_MULTI_MAX_DATA_LEN};
        if (QN_ImcConfGetMultiByFunc(QN_IMC_MOD_QNCONN, QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, &req, sizeof(req), NextPage,
                                     nullptr) != 0) {
            State.SkipWithError("pages failed");
            return;
        }
    }
    Rate(State, "reads_per_s");
}
BENCHMARK(BM_BarePages1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line of the summary: the client's rate, the bare one and their ratio; or which failed.
void Summary(const qnbench::Reporter &Reporter, const char *What, const char *BareWhat, int Digits,
             const std::string &Client, const std::string &Bare, const char *Counter)
{
    for (const std::string &name : {Client, Bare})
        if (Reporter.Failure(name) != nullptr)
            printf("%s failed: %s\n", name.c_str(), Reporter.Failure(name));
    const double client = Reporter.Counter(Client, Counter), bare = Reporter.Counter(Bare, Counter);
    if (client > 0 && bare > 0)
        printf("%s per second: %.*f through the client, %.*f %s; %.2f of the bare rate\n", What, Digits, client, Digits,
               bare, BareWhat, client / bare);
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "bench_librtc_rule: skipped, nothing measured: the IMC server serves root only\n");
        return 0;
    }
    char dir[] = "/tmp/qn_rule_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fprintf(stderr, "bench_librtc_rule: cannot make a private folder under /tmp\n");
        return 1;
    }
    const std::string log = std::string(dir) + "/qn_agent.log";
    QN_FileLogInit("/dev/null", sizeof("/dev/null") - 1, 0, 0);
    QN_FlexMsgInit();
    QN_FlexLogInit();
    QN_LibrtcMemModuleRegister();
    if (QN_AgentFileLogCtor(log.c_str(), nullptr) != 0) {
        fprintf(stderr, "bench_librtc_rule: cannot open the agent log %s\n", log.c_str());
        rmdir(dir);
        return 1;
    }
    QN_SetOrchPersistentConfEnable(TRUE);
    QN_ImcSetServerPort(FreePort(), 0);
    QN_ImcConfRegister(QN_IMC_MOD_RULE, RuleOk);
    QNCon_ImcConfigInit();
    QN_ConnTestSeed(kConns, 1, 1);
    int rc = 1;
    if (QN_ImcConfServerInit() != 0 || QN_ImcConfClientInit() != 0) {
        fprintf(stderr, "bench_librtc_rule: IMC start failed\n");
    } else {
        benchmark::Initialize(&argc, argv);
        if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
            qnbench::Reporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            printf("\n");
            Summary(reporter, "rule pushes", "bare", 0, "BM_RuleConfAdd/real_time", "BM_BareImcConfSet/real_time",
                    "rules_per_s");
            Summary(reporter, "1,000-connection reads", "bare pages", 1, "BM_ConnectionGetAll1000/real_time",
                    "BM_BarePages1000/real_time", "reads_per_s");
            rc = reporter.ExitCode(argv[0]);
        }
        benchmark::Shutdown();
    }
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    QN_ImcConfUnregister(QN_IMC_MOD_RULE);
    QNCon_ImcConfigExit();
    QN_AgentLogDtor();
    unlink(log.c_str());
    rmdir(dir);
    QN_FlexMsgRelease();
    QN_FileLogRelease();
    return rc;
}
