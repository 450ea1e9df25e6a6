/*
 * Sends log configuration commands straight to _QN_LogConfigFunc and checks the reply and the
 * module table. Run packs a type and a text into a dispatch descriptor, lets the handler answer in
 * that same descriptor and hands back the payload. Code reads such a payload as a result number,
 * and State prints a module's row of g_QNLogModuleState for comparison. The table is empty when a
 * test starts, so modules must be registered before a command names them.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_config.h"
#include "tessel/common/qn_mem.h"

namespace {

// Runs with a log module table of its own (the process's table is put back afterwards) and
// the modules a datapath registers.
class LogConfigCmdTest : public testing::Test {
protected:
    void SetUp() override
    {
        memcpy(saved_, g_QNLogModuleState, sizeof(saved_));
        // Zeroed slots count as unregistered; otherwise registering a module the process already
        // has would be refused and its old settings would stay.
        memset(g_QNLogModuleState, 0, sizeof(g_QNLogModuleState));
        mod_ = QN_MemModRegister("log_config_test", sizeof("log_config_test") - 1);
        ASSERT_GE(mod_, 0);
        g_MemModId = mod_;
    }
    void TearDown() override
    {
        memcpy(g_QNLogModuleState, saved_, sizeof(saved_));
        QN_MemModUnRegister(mod_);
        g_MemModId = -1;
    }
    // The last three arguments are level, interval and burst, in the order State prints them: an
    // untouched DATAPATH reads 2,5,30.
    void RegisterDatapathModules()
    {
        QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", 3, 5, 30);
        QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", 2, 5, 30);
        QN_LogModuleRegister(QN_LOG_MOD_SECURITY, "SECURITY", 2, 5, 30);
        QN_LogModuleRegister(QN_LOG_MOD_ENGINE, "ENGINE", 2, 5, 50);
        QN_LogModuleRegister(QN_LOG_MOD_SECURITY_ENGINE, "SecurityEngine", 2, 5, 150);
        QN_LogModuleRegister(QN_LOG_MOD_DEFAULT, "Default", 2, 5, 150);
    }
    // Runs one command; the reply's payload.
    std::string Run(uint16_t Type, const std::string &Text)
    {
        QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_LOG, Type);
        QN_DispatchPut(d, Text.data(), static_cast<uint32_t>(Text.size()));
        EXPECT_EQ(_QN_LogConfigFunc(d), d);
        EXPECT_EQ(QN_DispatchHeader(d)->Module, QN_DISPATCH_MOD_LOG);
        EXPECT_EQ(QN_DispatchHeader(d)->Type, Type);
        // Length counts 8 bytes besides the payload. The size is passed on because a payload may
        // hold zero bytes: result 0 is four of them.
        std::string out(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - 8);
        QN_DispatchFreeDesc(d);
        return out;
    }
    int32_t Code(uint16_t Type, const std::string &Text)
    {
        std::string out = Run(Type, Text);
        // Stays 1 when the reply is not exactly 4 bytes, a value no test expects, so a malformed
        // reply fails the comparison.
        int32_t code = 1;
        if (out.size() == 4)
            memcpy(&code, out.data(), 4);
        return code;
    }
    std::string State(uint8_t Module)
    {
        const QN_LOG_MODULE_STATE_S &s = g_QNLogModuleState[Module];
        return std::to_string(s.Level) + "," + std::to_string(s.RateLimit.interval) + "," +
               std::to_string(s.RateLimit.burst);
    }

    QN_LOG_MODULE_STATE_S saved_[QN_LOG_MOD_MAX];
    int mod_ = -1;
};

} // namespace

// The answer is 0 even when an item is refused, so the table shows what took effect. The level
// stands alone, but interval and burst count only as a pair: ENGINE=3,10 gives 3,5,50. An unknown
// name ends the command, so after NOSUCH=1 the item DATAPATH=1 is not reached. SecurityEngine=1
// matches the name SECURITY first, which leaves ngine=1, not a number, and changes neither module.
TEST_F(LogConfigCmdTest, SettingItems)
{
    struct {
        const char *Text;
        uint8_t Module;
        const char *Want; // level, interval, burst afterwards
    } cases[] = {
        {"datapath=1", QN_LOG_MOD_DATAPATH, "1,5,30"},
        {"ENGINE=3,10,200", QN_LOG_MOD_ENGINE, "3,10,200"},
        {"ENGINE=3,10", QN_LOG_MOD_ENGINE, "3,5,50"},
        {"ENGINE=4,x,7 DATAPATH=0", QN_LOG_MOD_ENGINE, "4,5,50"},
        {"ENGINE=4,x,7 DATAPATH=0", QN_LOG_MOD_DATAPATH, "0,5,30"},
        {"ACS=9", QN_LOG_MOD_ACS, "3,5,30"},
        {"  acs=0x4  ", QN_LOG_MOD_ACS, "4,5,30"},
        {"ENGINE=010,0x10,012", QN_LOG_MOD_ENGINE, "2,16,10"}, // octal 8: refused as a level only
        {"ENGINE=06,0x10,012", QN_LOG_MOD_ENGINE, "6,16,10"},
        {"NOSUCH=1 DATAPATH=1", QN_LOG_MOD_DATAPATH, "2,5,30"},
        {"SecurityEngine=1", QN_LOG_MOD_SECURITY, "2,5,30"},
        {"SecurityEngine=1", QN_LOG_MOD_SECURITY_ENGINE, "2,5,150"},
        {"DATAPATH=1,2,3,4,5", QN_LOG_MOD_DATAPATH, "1,2,3"},
        {"DATAPATH", QN_LOG_MOD_DATAPATH, "2,5,30"},
        {"DATAPATH=", QN_LOG_MOD_DATAPATH, "2,5,30"},
        {"DATAPATH=-1", QN_LOG_MOD_DATAPATH, "2,5,30"}, // 255 after the cut to 8 bits
        {"", QN_LOG_MOD_DATAPATH, "2,5,30"},
    };
    for (const auto &c : cases) {
        RegisterDatapathModules();
        EXPECT_EQ(Code(QN_DISPATCH_TYPE_LOG_CONFIG, c.Text), 0) << c.Text;
        EXPECT_EQ(State(c.Module), c.Want) << c.Text;
        // Registering again over live entries would be refused and carry one case's values into
        // the next.
        memset(g_QNLogModuleState, 0, sizeof(g_QNLogModuleState));
    }
}

TEST_F(LogConfigCmdTest, LongTokensEndTheCommand)
{
    RegisterDatapathModules();
    std::string longItem = "DATAPATH=1," + std::string(21, '1'); // 32 characters
    ASSERT_EQ(longItem.size(), 32u);
    // The long token is dropped and ENGINE=1 behind it has no effect, yet the answer is 0; 31
    // characters, below, still pass.
    EXPECT_EQ(Code(QN_DISPATCH_TYPE_LOG_CONFIG, longItem + " ENGINE=1"), 0);
    EXPECT_EQ(State(QN_LOG_MOD_DATAPATH), "2,5,30");
    EXPECT_EQ(State(QN_LOG_MOD_ENGINE), "2,5,50");
    std::string fits = "DATAPATH=1,10," + std::string(16, '0') + "7"; // 31 characters, octal
    ASSERT_EQ(fits.size(), 31u);
    EXPECT_EQ(Code(QN_DISPATCH_TYPE_LOG_CONFIG, fits + " ENGINE=1"), 0);
    EXPECT_EQ(State(QN_LOG_MOD_DATAPATH), "1,10,7");
    EXPECT_EQ(State(QN_LOG_MOD_ENGINE), "1,5,50");
}

TEST_F(LogConfigCmdTest, OtherTypesAnswerInvalid)
{
    RegisterDatapathModules();
    for (uint16_t type : {0, 3, 4, 65535})
        EXPECT_EQ(Code(type, "DATAPATH=1"), -22) << type;
    EXPECT_EQ(State(QN_LOG_MOD_DATAPATH), "2,5,30");
}

TEST_F(LogConfigCmdTest, ListingShowsEveryModule)
{
    // Only two slots are filled: empty ones are left out of the listing, and each entry ends in
    // three spaces, the last one too.
    QN_LogModuleRegister(QN_LOG_MOD_DATAPATH, "DATAPATH", 2, 5, 30);
    QN_LogModuleRegister(QN_LOG_MOD_DEFAULT, "Default", 2, 5, 150);
    const std::string tail = "\nlevel: trace(0) debug(1) info(2) warning(3) error(4) critical(5) disable(6)\n"
                             "set log level and ratelimit: echo \"<module>\"=<loglevel[,interval,burst]>\n";
    EXPECT_EQ(Run(QN_DISPATCH_TYPE_LOG_GET, ""), "DATAPATH(2,5,30)   Default(2,5,150)   \n" + tail);
    // Appended after what the request carried.
    EXPECT_EQ(Run(QN_DISPATCH_TYPE_LOG_GET, "req:"), "req:DATAPATH(2,5,30)   Default(2,5,150)   \n" + tail);
}

TEST_F(LogConfigCmdTest, ModuleEightIsRegisteredOnce)
{
    // Clears a handler the process may have registered, so that the first init can succeed.
    QN_LogConfigExit();
    EXPECT_EQ(QN_LogConfigInit(), 0);
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_LOG), _QN_LogConfigFunc);
    EXPECT_EQ(QN_LogConfigInit(), -52);
    QN_LogConfigExit();
    EXPECT_EQ(QN_DispatchGetModuleFunc(QN_DISPATCH_MOD_LOG), nullptr);
}
