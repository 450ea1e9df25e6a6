// The start-up replay: nothing without a main database; otherwise every step in its order, the
// set step only with the peer-site database, a failing step stopping nothing; the login flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"
#include "cpe-agent/src/core/agent_persist_replay.h"
#include "cpe-agent/src/core/agent_registry.h"
#include "cpe-agent/src/services/configure_handlers_standin.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

// The access-name and set steps are the modules'; here they only record their place in the order.
void RecordAcsNameRecovery(void)
{
    QN_ConfigStandinRecord("QN_RecoverAcsNameConf", "");
}

int RecordIpsetRecovery(void)
{
    return QN_ConfigStandinRecord("QN_AgentIpsetPersistentConfRecovery", "");
}

// So is the LAN step, which answers what the test scripts.
int RecordLanRecovery(void)
{
    return QN_ConfigStandinRecord("QN_AgentLanPersistentConfRecovery", "");
}

class PersistReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QN_LinuxAgentFilePathInit(dir_.path().c_str(), nullptr), 0);
        QN_ConfigStandinReset();
        QN_AgentDisableRecoverPersistentConfFlag();
        saved_ = g_AgentCoreHooks;
        g_AgentCoreHooks.AcsNameRecovery = RecordAcsNameRecovery;
        g_AgentCoreHooks.IpsetRecovery = RecordIpsetRecovery;
        g_AgentCoreHooks.LanRecovery = RecordLanRecovery;
    }
    void TearDown() override
    {
        QN_ConfigStandinReset();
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
    EXPECT_TRUE(QN_ConfigStandinCalls().empty());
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
        QN_ConfigStandinReset();
        QN_AgentDisableRecoverPersistentConfFlag();
        if (c.PeerDb)
            qnagenttest::WriteFile(dir_.file("PeerNetPersistentConf.db"), "");
        QN_ConfigStandinSetNext("QN_AgentLanPersistentConfRecovery", -EIO);
        EXPECT_EQ(QN_AgentRecoverDbPersistentConf(), 0) << "only the last step's result counts";
        EXPECT_EQ(QN_ConfigStandinCalls(), c.Calls);
        EXPECT_TRUE(QN_AgentGetRecoverPersistentConfFlag());
    }
    QN_AgentDisableRecoverPersistentConfFlag();
    EXPECT_FALSE(QN_AgentGetRecoverPersistentConfFlag());
}

} // namespace
