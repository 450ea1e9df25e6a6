// Loading the IP filter: 100,000 IPv4 and 100,000 IPv6 entries through IMC module 5 operation 23
// (the NETIO handler, the restore file, "ipset restore") beside "ipset restore" of the same
// lines written by the benchmark itself, in one run, interleaved; prints each time and the ratio.
// Needs root: the kernel sets live in a network namespace the benchmark makes for itself
// (unshare), which disappears with the process. Never fails a build; a set-up or a load that
// fails is reported and ends the program non-zero.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr uint32_t kPerFamily = 100000;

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

std::vector<uint8_t> Record(void)
{
    std::vector<uint8_t> rec(4 + 20ULL * 2 * kPerFamily, 0);
    uint32_t cnt = 2 * kPerFamily;
    memcpy(rec.data(), &cnt, 4);
    for (uint32_t i = 0; i < kPerFamily; i++) {
        uint8_t *e = &rec[4 + 20ULL * i];
        uint32_t ip = 0x0B000000U + i;
        memcpy(e, &ip, 4);
        e[17] = 32;
        uint8_t *f = &rec[4 + 20ULL * (kPerFamily + i)];
        f[0] = 0x20;
        f[1] = 0x01;
        f[2] = 0x0d;
        f[3] = 0xb9;
        uint32_t be = htonl(i);
        memcpy(f + 4, &be, 4);
        f[16] = 1;
        f[17] = 128;
    }
    return rec;
}

// The same lines the handler writes, into the exclusive sets so both runs start from empty sets.
std::string Lines(void)
{
    std::string s;
    char line[128];
    for (uint32_t i = 0; i < kPerFamily; i++) {
        uint32_t ip = 0x0B000000U + i;
        snprintf(line, sizeof(line), "add qn_blacklist %u.%u.%u.%u/32\n", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                 ip & 0xFF);
        s += line;
    }
    for (uint32_t i = 0; i < kPerFamily; i++) {
        snprintf(line, sizeof(line), "add qn_blacklistv6 2001:0db9:%04x:%04x:0000:0000:0000:0000/128\n", i >> 16,
                 i & 0xFFFF);
        s += line;
    }
    return s;
}

double ThroughImc(const std::vector<uint8_t> &Rec)
{
    Quiet({"ipset", "flush", "qn_whitelist"});
    Quiet({"ipset", "flush", "qn_whitelistv6"});
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_NETIO, 23);
    if (QN_ImcSafeSetRequestPayload(m, Rec.data(), Rec.size()) != 0)
        return -1;
    double t0 = Now();
    _QN_NetIoImcConfigFunc(m);
    double t = Now() - t0;
    int rc = QN_ImcReplyHdr(m)->RetCode;
    QN_FlexMsgFree(m);
    return rc == 0 ? t : -1;
}

double PlainRestore(const std::string &Text, const std::string &File)
{
    Quiet({"ipset", "flush", "qn_blacklist"});
    Quiet({"ipset", "flush", "qn_blacklistv6"});
    double t0 = Now();
    FILE *f = fopen(File.c_str(), "w");
    if (f == nullptr)
        return -1;
    fwrite(Text.data(), 1, Text.size(), f);
    fclose(f);
    int rc = Quiet({"ipset", "restore", "-exist", "-f", File});
    double t = Now() - t0;
    return rc == 0 ? t : -1;
}

} // namespace

int main(void)
{
    if (geteuid() != 0) {
        printf("netio ipfilter benchmark: needs root and a network namespace of its own; skipped\n");
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        printf("netio ipfilter benchmark: failed: cannot make a network namespace (%s)\n", strerror(errno));
        return 1;
    }
    const char *sets[][2] = {
        {"qn_whitelist", "inet"}, {"qn_whitelistv6", "inet6"}, {"qn_blacklist", "inet"}, {"qn_blacklistv6", "inet6"}};
    for (auto &s : sets)
        if (Quiet({"ipset", "create", s[0], "hash:net", "family", s[1], "hashsize", "4096", "maxelem", "262144"}) !=
            0) {
            printf("netio ipfilter benchmark: failed: cannot create kernel sets\n");
            return 1;
        }
    QN_RcuRegisterThread();
    QN_FlexMsgInit();
    if (QN_NetIoMemModRegister() != 0 || QN_NetIoIpFilterInit() < 0) {
        printf("netio ipfilter benchmark: failed: the filter does not start\n");
        return 1;
    }
    char dir[] = "/tmp/qn_ipf_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        printf("netio ipfilter benchmark: failed: cannot make a private folder under /tmp\n");
        QN_NetIoIpFilterRelease();
        return 1;
    }
    std::string file = std::string(dir) + "/lines";
    std::vector<uint8_t> rec = Record();
    std::string text = Lines();
    std::vector<double> imc, plain;
    for (int round = 0; round < 3; round++) {
        imc.push_back(ThroughImc(rec));
        plain.push_back(PlainRestore(text, file));
    }
    unlink(file.c_str());
    rmdir(dir);
    QN_NetIoIpFilterRelease();
    // A load that failed gives no time (-1).
    if (*std::min_element(imc.begin(), imc.end()) < 0 || *std::min_element(plain.begin(), plain.end()) < 0) {
        printf("netio ipfilter benchmark: failed: a load did not succeed (IMC 23:");
        for (double t : imc)
            printf(" %s", t < 0 ? "failed" : "ok");
        printf("; plain restore:");
        for (double t : plain)
            printf(" %s", t < 0 ? "failed" : "ok");
        printf(")\n");
        return 1;
    }
    std::sort(imc.begin(), imc.end());
    std::sort(plain.begin(), plain.end());
    printf("IP filter load, %u IPv4 + %u IPv6 entries, 3 interleaved runs each (median):\n", kPerFamily, kPerFamily);
    printf("  IMC 23 (handler, restore file, ipset restore): %.3f s  (runs:", imc[1]);
    for (double t : imc)
        printf(" %.3f", t);
    printf(")\n  ipset restore of the same lines:               %.3f s  (runs:", plain[1]);
    for (double t : plain)
        printf(" %.3f", t);
    printf(")\n  ratio IMC / plain restore: %.2f\n", plain[1] > 0 ? imc[1] / plain[1] : 0.0);
    return 0;
}
