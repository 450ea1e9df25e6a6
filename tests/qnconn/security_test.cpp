// The agent liveness watchdog: its token table from a root-only file (none: no watchdog),
// keepalives with right and wrong tokens, bypass at the sixth silent period, and the handler's
// other types.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qnconn/netio/netio.h"
#include "qnconn/qn_security.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/tessel/test_util.h"

namespace {

const char kTokens[] = "0x11111111 0x22222222 3 4 5 6 7 8 9 10 11 12 13 14 15 0xffffffff\n";

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the token file must be root's";
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        if (g_MemModId < 0) {
            g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
            ownMemMod = true;
        }
        path = dir.file("keepalive.tokens");
        _QN_SecurityTokenFileSet(path.c_str());
        QN_NetIoBypassSet(0);
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        QN_SecurityExit();
        _QN_SecurityTokenFileSet(nullptr);
        QN_NetIoBypassSet(0);
        if (ownMemMod) {
            QN_MemModUnRegister(g_MemModId);
            g_MemModId = -1;
        }
        QN_TimerModuleExit();
    }
    void Write(const char *Text, mode_t Mode)
    {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, Mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, Text, strlen(Text)), static_cast<ssize_t>(strlen(Text)));
        fchmod(fd, Mode);
        close(fd);
    }
    // One keepalive over the handler: its return code.
    int32_t KeepAlive(uint32_t Value, uint32_t Token, uint16_t Type = QN_DISPATCH_TYPE_SECURITY_KEEPALIVE,
                      uint32_t Len = 8)
    {
        uint8_t p[8];
        memcpy(p, &Value, 4);
        memcpy(p + 4, &Token, 4);
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(QN_DISPATCH_DEFAULT_BUF_SIZE);
        EXPECT_NE(d, nullptr);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_SECURITY, Type);
        QN_DispatchPut(d, p, Len);
        d = _QN_SecurityConfigFunc(d);
        int32_t rc = QN_DispatchGetRetCode(d);
        QN_DispatchFreeDesc(d);
        return rc;
    }
    uint32_t Expected(uint32_t Value, uint32_t Index)
    {
        uint32_t out = 0;
        QN_SecurityKeepAliveEncrypt32(reinterpret_cast<const uint8_t *>(&Value), &out, Index, 0);
        return out;
    }
    qntest::TempDir dir;
    std::string path;
    bool ownMemMod = false;
};

TEST_F(SecurityTest, NoTokenTableNoWatchdog)
{
    struct Case {
        const char *What;
        const char *Text; // nullptr: no file
        mode_t Mode;
    } cases[] = {
        {"missing", nullptr, 0600},
        {"readable by others", kTokens, 0644},
        {"fifteen numbers", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n", 0600},
        {"seventeen numbers", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", 0600},
        {"a word", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x\n", 0600},
        {"a negative number", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -1\n", 0600},
    };
    for (const Case &c : cases) {
        unlink(path.c_str());
        if (c.Text != nullptr)
            Write(c.Text, c.Mode);
        EXPECT_EQ(QN_SecurityInit(), 0) << c.What << ": the datapath runs on";
        EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_SECURITY), nullptr) << c.What;
        QN_SecurityExit();
    }
}

TEST_F(SecurityTest, BypassAtTheSixthSilentPeriod)
{
    Write(kTokens, 0600);
    ASSERT_EQ(QN_SecurityInit(), 0);
    ASSERT_NE(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_SECURITY), nullptr);
    for (int run = 1; run <= 5; run++) {
        _QN_SecurityTimerFunc();
        EXPECT_EQ(QN_NetIoIsBypass(), 0u) << "run " << run;
    }
    _QN_SecurityTimerFunc();
    EXPECT_EQ(QN_NetIoIsBypass(), 1u) << "the sixth run";
    _QN_SecurityTimerFunc();
    EXPECT_EQ(QN_NetIoIsBypass(), 1u);
    // A valid keepalive resets the count but does not end the bypass.
    EXPECT_EQ(KeepAlive(0x01020304, Expected(0x01020304, 0)), 0);
    EXPECT_EQ(_QN_SecurityAgentAlivedErr(), 0);
    EXPECT_EQ(QN_NetIoIsBypass(), 1u);
}

TEST_F(SecurityTest, KeepAliveTokens)
{
    Write(kTokens, 0600);
    ASSERT_EQ(QN_SecurityInit(), 0);
    struct Step {
        const char *What;
        uint32_t Value;
        bool Right;     // the right token for the current index
        uint32_t Wrong; // else this token
        int32_t Err;    // the count afterwards, after two timer runs before the keepalive
    } steps[] = {
        {"right token at index 0", 7, true, 0, 0},     {"wrong token: the count runs on", 7, false, 0x1234567f, 2},
        {"the index moved to 0xf", 9, true, 0, 0},     {"wrong again, index 3", 9, false, 0xabc3, 2},
        {"right for index 3", 0xdeadbeef, true, 0, 0},
    };
    uint32_t index = 0;
    for (const Step &s : steps) {
        _QN_SecurityTimerFunc();
        _QN_SecurityTimerFunc();
        uint32_t token = s.Right ? Expected(s.Value, index) : s.Wrong;
        EXPECT_EQ(KeepAlive(s.Value, token), 0) << s.What << ": answered 0 whatever the token";
        index = token & 0xf;
        EXPECT_EQ(_QN_SecurityAgentAlivedErr(), s.Err) << s.What;
    }
    EXPECT_NE(Expected(7, 0), Expected(7, 1)) << "the table takes part";
    EXPECT_EQ(KeepAlive(1, 1, 2), -EINVAL) << "type 2";
    EXPECT_EQ(KeepAlive(1, 1, QN_DISPATCH_TYPE_SECURITY_KEEPALIVE, 4), -EINVAL) << "a short keepalive";
    QN_SecurityExit();
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_SECURITY), nullptr);
}

} // namespace
