// Longest-prefix answers cross-checked against the kernel's hash:net: the same prefixes in a
// kernel set inside a network namespace this test makes (and removes), 500 addresses asked
// through one "ipset -" process. Skipped without root.
#include <unistd.h>

#include <random>
#include <sstream>

#include "tests/common/run_process.h"
#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

namespace {

// A namespace of this test, removed on every path out.
class Netns {
public:
    // The process id in the name keeps test processes that run side by side from using the same
    // namespace.
    Netns() : name_("qn_ipset_" + std::to_string(getpid()))
    {
        std::string out;
        ok_ = QnTestRun({"/usr/sbin/ip", "netns", "add", name_}, "", &out) == 0;
    }
    // Deletes the namespace only if the constructor made it, so one that already existed under
    // this name is left alone.
    ~Netns()
    {
        std::string out;
        if (ok_)
            QnTestRun({"/usr/sbin/ip", "netns", "del", name_}, "", &out);
    }
    bool ok() const { return ok_; }
    // Runs a fixed shell line inside the namespace; its standard output and error.
    int Run(const std::string &Line, const std::string &Input, std::string *Out) const
    {
        return QnTestRun({"/usr/sbin/ip", "netns", "exec", name_, "/bin/sh", "-c", Line + " 2>&1"}, Input, Out);
    }

private:
    std::string name_;
    bool ok_ = false;
};

// Writes the highest byte first: 0x0A010000 becomes 10.1.0.0.
std::string Dotted(uint32_t HostOrder)
{
    std::ostringstream s;
    s << (HostOrder >> 24) << '.' << ((HostOrder >> 16) & 255) << '.' << ((HostOrder >> 8) & 255) << '.'
      << (HostOrder & 255);
    return s.str();
}

} // namespace

class KernelLpmTest : public IpsetTest {};

TEST_F(KernelLpmTest, AnswersMatchTheKernelsHashNet)
{
    if (geteuid() != 0 || access("/usr/sbin/ipset", X_OK) != 0)
        GTEST_SKIP() << "needs root and the ipset tool";
    Netns ns;
    ASSERT_TRUE(ns.ok());
    std::string out;
    ASSERT_EQ(ns.Run("ipset create k hash:net", "", &out), 0) << out;

    int32_t id = Make("lpm", QN_IPSET_TYPE_HASH_NET);
    // The fixed seed gives the same prefixes and probes on every run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(7);
    const uint8_t lens[] = {8, 12, 16, 20, 24, 28, 30, 32};
    std::vector<std::pair<uint32_t, uint8_t>> prefixes;
    std::string adds;
    while (prefixes.size() < 300) {
        uint8_t len = lens[rng() % 8];
        // Clears the host bits: for length 24 the mask is ~0U << 8, or 0xFFFFFF00. A length of 0
        // must not be added to lens, since shifting a 32-bit value by 32 is undefined.
        uint32_t net = static_cast<uint32_t>(rng()) & (~0U << (32 - len));
        // A prefix the engine refuses is not recorded, so the kernel set is filled only with
        // prefixes the engine took.
        if (QN_IPSetAddNetById(id, htonl(net), len, 0, 0, 0) != 0)
            continue;
        prefixes.push_back({net, len});
        adds += "add k " + Dotted(net) + "/" + std::to_string(len) + "\n";
    }
    ASSERT_EQ(ns.Run("ipset -", adds, &out), 0) << out;

    std::vector<uint32_t> probes;
    std::string tests;
    for (int i = 0; i < 500; i++) {
        uint32_t a = static_cast<uint32_t>(rng());
        // Even probes fall inside a stored prefix, odd ones are left random. For a /24, ~(~0U <<
        // 8) is 0xFF, so the low eight bits of the random value fill the host part; a /32 has no
        // host part and is used as it is.
        if (i % 2 == 0) {
            auto &p = prefixes[rng() % prefixes.size()];
            a = p.first | (p.second == 32 ? 0 : (a & ~(~0U << (32 - p.second))));
        }
        probes.push_back(a);
        tests += "test k " + Dotted(a) + "\n";
    }
    ASSERT_EQ(ns.Run("ipset -", tests, &out), 0);
    size_t members = 0;
    for (uint32_t a : probes) {
        std::string in = Dotted(a) + " is in set k.";
        std::string notIn = Dotted(a) + " is NOT in set k.";
        bool kernel = out.find(in) != std::string::npos;
        // One of the two sentences has to be there, so a probe the tool did not answer fails the
        // test and does not pass for a non-member.
        ASSERT_TRUE(kernel || out.find(notIn) != std::string::npos) << Dotted(a);
        bool ours = QN_IPSetQueryIpById(id, htonl(a), nullptr, nullptr) == 0;
        EXPECT_EQ(ours, kernel) << Dotted(a);
        members += ours ? 1 : 0;
    }
    // The 250 even probes are members by construction. Without this bound, two sides that both
    // answered no to everything would still agree.
    EXPECT_GE(members, 250U);
}
