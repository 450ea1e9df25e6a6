// The whole-file read that several agent modules use for their configuration files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpe-agent/src/core/agent_configure.h"
#include "librtc/agent_log.h"
#include "tests/cpe-agent/agent_test_util.h"

using qnagenttest::ReadFile;
using qnagenttest::TempDir;
using qnagenttest::WriteFile;

namespace {

// Checks that a configuration file is read whole into a terminated string, or not at all, with
// NULL and a log line. The log lives in the temporary directory and is closed in TearDown, before
// that directory goes away with the fixture.
class AgentConfFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, QN_AgentFileLogCtor(dir_.file("agent.log").c_str(), "")); }
    void TearDown() override { QN_AgentLogDtor(); }
    TempDir dir_;
};

TEST_F(AgentConfFile, ReadsTheWholeFileOrNothing)
{
    const std::string ten = dir_.file("ten.conf");
    WriteFile(ten, "0123456789");
    char *conf = QN_AllocAndGetConf(ten.c_str());
    ASSERT_NE(nullptr, conf);
    EXPECT_STREQ("0123456789", conf);
    EXPECT_EQ(10u, strlen(conf));
    QN_FreeConf(conf);
    // Releasing NULL is allowed, so callers need no check after a failed read.
    QN_FreeConf(nullptr);

    const std::string empty = dir_.file("empty.conf");
    WriteFile(empty, "");
    // An empty file is answered exactly like a missing one.
    for (const std::string &path : {empty, dir_.file("missing.conf")}) {
        EXPECT_EQ(nullptr, QN_AllocAndGetConf(path.c_str())) << path;
        EXPECT_NE(std::string::npos, ReadFile(dir_.file("agent.log")).find("can't open " + path + " file")) << path;
    }
}

} // namespace
