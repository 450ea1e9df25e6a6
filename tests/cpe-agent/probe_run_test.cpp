// The probe client as it runs: category 19 through the work procedure, objects added, edited,
// deleted and refused (with their 629 error reports), ping and DNS runs on real sockets with their
// reports, the datapath probe switch, and the stop. These tests need root (raw sockets, IMC) and
// run again inside a network namespace of their own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/core/agent_msg_worker.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "cpe-agent/src/services/probe_object_hook.h"
#include "cpe-agent/src/services/probe_switch.h"
#include "tests/cpe-agent/bind_count.h"
#include "test_cpe_agent_paths.h"
#include "tests/common/run_process.h"
#include "tests/common/tls/tls_loopback.h"
#include "tests/cpe-agent/imc_recorder.h"
#include "tests/cpe-agent/sent_msg.h"
#include "tests/cpe-agent/wall_clock_backwards.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

using qnagenttest::ImcRecorder;
using qnagenttest::SentMsg;

constexpr const char *kRunNetnsEnv = "QN_TEST_PROBE_RUN_IN_NETNS";
constexpr uint32_t kLoopback = 0x7F000001;

void RunIp(const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::string out;
    int status = QnTestRun(argv, "", &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

bool WaitFor(const std::function<bool()> &Done, int Seconds = 15)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Done();
}

// A controller message built the way the decoder leaves it, owned by the test.
struct ProbeConf {
    BaseConfigureO2C Base;
    std::vector<ProbeObject> Objects;
    std::vector<ProbeObject *> ObjectPtrs;
    std::vector<std::vector<ProbeTask>> Tasks;
    std::vector<std::vector<ProbeTask *>> TaskPtrs;
    std::vector<ProbeConfigItem> Configs;
    std::vector<FiveTuple> Matches;
    std::vector<IpType> Ips;
    std::vector<IpType *> IpPtrs;
    std::vector<Range> Ports;
    std::vector<Range *> PortPtrs;
    std::vector<std::string> Strings;
};

struct TaskSpec {
    uint32_t Protocol;
    uint32_t Dst;        // 0: none
    const char *Domain;  // null: none
    uint32_t Total;      // requests
    uint32_t IntervalUs; // between requests
    uint32_t DurationMs; // of a run
    uint32_t Frequency;  // s, 0: one-time
    bool ReportOutput;
    uint32_t Port = 0; // destination port, 0: none
};

struct ObjectSpec {
    uint32_t ProbeId;
    const char *Key; // null: none
    uint32_t ModId;  // 0: none
    std::vector<TaskSpec> Tasks;
    uint32_t QueueTimeoutMs; // 0: none
};

// Pointers into the vectors stay valid: everything is sized before it is filled.
std::unique_ptr<ProbeConf> MakeConf(uint32_t Method, const std::vector<ObjectSpec> &Objects)
{
    auto c = std::make_unique<ProbeConf>();
    base_configure__o2_c__init(&c->Base);
    c->Base.category = 19;
    c->Base.method = Method;
    size_t tasks = 0;
    for (const auto &o : Objects)
        tasks += o.Tasks.size();
    c->Objects.resize(Objects.size());
    c->Tasks.resize(Objects.size());
    c->TaskPtrs.resize(Objects.size());
    c->Configs.resize(tasks);
    c->Matches.resize(tasks);
    c->Ips.resize(tasks);
    c->IpPtrs.resize(tasks);
    c->Ports.resize(tasks);
    c->PortPtrs.resize(tasks);
    c->Strings.reserve(Objects.size() + tasks);
    size_t k = 0;
    for (size_t i = 0; i < Objects.size(); i++) {
        const ObjectSpec &s = Objects[i];
        ProbeObject &o = c->Objects[i];
        probe_object__init(&o);
        o.probeid = s.ProbeId;
        if (s.Key != nullptr) {
            c->Strings.emplace_back(s.Key);
            o.probetaskid = const_cast<char *>(c->Strings.back().c_str());
        }
        if (s.ModId != 0) {
            o.has_modid = 1;
            o.modid = s.ModId;
        }
        if (s.QueueTimeoutMs != 0) {
            o.has_queuehandlertimeoutms = 1;
            o.queuehandlertimeoutms = s.QueueTimeoutMs;
        }
        c->Tasks[i].resize(s.Tasks.size());
        for (size_t j = 0; j < s.Tasks.size(); j++, k++) {
            const TaskSpec &t = s.Tasks[j];
            ProbeTask &pt = c->Tasks[i][j];
            probe_task__init(&pt);
            pt.probeprotocol = t.Protocol;
            pt.frequency = t.Frequency != 0 ? 0 : 1;
            if (t.Frequency != 0) {
                pt.has_taskfrequency = 1;
                pt.taskfrequency = t.Frequency;
            }
            if (t.ReportOutput) {
                pt.has_reportoutput = 1;
                pt.reportoutput = 1;
            }
            ProbeConfigItem &cf = c->Configs[k];
            probe_config_item__init(&cf);
            cf.has_txtotalpkt = cf.has_txpktinterval = cf.has_durationtime = cf.has_perpkttimeout = 1;
            cf.has_txpktlength = 1;
            cf.txtotalpkt = t.Total;
            cf.txpktinterval = t.IntervalUs;
            cf.durationtime = t.DurationMs;
            cf.perpkttimeout = 500000;
            cf.txpktlength = 64;
            if (t.Domain != nullptr) {
                c->Strings.emplace_back(t.Domain);
                cf.dstdomain = const_cast<char *>(c->Strings.back().c_str());
            }
            FiveTuple &m = c->Matches[k];
            five_tuple__init(&m);
            if (t.Dst != 0) {
                ip_type__init(&c->Ips[k]);
                c->Ips[k].has_ip = 1;
                c->Ips[k].ip = t.Dst;
                c->IpPtrs[k] = &c->Ips[k];
                m.n_dstips = 1;
                m.dstips = &c->IpPtrs[k];
                // A task that reports its output needs a source, here the target's own address
                // (loopback); without one it would look for a LAN, and the test has none.
                if (t.ReportOutput) {
                    m.n_srcips = 1;
                    m.srcips = &c->IpPtrs[k];
                }
            }
            if (t.Port != 0) {
                range__init(&c->Ports[k]);
                c->Ports[k].begin = t.Port;
                c->PortPtrs[k] = &c->Ports[k];
                m.n_dstports = 1;
                m.dstports = &c->PortPtrs[k];
            }
            pt.match = &m;
            pt.configure = &cf;
            c->TaskPtrs[i].push_back(&pt);
        }
        o.n_probetasks = s.Tasks.size();
        o.probetasks = c->TaskPtrs[i].data();
        c->ObjectPtrs.push_back(&o);
    }
    c->Base.n_probeobject = c->ObjectPtrs.size();
    c->Base.probeobject = c->ObjectPtrs.data();
    return c;
}

// The configuration as the dispatcher queues it, run at once as the worker would run it.
QN_ERR_T RunWork(const ProbeConf &C, uint32_t TimestampMs = 0)
{
    QN_WORKER_MSG *msg = QN_CreateConfigWorkerMsg(&C.Base);
    if (msg == nullptr)
        return -ENOMEM;
    if (TimestampMs != 0)
        msg->TimestampMs = TimestampMs;
    return _QN_AgentProbeMsgHandleWorkProc(msg);
}

std::vector<std::string> Keys()
{
    std::vector<std::string> out;
    QN_LockProbeObjectList();
    QN_LIST_HEAD *head = QN_GetProbeObjectListHead();
    for (QN_LIST_HEAD *p = head->next; p != head; p = p->next)
        out.emplace_back(QN_PROBE_CONTAINER_OF(p, QN_PROBE_OBJECT_LIST_NODE, List)->ProbeSoleId);
    QN_UnLockProbeObjectList();
    return out;
}

// The first task of the listed object with that key, or null. The record lives until the object
// is released.
QN_PROBE_PROTOCOL_LIST_NODE *FirstTaskRecord(const char *Key)
{
    QN_PROBE_PROTOCOL_LIST_NODE *t = nullptr;
    QN_LockProbeObjectList();
    QN_LIST_HEAD *head = QN_GetProbeObjectListHead();
    for (QN_LIST_HEAD *p = head->next; p != head && t == nullptr; p = p->next) {
        QN_PROBE_OBJECT_LIST_NODE *o = QN_PROBE_CONTAINER_OF(p, QN_PROBE_OBJECT_LIST_NODE, List);
        if (std::string(o->ProbeSoleId) == Key && o->ProtocolListHead.next != &o->ProtocolListHead)
            t = QN_PROBE_CONTAINER_OF(o->ProtocolListHead.next, QN_PROBE_PROTOCOL_LIST_NODE, List);
    }
    QN_UnLockProbeObjectList();
    return t;
}

// The probe results among the queued messages (type 629 lands in BaseType's proberesult).
std::vector<SentMsg> TakeResults()
{
    std::vector<SentMsg> out;
    for (auto &m : qnagenttest::TakeSent()) {
        if (m && m->msgbase != nullptr && m->msgbase->proberesult != nullptr)
            out.push_back(std::move(m));
    }
    return out;
}

// The task result of the object with that key in one message, or null.
ProbeTaskResult *FirstTaskOf(const SentMsg &M, const char *Key)
{
    ProbeResultC2O *r = M->msgbase->proberesult;
    for (size_t i = 0; i < r->n_proberesult; i++) {
        if (r->proberesult[i]->probetaskid != nullptr && std::string(r->proberesult[i]->probetaskid) == Key &&
            r->proberesult[i]->n_taskresult > 0)
            return r->proberesult[i]->taskresult[0];
    }
    return nullptr;
}

// Stands for the probe-object manager in these tests: keeps the keys it was handed and every call.
struct MngrCall {
    bool Add;
    std::string Key;
};
std::mutex s_MngrLock;
std::vector<MngrCall> s_MngrCalls;
std::vector<std::string> s_MngrKeys;

QN_ERR_T RecordMngrAdd(const ProbeObject *O)
{
    std::lock_guard<std::mutex> g(s_MngrLock);
    s_MngrCalls.push_back({true, O->probetaskid != nullptr ? O->probetaskid : ""});
    if (O->probetaskid != nullptr &&
        std::find(s_MngrKeys.begin(), s_MngrKeys.end(), O->probetaskid) == s_MngrKeys.end())
        s_MngrKeys.emplace_back(O->probetaskid);
    return 0;
}

QN_ERR_T RecordMngrDel(const ProbeObject *O)
{
    std::lock_guard<std::mutex> g(s_MngrLock);
    s_MngrCalls.push_back({false, O->probetaskid != nullptr ? O->probetaskid : ""});
    if (O->probetaskid != nullptr)
        s_MngrKeys.erase(std::remove(s_MngrKeys.begin(), s_MngrKeys.end(), std::string(O->probetaskid)),
                         s_MngrKeys.end());
    return 0;
}

void ResetMngrRecord()
{
    std::lock_guard<std::mutex> g(s_MngrLock);
    s_MngrCalls.clear();
    s_MngrKeys.clear();
}

// The source of a task from its LAN, with the datapath's NETIO module recorded: a DNS task whose
// LAN interface cannot be read fails with -EOVERFLOW, apart from an interface without an address;
// a ping counts both as a missing address.
TEST(ProbeSource, LanInterfaceThatCannotBeRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "IMC serves root only";
    ImcRecorder imc;
    ASSERT_TRUE(imc.Start({QN_IMC_MOD_NETIO}));
    QN_CONF_LAN lan;
    memset(&lan, 0, sizeof(lan));
    lan.CommConf.Id = 5;
    snprintf(lan.PhyIfName, sizeof(lan.PhyIfName), "lan5");
    struct Case {
        const char *Name;
        uint32_t Protocol;
        bool V6;
        std::vector<int32_t> Codes; // the LAN's read, then the interface's
        QN_ERR_T Want;
        std::vector<uint16_t> Ops;
    };
    const uint16_t getLan = QN_IMC_NETIO_OPTYPE_GET_LANIF, getIf = QN_IMC_NETIO_OPTYPE_GET_IF;
    const Case cases[] = {
        {"dns, IPv4 server", QN_PROBE_PROTO_DNS, false, {0, -ENODEV}, -EOVERFLOW, {getLan, getIf}},
        {"dns, IPv6 server", QN_PROBE_PROTO_DNS, true, {0, -ENODEV}, -EOVERFLOW, {getLan, getIf}},
        {"dns, LAN unknown", QN_PROBE_PROTO_DNS, false, {-ENOENT}, -ENOENT, {getLan}},
        {"ping, IPv4 target", QN_PROBE_PROTO_ICMP_PING, false, {0, -ENODEV}, -EINVAL, {getLan, getIf}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ImcRecorder::Clear();
        ImcRecorder::ReplyPayload(QN_IMC_MOD_NETIO, std::string(reinterpret_cast<const char *>(&lan), sizeof(lan)));
        ImcRecorder::AnswerSequence(c.Codes);
        ProbeTask task;
        FiveTuple match;
        ProbeConfigItem conf;
        IpType dst;
        Ipv6Type dst6;
        probe_task__init(&task);
        five_tuple__init(&match);
        probe_config_item__init(&conf);
        ip_type__init(&dst);
        ipv6_type__init(&dst6);
        IpType *dstP = &dst;
        Ipv6Type *dst6P = &dst6;
        uint8_t six[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (c.V6) {
            dst6.has_ipv6 = 1;
            dst6.ipv6.len = sizeof(six);
            dst6.ipv6.data = six;
            match.n_dstipv6s = 1;
            match.dstipv6s = &dst6P;
        } else {
            dst.has_ip = 1;
            dst.ip = kLoopback;
            match.n_dstips = 1;
            match.dstips = &dstP;
        }
        conf.has_txtotalpkt = conf.has_txpktinterval = conf.has_durationtime = conf.has_perpkttimeout = 1;
        conf.txtotalpkt = 2;
        conf.txpktinterval = 1000000;
        conf.durationtime = 5000;
        conf.perpkttimeout = 500000;
        conf.has_txpktlength = 1;
        conf.txpktlength = 64;
        conf.dstdomain = const_cast<char *>("example.test");
        conf.has_lanid = 1;
        conf.lanid = lan.CommConf.Id;
        task.probeprotocol = c.Protocol;
        task.match = &match;
        task.configure = &conf;
        auto t = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
        EXPECT_EQ(_QN_CreateProbeTask(&task, t.get()), c.Want);
        EXPECT_TRUE(QN_SocketIsErr(t->Fd)) << "no socket is left open";
        std::vector<uint16_t> ops;
        for (const auto &r : ImcRecorder::Requests())
            ops.push_back(r.Op);
        EXPECT_EQ(ops, c.Ops);
    }
}

// The client's trace route goes over IPv4 only: a task that names an IPv6 destination, or asks
// for a name's IPv6 address, is refused with a clear code instead of tracing an IPv4 address it
// never named.
TEST(ProbeTraceTask, AnIpv6DestinationIsRefused)
{
    struct Case {
        const char *Name;
        bool Dst4, Dst6, Domain6;
        QN_ERR_T Want;
    };
    const Case cases[] = {
        {"IPv4 address", true, false, false, 0},
        {"IPv6 address", false, true, false, -EAFNOSUPPORT},
        {"name asked for IPv6", false, false, true, -EAFNOSUPPORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ProbeTask task;
        FiveTuple match;
        ProbeConfigItem conf;
        IpType dst;
        Ipv6Type dst6;
        probe_task__init(&task);
        five_tuple__init(&match);
        probe_config_item__init(&conf);
        ip_type__init(&dst);
        ipv6_type__init(&dst6);
        IpType *dstP = &dst;
        Ipv6Type *dst6P = &dst6;
        uint8_t six[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (c.Dst4) {
            dst.has_ip = 1;
            dst.ip = kLoopback;
            match.n_dstips = 1;
            match.dstips = &dstP;
        }
        if (c.Dst6) {
            dst6.has_ipv6 = 1;
            dst6.ipv6.len = sizeof(six);
            dst6.ipv6.data = six;
            match.n_dstipv6s = 1;
            match.dstipv6s = &dst6P;
        }
        if (c.Domain6) {
            conf.dstdomain = const_cast<char *>("example.test");
            conf.has_netaddrtype = 1;
            conf.netaddrtype = 2;
        }
        conf.has_tracettl = conf.has_txtotalpkt = 1;
        conf.tracettl = 8;
        conf.txtotalpkt = 1;
        task.probeprotocol = QN_PROBE_PROTO_TRACE_RT;
        task.match = &match;
        task.configure = &conf;
        auto t = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
        EXPECT_EQ(_QN_CreateProbeTask(&task, t.get()), c.Want);
        if (c.Want == 0) {
            EXPECT_EQ(t->TraceConf.TraceDstIp, kLoopback);
        }
    }
}

TEST(ProbeRunNetns, RunInOwnNamespace)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs root, unshare and ip";
    if (getenv(kRunNetnsEnv) != nullptr)
        GTEST_SKIP() << "already inside the namespace";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    int status = QnTestRun({"/usr/bin/unshare", "--net", "--", "/usr/bin/env", std::string(kRunNetnsEnv) + "=1", self,
                            "--gtest_filter=ProbeRunInNs.*", "--gtest_color=no"},
                           "", &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

// Inside the namespace: lo up, a veth pair pv0 (10.9.1.1/24) - pv1 where nothing answers, the
// timer module, a send queue that takes messages, the IMC modules 11 and 17 recorded, and the
// client started for each test and stopped after it.
class ProbeRunInNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv(kRunNetnsEnv) == nullptr)
            GTEST_SKIP() << "runs inside the namespace made by ProbeRunNetns";
        static bool once = false;
        if (!once) {
            once = true;
            RunIp({"link", "set", "lo", "up"});
            RunIp({"link", "add", "pv0", "type", "veth", "peer", "name", "pv1"});
            RunIp({"addr", "add", "10.9.1.1/24", "dev", "pv0"});
            RunIp({"link", "set", "pv0", "up"});
            RunIp({"link", "set", "pv1", "up"});
            ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
            ASSERT_EQ(QN_EventGlobalInit(), 0);
            ASSERT_EQ(QN_ProbeTcpingReplyModuleInit(), 0);
        }
        ASSERT_TRUE(WaitFor([] { return QN_ProbeTcpingReplyIsRunning() == TRUE; }));
        ASSERT_TRUE(qnagenttest::SendQueueReady());
        ASSERT_TRUE(imc_.Start({QN_IMC_MOD_FLOW, QN_IMC_MOD_PROBE}));
        ResetMngrRecord();
        QN_PrbCMngrSetObjectHandlers(RecordMngrAdd, RecordMngrDel);
        ASSERT_EQ(QN_StartProbeClientThread(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            QN_StopProbeClientThread();
        (void)QN_ProbeSwitchReleaseAll(QN_PROBE_SWITCH_USER_CLIENT, nullptr);
        QN_PrbCMngrSetObjectHandlers(nullptr, nullptr);
        imc_.Stop();
        qnagenttest::TakeSent();
    }
    ImcRecorder imc_;
    bool started_ = false;
};

// A DNS task towards loopback that keeps sending for the length of a test.
TaskSpec LongDns()
{
    return {QN_PROBE_PROTO_DNS, kLoopback, "example.test", 1000, 1000000, 600000, 0, false};
}

TEST_F(ProbeRunInNs, AddEditDeleteAndRefusals)
{
    const std::string longKey(32, 'k');
    struct Step {
        const char *Name;
        uint32_t Method;
        std::vector<ObjectSpec> Objects;
        QN_ERR_T Result;
        std::vector<std::string> Keys;      // the list afterwards
        std::vector<uint32_t> ErrorReports; // 629 error codes sent, one per refused object
    };
    const Step steps[] = {
        {"add", 1, {{1, "a", 0, {LongDns()}, 0}}, 0, {"a"}, {}},
        {"edit of a present key changes nothing", 2, {{9, "a", 0, {LongDns()}, 0}}, 0, {"a"}, {}},
        {"module 2 goes to the manager", 1, {{2, "m", 2, {LongDns()}, 0}}, 0, {"a"}, {}},
        {"key of 32 characters", 1, {{3, longKey.c_str(), 0, {LongDns()}, 0}}, 0, {"a"}, {75}},
        {"task without its domain",
         1,
         {{4, "d", 0, {{QN_PROBE_PROTO_DNS, kLoopback, nullptr, 5, 1000, 100, 0, false}}, 0}},
         0,
         {"a"},
         {22}},
        {"probe id 0 stops the rest",
         1,
         {{5, "b", 0, {LongDns()}, 0}, {0, "z", 0, {LongDns()}, 0}, {6, "c", 0, {LongDns()}, 0}},
         -EINVAL,
         {"a", "b"},
         {}},
        {"delete", 3, {{1, "a", 0, {}, 0}}, 0, {"b"}, {}},
        {"delete of an unknown key", 3, {{1, "nope", 0, {}, 0}}, 0, {"b"}, {}},
        {"delete all names its objects", 4, {{5, "b", 0, {}, 0}}, 0, {}, {}},
        {"delete all of nothing", 4, {}, -EINVAL, {}, {}},
        {"delete of module 2 goes to the manager", 3, {{2, "m", 2, {}, 0}}, 0, {}, {}},
    };
    for (const Step &s : steps) {
        auto conf = MakeConf(s.Method, s.Objects);
        EXPECT_EQ(RunWork(*conf), s.Result) << s.Name;
        EXPECT_EQ(Keys(), s.Keys) << s.Name;
        std::vector<uint32_t> codes;
        for (auto &m : TakeResults()) {
            ProbeResultC2O *r = m->msgbase->proberesult;
            ASSERT_EQ(r->n_proberesult, 1u) << s.Name;
            ASSERT_EQ(r->proberesult[0]->n_taskresult, 1u) << s.Name;
            EXPECT_TRUE(r->proberesult[0]->taskresult[0]->istaskend) << s.Name;
            codes.push_back(r->proberesult[0]->taskresult[0]->errorcode);
        }
        EXPECT_EQ(codes, s.ErrorReports) << s.Name;
    }
    std::vector<MngrCall> calls;
    {
        std::lock_guard<std::mutex> g(s_MngrLock);
        EXPECT_EQ(s_MngrKeys, std::vector<std::string>{});
        calls = s_MngrCalls;
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].Add);
    EXPECT_FALSE(calls[1].Add);
}

// A refused object whose error report cannot leave (the controller link is down) does not take
// the objects after it in the same configuration with it: they are added.
TEST_F(ProbeRunInNs, UnsentRefusalKeepsTheRestOfTheConfiguration)
{
    const TaskSpec noDomain = {QN_PROBE_PROTO_DNS, kLoopback, nullptr, 5, 1000, 100, 0, false};
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    const QN_ERR_T ret = RunWork(*MakeConf(1, {{61, "refused", 0, {noDomain}, 0}, {62, "kept", 0, {LongDns()}, 0}}));
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(Keys(), std::vector<std::string>{"kept"});
}

TEST_F(ProbeRunInNs, ObjectThatWaitedTooLongIsSkipped)
{
    auto conf = MakeConf(1, {{1, "late", 0, {LongDns()}, 1}});
    uint32_t queued = static_cast<uint32_t>(QN_GetCurrentMsecs()) - 1000;
    EXPECT_EQ(RunWork(*conf, queued), 0);
    EXPECT_EQ(Keys(), std::vector<std::string>{});
    EXPECT_TRUE(TakeResults().empty());
}

// One-time pings: to loopback (the kernel answers) and to a neighbour that never answers. Each
// object is reported once ended and released by that report; the datapath switch of the
// answered task is set at creation and reset when its object is gone.
TEST_F(ProbeRunInNs, OneTimePingsReportTheirFigures)
{
    struct Case {
        const char *Name;
        uint32_t Dst;
        bool ReportOutput;
        uint32_t Loss;
        bool Output; // outputType/outputId present
    };
    const Case cases[] = {
        {"answered", kLoopback, true, 0, true},
        {"never answered", 0x0A090102, false, 1000, false},
    };
    for (const Case &c : cases) {
        ImcRecorder::Clear();
        auto conf = MakeConf(
            1, {{7, "p", 0, {{QN_PROBE_PROTO_ICMP_PING, c.Dst, nullptr, 4, 20000, 1000, 0, c.ReportOutput}}, 0}});
        ASSERT_EQ(RunWork(*conf), 0) << c.Name;
        std::vector<SentMsg> got;
        ASSERT_TRUE(WaitFor([&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults())
                got.push_back(std::move(m));
            return !got.empty();
        })) << c.Name;
        ProbeResultC2O *r = got[0]->msgbase->proberesult;
        ASSERT_EQ(r->n_proberesult, 1u);
        EXPECT_EQ(r->proberesult[0]->probeid, 7u);
        EXPECT_STREQ(r->proberesult[0]->probetaskid, "p");
        ASSERT_EQ(r->proberesult[0]->n_taskresult, 1u);
        ProbeTaskResult *t = r->proberesult[0]->taskresult[0];
        EXPECT_TRUE(t->istaskend) << c.Name;
        EXPECT_EQ(t->errorcode, 0u) << c.Name;
        ASSERT_NE(t->pingresult, nullptr) << c.Name;
        EXPECT_EQ(t->pingresult->pktloss, c.Loss) << c.Name;
        EXPECT_EQ(t->pingresult->dstip, c.Dst) << c.Name;
        EXPECT_EQ(t->has_outputtype != 0, c.Output) << c.Name;
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name << ": released by the report that ended it";
        if (c.ReportOutput) {
            auto reqs = ImcRecorder::Requests();
            std::vector<std::pair<int, int>> ops;
            for (const auto &q : reqs)
                ops.emplace_back(q.Mod, q.Op);
            const std::vector<std::pair<int, int>> want = {{QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_SET},
                                                           {QN_IMC_MOD_FLOW, QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY},
                                                           {QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_RESET}};
            EXPECT_EQ(ops, want) << c.Name;
            if (reqs.size() == want.size()) {
                ASSERT_EQ(reqs[1].Payload.size(), sizeof(QN_FLOW_QUERY_PARAM));
                QN_FLOW_QUERY_PARAM q;
                memcpy(&q, reqs[1].Payload.data(), sizeof(q));
                EXPECT_EQ(q.QueryKey.Proto, IPPROTO_ICMP);
                EXPECT_EQ(q.QueryKey.Addr.V4.DstAddr, htonl(c.Dst));
                EXPECT_EQ(q.DualFlowNum, 1u);
            }
            EXPECT_EQ(QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_CLIENT), 0u);
        }
    }
}

// One dual flow whose first action has this output, as the datapath answers the flow query.
std::string OneFlowReply(uint8_t OutputType, uint32_t OutputId)
{
    QN_CONF_DUAL_FLOW_ARRAY head = {};
    head.DualFlowNum = 1;
    QN_CONF_DUAL_FLOW flow;
    memset(&flow, 0, sizeof(flow));
    flow.Flow[0].FlowActs[0].OutputIdType = OutputType;
    flow.Flow[0].FlowActs[0].OutputId = OutputId;
    return std::string(reinterpret_cast<const char *>(&head), sizeof(head)) +
           std::string(reinterpret_cast<const char *>(&flow), sizeof(flow));
}

// The output lookup asks for the flow of the task's own destination in the destination's family:
// an IPv6 task for its IPv6 flow (an IPv6 ping's flow is ICMPv6). A task that knows no
// destination asks nothing and keeps no output: a key without an address names any flow, and
// its output would be a stranger's.
TEST_F(ProbeRunInNs, OutputLookupAsksForTheTasksOwnFlow)
{
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    const uint8_t zero6[16] = {0};
    struct Case {
        const char *Name;
        uint32_t Protocol;
        QN_NET_ADDR_TYPE AddrType;
        uint32_t DstIp;         // host order
        const uint8_t *DstIpv6; // null: none
        uint8_t ParseType;      // of the address the HTTP run reached: 0 IPv4, 1 IPv6, 2 none
        uint32_t Parse4;
        const uint8_t *Parse6;
        // The query wanted; Asked false: none is sent.
        bool Asked;
        uint32_t WantType;
        uint32_t Want4; // host order
        const uint8_t *Want6;
        uint8_t WantProto;
        uint16_t WantPort;
    };
    const Case cases[] = {
        {"ICMP ping to IPv4", QN_PROBE_PROTO_ICMP_PING, QN_NET_ADDR_IPV4, 0x0A010203, nullptr, 2, 0, nullptr, true, 0,
         0x0A010203, nullptr, IPPROTO_ICMP, 0},
        {"ICMP ping to IPv6", QN_PROBE_PROTO_ICMP_PING, QN_NET_ADDR_IPV6, 0, v6, 2, 0, nullptr, true, 1, 0, v6,
         IPPROTO_ICMPV6, 0},
        {"TCP ping to IPv6", QN_PROBE_PROTO_TCP_PING, QN_NET_ADDR_IPV6, 0, v6, 2, 0, nullptr, true, 1, 0, v6,
         IPPROTO_TCP, 8443},
        {"HTTPS to an IPv6 address", QN_PROBE_PROTO_HTTPS, QN_NET_ADDR_IPV4, 0, v6, 1, 0, v6, true, 1, 0, v6,
         IPPROTO_TCP, 8443},
        {"HTTP to a domain reached over IPv6", QN_PROBE_PROTO_HTTP, QN_NET_ADDR_IPV4, 0, nullptr, 1, 0, v6, true, 1, 0,
         v6, IPPROTO_TCP, 8443},
        {"HTTPS to a domain reached over IPv4", QN_PROBE_PROTO_HTTPS, QN_NET_ADDR_IPV4, 0, nullptr, 0, 0xC0000207,
         nullptr, true, 0, 0xC0000207, nullptr, IPPROTO_TCP, 8443},
        {"ICMP ping to IPv6 without an address", QN_PROBE_PROTO_ICMP_PING, QN_NET_ADDR_IPV6, 0, zero6, 2, 0, nullptr,
         false, 0, 0, nullptr, 0, 0},
        {"HTTP that reached no known address", QN_PROBE_PROTO_HTTP, QN_NET_ADDR_IPV4, 0, nullptr, 2, 0, nullptr, false,
         0, 0, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ImcRecorder::Clear();
        ImcRecorder::ReplyPayload(QN_IMC_MOD_FLOW, OneFlowReply(4, 17));
        auto t = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
        t->Protocol = c.Protocol;
        t->ProbeAddrType = c.AddrType;
        t->DstIp = c.DstIp;
        if (c.DstIpv6 != nullptr)
            memcpy(t->DstIpv6.In6.U6Addr8, c.DstIpv6, 16);
        t->DstPort = 8443;
        t->TcpingConf.DstPort = 8443;
        t->HttpResult.ParseDstIp.IpType = c.ParseType;
        if (c.ParseType == 0)
            t->HttpResult.ParseDstIp.Ip = c.Parse4;
        else if (c.ParseType == 1)
            memcpy(t->HttpResult.ParseDstIp.Ip6, c.Parse6, 16);
        t->ReportOutput = TRUE;
        QN_ERR_T ret = QN_FillTaskResultOutput_NL(t.get());
        std::vector<QN_FLOW_QUERY_PARAM> asked;
        for (const auto &q : ImcRecorder::Requests()) {
            if (q.Mod != QN_IMC_MOD_FLOW)
                continue;
            ASSERT_EQ(q.Payload.size(), sizeof(QN_FLOW_QUERY_PARAM));
            QN_FLOW_QUERY_PARAM p;
            memcpy(&p, q.Payload.data(), sizeof(p));
            asked.push_back(p);
        }
        if (!c.Asked) {
            EXPECT_NE(ret, 0);
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(t->OutputType, 0u);
            EXPECT_EQ(t->OutputId, 0u);
            continue;
        }
        EXPECT_EQ(ret, 0);
        ASSERT_EQ(asked.size(), 1u);
        const QN_FLOW_QUERY_KEY &k = asked[0].QueryKey;
        EXPECT_EQ(k.IpType, c.WantType);
        EXPECT_EQ(k.Proto, c.WantProto);
        EXPECT_EQ(k.DstPort, c.WantPort);
        QN_CONF_FLOW_ADDR_PAIR want;
        memset(&want, 0, sizeof(want));
        if (c.Want6 != nullptr)
            memcpy(want.V6.DstAddr, c.Want6, 16);
        else
            want.V4.DstAddr = htonl(c.Want4);
        EXPECT_EQ(memcmp(&k.Addr, &want, sizeof(want)), 0) << "only the destination address, in its family";
        EXPECT_EQ(asked[0].DualFlowNum, 1u);
        EXPECT_EQ(t->OutputType, 4u);
        EXPECT_EQ(t->OutputId, 17u);
    }
    ImcRecorder::Clear();
}

// A timer of the test on the timer thread every agent timer shares: the longest time between two
// of its ticks, and when it last ticked.
std::atomic<uint64_t> s_LastTickMs{0};
std::atomic<uint64_t> s_LongestGapMs{0};

void RecordTick(QN_TIMER_S *)
{
    const uint64_t now = QN_GetCurrentTime();
    const uint64_t last = s_LastTickMs.exchange(now);
    if (last != 0 && now - last > s_LongestGapMs.load())
        s_LongestGapMs.store(now - last);
}

// DNS queries every 10 ms to a server behind a neighbour that never answers (an address of its
// own, so that the failed resolution touches no other test), from a socket whose send buffer holds
// a few of them: the queries wait in the neighbour's queue, holding the buffer, until the
// resolution fails 3 s later. A query with no room is lost at once and the timer thread
// goes on: a timer of the test ticking every 10 ms never waits 1 s.
TEST_F(ProbeRunInNs, DnsQueryWithNoRoomDoesNotHoldTheTimerThread)
{
    const TaskSpec dns = {QN_PROBE_PROTO_DNS, 0x0A090104, "example.test", 300, 10000, 3000, 0, false};
    ASSERT_EQ(RunWork(*MakeConf(1, {{31, "full", 0, {dns}, 0}})), 0);
    QN_PROBE_PROTOCOL_LIST_NODE *t = FirstTaskRecord("full");
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->Fd, 0);
    const int smallest = 1;
    ASSERT_EQ(setsockopt(t->Fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)), 0);
    s_LastTickMs = 0;
    s_LongestGapMs = 0;
    QN_TIMER_S tick = {};
    ASSERT_EQ(QN_TimerInit(&tick, RecordTick, QN_TIMER_TYPE_LOOP, 0), 0);
    ASSERT_EQ(QN_TimerMod(&tick, 0, 10 * 1000 * 1000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const uint64_t sinceLast = QN_GetCurrentTime() - s_LastTickMs.load();
    QN_TimerDelSync(&tick);
    ASSERT_EQ(RunWork(*MakeConf(3, {{31, "full", 0, {}, 0}})), 0);
    EXPECT_LT(std::max(s_LongestGapMs.load(), sinceLast), 1000u) << "the timer thread waited for room";
}

// An object of more tasks than one result holds: its 130 failed tasks (an HTTP task whose domain
// is too long ends at once with -75) leave in one report as results of 128 and 2, and the object,
// all of whose tasks have ended, is released by it.
TEST_F(ProbeRunInNs, ObjectOfMoreThan128TasksIsReportedWholeAndReleased)
{
    const std::string longDomain(300, 'd');
    std::vector<TaskSpec> tasks(130,
                                TaskSpec{QN_PROBE_PROTO_HTTP, kLoopback, longDomain.c_str(), 1, 1000, 1000, 0, false});
    ASSERT_EQ(RunWork(*MakeConf(1, {{11, "big", 0, tasks, 0}})), 0);
    EXPECT_EQ(Keys(), std::vector<std::string>{"big"});
    QN_ProbeResultReport(0, 0, nullptr);
    auto sent = TakeResults();
    ASSERT_EQ(sent.size(), 1u);
    ProbeResultC2O *r = sent[0]->msgbase->proberesult;
    std::vector<size_t> sizes;
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < r->n_proberesult; i++) {
        EXPECT_STREQ(r->proberesult[i]->probetaskid, "big");
        sizes.push_back(r->proberesult[i]->n_taskresult);
        for (size_t j = 0; j < r->proberesult[i]->n_taskresult; j++)
            codes.push_back(r->proberesult[i]->taskresult[j]->errorcode);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{128, 2}));
    EXPECT_EQ(codes, std::vector<uint32_t>(130, EOVERFLOW));
    EXPECT_EQ(Keys(), std::vector<std::string>{});
}

// An object whose results do not fit the report (a DNS task of 30000 queries, one record each)
// waits, and does not take the results of the others with it: those before it and after it are
// reported and released; it stays listed, its task ended.
TEST_F(ProbeRunInNs, ObjectBeyondTheReportDoesNotTakeTheOthersWithIt)
{
    const TaskSpec huge = {QN_PROBE_PROTO_DNS, kLoopback, "example.test", 30000, 1000000, 100, 0, false};
    const std::string longDomain(300, 'd');
    const TaskSpec small = {QN_PROBE_PROTO_HTTP, kLoopback, longDomain.c_str(), 1, 1000, 1000, 0, false};
    ASSERT_EQ(RunWork(*MakeConf(
                  1, {{41, "before", 0, {small}, 0}, {42, "huge", 0, {huge}, 0}, {43, "after", 0, {small}, 0}})),
              0);
    // The DNS task ends by its 100 ms limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<uint32_t> reported;
    EXPECT_TRUE(WaitFor(
        [&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults()) {
                ProbeResultC2O *r = m->msgbase->proberesult;
                for (size_t i = 0; i < r->n_proberesult; i++)
                    reported.push_back(r->proberesult[i]->probeid);
            }
            return Keys() == std::vector<std::string>{"huge"};
        },
        5));
    EXPECT_EQ(reported, (std::vector<uint32_t>{41, 43}));
}

// Results that end while the controller link lets no report out wait for it: the ended object is
// reported once the link is back, and only then released.
TEST_F(ProbeRunInNs, EndedObjectWaitsForTheLink)
{
    const std::string longDomain(300, 'd');
    const TaskSpec failed = {QN_PROBE_PROTO_HTTP, kLoopback, longDomain.c_str(), 1, 1000, 1000, 0, false};
    ASSERT_EQ(RunWork(*MakeConf(1, {{51, "offline", 0, {failed}, 0}})), 0);
    g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
    QN_ProbeResultReport(0, 0, nullptr);
    QN_ProbeResultReport(0, 0, nullptr);
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    EXPECT_EQ(Keys(), std::vector<std::string>{"offline"}) << "kept while nothing could leave";
    QN_ProbeResultReport(0, 0, nullptr);
    auto sent = TakeResults();
    ASSERT_EQ(sent.size(), 1u);
    ProbeTaskResult *t = FirstTaskOf(sent[0], "offline");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->istaskend);
    EXPECT_EQ(t->errorcode, static_cast<uint32_t>(EOVERFLOW));
    EXPECT_EQ(Keys(), std::vector<std::string>{});
}

// A deleted object gives back its switch users: RESET once the last one is gone.
TEST_F(ProbeRunInNs, DeleteGivesTheSwitchBack)
{
    TaskSpec t = LongDns();
    t.Protocol = QN_PROBE_PROTO_ICMP_PING;
    t.ReportOutput = true;
    ASSERT_EQ(RunWork(*MakeConf(1, {{1, "x", 0, {t, t}, 0}, {2, "y", 0, {t}, 0}})), 0);
    EXPECT_EQ(QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_CLIENT), 3u);
    ASSERT_EQ(RunWork(*MakeConf(3, {{1, "x", 0, {}, 0}})), 0);
    EXPECT_EQ(QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_CLIENT), 1u);
    ImcRecorder::Clear();
    ASSERT_EQ(RunWork(*MakeConf(3, {{2, "y", 0, {}, 0}})), 0);
    EXPECT_EQ(QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER_CLIENT), 0u);
    auto reqs = ImcRecorder::Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Op, QN_CONF_PROBE_OP_TYPE_RESET);
}

// Periodic runs of one second end on the timer thread, which reports from there and so takes the
// list lock, while the worker keeps adding and deleting objects: neither waits for the other.
TEST_F(ProbeRunInNs, PeriodicEndsAndDeletionsDoNotWaitForEachOther)
{
    TaskSpec ping = {QN_PROBE_PROTO_ICMP_PING, kLoopback, nullptr, 3, 1000, 50, 1, false};
    TaskSpec dns = {QN_PROBE_PROTO_DNS, kLoopback, "example.test", 3, 1000, 50, 1, false};
    ASSERT_EQ(RunWork(*MakeConf(1, {{1, "keep", 0, {ping, dns}, 0}})), 0);
    size_t periodic = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(RunWork(*MakeConf(1, {{2, "churn", 0, {ping, dns}, 0}})), 0);
        ASSERT_EQ(RunWork(*MakeConf(3, {{2, "churn", 0, {}, 0}})), 0);
        for (auto &m : TakeResults()) {
            ProbeResultC2O *r = m->msgbase->proberesult;
            for (size_t i = 0; i < r->n_proberesult; i++)
                periodic += std::string(r->proberesult[i]->probetaskid) == "keep";
        }
    }
    EXPECT_EQ(Keys(), std::vector<std::string>{"keep"});
    EXPECT_TRUE(WaitFor([&] {
        for (auto &m : TakeResults())
            periodic += m->msgbase->proberesult->n_proberesult;
        return periodic > 0;
    }));
}

// The stop with running objects: everything is released, and no report leaves afterwards.
TEST_F(ProbeRunInNs, StopReleasesRunningObjectsWithoutReport)
{
    TaskSpec ping = {QN_PROBE_PROTO_ICMP_PING, kLoopback, nullptr, 1000, 10000, 600000, 0, false};
    ASSERT_EQ(RunWork(*MakeConf(1, {{1, "s", 0, {ping, LongDns()}, 0}})), 0);
    QN_StopProbeClientThread();
    started_ = false;
    EXPECT_FALSE(_QN_GetProbeEnableFlag());
    QN_ProbeResultReport(0, 0, nullptr);
    EXPECT_TRUE(TakeResults().empty());
    // Work that reaches the worker after the stop is refused.
    EXPECT_EQ(RunWork(*MakeConf(1, {{2, "late", 0, {LongDns()}, 0}})), -ENOSYS);
}

// A listening socket on loopback; its port, and every connection accepted and kept open.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A loopback port that nothing listens on (taken from a socket that is closed again).
uint16_t ClosedPort()
{
    Listener l;
    return l.Port();
}

std::atomic<bool> s_TimerThreadReached{false};

void MarkTimerThreadReached(QN_TIMER_S *)
{
    s_TimerThreadReached = true;
}

// Returns once the timer thread has finished the handler it was running: its handlers run one at a
// time, so a timer armed now fires after it.
bool TimerThreadCaughtUp()
{
    s_TimerThreadReached = false;
    QN_TIMER_S mark = {};
    if (QN_TimerInit(&mark, MarkTimerThreadReached, QN_TIMER_TYPE_SINGLE, 0) != 0 ||
        QN_TimerMod(&mark, 0, 1000000) != 0)
        return false;
    const bool reached = WaitFor([] { return s_TimerThreadReached.load(); });
    QN_TimerDelSync(&mark);
    return reached;
}

// A periodic run that ends while 128 results of other objects are due ahead of it (failed one-time
// tasks) finds the report its end makes full: the run keeps its result, and the next report
// carries it, once. For each kind of run that reports from its end.
TEST_F(ProbeRunInNs, PeriodicRunBehindAFullReportIsReportedByTheNext)
{
    const std::string longDomain(300, 'd');
    const TaskSpec failed = {QN_PROBE_PROTO_HTTP, kLoopback, longDomain.c_str(), 1, 1000, 1000, 0, false};
    std::vector<std::string> keys;
    for (int i = 0; i < 128; i++)
        keys.push_back("failed" + std::to_string(i));
    struct Case {
        const char *Name;
        TaskSpec Run; // periodic, one run within the test
        bool Dns;
    };
    const Case cases[] = {
        {"ping", {QN_PROBE_PROTO_ICMP_PING, kLoopback, nullptr, 2, 1000, 300, 1000, false}, false},
        {"tcp ping", {QN_PROBE_PROTO_TCP_PING, kLoopback, nullptr, 2, 1000, 300, 1000, false, ClosedPort()}, false},
        {"dns", {QN_PROBE_PROTO_DNS, kLoopback, "example.test", 2, 1000, 300, 1000, false}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<ObjectSpec> ahead;
        for (int i = 0; i < 128; i++)
            ahead.push_back({static_cast<uint32_t>(100 + i), keys[i].c_str(), 0, {failed}, 0});
        ASSERT_EQ(RunWork(*MakeConf(1, ahead)), 0);
        ASSERT_EQ(RunWork(*MakeConf(1, {{7, "periodic", 0, {c.Run}, 0}})), 0);
        // The run's end reports the 128 failed objects and releases them.
        ASSERT_TRUE(WaitFor([] { return Keys() == std::vector<std::string>{"periodic"}; }));
        ASSERT_TRUE(TimerThreadCaughtUp()) << "the run's end step is over";
        for (const auto &m : TakeResults()) {
            EXPECT_EQ(m->msgbase->proberesult->n_proberesult, 128u);
            EXPECT_EQ(FirstTaskOf(m, "periodic"), nullptr) << "the report of the run's end had no room for it";
        }
        size_t carried = 0;
        for (int round = 0; round < 3; round++) {
            QN_ProbeResultReport(0, 0, nullptr);
            for (const auto &m : TakeResults()) {
                ProbeTaskResult *t = FirstTaskOf(m, "periodic");
                if (t == nullptr)
                    continue;
                carried++;
                EXPECT_EQ(t->errorcode, 0u);
                EXPECT_NE(c.Dns ? static_cast<void *>(t->dnsresult) : static_cast<void *>(t->pingresult), nullptr);
            }
        }
        EXPECT_EQ(carried, 1u) << "the run's result waited for the next report and left once";
        ASSERT_EQ(RunWork(*MakeConf(3, {{7, "periodic", 0, {}, 0}})), 0);
        EXPECT_TRUE(Keys().empty());
    }
}

// Probe objects made by hand and put on the client's list, for reports whose content a test sets
// down exactly: each task is a periodic ICMP ping run that has ended (or, with DnsQueries, a DNS run
// of that many queries). Taken off the list again when the fixture goes.
class HandObjects {
public:
    ~HandObjects()
    {
        QN_LockProbeObjectList();
        for (auto &o : Objects)
            QN_ListDelInit(&o->List);
        QN_UnLockProbeObjectList();
    }
    // A new object at the list's tail with Pings ended periodic pings, then a DNS run when
    // DnsQueries is not 0; its tasks in order.
    std::vector<QN_PROBE_PROTOCOL_LIST_NODE *> Add(const std::string &Key, size_t Pings, uint32_t DnsQueries = 0)
    {
        auto o = std::make_unique<QN_PROBE_OBJECT_LIST_NODE>();
        memset(static_cast<void *>(o.get()), 0, sizeof(*o));
        o->ProbeID = static_cast<uint32_t>(Objects.size() + 500);
        snprintf(o->ProbeSoleId, sizeof(o->ProbeSoleId), "%s", Key.c_str());
        QN_InitListHead(&o->ProtocolListHead);
        std::vector<QN_PROBE_PROTOCOL_LIST_NODE *> out;
        for (size_t i = 0; i < Pings + (DnsQueries != 0 ? 1 : 0); i++) {
            auto t = std::make_unique<QN_PROBE_PROTOCOL_LIST_NODE>();
            memset(static_cast<void *>(t.get()), 0, sizeof(*t));
            const bool dns = i == Pings;
            t->Protocol = dns ? QN_PROBE_PROTO_DNS : QN_PROBE_PROTO_ICMP_PING;
            t->Fd = 1000; // a run that still has its socket
            t->ProbeAddrType = QN_NET_ADDR_IPV4;
            t->DstIp = kLoopback;
            t->TxTotalPktNum = dns ? DnsQueries : 2;
            t->TaskFrequencyTime.tv_sec = 60;
            t->IsTxTaskEnd = t->IsRxTaskEnd = TRUE;
            t->IcmpPingResult.LatencyAvg = static_cast<uint32_t>(100 + i);
            QN_ListAddTail(&t->List, &o->ProtocolListHead);
            out.push_back(t.get());
            Tasks.push_back(std::move(t));
        }
        QN_LockProbeObjectList();
        QN_ListAddTail(&o->List, QN_GetProbeObjectListHead());
        QN_UnLockProbeObjectList();
        Objects.push_back(std::move(o));
        return out;
    }

private:
    std::vector<std::unique_ptr<QN_PROBE_OBJECT_LIST_NODE>> Objects;
    std::vector<std::unique_ptr<QN_PROBE_PROTOCOL_LIST_NODE>> Tasks;
};

// The ping task results that one report carries for the object of that key.
size_t PingResultsOf(const std::vector<SentMsg> &Sent, const char *Key)
{
    size_t n = 0;
    for (const auto &m : Sent) {
        ProbeResultC2O *r = m->msgbase->proberesult;
        for (size_t i = 0; i < r->n_proberesult; i++) {
            if (r->proberesult[i]->probetaskid == nullptr || std::string(r->proberesult[i]->probetaskid) != Key)
                continue;
            for (size_t j = 0; j < r->proberesult[i]->n_taskresult; j++)
                n += r->proberesult[i]->taskresult[j]->pingresult != nullptr ? 1 : 0;
        }
    }
    return n;
}

// A periodic run whose result a report filled in and then left out keeps its result for the next
// report: the report's fill takes a periodic result by clearing the run's end flags, and a report
// that drops the result again gives them back. Before, the flags stayed cleared, so the run's end
// released it and the result was lost.
TEST_F(ProbeRunInNs, PeriodicResultThatAReportLeftOutStaysWithItsRun)
{
    {
        SCOPED_TRACE("a later task of its object does not fit the message");
        HandObjects hand;
        // The DNS run's records alone outgrow the message's arena.
        const auto tasks = hand.Add("mixed", 1, 200000);
        QN_ProbeResultReport(0, 0, nullptr);
        EXPECT_EQ(PingResultsOf(TakeResults(), "mixed"), 0u);
        EXPECT_TRUE(tasks[0]->IsTxTaskEnd && tasks[0]->IsRxTaskEnd) << "the ping's result is still due";
    }
    {
        SCOPED_TRACE("no room left in the message's 128 results");
        HandObjects hand;
        for (int i = 0; i < 127; i++)
            hand.Add("ahead" + std::to_string(i), 1);
        // 129 results: 128 make the message's last entry, the 129th has no room.
        const auto tasks = hand.Add("wide", 129);
        QN_ProbeResultReport(0, 0, nullptr);
        auto sent = TakeResults();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->msgbase->proberesult->n_proberesult, 128u);
        EXPECT_EQ(PingResultsOf(sent, "wide"), 128u);
        EXPECT_FALSE(tasks[0]->IsTxTaskEnd) << "a result that went out is reported once";
        EXPECT_TRUE(tasks[128]->IsTxTaskEnd && tasks[128]->IsRxTaskEnd) << "the 129th is still due";
        QN_ProbeResultReport(0, 0, nullptr);
        sent = TakeResults();
        EXPECT_EQ(PingResultsOf(sent, "wide"), 1u) << "the next report carries it";
        QN_ProbeResultReport(0, 0, nullptr);
        EXPECT_EQ(PingResultsOf(TakeResults(), "wide"), 0u);
    }
    {
        SCOPED_TRACE("the link stops letting reports out between the report's check and its send");
        HandObjects hand;
        const auto tasks = hand.Add("refused", 1);
        // The report passes its check of the link, then waits for the list this test holds; the
        // link goes down meanwhile, so the message layer refuses the report it builds.
        std::atomic<long> tid{0};
        QN_LockProbeObjectList();
        std::thread report([&] {
            tid = static_cast<long>(syscall(SYS_gettid));
            QN_ProbeResultReport(0, 0, nullptr);
        });
        const bool waiting = WaitFor([&] {
            if (tid.load() == 0)
                return false;
            std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            std::string nr;
            return f >> nr && nr == std::to_string(SYS_futex);
        });
        g_AgentStatus.store(QN_AGENT_STATUS_RECONNECTING);
        QN_UnLockProbeObjectList();
        report.join();
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
        ASSERT_TRUE(waiting) << "the report never waited for the list";
        EXPECT_TRUE(TakeResults().empty());
        EXPECT_TRUE(tasks[0]->IsTxTaskEnd && tasks[0]->IsRxTaskEnd) << "the ping's result is still due";
        QN_ProbeResultReport(0, 0, nullptr);
        EXPECT_EQ(PingResultsOf(TakeResults(), "refused"), 1u) << "the next report carries it";
    }
}

// One-time TCP pings: every attempt accepted (by the listen queue), refused (RST) or never answered
// (a neighbour that does not exist drops the SYN; each attempt ends at its time-out). The run ends
// by itself once the last attempt has settled, and the report that sends it releases the object.
TEST_F(ProbeRunInNs, TcpPingFiguresByOutcome)
{
    Listener open;
    ASSERT_NE(open.Port(), 0);
    struct Case {
        const char *Name;
        uint32_t Dst;
        uint16_t Port;
        uint32_t Loss;
        bool Output;
    };
    const Case cases[] = {
        {"accepted", kLoopback, open.Port(), 0, true},
        {"refused", kLoopback, ClosedPort(), 1000, false},
        {"never answered", 0x0A090102, 80, 1000, false},
    };
    for (const Case &c : cases) {
        ImcRecorder::Clear();
        TaskSpec t = {QN_PROBE_PROTO_TCP_PING, c.Dst, nullptr, 4, 20000, 60000, 0, true, c.Port};
        ASSERT_EQ(RunWork(*MakeConf(1, {{8, "t", 0, {t}, 0}})), 0) << c.Name;
        std::vector<SentMsg> got;
        ASSERT_TRUE(WaitFor([&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults())
                got.push_back(std::move(m));
            return !got.empty();
        })) << c.Name;
        ProbeTaskResult *r = got[0]->msgbase->proberesult->proberesult[0]->taskresult[0];
        EXPECT_EQ(r->probeprotocol, QN_PROBE_PROTO_TCP_PING) << c.Name;
        EXPECT_TRUE(r->istaskend) << c.Name;
        EXPECT_EQ(r->errorcode, 0u) << c.Name;
        ASSERT_NE(r->pingresult, nullptr) << c.Name;
        EXPECT_EQ(r->pingresult->pktloss, c.Loss) << c.Name;
        EXPECT_EQ(r->pingresult->dstip, c.Dst) << c.Name;
        if (c.Loss == 0)
            EXPECT_GT(r->pingresult->maxlatency, 0u) << c.Name;
        else
            EXPECT_EQ(r->pingresult->latency, 0u) << c.Name;
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name;
        // The flow of an established connection is asked for once, by protocol and port.
        size_t flowQueries = 0;
        for (const auto &q : ImcRecorder::Requests()) {
            if (q.Mod != QN_IMC_MOD_FLOW)
                continue;
            flowQueries++;
            QN_FLOW_QUERY_PARAM fq;
            ASSERT_EQ(q.Payload.size(), sizeof(fq));
            memcpy(&fq, q.Payload.data(), sizeof(fq));
            EXPECT_EQ(fq.QueryKey.Proto, IPPROTO_TCP) << c.Name;
            EXPECT_EQ(fq.QueryKey.DstPort, c.Port) << c.Name;
        }
        EXPECT_EQ(flowQueries, c.Output ? 1u : 0u) << c.Name;
    }
}

// Whether the thread of this process with that name is waiting on a lock (in the futex call).
bool ThreadWaitsOnLock(const std::string &Name)
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return false;
    bool waits = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm, call;
        std::ifstream(dir + "/comm") >> comm;
        if (comm != Name)
            continue;
        std::ifstream(dir + "/syscall") >> call;
        waits = call == std::to_string(SYS_futex);
        break;
    }
    closedir(d);
    return waits;
}

// A one-time TCP ping of one attempt to a neighbour that never answers (its address is set to a
// link address nobody has, so no failed resolution cuts the attempt short) ends by its 1 s limit
// while the attempt still waits for its 2 s time-out. The test holds the run's lock from before
// the end, so the timer thread stops inside the end step: a report made then does not see the run
// ended before its figures are computed, and the report that sees it ended reads them (the attempt
// lost, 1000).
TEST_F(ProbeRunInNs, TcpPingIsSeenEndedOnlyWithItsFigures)
{
    RunIp({"neigh", "replace", "10.9.1.3", "lladdr", "02:00:00:00:00:03", "dev", "pv0", "nud", "permanent"});
    TaskSpec t = {QN_PROBE_PROTO_TCP_PING, 0x0A090103, nullptr, 1, 1000, 1000, 0, false, 80};
    auto conf = MakeConf(1, {{9, "fig", 0, {t}, 0}});
    conf->Configs[0].perpkttimeout = 2000000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunWork(*conf), 0);
    QN_PROBE_PROTOCOL_LIST_NODE *task = FirstTaskRecord("fig");
    ASSERT_NE(task, nullptr);
    ASSERT_NE(task->TcpingResult.Head, nullptr);
    QN_MUTEX_T *runLock = &task->TcpingResult.Head->Mutex;
    ASSERT_TRUE(WaitFor([&] { return QN_ProbeTcpingPendingCount(task) == 1; }, 5)) << "the attempt is made";
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
    std::vector<SentMsg> got;
    std::atomic<bool> reported{false};
    std::thread reporter;
    {
        QN_MutexGuard hold(runLock);
        if (std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(900))
            GTEST_SKIP() << "the lock was taken too late to hold the end step";
        ASSERT_TRUE(WaitFor([] { return ThreadWaitsOnLock("TimerSchedule"); }, 5)) << "the end step waits";
        reporter = std::thread([&] {
            QN_ProbeResultReport(0, 0, nullptr);
            reported = true;
        });
        // A report that sees the run ended goes on to release it, which waits for this lock.
        WaitFor(
            [&] {
                for (auto &m : TakeResults())
                    got.push_back(std::move(m));
                return reported.load() || !got.empty();
            },
            3);
    }
    reporter.join();
    WaitFor([&] {
        QN_ProbeResultReport(0, 0, nullptr);
        for (auto &m : TakeResults())
            got.push_back(std::move(m));
        return Keys().empty();
    });
    size_t ended = 0;
    for (const auto &m : got) {
        ProbeTaskResult *r = FirstTaskOf(m, "fig");
        if (r == nullptr || !r->istaskend)
            continue;
        ended++;
        ASSERT_NE(r->pingresult, nullptr);
        EXPECT_EQ(r->pingresult->pktloss, 1000u) << "figures of a run not yet computed";
    }
    EXPECT_EQ(ended, 1u);
    EXPECT_EQ(Keys(), std::vector<std::string>{});
}

// A periodic TCP ping whose attempts wait on a silent neighbour longer than its period: each
// restart releases an unfinished run while its attempts are still registered with the reply loop,
// and the deletion comes while more are pending. Nothing waits on anything, and afterwards no
// attempt is left open.
TEST_F(ProbeRunInNs, PeriodicTcpPingReleasedWithAttemptsPending)
{
    Listener open;
    TaskSpec silent = {QN_PROBE_PROTO_TCP_PING, 0x0A090102, nullptr, 50, 10000, 3000, 1, false, 80};
    TaskSpec fast = {QN_PROBE_PROTO_TCP_PING, kLoopback, nullptr, 3, 1000, 500, 1, false, open.Port()};
    ASSERT_EQ(RunWork(*MakeConf(1, {{1, "tp", 0, {silent, fast}, 0}})), 0);
    size_t reports = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (auto &m : TakeResults())
            reports += m->msgbase->proberesult->n_proberesult;
        return reports >= 2;
    }));
    ASSERT_EQ(RunWork(*MakeConf(3, {{1, "tp", 0, {}, 0}})), 0);
    EXPECT_EQ(Keys(), std::vector<std::string>{});
    // The attempts the deletion left behind settle at their time-out and close their sockets.
    EXPECT_TRUE(WaitFor([] {
        int open = 0;
        for (int fd = 3; fd < 1024; fd++) {
            struct sockaddr_in a = {};
            socklen_t len = sizeof(a);
            int type = 0;
            socklen_t tl = sizeof(type);
            if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
                getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 && errno == ENOTCONN) {
                struct sockaddr_in l = {};
                socklen_t ll = sizeof(l);
                if (getsockname(fd, reinterpret_cast<sockaddr *>(&l), &ll) == 0 && l.sin_port != 0 &&
                    l.sin_addr.s_addr == htonl(0x0A090101))
                    open++;
            }
        }
        return open == 0;
    }));
}

// A periodic TCP ping whose last attempt and last replies meet: the run's end is reached from the
// timer thread and the reply thread at once, and ends the run once: one report per period, each
// with every attempt answered.
TEST_F(ProbeRunInNs, PeriodicTcpPingEndsEachRunOnce)
{
    Listener open;
    TaskSpec t = {QN_PROBE_PROTO_TCP_PING, kLoopback, nullptr, 20, 1000, 900, 1, false, open.Port()};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunWork(*MakeConf(1, {{1, "once", 0, {t}, 0}})), 0);
    std::vector<uint32_t> losses;
    WaitFor([&] {
        for (auto &m : TakeResults()) {
            ProbeTaskResult *r = FirstTaskOf(m, "once");
            if (r != nullptr && r->pingresult != nullptr)
                losses.push_back(r->pingresult->pktloss);
        }
        return losses.size() >= 3;
    });
    ASSERT_EQ(RunWork(*MakeConf(3, {{1, "once", 0, {}, 0}})), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto &m : TakeResults()) {
        ProbeTaskResult *r = FirstTaskOf(m, "once");
        if (r != nullptr && r->pingresult != nullptr)
            losses.push_back(r->pingresult->pktloss);
    }
    ASSERT_GE(losses.size(), 3u);
    EXPECT_LE(static_cast<double>(losses.size()), seconds + 1) << "one report per period of 1 s";
    EXPECT_EQ(losses, std::vector<uint32_t>(losses.size(), 0));
}

TEST_F(ProbeRunInNs, TcpingPrimitivesSocketsAndConnectionState)
{
    QN_SOCKET fd = 12345;
    EXPECT_EQ(QN_CreateNonBlockTcpSock(&fd, 3), -EINVAL);
    EXPECT_EQ(fd, 12345) << "left untouched";
    EXPECT_EQ(QN_CreateNonBlockTcpSock(&fd, 0), -EINVAL);
    for (QN_NET_ADDR_TYPE type : {QN_NET_ADDR_IPV4, QN_NET_ADDR_IPV6}) {
        QN_SOCKET s = QN_INVALID_SOCKET;
        ASSERT_EQ(QN_CreateNonBlockTcpSock(&s, type), 0);
        EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(QN_ProbeGetTcpConnReadyResult(s), -EINVAL) << "not connected";
        close(s);
    }
    // Established, then close-wait once the peer has closed.
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(l.Port());
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(QN_ProbeGetTcpConnReadyResult(c), 0);
    int refused = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(ClosedPort());
    EXPECT_NE(connect(refused, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(QN_ProbeGetTcpConnReadyResult(refused), -EINVAL);
    close(refused);
    close(c);
    EXPECT_EQ(QN_ProbeGetTcpConnReadyResult(-1), -EINVAL);

    // A server that accepts and at once closes, or resets, has answered the ping all the same.
    for (bool reset : {false, true}) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in la = {};
        la.sin_family = AF_INET;
        la.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof(la);
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
        ASSERT_EQ(listen(l, 4), 0);
        ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&la), &len), 0);
        int cl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr *>(&la), sizeof(la)), 0);
        int s = accept(l, nullptr, nullptr);
        ASSERT_GE(s, 0);
        if (reset) {
            struct linger lg = {1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        close(s);
        // Wait for the close or the reset to arrive without reading it.
        struct pollfd p = {cl, POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(QN_ProbeGetTcpConnReadyResult(cl), 0) << (reset ? "reset after accept" : "closed after accept");
        close(cl);
        close(l);
    }
}

TEST_F(ProbeRunInNs, TcpingReplyLoopRegistrations)
{
    EXPECT_EQ(QN_TcpingProbeEventDelete(987), -ENOENT) << "nothing registered";
}

// A small HTTP server on loopback: each path answers with its status (and Location for a
// redirect), after an optional delay; every connection gets one answer and is closed. With Tls it
// speaks HTTPS with the tests' server certificate, which names 127.0.0.1 and comm.example only.
class MiniHttp {
public:
    struct Answer {
        int Status;
        std::string Location;
    };
    explicit MiniHttp(uint16_t Port = 0, uint32_t Addr = kLoopback, bool Tls = false)
    {
        if (Tls) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (ctx_ == nullptr || !qntest::TheCerts().ok() ||
                SSL_CTX_use_certificate_file(ctx_, qntest::TheCerts().at("server.crt").c_str(), SSL_FILETYPE_PEM) !=
                    1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, qntest::TheCerts().at("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(Addr);
        a.sin_port = htons(Port);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~MiniHttp()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        SSL_CTX_free(ctx_);
    }
    void Set(const std::string &Path, Answer A)
    {
        std::lock_guard<std::mutex> g(lock_);
        answers_[Path] = A;
    }
    void SetDelayMs(int Ms) { delayMs_ = Ms; }
    uint16_t Port() const { return port_; }

private:
    void Serve()
    {
        // A TLS write to a client that has gone is an error here, not the end of the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            struct timeval tv = {2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            SSL *ssl = nullptr;
            if (ctx_ != nullptr) {
                ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    close(c);
                    continue;
                }
            }
            char buf[2048] = {0};
            ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof(buf) - 1) : recv(c, buf, sizeof(buf) - 1, 0);
            std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
            std::string path = "/";
            size_t sp = req.find(' ');
            if (sp != std::string::npos)
                path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            Answer a = {404, ""};
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = answers_.find(path);
                if (it != answers_.end())
                    a = it->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
            std::string resp = "HTTP/1.1 " + std::to_string(a.Status) + " X\r\nContent-Length: 2\r\n";
            if (!a.Location.empty())
                resp += "Location: " + a.Location + "\r\n";
            resp += "Connection: close\r\n\r\nok";
            if (ssl != nullptr) {
                SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
                SSL_shutdown(ssl);
                SSL_free(ssl);
            } else {
                (void)send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> delayMs_{0};
    std::mutex lock_;
    std::map<std::string, Answer> answers_;
    std::thread thread_;
};

// The HTTP probe: one GET on its own thread, redirects followed; reachable only for a final 200
// and, for a domain, a final host that still ends with it; the connected address is reported.
TEST_F(ProbeRunInNs, HttpReachabilityByAnswer)
{
    MiniHttp byAddr;
    MiniHttp byName(80); // a domain URL carries no port
    ASSERT_NE(byAddr.Port(), 0);
    ASSERT_EQ(byName.Port(), 80);
    byAddr.Set("/", {200, ""});
    byName.Set("/same", {200, ""});
    byName.Set("/foreign", {200, ""});
    struct Case {
        const char *Name;
        uint32_t Dst;
        const char *Domain;
        uint16_t Port;
        MiniHttp::Answer Root; // what the name server answers for "/"
        uint32_t Reachable;
        bool DstIp;
    };
    const Case cases[] = {
        {"address and port, 200", kLoopback, nullptr, byAddr.Port(), {0, ""}, 1, true},
        {"closed port", kLoopback, nullptr, ClosedPort(), {0, ""}, 0, false},
        {"domain redirected within it", 0, "localhost", 0, {302, "http://localhost/same"}, 1, true},
        {"domain redirected to a foreign host", 0, "localhost", 0, {302, "http://127.0.0.1/foreign"}, 0, false},
        {"domain answering 404", 0, "localhost", 0, {404, ""}, 0, false},
    };
    for (const Case &c : cases) {
        if (c.Root.Status != 0)
            byName.Set("/", c.Root);
        TaskSpec t = {QN_PROBE_PROTO_HTTP, c.Dst, c.Domain, 1, 1000, 3000, 0, false, c.Port};
        ASSERT_EQ(RunWork(*MakeConf(1, {{9, "h", 0, {t}, 0}})), 0) << c.Name;
        std::vector<SentMsg> got;
        ASSERT_TRUE(WaitFor([&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults())
                got.push_back(std::move(m));
            return !got.empty();
        })) << c.Name;
        ProbeTaskResult *r = got[0]->msgbase->proberesult->proberesult[0]->taskresult[0];
        EXPECT_TRUE(r->istaskend) << c.Name;
        EXPECT_EQ(r->errorcode, 0u) << c.Name;
        ASSERT_NE(r->httpresult, nullptr) << c.Name;
        EXPECT_EQ(r->httpresult->reachable, c.Reachable) << c.Name;
        EXPECT_EQ(r->httpresult->has_dstip != 0, c.DstIp) << c.Name;
        if (c.DstIp) {
            EXPECT_EQ(r->httpresult->dstip, kLoopback) << c.Name;
        }
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name;
    }
}

// An HTTPS probe asks whether the server answers, not who it is: a server reached by an address
// or a name its certificate does not name is reachable all the same.
TEST_F(ProbeRunInNs, HttpsProbeReachesAServerWhateverItsCertificateNames)
{
    const uint32_t other = 0x7F000002; // not named by the server's certificate
    MiniHttp named(0, kLoopback, true);
    MiniHttp unnamed(named.Port(), other, true);
    MiniHttp byName(443, kLoopback, true); // a domain URL carries no port
    ASSERT_NE(named.Port(), 0);
    ASSERT_EQ(unnamed.Port(), named.Port());
    ASSERT_EQ(byName.Port(), 443);
    for (MiniHttp *s : {&named, &unnamed, &byName})
        s->Set("/", {200, ""});
    struct Case {
        const char *Name;
        uint32_t Dst;
        const char *Domain;
        uint16_t Port;
    };
    const Case cases[] = {
        {"address the certificate names", kLoopback, nullptr, named.Port()},
        {"address it does not name", other, nullptr, named.Port()},
        {"domain it does not name", 0, "localhost", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TaskSpec t = {QN_PROBE_PROTO_HTTPS, c.Dst, c.Domain, 1, 1000, 3000, 0, false, c.Port};
        ASSERT_EQ(RunWork(*MakeConf(1, {{9, "s", 0, {t}, 0}})), 0);
        std::vector<SentMsg> got;
        ASSERT_TRUE(WaitFor([&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults())
                got.push_back(std::move(m));
            return !got.empty();
        }));
        ProbeTaskResult *r = got[0]->msgbase->proberesult->proberesult[0]->taskresult[0];
        EXPECT_TRUE(r->istaskend);
        ASSERT_NE(r->httpresult, nullptr);
        EXPECT_EQ(r->httpresult->reachable, 1u);
        EXPECT_EQ(r->httpresult->dstip, c.Dst != 0 ? c.Dst : kLoopback);
        EXPECT_EQ(Keys(), std::vector<std::string>{});
    }
}

// Each HTTP run ends its own task with its own result: two runs of one object, and the runs of two
// objects that came without a key, one reachable target and one closed port each. The objects end
// and leave the list.
TEST_F(ProbeRunInNs, HttpRunsEndTheirOwnTasks)
{
    MiniHttp up;
    up.Set("/", {200, ""});
    const TaskSpec ok = {QN_PROBE_PROTO_HTTP, kLoopback, nullptr, 1, 1000, 3000, 0, false, up.Port()};
    const TaskSpec closed = {QN_PROBE_PROTO_HTTP, kLoopback, nullptr, 1, 1000, 3000, 0, false, ClosedPort()};
    struct Case {
        const char *Name;
        std::vector<ObjectSpec> Objects;
        // (probeID, task index) -> reachable
        std::map<std::pair<uint32_t, size_t>, uint32_t> Want;
    };
    const Case cases[] = {
        {"two runs of one object", {{30, "two", 0, {closed, ok}, 0}}, {{{30, 0}, 0}, {{30, 1}, 1}}},
        {"objects without a key",
         {{31, nullptr, 0, {ok}, 0}, {32, nullptr, 0, {closed}, 0}},
         {{{31, 0}, 1}, {{32, 0}, 0}}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(RunWork(*MakeConf(1, c.Objects)), 0) << c.Name;
        std::map<std::pair<uint32_t, size_t>, uint32_t> got;
        EXPECT_TRUE(WaitFor(
            [&] {
                QN_ProbeResultReport(0, 0, nullptr);
                for (auto &m : TakeResults()) {
                    ProbeResultC2O *r = m->msgbase->proberesult;
                    for (size_t i = 0; i < r->n_proberesult; i++) {
                        for (size_t j = 0; j < r->proberesult[i]->n_taskresult; j++) {
                            ProbeTaskResult *t = r->proberesult[i]->taskresult[j];
                            if (t->istaskend && t->httpresult != nullptr)
                                got[{r->proberesult[i]->probeid, j}] = t->httpresult->reachable;
                        }
                    }
                }
                return Keys().empty();
            },
            8))
            << c.Name << ": every task ended and the objects were released";
        EXPECT_EQ(got, c.Want) << c.Name;
        // Whatever is left goes before the next case.
        for (const ObjectSpec &o : c.Objects) {
            ObjectSpec del = o;
            del.Key = o.Key != nullptr ? o.Key : "";
            (void)RunWork(*MakeConf(3, {del}));
        }
    }
}

// A run whose object is deleted while its request waits: its result is written nowhere.
TEST_F(ProbeRunInNs, HttpRunOutlivingItsObjectPublishesNothing)
{
    MiniHttp slow;
    slow.Set("/", {200, ""});
    slow.SetDelayMs(400);
    TaskSpec t = {QN_PROBE_PROTO_HTTP, kLoopback, nullptr, 1, 1000, 3000, 0, false, slow.Port()};
    ASSERT_EQ(RunWork(*MakeConf(1, {{9, "gone", 0, {t}, 0}})), 0);
    ASSERT_EQ(RunWork(*MakeConf(3, {{9, "gone", 0, {}, 0}})), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    QN_ProbeResultReport(0, 0, nullptr);
    EXPECT_TRUE(TakeResults().empty());
}

// Traceroute to loopback: one hop that answers at TTL 1 with its echo reply, timed as often as
// asked; more than 128 timing pings per hop are cut to 128. A TTL whose low 8 bits are 0 fails
// the run with 22.
TEST_F(ProbeRunInNs, TraceRouteToLoopback)
{
    struct Case {
        const char *Name;
        uint32_t Pings;
        uint32_t Ttl;
        uint32_t Error;
        size_t Rtts;
    };
    const Case cases[] = {
        {"three pings", 3, 5, 0, 3},
        {"pings capped at 128", 1000, 5, 0, 128},
        {"ttl 256", 2, 256, EINVAL, 0},
    };
    for (const Case &c : cases) {
        auto conf =
            MakeConf(1, {{5, "tr", 0, {{QN_PROBE_PROTO_TRACE_RT, kLoopback, nullptr, 1, 1000, 1000, 0, false}}, 0}});
        conf->Configs[0].txtotalpkt = c.Pings;
        conf->Configs[0].has_tracettl = 1;
        conf->Configs[0].tracettl = c.Ttl;
        ASSERT_EQ(RunWork(*conf), 0) << c.Name;
        std::vector<SentMsg> got;
        ASSERT_TRUE(WaitFor(
            [&] {
                QN_ProbeResultReport(0, 0, nullptr);
                for (auto &m : TakeResults())
                    got.push_back(std::move(m));
                return !got.empty();
            },
            30))
            << c.Name;
        ProbeTaskResult *r = got[0]->msgbase->proberesult->proberesult[0]->taskresult[0];
        EXPECT_TRUE(r->istaskend) << c.Name;
        EXPECT_EQ(r->errorcode, c.Error) << c.Name;
        if (c.Error != 0) {
            EXPECT_EQ(r->traceresult, nullptr) << c.Name;
            continue;
        }
        ASSERT_NE(r->traceresult, nullptr) << c.Name;
        EXPECT_TRUE(r->traceresult->isreachable) << c.Name;
        EXPECT_EQ(r->traceresult->dstip, kLoopback) << c.Name;
        ASSERT_EQ(r->traceresult->n_traceresitem, 1u) << c.Name;
        TraceResultItem *hop = r->traceresult->traceresitem[0];
        EXPECT_EQ(hop->ip, kLoopback) << c.Name;
        EXPECT_EQ(hop->ttl, 1u) << c.Name;
        EXPECT_EQ(hop->n_rtt, c.Rtts) << c.Name;
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name;
    }
}

// With the wall clock going back while the trace runs, the hop is still found and each timing
// ping reports the real round trip, not the step of the clock.
TEST_F(ProbeRunInNs, TraceRouteTimesHopsOnTheMonotonicClock)
{
    qnagenttest::WallClockBackwards back("traceroute");
    auto conf =
        MakeConf(1, {{5, "tr", 0, {{QN_PROBE_PROTO_TRACE_RT, kLoopback, nullptr, 1, 1000, 1000, 0, false}}, 0}});
    conf->Configs[0].txtotalpkt = 3;
    conf->Configs[0].has_tracettl = 1;
    conf->Configs[0].tracettl = 5;
    ASSERT_EQ(RunWork(*conf), 0);
    std::vector<SentMsg> got;
    ASSERT_TRUE(WaitFor(
        [&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults())
                got.push_back(std::move(m));
            return !got.empty();
        },
        30));
    ProbeTaskResult *r = got[0]->msgbase->proberesult->proberesult[0]->taskresult[0];
    EXPECT_EQ(r->errorcode, 0u);
    ASSERT_NE(r->traceresult, nullptr);
    EXPECT_TRUE(r->traceresult->isreachable);
    ASSERT_EQ(r->traceresult->n_traceresitem, 1u);
    TraceResultItem *hop = r->traceresult->traceresitem[0];
    ASSERT_EQ(hop->n_rtt, 3u);
    for (size_t i = 0; i < hop->n_rtt; i++) {
        EXPECT_GT(hop->rtt[i], 0u) << "ping " << i << " got no answer";
        EXPECT_LT(hop->rtt[i], 1000000u) << "ping " << i;
    }
}

// A trace whose object is deleted while its thread waits on a silent destination: the thread keeps
// the record until it has finished, and nothing is reported.
TEST_F(ProbeRunInNs, TraceRouteOutlivingItsObject)
{
    auto conf =
        MakeConf(1, {{5, "gone", 0, {{QN_PROBE_PROTO_TRACE_RT, 0x0A090102, nullptr, 1, 1000, 1000, 0, false}}, 0}});
    conf->Configs[0].txtotalpkt = 2;
    conf->Configs[0].has_tracettl = 1;
    conf->Configs[0].tracettl = 1;
    ASSERT_EQ(RunWork(*conf), 0);
    ASSERT_EQ(RunWork(*MakeConf(3, {{5, "gone", 0, {}, 0}})), 0);
    EXPECT_EQ(Keys(), std::vector<std::string>{});
    // The one TTL waits between one and about three seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    QN_ProbeResultReport(0, 0, nullptr);
    EXPECT_TRUE(TakeResults().empty());
}

// The stop with runs on threads of their own still waiting (an HTTP server that never answers, a
// trace toward a silent destination of many hops): each is cut and its thread joined before the
// stop returns, far sooner than the run's own limits (10 minutes, 64 hops of 1 s), and nothing is
// reported.
TEST_F(ProbeRunInNs, StopCutsRunsWaitingOnTheirThreads)
{
    Listener silent; // accepts into its backlog and never answers
    struct Case {
        const char *Name;
        const char *Thread;
        TaskSpec Task;
        uint32_t Ttl;
    } cases[] = {
        {"HTTP run",
         "httpProbe",
         {QN_PROBE_PROTO_HTTP, kLoopback, nullptr, 1, 1000, 600000, 0, false, silent.Port()},
         0},
        {"trace route", "traceroute", {QN_PROBE_PROTO_TRACE_RT, 0x0A090102, nullptr, 1, 1000, 600000, 0, false}, 64},
    };
    for (const Case &c : cases) {
        if (!started_) {
            ASSERT_EQ(QN_StartProbeClientThread(), 0) << c.Name;
            started_ = true;
        }
        auto conf = MakeConf(1, {{9, "cut", 0, {c.Task}, 0}});
        if (c.Ttl != 0) {
            conf->Configs[0].txtotalpkt = 1;
            conf->Configs[0].has_tracettl = 1;
            conf->Configs[0].tracettl = c.Ttl;
        }
        ASSERT_EQ(RunWork(*conf), 0) << c.Name;
        ASSERT_TRUE(WaitFor([&] { return qnagenttest::ThreadsNamedNow(c.Thread) == 1; })) << c.Name;
        // Into its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        QN_StopProbeClientThread();
        started_ = false;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(ms, 30000) << c.Name << ": the stop took " << ms << " ms";
        EXPECT_EQ(qnagenttest::ThreadsNamed(c.Thread), 0u) << c.Name << ": joined when the stop returns";
        QN_ProbeResultReport(0, 0, nullptr);
        EXPECT_TRUE(TakeResults().empty()) << c.Name;
    }
}

// The probe-server stand-in on loopback, its printed lines collected as they come.
class ProbeServer {
public:
    explicit ProbeServer(uint16_t Port, std::vector<std::string> Opts = {}) : port_(Port)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<std::string> args = {QN_PYTHON3, QN_PROBE_SERVER_STANDIN, "127.0.0.1", std::to_string(Port)};
            args.insert(args.end(), Opts.begin(), Opts.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(QN_PYTHON3, argv.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
        reader_ = std::thread([this] {
            std::string line;
            char c;
            while (read(fd_, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                std::lock_guard<std::mutex> g(lock_);
                lines_.push_back(line);
                line.clear();
            }
        });
        ready_ = WaitFor([this] { return Has("ready"); });
    }
    ~ProbeServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ready() const { return ready_; }
    bool Has(const std::string &Prefix)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &l : lines_) {
            if (l.compare(0, Prefix.size(), Prefix) == 0)
                return true;
        }
        return false;
    }
    uint16_t Port() const { return port_; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ready_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// An emulation task towards the stand-in, with its pacing set on the configuration.
std::unique_ptr<ProbeConf> EmulationConf(const char *Key, uint32_t Protocol, uint16_t Port, uint32_t Frequency,
                                         const std::function<void(ProbeConfigItem &)> &Set)
{
    auto conf = MakeConf(1, {{20, Key, 0, {{Protocol, kLoopback, nullptr, 1, 1000, 1000, 0, false, Port}}, 0}});
    ProbeConfigItem &c = conf->Configs[0];
    probe_config_item__init(&c);
    Set(c);
    conf->Tasks[0][0].frequency = Frequency;
    return conf;
}

std::vector<SentMsg> EndedResult(const char *Key, int Seconds = 20)
{
    std::vector<SentMsg> got;
    WaitFor(
        [&] {
            QN_ProbeResultReport(0, 0, nullptr);
            for (auto &m : TakeResults()) {
                ProbeResultC2O *r = m->msgbase->proberesult;
                for (size_t i = 0; i < r->n_proberesult; i++) {
                    if (std::string(r->proberesult[i]->probetaskid) == Key &&
                        r->proberesult[i]->taskresult[0]->istaskend)
                        got.push_back(std::move(m));
                }
            }
            return !got.empty();
        },
        Seconds);
    return got;
}

ProbeTaskResult *FirstTask(const SentMsg &M, const char *Key)
{
    ProbeResultC2O *r = M->msgbase->proberesult;
    for (size_t i = 0; i < r->n_proberesult; i++) {
        if (std::string(r->proberesult[i]->probetaskid) == Key)
            return r->proberesult[i]->taskresult[0];
    }
    return nullptr;
}

// A signalling emulation of three packets, 100 ms apart.
void SignallingPacing(ProbeConfigItem &c)
{
    c.has_txpktinterval = c.has_txtotalpkt = 1;
    c.txpktinterval = 100000;
    c.txtotalpkt = 3;
}

// One job of each kind against the probe server: the create-job it receives, the traffic both
// ways, and the result the agent reports when the task ends.
TEST_F(ProbeRunInNs, EmulationsAgainstTheProbeServer)
{
    ProbeServer server(18600, {"--sip-flags", "0,1,1", "--flags", "1,1"});
    ASSERT_TRUE(server.Ready());
    auto udp = [](ProbeConfigItem &c) {
        c.has_txpktinterval = c.has_rxpktinterval = c.has_durationtime = 1;
        c.txpktinterval = 50000;
        c.rxpktinterval = 50000;
        c.durationtime = 1500;
    };
    struct Case {
        const char *Name;
        uint32_t Protocol;
        std::function<void(ProbeConfigItem &)> Set;
        const char *Job; // the stand-in's line for the job
        std::function<void(ProbeTaskResult *)> Check;
    };
    const Case cases[] = {
        {"UDP", QN_PROBE_PROTO_UDP, udp, "job proto=0 pktlen=84 pktnum=30 interval=0.050000",
         [](ProbeTaskResult *r) {
             ASSERT_NE(r->transresult, nullptr);
             EXPECT_LT(r->transresult->latency, 100u);
             EXPECT_LT(r->transresult->rxpktloss, 50u);
         }},
        {"TCP SIP", QN_PROBE_PROTO_TCP_SIP, SignallingPacing,
         "job proto=3 pktlen=0 pktnum=3 interval=0.000000 union=01020200",
         [](ProbeTaskResult *r) {
             ASSERT_NE(r->sipresult, nullptr);
             EXPECT_TRUE(r->sipresult->iscomplete);
             EXPECT_TRUE(r->sipresult->isnat) << "the server's flag";
             EXPECT_FALSE(r->sipresult->ispktloss);
         }},
        {"UDP SIP", QN_PROBE_PROTO_UDP_SIP, SignallingPacing, "job proto=4 pktlen=0 pktnum=3",
         [](ProbeTaskResult *r) { ASSERT_NE(r->sipresult, nullptr); }},
        {"H.323", QN_PROBE_PROTO_H323_TCP, SignallingPacing,
         "job proto=31 pktlen=0 pktnum=3 interval=0.000000 union=00a0",
         [](ProbeTaskResult *r) {
             ASSERT_NE(r->h323result, nullptr);
             EXPECT_TRUE(r->h323result->ispktloss) << "the server's flag";
             EXPECT_FALSE(r->h323result->isnat) << "the server saw the socket's own address and port";
         }},
        {"WebRTC", QN_PROBE_PROTO_WEBRTC_TCP, SignallingPacing,
         "job proto=25 pktlen=0 pktnum=3 interval=0.000000 union=0cab",
         [](ProbeTaskResult *r) { ASSERT_NE(r->webrtcresult, nullptr); }},
        {"RTSP", QN_PROBE_PROTO_RTSP_TCP, SignallingPacing, "job proto=27",
         [](ProbeTaskResult *r) { ASSERT_NE(r->rtspresult, nullptr); }},
        {"GB28181", QN_PROBE_PROTO_GB28181_TCP, SignallingPacing, "job proto=29",
         [](ProbeTaskResult *r) { ASSERT_NE(r->gb28181result, nullptr); }},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(RunWork(*EmulationConf("emu", c.Protocol, server.Port(), 1, c.Set)), 0) << c.Name;
        EXPECT_TRUE(WaitFor([&] { return server.Has(c.Job); }, 5)) << c.Name;
        auto got = EndedResult("emu");
        ASSERT_FALSE(got.empty()) << c.Name;
        ProbeTaskResult *r = FirstTask(got[0], "emu");
        EXPECT_EQ(r->errorcode, 0u) << c.Name;
        c.Check(r);
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name;
    }
}

// The results on a TCP data socket come as the byte stream brings them: several in one read, or
// one over two reads. Each is counted and merged once, so the task ends with its last result, with
// no loss and the flags the server sent (read by read, it waited 10 s and was reported lossy).
TEST_F(ProbeRunInNs, StreamResultsAreFramedByTheirLength)
{
    ProbeServer coalesce(18605, {"--stream-results", "coalesce"});
    ProbeServer split(18606, {"--stream-results", "split"});
    ASSERT_TRUE(coalesce.Ready());
    ASSERT_TRUE(split.Ready());
    struct Case {
        const char *Name;
        uint32_t Protocol;
        uint16_t Port;
    };
    const Case cases[] = {
        {"SIP results in one write", QN_PROBE_PROTO_TCP_SIP, coalesce.Port()},
        {"WebRTC results in one write", QN_PROBE_PROTO_WEBRTC_TCP, coalesce.Port()},
        {"SIP results split over two writes", QN_PROBE_PROTO_TCP_SIP, split.Port()},
        {"H.323 results split over two writes", QN_PROBE_PROTO_H323_TCP, split.Port()},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(RunWork(*EmulationConf("st", c.Protocol, c.Port, 1, SignallingPacing)), 0) << c.Name;
        auto got = EndedResult("st", 8);
        ASSERT_FALSE(got.empty()) << c.Name << ": ended by its last result";
        ProbeTaskResult *r = FirstTask(got[0], "st");
        EXPECT_EQ(r->errorcode, 0u) << c.Name;
        bool loss = true, complete = false;
        if (r->sipresult != nullptr) {
            loss = r->sipresult->ispktloss;
            complete = r->sipresult->iscomplete;
        } else if (r->webrtcresult != nullptr) {
            loss = r->webrtcresult->ispktloss;
            complete = r->webrtcresult->iscomplete;
        } else if (r->h323result != nullptr) {
            loss = r->h323result->ispktloss;
            complete = r->h323result->iscomplete;
        }
        EXPECT_FALSE(loss) << c.Name;
        EXPECT_TRUE(complete) << c.Name;
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name;
    }
}

// Pacing that leaves a packet stream no interval, or a one-time stream no packet, is refused at
// the set-up with 22 and the task ends at once; the server is never asked for the job (so paced,
// a one-time task sent every millisecond, or the server streamed, until the object was deleted).
TEST_F(ProbeRunInNs, StreamWithoutIntervalOrPacketsIsRefused)
{
    ProbeServer server(18604);
    ASSERT_TRUE(server.Ready());
    auto av = [](uint32_t TxBw, uint32_t RxBw) {
        return [=](ProbeConfigItem &c) {
            c.has_txbandwidth = c.has_rxbandwidth = c.has_txpktlength = c.has_rxpktlength = c.has_durationtime = 1;
            c.txbandwidth = TxBw;
            c.rxbandwidth = RxBw;
            c.txpktlength = c.rxpktlength = 200;
            c.durationtime = 1000;
        };
    };
    auto udp = [](uint32_t RxUs, uint32_t Duration) {
        return [=](ProbeConfigItem &c) {
            c.has_txpktinterval = c.has_rxpktinterval = c.has_durationtime = 1;
            c.txpktinterval = 20000;
            c.rxpktinterval = RxUs;
            c.durationtime = Duration;
        };
    };
    struct Case {
        const char *Name;
        uint32_t Protocol, Frequency;
        std::function<void(ProbeConfigItem &)> Set;
    };
    const Case cases[] = {
        {"one-time audio, bandwidth below eight times the length", QN_PROBE_PROTO_AUDIO, 1, av(100, 64000)},
        {"periodic video, no receive interval", QN_PROBE_PROTO_VIDEO_RTP, 0, av(64000, 0)},
        {"one-time UDP of no duration", QN_PROBE_PROTO_UDP, 1, udp(20000, 0)},
        {"one-time UDP shorter than the server's interval", QN_PROBE_PROTO_UDP, 1, udp(2000000, 1000)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(RunWork(*EmulationConf("z", c.Protocol, server.Port(), c.Frequency, c.Set)), 0) << c.Name;
        auto got = EndedResult("z", 5);
        ASSERT_FALSE(got.empty()) << c.Name;
        EXPECT_EQ(FirstTask(got[0], "z")->errorcode, static_cast<uint32_t>(EINVAL)) << c.Name;
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << c.Name;
    }
    EXPECT_FALSE(server.Has("job")) << "no job was asked for";
}

// The server closes a TCP data socket: the task's reception ends (it stops sending and ends), and
// the socket is no longer watched.
TEST_F(ProbeRunInNs, ClosedTcpDataSocketEndsReception)
{
    ProbeServer server(18601, {"--close-proto", "27"});
    ASSERT_TRUE(server.Ready());
    ASSERT_EQ(RunWork(*EmulationConf("rtsp", QN_PROBE_PROTO_RTSP_TCP, server.Port(), 1,
                                     [](ProbeConfigItem &c) {
                                         c.has_txpktinterval = c.has_txtotalpkt = 1;
                                         c.txpktinterval = 100000;
                                         c.txtotalpkt = 1000;
                                     })),
              0);
    EXPECT_TRUE(WaitFor([&] { return server.Has("closed proto=27"); }, 5));
    auto got = EndedResult("rtsp");
    ASSERT_FALSE(got.empty()) << "ended long before its 1000 packets";
    ProbeTaskResult *r = FirstTask(got[0], "rtsp");
    ASSERT_NE(r->rtspresult, nullptr);
}

// One report, run on a thread of the given name, and the results it sent.
std::vector<SentMsg> ReportOnThread(const char *Name)
{
    std::thread t([Name] {
        pthread_setname_np(pthread_self(), Name);
        QN_ProbeResultReport(0, 0, nullptr);
    });
    t.join();
    return TakeResults();
}

// A signalling emulation whose server reads its three packets and never answers: once its sending
// has ended it waits 10 s for the results, timed on the monotonic clock. Reports whose wall clock
// stands an hour ahead do not end it at once as lossy, and reports whose wall clock keeps going
// back do not keep it waiting: it ends lossy after its wait.
TEST_F(ProbeRunInNs, EmulationWaitAfterItsLastPacketIgnoresTheWallClock)
{
    ProbeServer server(18607, {"--mute-proto", "3"});
    ASSERT_TRUE(server.Ready());
    ASSERT_EQ(RunWork(*EmulationConf("mute", QN_PROBE_PROTO_TCP_SIP, server.Port(), 1, SignallingPacing)), 0);
    auto endedResults = [](std::vector<SentMsg> Sent, bool *Loss) {
        size_t ended = 0;
        for (auto &m : Sent) {
            ProbeTaskResult *r = FirstTask(m, "mute");
            if (r != nullptr && r->istaskend) {
                ended++;
                *Loss = r->sipresult != nullptr && r->sipresult->ispktloss;
            }
        }
        return ended;
    };
    {
        qnagenttest::WallClockAhead ahead("qn_wallahead", 3600);
        ASSERT_TRUE(WaitFor([&] { return server.Has("muted proto=3 n=3"); }, 5));
        // The tick after the third packet ends the sending; reports go on well past it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        bool loss = false;
        size_t ended = 0;
        while (std::chrono::steady_clock::now() < until) {
            ended += endedResults(ReportOnThread("qn_wallahead"), &loss);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(ended, 0u) << "ended by a wall clock an hour ahead";
        EXPECT_EQ(Keys(), std::vector<std::string>{"mute"});
    }
    qnagenttest::WallClockBackwards back("qn_wallback");
    bool loss = false;
    ASSERT_TRUE(WaitFor([&] { return endedResults(ReportOnThread("qn_wallback"), &loss) > 0; }, 20))
        << "still waiting while the wall clock goes back";
    EXPECT_TRUE(loss) << "no result came";
    EXPECT_EQ(Keys(), std::vector<std::string>{});
}

// Deleting a running packet stream tells the server to cancel its job; a server that closes the
// control connection after the request, before its acknowledgement, fails the task with 61.
TEST_F(ProbeRunInNs, CancelOnDeleteAndRefusedJob)
{
    ProbeServer server(18602);
    ASSERT_TRUE(server.Ready());
    ASSERT_EQ(RunWork(*EmulationConf("forever", QN_PROBE_PROTO_UDP, server.Port(), 0,
                                     [](ProbeConfigItem &c) {
                                         c.has_txpktinterval = c.has_rxpktinterval = 1;
                                         c.txpktinterval = 100000;
                                         c.rxpktinterval = 100000;
                                     })),
              0);
    ASSERT_TRUE(WaitFor([&] { return server.Has("job proto=0 pktlen=84 pktnum=0"); }, 5));
    EXPECT_FALSE(server.Has("cancel"));
    ASSERT_EQ(RunWork(*MakeConf(3, {{20, "forever", 0, {}, 0}})), 0);
    EXPECT_TRUE(WaitFor([&] { return server.Has("cancel proto=0"); }, 5));

    // A control port that reads the request and closes the connection.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::thread closer([l] {
        int c = accept(l, nullptr, nullptr);
        if (c >= 0) {
            char req[84];
            size_t got = 0;
            ssize_t n;
            while (got < sizeof(req) && (n = recv(c, req + got, sizeof(req) - got, 0)) > 0)
                got += static_cast<size_t>(n);
            close(c);
        }
    });
    ASSERT_EQ(RunWork(*EmulationConf("refused", QN_PROBE_PROTO_H323_TCP, ntohs(a.sin_port), 1,
                                     [](ProbeConfigItem &c) {
                                         c.has_txpktinterval = c.has_txtotalpkt = 1;
                                         c.txpktinterval = 100000;
                                         c.txtotalpkt = 2;
                                     })),
              0);
    closer.join();
    close(l);
    auto got = EndedResult("refused");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(FirstTask(got[0], "refused")->errorcode, static_cast<uint32_t>(ENODATA));
}

// A control port that reads one create-job request and closes the connection before answering.
class ClosingControlPort {
public:
    ClosingControlPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char req[84];
            size_t got = 0;
            ssize_t n;
            while (got < sizeof(req) && (n = recv(c, req + got, sizeof(req) - got, 0)) > 0)
                got += static_cast<size_t>(n);
            close(c);
        });
    }
    ~ClosingControlPort()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A packet stream whose job the server refuses: the failure (61, the connection closed before the
// acknowledgement) is reported like a signalling task's, and the one-time object is released.
TEST_F(ProbeRunInNs, RefusedPacketStreamJobIsReportedAndReleased)
{
    // Audio and video tasks take the same road (their report rules differ only once traffic flows).
    {
        const uint32_t proto = QN_PROBE_PROTO_UDP;
        ClosingControlPort port;
        ASSERT_NE(port.Port(), 0);
        ASSERT_EQ(RunWork(*EmulationConf("stream", proto, port.Port(), 1,
                                         [](ProbeConfigItem &c) {
                                             c.has_txpktinterval = c.has_rxpktinterval = c.has_durationtime = 1;
                                             c.txpktinterval = 50000;
                                             c.rxpktinterval = 50000;
                                             c.durationtime = 1000;
                                         })),
                  0);
        auto got = EndedResult("stream", 5);
        ASSERT_FALSE(got.empty()) << "no report of the failed set-up";
        ProbeTaskResult *r = FirstTask(got[0], "stream");
        EXPECT_EQ(r->errorcode, static_cast<uint32_t>(ENODATA));
        EXPECT_EQ(r->transresult, nullptr);
        EXPECT_EQ(Keys(), std::vector<std::string>{}) << "the object is released";
    }
}

// A run still waiting for its answer when the client stops: its result goes nowhere, and the
// stopped client's list is not touched.
TEST_F(ProbeRunInNs, HttpRunOutlivingTheClient)
{
    MiniHttp slow;
    slow.Set("/", {200, ""});
    slow.SetDelayMs(400);
    TaskSpec t = {QN_PROBE_PROTO_HTTP, kLoopback, nullptr, 1, 1000, 3000, 0, false, slow.Port()};
    ASSERT_EQ(RunWork(*MakeConf(1, {{9, "late", 0, {t}, 0}})), 0);
    QN_StopProbeClientThread();
    started_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    QN_ProbeResultReport(0, 0, nullptr);
    EXPECT_TRUE(TakeResults().empty());
}

// The local port of an emulation's sockets from the task's source ranges.
TEST_F(ProbeRunInNs, SourcePortRanges)
{
    auto udp = [] { return socket(AF_INET, SOCK_DGRAM, 0); };
    auto take = [](int Fd, uint16_t Port) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(Port);
        return bind(Fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    };
    auto port = [](int Fd) {
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    };
    std::vector<int> holders;
    for (uint16_t p : {40000, 40001, 40010, 40011, 40012}) {
        holders.push_back(udp());
        ASSERT_TRUE(take(holders.back(), p));
    }
    struct R {
        uint32_t Begin;
        int Len; // -1: none
    };
    struct Case {
        const char *Name;
        std::vector<R> Ranges;
        QN_ERR_T Result;
        int Port; // -1: any port of the system's choice, -2: left unbound
    };
    const Case cases[] = {
        {"the first free port of a range", {{40000, 3}}, 0, 40002},
        {"a range all taken, then the next one", {{40010, 3}, {40020, -1}}, 0, 40020},
        {"all taken and no further range: any port", {{40010, 3}}, 0, -1},
        {"a range whose end wraps below its begin covers nothing", {{65530, 10}}, 0, -1},
        {"a range to the last port", {{65534, 2}}, 0, 65534},
        {"a first begin over 65534 leaves the socket unbound", {{65535, -1}, {40030, -1}}, 0, -2},
        {"after a taken range, a begin over 65534 gives that range's error",
         {{40010, 1}, {70000, -1}},
         -EADDRINUSE,
         -2},
    };
    for (const Case &c : cases) {
        std::vector<Range> ranges(c.Ranges.size());
        std::vector<Range *> ptrs;
        for (size_t i = 0; i < c.Ranges.size(); i++) {
            range__init(&ranges[i]);
            ranges[i].begin = c.Ranges[i].Begin;
            if (c.Ranges[i].Len >= 0) {
                ranges[i].has_len = 1;
                ranges[i].len = static_cast<uint32_t>(c.Ranges[i].Len);
            }
            ptrs.push_back(&ranges[i]);
        }
        FiveTuple m;
        five_tuple__init(&m);
        m.n_srcports = ptrs.size();
        m.srcports = ptrs.data();
        int fd = udp();
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        EXPECT_EQ(_QN_ProbeClientBindPort(&local, fd, &m), c.Result) << c.Name;
        if (c.Port == -1)
            EXPECT_NE(port(fd), 0) << c.Name;
        else if (c.Port == -2)
            EXPECT_EQ(port(fd), 0) << c.Name;
        else
            EXPECT_EQ(port(fd), c.Port) << c.Name;
        close(fd);
    }
    for (int h : holders)
        close(h);
    // A source the host does not have fails every port alike: the first bind ends the search with
    // its code (before, each port of the ranges and then any port were tried).
    Range wide;
    range__init(&wide);
    wide.begin = 41000;
    wide.has_len = 1;
    wide.len = 1000;
    Range *widePtr = &wide;
    FiveTuple m;
    five_tuple__init(&m);
    m.n_srcports = 1;
    m.srcports = &widePtr;
    int fd = udp();
    struct sockaddr_in gone = {};
    gone.sin_family = AF_INET;
    gone.sin_addr.s_addr = htonl(0xC0000201);
    qnagenttest::BindCount binds;
    EXPECT_EQ(_QN_ProbeClientBindPort(&gone, fd, &m), -EADDRNOTAVAIL);
    EXPECT_EQ(binds.Calls(), 1u);
    close(fd);
}

} // namespace
