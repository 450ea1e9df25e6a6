// Throughput of the controller message codec on a large configuration push: 100 policies,
// 50 tunnel connections with their crypto settings, 20 access units of 200 prefixes and 10
// LANs in one Configure_O2C. Reports messages per second, wire bytes per second and the
// arena bytes that building or decoding one message takes.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/pb_unpacked.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/core/msg_trace_line.h"
#include "librtc/rtc_client.h"
#include "tests/cpe-agent/sample_messages.h"

namespace {

constexpr unsigned kPolicies = 100, kTunnels = 50, kAccessUnits = 20, kPrefixesPerUnit = 200, kLans = 10;

BaseConfigureO2C *Task(QN_MSG *msg, uint32_t category)
{
    auto *t = QnArenaNew(msg, base_configure__o2_c__init);
    if (t != nullptr) {
        t->category = category;
        t->method = 1;
    }
    return t;
}

BaseConfigureO2C *PolicyTask(QN_MSG *msg, uint32_t i)
{
    BaseConfigureO2C *task = Task(msg, 13);
    auto *p = QnArenaNew(msg, policy_item__init);
    auto *fwd = QnArenaNew(msg, base_forward__init);
    auto *match = QnArenaNew(msg, policy_match__init);
    auto *tuple = QnArenaNew(msg, five_tuple__init);
    auto *action = QnArenaNew(msg, policy_action__init);
    auto **dst = QnArenaArray<IpType *>(msg, 2);
    auto **ports = QnArenaArray<Range *>(msg, 1);
    auto **conns = QnArenaArray<Connectivity *>(msg, 2);
    auto *proto = QnArenaArray<uint32_t>(msg, 2);
    if (!task || !p || !fwd || !match || !tuple || !action || !dst || !ports || !conns || !proto)
        return nullptr;
    fwd->id = 10000 + i;
    fwd->preid = 9999 + i;
    fwd->zone = 1;
    fwd->has_vpnid = 1;
    fwd->vpnid = 1;
    dst[0] = QnNewIpCidr(msg, 0x0A000000 + (i << 8), 24);
    dst[1] = QnNewIpCidr(msg, 0xAC100000 + (i << 8), 24);
    ports[0] = QnArenaNew(msg, range__init);
    if (!dst[0] || !dst[1] || !ports[0])
        return nullptr;
    ports[0]->begin = 8000 + i;
    ports[0]->has_len = 1;
    ports[0]->len = 10;
    proto[0] = 6;
    proto[1] = 17;
    tuple->n_ipproto = 2;
    tuple->ipproto = proto;
    tuple->n_dstips = 2;
    tuple->dstips = dst;
    tuple->n_dstports = 1;
    tuple->dstports = ports;
    match->fivetuple = tuple;
    match->has_dstcustomerid = 1;
    match->dstcustomerid = 77;
    for (unsigned k = 0; k < 2; k++) {
        conns[k] = QnArenaNew(msg, connectivity__init);
        if (!conns[k])
            return nullptr;
        conns[k]->label = i * 2 + k;
        conns[k]->vni = 1;
    }
    action->n_conns = 2;
    action->conns = conns;
    action->has_strategy = 1;
    action->strategy = 1;
    p->forwardparams = fwd;
    p->match = match;
    p->action = action;
    p->ratelimitid = i;
    task->policy = p;
    return task;
}

BaseConfigureO2C *TunnelTask(QN_MSG *msg, uint32_t i)
{
    BaseConfigureO2C *task = Task(msg, 6);
    auto **items = QnArenaArray<TunnelRttItem *>(msg, 1);
    auto *t = QnArenaNew(msg, tunnel_rtt_item__init);
    auto *crypto = QnArenaNew(msg, crypto_conf__init);
    auto *kenc = QnArenaNew(msg, kmkey_encryption__init);
    auto *path = QnArenaArray<uint32_t>(msg, 4);
    if (!task || !items || !t || !crypto || !kenc || !path)
        return nullptr;
    t->netid = 1;
    t->vni = 1;
    t->label = 1000 + i;
    t->has_localip = 1;
    t->localip = 0xC0A80001;
    t->has_remoteip = 1;
    t->remoteip = 0xCB000000 + i;
    for (unsigned k = 0; k < 4; k++)
        path[k] = i * 4 + k;
    t->n_path = 4;
    t->path = path;
    crypto->cryptosuite = 2;
    crypto->cipherkey = QnArenaStrDup(msg, "00112233445566778899aabbccddeeff");
    crypto->hmackey = QnArenaStrDup(msg, "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
    kenc->encryptmethod = 1;
    kenc->digestmethod = 1;
    kenc->encryptkid = (uint64_t(i) << 8) | 1;
    crypto->keyencryptinfo = kenc;
    t->cryptoconf = crypto;
    items[0] = t;
    task->n_tunnelrtt = 1;
    task->tunnelrtt = items;
    return task;
}

BaseConfigureO2C *AccessUnitTask(QN_MSG *msg, uint32_t i)
{
    BaseConfigureO2C *task = Task(msg, 15);
    auto **units = QnArenaArray<AccessUnitItem *>(msg, 1);
    auto *u = QnArenaNew(msg, access_unit_item__init);
    auto **ips = QnArenaArray<IpType *>(msg, kPrefixesPerUnit);
    if (!task || !units || !u || !ips)
        return nullptr;
    char name[32];
    std::snprintf(name, sizeof name, "unit-%u", i);
    u->id = i;
    u->name = QnArenaStrDup(msg, name);
    for (uint32_t k = 0; k < kPrefixesPerUnit; k++) {
        ips[k] = QnNewIpCidr(msg, 0x64000000 + (i << 16) + (k << 4), 28);
        if (!ips[k])
            return nullptr;
    }
    u->n_iplist = kPrefixesPerUnit;
    u->iplist = ips;
    u->has_version = 1;
    u->version = 1;
    units[0] = u;
    task->n_accessname = 1;
    task->accessname = units;
    return task;
}

BaseConfigureO2C *LanTask(QN_MSG *msg, uint32_t i)
{
    BaseConfigureO2C *task = Task(msg, 2);
    auto *lan = QnArenaNew(msg, lan_item__init);
    auto **nets = QnArenaArray<IpType *>(msg, 1);
    if (!task || !lan || !nets)
        return nullptr;
    char ifname[16];
    std::snprintf(ifname, sizeof ifname, "eth%u", i);
    lan->id = i;
    lan->ifname = QnArenaStrDup(msg, ifname);
    nets[0] = QnNewIpCidr(msg, 0xC0A80000 + (i << 8), 24);
    lan->n_netlist = 1;
    lan->netlist = nets;
    task->lan = lan;
    return task;
}

PayloadType *BuildLargeConfigure(QN_MSG *msg)
{
    auto *env = QnArenaNew(msg, payload_type__init);
    auto *base = QnArenaNew(msg, base_type__init);
    auto *conf = QnArenaNew(msg, configure__o2_c__init);
    const size_t n = kPolicies + kTunnels + kAccessUnits + kLans;
    auto **tasks = QnArenaArray<BaseConfigureO2C *>(msg, n);
    if (!env || !base || !conf || !tasks)
        return nullptr;
    size_t k = 0;
    for (uint32_t i = 0; i < kLans; i++)
        tasks[k++] = LanTask(msg, i);
    for (uint32_t i = 0; i < kAccessUnits; i++)
        tasks[k++] = AccessUnitTask(msg, i);
    for (uint32_t i = 0; i < kTunnels; i++)
        tasks[k++] = TunnelTask(msg, i);
    for (uint32_t i = 0; i < kPolicies; i++)
        tasks[k++] = PolicyTask(msg, i);
    for (size_t i = 0; i < n; i++) {
        if (tasks[i] == nullptr)
            return nullptr;
    }
    conf->n_tasks = n;
    conf->tasks = tasks;
    base->configure = conf;
    env->msgbase = base;
    env->has_transactionid = 1;
    env->transactionid = 1;
    msg->Payload = env;
    return env;
}

// The packed large configuration, made once.
const std::vector<uint8_t> &Wire()
{
    static const std::vector<uint8_t> wire = [] {
        auto msg = std::make_unique<QN_MSG>();
        PayloadType *env = BuildLargeConfigure(msg.get());
        std::vector<uint8_t> out(env ? payload_type__get_packed_size(env) : 0);
        if (env)
            payload_type__pack(env, out.data());
        return out;
    }();
    return wire;
}

void BM_BuildLargeConfigureInArena(benchmark::State &state)
{
    auto msg = std::make_unique<QN_MSG>();
    for (auto _ : state) {
        msg->Pos = 0;
        benchmark::DoNotOptimize(BuildLargeConfigure(msg.get()));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["arena_bytes"] = msg->Pos;
}
BENCHMARK(BM_BuildLargeConfigureInArena);

void BM_PackLargeConfigure(benchmark::State &state)
{
    auto msg = std::make_unique<QN_MSG>();
    PayloadType *env = BuildLargeConfigure(msg.get());
    if (env == nullptr) {
        state.SkipWithError("the configuration does not fit the arena");
        return;
    }
    std::vector<uint8_t> out(payload_type__get_packed_size(env));
    for (auto _ : state) {
        size_t n = payload_type__get_packed_size(env);
        benchmark::DoNotOptimize(payload_type__pack(env, out.data()));
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
    state.counters["wire_bytes"] = double(out.size());
}
BENCHMARK(BM_PackLargeConfigure);

void BM_UnpackLargeConfigureHeap(benchmark::State &state)
{
    const std::vector<uint8_t> &wire = Wire();
    for (auto _ : state) {
        QnPayloadTypePtr env = QnUnpackPayloadType(wire.data(), wire.size());
        if (!env) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(env.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_UnpackLargeConfigureHeap);

void BM_UnpackLargeConfigureArena(benchmark::State &state)
{
    const std::vector<uint8_t> &wire = Wire();
    auto msg = std::make_unique<QN_MSG>();
    ProtobufCAllocator arena = QN_MsgArenaAllocator(msg.get());
    for (auto _ : state) {
        msg->Pos = 0;
        PayloadType *env = payload_type__unpack(&arena, wire.size(), wire.data());
        if (env == nullptr) {
            state.SkipWithError("decode failed or the arena is too small");
            return;
        }
        benchmark::DoNotOptimize(env);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
    state.counters["arena_bytes"] = msg->Pos;
}
BENCHMARK(BM_UnpackLargeConfigureArena);

// One trace line of the whole configuration (text form, masking, one log line into a file),
// beside packing the same envelope: counters "ns_per_line", "trace_over_pack" and the line's
// length ("line_bytes").
void BM_TraceLargeConfigure(benchmark::State &state)
{
    auto msg = std::make_unique<QN_MSG>();
    PayloadType *env = BuildLargeConfigure(msg.get());
    char dir[] = "/tmp/qn_trace_bench.XXXXXX";
    if (env == nullptr || mkdtemp(dir) == nullptr || QN_AgentMemModuleRegister() != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::string log = std::string(dir) + "/agent.log";
    QN_AgentFileLogCtor(log.c_str(), "");
    std::vector<uint8_t> out(payload_type__get_packed_size(env));
    constexpr int kPackRuns = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPackRuns; i++)
        benchmark::DoNotOptimize(payload_type__pack(env, out.data()));
    double packNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kPackRuns;
    auto t1 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QN_PrintMsg(&env->base, 1, QN_MSG_RECV);
        // Keep the file small: the cost measured is the line's, not the disk's.
        if (truncate(log.c_str(), 0) != 0)
            break;
    }
    double traceNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() / state.iterations();
    QN_AgentLogDtor();
    unlink(log.c_str());
    rmdir(dir);
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_line"] = traceNs;
    state.counters["trace_over_pack"] = packNs > 0 ? traceNs / packNs : 0;
    std::string line;
    state.counters["line_bytes"] = QN_FormatMaskedMsgLine(&env->base, &line) ? static_cast<double>(line.size()) : 0;
}
BENCHMARK(BM_TraceLargeConfigure)->Unit(benchmark::kMillisecond);

} // namespace

// A run that ends with SkipWithError makes the program end non-zero.
int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv);
}
