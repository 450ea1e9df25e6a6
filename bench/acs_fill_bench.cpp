// Filling one access name of 10,000 IPv4 prefixes and 10,000 domains from the agent, each beside
// a baseline in the same run, both answered by the datapath's own IMC module-6 handler running in
// this process on a loopback port:
//   BM_AgentAddAcsNameBatched   QN_AgentAddAcsName: test, empty, entries in 8192-byte batches, probe
//   BM_OneRequestPerEntry       the same entries, one ADD_ENTRY request each, after the same empty
// The summary prints the ratio; nothing here fails a build. IMC serves root only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameManager.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/acs_name_config.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

constexpr uint32_t kPrefixes = 10000;
constexpr uint32_t kDomains = 10000;
const char kName[] = "aces1";

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

struct World {
    bool Up = false;
    QN_AGENT_ACSNAME_CONF Conf;
    std::vector<QN_AGENT_ACSNAME_IP_ENTRY> Ips;
    std::vector<QN_AGENT_ACSNAME_DOMAIN_ENTRY> Domains;

    World()
    {
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        QN_WorkQueueInit();
        QN_IPSetInit();
        QN_AcsNameInit();
        if (QN_AgentMemModuleRegister() != 0)
            return;
        QN_ImcSetServerPort(FreePort(), 0);
        if (QN_ImcConfRegister(QN_IMC_MOD_ACS, _QN_AcsnameFlexMsgFunc) != 0 || QN_ImcConfServerInit() != 0 ||
            QN_ImcConfClientInit() != 0)
            return;
        Ips.resize(kPrefixes);
        Domains.resize(kDomains);
        for (uint32_t i = 0; i < kPrefixes; i++) {
            memset(&Ips[i], 0, sizeof(Ips[i]));
            Ips[i].IpWithMask.Ip = 0x0a000000U + (i << 8);
            Ips[i].IpWithMask.IpType = QN_IN_ADDR_TYPE_IPV4;
            Ips[i].IpWithMask.Mask = 24;
        }
        for (uint32_t i = 0; i < kDomains; i++) {
            memset(&Domains[i], 0, sizeof(Domains[i]));
            snprintf(Domains[i].Domain, sizeof(Domains[i].Domain), "svc%u.zone%u.example", i, i % 97);
        }
        memset(&Conf, 0, sizeof(Conf));
        snprintf(Conf.AcsName, sizeof(Conf.AcsName), "%s", kName);
        Conf.IpNum = kPrefixes;
        Conf.DomainNum = kDomains;
        Conf.IpEntries = Ips.data();
        Conf.DomainEntries = Domains.data();
        Up = QN_AgentCreateAcsName(&Conf) == 0;
    }
};

World &W()
{
    static World w;
    return w;
}

void BM_AgentAddAcsNameBatched(benchmark::State &State)
{
    if (!W().Up) {
        State.SkipWithError("IMC server not up (root needed)");
        return;
    }
    for (auto _ : State) {
        if (QN_AgentAddAcsName(&W().Conf) != 0)
            State.SkipWithError("fill failed");
    }
    State.counters["entries"] = kPrefixes + kDomains;
    State.counters["ip_entries_held"] = QN_AcsNameGetIpEntryNum(1);
}
BENCHMARK(BM_AgentAddAcsNameBatched)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneRequestPerEntry(benchmark::State &State)
{
    if (!W().Up) {
        State.SkipWithError("IMC server not up (root needed)");
        return;
    }
    QN_CONF_ACS conf;
    for (auto _ : State) {
        memset(&conf, 0, sizeof(conf));
        snprintf(conf.Name, sizeof(conf.Name), "%s", kName);
        conf.DomainSize = kDomains;
        conf.IpSize = kPrefixes;
        QN_ImcConfSet(QN_IMC_MOD_ACS, QN_CONF_ACS_OP_TYPE_FLUSH_AND_RESET_HASH_BIT, &conf, sizeof(conf));
        for (uint32_t i = 0; i < kPrefixes; i++) {
            memset(&conf.Entry, 0, sizeof(conf.Entry));
            conf.Entry.Type = QN_CONF_ACS_ENTRY_TYPE_IP;
            conf.Entry.IpEntry.Ip.AddrType = QN_IN_ADDR_TYPE_IPV4;
            uint32_t be = htonl(W().Ips[i].IpWithMask.Ip);
            memcpy(&conf.Entry.IpEntry.Ip.Addr, &be, sizeof(be));
            conf.Entry.IpEntry.Mask = W().Ips[i].IpWithMask.Mask;
            QN_ImcConfSet(QN_IMC_MOD_ACS, QN_CONF_ACS_OP_TYPE_ADD_ENTRY, &conf, sizeof(conf));
        }
        for (uint32_t i = 0; i < kDomains; i++) {
            memset(&conf.Entry, 0, sizeof(conf.Entry));
            conf.Entry.Type = QN_CONF_ACS_ENTRY_TYPE_DOMAIN;
            memcpy(conf.Entry.DomainEntry.Domain, W().Domains[i].Domain, sizeof(conf.Entry.DomainEntry.Domain));
            QN_ImcConfSet(QN_IMC_MOD_ACS, QN_CONF_ACS_OP_TYPE_ADD_ENTRY, &conf, sizeof(conf));
        }
        memset(&conf.Probe, 0, sizeof(conf.Probe));
        QN_ImcConfSet(QN_IMC_MOD_ACS, QN_CONF_ACS_OP_TYPE_SET_PROBE, &conf, sizeof(conf));
    }
    State.counters["entries"] = kPrefixes + kDomains;
    State.counters["ip_entries_held"] = QN_AcsNameGetIpEntryNum(1);
}
BENCHMARK(BM_OneRequestPerEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int rc = qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("fill of 10,000 prefixes and 10,000 domains, batched / one request per entry: %s\n",
               R.TimeRatio("BM_AgentAddAcsNameBatched/real_time", "BM_OneRequestPerEntry/real_time").c_str());
    });
    QN_ImcConfClientRelease();
    QN_ImcConfServerRelease();
    return rc;
}
