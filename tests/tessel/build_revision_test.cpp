// The build's source revision as the build script finds it: a checkout names its branch and
// commit, a tree without git (a tarball, also one unpacked inside another checkout) names none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_tessel_paths.h"
#include "tessel/common/qn_build_revision.h"
#include "tests/common/qn_test_common.h"
#include "tests/common/run_process.h"
#include "tests/common/source_revision.h"

namespace {

bool Run(const std::vector<std::string> &Argv)
{
    std::string out;
    return QnTestRun(Argv, "", &out) == 0;
}

bool Git(const std::string &Dir, const std::vector<std::string> &Args)
{
    std::vector<std::string> argv = {qntest::GitProgram(),
                                     "-c",
                                     "user.name=t",
                                     "-c",
                                     "user.email=t@example.com",
                                     "-c",
                                     "init.defaultBranch=main",
                                     "-C",
                                     Dir};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return Run(argv);
}

// The revision text the build script writes for the tree at Dir.
std::string ScriptRevision(const std::string &Dir, const std::string &Out)
{
    if (!Run({QN_CMAKE, "-DQN_SOURCE_DIR=" + Dir, "-DQN_REVISION_OUT=" + Out, "-P",
              std::string(QN_SOURCE_DIR) + "/cmake/QnRevision.cmake"}))
        return "<script failed>";
    const std::string text = qntest::ReadFile(Out);
    const size_t at = text.find("return \"");
    const size_t end = at == std::string::npos ? at : text.find("\";", at);
    return end == std::string::npos ? "<no revision in the file>" : text.substr(at + 8, end - at - 8);
}

TEST(BuildRevision, TheScriptNamesTheTreeItIsGiven)
{
    qntest::TempDir dir;
    const std::string repo = dir.file("repo");
    ASSERT_EQ(mkdir(repo.c_str(), 0700), 0);
    ASSERT_TRUE(Git(repo, {"init", "-q"}));
    qntest::WriteFile(repo + "/a.txt", "a\n");
    ASSERT_TRUE(Git(repo, {"add", "a.txt"}));
    ASSERT_TRUE(Git(repo, {"commit", "-q", "-m", "one"}));
    ASSERT_EQ(mkdir((repo + "/unpacked").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("plain").c_str(), 0700), 0);
    const std::string commit = qntest::GitLine(repo, {"rev-parse", "--short=7", "HEAD"});
    ASSERT_EQ(commit.size(), 7u);
    const std::string longName(40, 'b');

    struct Case {
        const char *Name;
        std::vector<std::string> Setup; // git words run in the checkout first
        std::string Tree;
        std::string Revision;
    } cases[] = {
        {"a checkout on a branch", {}, repo, "main:" + commit},
        {"another branch", {"checkout", "-q", "-b", "topic/x-1"}, repo, "topic/x-1:" + commit},
        {"a long branch name is cut, the commit stays whole",
         {"checkout", "-q", "-b", longName},
         repo,
         longName.substr(0, 32) + ":" + commit},
        {"a detached checkout", {"checkout", "-q", "--detach"}, repo, "HEAD:" + commit},
        {"a folder without git", {}, dir.file("plain"), ""},
        {"a tree unpacked inside another checkout", {}, repo + "/unpacked", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Setup.empty()) {
            ASSERT_TRUE(Git(repo, c.Setup));
        }
        EXPECT_EQ(ScriptRevision(c.Tree, dir.file("revision.cpp")), c.Revision);
        EXPECT_EQ(qntest::SourceRevision(c.Tree), c.Revision) << "the tests' own reading agrees";
    }
}

// What this program was built from: its revision names a commit of the tree, or none without git.
TEST(BuildRevision, ThisBuildNamesItsOwnTree)
{
    EXPECT_TRUE(qntest::NamesACommitOf(QN_SOURCE_DIR, QN_BuildRevision()));
}

} // namespace
