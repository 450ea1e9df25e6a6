// The agent's version texts from the platform version and from version files, and its banner.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "test_cpe_agent_paths.h"
#include "cpe-agent/src/base/agent_version.h"
#include "tests/common/source_revision.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

std::vector<std::string> g_Lines;

int Collect(const char *Format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, Format);
    int n = vsnprintf(line, sizeof(line), Format, ap);
    va_end(ap);
    g_Lines.push_back(line);
    return n;
}

class AgentVersion : public ::testing::Test {
protected:
    void TearDown() override
    {
        QN_AgentSetVersionOps("5.1.1", nullptr, nullptr, nullptr, nullptr);
        QN_AgentLoadVersion();
    }
};

TEST_F(AgentVersion, FromThePlatformVersion)
{
    QN_AgentSetVersionOps("5.1.1", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(QN_AgentLoadVersion(), 0);
    EXPECT_STREQ(QN_AgentVersion(), "6.1.0.1436");
    EXPECT_STREQ(QN_ThirdPatchVersion(), "");
    QN_AgentSetVersionOps("5.2.0", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(QN_AgentLoadVersion(), 0);
    EXPECT_STREQ(QN_AgentVersion(), "5.2.0");
    static const std::string longText(70, 'v');
    QN_AgentSetVersionOps(longText.c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(QN_AgentLoadVersion(), -EOVERFLOW);
    EXPECT_EQ(std::string(QN_AgentVersion()), longText.substr(0, 63));
    QN_AgentSetVersionOps(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(QN_AgentLoadVersion(), -EINVAL);
}

TEST_F(AgentVersion, FromVersionFiles)
{
    qnagenttest::TempDir d;
    struct {
        const char *Line;
        const char *Slot;
    } cases[] = {{"6.3.1_b12\nnext\n", "6.3.1"}, {"a_b_c", "a_b"}, {"_only", ""}, {"7.0\n", "7.0"}};
    for (const auto &c : cases) {
        qnagenttest::WriteFile(d.file("v"), c.Line);
        char slot[QN_AGENT_VERSION_LEN] = "x";
        EXPECT_EQ(_QN_SetVersionByFile(d.file("v").c_str(), slot, sizeof(slot)), 0);
        EXPECT_STREQ(slot, c.Slot) << c.Line;
    }
    static std::string third, product;
    third = d.file("third");
    product = d.file("product");
    qnagenttest::WriteFile(third, "1.2_x\n");
    QN_AgentSetVersionOps("5.1.1", product.c_str(), nullptr, third.c_str(), nullptr);
    // The product file is missing: the platform version stands in, the last file read counts.
    EXPECT_EQ(QN_AgentLoadVersion(), 0);
    EXPECT_STREQ(QN_AgentVersion(), "6.1.0.1436");
    EXPECT_STREQ(QN_ThirdPatchVersion(), "1.2");
    qnagenttest::WriteFile(product, "9.9.9_rc\n");
    EXPECT_EQ(QN_AgentLoadVersion(), 0);
    EXPECT_STREQ(QN_AgentVersion(), "9.9.9");
}

TEST_F(AgentVersion, BannerThenTheBaseLibrary)
{
    g_Lines.clear();
    QN_AgentVersionDump(Collect);
    ASSERT_EQ(g_Lines.size(), 3U);
    // Each banner names a commit of the tree it was built from (none for a tree without git), the
    // same in all three.
    const std::string rev = qntest::BannerRevision(g_Lines[0]);
    EXPECT_TRUE(qntest::NamesACommitOf(QN_SOURCE_DIR, rev));
    const std::string git = "version: 6.1.0.1436, git: " + rev + ", build: ";
    EXPECT_EQ(g_Lines[0].rfind("QN zovorivu " + git, 0), 0U) << g_Lines[0];
    EXPECT_NE(g_Lines[0].find(" start...\n"), std::string::npos);
    EXPECT_EQ(g_Lines[1].rfind("QN Tessel " + git, 0), 0U) << g_Lines[1];
    EXPECT_EQ(g_Lines[2].rfind("QN Librtc " + git, 0), 0U) << g_Lines[2];
}

} // namespace
