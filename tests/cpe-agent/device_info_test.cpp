// The device probes against fixture files and against the test's own reading of the host; the
// queue drops of a tiny-rate tbf qdisc on a veth in a network namespace of a child process.
#include "cpe-agent/src/base/device_info.h"
#include "tessel/linux-uspace/qn_fork.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpe-agent/agent_test_util.h"

namespace {

struct Texts {
    char Total[QN_DEVICE_INFO_TEXT_LEN] = "";
    char Free[QN_DEVICE_INFO_TEXT_LEN] = "";
    char Used[QN_DEVICE_INFO_TEXT_LEN] = "";
};

TEST(DeviceInfo, MemoryFromMeminfo)
{
    qnagenttest::TempDir dir;
    const struct {
        const char *Name;
        const char *File;
        const char *Free; // the caller's FreeMem before the call
        const char *Want[3];
    } cases[] = {
        {"both lines",
         "MemTotal:        8000000 kB\nMemFree: 100 kB\nMemAvailable:    6000000 kB\nCached: 5 kB\n",
         "",
         {"8000000", "6000000", "2000000"}},
        {"no MemAvailable", "MemTotal:        8000000 kB\nMemFree: 100 kB\n", "", {"8000000", "", "8000000"}},
        {"reading stops at MemAvailable",
         "MemAvailable: 10 kB\nMemTotal: 30 kB\n",
         "",
         {"", "10", "18446744073709551606"}},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("meminfo");
        qnagenttest::WriteFile(path, c.File);
        Texts t;
        strcpy(t.Free, c.Free);
        _QN_GetMemInfoFrom(path.c_str(), t.Total, t.Free, t.Used);
        EXPECT_STREQ(t.Total, c.Want[0]) << c.Name;
        EXPECT_STREQ(t.Free, c.Want[1]) << c.Name;
        EXPECT_STREQ(t.Used, c.Want[2]) << c.Name;
    }
    // A file that cannot be opened leaves the texts.
    Texts t;
    strcpy(t.Total, "keep");
    _QN_GetMemInfoFrom(dir.file("none").c_str(), t.Total, t.Free, t.Used);
    EXPECT_STREQ(t.Total, "keep");

    // The host's own file, read here too.
    std::ifstream in("/proc/meminfo");
    std::string line, total, avail;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string key, value;
        w >> key >> value;
        if (key == "MemTotal:")
            total = value;
        else if (key == "MemAvailable:")
            avail = value;
    }
    Texts host;
    QN_GetMemInfo(host.Total, host.Free, host.Used);
    EXPECT_EQ(host.Total, total);
    EXPECT_FALSE(avail.empty());
    EXPECT_GT(strtoull(host.Free, nullptr, 10), 0ULL);
    EXPECT_EQ(strtoull(host.Used, nullptr, 10), strtoull(host.Total, nullptr, 10) - strtoull(host.Free, nullptr, 10));
}

TEST(DeviceInfo, CpuCountersFromStat)
{
    qnagenttest::TempDir dir;
    std::string path = dir.file("stat");
    qnagenttest::WriteFile(path, "cpu  1 2 3 4 5\n"
                                 "cpu0 10 20 30 40 50\n"
                                 "cpu1 1   x 3 7\n"
                                 "cpu2 5 5 5 5\n"
                                 "cpu3 1 1 1 1\n"
                                 "cpu4 9 9 9 9\n"
                                 "intr 1 2 3\n");
    std::vector<uint64_t> totals(4, 99), idles(4, 99);
    ASSERT_EQ(_QN_GetTotalCpuFrom(path.c_str(), 4, totals.data(), idles.data()), 0);
    // A field that does not parse is skipped but counted: cpu1's idle is its fourth field.
    EXPECT_EQ(totals, (std::vector<uint64_t>{150, 11, 20, 4}));
    EXPECT_EQ(idles, (std::vector<uint64_t>{40, 7, 5, 1}));

    // Reading stops at the first line that is not a CPU's; later lines leave zeros.
    qnagenttest::WriteFile(path, "cpu  1 1 1 1\ncpu0 2 2 2 2\nintr 5\ncpu1 3 3 3 3\n");
    std::vector<uint64_t> t2(2, 99), i2(2, 99);
    ASSERT_EQ(_QN_GetTotalCpuFrom(path.c_str(), 2, t2.data(), i2.data()), 0);
    EXPECT_EQ(t2, (std::vector<uint64_t>{8, 0}));
    EXPECT_EQ(i2, (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(_QN_GetTotalCpuFrom(dir.file("none").c_str(), 2, t2.data(), i2.data()), -1);

    // The host: every online CPU's counters lie between two readings of the test's own.
    auto own = [] {
        std::vector<uint64_t> sums;
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line) && line.compare(0, 3, "cpu") == 0) {
            if (line[3] == ' ')
                continue;
            std::istringstream w(line);
            std::string name;
            uint64_t v, sum = 0;
            w >> name;
            while (w >> v)
                sum += v;
            sums.push_back(sum);
        }
        return sums;
    };
    std::vector<uint64_t> before = own();
    const uint32_t n = static_cast<uint32_t>(before.size());
    std::vector<uint64_t> probe(n), idle(n);
    ASSERT_EQ(_QN_GetTotalCpuFrom("/proc/stat", n, probe.data(), idle.data()), 0);
    std::vector<uint64_t> after = own();
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_LE(before[i], probe[i]) << i;
        EXPECT_LE(probe[i], after[i]) << i;
        EXPECT_LE(idle[i], probe[i]) << i;
    }
}

TEST(DeviceInfo, DiskFiguresFromTheFragmentSize)
{
    const struct {
        uint64_t Blocks, Free, FrameSize;
        const char *Want[3];
    } cases[] = {
        {1000, 250, 4096, {"4000", "1000", "3000"}},
        {1000, 250, 1024, {"1000", "250", "750"}},
        {1000, 250, 65536, {"64000", "16000", "48000"}},
    };
    for (const auto &c : cases) {
        Texts t;
        _QN_DiskFigures(c.Blocks, c.Free, c.FrameSize, t.Total, t.Free, t.Used);
        EXPECT_STREQ(t.Total, c.Want[0]);
        EXPECT_STREQ(t.Free, c.Want[1]);
        EXPECT_STREQ(t.Used, c.Want[2]);
    }
    struct statvfs st;
    ASSERT_EQ(statvfs("/", &st), 0);
    Texts t;
    ASSERT_EQ(QN_GetDiskInfo(t.Total, t.Free, t.Used), 0);
    EXPECT_EQ(strtoull(t.Total, nullptr, 10), st.f_blocks * st.f_frsize / 1024);
    EXPECT_EQ(strtoull(t.Total, nullptr, 10), strtoull(t.Free, nullptr, 10) + strtoull(t.Used, nullptr, 10));
}

TEST(DeviceInfo, QdiscDropsOfTheLastDisciplineListed)
{
    const struct {
        const char *Output;
        int Rc;
        uint64_t Want;
    } cases[] = {
        {"qdisc tbf 1: root\n Sent 10 bytes 1 pkt (dropped 3, overlimits 0 requeues 0)\n"
         "qdisc ingress ffff:\n Sent 0 bytes 0 pkt (dropped 7, overlimits 0 requeues 0)\n",
         0, 7},
        {"qdisc noqueue 0: root\n Sent 0 bytes 0 pkt\n", 0, 42},
        {" Sent 1 bytes (dropped x, overlimits 0)\n", -EINVAL, 42},
        {" Sent 1 bytes (dropped -1, overlimits 0)\n", -EINVAL, 42},
        {" Sent 1 bytes (dropped 18446744073709551615, overlimits 0)", 0, 18446744073709551615ULL},
    };
    for (const auto &c : cases) {
        uint64_t drops = 42;
        EXPECT_EQ(_QN_ParseQdiscDrops(c.Output, &drops), c.Rc) << c.Output;
        EXPECT_EQ(drops, c.Want) << c.Output;
    }
}

TEST(DeviceInfo, InterfaceCountersFromSysfs)
{
    qnagenttest::TempDir dir;
    const std::string stats = dir.file("qnnone0/statistics");
    ASSERT_EQ(system(("mkdir -p " + stats).c_str()), 0);
    const struct {
        const char *Key, *Value;
    } files[] = {{"rx_errors", "1\n"}, {"rx_dropped", " 0x10 \n"}, {"rx_fifo_errors", "3"},
                 {"tx_errors", "4\n"}, {"tx_dropped", "5\n"},      {"tx_fifo_errors", "6\n"}};
    for (const auto &f : files)
        qnagenttest::WriteFile(stats + "/" + f.Key, f.Value);
    // No such interface for tc: its queue drops stay as they were.
    QN_NIC_STATS s;
    memset(&s, 0, sizeof(s));
    s.QdiscDropPkts = 9;
    ASSERT_EQ(_QN_GetNicStatsUnder(dir.path().c_str(), "qnnone0", &s), 0);
    EXPECT_EQ(s.RxErrPkts, 1U);
    EXPECT_EQ(s.RxDropPkts, 16U);
    EXPECT_EQ(s.RxOverRuns, 3U);
    EXPECT_EQ(s.TxErrPkts, 4U);
    EXPECT_EQ(s.TxDropPkts, 5U);
    EXPECT_EQ(s.TxOverRuns, 6U);
    EXPECT_EQ(s.QdiscDropPkts, 9U);

    qnagenttest::WriteFile(stats + "/tx_errors", "many\n");
    EXPECT_EQ(_QN_GetNicStatsUnder(dir.path().c_str(), "qnnone0", &s), -EINVAL);
    qnagenttest::WriteFile(stats + "/tx_errors", "");
    EXPECT_EQ(_QN_GetNicStatsUnder(dir.path().c_str(), "qnnone0", &s), -ENOENT);
    unlink((stats + "/rx_errors").c_str());
    EXPECT_EQ(_QN_GetNicStatsUnder(dir.path().c_str(), "qnnone0", &s), -ENOENT);
    // A name that makes the folder 1024 characters long is refused before anything is opened.
    const std::string root = dir.path();
    const std::string longName(1024 - root.size() - strlen("//statistics"), 'n');
    EXPECT_EQ(_QN_GetNicStatsUnder(root.c_str(), longName.c_str(), &s), -EOVERFLOW);
}

TEST(DeviceInfo, HardwareOperationsAnswerOnlyOnceInstalled)
{
    _QN_AgentClearHardwareInfoOps();
    uint32_t cpus = 77, mem = 77;
    EXPECT_EQ(QN_GetCpuNum(&cpus), -ENOENT);
    EXPECT_EQ(QN_GetTotalMem(&mem), -ENOENT);
    EXPECT_EQ(cpus, 77U);
    EXPECT_EQ(mem, 77U);

    for (void (*setter)(void) : {QN_AgentSetCPEHardwareInfoOps, QN_AgentSetPOPHardwareInfoOps}) {
        setter();
        ASSERT_EQ(QN_GetCpuNum(&cpus), 0);
        EXPECT_EQ(cpus, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
        ASSERT_EQ(QN_GetTotalMem(&mem), 0);
        char total[QN_DEVICE_INFO_TEXT_LEN] = "", avail[QN_DEVICE_INFO_TEXT_LEN] = "",
             used[QN_DEVICE_INFO_TEXT_LEN] = "";
        QN_GetMemInfo(total, avail, used);
        EXPECT_EQ(mem, strtoull(total, nullptr, 10) / 1024);
        _QN_AgentClearHardwareInfoOps();
    }
}

// In a child with its own network namespace (gone when the child ends): a veth whose tbf qdisc
// lets almost nothing through, a burst of datagrams out of it, and the probe's queue drops.
TEST(DeviceInfo, QueueDropsOfATinyRateQdisc)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = QN_ForkProcess();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        auto fail = [&](int Code) {
            int64_t r = -Code;
            (void)!write(out[1], &r, sizeof(r));
            _exit(0);
        };
        // sysfs shows the namespace that mounted it: a private mount of its own for this one.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            fail(1000);
        const char *setup[] = {
            "ip link set lo up",
            "ip link add qnv0 type veth peer name qnv1",
            "ip addr add 10.99.0.1/24 dev qnv0",
            "ip link set qnv0 up",
            "ip link set qnv1 up",
            "tc qdisc add dev qnv0 root tbf rate 8kbit burst 1600 limit 1600",
        };
        for (const char *cmd : setup) {
            std::string quiet = std::string(cmd) + " >/dev/null 2>&1";
            if (system(quiet.c_str()) != 0)
                fail(1001);
        }
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0x0A630002);
        // The neighbour never answers: the datagrams wait for it, then are dropped; send them to
        // a static neighbour instead so that they reach the qdisc.
        if (system("ip neigh add 10.99.0.2 lladdr 02:00:00:00:00:02 dev qnv0 >/dev/null 2>&1") != 0)
            fail(1002);
        char buf[1000] = {0};
        for (int i = 0; i < 200; ++i)
            (void)sendto(s, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        QN_NIC_STATS st;
        memset(&st, 0, sizeof(st));
        int rc = QN_GetNicStats(0, "qnv0", &st);
        int64_t r = rc != 0 ? rc : static_cast<int64_t>(st.QdiscDropPkts);
        (void)!write(out[1], &r, sizeof(r));
        _exit(0);
    }
    close(out[1]);
    int64_t got = 0;
    ASSERT_EQ(read(out[0], &got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_GT(got, 0) << "the probe's result or queue drops";
}

} // namespace
