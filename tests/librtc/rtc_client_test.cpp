// The client's start without a datapath, its host helpers, the memory module and the stop of a
// process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "librtc/rtc_client.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tests/common/qn_test_common.h"

namespace {

using qntest::ReadFile;
using qntest::TempDir;

// Tests the client's start when no server answers, then the helpers it uses on the host: running
// commands, parsing a subnet, writing files, counting memory and ending a process. Each test opens
// the agent log in its own temporary folder, and Log reads it back where the outcome shows only
// there. Helpers report failures as negative codes, and the tables pair inputs with the exact code
// and with what is left in the caller's buffers.
class RtcClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0); }
    void TearDown() override { QN_AgentLogDtor(); }
    std::string Log() const { return ReadFile(dir_.file("qn_agent.log")); }
    TempDir dir_;
};

TEST_F(RtcClient, StartWithoutDatapathAnswersZeroAndKeepsTheCountAtZero)
{
    // Port 1 on loopback: nothing listens there.
    QN_DispatchSetServerPort(1, 1);
    QN_ImcSetServerPort(1, 0);
    // The refused connection is not an error to the caller: the start returns 0, the reference
    // count stays 0, and only the log tells of the failure.
    EXPECT_EQ(QN_RTCInit(dir_.file("qn_agent.log").c_str()), 0);
    EXPECT_EQ(QN_RTCInitRef(), 0);
    EXPECT_TRUE(QN_RTCisSocketConfig());
    // Leaving with the count already at 0 must not take it below; it just logs "already exit(0)".
    QN_RTCExit();
    std::string log = Log();
    EXPECT_NE(log.find("QN Librtc version: 6.1.0.1436, git: "), std::string::npos);
    EXPECT_NE(log.find("failed to init dispatch client, tavik to do"), std::string::npos);
    EXPECT_NE(log.find("librtc already exit(0)"), std::string::npos);
    // Drops the memory module so that a registration from this start does not reach the tests that
    // follow.
    QN_LibrtcMemModuleUnregister();
}

TEST_F(RtcClient, ExecCmdCollectsWholeLinesBelowTheSize)
{
    // A line is kept whole or not at all. With size 16 the first line takes 9 bytes and the second
    // would make 18, so 9 is returned; size 19 holds both plus the terminator. Rc -1 is a marker
    // of the table, not a return value: it asks for a positive count and a matching start, as the
    // rest of the text from ls varies.
    const struct {
        const char *Cmd;
        int Size;
        int Rc;
        const char *Out;
    } cases[] = {
        {"printf %s%s 12345678 12345678", 100, 16, "1234567812345678"},
        {"seq 10000000 10000001", 16, 9, "10000000\n"}, // the second line would make 18
        {"seq 10000000 10000001", 19, 18, "10000000\n10000001\n"},
        {"true", 8, 0, ""},
        {"ls /nonexistent-librtc-test", 200, -1, "ls: "},           // error output joins (count checked >0)
        {"echo a; touch /tmp/librtc-should-not-exist", 100, 0, ""}, // shell syntax: not run
        {"no-such-program-librtc", 100, 0, ""},
    };
    for (const auto &c : cases) {
        // The filling of 'x' exposes a missing terminator, also when a command prints nothing, and
        // strnlen keeps the check inside the buffer.
        std::vector<char> buf(static_cast<size_t>(c.Size), 'x');
        int rc = QN_RTCExecCmd(c.Cmd, buf.data(), c.Size);
        std::string out(buf.data(), strnlen(buf.data(), buf.size()));
        if (c.Rc < 0) {
            EXPECT_GT(rc, 0) << c.Cmd;
            EXPECT_EQ(out.rfind(c.Out, 0), 0u) << c.Cmd << ": " << out;
        } else {
            EXPECT_EQ(rc, c.Rc) << c.Cmd;
            EXPECT_EQ(out, c.Out) << c.Cmd;
        }
    }
    // Had the text gone through a shell, the part behind the semicolon would have created this
    // file.
    EXPECT_FALSE(qntest::FileExists("/tmp/librtc-should-not-exist"));
}

TEST_F(RtcClient, SystemAndExitStatus)
{
    // A command that ran and failed reports its own exit status (1 for false), while one refused
    // for its shell syntax reports -1 because nothing ran.
    const struct {
        const char *Cmd;
        int Rc;
        int32_t Status;
        int SystemRc;
    } cases[] = {
        {"true", 0, 0, 0},
        {"false", -253, 1, -1},
        {"sh -c exit\\ 3", -253, -1, -1}, // shell syntax is refused before anything runs
        {"no-such-program-librtc", -253, 127, -1},
        {"true && false", -253, -1, -1},
    };
    for (const auto &c : cases) {
        // The start value 99 is no expected status, so it shows whether the call wrote one.
        int32_t status = 99;
        EXPECT_EQ(QN_RTCSystemAndGetExitStatus(c.Cmd, &status), c.Rc) << c.Cmd;
        // For a program that does not exist only the return code is compared, not the status.
        if (c.Status != 127) {
            EXPECT_EQ(status, c.Status) << c.Cmd;
        }
        // This runs the command a second time; the plain variant folds every failure into -1.
        EXPECT_EQ(QN_RTCSystem(c.Cmd), c.SystemRc) << c.Cmd;
    }
    std::string marker = dir_.file("three");
    int32_t status = 0;
    EXPECT_EQ(QN_RTCSystemAndGetExitStatus(("touch " + marker).c_str(), &status), 0);
    // The file proves that the command really ran and did not merely return 0.
    EXPECT_TRUE(qntest::FileExists(marker));
    // Secrets never reach the log in the clear.
    QN_RTCSystem("true password=hunter2");
    EXPECT_EQ(Log().find("hunter2"), std::string::npos);
}

TEST_F(RtcClient, FormattedCommandsAreBounded)
{
    // "true " takes 5 characters, so 1018 more make 1023, the longest command that fits 1024 bytes
    // with its terminator. One more is refused with -75 instead of running a cut command.
    std::string fits(1023 - strlen("true "), 'a');
    EXPECT_EQ(QN_RTCVpnSystem(0, "true %s", fits.c_str()), 0);
    std::string over = fits + "a";
    EXPECT_EQ(QN_RTCVpnSystem(0, "true %s", over.c_str()), -75);
    char buf[16];
    EXPECT_EQ(QN_RTCVpnExecCmd(buf, sizeof(buf), 7, "printf %s", "ab"), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(QN_RTCVpnExecCmd(buf, sizeof(buf), 7, "true %s", over.c_str()), -75);
}

TEST_F(RtcClient, ParseIpSubnet)
{
    // Left is the text after the call: the parser ends the string at the slash, even when it then
    // refuses the mask, but leaves it whole when the length is too small. The large masks are
    // chosen so that a cut would look valid: 280 - 256 and 4294967320 - 4294967296 are both 24.
    const struct {
        const char *Text;
        int Len;
        int Rc;
        uint32_t Ip;
        uint8_t Mask;
        const char *Left;
    } cases[] = {
        {"10.1.2.0/24", 32, 0, 0x0a010200, 24, "10.1.2.0"},
        {"10.1.2.3", 32, 0, 0x0a010203, 32, "10.1.2.3"},
        {"10.1.2.0/x", 32, -11, 0, 0, "10.1.2.0"},
        {"10.1.2.0/40", 32, 0, 0x0a010200, 40, "10.1.2.0"},
        {"10.1.2/8", 32, -11, 0, 0, "10.1.2"},
        {"10.1.2.0/24", 5, -3, 0, 0, "10.1.2.0/24"},
        {"10.1.2.0/ 24 ", 32, 0, 0x0a010200, 24, "10.1.2.0"},
        // A mask that the byte cannot hold is refused, not cut to another prefix.
        {"10.1.2.0/280", 32, -11, 0, 0, "10.1.2.0"},
        {"10.1.2.0/4294967320", 32, -11, 0, 0, "10.1.2.0"},
        {"10.1.2.0/-1", 32, -11, 0, 0, "10.1.2.0"},
        // Text behind the mask or the address is not part of either.
        {"10.1.2.0/24x", 32, -11, 0, 0, "10.1.2.0"},
        {"10.1.2.3x", 32, -11, 0, 0, "10.1.2.3x"},
    };
    for (const auto &c : cases) {
        // The parser writes into its input, so each row needs a writable copy of the literal.
        char text[64];
        snprintf(text, sizeof(text), "%s", c.Text);
        uint32_t ip = 0;
        uint8_t mask = 0;
        EXPECT_EQ(QN_RTCParseIpSubnet(text, c.Len, &ip, &mask), c.Rc) << c.Text;
        // Address and mask have a meaning only on success.
        if (c.Rc == 0) {
            EXPECT_EQ(ip, c.Ip) << c.Text;
            EXPECT_EQ(mask, c.Mask) << c.Text;
        }
        EXPECT_STREQ(text, c.Left) << c.Text;
    }
}

TEST_F(RtcClient, WriteFileVariants)
{
    std::string path = dir_.file("out");
    // The plain variant does not create a file (-2), while the Sync variant does.
    EXPECT_EQ(QN_RTCWriteFile("abc", 3, path.c_str()), -2);
    EXPECT_EQ(QN_RTCWriteFileSync("abc", 3, path.c_str()), 0);
    EXPECT_EQ(ReadFile(path), "abc");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(QN_RTCWriteFile("xy", 2, path.c_str()), 0);
    // Writing starts at the front without truncating: "xy" over "abc" leaves the old "c".
    EXPECT_EQ(ReadFile(path), "xyc");
    // A symbolic link at the name is not followed.
    std::string link = dir_.file("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // -40 is ELOOP on Linux, the error for refusing to open a symbolic link.
    EXPECT_EQ(QN_RTCWriteFileSync("zz", 2, link.c_str()), -40);
    EXPECT_EQ(ReadFile(path), "xyc");
}

TEST_F(RtcClient, MemoryModule)
{
    // The registration is global and may be left from an earlier test; without it an allocation
    // must return null.
    QN_LibrtcMemModuleUnregister();
    EXPECT_EQ(QN_LibrtcMemAlloc(16), nullptr);
    ASSERT_EQ(QN_LibrtcMemModuleRegister(), 0);
    void *p = QN_LibrtcMemAlloc(16);
    ASSERT_NE(p, nullptr);
    char usage[64];
    ASSERT_EQ(QN_LibrtcMemGetUsage(usage, sizeof(usage)), 0);
    std::string text = usage;
    // Only the start is compared, as the size may include overhead beyond the 16 bytes asked for.
    EXPECT_EQ(text.rfind("[MEMINFO]LIBRTC:Counter=1,Size=", 0), 0u) << text;
    // The buffer has room for the text but not for its terminator, so it is one byte short and
    // gives -75.
    std::vector<char> tight(text.size());
    EXPECT_EQ(QN_LibrtcMemGetUsage(tight.data(), static_cast<uint32_t>(tight.size())), -75);
    QN_LibrtcMemFree(p);
    QN_LibrtcMemModuleUnregister();
    // A second unregister must be harmless and leave the id at -1.
    QN_LibrtcMemModuleUnregister();
    EXPECT_EQ(g_LibrtcModID, -1);
}

// The child never returns into the test program: pause comes back after a handled signal, so the
// loop puts it to sleep again until a signal ends it.
pid_t Spawn(bool IgnoreTerm)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (IgnoreTerm)
            signal(SIGTERM, SIG_IGN);
        for (;;)
            pause();
    }
    return pid;
}

TEST_F(RtcClient, KillPidOfOwnChildren)
{
    const struct {
        const char *Name;
        bool IgnoreTerm;
    } cases[] = {{"ends on SIGTERM", false}, {"ignores SIGTERM", true}};
    // The second child ignores SIGTERM, so the call can return 0 only by going on to a signal that
    // cannot be ignored.
    for (const auto &c : cases) {
        pid_t pid = Spawn(c.IgnoreTerm);
        ASSERT_GT(pid, 0);
        // Were the signal to come before SIG_IGN is set, the second case would just repeat the
        // first.
        usleep(50 * 1000); // let the child install its disposition
        EXPECT_EQ(QN_KillPid(pid), 0) << c.Name;
        // Reaped by its pid: no zombie is left.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.Name;
        EXPECT_EQ(errno, ECHILD) << c.Name;
    }
    // To kill, 0 and negative numbers mean process groups, with 0 being the caller's own, so they
    // must be refused before any signal is sent.
    EXPECT_EQ(QN_KillPid(0), -2);
    EXPECT_EQ(QN_KillPid(-5), -2);
}

} // namespace
