// The probe-object manager: ProbeTask conversion, object rules, echo ids, and the 629 report
// built from the engine's results (run in a network namespace of its own).
#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"
#include "cpe-agent/src/quiltnetAgentProbeCMngr.h"
#include "librtc/agent_log.h"
#include "tests/common/run_process.h"
#include "tests/cpe-agent/sent_msg.h"

namespace {

constexpr const char *kMngrNetnsEnv = "QN_TEST_PROBE_MNGR_IN_NETNS";

bool WaitFor(const std::function<bool()> &Done, int Seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Done();
}

// A ProbeTask owned by the test, with the optional fields it sets.
struct PbTask {
    ProbeTask Task;
    FiveTuple Match;
    ProbeConfigItem Conf;
    IpType Dst;
    IpType *DstP = &Dst;
    Range Port;
    Range *PortP = &Port;
    std::string Domain;

    explicit PbTask(uint32_t Proto)
    {
        probe_task__init(&Task);
        five_tuple__init(&Match);
        probe_config_item__init(&Conf);
        ip_type__init(&Dst);
        range__init(&Port);
        Task.probeprotocol = Proto;
        Task.match = &Match;
        Task.configure = &Conf;
    }
    PbTask(const PbTask &) = delete;
    PbTask &DstIp(uint32_t Ip)
    {
        Dst.has_ip = 1;
        Dst.ip = Ip;
        Match.n_dstips = 1;
        Match.dstips = &DstP;
        return *this;
    }
    PbTask &DstPort(uint32_t P)
    {
        Port.begin = P;
        Match.n_dstports = 1;
        Match.dstports = &PortP;
        return *this;
    }
    PbTask &DomainTo(const std::string &D)
    {
        Domain = D;
        Conf.dstdomain = const_cast<char *>(Domain.c_str());
        return *this;
    }
    PbTask &Pkts(uint32_t IntervalUs, uint32_t TimeoutUs, uint32_t Num)
    {
        Conf.has_txpktinterval = Conf.has_perpkttimeout = Conf.has_txtotalpkt = 1;
        Conf.txpktinterval = IntervalUs;
        Conf.perpkttimeout = TimeoutUs;
        Conf.txtotalpkt = Num;
        return *this;
    }
    PbTask &Len(uint32_t L)
    {
        Conf.has_txpktlength = 1;
        Conf.txpktlength = L;
        return *this;
    }
};

struct PbObject {
    ProbeObject Obj;
    std::string Key;
    std::vector<ProbeTask *> Tasks;
    PbObject(uint32_t ModId, const std::string &K, std::vector<PbTask *> Ts) : Key(K)
    {
        probe_object__init(&Obj);
        Obj.probeid = 1;
        Obj.has_modid = 1;
        Obj.modid = ModId;
        Obj.probetaskid = const_cast<char *>(Key.c_str());
        for (auto *t : Ts)
            Tasks.push_back(&t->Task);
        Obj.n_probetasks = Tasks.size();
        Obj.probetasks = Tasks.data();
    }
};

TEST(ProbeManagerConversion, ProbeTaskToEngineTask)
{
    struct Case {
        const char *Name;
        std::function<void(PbTask &)> Set;
        uint32_t Proto;
        QN_ERR_T Want;
        std::function<void(const QNCTRL_PROBE_C_TASK_CONF &)> Check;
    };
    const std::vector<Case> cases = {
        {"ping", [](PbTask &t) { t.DstIp(0x0a000001).Pkts(1500, 2000000, 5).Len(64); }, QN_PROBE_PROTO_ICMP_PING, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) {
             EXPECT_EQ(c.DstType, QNCTRL_PROBE_C_DST_TYPE_IP_V4);
             EXPECT_EQ(c.SrcAddrType, QN_NET_ADDR_IPV4);
             EXPECT_EQ(c.PingConf.PktIntervalMs, 1u) << "microseconds divided, remainder dropped";
             EXPECT_EQ(c.PingConf.PktTimeoutMs, 2000u);
             EXPECT_EQ(c.PingConf.PktNum, 5u);
             EXPECT_EQ(c.PingConf.PktLen, 64u);
             EXPECT_NE(c.PingConf.EchoId, 0);
             EXPECT_EQ(c.TaskTimeOutMs, 300000u) << "durationTime 0";
             EXPECT_EQ(c.TaskIntervalMs, 0u);
         }},
        {"ping without length", [](PbTask &t) { t.DstIp(1).Pkts(1000, 1000, 1); }, QN_PROBE_PROTO_ICMP_PING, -500,
         nullptr},
        {"periodic with duration",
         [](PbTask &t) {
             t.DstIp(1).Pkts(1000, 1000, 1).Len(0);
             t.Task.has_taskfrequency = 1;
             t.Task.taskfrequency = 5;
             t.Conf.durationtime = 4000;
         },
         QN_PROBE_PROTO_ICMP_PING, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) {
             EXPECT_EQ(c.TaskIntervalMs, 5000u);
             EXPECT_EQ(c.TaskTimeOutMs, 4000u);
         }},
        {"address wins over domain", [](PbTask &t) { t.DstIp(7).DomainTo("example.test").Pkts(1, 1000, 1).Len(0); },
         QN_PROBE_PROTO_ICMP_PING, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) { EXPECT_EQ(c.DstType, QNCTRL_PROBE_C_DST_TYPE_IP_V4); }},
        {"domain for IPv6",
         [](PbTask &t) {
             t.DomainTo("example.test").Pkts(1, 1000, 1).Len(0);
             t.Conf.has_netaddrtype = 1;
             t.Conf.netaddrtype = 2;
         },
         QN_PROBE_PROTO_ICMP_PING, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) {
             EXPECT_EQ(c.DstType, QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6);
             EXPECT_EQ(c.SrcAddrType, QN_NET_ADDR_IPV6);
         }},
        {"no destination", [](PbTask &t) { t.Pkts(1, 1000, 1).Len(0); }, QN_PROBE_PROTO_ICMP_PING, -500, nullptr},
        {"domain of 256", [](PbTask &t) { t.DomainTo(std::string(256, 'd')); }, QN_PROBE_PROTO_HTTP, -502, nullptr},
        {"tcp ping port", [](PbTask &t) { t.DstIp(9).DstPort(0x10050).Pkts(100000, 500000, 3); },
         QN_PROBE_PROTO_TCP_PING, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) {
             EXPECT_EQ(c.DstPort, 0x50) << "low 16 bits of begin";
             EXPECT_EQ(c.TcpingConf.PktIntervalMs, 100u);
         }},
        {"dns without question", [](PbTask &t) { t.DstIp(9).Pkts(1000, 1000, 1); }, QN_PROBE_PROTO_DNS, -500, nullptr},
        {"dns question of 256", [](PbTask &t) { t.DstIp(9).Pkts(1000, 1000, 1).DomainTo(std::string(256, 'q')); },
         QN_PROBE_PROTO_DNS, -502, nullptr},
        {"http", [](PbTask &t) { t.DstIp(9); }, QN_PROBE_PROTO_HTTP, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) { EXPECT_EQ(c.HttpConf.CtrlTimeoutMs, 10000u); }},
        {"trace without ttl", [](PbTask &t) { t.DstIp(9).Pkts(0, 0, 3); }, QN_PROBE_PROTO_TRACE_RT, -500, nullptr},
        {"trace",
         [](PbTask &t) {
             t.DstIp(9);
             t.Conf.has_tracettl = t.Conf.has_txtotalpkt = 1;
             t.Conf.tracettl = 8;
             t.Conf.txtotalpkt = 2;
         },
         QN_PROBE_PROTO_TRACE_RT, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) {
             EXPECT_EQ(c.TraceRtConf.MaxTTL, 8u);
             EXPECT_EQ(c.TraceRtConf.PktNumPerTTL, 2u);
             EXPECT_EQ(c.TraceRtConf.PktTimeoutMs, 1000u);
             EXPECT_EQ(c.TraceRtConf.TraceProto, 1u);
         }},
        {"unsupported protocol", [](PbTask &t) { t.DstIp(9); }, 0, -507, nullptr},
        {"allow related and output",
         [](PbTask &t) {
             t.DstIp(9);
             t.Task.has_allowrelated = 1;
             t.Task.allowrelated = 0;
             t.Task.has_reportoutput = 1;
             t.Task.reportoutput = 1;
             t.Task.has_vpnid = 1;
             t.Task.vpnid = 4;
         },
         QN_PROBE_PROTO_HTTPS, 0,
         [](const QNCTRL_PROBE_C_TASK_CONF &c) {
             EXPECT_EQ(c.HasAllowRelated, TRUE);
             EXPECT_EQ(c.AllowRelated, FALSE);
             EXPECT_EQ(c.ReportOutput, TRUE);
             EXPECT_EQ(c.VpnId, 4u);
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        PbTask t(k.Proto);
        k.Set(t);
        QNCTRL_PROBE_C_TASK_CONF c;
        memset(&c, 0, sizeof(c));
        EXPECT_EQ(QN_PrbCMngrTaskConfFromPb(&t.Task, 1, "obj", &c), k.Want);
        if (k.Want == 0 && k.Check) {
            EXPECT_EQ(c.ModuleId, 1);
            EXPECT_STREQ(c.TaskKey, "obj");
            EXPECT_NE(c.TaskId, 0);
            k.Check(c);
        }
    }
}

TEST(ProbeManagerDump, ReceivedResultLine)
{
    QNCTRL_PROBE_C_TASK_RESULT base;
    memset(&base, 0, sizeof(base));
    base.TaskConf.ModuleId = 3;
    base.TaskConf.TaskId = 4;
    strcpy(base.TaskConf.TaskKey, "obj");
    base.TaskConf.ReportOutput = TRUE;
    base.TaskConf.VpnId = 1;
    base.TaskConf.SrcAddrType = QN_NET_ADDR_IPV4;
    base.TaskConf.SrcMatch.Ipv4 = 0x0a000002;
    base.TaskConf.DstType = QNCTRL_PROBE_C_DST_TYPE_IP_V4;
    base.TaskConf.DstMatch.Ipv4 = 0x0a000009;
    base.TaskConf.DstPort = 53;
    const std::string head = "modId:3 taskId:4 proto:%s TaskKey:obj , ErrCode 0, ReportOutput:1, AllowRelated:0, "
                             "VpnId:1, Src:10.0.0.2, SrcPort:0-0, Dst:10.0.0.9, DstPort:53, ";
    struct Case {
        const char *Name;
        std::function<void(QNCTRL_PROBE_C_TASK_RESULT &)> Set;
        const char *Tail;
    };
    const std::vector<Case> cases = {
        {"dns",
         [](QNCTRL_PROBE_C_TASK_RESULT &r) {
             r.TaskConf.Protocol = QN_PROBE_PROTO_DNS;
             r.DnsResult.MaxLatency = 9;
             r.DnsResult.PktLoss = 500;
             r.DnsResult.AnswerArrNum = 2;
             r.DnsResult.Answers[0] = {1, 3, 0, {}};
             r.DnsResult.Answers[1].Success = 1;
             r.DnsResult.Answers[1].AnswerIpCount = 2;
             r.DnsResult.Answers[1].AnswerIp[0].Ip = 0x01020304;
             r.DnsResult.Answers[1].AnswerIp[1].IpType = QN_IN_ADDR_TYPE_IPV6;
             r.DnsResult.Answers[1].AnswerIp[1].Ip6[15] = 1;
         },
         "MaxLatency:9, MinLatency:0, Latency:0, Jitter:0, PktLoss:500, AnswerNum:2, Answers:{[Success:1, ErrCode:3, "
         "AnswerCount:0, Answers:()][Success:1, ErrCode:0, AnswerCount:2, Answers:(1.2.3.4 "
         "0000:0000:0000:0000:0000:0000:0000:0001 )]}, "},
        {"traceroute",
         [](QNCTRL_PROBE_C_TASK_RESULT &r) {
             r.TaskConf.Protocol = QN_PROBE_PROTO_TRACE_RT;
             r.TraceRtResult.Reachable = TRUE;
             r.TraceRtResult.DstIp.Ip = 0x0a000009;
             r.TraceRtResult.TTLResNum = 1;
             r.TraceRtResult.TTLRes[0].Ip.Ip = 0x0a000009;
             r.TraceRtResult.TTLRes[0].ThisTTL = 2;
             r.TraceRtResult.TTLRes[0].PktResNum = 2;
             r.TraceRtResult.TTLRes[0].PktRes[0].Latency = 0;
             r.TraceRtResult.TTLRes[0].PktRes[1].Latency = 70;
         },
         "Reachable:1, TTLResNum:1, ParsedDst:10.0.0.9 TTLRes:[ThisTTL:2, PktResNum:2, ip:10.0.0.9 PktRes:(0 70 )]"},
        {"http",
         [](QNCTRL_PROBE_C_TASK_RESULT &r) {
             r.TaskConf.Protocol = QN_PROBE_PROTO_HTTP;
             r.HttpResult.HttpCode = 200;
             r.HttpResult.Latency = 12;
             r.HttpResult.ParseDstIp.Ip = 0x0a000009;
         },
         "HttpCode:200, Latency:12, ParsedIp:10.0.0.9, "},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Name);
        QNCTRL_PROBE_C_TASK_RESULT r = base;
        k.Set(r);
        char buf[1024];
        size_t n = QN_PrbCMngrFormatTaskRes(&r, buf, sizeof(buf));
        char h[512];
        snprintf(h, sizeof(h), head.c_str(), QNCtrl_ProbeProtoStrByType(r.TaskConf.Protocol));
        EXPECT_EQ(std::string(buf), std::string("Get task result, ") + h + k.Tail);
        EXPECT_EQ(n, strlen(buf));
    }
    // A piece that does not fit ends the line after the pieces before it.
    QNCTRL_PROBE_C_TASK_RESULT r = base;
    r.TaskConf.Protocol = QN_PROBE_PROTO_TRACE_RT;
    r.TraceRtResult.TTLResNum = 128;
    for (auto &hop : r.TraceRtResult.TTLRes) {
        hop.ThisTTL = 1;
        hop.PktResNum = 10;
        for (auto &p : hop.PktRes)
            p.Latency = 4000000000u;
    }
    std::vector<char> whole(64 * 1024);
    size_t all = QN_PrbCMngrFormatTaskRes(&r, whole.data(), whole.size());
    char buf[4096];
    size_t n = QN_PrbCMngrFormatTaskRes(&r, buf, sizeof(buf));
    EXPECT_EQ(n, strlen(buf));
    ASSERT_LT(n, all);
    EXPECT_EQ(std::string(whole.data(), n), std::string(buf));
    EXPECT_EQ(std::string(buf + n - 11), "4000000000 ") << "ends after the last whole latency";
}

TEST(ProbeManagerObjects, AddRulesAndWithdrawal)
{
    QN_PrbCMngrRealseObjList();
    // The engine is not started here (only its memory module is there): every task that reaches
    // it fails with 508.
    ASSERT_EQ(QNCtrl_ProbeCMemRegister(), 0);
    PbTask good(QN_PROBE_PROTO_HTTP), bad(0);
    good.DstIp(9);
    bad.DstIp(9);
    PbObject lastFails(3, "last-fails", {&bad, &good});
    EXPECT_EQ(QN_PrbCMngrAddProbeObject(&lastFails.Obj), -508) << "the last task's result";
    PbObject firstBad(1, "first-bad", {&good, &bad});
    EXPECT_EQ(QN_PrbCMngrAddProbeObject(&firstBad.Obj), -507);
    PbObject empty(2, "empty", {});
    EXPECT_EQ(QN_PrbCMngrAddProbeObject(&empty.Obj), 0) << "an object without tasks is listed";
    PbObject key63(1, std::string(63, 'k'), {});
    EXPECT_EQ(QN_PrbCMngrAddProbeObject(&key63.Obj), 0);
    PbObject key64(1, std::string(64, 'k'), {});
    EXPECT_EQ(QN_PrbCMngrAddProbeObject(&key64.Obj), -503);
    EXPECT_EQ(QN_PrbCMngrKeys(), (std::vector<std::string>{"empty", std::string(63, 'k')}));
    // Deleting by key removes the object whatever its module was.
    PbObject delEmpty(3, "empty", {});
    EXPECT_EQ(QN_PrbCMngrDelProbeObject(&delEmpty.Obj), 0);
    EXPECT_EQ(QN_PrbCMngrDelProbeObject(&delEmpty.Obj), 0);
    EXPECT_EQ(QN_PrbCMngrKeys(), std::vector<std::string>{std::string(63, 'k')});
    QN_PrbCMngrRealseObjList();
    QNCtrl_ProbeCMemUnregister();
    // A report while stopped does nothing (and takes nothing).
    QN_PrbCMngrResultReport(0, 0, nullptr);
}

// Task threads start a receiver when they first need it: many asking at once get one loop
// (a second thread object over a running one would end the process), and a stop ends it whole.
TEST(ProbeEventWorker, ManyThreadsStartingAtOnceGetOneLoopAndAStopEndsIt)
{
    ASSERT_EQ(QN_EventGlobalInit(), 0);
    for (int round = 0; round < 20; round++) {
        QNCTRL_PROBE_EVENT_WORKER w{};
        std::vector<std::thread> askers;
        for (int i = 0; i < 8; i++)
            askers.emplace_back([&w] { EXPECT_EQ(QNCtrl_ProbeCEventWorkerInit(&w, "ProbeTestRecv"), 0); });
        for (std::thread &t : askers)
            t.join();
        EXPECT_TRUE(QNCtrl_ProbeCEventWorkerIsRunning(&w));
        // A stop racing a late start leaves either a running loop or none, never a lost thread.
        std::thread late([&w] { (void)QNCtrl_ProbeCEventWorkerInit(&w, "ProbeTestRecv"); });
        QNCtrl_ProbeCEventWorkerExit(&w);
        late.join();
        QNCtrl_ProbeCEventWorkerExit(&w);
        EXPECT_FALSE(QNCtrl_ProbeCEventWorkerIsRunning(&w));
        EXPECT_FALSE(w.Thread.joinable());
    }
}

TEST(ProbeManagerNetns, RunInOwnNamespace)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "needs root and unshare";
    if (getenv(kMngrNetnsEnv) != nullptr)
        GTEST_SKIP() << "already inside the namespace";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    int status = QnTestRun({"/usr/bin/unshare", "--net", "--", "/usr/bin/env", std::string(kMngrNetnsEnv) + "=1", self,
                            "--gtest_filter=ProbeManagerInNs.*", "--gtest_color=no"},
                           "", &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

std::vector<qnagenttest::SentMsg> TakeReports()
{
    std::vector<qnagenttest::SentMsg> out;
    for (auto &m : qnagenttest::TakeSent())
        if (m && m->msgbase != nullptr && m->msgbase->proberesult != nullptr)
            out.push_back(std::move(m));
    return out;
}

class ProbeManagerInNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv(kMngrNetnsEnv) == nullptr)
            GTEST_SKIP() << "runs inside the namespace made by ProbeManagerNetns";
        static bool once = false;
        if (!once) {
            once = true;
            std::string out;
            QnTestRun({"/usr/sbin/ip", "link", "set", "lo", "up"}, "", &out);
            ASSERT_EQ(QN_EventGlobalInit(), 0);
        }
        ASSERT_TRUE(qnagenttest::SendQueueReady());
        qnagenttest::TakeSent();
        ASSERT_EQ(QNCtrl_ProbeClientInit(), 0);
        ASSERT_EQ(QN_PrbCMngrInit(), 0);
        ASSERT_EQ(QN_PrbCMngrInit(), 0) << "a second start applies no further range";
    }
    void TearDown() override
    {
        QN_PrbCMngrExit();
        QN_PrbCMngrExit();
        QNCtrl_ProbeClientExit();
    }
};

TEST_F(ProbeManagerInNs, EchoIdsCycleWithinTheRange)
{
    uint16_t s = QN_PrbCMngrEchoIdStart();
    ASSERT_NE(s, 0);
    EXPECT_TRUE(QnProbeCEchoIdTaken(s));
    EXPECT_TRUE(QnProbeCEchoIdTaken(s + 4095));
    PbTask t(QN_PROBE_PROTO_ICMP_PING);
    t.DstIp(1).Pkts(1000, 1000, 1).Len(0);
    std::vector<uint16_t> ids;
    for (int i = 0; i < 4096; ++i) {
        QNCTRL_PROBE_C_TASK_CONF c;
        memset(&c, 0, sizeof(c));
        ASSERT_EQ(QN_PrbCMngrTaskConfFromPb(&t.Task, 1, "k", &c), 0);
        ids.push_back(c.PingConf.EchoId);
    }
    // Ids run on from wherever earlier tests left the counter; every one lies inside the range
    // and the start itself is never handed out.
    for (uint16_t id : ids) {
        EXPECT_GT(id, s);
        EXPECT_LE(id, s + 4095);
    }
}

TEST_F(ProbeManagerInNs, OneShotAndPeriodicPingsReportedOnceEach)
{
    PbTask once(QN_PROBE_PROTO_ICMP_PING), periodic(QN_PROBE_PROTO_ICMP_PING), failed(QN_PROBE_PROTO_ICMP_PING);
    once.DstIp(0x7f000001).Pkts(50000, 500000, 3).Len(0);
    periodic.DstIp(0x7f000001).Pkts(50000, 500000, 2).Len(0);
    periodic.Task.has_taskfrequency = 1;
    periodic.Task.taskfrequency = 1;
    periodic.Conf.durationtime = 1000;
    failed.DstIp(0x7f000001).Pkts(50000, 500000, 2); // no length: 500
    PbObject a(1, "objA", {&once, &failed}), b(3, "objB", {&periodic});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&a.Obj), -500) << "the last task's code";
    PbObject a2(1, "objA", {&failed, &once});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&a2.Obj), 0);
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&b.Obj), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    QN_PrbCMngrResultReport(0, 0, nullptr);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    ProbeResultC2O *r = reports[0]->msgbase->proberesult;
    ASSERT_EQ(r->n_proberesult, 2u);
    EXPECT_TRUE(r->has_timestamp);
    std::map<std::string, ProbeResult *> byKey;
    for (size_t i = 0; i < r->n_proberesult; ++i)
        byKey[r->proberesult[i]->probetaskid] = r->proberesult[i];
    ASSERT_EQ(byKey.count("objA"), 1u);
    ProbeResult *ea = byKey["objA"];
    EXPECT_EQ(ea->modid, 1u);
    ASSERT_EQ(ea->n_taskresult, 2u);
    EXPECT_EQ(ea->taskresult[0]->errorcode, 500u);
    EXPECT_EQ(ea->taskresult[0]->probeprotocol, 0u);
    EXPECT_TRUE(ea->taskresult[0]->istaskend);
    ASSERT_NE(ea->taskresult[1]->pingresult, nullptr);
    EXPECT_EQ(ea->taskresult[1]->pingresult->pktloss, 0u);
    EXPECT_EQ(ea->taskresult[1]->pingresult->dstip, 0x7f000001u);
    EXPECT_EQ(ea->taskresult[1]->pingresult->maxlatencydiff,
              ea->taskresult[1]->pingresult->maxlatency - ea->taskresult[1]->pingresult->minlatency);
    ASSERT_EQ(byKey.count("objB"), 1u);
    EXPECT_EQ(byKey["objB"]->modid, 3u);
    // One-shot results went with their nodes and objA with them; objB stays for its next result.
    EXPECT_EQ(QN_PrbCMngrKeys(), std::vector<std::string>{"objB"});
    QN_PrbCMngrResultReport(0, 0, nullptr);
    for (auto &m : TakeReports())
        for (size_t i = 0; i < m->msgbase->proberesult->n_proberesult; ++i)
            EXPECT_STRNE(m->msgbase->proberesult->proberesult[i]->probetaskid, "objA") << "reported once";
    ASSERT_TRUE(WaitFor([] {
        QN_PrbCMngrResultReport(0, 0, nullptr);
        return !TakeReports().empty();
    }));
    // Deleted: no more reports.
    PbObject delB(3, "objB", {});
    ASSERT_EQ(QN_PrbCMngrDelProbeObject(&delB.Obj), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    QN_PrbCMngrResultReport(0, 0, nullptr);
    EXPECT_TRUE(TakeReports().empty());
    char buf[1024];
    ASSERT_TRUE(
        WaitFor([&] { return QNCtrl_ProbeCGetStatus(buf, sizeof(buf)) == 0 && strstr(buf, "TaskCnt: 0") != nullptr; }));
}

// Task ids come round again after 65535 tasks: the id of a task that still runs in the engine is
// passed over, so a new task is not refused as that task's duplicate.
TEST_F(ProbeManagerInNs, TaskIdsComingRoundPassOverARunningTask)
{
    PbTask periodic(QN_PROBE_PROTO_ICMP_PING);
    periodic.DstIp(0x7f000001).Pkts(50000, 500000, 2).Len(0);
    periodic.Task.has_taskfrequency = 1;
    periodic.Task.taskfrequency = 60;
    periodic.Conf.durationtime = 1000;
    PbObject long_lived(3, "objLong", {&periodic});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&long_lived.Obj), 0);
    const std::vector<uint16_t> ids = QN_PrbCMngrTaskIds("objLong");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(3, ids[0]) != QNCTRL_PROBE_TASK_STATS_NOENT; }));
    PbTask http(QN_PROBE_PROTO_HTTP);
    http.DstIp(0x7f000001);
    size_t taken = 0;
    for (int i = 0; i < 65536; ++i) {
        QNCTRL_PROBE_C_TASK_CONF c;
        memset(&c, 0, sizeof(c));
        ASSERT_EQ(QN_PrbCMngrTaskConfFromPb(&http.Task, 3, "k", &c), 0);
        taken += c.TaskId == ids[0] ? 1 : 0;
    }
    EXPECT_EQ(taken, 0u);
    PbObject del(3, "objLong", {});
    EXPECT_EQ(QN_PrbCMngrDelProbeObject(&del.Obj), 0);
}

// A task whose start fails at once reports while its object's later tasks are still being added:
// the object is already listed then, so the failure is kept and reported instead of being taken
// for a stranger's and its task deleted.
TEST_F(ProbeManagerInNs, AResultDuringTheAddFindsItsObject)
{
    PbTask first(QN_PROBE_PROTO_ICMP_PING);
    first.DstIp(0x7f000001).Pkts(50000, 500000, 2).Len(0);
    IpType src;
    ip_type__init(&src);
    src.has_ip = 1;
    src.ip = 0x0a636363; // not the host's: the raw socket cannot be bound to it (263)
    IpType *srcP = &src;
    first.Match.n_srcips = 1;
    first.Match.srcips = &srcP;
    PbTask slow(QN_PROBE_PROTO_TCP_PING); // many of these keep the add busy after the first
    slow.DstIp(0x7f000001).DstPort(7161).Pkts(100000000, 1000000, 1);
    slow.Task.has_taskfrequency = 1;
    slow.Task.taskfrequency = 1000;
    slow.Conf.durationtime = 2000;
    std::vector<PbTask *> tasks = {&first};
    for (int i = 0; i < 1500; ++i)
        tasks.push_back(&slow);
    PbObject o(1, "objRace", tasks);
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&o.Obj), 0);
    const std::vector<uint16_t> ids = QN_PrbCMngrTaskIds("objRace");
    ASSERT_EQ(ids.size(), 1501u);
    ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(1, ids.back()) != QNCTRL_PROBE_TASK_STATS_NOENT; }));
    QN_PrbCMngrResultReport(0, 0, nullptr);
    bool seen = false;
    for (auto &m : TakeReports()) {
        const ProbeResultC2O *p = m->msgbase->proberesult;
        for (size_t i = 0; i < p->n_proberesult; ++i)
            for (size_t k = 0; k < p->proberesult[i]->n_taskresult; ++k)
                seen = seen || p->proberesult[i]->taskresult[k]->errorcode == 263u;
    }
    EXPECT_TRUE(seen) << "the first task's failure was reported";
    PbObject del(1, "objRace", {});
    EXPECT_EQ(QN_PrbCMngrDelProbeObject(&del.Obj), 0);
    std::vector<char> status(65536);
    ASSERT_TRUE(WaitFor([&] {
        return QNCtrl_ProbeCGetStatus(status.data(), status.size()) == 0 &&
               strstr(status.data(), "TaskCnt: 0") != nullptr;
    }));
}

// While the controller link lets no report out, a round takes nothing: the one-shot result and
// the failed task's code wait in their nodes and go out with the first round after it is back.
TEST_F(ProbeManagerInNs, ResultsWaitWhileTheLinkLetsNoReportOut)
{
    PbTask once(QN_PROBE_PROTO_ICMP_PING), failed(QN_PROBE_PROTO_ICMP_PING);
    once.DstIp(0x7f000001).Pkts(50000, 500000, 2).Len(0);
    failed.DstIp(0x7f000001).Pkts(50000, 500000, 2); // no length: 500
    PbObject a(1, "objDown", {&failed, &once});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&a.Obj), 0);
    char buf[1024];
    auto engineHolds = [&](const char *What) {
        return QNCtrl_ProbeCGetStatus(buf, sizeof(buf)) == 0 && strstr(buf, What) != nullptr;
    };
    ASSERT_TRUE(WaitFor([&] { return engineHolds("TaskCnt: 1"); })) << "the ping runs";
    ASSERT_TRUE(WaitFor([&] { return engineHolds("TaskCnt: 0"); })) << "the one-shot ping ended and left the engine";
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    for (int i = 0; i < 3; i++)
        QN_PrbCMngrResultReport(0, 0, nullptr);
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(QN_PrbCMngrKeys(), std::vector<std::string>{"objDown"}) << "nothing was taken";

    QN_PrbCMngrResultReport(0, 0, nullptr);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    ProbeResultC2O *r = reports[0]->msgbase->proberesult;
    ASSERT_EQ(r->n_proberesult, 1u);
    ASSERT_EQ(r->proberesult[0]->n_taskresult, 2u);
    EXPECT_EQ(r->proberesult[0]->taskresult[0]->errorcode, 500u);
    ASSERT_NE(r->proberesult[0]->taskresult[1]->pingresult, nullptr);
    EXPECT_EQ(r->proberesult[0]->taskresult[1]->pingresult->pktloss, 0u);
    EXPECT_TRUE(QN_PrbCMngrKeys().empty());
}

// The log writer of the test below: the report's line about a protocol it does not know is
// written while the round collects, after its check of the link; the link goes down right there.
void LinkDownOnUnknownValist(const char *, uint8_t, const char *Format, va_list)
{
    if (strstr(Format, "Unknown probe protocol") != nullptr)
        g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
}
void LinkDownOnUnknown(const char *Tag, uint8_t Level, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    LinkDownOnUnknownValist(Tag, Level, Format, ap);
    va_end(ap);
}

// The link stops letting reports out after a round has checked it but before it sends: the
// message layer refuses the report, and the results it carried stay in their nodes (the one-shot
// ones too) for the next round, which reports each of them once.
TEST_F(ProbeManagerInNs, AReportRefusedAfterTheLinkCheckLeavesItsResultsWaiting)
{
    PbTask once(QN_PROBE_PROTO_HTTP), periodic(QN_PROBE_PROTO_HTTP), odd(QN_PROBE_PROTO_HTTP);
    for (PbTask *t : {&once, &periodic, &odd}) {
        t->DstIp(0x7f000001);
        t->Conf.durationtime = 60000;
    }
    PbObject o(1, "objFlip", {&once, &periodic, &odd});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&o.Obj), 0);
    auto ids = QN_PrbCMngrTaskIds("objFlip");
    ASSERT_EQ(ids.size(), 3u);
    QNCtrl_ProbeClientExit(); // only the results given here count
    const uint32_t protos[] = {QN_PROBE_PROTO_HTTP, QN_PROBE_PROTO_HTTP, 77};
    for (size_t i = 0; i < 3; ++i) {
        QNCTRL_PROBE_C_TASK_RESULT r;
        memset(&r, 0, sizeof(r));
        r.TaskConf.ModuleId = 1;
        r.TaskConf.TaskId = ids[i];
        r.TaskConf.Protocol = protos[i];
        r.TaskConf.TaskIntervalMs = i == 1 ? 1000 : 0;
        strcpy(r.TaskConf.TaskKey, "objFlip");
        r.HttpResult.HttpCode = 200;
        _QN_PrbCMngrTaskResCb(&r);
    }

    QN_AgentLogDtor();
    ASSERT_EQ(QN_AgentCustomLogCtor(LinkDownOnUnknown, LinkDownOnUnknownValist, nullptr), 0);
    QN_AgentLogSetLevel(QN_LOG_LEVEL_INFO);
    QN_PrbCMngrResultReport(0, 0, nullptr);
    QN_AgentLogDtor();
    EXPECT_EQ(g_AgentStatus.load(), static_cast<uint32_t>(QN_AGENT_STATUS_RECONNECTING)) << "the link went down";
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(QN_PrbCMngrTaskIds("objFlip"), ids) << "the refused report took no node";

    QN_PrbCMngrResultReport(0, 0, nullptr);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    const ProbeResultC2O *r = reports[0]->msgbase->proberesult;
    ASSERT_EQ(r->n_proberesult, 1u);
    ASSERT_EQ(r->proberesult[0]->n_taskresult, 3u) << "every result waited, the periodic one too";
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_NE(r->proberesult[0]->taskresult[i]->httpresult, nullptr);
        EXPECT_EQ(r->proberesult[0]->taskresult[i]->httpresult->reachable, 1u);
    }
    EXPECT_EQ(r->proberesult[0]->taskresult[2]->probeprotocol, 77u);
    EXPECT_EQ(QN_PrbCMngrTaskIds("objFlip"), std::vector<uint16_t>{ids[1]}) << "the periodic node waits on";
    QN_PrbCMngrResultReport(0, 0, nullptr);
    EXPECT_TRUE(TakeReports().empty()) << "each result is reported once";
}

// More results than one report's field arena holds: a round sends what fits and the rest wait
// for the next rounds; no object is withdrawn for want of room, and no result is lost.
TEST_F(ProbeManagerInNs, ResultsBeyondOneReportWaitForTheNextRounds)
{
    const int kObjects = 100; // a full trace result takes some 15 KiB of the 1 MiB arena
    PbTask trace(QN_PROBE_PROTO_TRACE_RT);
    trace.DstIp(0x7f000001);
    trace.Conf.has_tracettl = trace.Conf.has_txtotalpkt = 1;
    trace.Conf.tracettl = 128;
    trace.Conf.txtotalpkt = 10;
    trace.Conf.durationtime = 2000000;
    std::vector<std::unique_ptr<PbObject>> objs;
    std::map<std::string, uint16_t> idOf;
    for (int i = 0; i < kObjects; ++i) {
        objs.emplace_back(new PbObject(1, "big" + std::to_string(i), {&trace}));
        ASSERT_EQ(QN_PrbCMngrAddProbeObject(&objs.back()->Obj), 0);
        auto ids = QN_PrbCMngrTaskIds(objs.back()->Key);
        ASSERT_EQ(ids.size(), 1u);
        idOf[objs.back()->Key] = ids[0];
    }
    QNCtrl_ProbeClientExit(); // the engine's own results end here: only those given below count
    for (const auto &k : idOf) {
        QNCTRL_PROBE_C_TASK_RESULT r;
        memset(&r, 0, sizeof(r));
        r.TaskConf.ModuleId = 1;
        r.TaskConf.TaskId = k.second;
        r.TaskConf.Protocol = QN_PROBE_PROTO_TRACE_RT;
        strcpy(r.TaskConf.TaskKey, k.first.c_str());
        r.TraceRtResult.TTLResNum = 128;
        for (uint32_t h = 0; h < 128; ++h) {
            r.TraceRtResult.TTLRes[h].ThisTTL = h + 1;
            r.TraceRtResult.TTLRes[h].PktResNum = 10;
        }
        _QN_PrbCMngrTaskResCb(&r);
    }
    std::map<std::string, int> reported;
    size_t rounds = 0;
    while (!QN_PrbCMngrKeys().empty() && rounds < 10) {
        ++rounds;
        QN_PrbCMngrResultReport(0, 0, nullptr);
        for (auto &m : TakeReports()) {
            const ProbeResultC2O *p = m->msgbase->proberesult;
            for (size_t i = 0; i < p->n_proberesult; ++i) {
                ASSERT_EQ(p->proberesult[i]->n_taskresult, 1u);
                ASSERT_NE(p->proberesult[i]->taskresult[0]->traceresult, nullptr);
                EXPECT_EQ(p->proberesult[i]->taskresult[0]->traceresult->n_traceresitem, 128u);
                reported[p->proberesult[i]->probetaskid]++;
            }
        }
    }
    EXPECT_GT(rounds, 1u) << "the results did not need more than one report";
    EXPECT_TRUE(QN_PrbCMngrKeys().empty());
    ASSERT_EQ(reported.size(), static_cast<size_t>(kObjects)) << "every object reported";
    for (const auto &k : reported)
        EXPECT_EQ(k.second, 1) << k.first;
}

// Results of the DNS, HTTP and traceroute methods as the report carries them. The engine stops
// once the object is added, so only the results given here are the object's last ones.
TEST_F(ProbeManagerInNs, DnsHttpAndTraceResultsInTheReport)
{
    PbTask dns(QN_PROBE_PROTO_DNS), http(QN_PROBE_PROTO_HTTP), trace(QN_PROBE_PROTO_TRACE_RT);
    dns.DstIp(0x7f000001).Pkts(1000000, 1000000, 2).DomainTo("probe.test");
    dns.Conf.durationtime = 60000;
    http.DstIp(0x7f000001);
    http.Conf.durationtime = 60000;
    trace.DstIp(0x7f000001);
    trace.Conf.has_tracettl = trace.Conf.has_txtotalpkt = 1;
    trace.Conf.tracettl = 8;
    trace.Conf.txtotalpkt = 2;
    trace.Conf.durationtime = 60000;
    PbObject o(3, "kinds", {&dns, &http, &trace});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&o.Obj), 0);
    auto ids = QN_PrbCMngrTaskIds("kinds");
    ASSERT_EQ(ids.size(), 3u);
    // Deleting the tasks and waiting for an empty table would not do: the table is empty too
    // before the engine has taken up the adds, and a loopback result could then still come.
    QNCtrl_ProbeClientExit();

    struct Case {
        const char *Name;
        std::function<void(QNCTRL_PROBE_C_TASK_RESULT &)> Fill;
        std::function<void(const ProbeTaskResult &)> Check;
    };
    const std::vector<Case> cases = {
        {"dns: figures, a refused query and two addresses",
         [](QNCTRL_PROBE_C_TASK_RESULT &r) {
             r.TaskConf.Protocol = QN_PROBE_PROTO_DNS;
             r.TaskConf.SrcAddrType = QN_NET_ADDR_IPV4;
             r.TaskConf.SrcMatch.Ipv4 = 0x0a000002;
             auto &d = r.DnsResult;
             d.MaxLatency = 30;
             d.MinLatency = 10;
             d.Latency = 20;
             d.Jitter = 5;
             d.PktLoss = 500;
             d.AnswerArrNum = 2;
             d.Answers[0] = {1, 5, 3, {}};
             d.Answers[1].Success = 1;
             d.Answers[1].AnswerIpCount = 2;
             d.Answers[1].AnswerIp[0].IpType = QN_IN_ADDR_TYPE_IPV4;
             d.Answers[1].AnswerIp[0].Ip = 0x01020304;
             d.Answers[1].AnswerIp[1].IpType = QN_IN_ADDR_TYPE_IPV6;
             d.Answers[1].AnswerIp[1].Ip6[0] = 0x20;
             d.Answers[1].AnswerIp[1].Ip6[15] = 0x09;
         },
         [](const ProbeTaskResult &t) {
             ASSERT_NE(t.dnsresult, nullptr);
             const DNSResult &d = *t.dnsresult;
             EXPECT_TRUE(d.has_latency && d.has_jitter && d.has_pktloss && d.has_maxlatencydiff);
             EXPECT_EQ(d.latency, 20u);
             EXPECT_EQ(d.pktloss, 500u);
             EXPECT_EQ(d.maxlatencydiff, 20u);
             ASSERT_NE(d.srcaddr, nullptr);
             EXPECT_EQ(d.srcaddr->addrtype, 1u);
             EXPECT_EQ(d.srcaddr->ipv4, 0x0a000002u);
             ASSERT_EQ(d.n_resrecords, 2u);
             EXPECT_EQ(d.resrecords[0]->success, 1u);
             EXPECT_TRUE(d.resrecords[0]->has_errorcode);
             EXPECT_EQ(d.resrecords[0]->errorcode, 5u);
             EXPECT_EQ(d.resrecords[0]->n_dstaddr, 0u) << "a refused query carries no address";
             ASSERT_EQ(d.resrecords[1]->n_dstaddr, 2u);
             EXPECT_EQ(d.resrecords[1]->dstaddr[0]->addrtype, 1u);
             EXPECT_EQ(d.resrecords[1]->dstaddr[0]->ipv4, 0x01020304u);
             EXPECT_EQ(d.resrecords[1]->dstaddr[1]->addrtype, 2u);
             ASSERT_EQ(d.resrecords[1]->dstaddr[1]->ipv6.len, 16u);
             EXPECT_EQ(d.resrecords[1]->dstaddr[1]->ipv6.data[15], 0x09);
         }},
        {"http 301: not reachable, no address",
         [](QNCTRL_PROBE_C_TASK_RESULT &r) {
             r.TaskConf.Protocol = QN_PROBE_PROTO_HTTP;
             r.HttpResult.HttpCode = 301;
             r.HttpResult.ParseDstIp.Ip = 0x7f000001;
         },
         [](const ProbeTaskResult &t) {
             ASSERT_NE(t.httpresult, nullptr);
             EXPECT_EQ(t.httpresult->reachable, 0u);
             EXPECT_FALSE(t.httpresult->has_dstip);
         }},
        {"traceroute: three hops with their round trips, an IPv6 one in its own field",
         [](QNCTRL_PROBE_C_TASK_RESULT &r) {
             r.TaskConf.Protocol = QN_PROBE_PROTO_TRACE_RT;
             auto &tr = r.TraceRtResult;
             tr.Reachable = TRUE;
             tr.DstIp.Ip = 0x0a0a0a0a;
             tr.TTLResNum = 3;
             tr.TTLRes[2].Ip.IpType = QN_IN_ADDR_TYPE_IPV6;
             tr.TTLRes[2].Ip.Ip6[0] = 0x20;
             tr.TTLRes[2].Ip.Ip6[1] = 0x01;
             tr.TTLRes[2].Ip.Ip6[15] = 0x0a;
             tr.TTLRes[2].ThisTTL = 4;
             tr.TTLRes[0].Ip.Ip = 0x0a000001;
             tr.TTLRes[0].ThisTTL = 1;
             tr.TTLRes[0].PktResNum = 2;
             tr.TTLRes[0].PktRes[0].Latency = 0;
             tr.TTLRes[0].PktRes[1].Latency = 700;
             tr.TTLRes[1].Ip.Ip = 0x0a0a0a0a;
             tr.TTLRes[1].ThisTTL = 3;
             tr.TTLRes[1].PktResNum = 1;
             tr.TTLRes[1].PktRes[0].Latency = 900;
         },
         [](const ProbeTaskResult &t) {
             ASSERT_NE(t.traceresult, nullptr);
             const TraceResult &tr = *t.traceresult;
             EXPECT_TRUE(tr.isreachable);
             EXPECT_TRUE(tr.has_dstip);
             EXPECT_EQ(tr.dstip, 0x0a0a0a0au);
             ASSERT_EQ(tr.n_traceresitem, 3u);
             EXPECT_EQ(tr.traceresitem[0]->ip, 0x0a000001u);
             EXPECT_FALSE(tr.traceresitem[0]->has_ipv6);
             // The IPv6 hop: no IPv4 number made of its first bytes, its 16 bytes beside.
             EXPECT_EQ(tr.traceresitem[2]->ip, 0u);
             ASSERT_TRUE(tr.traceresitem[2]->has_ipv6);
             ASSERT_EQ(tr.traceresitem[2]->ipv6.len, 16u);
             EXPECT_EQ(tr.traceresitem[2]->ipv6.data[0], 0x20);
             EXPECT_EQ(tr.traceresitem[2]->ipv6.data[15], 0x0a);
             EXPECT_EQ(tr.traceresitem[2]->ttl, 4u);
             EXPECT_EQ(tr.traceresitem[0]->ttl, 1u);
             ASSERT_EQ(tr.traceresitem[0]->n_rtt, 2u);
             EXPECT_EQ(tr.traceresitem[0]->rtt[1], 700u);
             EXPECT_EQ(tr.traceresitem[1]->ttl, 3u) << "an unanswered TTL leaves a gap";
             ASSERT_EQ(tr.traceresitem[1]->n_rtt, 1u);
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        QNCTRL_PROBE_C_TASK_RESULT r;
        memset(&r, 0, sizeof(r));
        r.TaskConf.ModuleId = 3;
        r.TaskConf.TaskId = ids[i];
        strcpy(r.TaskConf.TaskKey, "kinds");
        cases[i].Fill(r);
        _QN_PrbCMngrTaskResCb(&r);
    }
    QN_PrbCMngrResultReport(0, 0, nullptr);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    ProbeResultC2O *rep = reports[0]->msgbase->proberesult;
    ASSERT_EQ(rep->n_proberesult, 1u);
    ASSERT_EQ(rep->proberesult[0]->n_taskresult, cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_EQ(rep->proberesult[0]->taskresult[i]->errorcode, 0u);
        cases[i].Check(*rep->proberesult[0]->taskresult[i]);
    }
    EXPECT_TRUE(QN_PrbCMngrKeys().empty()) << "one-shot tasks go once reported";
}

// A task that the engine would refuse when its thread takes it up (an HTTP task whose duration is
// below the 10 s transfer limit, a ping whose packets do not fit its duration) is refused at the
// add with 500: alone it withdraws its object, beside others its code is reported once.
TEST_F(ProbeManagerInNs, TasksTheEngineWouldRefuseAreRefusedAtTheAdd)
{
    PbTask shortHttp(QN_PROBE_PROTO_HTTP), tightPing(QN_PROBE_PROTO_ICMP_PING), ping(QN_PROBE_PROTO_ICMP_PING);
    shortHttp.DstIp(0x7f000001);
    shortHttp.Conf.durationtime = 5000;
    tightPing.DstIp(0x7f000001).Pkts(1000000, 1000000, 5).Len(0);
    tightPing.Conf.durationtime = 2000;
    ping.DstIp(0x7f000001).Pkts(50000, 500000, 2).Len(0);
    for (PbTask *t : {&shortHttp, &tightPing}) {
        PbObject alone(3, "alone", {t});
        EXPECT_EQ(QN_PrbCMngrAddProbeObject(&alone.Obj), -500) << t->Task.probeprotocol;
    }
    EXPECT_TRUE(QN_PrbCMngrKeys().empty());
    PbObject mixed(3, "mixed", {&shortHttp, &ping});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&mixed.Obj), 0);
    ProbeTaskResult *refused = nullptr;
    std::vector<qnagenttest::SentMsg> reports;
    ASSERT_TRUE(WaitFor([&] {
        QN_PrbCMngrResultReport(0, 0, nullptr);
        for (auto &m : TakeReports())
            reports.push_back(std::move(m));
        for (auto &m : reports) {
            ProbeResultC2O *r = m->msgbase->proberesult;
            for (size_t i = 0; i < r->n_proberesult; ++i)
                if (std::string(r->proberesult[i]->probetaskid) == "mixed" && r->proberesult[i]->n_taskresult > 0 &&
                    r->proberesult[i]->taskresult[0]->errorcode != 0)
                    refused = r->proberesult[i]->taskresult[0];
        }
        return refused != nullptr;
    }));
    EXPECT_EQ(refused->errorcode, 500u);
    EXPECT_TRUE(refused->istaskend);
    PbObject del(3, "mixed", {});
    ASSERT_EQ(QN_PrbCMngrDelProbeObject(&del.Obj), 0);
}

TEST_F(ProbeManagerInNs, ResultsAfterTheStopAreDropped)
{
    PbTask t(QN_PROBE_PROTO_ICMP_PING);
    t.DstIp(0x7f000001).Pkts(50000, 500000, 2).Len(0);
    t.Task.has_taskfrequency = 1;
    t.Task.taskfrequency = 1;
    t.Conf.durationtime = 1000;
    PbObject o(3, "late", {&t});
    ASSERT_EQ(QN_PrbCMngrAddProbeObject(&o.Obj), 0);
    auto ids = QN_PrbCMngrTaskIds("late");
    ASSERT_EQ(ids.size(), 1u);
    QN_PrbCMngrExit();
    // A result arriving now finds no object: it is dropped and its task deleted.
    QNCTRL_PROBE_C_TASK_RESULT r;
    memset(&r, 0, sizeof(r));
    r.TaskConf.ModuleId = 3;
    r.TaskConf.TaskId = ids[0];
    strcpy(r.TaskConf.TaskKey, "late");
    _QN_PrbCMngrTaskResCb(&r);
    EXPECT_TRUE(QN_PrbCMngrKeys().empty());
    ASSERT_TRUE(WaitFor([&] { return QNCtrl_ProbeCTaskStats(3, ids[0]) == QNCTRL_PROBE_TASK_STATS_NOENT; }));
}

} // namespace
