// The agent registers its memory module and starts the flexible messages before any agent code
// runs; the tests do the same once for the whole executable.
#include <gtest/gtest.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "tessel/common/qn_flex_msg.h"

namespace {

class AgentMemEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_AgentMemModuleRegister());
        ASSERT_EQ(0, QN_FlexMsgInit());
    }
};

const ::testing::Environment *const kAgentMemEnv = ::testing::AddGlobalTestEnvironment(new AgentMemEnvironment);

} // namespace
