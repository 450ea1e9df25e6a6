// The agent's file-path table: the set paths, the longest root that still fits, the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpe-agent/src/base/agent_file_path.h"

namespace {

TEST(AgentFilePath, FillsTheSetPathsAndLeavesTheOthersEmpty)
{
    // The second argument must leave no trace: the same table is expected after this call and
    // after the next one, which passes null for it.
    ASSERT_EQ(QN_LinuxAgentFilePathInit("/work/cfg", "/ignored"), 0);
    ASSERT_EQ(QN_LinuxAgentFilePathInit("/work/cfg", nullptr), 0) << "a second fill keeps one table";
    // Each getter is paired with its full expected path. An empty Want also demands a non-null
    // pointer, because EXPECT_STREQ tells a null from "", so callers can use an unset path as a
    // string.
    struct {
        const char *(*Get)(void);
        const char *Want;
    } cases[] = {
        {QN_AgentPathConfRoot, "/work/cfg"},
        {QN_AgentPathPidFile, "/work/cfg/agent.pid"},
        {QN_AgentPathBaseConf, "/work/cfg/zovorivu.conf"},
        {QN_AgentPathBaseConfbak, "/work/cfg/zovorivu.conf.bak"},
        {QN_AgentPathEngineConf, "/work/cfg/engine.conf"},
        {QN_AgentPathEngineConfDiff, "/work/cfg/engine.conf.diff"},
        {QN_AgentPathFilterConf, "/work/cfg/filterConfig.conf"},
        {QN_AgentPathCaFile, "/work/cfg/ca.crt"},
        {QN_AgentPathCrtFile, "/work/cfg/client.crt"},
        {QN_AgentPathPrivateKey, "/work/cfg/client.key"},
        {QN_AgentPathTempManualConfFile, "/work/cfg/TempManual.conf"},
        {QN_AgentPathPersistentDbConf, "/work/cfg/PersistentConf.db"},
        {QN_AgentPathBackUpPersistentDbConf, "/work/cfg/BakPersistentConf.db"},
        {QN_AgentPathPeerNetPersistentDbConf, "/work/cfg/PeerNetPersistentConf.db"},
        {QN_AgentPathBackUpPeerNetPersistentDbConf, "/work/cfg/BakPeerNetPersistentConf.db"},
        {QN_AgentPathLogFile, ""},
        {QN_AgentPathVersionFile, ""},
        {QN_AgentPathModConfig, ""},
        {QN_AgentPathDiagnoseLogRoot, ""},
        {QN_AgentPathSecureAuthStatusFile, ""},
        {QN_AgentPathTimesyncConfbak, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.Get(), c.Want);

    std::vector<char> buf(24576);
    ASSERT_EQ(QN_GetAgentRegFilePath(buf.data(), buf.size()), 0);
    std::string dump = buf.data();
    // rfind with position 0 matches only at the very start, so this fixes the order of the first
    // entries as well as their text.
    EXPECT_EQ(dump.rfind("ConfRoot:/work/cfg PidFile:/work/cfg/agent.pid BaseConf:/work/cfg/zovorivu.conf "
                         "BaseConfBak:/work/cfg/zovorivu.conf.bak EngineConf:",
                         0),
              0U)
        << dump;
    // TempManual.conf has a path in the table yet is left out of the dump, while LogFile is left
    // out with its path unset.
    EXPECT_EQ(dump.find("TempManual"), std::string::npos);
    EXPECT_EQ(dump.find("LogFile:"), std::string::npos);
    EXPECT_NE(dump.find("PeerNetDb:/work/cfg/PeerNetPersistentConf.db "), std::string::npos);
    // The dump also lists paths that do not hang off the configuration root.
    EXPECT_NE(dump.find("QN_POLICY_CONF_PATH:/etc/zovorivu/policy.conf "), std::string::npos);
    EXPECT_NE(dump.find("QN_AGENT_NIC_INFO_INTERFACE_PATH:"), std::string::npos);
    EXPECT_EQ(dump.back(), ' ');

    // A buffer one byte short of the whole dump: cut, terminated, -75.
    std::vector<char> small(dump.size());
    // The buffer has room for size() - 1 characters and the terminator, so just the last
    // character, the closing space, is lost.
    EXPECT_EQ(QN_GetAgentRegFilePath(small.data(), small.size()), -EOVERFLOW);
    EXPECT_EQ(strlen(small.data()), dump.size() - 1);
    std::vector<char> exact(dump.size() + 1);
    EXPECT_EQ(QN_GetAgentRegFilePath(exact.data(), exact.size()), 0);
    // The second release must be harmless, and the getters must still answer with an empty string
    // afterwards.
    QN_AgentFilePathRelease();
    QN_AgentFilePathRelease();
    EXPECT_STREQ(QN_AgentPathPidFile(), "");
}

TEST(AgentFilePath, TheLongestNameDecidesHowLongTheRootMayBe)
{
    // The longest name, "/BakPeerNetPersistentConf.db", has 28 characters: 995 + 28 = 1023, which
    // with the terminator fills 1024 bytes. A longer file name in the table lowers this limit.
    const std::string fits = "/" + std::string(994, 'r');
    ASSERT_EQ(fits.size(), 995U);
    ASSERT_EQ(QN_LinuxAgentFilePathInit(fits.c_str(), nullptr), 0);
    EXPECT_EQ(strlen(QN_AgentPathBackUpPeerNetPersistentDbConf()), 1023U);
    const std::string tooLong = fits + "r";
    // One more character makes 996 + 28 = 1024 and leaves no byte for the terminator. The table
    // filled by the call before is still in place here, so the check below shows that old paths do
    // not survive a failure.
    EXPECT_EQ(QN_LinuxAgentFilePathInit(tooLong.c_str(), nullptr), -EOVERFLOW);
    EXPECT_STREQ(QN_AgentPathConfRoot(), "") << "a failed fill releases the table";
    // A root ending in a slash is taken as it is.
    ASSERT_EQ(QN_LinuxAgentFilePathInit("/w/", nullptr), 0);
    EXPECT_STREQ(QN_AgentPathPidFile(), "/w//agent.pid");
    QN_AgentFilePathRelease();
}

} // namespace
