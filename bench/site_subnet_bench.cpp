// A peer site's all reply of 10,000 prefixes applied through the "PeerSubnet" worker (queued as
// the message layer queues it; version check over IMC, the staging set filled and the LPM policy
// set updated in batches below 4096 bytes on dispatch module 6, the move and the version), beside
// one "ipset restore" of the same prefixes into a kernel hash:net set, and beside one dispatch
// request per prefix into a datapath set; in one run, interleaved, three rounds each; prints each
// time and the ratios. The datapath's set engine and its dispatch and IMC servers run in this
// process. Needs root: everything lives in a network namespace the benchmark makes for itself
// (unshare), which disappears with the process. A set-up or a load that fails is reported and
// ends the program non-zero.
#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentLanIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"
#include "ipset/src/qn_ipset.h"
#include "librtc/agent_log.h"
#include "librtc/linuxRtcIpset.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr uint32_t kPrefixes = 10000;
const char *const kLan = "vpn1_cpe_5_6_lan1_dyn";

double Now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Quiet(const std::vector<std::string> &Argv)
{
    QN_RUN_CMD_OPTS o = {};
    o.Quiet = TRUE;
    o.TimeoutMs = 300000;
    return QN_RunCmdVec(Argv, &o, nullptr);
}

void NoLog(const char *, uint8_t, const char *, ...) {}
void NoLogValist(const char *, uint8_t, const char *, va_list) {}

// Prefix i as a /24 of 10.0.0.0/8 (round r shifts them so every round replaces the content).
uint32_t Prefix(uint32_t I, int Round)
{
    return 0x0A000000U + ((I + static_cast<uint32_t>(Round) * 20000U) << 8);
}

std::string Text(uint32_t Ip)
{
    char t[32];
    snprintf(t, sizeof(t), "%u.%u.%u.%u/24", Ip >> 24, (Ip >> 16) & 0xFF, (Ip >> 8) & 0xFF, Ip & 0xFF);
    return t;
}

// The route table as the controller sends it, decoded.
struct Table {
    RouteTable Rt;
    std::vector<RouteItem> Items;
    std::vector<Cidr> Addrs;
    std::vector<RouteItem *> Ptrs;
    Table(int Round, uint64_t Version) : Items(kPrefixes), Addrs(kPrefixes)
    {
        route_table__init(&Rt);
        Rt.customerid = 5;
        Rt.clientid = 6;
        Rt.has_vpnid = 1;
        Rt.vpnid = 1;
        Rt.has_portid = 1;
        Rt.portid = 1;
        Rt.has_ipsetversion = 1;
        Rt.ipsetversion = Version;
        for (uint32_t i = 0; i < kPrefixes; i++) {
            route_item__init(&Items[i]);
            cidr__init(&Addrs[i]);
            Addrs[i].ip = Prefix(i, Round);
            Addrs[i].mask = 24;
            Items[i].method = 2;
            Items[i].addrs = &Addrs[i];
            Ptrs.push_back(&Items[i]);
        }
        Rt.table = Ptrs.data();
        Rt.n_table = Ptrs.size();
    }
};

// Queued as frame type 37; done when the LAN set carries the table's version.
double ThroughWorker(int Round)
{
    const uint64_t version = static_cast<uint64_t>(Round) + 10;
    Table t(Round, version);
    double t0 = Now();
    if (QN_InsertPeerSubnetQueue_RT(&t.Rt, QN_MSG_ORCH_DYNROUTE_ALL) != 0)
        return -1;
    for (;;) {
        uint64_t v = 0;
        if (QN_AgentGetIpsetVersionByName(kLan, &v) == 0 && v == version)
            break;
        if (Now() - t0 > 300)
            return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double elapsed = Now() - t0;
    uint32_t n = 0;
    return QN_AgentGetIpsetNumberByName(kLan, &n) == 0 && n == kPrefixes ? elapsed : -1;
}

double PlainRestore(int Round, const std::string &File)
{
    Quiet({"ipset", "flush", "qn_bench_peer"});
    double t0 = Now();
    std::string text;
    for (uint32_t i = 0; i < kPrefixes; i++)
        text += "add qn_bench_peer " + Text(Prefix(i, Round)) + "\n";
    FILE *f = fopen(File.c_str(), "w");
    if (f == nullptr)
        return -1;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    int rc = ok ? Quiet({"ipset", "restore", "-exist", "-f", File}) : -1;
    double t = Now() - t0;
    return rc == 0 ? t : -1;
}

double PerPrefix(int Round)
{
    const std::string set = "bench_per_prefix_" + std::to_string(Round);
    if (QN_RTCIpsetHashNetCreate(set.c_str(), 8192) != 0)
        return -1;
    double t0 = Now();
    for (uint32_t i = 0; i < kPrefixes; i++)
        if (QN_RTCIpsetAddEntry(set.c_str(), Text(Prefix(i, Round)).c_str()) != 0)
            return -1;
    double t = Now() - t0;
    QN_RTCIpsetDestroy(set.c_str());
    return t;
}

bool Start(void)
{
    if (Quiet({"ip", "link", "set", "lo", "up"}) != 0)
        return false;
    QN_AgentCustomLogCtor(NoLog, NoLogValist, nullptr);
    QN_AgentLogSetLevel(QN_LOG_LEVEL_ERROR);
    if (QN_LibrtcMemModuleEnsure() != 0 || QN_AgentMemModuleRegister() < 0 || QN_FlexMsgInit() != 0 ||
        QN_TimerModuleInit(nullptr) != 0 || QN_WorkQueueInit() != 0 || QN_IPSetInit() != 0)
        return false;
    QN_DispatchSetServerPort(41001, 41002);
    QN_ImcSetServerPort(41003, 41004);
    QN_DispatchServerSetOwner(getuid());
    if (QN_DispatchServerInit(0, 0) != 0 || QN_DispatchClientInitNoNotify() != 0 || QN_ImcConfServerInit() != 0 ||
        QN_ImcConfClientInit() != 0)
        return false;
    // The peer site with its zone-5 policy and port 1, as a valid site-to-site policy leaves it;
    // its super set and the VPN's longest-prefix policy set as the policy configuration makes them.
    if (QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64) != 0 || QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 65536) != 0)
        return false;
    if (QN_RecoverPeerSiteEntry(1, 5, 6, 77) != 0 || QN_RecoverPeerSiteIntfEntry(1, 5, 6, 1, nullptr) != 0)
        return false;
    return QN_SiteSubnetInit() == 0;
}

} // namespace

int main(void)
{
    const char *kName = "site subnet benchmark";
    if (geteuid() != 0) {
        printf("%s: needs root and a network namespace of its own; skipped\n", kName);
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        printf("%s: failed: cannot make a network namespace (%s)\n", kName, strerror(errno));
        return 1;
    }
    if (Quiet({"ipset", "create", "qn_bench_peer", "hash:net", "hashsize", "16384", "maxelem", "262144"}) != 0) {
        printf("%s: failed: cannot create the kernel set\n", kName);
        return 1;
    }
    if (!Start()) {
        printf("%s: failed: the set engine, its channels or the peer site do not start\n", kName);
        return 1;
    }
    char dir[] = "/tmp/qn_site_subnet_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        printf("%s: failed: cannot make a private folder under /tmp\n", kName);
        return 1;
    }
    const std::string file = std::string(dir) + "/restore";
    std::vector<double> worker, restore, single;
    for (int round = 0; round < 3; round++) {
        worker.push_back(ThroughWorker(round));
        restore.push_back(PlainRestore(round, file));
        single.push_back(PerPrefix(round));
    }
    unlink(file.c_str());
    rmdir(dir);
    QN_SiteSubnetRelease();
    for (auto *v : {&worker, &restore, &single})
        if (*std::min_element(v->begin(), v->end()) < 0) {
            printf("%s: failed: a load did not succeed\n", kName);
            return 1;
        }
    for (auto *v : {&worker, &restore, &single})
        std::sort(v->begin(), v->end());
    auto runs = [](const std::vector<double> &V) {
        std::string s;
        for (double t : V)
            s += " " + std::to_string(t).substr(0, 5);
        return s;
    };
    printf("Peer-site all reply of %u prefixes, 3 interleaved runs each (median):\n", kPrefixes);
    printf("  through the PeerSubnet worker (batched, with the LPM set): %.3f s  (runs:%s)\n", worker[1],
           runs(worker).c_str());
    printf("  ipset restore into a kernel hash:net:                      %.3f s  (runs:%s)\n", restore[1],
           runs(restore).c_str());
    printf("  one dispatch request per prefix:                           %.3f s  (runs:%s)\n", single[1],
           runs(single).c_str());
    printf("  ratio worker / ipset restore: %.2f\n", restore[1] > 0 ? worker[1] / restore[1] : 0.0);
    printf("  ratio worker / one request per prefix: %.2f\n", single[1] > 0 ? worker[1] / single[1] : 0.0);
    return 0;
}
