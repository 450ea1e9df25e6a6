// Packets completed by the transmit checksum routines are written to a capture file and checked
// by tshark's own checksum validation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/common/checksum.h"
#include "tests/tessel/test_packet.h"

extern char **environ;

using qntest::TestPacket;

namespace {

bool Executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

std::string FindTshark()
{
    for (const char *dir : {"/usr/bin/", "/usr/local/bin/", "/usr/sbin/"})
        if (Executable(std::string(dir) + "tshark"))
            return std::string(dir) + "tshark";
    return "";
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qn_pcap_test.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        if (path_.empty())
            return;
        unlink((path_ + "/csum.pcap").c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

void WritePcap(const std::string &path, const std::vector<std::vector<uint8_t>> &frames)
{
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
    put32(0xa1b2c3d4); // host-order magic: readers detect the byte order
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1); // Ethernet
    uint32_t sec = 1700000000;
    for (const auto &f : frames) {
        put32(sec++);
        put32(0);
        put32((uint32_t)f.size());
        put32((uint32_t)f.size());
        out.write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
    }
}

// Runs argv, returns its standard output (empty on failure to start) and exit status.
std::string RunCommand(const std::vector<std::string> &args, int *status)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        waitpid(pid, status, 0);
    }
    close(pipefd[0]);
    return out;
}

} // namespace

TEST(ChecksumPcap, TsharkValidatesCompletedChecksums)
{
    std::string tshark = FindTshark();
    if (tshark.empty())
        GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    std::string payload1500(1400, 'x');
    for (size_t i = 0; i < payload1500.size(); i++)
        payload1500[i] = (char)(i * 7);
    std::vector<TestPacket> pkts = {
        TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(40000, 80, "GET / HTTP/1.1\r\nHost: a\r\n\r\n")),
        TestPacket::Ipv4(QN_IPPROTO_TCP, qntest::Tcp(40001, 443, payload1500)),
        TestPacket::Ipv4(QN_IPPROTO_UDP, qntest::Udp(5353, 53, "odd")),
        TestPacket::Ipv4(QN_IPPROTO_ICMP, qntest::Icmp(8, "abcdefghijklmnopqrstuvwabcdefghi")),
        TestPacket::Ipv6(QN_IPPROTO_TCP, qntest::Tcp(40002, 22, "SSH-2.0-test\r\n")),
        TestPacket::Ipv6(QN_IPPROTO_UDP, qntest::Udp(546, 547, "dhcpv6")),
        TestPacket::Ipv6(QN_IPPROTO_ICMPV6, qntest::Icmp(128, "ping6")),
    };
    // Stale checksums everywhere; UDP starts with a non-zero checksum so that it is computed.
    std::vector<std::vector<uint8_t>> frames;
    for (auto &p : pkts) {
        uint8_t proto = p.Env()->L4Proto;
        size_t off = proto == QN_IPPROTO_TCP ? 16 : proto == QN_IPPROTO_UDP ? 6 : 2;
        p.L4()[off] = 0xba;
        p.L4()[off + 1] = 0xd1;
        if (!(p.Pkt()->PacketFlags & QN_PKT_FLAG_IPV6))
            p.L3()[10] = 0xff;
        QN_TxCsumCalc(p.Pkt());
        frames.push_back(p.Frame());
    }
    std::string pcap = dir.path() + "/csum.pcap";
    WritePcap(pcap, frames);

    int status = -1;
    std::string out = RunCommand({tshark, "-n",
                                  "-r",   pcap,
                                  "-o",   "ip.check_checksum:TRUE",
                                  "-o",   "tcp.check_checksum:TRUE",
                                  "-o",   "udp.check_checksum:TRUE",
                                  "-T",   "fields",
                                  "-E",   "separator=,",
                                  "-e",   "ip.checksum.status",
                                  "-e",   "tcp.checksum.status",
                                  "-e",   "udp.checksum.status",
                                  "-e",   "icmp.checksum.status",
                                  "-e",   "icmpv6.checksum.status"},
                                 &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tshark failed";

    // Status 1 is "Good", 0 "Bad", 2 "Unverified"; every present field must be Good.
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE("packet " + std::to_string(n + 1) + ": " + line);
        std::istringstream fields(line);
        std::string f;
        int verified = 0;
        while (std::getline(fields, f, ',')) {
            if (f.empty())
                continue;
            EXPECT_EQ(f, "1");
            verified++;
        }
        EXPECT_GE(verified, 1);
        n++;
    }
    EXPECT_EQ(n, (int)pkts.size());
}
