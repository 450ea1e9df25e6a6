// Host commands without a shell: words reach the program unchanged, output is captured, the
// time-out kills, and the child inherits nothing it should not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/linux-uspace/run_cmd.h"
#include "tests/tessel/test_util.h"

namespace {

struct ExitCase {
    std::vector<std::string> argv;
    int status;
    std::string out;
};

TEST(RunCmd, ExitStatusAndOutput)
{
    const ExitCase cases[] = {
        {{"true"}, 0, ""},
        {{"false"}, 1, ""},
        {{"sh", "-c", "exit 7"}, 7, ""},
        {{"echo", "a", "b"}, 0, "a b\n"},
        {{"printf", "%s|", "x y", "$(id)", "`id`;", "*"}, 0, "x y|$(id)|`id`;|*|"},
        {{"/bin/echo", "abs"}, 0, "abs\n"},
    };
    for (const ExitCase &c : cases) {
        QN_RUN_CMD_RESULT r;
        EXPECT_EQ(QN_RunCmdVec(c.argv, nullptr, &r), c.status) << QN_RunCmdLine(c.argv);
        EXPECT_EQ(r.Output, c.out) << QN_RunCmdLine(c.argv);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.SpawnErr, 0);
    }
}

TEST(RunCmd, MissingProgramAndEmptyVector)
{
    QN_RUN_CMD_RESULT r;
    EXPECT_EQ(QN_RunCmdVec({"qn-no-such-program"}, nullptr, &r), -1);
    EXPECT_EQ(r.SpawnErr, ENOENT);
    EXPECT_EQ(QN_RunCmdVec({"/nonexistent/prog"}, nullptr, &r), -1);
    EXPECT_NE(r.SpawnErr, 0);
    EXPECT_EQ(QN_RunCmdArgv(nullptr, nullptr, &r), -1);
    const char *empty[] = {"", nullptr};
    EXPECT_EQ(QN_RunCmdArgv(empty, nullptr, &r), -1);
}

TEST(RunCmd, StderrSeparateOrMerged)
{
    std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; echo out2"};
    QN_RUN_CMD_RESULT r;
    ASSERT_EQ(QN_RunCmdVec(argv, nullptr, &r), 0);
    EXPECT_EQ(r.Output, "out\nout2\n");
    EXPECT_EQ(r.ErrOutput, "err\n");
    QN_RUN_CMD_OPTS merged = {0, TRUE, TRUE};
    ASSERT_EQ(QN_RunCmdVec(argv, &merged, &r), 0);
    EXPECT_EQ(r.Output, "out\nerr\nout2\n");
    EXPECT_EQ(r.ErrOutput, "");
}

TEST(RunCmd, TimeoutKillsTheProcessGroup)
{
    qntest::TempDir dir;
    std::string marker = dir.file("late");
    // The grandchild would write the marker after the time-out unless the whole group dies.
    QN_RUN_CMD_OPTS opts = {300, FALSE, TRUE};
    QN_RUN_CMD_RESULT r;
    EXPECT_EQ(QN_RunCmdVec({"sh", "-c", "(sleep 1; touch " + marker + ") & sleep 20"}, &opts, &r), -1);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.TermSignal, SIGKILL);
    usleep(1500 * 1000);
    EXPECT_FALSE(qntest::FileExists(marker));
}

// A thread's cancel descriptor: readable before the command, nothing starts; readable while it
// runs, the whole group is killed at once, long before the time-out. Other threads' commands
// are not concerned, and without a descriptor a command runs as always.
TEST(RunCmd, CancelDescriptorOfTheThread)
{
    qntest::TempDir dir;
    const std::string marker = dir.file("late");
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    QN_RUN_CMD_OPTS opts = {60000, FALSE, TRUE};
    QN_RUN_CMD_RESULT r;
    std::thread([&] {
        QN_RunCmdSetThreadCancelFd(efd);
        EXPECT_EQ(QN_RunCmdVec({"true"}, &opts, &r), 0) << "not readable: runs";
        std::thread waker([efd] {
            usleep(200 * 1000);
            uint64_t one = 1;
            EXPECT_EQ(write(efd, &one, sizeof(one)), 8);
        });
        EXPECT_EQ(QN_RunCmdVec({"sh", "-c", "(sleep 1; touch " + marker + ") & sleep 50"}, &opts, &r), -1);
        waker.join();
        EXPECT_TRUE(r.Canceled);
        EXPECT_FALSE(r.TimedOut);
        EXPECT_EQ(r.TermSignal, SIGKILL);
        EXPECT_EQ(QN_RunCmdVec({"touch", marker + ".2"}, &opts, &r), -1) << "readable: nothing starts";
        EXPECT_TRUE(r.Canceled);
        EXPECT_EQ(r.SpawnErr, ECANCELED);
        QN_RunCmdSetThreadCancelFd(-1);
        EXPECT_EQ(QN_RunCmdVec({"true"}, &opts, &r), 0);
        EXPECT_FALSE(r.Canceled);
    }).join();
    EXPECT_EQ(QN_RunCmdVec({"true"}, &opts, &r), 0) << "the descriptor was the other thread's";
    usleep(1500 * 1000);
    EXPECT_FALSE(qntest::FileExists(marker)) << "the group went with the command";
    EXPECT_FALSE(qntest::FileExists(marker + ".2"));
    close(efd);
}

TEST(RunCmd, KilledBySignal)
{
    QN_RUN_CMD_RESULT r;
    EXPECT_EQ(QN_RunCmdVec({"sh", "-c", "kill -TERM $$"}, nullptr, &r), -1);
    EXPECT_EQ(r.TermSignal, SIGTERM);
    EXPECT_FALSE(r.TimedOut);
}

TEST(RunCmd, LargeOutputDoesNotBlockAndIsCapped)
{
    QN_RUN_CMD_RESULT r;
    // 3 MiB of output: more than a pipe holds and more than is kept.
    EXPECT_EQ(QN_RunCmdVec({"head", "-c", "3145728", "/dev/zero"}, nullptr, &r), 0);
    EXPECT_EQ(r.Output.size(), QN_RUN_CMD_OUTPUT_MAX);
}

TEST(RunCmd, ChildGetsOnlyStandardStreamsCleanSignalsAndFixedEnvironment)
{
    // A descriptor the caller leaked without close-on-exec must still not reach the command.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    signal(SIGPIPE, SIG_IGN);

    QN_RUN_CMD_RESULT r;
    EXPECT_EQ(
        QN_RunCmdVec({"sh", "-c", "ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status; env"}, nullptr, &r), 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leaked);

    std::vector<std::string> lines = QN_RunCmdSplitLines(r.Output);
    std::vector<std::string> fds, sig, env;
    for (const std::string &l : lines) {
        if (l.rfind("Sig", 0) == 0)
            sig.push_back(l);
        else if (l.find('=') != std::string::npos)
            env.push_back(l);
        else
            fds.push_back(l);
    }
    // 0-2, and the one ls opens for the folder it lists.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
    ASSERT_EQ(sig.size(), 2U);
    EXPECT_EQ(sig[0], "SigBlk:\t0000000000000000");
    // The C library's two internal signals (32 and 33) cannot be reset through posix_spawn and
    // may come ignored from whatever started the test; every standard signal must be default.
    ASSERT_EQ(sig[1].rfind("SigIgn:\t", 0), 0U);
    unsigned long long ign = std::stoull(sig[1].substr(8), nullptr, 16);
    EXPECT_EQ(ign & 0x7fffffffULL, 0ULL) << sig[1];
    bool path = false, lc = false;
    for (const std::string &e : env) {
        path |= e == "PATH=" QN_RUN_CMD_SEARCH_PATH;
        lc |= e == "LC_ALL=C";
    }
    EXPECT_TRUE(path);
    EXPECT_TRUE(lc);
}

TEST(RunCmd, CommandLineText)
{
    EXPECT_EQ(QN_RunCmdLine({"iptables", "-t", "mangle", "-N", "QN_PRE"}), "iptables -t mangle -N QN_PRE");
    EXPECT_EQ(QN_RunCmdLine({"echo", "", "a b", "it's", "x\ny"}), "echo '' 'a b' 'it\\'s' 'x\\x0ay'");
}

TEST(RunCmd, SplitLines)
{
    EXPECT_EQ(QN_RunCmdSplitLines(""), std::vector<std::string>{});
    EXPECT_EQ(QN_RunCmdSplitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(QN_RunCmdSplitLines("a\n"), (std::vector<std::string>{"a"}));
}

TEST(RunCmd, SplitWordsRefusesShellSyntax)
{
    struct Case {
        const char *text;
        BOOL ok;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"sysctl -w net.ipv4.conf.tun99.rp_filter=0", TRUE, {"sysctl", "-w", "net.ipv4.conf.tun99.rp_filter=0"}},
        {"  ip \t link  ", TRUE, {"ip", "link"}},
        {"", FALSE, {}},
        {"   ", FALSE, {}},
        {"iptables -nvL | grep x", FALSE, {}},
        {"ls 2>/dev/null", FALSE, {}},
        {"a; rm -rf /", FALSE, {}},
        {"echo $(id)", FALSE, {}},
        {"echo `id`", FALSE, {}},
        {"a && b", FALSE, {}},
        {"echo 'q'", FALSE, {}},
        {"echo *", FALSE, {}},
        {"a\nb", FALSE, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"stale"};
        EXPECT_EQ(QN_RunCmdSplitWords(c.text, &words), c.ok) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
}

} // namespace
