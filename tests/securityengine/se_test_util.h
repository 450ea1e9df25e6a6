// Helpers of the security engine's tests: hex text, random bytes, and the openssl command line
// as an independent reference.
#ifndef QN_SE_TEST_UTIL_H
#define QN_SE_TEST_UTIL_H

#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <random>
#include <string>
#include <vector>

#include "tests/common/run_process.h"
#include "tessel/linux-uspace/qn_fork.h"

using Bytes = std::vector<uint8_t>;

inline std::string SeHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string SeHex(const Bytes &b)
{
    return SeHex(b.data(), b.size());
}

inline Bytes SeUnhex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    }
    return b;
}

inline Bytes SeRandom(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &c : b) {
        c = (uint8_t)gen();
    }
    return b;
}

// The openssl command line over Input; its standard output, or "" with a failure recorded.
inline Bytes SeOpenssl(const std::vector<std::string> &args, const Bytes &input)
{
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = QnTestRun(argv, std::string(input.begin(), input.end()), &out);
    EXPECT_EQ(status, 0) << "openssl " << args[0];
    return Bytes(out.begin(), out.end());
}

// SM2 forms of the command line: a DER integer, a DER signature of r || s, and the raw
// C1 || C2 || C3 of a DER ciphertext.
inline Bytes DerInteger(const uint8_t *Num)
{
    size_t skip = 0;
    while (skip < 31 && Num[skip] == 0)
        skip++;
    Bytes out = {0x02};
    bool pad = (Num[skip] & 0x80) != 0;
    out.push_back((uint8_t)(32 - skip + pad));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), Num + skip, Num + 32);
    return out;
}

inline Bytes DerSignature(const uint8_t *Sig)
{
    Bytes body = DerInteger(Sig), s = DerInteger(Sig + 32);
    body.insert(body.end(), s.begin(), s.end());
    Bytes der = {0x30, (uint8_t)body.size()};
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// The raw C1 || C2 || C3 of the command line's DER ciphertext.
inline Bytes RawCiphertext(const Bytes &Der)
{
    size_t i = 0;
    auto len = [&](void) -> size_t {
        size_t l = Der[i++];
        if (l & 0x80) {
            size_t n = l & 0x7f;
            l = 0;
            while (n--)
                l = l << 8 | Der[i++];
        }
        return l;
    };
    auto field = [&](uint8_t Tag) {
        EXPECT_EQ(Der[i++], Tag);
        size_t l = len();
        Bytes v(Der.begin() + (long)i, Der.begin() + (long)(i + l));
        i += l;
        return v;
    };
    EXPECT_EQ(Der[i++], 0x30);
    len();
    Bytes x = field(0x02), y = field(0x02), c3 = field(0x04), c2 = field(0x04);
    auto fix = [](Bytes v) {
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        v.insert(v.begin(), 32 - v.size(), 0);
        return v;
    };
    Bytes raw = fix(x), yy = fix(y);
    raw.insert(raw.end(), yy.begin(), yy.end());
    raw.insert(raw.end(), c2.begin(), c2.end());
    raw.insert(raw.end(), c3.begin(), c3.end());
    return raw;
}

// Runs Scenario in a child process whose "/etc" is a private overlay on a tmpfs (a mount
// namespace of its own), so the engine's fixed paths under /etc never reach the host. The
// scenario's result: "" when it passed, else what failed. Needs root.
inline std::string SeRunInPrivateEtc(const std::function<std::string()> &Scenario)
{
    char tmpl[] = "/tmp/qn_se_etc_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return "mkdtemp failed";
    std::string work = tmpl;
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = QN_ForkProcess();
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        std::string up = work + "/up", wk = work + "/work";
        if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", work.c_str(), "tmpfs", 0, "mode=0700") != 0 || mkdir(up.c_str(), 0700) != 0 ||
            mkdir(wk.c_str(), 0700) != 0 ||
            mount("overlay", "/etc", "overlay", 0, ("lowerdir=/etc,upperdir=" + up + ",workdir=" + wk).c_str()) != 0) {
            result = std::string("private /etc: ") + strerror(errno);
        } else {
            result = Scenario();
        }
        (void)!write(fds[1], result.data(), result.size());
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buf[512];
    ssize_t n;
    while (pid > 0 && (n = read(fds[0], buf, sizeof(buf))) > 0)
        result.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result += " (child failed)";
    rmdir(work.c_str());
    if (access("/etc/zovorivu", F_OK) == 0)
        result += " (the host's /etc was touched)";
    return result;
}

// Runs the current test again in a child process with a mount namespace of its own, where "/etc"
// is an overlay on a tmpfs and "/var/run" a tmpfs, so the engine's key files and session files
// never reach the host. True in that child (the test goes on); false in the parent, which
// reports the child's result and ends the test. Needs root; without it the test is skipped.
#define SE_IN_PRIVATE_MOUNTS()                                                                                         \
    do {                                                                                                               \
        if (getenv("QN_SE_PRIVATE_MOUNTS") == nullptr) {                                                               \
            if (geteuid() != 0)                                                                                        \
                GTEST_SKIP() << "needs root for a private mount namespace";                                            \
            SeRunTestInPrivateMounts();                                                                                \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

inline void SeRunTestInPrivateMounts(void)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    char tmpl[] = "/tmp/qn_se_mnt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string work = tmpl;
    const std::string script = "set -e; mount -t tmpfs -o mode=0700 tmpfs \"$1\"; mkdir \"$1/up\" \"$1/work\"; "
                               "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/up,workdir=$1/work\" /etc; "
                               "mount -t tmpfs -o mode=0755 tmpfs /var/run; "
                               "exec env QN_SE_PRIVATE_MOUNTS=1 \"$2\" --gtest_filter=\"$3\"";
    std::string out;
    int status = QnTestRun(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", work, self, filter},
        "", &out);
    rmdir(work.c_str());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(access("/etc/zovorivu", F_OK), 0) << "the host's /etc was touched";
}

#endif
