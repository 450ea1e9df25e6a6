// The command line: defaults, each option's effect, the refusals and the exit statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/auth_conf_path.h"
#include "service/service_options.h"
#include "tests/tessel/test_util.h"

namespace {

struct Parsed {
    int status;
    QN_SERVICE_OPTIONS opts;
};

Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "quiltnet");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Parsed p;
    // Usage texts go to standard error; keep the test output readable.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.status = _QN_ParseServiceOptions(static_cast<int>(args.size()), argv.data(), &p.opts);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return p;
}

TEST(ServiceOptions, Defaults)
{
    Parsed p = Parse({});
    ASSERT_EQ(p.status, -1);
    const QN_SERVICE_ARGS &a = p.opts.Args;
    EXPECT_STREQ(a.TunName, "tun99");
    EXPECT_EQ(a.BypassMark, 999U);
    EXPECT_EQ(a.NfqBase, 0);
    EXPECT_EQ(a.WanIfByConf, 0U);
    EXPECT_EQ(a.Mode, 0U);
    EXPECT_FALSE(p.opts.ClientMode);
    EXPECT_FALSE(p.opts.Cleanup);
    // The default work directory is the current one, resolved at once.
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_STREQ(a.WorkPath, cwd);
    EXPECT_STREQ(QN_GetLinuxWorkPath(), cwd);
}

TEST(ServiceOptions, Values)
{
    struct Case {
        std::vector<std::string> args;
        const char *tun;
        uint32_t mark;
        uint16_t nfq;
        uint32_t mode;
        uint32_t wanIf;
        char letter;
    };
    const Case cases[] = {
        {{"-t", "tunX", "-b", "0x10", "-q", "7"}, "tunX", 16, 7, 0, 0, 't'},
        {{"-b", "1000", "-t", "a"}, "a", 1000, 0, 0, 0, 'b'},
        {{"-q", "65537"}, "tun99", 999, 1, 0, 0, 'q'}, // cut to 16 bits
        {{"-m", "1", "-i"}, "tun99", 999, 0, 1, 1, 'm'},
        {{"-i", "-D"}, "tun99", 999, 0, 0, 1, 'i'},
        {{"-e", "-D"}, "tun99", 999, 0, 0, 0, 'D'},
        {{"-o", "root", "-D"}, "tun99", 999, 0, 0, 0, 'o'},
        {{"-b", "010"}, "tun99", 8, 0, 0, 0, 'b'},
    };
    for (const Case &c : cases) {
        Parsed p = Parse(c.args);
        std::string what = c.args[0] + " " + c.args[1];
        ASSERT_EQ(p.status, -1) << what;
        EXPECT_STREQ(p.opts.Args.TunName, c.tun) << what;
        EXPECT_EQ(p.opts.Args.BypassMark, c.mark) << what;
        EXPECT_EQ(p.opts.Args.NfqBase, c.nfq) << what;
        EXPECT_EQ(p.opts.Args.Mode, c.mode) << what;
        EXPECT_EQ(p.opts.Args.WanIfByConf, c.wanIf) << what;
        EXPECT_EQ(p.opts.FirstLetter, c.letter) << what;
    }
}

TEST(ServiceOptions, ClientWordsAndDeviceInformation)
{
    std::string longSn(255, 's');
    Parsed p = Parse({"-S", longSn, "-T", "tok=en", "-R", "a.example,b.example", "-D", "start", "extra"});
    ASSERT_EQ(p.status, -1);
    EXPECT_TRUE(p.opts.ClientMode);
    EXPECT_EQ(p.opts.Words, (std::vector<std::string>{"start", "extra"}));
    EXPECT_EQ(std::string(p.opts.DevInfo.Sn), longSn);
    EXPECT_STREQ(p.opts.DevInfo.Token, "tok=en");
    EXPECT_STREQ(p.opts.DevInfo.Domains, "a.example,b.example");

    p = Parse({"-c", "-D", "stop"});
    EXPECT_TRUE(p.opts.Cleanup);
    EXPECT_TRUE(p.opts.ClientMode);
}

TEST(ServiceOptions, TokenFromStandardInputOrAnInheritedDescriptor)
{
    const size_t max = sizeof(QN_MOBILE_DEV_INFO::Token) - 1;
    const struct {
        const char *Source; // "-" or "fd:" followed by the pipe's descriptor
        std::string Input;
        int Status;
        const char *Token;
    } cases[] = {
        {"-", "tok-from-stdin\n", -1, "tok-from-stdin"},
        {"-", "no-line-end", -1, "no-line-end"},
        {"-", "crlf\r\nsecond line", -1, "crlf"},
        {"fd:", "tok-from-fd\n", -1, "tok-from-fd"},
        {"fd:", std::string(max, 't') + "\n", -1, nullptr},
        {"fd:", std::string(max + 1, 't') + "\n", 1, ""},
        {"-", "\n", 1, ""},
        {"-", "", 1, ""},
        {"-", "two words\n", 1, ""},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(static_cast<ssize_t>(c.Input.size()), write(fds[1], c.Input.data(), c.Input.size()));
        close(fds[1]);
        std::string source = c.Source;
        int saved = -1;
        if (source == "-") {
            saved = dup(0);
            ASSERT_EQ(0, dup2(fds[0], 0));
            close(fds[0]);
        } else {
            source += std::to_string(fds[0]);
        }
        Parsed p = Parse({"-S", "sn", "-T", source, "-D", "start"});
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        } else {
            // The descriptor was the program's to close.
            EXPECT_EQ(-1, fcntl(fds[0], F_GETFD)) << c.Input;
        }
        EXPECT_EQ(c.Status, p.status) << c.Input;
        if (c.Status == -1) {
            EXPECT_EQ(std::string(c.Token != nullptr ? c.Token : std::string(max, 't').c_str()), p.opts.DevInfo.Token)
                << c.Input;
        }
    }
    EXPECT_EQ(1, Parse({"-T", "fd:x", "-D", "start"}).status);
    EXPECT_EQ(1, Parse({"-T", "fd:987654", "-D", "start"}).status);
}

TEST(ServiceOptions, WorkAndProductDirectories)
{
    qntest::TempDir work, product;
    Parsed p = Parse({"-P", product.path(), "-p", work.path()});
    ASSERT_EQ(p.status, -1);
    EXPECT_STREQ(p.opts.Args.WorkPath, work.path().c_str());
    EXPECT_STREQ(p.opts.Args.ProductConfDir, product.path().c_str());
    EXPECT_STREQ(QN_GetLinuxWorkPath(), work.path().c_str());
    // -P wins over -p in either order.
    EXPECT_STREQ(QN_GetLinuxProductConfPath(), product.path().c_str());

    // A relative path is resolved.
    ASSERT_EQ(mkdir(work.file("sub").c_str(), 0700), 0);
    std::string rel = work.path() + "/sub/..";
    p = Parse({"-p", rel});
    EXPECT_STREQ(p.opts.Args.WorkPath, work.path().c_str());
}

TEST(ServiceOptions, EndsWithStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"-h"}, 1},
        {{"-x"}, 1},
        {{"-p", "/nonexistent/qn-work"}, 1},
        {{"-P", "/nonexistent/qn-product"}, 1},
        {{"-t", "bad name"}, 1},
        {{"-t", "a/b"}, 1},
        {{"-t", "sixteen-chars-xx"}, 1},
        {{"-t", ""}, 1},
        {{"-b", "abc"}, 1},
        {{"-b", "-1"}, 1},
        {{"-q", "12x"}, 1},
        {{"-m", ""}, 1},
        {{"-p"}, 1}, // a missing argument prints the usage
        // A device field is never cut: the start would carry another serial, token or domains.
        {{"-S", std::string(256, 's'), "-T", "t", "-D", "start"}, 1},
        {{"-S", "s", "-T", std::string(128, 't'), "-D", "start"}, 1},
        {{"-S", "s", "-T", "t", "-R", std::string(1024, 'd'), "-D", "start"}, 1},
        // The start text separates its fields by white space.
        {{"-S", "s n", "-T", "t", "-D", "start"}, 1},
        {{"-S", "s", "-T", "t\tk", "-D", "start"}, 1},
        {{"-S", "s", "-T", "t", "-R", "a.example, b.example", "-D", "start"}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Parse(c.args).status, c.status) << c.args[0] << (c.args.size() > 1 ? " " + c.args[1] : "");
}

TEST(ServiceOptions, VersionReadsTheDirectoryKnownSoFar)
{
    qntest::TempDir work;
    {
        FILE *f = fopen(work.file("version").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# comment\n\n6.1.0-e2e\nsecond\n", f);
        fclose(f);
    }
    std::string args0 = "quiltnet";
    std::vector<std::string> args = {args0, "-p", work.path(), "-v", "-x"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    QN_SERVICE_OPTIONS opts;
    testing::internal::CaptureStdout();
    int status = _QN_ParseServiceOptions(static_cast<int>(args.size()), argv.data(), &opts);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0); // -x after -v is never read
    EXPECT_TRUE(qntest::Matches(out, "Durir orovov ORA \\(Build: 2\\.0\\.0; [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4}-"
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)\n6\\.1\\.0-e2e\n"))
        << out;
}

TEST(ServiceOptions, TunNameValidity)
{
    const std::pair<const char *, bool> cases[] = {
        {"tun99", true},
        {"a", true},
        {"fifteen-chars-x", true},
        {"sixteen-chars-xx", false},
        {"", false},
        {"a b", false},
        {"a/b", false},
        {"a:b", false},
        {".", false},
        {"..", false},
        {"tun\t", false},
        {"x;rm", true}, // never reaches a shell, and the kernel accepts it
    };
    for (const auto &c : cases)
        EXPECT_EQ(QN_ServiceTunNameValid(c.first), c.second) << c.first;
}

} // namespace
