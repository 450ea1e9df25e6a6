// The start-up replay: nothing without a main database; otherwise every step in its order, the
// set step only with the peer-site database, a failing step stopping nothing; the login flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/core/agent_persist_replay.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// The steps are the modules'; here they only record their place in the order.
std::vector<std::string> s_Calls;
int s_LanResult = 0;

void RecordAcsNameRecovery(void)
{
    s_Calls.push_back("QN_RecoverAcsNameConf");
}

int RecordIpsetRecovery(void)
{
    s_Calls.push_back("QN_AgentIpsetPersistentConfRecovery");
    return 0;
}

// The LAN step answers what the test scripts.
int RecordLanRecovery(void)
{
    s_Calls.push_back("QN_AgentLanPersistentConfRecovery");
    return s_LanResult;
}

class PersistReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), nullptr), 0);
        s_Calls.clear();
        s_LanResult = 0;
        QN_AgentDisableRecoverPersistentConfFlag();
        saved_ = g_AgentCoreHooks;
        g_AgentCoreHooks.AcsNameRecovery = RecordAcsNameRecovery;
        g_AgentCoreHooks.IpsetRecovery = RecordIpsetRecovery;
        g_AgentCoreHooks.LanRecovery = RecordLanRecovery;
    }
    void TearDown() override
    {
        s_Calls.clear();
        s_LanResult = 0;
        QN_AgentDisableRecoverPersistentConfFlag();
        QN_AgentFilePathRelease();
        g_AgentCoreHooks = saved_;
    }
    QN_AGENT_CORE_HOOKS saved_;
    qnagenttest::TempDir dir_;
};

TEST_F(PersistReplay, WithoutAMainDatabaseNothingRunsAndTheFlagStaysClear)
{
    EXPECT_EQ(QN_AgentRecoverDbPersistentConf(), 0);
    EXPECT_TRUE(s_Calls.empty());
    EXPECT_FALSE(QN_AgentGetRecoverPersistentConfFlag());
}

TEST_F(PersistReplay, StepsRunInOrderAndAFailureStopsNothing)
{
    struct Case {
        bool PeerDb;
        std::vector<std::string> Calls;
    } cases[] = {
        {false, {"QN_RecoverAcsNameConf", "QN_AgentLanPersistentConfRecovery"}},
        {true, {"QN_AgentIpsetPersistentConfRecovery", "QN_RecoverAcsNameConf", "QN_AgentLanPersistentConfRecovery"}},
    };
    qnagenttest::WriteFile(dir_.file("PersistentConf.db"), "");
    for (const Case &c : cases) {
        s_Calls.clear();
        s_LanResult = 0;
        QN_AgentDisableRecoverPersistentConfFlag();
        if (c.PeerDb)
            qnagenttest::WriteFile(dir_.file("PeerNetPersistentConf.db"), "");
        s_LanResult = -EIO;
        EXPECT_EQ(QN_AgentRecoverDbPersistentConf(), 0) << "only the last step's result counts";
        EXPECT_EQ(s_Calls, c.Calls);
        EXPECT_TRUE(QN_AgentGetRecoverPersistentConfFlag());
    }
    QN_AgentDisableRecoverPersistentConfFlag();
    EXPECT_FALSE(QN_AgentGetRecoverPersistentConfFlag());
}

} // namespace
