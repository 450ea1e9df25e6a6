// filterConfig.conf of 100,000 IPv4 entries from file to the kernel set: the agent's reader and
// conversion (file, JSON, the IMC payload), then the datapath's IMC module 5 operation 23 handler
// (restore file, "ipset restore"), beside "ipset restore" of the same entries written by the
// benchmark itself, in one run, interleaved; prints each time and the ratio. Needs root: the
// kernel sets live in a network namespace the benchmark makes for itself (unshare), which
// disappears with the process. A set-up or a load that fails is reported and ends the program
// non-zero.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpFilter.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr uint32_t kEntries = 100000;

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

std::string Addr(uint32_t I)
{
    uint32_t ip = 0x0B000000U + I;
    char t[32];
    snprintf(t, sizeof(t), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return t;
}

std::string FilterJson(void)
{
    std::string s = "{\"ipSetMode\": 1, \"whiteIpSet\": [";
    for (uint32_t i = 0; i < kEntries; i++)
        s += (i ? ", \"" : "\"") + Addr(i) + "\"";
    return s + "]}\n";
}

// The same entries, into the exclusive set so both runs start from empty sets.
std::string Lines(void)
{
    std::string s;
    for (uint32_t i = 0; i < kEntries; i++)
        s += "add qn_blacklist " + Addr(i) + "/32\n";
    return s;
}

bool WriteAll(const std::string &File, const std::string &Text)
{
    FILE *f = fopen(File.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fwrite(Text.data(), 1, Text.size(), f) == Text.size();
    return fclose(f) == 0 && ok;
}

double FromFile(const std::string &File)
{
    Quiet({"ipset", "flush", "qn_whitelist"});
    double t0 = Now();
    QnIpFilterRecords filter;
    if (QN_AgentIpFilterRead(File.c_str(), &filter, nullptr) != 0 || filter.Inclusive.empty())
        return -1;
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_NETIO, 23);
    if (QN_ImcSafeSetRequestPayload(m, filter.Inclusive.data(), filter.Inclusive.size()) != 0) {
        QN_FlexMsgFree(m);
        return -1;
    }
    _QN_NetIoImcConfigFunc(m);
    double t = Now() - t0;
    int rc = QN_ImcReplyHdr(m)->RetCode;
    QN_FlexMsgFree(m);
    return rc == 0 ? t : -1;
}

double PlainRestore(const std::string &Text, const std::string &File)
{
    Quiet({"ipset", "flush", "qn_blacklist"});
    double t0 = Now();
    if (!WriteAll(File, Text))
        return -1;
    int rc = Quiet({"ipset", "restore", "-exist", "-f", File});
    double t = Now() - t0;
    return rc == 0 ? t : -1;
}

} // namespace

int main(void)
{
    const char *kName = "agent ipfilter benchmark";
    if (geteuid() != 0) {
        printf("%s: needs root and a network namespace of its own; skipped\n", kName);
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        printf("%s: failed: cannot make a network namespace (%s)\n", kName, strerror(errno));
        return 1;
    }
    const char *sets[][2] = {
        {"qn_whitelist", "inet"}, {"qn_whitelistv6", "inet6"}, {"qn_blacklist", "inet"}, {"qn_blacklistv6", "inet6"}};
    for (auto &s : sets) {
        if (Quiet({"ipset", "create", s[0], "hash:net", "family", s[1], "hashsize", "4096", "maxelem", "262144"}) !=
            0) {
            printf("%s: failed: cannot create kernel sets\n", kName);
            return 1;
        }
    }
    QN_RcuRegisterThread();
    QN_FlexMsgInit();
    if (QN_NetIoMemModRegister() != 0 || QN_NetIoIpFilterInit() < 0) {
        printf("%s: failed: the filter does not start\n", kName);
        return 1;
    }
    char dir[] = "/tmp/qn_agent_ipf_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        printf("%s: failed: cannot make a private folder under /tmp\n", kName);
        QN_NetIoIpFilterRelease();
        return 1;
    }
    std::string conf = std::string(dir) + "/filterConfig.conf";
    std::string lines = std::string(dir) + "/lines";
    bool written = WriteAll(conf, FilterJson());
    std::string text = Lines();
    std::vector<double> agent, plain;
    for (int round = 0; written && round < 3; round++) {
        agent.push_back(FromFile(conf));
        plain.push_back(PlainRestore(text, lines));
    }
    unlink(conf.c_str());
    unlink(lines.c_str());
    rmdir(dir);
    QN_NetIoIpFilterRelease();
    if (!written || *std::min_element(agent.begin(), agent.end()) < 0 ||
        *std::min_element(plain.begin(), plain.end()) < 0) {
        printf("%s: failed: a load did not succeed\n", kName);
        return 1;
    }
    std::sort(agent.begin(), agent.end());
    std::sort(plain.begin(), plain.end());
    printf("IP filter from filterConfig.conf, %u IPv4 entries, 3 interleaved runs each (median):\n", kEntries);
    printf("  file, reader, IMC 23 handler, ipset restore: %.3f s  (runs:", agent[1]);
    for (double t : agent)
        printf(" %.3f", t);
    printf(")\n  ipset restore of the same entries:            %.3f s  (runs:", plain[1]);
    for (double t : plain)
        printf(" %.3f", t);
    printf(")\n  ratio file-to-set / plain restore: %.2f\n", plain[1] > 0 ? agent[1] / plain[1] : 0.0);
    return 0;
}
