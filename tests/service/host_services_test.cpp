// Connection event names and their log line, fixed host commands, and the small system files.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "service/conn_event_log.h"
#include "service/host_cmd.h"
#include "service/sys_file.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_con_state_notify.h"
#include "tests/tessel/test_util.h"

namespace {

TEST(HostServices, ConnNotifyTypeDesc)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "Conn UP"},          {8, "Conn UP"},
        {10, "Conn Recreate"},   {11, "UnKnow Event"},
        {31, "UnKnow Event"},    {32, "Link UP"},
        {34, "Link Srtt"},       {35, "UnKnow Event"},
        {64, "LTT Established"}, {83, "LTT Exceeded the limit"},
        {84, "UnKnow Event"},    {127, "UnKnow Event"},
        {128, "DupConn UP"},     {129, "DupConn Down"},
        {130, "UnKnow Event"},   {0xffffffff, "UnKnow Event"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(QN_ConnNotifyTypeDesc(c.first), c.second) << c.first;
}

TEST(HostServices, DeviceNotifyLogsConnectionEvents)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    QN_CON_STATE_NOTIFY n = {};
    n.Type = 64;
    n.Id = 7;
    n.Value = 9;
    n.SrcIp.V4 = 0x0a000001; // 10.0.0.1 as a host-order value
    n.SrcPort = 500;
    n.DstIp.V4 = 0xc0a80102;
    n.DstPort = 4500;
    QN_LinuxDeviceDirectlyNotify(2, 240, &n, sizeof(n));
    QN_LinuxDeviceDirectlyNotify(3, 240, &n, sizeof(n));     // other modules are ignored
    QN_LinuxDeviceDirectlyNotify(2, 240, &n, sizeof(n) - 1); // a short record is not read
    QN_LinuxDeviceDirectlyNotify(2, 240, nullptr, 64);
    std::vector<std::string> lines = log.Lines();
    EXPECT_TRUE(qntest::HasLine(lines, "<Info>mobile device recv event from dp: Type=64[LTT Established], Id=7 "
                                       "Value=9 Source=10.0.0.1:500 Dest=192.168.1.2:4500"))
        << log.Text();
    size_t events = 0;
    for (const std::string &l : lines)
        events += l.find("Type=") != std::string::npos;
    EXPECT_EQ(events, 1U);
}

// A key update carries the keys themselves: the log names their lengths and never their bytes.
TEST(HostServices, DeviceNotifyLogsKeyLengthsOnly)
{
    qntest::ProcessLog log;
    ASSERT_TRUE(log.ok());
    QN_CON_CRYPTO_SA_NOTIFY k = {};
    k.ConnId = 0x01000005;
    k.CryptoSuite = 4;
    k.CipherKeyLen = 16;
    k.HmacKeyLen = 32;
    memset(k.CipherKey, 0xAB, sizeof(k.CipherKey));
    memset(k.HmacKey, 0xCD, sizeof(k.HmacKey));
    QN_LinuxDeviceDirectlyNotify(2, 242, &k, sizeof(k));
    QN_LinuxDeviceDirectlyNotify(2, 242, &k, sizeof(k) - 1); // a short record is not read
    const std::string text = log.Text();
    EXPECT_NE(text.find("crypto SA Type=0 ConnId=16777221 BuddyConnId=0 Suite=4 CipherKeyLen=16 HmacKeyLen=32"),
              std::string::npos)
        << text;
    // Searched without the lines' time stamps, whose milliseconds may read 171 or 205.
    std::string said;
    for (const std::string &l : log.Lines())
        said += l.substr(l.find(']') == std::string::npos ? 0 : l.find(']') + 1) + "\n";
    for (const char *bytes : {"abab", "ABAB", "cdcd", "CDCD", "171", "205", "2880154539", "3452816845"})
        EXPECT_EQ(said.find(bytes), std::string::npos) << bytes << " in " << text;
    EXPECT_EQ(text.find("Type=0["), std::string::npos) << "not read as a state notice";
}

TEST(HostServices, RunCmdRunsFixedCommandsWithoutAShell)
{
    qntest::ProcessLog log;
    qntest::TempDir dir;
    std::string marker = dir.file("m");
    EXPECT_EQ(QNEnv_RunCmd("touch %s", marker.c_str()), 0);
    EXPECT_TRUE(qntest::FileExists(marker));
    EXPECT_EQ(QNEnv_RunCmd("false"), 1);
    EXPECT_EQ(QNEnv_RunCmd("%s", ""), -1);
    // Shell syntax is refused instead of being handed to a shell.
    std::string evil = dir.file("evil");
    EXPECT_EQ(QNEnv_RunCmd("true; touch %s", evil.c_str()), -1);
    EXPECT_EQ(QNEnv_RunCmd("true $(touch %s)", evil.c_str()), -1);
    EXPECT_FALSE(qntest::FileExists(evil));
    EXPECT_TRUE(qntest::HasLine(log.Lines(), "<Info>touch " + marker));

    // 255 characters run; 256 are logged cut and not run.
    std::string pad255 = "true " + std::string(250, 'x');
    std::string pad256 = pad255 + "y";
    EXPECT_EQ(QNEnv_RunCmd("%s", pad255.c_str()), 0);
    EXPECT_EQ(QNEnv_RunCmd("%s", pad256.c_str()), -1);
    EXPECT_TRUE(qntest::HasLine(log.Lines(), "<Info>" + pad255));
}

TEST(HostServices, SysReadIntTable)
{
    struct Case {
        std::string text;
        int ret;
        uint32_t value;
    };
    const Case cases[] = {
        {"1\n", 0, 1},
        {"0x10", 0, 16},
        {"010\n", 0, 8},
        {"  42  \n", 0, 42},
        {"-1\n", 0, 0xffffffff},
        {"1 a", 22, 0},
        {"abc", 22, 0},
        {"", 22, 0},
        {"99999999999999999999", 34, 0},
        {std::string(32, '1'), 34, 0},
    };
    for (const Case &c : cases) {
        qntest::TempDir dir;
        std::string path = dir.file("v");
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.text.c_str(), f);
        fclose(f);
        uint32_t v = 0;
        EXPECT_EQ(QNEnv_SysReadInt(path.c_str(), &v), c.ret) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint32_t v;
    EXPECT_EQ(QNEnv_SysReadInt("/nonexistent/qn", &v), 2);
}

TEST(HostServices, SysWriteAndRead)
{
    qntest::TempDir dir;
    std::string path = dir.file("w");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(QNEnv_SysWriteInt(path.c_str(), -5), 0);
    EXPECT_EQ(qntest::ReadFile(path), "-5");
    char buf[8];
    ssize_t n = 0;
    EXPECT_EQ(QNEnv_SysRead(path.c_str(), buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(QNEnv_SysRead(path.c_str(), buf, -1, &n), 22);
    EXPECT_EQ(QNEnv_SysWrite(path.c_str(), "x", -1), 22);
    // No file is created.
    EXPECT_EQ(QNEnv_SysWrite(dir.file("absent").c_str(), "1", 1), 2);
}

} // namespace
